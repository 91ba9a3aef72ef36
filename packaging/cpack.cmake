# The Debian package, `cmake --build BUILD --target package`:
# orva_<version>_<arch>.deb, laid out as Debian does (/usr/bin/orva, the
# rest in /usr/lib/orva and /usr/share/orva, the service in
# /lib/systemd/system, the example configuration as a conffile), its
# dependencies computed by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orva)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_CONTACT "orva maintainers <maintainers@orva.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "web access to the btrfs snapshots of shared folders")
# Below the summary; CPack indents each line, and makes an empty one ".".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "A storage server's web-API host and its daemon: users log in to a web
application, browse the shared folders they may read, see every earlier
version of a file or folder in the shares' snapshots, compare, download
and restore them. Each request runs with its user's own identity.

The orva command takes and edits the snapshots, sets the web users'
passwords and checks the configuration, and offers the same snapshots to
Windows' Previous Versions through Samba.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# `orva samba SHARE`: Windows' Previous Versions through vfs_shadow_copy2.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "samba, samba-vfs-modules")
# The build keeps its debugging symbols; the package does not.
set(CPACK_STRIP_FILES ON)
# liborva-host.so is the package's own, found through the programs' RPATH.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "${CMAKE_BINARY_DIR}/host")
# The default install and the package's own component, in one package.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
  ${PROJECT_BINARY_DIR}/packaging/conffiles)
# Every file the package puts in /etc is a conffile: dpkg keeps an
# administrator's changes to it. Listed from what was installed, just
# before the package is made.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/conffiles.cmake)
set(CPACK_ORVA_CONFFILES ${PROJECT_BINARY_DIR}/packaging/conffiles)
include(CPack)
