# Runs TORVIK --version and checks what it says: torvik's version and the compiled-in plim,
# which must be PLIM.
#   cmake -DTORVIK=<torvik> -DPLIM=<plim path> -P torvik_version_check.cmake
execute_process(COMMAND "${TORVIK}" --version RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
string(REGEX MATCH "^torvik [0-9]+\\.[0-9]+\\.[0-9]+[^\n]*\n" version_line "${out}")
if(NOT status EQUAL 0 OR NOT err STREQUAL "" OR NOT version_line
   OR NOT out STREQUAL "${version_line}plim under test: ${PLIM}\n")
  message(FATAL_ERROR "torvik --version: status ${status}, stdout:\n${out}\nstderr:\n${err}\n"
                      "expected the version line and 'plim under test: ${PLIM}'")
endif()
