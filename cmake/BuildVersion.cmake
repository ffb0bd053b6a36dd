# Run at build time (cmake -P): writes OUT, a header with the project's
# version and the commit the tree was built from, and touches it only when
# that changed, so a new commit rebuilds one file.
#   -DSOURCE=dir -DOUT=file -DVERSION=x.y.z
execute_process(COMMAND git -C ${SOURCE} describe --always --dirty --abbrev=12
                OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE GIT_RESULT)
if(NOT GIT_RESULT EQUAL 0 OR COMMIT STREQUAL "")
  set(COMMIT "unknown")
endif()
set(TEXT "// Made by cmake/BuildVersion.cmake at build time.\n#define FW_PROJECT_VERSION \"${VERSION}\"\n#define FW_BUILD_COMMIT \"${COMMIT}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} OLD)
endif()
if(NOT OLD STREQUAL TEXT)
  file(WRITE ${OUT} "${TEXT}")
endif()
