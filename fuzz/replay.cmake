# Saved fuzz inputs as ordinary tests. Each target's source is compiled with
# replay_main.cpp (a main that feeds every file of the given folders to
# LLVMFuzzerTestOneInput) and linked like the libFuzzer target would be; the
# test "fuzz_replay.<target>" replays fuzz/<folder>/corpus/<target without
# "fuzz_">/ and every input kept in fuzz/<folder>/crashes/. Under the asan
# preset the replay runs with the sanitizers like the rest of the suite.
include_guard(GLOBAL)

function(kestrune_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(exe ${name}_replay)
  add_executable(${exe} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} kestrune_warnings)
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/fuzz)
  string(REGEX REPLACE "^fuzz_" "" seeds ${name})
  set(inputs)
  foreach(dir ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${seeds} ${CMAKE_CURRENT_SOURCE_DIR}/crashes)
    if(IS_DIRECTORY ${dir})
      list(APPEND inputs ${dir})
    endif()
  endforeach()
  add_test(NAME fuzz_replay.${name} COMMAND ${exe} ${inputs})
  set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
