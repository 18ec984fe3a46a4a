# kovra_library(NAME SOURCES ... [DEPS ...])
#   One small static library per package, linked as kovra_<NAME>.
function(kovra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kovra_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kovra_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(kovra_${name} PUBLIC ${ARG_DEPS})
endfunction()

# kovra_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [LOCKS ...] [TIMEOUT s] [ENV ...])
#   A GoogleTest binary registered as one CTest test.
function(kovra_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;LOCKS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set(timeout 120)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout})
  set(env "KOVRA_BIN_DIR=${CMAKE_BINARY_DIR}/bin" "KOVRA_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${ARG_ENV})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_LOCKS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_LOCKS}")
  endif()
endfunction()

# Programs land in one folder so tests find them side by side, as installed.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin CACHE INTERNAL "")

# kovra_fuzz(NAME SOURCES ... [DEPS ...])
#   A libFuzzer harness (a file defining LLVMFuzzerTestOneInput) with its seed
#   corpus and kept regression inputs in fuzz/<NAME>/ beside it.
#   - KOVRA_FUZZ build: the harness itself, target of `ninja fuzzers`, and a
#     CTest test labelled `fuzz` that fuzzes for KOVRA_FUZZ_SECONDS, starting
#     from a work corpus in the build tree plus the committed one.
#   - Every other build: the harness with a replay driver, run over the
#     committed inputs (label `fuzz-replay`), so a fixed crash stays fixed.
if(KOVRA_FUZZ AND NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()
function(kovra_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name})
  if(KOVRA_FUZZ)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${name})
    set(work ${CMAKE_BINARY_DIR}/fuzz-work/${name})
    file(MAKE_DIRECTORY ${work})
    add_test(NAME ${name} COMMAND ${name} -max_total_time=${KOVRA_FUZZ_SECONDS} -timeout=10
             -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=${work}/ ${work} ${corpus})
    math(EXPR timeout "${KOVRA_FUZZ_SECONDS} + 120")
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${timeout})
    # Reports with source lines need the symbolizer of the same clang.
    get_filename_component(clang_dir ${CMAKE_CXX_COMPILER} DIRECTORY)
    string(REGEX MATCH "-[0-9]+$" clang_version ${CMAKE_CXX_COMPILER})
    find_program(KOVRA_SYMBOLIZER NAMES llvm-symbolizer${clang_version} llvm-symbolizer
                 HINTS ${clang_dir})
    if(KOVRA_SYMBOLIZER)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "ASAN_SYMBOLIZER_PATH=${KOVRA_SYMBOLIZER}")
    endif()
  else()
    add_executable(${name} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/fuzz_replay.cpp)
    add_test(NAME ${name} COMMAND ${name} ${corpus})
    set_tests_properties(${name} PROPERTIES LABELS fuzz-replay TIMEOUT 120)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
endfunction()
