# The README's C++ code, taken out so that the tests can compile and run it
# (tests/readme). Every ```cpp block of README.md must carry a marker on the
# line just before its fence, which says what the block is and names it:
#
#   <!-- test: program NAME -->   a whole program: written to NAME.cpp,
#                                 compiled and run as it stands
#   <!-- test: snippet NAME -->   a part of one: written to NAME.inc, which
#                                 tests/readme/NAME.cpp includes where the
#                                 snippet belongs, with what it needs around it
#
# A ```cpp block without a marker stops the configure step, so no C++ in the
# README goes untested. Other blocks (sh, cmake) are left alone.
#
# Each file starts with a #line directive, so a compiler error points at the
# README's own line.

# velmora_readme_blocks(<readme> <out dir> <programs var> <snippets var>):
# writes the blocks into <out dir> and sets the two variables to the names of
# the programs and of the snippets. Any edit of README.md configures again
# (CMAKE_CONFIGURE_DEPENDS), but a file is rewritten only when its text
# changed: a block rebuilds when it changes or moves to another line.
function(velmora_readme_blocks readme out_dir programs_var snippets_var)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${readme}")
  file(READ "${readme}" rest)
  set(fence "```cpp\n")
  set(line 1)  # the README's line at the start of rest
  set(programs "")
  set(snippets "")
  while(TRUE)
    string(FIND "${rest}" "${fence}" at)
    if(at EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${rest}" 0 ${at} before)
    string(REGEX MATCHALL "\n" newlines "${before}")
    list(LENGTH newlines count)
    math(EXPR fence_line "${line} + ${count}")
    # A fence that is not at the start of a line (inside a sentence) is no block.
    if(NOT at EQUAL 0 AND NOT before MATCHES "\n$")
      math(EXPR at "${at} + 1")
      string(SUBSTRING "${rest}" ${at} -1 rest)
      set(line ${fence_line})
      continue()
    endif()
    if(NOT before MATCHES "<!-- test: (program|snippet) ([A-Za-z0-9_]+) -->\n$")
      message(FATAL_ERROR "${readme}:${fence_line}: a ```cpp block without a marker. Put "
        "<!-- test: program NAME --> (a whole program) or <!-- test: snippet NAME --> (a part "
        "of one, wrapped by tests/readme/NAME.cpp) on the line before it; see ${CMAKE_CURRENT_FUNCTION_LIST_FILE}.")
    endif()
    set(kind ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    if(name IN_LIST programs OR name IN_LIST snippets)
      message(FATAL_ERROR "${readme}:${fence_line}: a second README block named ${name}")
    endif()

    string(LENGTH "${fence}" fence_length)
    math(EXPR start "${at} + ${fence_length}")
    string(SUBSTRING "${rest}" ${start} -1 rest)
    math(EXPR line "${fence_line} + 1")  # the block's first line
    string(FIND "${rest}" "\n```" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "${readme}:${fence_line}: the block ${name} never closes")
    endif()
    math(EXPR end "${end} + 1")  # keep the block's last newline
    string(SUBSTRING "${rest}" 0 ${end} block)

    if(kind STREQUAL "program")
      set(file "${out_dir}/${name}.cpp")
      list(APPEND programs ${name})
    else()
      set(file "${out_dir}/${name}.inc")
      list(APPEND snippets ${name})
    endif()
    set(text "#line ${line} \"${readme}\"\n${block}")
    set(old "")
    if(EXISTS "${file}")
      file(READ "${file}" old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE "${file}" "${text}")
    endif()

    string(SUBSTRING "${rest}" ${end} -1 rest)
    string(REGEX MATCHALL "\n" newlines "${block}")
    list(LENGTH newlines count)
    math(EXPR line "${line} + ${count}")
  endwhile()
  set(${programs_var} ${programs} PARENT_SCOPE)
  set(${snippets_var} ${snippets} PARENT_SCOPE)
endfunction()
