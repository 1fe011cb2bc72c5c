# Warnings are errors for developers and CI (the Makefile turns this on), not for everyone who
# builds the project: another compiler's new warning must not break a user's build.
option(QX_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

add_compile_options(-Wall -Wextra -Wpedantic)
if(QX_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()
