# Makes the release files; run by the `dist` target as `cmake -P` (see dist.cmake).
# In: VERSION, MANUAL (source), MAP (q7.map), PROGRAMS (the .com files), OUT_DIR, ZIP, MFORMAT,
# MCOPY.
#
# The manual's source is plain text with LF line ends. Lines that begin with "%%" are notes
# for the tests (which examples run on which machine) and are left out; @NAME@ is replaced by
# a figure of this build. Q7.TXT gets CR LF line ends; every line must fit 79 columns of
# printable ASCII.
cmake_minimum_required(VERSION 3.25)

# 48288 -> 48,288, as DOS's own tools print byte counts.
function(with_thousands value result)
  set(text "${value}")
  set(out "")
  string(LENGTH "${text}" n)
  while(n GREATER 3)
    math(EXPR head "${n} - 3")
    string(SUBSTRING "${text}" ${head} 3 group)
    string(SUBSTRING "${text}" 0 ${head} text)
    set(out ",${group}${out}")
    set(n ${head})
  endwhile()
  set(${result} "${text}${out}" PARENT_SCOPE)
endfunction()

# What stays resident: the PSP through the top of the private stack (offset 0 is the PSP).
file(STRINGS "${MAP}" resident_line REGEX "^ +0x[0-9a-f]+ +__resident_end = ")
if(NOT resident_line MATCHES "0x([0-9a-f]+)")
  message(FATAL_ERROR "dist: no __resident_end in ${MAP}")
endif()
math(EXPR resident_bytes "0x${CMAKE_MATCH_1}")
math(EXPR resident_kb "(${resident_bytes} + 512) / 1024")
with_thousands(${resident_bytes} resident_text)
# The buffers the card reaches by DMA, part of that.
file(STRINGS "${MAP}" dma_lines REGEX "^ +0x[0-9a-f]+ +__dma_region_(start|end) = ")
if(NOT dma_lines MATCHES "0x([0-9a-f]+) +__dma_region_start.*0x([0-9a-f]+) +__dma_region_end")
  message(FATAL_ERROR "dist: no __dma_region_start and __dma_region_end in ${MAP}")
endif()
math(EXPR dma_kb "(0x${CMAKE_MATCH_2} - 0x${CMAKE_MATCH_1} + 512) / 1024")

set(figures VERSION "${VERSION}" RESIDENT_BYTES "${resident_text}" RESIDENT_KB "${resident_kb}"
            DMA_KB "${dma_kb}")

file(READ "${MANUAL}" source)
if(source MATCHES "\r")
  message(FATAL_ERROR "dist: ${MANUAL} must have LF line ends (Q7.TXT gets CR LF)")
endif()
# Line by line without CMake lists, which would split at ";" and keep "[...]" together.
set(text "")
set(number 0)
while(NOT source STREQUAL "")
  string(FIND "${source}" "\n" end)
  if(end LESS 0)
    set(line "${source}")
    set(source "")
  else()
    string(SUBSTRING "${source}" 0 ${end} line)
    math(EXPR next "${end} + 1")
    string(SUBSTRING "${source}" ${next} -1 source)
  endif()
  math(EXPR number "${number} + 1")
  if(line MATCHES "^%%")
    continue()
  endif()
  set(pairs ${figures})
  while(pairs)
    list(POP_FRONT pairs name value)
    string(REPLACE "@${name}@" "${value}" line "${line}")
  endwhile()
  if(line MATCHES "@[A-Z_]+@")
    message(FATAL_ERROR "${MANUAL}:${number}: unknown figure ${CMAKE_MATCH_0}")
  endif()
  if(NOT line MATCHES "^[ -~]*$")
    message(FATAL_ERROR "${MANUAL}:${number}: only printable ASCII (no tabs) goes into Q7.TXT")
  endif()
  string(LENGTH "${line}" width)
  if(width GREATER 79)
    message(FATAL_ERROR "${MANUAL}:${number}: ${width} columns once filled in; at most 79")
  endif()
  string(APPEND text "${line}\r\n")
endwhile()

# The files under their DOS names, in a folder of their own.
set(stage "${OUT_DIR}/q7-${VERSION}")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}")
file(WRITE "${stage}/Q7.TXT" "${text}")
set(names "")
foreach(program IN LISTS PROGRAMS)
  get_filename_component(name "${program}" NAME)
  string(TOUPPER "${name}" name)
  file(COPY_FILE "${program}" "${stage}/${name}")
  list(APPEND names "${name}")
endforeach()
list(APPEND names Q7.TXT)

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${stage}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "dist: ${command} failed:\n${out}")
  endif()
endfunction()

# Zip: no extra attributes or folder entries, names as MS-DOS keeps them, so that DOS's own
# unzip programs read it.
set(zip_file "${OUT_DIR}/q7-${VERSION}.zip")
file(REMOVE "${zip_file}")
run("${ZIP}" -X -D -j -k -q "${zip_file}" ${names})

# A 1.44 MB floppy, volume Q7, with a fixed serial number so that builds compare.
set(image "${OUT_DIR}/q7-${VERSION}.img")
file(REMOVE "${image}")
set(ENV{MTOOLS_SKIP_CHECK} 1)
run("${MFORMAT}" -i "${image}" -C -f 1440 -v Q7 -N 51370007 ::)
run("${MCOPY}" -i "${image}" -m ${names} ::)

file(SIZE "${image}" image_bytes)
message(STATUS "dist: q7-${VERSION}.zip and q7-${VERSION}.img (${image_bytes} bytes): ${names}")
