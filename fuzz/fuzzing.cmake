# kestrune_fuzzer(NAME SOURCES... DEPS...) for every fuzz/<folder>/CMakeLists.txt,
# which lists its targets with it and nothing else. What it makes depends on
# the build:
#   KESTRUNE_BUILD_FUZZ=ON  libFuzzer executables (clang), see libfuzzer.cmake;
#   otherwise               a replay executable per target, compiled by the
#                           ordinary compiler, and a CTest test that runs the
#                           target's corpus and its folder's crashes through
#                           it (replay.cmake).
include_guard(GLOBAL)
if(KESTRUNE_BUILD_FUZZ)
  include(${CMAKE_CURRENT_LIST_DIR}/libfuzzer.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/replay.cmake)
endif()
