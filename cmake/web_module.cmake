# orva_web_module(TARGET): makes the library TARGET a web-API module as the
# host loads it: the file TARGET.so in the build tree's modules/ folder,
# exporting only what cmake/module-exports.map names (its tables and
# entry points), installed where modules_dir points by default. The one
# place for what every module's file shares; each module says what it
# links and where it finds its libraries once installed.
function(orva_web_module target)
  set(exports ${PROJECT_SOURCE_DIR}/cmake/module-exports.map)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME "${target}"
    SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/modules
    LINK_DEPENDS ${exports})
  target_link_options(${target} PRIVATE "LINKER:--version-script=${exports}")
  install(TARGETS ${target} LIBRARY DESTINATION lib/orva/webapi)
endfunction()
