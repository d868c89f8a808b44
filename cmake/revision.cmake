# Writes OUTPUT: the source revision the build was made from, for
# "kestrune --version" and the preferences' About section. Run at every build;
# the file is rewritten only when its content changes, so an unchanged
# revision rebuilds nothing. A build outside a git checkout (a source archive)
# takes KESTRUNE_REVISION from the environment, else "unknown".
set(revision "")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(revision "")
  else()
    execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT changes STREQUAL "")
      string(APPEND revision "-modified")
    endif()
  endif()
endif()
if(revision STREQUAL "" AND DEFINED ENV{KESTRUNE_REVISION})
  set(revision "$ENV{KESTRUNE_REVISION}")
endif()
if(revision STREQUAL "")
  set(revision "unknown")
endif()
set(content "// Generated at build time from the source checkout.\n#pragma once\n#define KESTRUNE_SOURCE_REVISION \"${revision}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
