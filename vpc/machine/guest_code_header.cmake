# Writes OUT.h from OUT.bin and the global labels of OUT.elf; run by add_guest_code as `cmake -P`.
file(READ "${OUT}.bin" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
execute_process(COMMAND ${NM} -g --defined-only "${OUT}.elf" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${OUT}.elf")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [A-Za-z_][A-Za-z0-9_]*" lines "${symbols}")
set(labels "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^([0-9a-f]+) [A-Za-z] (.*)$" "\\1;\\2" parts "${line}")
  list(GET parts 0 address)
  list(GET parts 1 label)
  string(APPEND labels "constexpr uint16_t ${label} = 0x${address};\n")
endforeach()
file(WRITE "${OUT}.h.tmp"
"// Generated from ${NAME}: the assembled bytes and the offsets of its global labels.\n"
"#pragma once\n#include <cstdint>\n\nnamespace ${NAMESPACE} {\n"
"inline constexpr unsigned char ${NAME}[${size}] = {${bytes}};\n"
"namespace ${NAME}_labels {\n${labels}}  // namespace ${NAME}_labels\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUT}.h.tmp" "${OUT}.h" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.h.tmp")
