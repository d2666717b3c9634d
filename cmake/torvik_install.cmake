# What `cmake --install` puts under the prefix, and the Debian package (cpack -G DEB) of the
# same: what a CLI builder needs to check a CLI without torvik's sources.
#
#   <libdir>/libtorvik_*.a               the libraries that a check links
#   <includedir>/torvik/<layer>/*.hpp    their headers, every one: a new header needs no rule
#   <datadir>/torvik/app/main.cpp        the check's main(), compiled in the consumer's build
#   <libdir>/cmake/torvik/               the package configuration and torvik_add_check
#   <bindir>/torvik-reference-plim       the reference plim, named so that it is not taken for
#                                        the user's CLI
#   <bindir>/torvik-stress               the stress runner: a link to
#                                        <datadir>/torvik/scripts/stress.py, beside the module
#                                        it shares with the interrupt storm
#   <docdir>/README.md
include(CMakePackageConfigHelpers)
set(config_dir "${CMAKE_INSTALL_LIBDIR}/cmake/torvik")

# A failure's position (file:line:column, from std::source_location) names the file relative to
# torvik's source root, not the packager's build machine. Debug information keeps full paths.
foreach(library IN LISTS torvik_libraries)
  target_compile_options(${library} PRIVATE "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
endforeach()

install(TARGETS ${torvik_libraries} torvik_main EXPORT torvik_targets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/torvik")
install(EXPORT torvik_targets NAMESPACE torvik:: FILE torvikTargets.cmake
  DESTINATION "${config_dir}")
install(DIRECTORY base contract explore fixture harness process scenario
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/torvik"
  FILES_MATCHING PATTERN "*.hpp"
  PATTERN tests EXCLUDE PATTERN testing EXCLUDE)
install(FILES app/main.cpp DESTINATION "${torvik_datadir}/app")

configure_package_config_file(cmake/torvikConfig.cmake.in
  "${PROJECT_BINARY_DIR}/package/torvikConfig.cmake" INSTALL_DESTINATION "${config_dir}")
# 0.x: a minor version may change what a consumer relies on.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/package/torvikConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/package/torvikConfig.cmake"
  "${PROJECT_BINARY_DIR}/package/torvikConfigVersion.cmake"
  cmake/torvik_add_check.cmake
  cmake/torvik_compiler.cmake
  DESTINATION "${config_dir}")

if(torvik_reference_cli)
  install(PROGRAMS "$<TARGET_FILE:plim>" DESTINATION "${CMAKE_INSTALL_BINDIR}"
          RENAME torvik-reference-plim)
endif()
install(PROGRAMS scripts/stress.py DESTINATION "${torvik_datadir}/scripts")
install(FILES scripts/runpool.py DESTINATION "${torvik_datadir}/scripts")
# A relative link, so that the prefix can move (the package's root, a DESTDIR).
file(RELATIVE_PATH stress_target "/${CMAKE_INSTALL_BINDIR}" "/${torvik_datadir}/scripts/stress.py")
file(CREATE_LINK "${stress_target}" "${PROJECT_BINARY_DIR}/package/torvik-stress" SYMBOLIC)
install(FILES "${PROJECT_BINARY_DIR}/package/torvik-stress" DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES README.md DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The package is torvik's only where torvik is the project, not in a consumer's build.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
set(CPACK_PACKAGE_NAME torvik)
set(CPACK_PACKAGE_VENDOR torvik)
set(CPACK_PACKAGE_CONTACT "torvik maintainers <maintainers@users.noreply.c-seed-b5c20531.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "checks that a plim CLI delivers a message exactly once")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "CMake package: find_package(torvik CONFIG REQUIRED) gives torvik_add_check(),\n"
  "which builds a test executable against your plim and registers it with CTest.\n"
  "Also the reference plim (torvik-reference-plim) and the stress runner\n"
  "(torvik-stress).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# What building a check takes: the compiler, CMake, and the JSON reader's headers; python3 runs
# torvik-stress.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "nlohmann-json3-dev (>= 3), g++ (>= 4:12), cmake (>= 3.25), python3 (>= 3.10)")
include(CPack)
