# The libFuzzer build (KESTRUNE_BUILD_FUZZ=ON, clang only): sanitizers and
# coverage on the component libraries, one libFuzzer executable per target.
# Included through fuzzing.cmake; ordinary builds never see these flags.
include_guard(GLOBAL)

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The fuzz targets need clang (libFuzzer); configure with "
                      "-DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16")
endif()

set(KESTRUNE_FUZZ_SANITIZERS "address,undefined" CACHE STRING
    "Sanitizers compiled into the fuzz targets and the libraries they link")

# Our error type is std::expected. libstdc++ 12 only offers it when the
# compiler reports C++20 concepts at 202002; clang up to 18 reports 201907
# even when (from clang 16 on) it handles the conditionally trivial special
# members <expected> relies on. If the plain header does not work, try again
# with the macro raised, and give up with a clear message when that fails too
# (clang 14 and 15 cannot compile <expected> at all).
include(CheckCXXSourceCompiles)
set(kestrune_expected_probe [=[
#include <expected>
#include <string>
struct E { std::string m; };
std::expected<std::string, E> f(int x) { if (x) return std::string("a"); return std::unexpected<E>(E{"b"}); }
std::expected<void, E> g(int x) { if (x) return {}; return std::unexpected<E>(E{"b"}); }
int main(int argc, char**) { auto a = f(argc); auto b = a; auto c = g(argc); return int(b->size()) + (c ? 0 : 1); }
]=])
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("${kestrune_expected_probe}" KESTRUNE_FUZZ_EXPECTED_PLAIN)
set(KESTRUNE_FUZZ_EXPECTED_FLAGS "")
if(NOT KESTRUNE_FUZZ_EXPECTED_PLAIN)
  set(CMAKE_REQUIRED_FLAGS "-std=c++2b -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L")
  check_cxx_source_compiles("${kestrune_expected_probe}" KESTRUNE_FUZZ_EXPECTED_RAISED)
  if(NOT KESTRUNE_FUZZ_EXPECTED_RAISED)
    message(FATAL_ERROR "std::expected does not compile with ${CMAKE_CXX_COMPILER} "
                        "(${CMAKE_CXX_COMPILER_VERSION}) and this standard library. clang 14 and 15 "
                        "lack the conditionally trivial destructors <expected> needs; use clang 16 "
                        "(apt-get install clang-16 libclang-rt-16-dev).")
  endif()
  set(KESTRUNE_FUZZ_EXPECTED_FLAGS -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
endif()
unset(CMAKE_REQUIRED_FLAGS)

# The component libraries get coverage instrumentation and the sanitizers,
# but not libFuzzer's main(); consumers linking them pull in the sanitizer
# runtimes through the interface link options.
foreach(lib kestrune_base kestrune_platform kestrune_net kestrune_files kestrune_company
            kestrune_runtime kestrune_shell_protocol kestrune_media kestrune_localui)
  if(TARGET ${lib})
    target_compile_options(${lib} PRIVATE
      -fsanitize=fuzzer-no-link,${KESTRUNE_FUZZ_SANITIZERS}
      -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1)
    target_compile_options(${lib} PUBLIC ${KESTRUNE_FUZZ_EXPECTED_FLAGS})
    target_link_options(${lib} INTERFACE -fsanitize=${KESTRUNE_FUZZ_SANITIZERS})
  endif()
endforeach()

# kestrune_fuzzer(NAME SOURCES... DEPS...): one libFuzzer executable, written
# to <build>/fuzz/<component>/NAME.
function(kestrune_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kestrune_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/fuzz)
  target_compile_options(${name} PRIVATE
    -fsanitize=fuzzer,${KESTRUNE_FUZZ_SANITIZERS} -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -O1)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,${KESTRUNE_FUZZ_SANITIZERS})
endfunction()
