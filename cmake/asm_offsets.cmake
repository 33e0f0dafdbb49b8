# Writes the header of add_asm_offsets (cmake/dos.cmake) from the compiler's assembly of its
# source: a #define for each `#ASM_OFFSET NAME VALUE` line (rt/asm_offsets.h). Run as
# `cmake -P` with INPUT (the assembly) and OUTPUT (the header), which is left alone when
# nothing in it changed, so that what includes it is not built again.
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${INPUT}" lines REGEX "^#ASM_OFFSET ")
get_filename_component(name "${OUTPUT}" NAME)
set(text "/* ${name}: generated at build time from the C++ records and constants (cmake/asm_offsets.cmake). */\n#pragma once\n\n")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^#ASM_OFFSET ([A-Za-z_][A-Za-z0-9_]*) (-?[0-9]+)$")
    message(FATAL_ERROR "${INPUT}: cannot read '${line}'")
  endif()
  string(APPEND text "#define ${CMAKE_MATCH_1} ${CMAKE_MATCH_2}\n")
endforeach()
if(lines STREQUAL "")
  message(FATAL_ERROR "${INPUT}: no ASM_OFFSET")
endif()
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
