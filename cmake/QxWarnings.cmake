# Warnings are errors for developers and CI (the Makefile turns this on), not for everyone who
# builds the project: another compiler's new warning must not break a user's build.
option(QX_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

add_compile_options(-Wall -Wextra -Wpedantic)
if(QX_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
  # GCC 12 at -O3 reports overlapping copies inside std::string for "literal" + std::string
  # (GCC bug 105329); the warning stays visible but does not fail the build. AddressSanitizer
  # checks real overlaps at run time.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options(-Wno-error=restrict)
  endif()
endif()
