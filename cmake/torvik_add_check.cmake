# torvik_add_check(<name> CLI <target-or-absolute-path> [NO_TEST])
#
# Builds a torvik executable <name> in the calling directory's binary directory whose
# build-time CLI path is the file of that target, or that path, and registers it with CTest
# (label "torvik") when the calling directory has testing enabled, unless NO_TEST is given.
# Works from any directory once torvik's top level has been added, also from a consuming
# project's; a CLI target must be defined before the call.

function(torvik_add_check name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_TEST" "CLI" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "torvik_add_check(${name}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_CLI)
    message(FATAL_ERROR "torvik_add_check(${name}): CLI <target-or-absolute-path> is required")
  endif()
  if(NOT TARGET torvik_scenario)
    message(FATAL_ERROR "torvik_add_check(${name}): add torvik's top-level directory first")
  endif()
  if(TARGET ${arg_CLI})
    set(cli_path "$<TARGET_FILE:${arg_CLI}>")
  elseif(IS_ABSOLUTE "${arg_CLI}")
    set(cli_path "${arg_CLI}")
  else()
    message(FATAL_ERROR "torvik_add_check(${name}): CLI '${arg_CLI}' is neither a target "
      "(define it before this call) nor an absolute path")
  endif()

  # The sources are found from this file, not from a variable that a consumer could also use.
  cmake_path(GET CMAKE_CURRENT_FUNCTION_LIST_DIR PARENT_PATH root)
  add_executable(${name} "${root}/harness/main.cpp" "${root}/fixture/cli_path_value.cpp")
  target_compile_definitions(${name} PRIVATE "TORVIK_CLI_PATH=\"${cli_path}\"")
  # The calling directory may be a consumer's, without torvik's directory-wide options: in a
  # sanitizer build the executable needs the sanitizer's runtime (C++20 comes with the
  # libraries). Warning flags stay the caller's.
  if(TORVIK_SANITIZE)
    target_compile_options(${name} PRIVATE -fsanitize=${TORVIK_SANITIZE} -fno-omit-frame-pointer)
    target_link_options(${name} PRIVATE -fsanitize=${TORVIK_SANITIZE})
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A static C++ runtime takes a third off the start-up, and runs where the build's does not.
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  target_link_libraries(${name} PRIVATE torvik_scenario)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  if(TARGET ${arg_CLI})
    add_dependencies(${name} ${arg_CLI})
  endif()

  # CMAKE_TESTING_ENABLED is the calling directory's: add_test records the test there, and
  # CTest sees it only when that directory has testing enabled.
  if(CMAKE_TESTING_ENABLED AND NOT arg_NO_TEST)
    add_test(NAME ${name} COMMAND ${name})
    # The case's own bounds are 0.5 s settle, 2 s poll and 12 s exit wait; the CLI's four calls
    # have none, and a loaded CI machine may be slow to run them.
    set_tests_properties(${name} PROPERTIES LABELS "torvik" TIMEOUT 120)
  endif()
endfunction()
