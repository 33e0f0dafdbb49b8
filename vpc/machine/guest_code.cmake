# Assembles small guest programs and routines for the virtual PC from GNU as sources (.code16).
#
#   add_guest_code(TARGET NAME SOURCE file.S [ORIGIN 0x100] [COM | EXE] [HEADER_NAMESPACE ns])
#       Builds NAME.bin (flat, linked at ORIGIN, default 0) in the current binary directory and a
#       header NAME.h with the bytes (`ns::NAME`, a byte array) and the offset of every global
#       label (`ns::NAME_labels::label`). With COM the binary is also written as NAME.com, a DOS
#       program (give ORIGIN 0x100); with EXE as NAME.exe (the source writes its MZ header).
#       TARGET is a custom target that tests depend on; the
#       directory of the headers is added to its INCLUDE_DIRECTORIES property.
include_guard(GLOBAL)
set(_guest_code_dir "${CMAKE_CURRENT_LIST_DIR}")

function(add_guest_code)
  cmake_parse_arguments(G "COM;EXE" "TARGET;NAME;SOURCE;ORIGIN;HEADER_NAMESPACE" "" ${ARGN})
  if(NOT G_ORIGIN)
    set(G_ORIGIN 0)
  endif()
  if(NOT G_HEADER_NAMESPACE)
    set(G_HEADER_NAMESPACE guest)
  endif()
  get_filename_component(source "${G_SOURCE}" ABSOLUTE)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(out "${dir}/${G_NAME}")
  set(outputs "${out}.bin" "${out}.h")
  set(copy_com "")
  if(G_COM OR G_EXE)
    if(G_COM)
      set(extension com)
    else()
      set(extension exe)
    endif()
    list(APPEND outputs "${out}.${extension}")
    set(copy_com COMMAND ${CMAKE_COMMAND} -E copy "${out}.bin" "${out}.${extension}")
  endif()
  add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_C_COMPILER} -m32 -c -o "${out}.o" "${source}"
      COMMAND ${CMAKE_LINKER} -m elf_i386 -Ttext=${G_ORIGIN} -e 0 -o "${out}.elf" "${out}.o"
      COMMAND ${CMAKE_OBJCOPY} -O binary -j .text -j .data -j .rodata "${out}.elf" "${out}.bin"
      ${copy_com}
      COMMAND ${CMAKE_COMMAND} -DNAME=${G_NAME} -DOUT=${out} -DNM=${CMAKE_NM} -DNAMESPACE=${G_HEADER_NAMESPACE}
              -P "${_guest_code_dir}/guest_code_header.cmake"
      DEPENDS "${source}" "${_guest_code_dir}/guest_code_header.cmake"
      COMMENT "Assembling guest code ${G_NAME}"
      VERBATIM)
  if(NOT TARGET ${G_TARGET})
    add_custom_target(${G_TARGET})
  endif()
  add_custom_target(${G_TARGET}_${G_NAME} DEPENDS ${outputs})
  add_dependencies(${G_TARGET} ${G_TARGET}_${G_NAME})
  set_property(TARGET ${G_TARGET} APPEND PROPERTY INCLUDE_DIRECTORIES "${dir}")
endfunction()
