# torvik_compiler_problem(<out-var>)
#
# Sets <out-var> to one line that says why the C++ compiler cannot build torvik, or to nothing
# when it can: g++ 12 or newer, or any compiler whose standard library has std::source_location
# (which the failure convention needs; Debian's clang 14 has not). Needs C++ enabled.
cmake_policy(VERSION 3.25)
include(CheckCXXSourceCompiles)

function(torvik_compiler_problem out)
  set(compiler "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} (${CMAKE_CXX_COMPILER})")
  set(supported "torvik needs g++ 12 or newer, or a clang whose standard library has "
      "std::source_location (clang 15 or newer)")
  string(CONCAT supported ${supported})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 12)
    set(${out} "${supported}; ${compiler} is older" PARENT_SCOPE)
    return()
  endif()
  set(CMAKE_CXX_STANDARD 20)
  set(CMAKE_CXX_STANDARD_REQUIRED ON)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([[
#include <source_location>
int main() { return static_cast<int>(std::source_location::current().line()); }
]] TORVIK_CXX_HAS_SOURCE_LOCATION)
  if(TORVIK_CXX_HAS_SOURCE_LOCATION)
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out} "${supported}; ${compiler} has no std::source_location" PARENT_SCOPE)
  endif()
endfunction()
