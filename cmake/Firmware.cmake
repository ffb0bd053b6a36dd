# Helpers for building firmware code (freestanding) and host code.

# The compiler's own header folder (stdint.h, stddef.h, stdarg.h): the only
# headers firmware code may see besides the tree itself.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE FW_COMPILER_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

set(FW_CXX_FLAGS
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fno-use-cxa-atexit
    -nostdinc -isystem ${FW_COMPILER_INCLUDE}
    -fvisibility=hidden -fPIC
    -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(FW_CROSS)
  # Code that runs with the MMU off must not make unaligned accesses, and no
  # vector registers are assumed to be usable. Atomic operations are made
  # inline (exclusive load/store pairs): there is no run-time library to
  # call out to.
  list(APPEND FW_CXX_FLAGS -mstrict-align -mgeneral-regs-only -mno-outline-atomics -fno-stack-protector -fno-plt -O2)
endif()

# fw_library(NAME SOURCES src... [DEPS lib...])
# A static library of firmware code, compiled under the freestanding rules.
function(fw_library NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${NAME} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${FW_CXX_FLAGS}>)
  target_compile_definitions(${NAME} PUBLIC $<$<BOOL:${FW_DEBUG}>:FW_DEBUG=1>)
  if(ARG_DEPS)
    target_link_libraries(${NAME} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# fw_test(NAME SOURCES src... [DEPS lib...])
# A GoogleTest program registered with CTest.
function(fw_test NAME)
  if(FW_CROSS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${NAME} ${ARG_SOURCES})
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${NAME} PRIVATE $<$<BOOL:${FW_DEBUG}>:FW_DEBUG=1>)
  gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# fw_bench(NAME SOURCES src... [DEPS lib...]): a Google Benchmark program.
function(fw_bench NAME)
  if(FW_CROSS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${NAME} ${ARG_SOURCES})
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# fw_fuzz(NAME SOURCES src... DEPS lib... [FLAGS -flag=value...]): a libFuzzer
# target (fuzz preset), built with the shared platform bracket
# (fuzz/FuzzSupport.cpp). FLAGS are libFuzzer flags the target runs with
# unless its command line sets them (say -entropic=0 for a target whose
# inputs each touch so many counters that the entropic schedule's
# bookkeeping costs more than the run). Each target
# gets two tests (label "fuzz"):
#   fuzz_replay_NAME  every seed of fuzz/make-corpus.py and every input kept in
#                     tests/fuzz-regressions/inputs/NAME, once (-runs=0); a
#                     target without seeds fails here
#   fuzz_run_NAME     FW_FUZZ_RUN_SECONDS of fuzzing from the seeds, new inputs
#                     going to a scratch folder that each run starts empty
set(FW_FUZZ_RUN_SECONDS 5 CACHE STRING "Seconds each fuzz target runs under ctest")
function(fw_fuzz NAME)
  if(FW_CROSS OR NOT FW_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;FLAGS" ${ARGN})
  add_executable(${NAME} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/FuzzSupport.cpp)
  list(JOIN ARG_FLAGS " " flags)
  target_compile_definitions(${NAME} PRIVATE "FUZZ_DEFAULT_FLAGS=\"${flags}\"")
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${NAME} PRIVATE ${ARG_DEPS} fw_base host_platform)
  target_link_options(${NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(${NAME} fuzz_corpus)
  set(seeds ${PROJECT_BINARY_DIR}/fuzz/corpus/${NAME})
  set(kept ${PROJECT_SOURCE_DIR}/tests/fuzz-regressions/inputs/${NAME})
  set(replay ${seeds})
  if(IS_DIRECTORY ${kept})
    list(APPEND replay ${kept})
  endif()
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${NAME}-run)
  add_test(NAME fuzz_replay_${NAME} COMMAND ${NAME} -runs=0 -rss_limit_mb=4096 ${replay})
  add_test(NAME fuzz_run_${NAME}
           COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && shift && exec \"$@\"" fuzz-run ${scratch}
                   $<TARGET_FILE:${NAME}> -max_total_time=${FW_FUZZ_RUN_SECONDS} -rss_limit_mb=4096
                   -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/ ${scratch} ${seeds})
  set_tests_properties(fuzz_replay_${NAME} fuzz_run_${NAME} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# fw_host_image(NAME ENTRY symbol SOURCES src... DEPS lib...)
# A firmware image for the host platform: a shared object with its own copy
# of the support library, exporting only its entry point "EfiMain".
function(fw_host_image NAME)
  if(FW_CROSS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${NAME} MODULE ${ARG_SOURCES})
  set_target_properties(${NAME} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden)
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${NAME} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${FW_CXX_FLAGS}>)
  target_compile_definitions(${NAME} PRIVATE $<$<BOOL:${FW_DEBUG}>:FW_DEBUG=1>)
  target_link_libraries(${NAME} PRIVATE ${ARG_DEPS})
  target_link_options(${NAME} PRIVATE -Wl,--exclude-libs,ALL)
  # Every symbol an image uses must come from its own objects: -z defs makes
  # a missing one a link error instead of a failure at load time. Under
  # clang's sanitizers the runtime is linked into the host program only and
  # the image's calls into it (__asan_report_*, __ubsan_handle_*,
  # __sanitizer_cov_*) are resolved from there when the image is loaded, so
  # those builds cannot ask for it; the debug and release builds still do.
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (FW_FUZZ OR FW_SANITIZE)))
    target_link_options(${NAME} PRIVATE -Wl,-z,defs)
  endif()
endfunction()

# Adds the listed folders, in the order given: a folder comes after the
# folders whose targets it tests for.
macro(fw_add_subdirectories)
  foreach(dir ${ARGN})
    add_subdirectory(${dir})
  endforeach()
endmacro()

# Adds every direct subfolder that has a CMakeLists.txt, in name order: for
# folders of leaves (tests, benchmarks, fuzz targets) that use the libraries
# and programs but define nothing the others need.
macro(fw_add_all_subdirectories)
  file(GLOB _fw_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _fw_children)
  foreach(dir ${_fw_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endmacro()
