# torvik_add_check(<name> CLI <target-or-absolute-path> [NO_TEST])
#
# Builds a torvik executable <name> in the current binary directory whose build-time CLI path
# is the file of that target, or that path, and registers it with CTest (label "torvik")
# unless NO_TEST is given.
# Cached so that the function also works when called from a consuming project's directories.
get_filename_component(_torvik_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(TORVIK_SOURCE_DIR "${_torvik_root}" CACHE INTERNAL "torvik's source directory")

function(torvik_add_check name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_TEST" "CLI" "")
  if(NOT arg_CLI)
    message(FATAL_ERROR "torvik_add_check(${name}): CLI <target-or-absolute-path> is required")
  endif()
  if(TARGET ${arg_CLI})
    set(cli_path "$<TARGET_FILE:${arg_CLI}>")
  elseif(IS_ABSOLUTE "${arg_CLI}")
    set(cli_path "${arg_CLI}")
  else()
    message(FATAL_ERROR
      "torvik_add_check(${name}): CLI '${arg_CLI}' is neither a target nor an absolute path")
  endif()

  add_executable(${name}
    "${TORVIK_SOURCE_DIR}/harness/main.cpp"
    "${TORVIK_SOURCE_DIR}/fixture/cli_path_value.cpp")
  target_compile_definitions(${name} PRIVATE "TORVIK_CLI_PATH=\"${cli_path}\"")
  target_link_libraries(${name} PRIVATE torvik_scenario)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  if(TARGET ${arg_CLI})
    add_dependencies(${name} ${arg_CLI})
  endif()

  if(CMAKE_TESTING_ENABLED AND NOT arg_NO_TEST)
    add_test(NAME ${name} COMMAND ${name})
    # The case's own bounds: 0.5 s settle, 2 s poll, 12 s exit wait, plus the CLI's calls.
    set_tests_properties(${name} PROPERTIES LABELS "torvik" TIMEOUT 120)
  endif()
endfunction()
