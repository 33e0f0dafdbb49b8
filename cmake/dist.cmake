# The release a DOS user installs: build/dist/q7-VERSION.zip and a 1.44 MB floppy image
# build/dist/q7-VERSION.img, each with Q7.COM, PKTSTAT.COM, PKTPING.COM and Q7.TXT (the manual
# as DOS text). Included from the top level once the driver and the tools are defined.
#
#   Q7_VERSION       the driver's version, read from the banner's numbers in driver/init/main.cpp
#   Q7_DIST_ZIP, Q7_DIST_IMAGE, Q7_DIST_MANUAL   the files the `dist` target makes
#   Q7_MANUAL_SOURCE the manual's source (docs/manual.txt)
include_guard(GLOBAL)

# The version has one definition, the numbers the banner prints.
set(_q7_main "${PROJECT_SOURCE_DIR}/driver/init/main.cpp")
file(STRINGS "${_q7_main}" _q7_version_line
     REGEX "VERSION\\[4\\] *= *\\{ *[0-9]+ *, *[0-9]+ *, *[0-9]+ *, *[0-9]+ *\\}")
if(NOT _q7_version_line MATCHES "\\{ *([0-9]+) *, *([0-9]+) *, *([0-9]+) *, *([0-9]+) *\\}")
  message(FATAL_ERROR "dist: no `VERSION[4] = {a, b, c, d}` in ${_q7_main}")
endif()
set(Q7_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${CMAKE_MATCH_4}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_q7_main}")

set(_dist_dir "${PROJECT_BINARY_DIR}/dist")
set(Q7_DIST_ZIP "${_dist_dir}/q7-${Q7_VERSION}.zip")
set(Q7_DIST_IMAGE "${_dist_dir}/q7-${Q7_VERSION}.img")
set(Q7_DIST_MANUAL "${_dist_dir}/q7-${Q7_VERSION}/Q7.TXT")
set(Q7_MANUAL_SOURCE "${PROJECT_SOURCE_DIR}/docs/manual.txt")

find_program(Q7_ZIP zip)
find_program(Q7_MFORMAT mformat)
find_program(Q7_MCOPY mcopy)

set(_dist_programs "")
foreach(program q7 pktstat pktping)
  get_property(image TARGET ${program} PROPERTY DOS_IMAGE)
  list(APPEND _dist_programs "${image}")
endforeach()
get_property(_q7_map TARGET q7 PROPERTY DOS_MAP)

if(Q7_ZIP AND Q7_MFORMAT AND Q7_MCOPY)
  add_custom_command(
      OUTPUT "${Q7_DIST_ZIP}" "${Q7_DIST_IMAGE}" "${Q7_DIST_MANUAL}"
      COMMAND ${CMAKE_COMMAND}
              "-DVERSION=${Q7_VERSION}" "-DMANUAL=${Q7_MANUAL_SOURCE}" "-DMAP=${_q7_map}"
              "-DPROGRAMS=${_dist_programs}" "-DOUT_DIR=${_dist_dir}"
              "-DZIP=${Q7_ZIP}" "-DMFORMAT=${Q7_MFORMAT}" "-DMCOPY=${Q7_MCOPY}"
              -P "${PROJECT_SOURCE_DIR}/cmake/dist_package.cmake"
      DEPENDS q7 pktstat pktping ${_dist_programs} "${_q7_map}" "${Q7_MANUAL_SOURCE}"
              "${PROJECT_SOURCE_DIR}/cmake/dist_package.cmake"
      COMMENT "Packaging q7-${Q7_VERSION}.zip and q7-${Q7_VERSION}.img"
      VERBATIM)
  add_custom_target(dist ALL DEPENDS "${Q7_DIST_ZIP}" "${Q7_DIST_IMAGE}")
else()
  # Everything else builds without these; the dist tests then fail and say why.
  message(WARNING "dist: zip, mformat and mcopy (Debian's zip and mtools) are needed for the "
                  "release files; scripts/setup installs them")
  add_custom_target(dist
      COMMAND ${CMAKE_COMMAND} -E echo "dist: install zip and mtools (scripts/setup does)"
      COMMAND ${CMAKE_COMMAND} -E false)
endif()
