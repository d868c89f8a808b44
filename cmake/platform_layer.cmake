# The platform layer build (KESTRUNE_PLATFORM_LAYER_ONLY): src/base without
# its JSON (Boost) part, src/platform, the path rules of src/files and the
# platform_test executable. SHA-256 and random bytes come from OpenSSL when
# the toolchain has it, else from the Windows CNG API.
find_package(Threads REQUIRED)
find_package(OpenSSL QUIET)
include(cmake/kestrune.cmake)

if(KESTRUNE_BUILD_TESTS)
  enable_testing()
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    # A cross toolchain has no GoogleTest of its own: build Debian's sources
    # (package googletest) with it.
    set(KESTRUNE_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(${KESTRUNE_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    foreach(lib gtest gmock gtest_main gmock_main)
      if(NOT TARGET GTest::${lib})
        add_library(GTest::${lib} ALIAS ${lib})
      endif()
    endforeach()
  endif()
endif()

add_subdirectory(src/base)
add_subdirectory(src/platform)
add_subdirectory(src/files)

if(KESTRUNE_BUILD_TESTS)
  add_subdirectory(tests/platform)
endif()
