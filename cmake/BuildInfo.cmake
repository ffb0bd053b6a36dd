# Writes the build's version header (OUT): the project version and the
# commit the tree was built from ("unknown" outside a git checkout; a
# "-dirty" suffix when the tree has changes). Run at every build by the
# fw_build_info target; the file is rewritten only when it changes, so
# nothing recompiles for nothing.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE GIT_RESULT)
if(NOT GIT_RESULT EQUAL 0 OR COMMIT STREQUAL "")
  set(COMMIT "unknown")
else()
  execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE CHANGES OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT CHANGES STREQUAL "")
    string(APPEND COMMIT "-dirty")
  endif()
endif()
set(TEXT "// Generated at build time by cmake/BuildInfo.cmake.\n#pragma once\ninline constexpr const char kBuildVersion[] = \"${VERSION}\";\ninline constexpr const char kBuildCommit[] = \"${COMMIT}\";\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" OLD)
else()
  set(OLD "")
endif()
if(NOT OLD STREQUAL TEXT)
  file(WRITE "${OUT}" "${TEXT}")
endif()
