# CPack runs this once the package's files are installed in its staging
# folder and before it makes the package: it writes the list of every file
# under /etc there, the package's conffiles.
file(GLOB_RECURSE etc_files LIST_DIRECTORIES false
  RELATIVE ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/ALL_COMPONENTS_IN_ONE
  ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/ALL_COMPONENTS_IN_ONE/etc/*)
list(SORT etc_files)
set(lines "")
foreach(file ${etc_files})
  string(APPEND lines "/${file}\n")
endforeach()
file(WRITE ${CPACK_ORVA_CONFFILES} "${lines}")
