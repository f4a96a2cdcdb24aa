# What the gateway library's own build needs wherever it is configured from: this repository's
# top level, or a program that adds the repository (or only backend/fix) as a subdirectory.
include_guard(GLOBAL)

set(FIXGW_VERSION 0.1.0)
get_filename_component(FIXGW_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# Warnings are errors when this repository is the build being made; a program that builds the
# library as part of its own tree, maybe with another compiler, gets the warnings without
# having its build stopped by them.
# Whether this repository is the build being made, rather than part of another program's.
if(CMAKE_SOURCE_DIR STREQUAL FIXGW_ROOT)
  set(FIXGW_IS_TOP_BUILD ON)
else()
  set(FIXGW_IS_TOP_BUILD OFF)
endif()
option(FIXGW_WARNINGS_AS_ERRORS "Stop the build on a warning in the gateway's own code"
       ${FIXGW_IS_TOP_BUILD})

# Clang checks the lock annotations (fixgw/thread_annotations.hpp) and stops the build at a
# finding; other compilers cannot.
option(GW_THREAD_SAFETY "Check the lock annotations with Clang's -Wthread-safety" OFF)

# Under the sanitizers g++ 12 reports maybe-uninitialized inside the standard library's own
# templates (std::regex, std::function), so that one warning is left out of those builds. At -O3
# (Release) g++ 12 reports restrict inside std::string's own copy for a plain "F-" +
# std::to_string(i) (GCC bug 105329), so that one is left out of g++ 12's builds.
function(gw_warnings target)
  set(options -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
              -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND options -Wno-restrict)
  endif()
  if(GW_SANITIZE OR GW_TSAN)
    list(APPEND options -Wno-maybe-uninitialized)
  endif()
  if(FIXGW_WARNINGS_AS_ERRORS)
    list(APPEND options -Werror)
  endif()
  if(GW_THREAD_SAFETY)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      message(FATAL_ERROR "GW_THREAD_SAFETY needs clang (configure with CXX=clang++)")
    endif()
    list(APPEND options -Wthread-safety -Werror=thread-safety)
  endif()
  target_compile_options(${target} PRIVATE ${options})
endfunction()
