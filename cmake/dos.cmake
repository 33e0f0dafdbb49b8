# Builds real-mode DOS .com programs (tiny model, 386 or later) with the host's g++ and GNU ld.
#
#   add_dos_runtime(INCLUDE_DIRECTORY dir RESIDENT_SOURCES ... TRANSIENT_SOURCES ...)
#       The run time every program links (start-up, far memory, DOS helpers, printf, strtol).
#   add_dos_program(NAME
#       RESIDENT_SOURCES ...     code and data that stay in memory when the program stays resident
#       TRANSIENT_SOURCES ...    start-up-only code, stored behind the resident part and moved above
#                                the stack by crt0; given back to DOS at residency
#       [MAIN symbol]            routine that crt0 calls with argc/argv (default: main)
#       [STACK_SIZE bytes]       size of the private stack below __resident_end (default 2048)
#       [STACK_BLOCK bytes]      what one entry of the program may use of that stack (__stack_block;
#                                default 0, for programs that nothing enters)
#       [INCLUDE_DIRECTORIES ...] [COMPILE_DEFINITIONS ...]
#       [LINKER_SCRIPT file]
#       [GC_SECTIONS])           leave out every routine and datum that nothing refers to
#       [ASM_OFFSETS targets...] the headers of add_asm_offsets that the program's assembly includes
#       [KEPT_SOURCES ...]       resident sources all of whose routines must be in the image
#                                although nothing calls them (marked `retain`); checked
#   The resident part is optimised as a whole at the link (link-time optimisation); the
#   transient part, which is linked apart, is not.
#   Produces NAME.com, NAME.map and NAME.elf in the current binary directory, prints the image
#   size and fails the build when resident code refers to a transient symbol, or when a routine
#   of KEPT_SOURCES is missing.
#   add_asm_offsets(NAME SOURCE file.cpp HEADER name.h [INCLUDE_DIRECTORIES ...])
#       Compiles SOURCE with the DOS programs' flags to assembly and writes HEADER (in `generated/`
#       of the current binary directory): a #define for each ASM_OFFSET(name, value) that SOURCE
#       makes (rt/asm_offsets.h), so that the assembly takes its offsets into C++ records and its
#       constants from the records and constants themselves. NAME is the target to name in
#       ASM_OFFSETS.
include_guard(GLOBAL)

set(DOS_DEFAULT_LINKER_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/../driver/q7.ld" CACHE FILEPATH
    "Linker script of the DOS programs")
# Largest stack frame that one routine may take; the private stack is shared by every entry.
set(DOS_STACK_USAGE_LIMIT 256 CACHE STRING "Per-function stack limit of the DOS programs (bytes)")
# Compiler options added behind the DOS target's own, so that they win (-O2 over -Oz): a build
# with other optimisation settings, to show that no code relies on what one set happens to do.
set(DOS_EXTRA_OPTIONS "" CACHE STRING "Further compiler options of the DOS programs (a list)")

# The DOS target's compiler options, which the link repeats for its link-time optimisation.
# (Inside a function, since the functions of this file are called from every directory and
# variables are per directory.)
function(_dos_compile_options result)
  set(common_options
      # -Oz: measured on q7.com, 74 bytes smaller than -Os.
      -m16 -march=i386 -Oz -mregparm=3 -ffreestanding -nostdlib
      -fno-asynchronous-unwind-tables -fno-pic -fno-stack-protector
      -mpreferred-stack-boundary=2 -fcf-protection=none -fomit-frame-pointer
      -fstack-usage -Werror=stack-usage=${DOS_STACK_USAGE_LIMIT}
      -ffunction-sections -fdata-sections
      # Objects at their own alignment: the default rounds arrays and larger records up to
      # 32 bytes for the cache, which only pads a 16-bit image.
      -malign-data=abi
      # Measured on q7.com: each makes the image smaller, and no instruction count worse
      # (hoisting also cost the receive path five instructions an interrupt).
      -fno-code-hoisting -fno-inline-small-functions
      # Low offsets (the PSP) are valid addresses here, not null-pointer arithmetic.
      --param=min-pagesize=0
      -Wall -Wextra)
  set(${result} ${common_options} PARENT_SCOPE)
endfunction()

# Resident code is compiled for link-time optimisation, as one unit: measured on q7.com, the
# link then inlines and specialises across files (with the console's aids kept: 496 bytes
# fewer). One partition, so that the result does not depend on how the work is split.
set(DOS_LTO_OPTIONS -flto -flto-partition=one)

# Applies the DOS target's flags to an object library; with LTO, for link-time optimisation.
function(_dos_configure_objects target)
  cmake_parse_arguments(CO "LTO" "" "" ${ARGN})
  _dos_compile_options(common_options)
  if(CO_LTO)
    # Fat: the objects hold their own code and data too, for what reads them (the image
    # check's symbol lists, the manual's test of the driver's texts).
    list(APPEND common_options ${DOS_LTO_OPTIONS} -ffat-lto-objects)
  endif()
  set(cxx_options -fno-exceptions -fno-rtti -fno-threadsafe-statics)
  set_target_properties(${target} PROPERTIES
      CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF
      POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE
      ${common_options}
      $<$<COMPILE_LANGUAGE:CXX>:${cxx_options}>
      ${DOS_EXTRA_OPTIONS})
  target_compile_definitions(${target} PRIVATE ${Q7_IDENTITY_DEFINITIONS})
  get_property(runtime_include GLOBAL PROPERTY DOS_RUNTIME_INCLUDE_DIRECTORY)
  target_include_directories(${target} PRIVATE ${runtime_include})
endfunction()

function(add_dos_runtime)
  cmake_parse_arguments(RT "" "INCLUDE_DIRECTORY" "RESIDENT_SOURCES;TRANSIENT_SOURCES" ${ARGN})
  set_property(GLOBAL PROPERTY DOS_RUNTIME_INCLUDE_DIRECTORY "${RT_INCLUDE_DIRECTORY}")
  add_library(dos_runtime_resident OBJECT ${RT_RESIDENT_SOURCES})
  add_library(dos_runtime_transient OBJECT ${RT_TRANSIENT_SOURCES})
  _dos_configure_objects(dos_runtime_resident LTO)
  _dos_configure_objects(dos_runtime_transient)
endfunction()

function(add_dos_program NAME)
  cmake_parse_arguments(DOS "GC_SECTIONS" "MAIN;STACK_SIZE;STACK_BLOCK;LINKER_SCRIPT"
      "RESIDENT_SOURCES;TRANSIENT_SOURCES;INCLUDE_DIRECTORIES;COMPILE_DEFINITIONS;ASM_OFFSETS;KEPT_SOURCES"
      ${ARGN})
  if(NOT DOS_MAIN)
    set(DOS_MAIN main)
  endif()
  if(NOT DOS_STACK_SIZE)
    set(DOS_STACK_SIZE 2048)
  endif()
  if(NOT DOS_STACK_BLOCK)
    set(DOS_STACK_BLOCK 0)
  endif()
  if(NOT DOS_LINKER_SCRIPT)
    set(DOS_LINKER_SCRIPT "${DOS_DEFAULT_LINKER_SCRIPT}")
  endif()
  get_filename_component(script "${DOS_LINKER_SCRIPT}" ABSOLUTE)
  set(gc_sections "")
  if(DOS_GC_SECTIONS)
    set(gc_sections "-Wl,--gc-sections")
  endif()

  foreach(part resident transient)
    string(TOUPPER ${part} PART)
    set(objects ${NAME}_${part})
    if(DOS_${PART}_SOURCES)
      add_library(${objects} OBJECT ${DOS_${PART}_SOURCES})
      if(part STREQUAL "resident")
        _dos_configure_objects(${objects} LTO)
      else()
        _dos_configure_objects(${objects})
      endif()
      target_include_directories(${objects} PRIVATE ${DOS_INCLUDE_DIRECTORIES})
      target_compile_definitions(${objects} PRIVATE ${DOS_COMPILE_DEFINITIONS})
      foreach(offsets IN LISTS DOS_ASM_OFFSETS)
        target_include_directories(${objects} PRIVATE $<TARGET_PROPERTY:${offsets},INCLUDE_DIRECTORIES>)
        add_dependencies(${objects} ${offsets})
      endforeach()
      set(${part}_objects "$<TARGET_OBJECTS:${objects}>")
      set(${part}_targets ${objects})
    else()
      set(${part}_objects "")
      set(${part}_targets "")
    endif()
  endforeach()

  set(dos_cmake_dir "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(out "${dir}/${NAME}")
  # Object lists as response files: ld reads them with @file, the image check reads them too.
  file(GENERATE OUTPUT "${out}.resident.rsp" CONTENT
      "$<JOIN:$<TARGET_OBJECTS:dos_runtime_resident>;${resident_objects},\n>\n")
  file(GENERATE OUTPUT "${out}.transient.rsp" CONTENT
      "$<JOIN:$<TARGET_OBJECTS:dos_runtime_transient>;${transient_objects},\n>\n")

  # The sources whose every routine the image must hold, as their objects.
  set(kept "")
  foreach(source IN LISTS DOS_KEPT_SOURCES)
    get_filename_component(source "${source}" ABSOLUTE)
    file(RELATIVE_PATH relative "${CMAKE_CURRENT_SOURCE_DIR}" "${source}")
    list(APPEND kept "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${NAME}_resident.dir/${relative}.o")
  endforeach()
  string(REPLACE ";" "," kept "${kept}")

  # The link runs the link-time optimisation of the resident objects, with the options they
  # were compiled with.
  _dos_compile_options(link_options)
  add_custom_command(
      OUTPUT "${out}.com" "${out}.map" "${out}.elf" "${out}_transient.o"
      # The transient objects become one object whose sections the linker script places
      # above the stack.
      COMMAND ${CMAKE_LINKER} -m elf_i386 -r -o "${out}_transient.o" "@${out}.transient.rsp"
      COMMAND ${CMAKE_OBJCOPY} --prefix-alloc-sections=.transient "${out}_transient.o"
      COMMAND ${CMAKE_CXX_COMPILER} ${link_options} ${DOS_EXTRA_OPTIONS} ${DOS_LTO_OPTIONS}
              -nostdlib -nostartfiles -static
              -Wl,-m,elf_i386 -Wl,-T,${script} -Wl,--orphan-handling=error -Wl,--build-id=none
              -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments
              ${gc_sections}
              -Wl,--defsym=__stack_size=${DOS_STACK_SIZE} -Wl,--defsym=__stack_block=${DOS_STACK_BLOCK}
              -Wl,--defsym=__program_main=${DOS_MAIN}
              -Wl,-Map=${out}.map -o "${out}.elf" "@${out}.resident.rsp" "${out}_transient.o"
      COMMAND ${CMAKE_OBJCOPY} -O binary "${out}.elf" "${out}.com"
      COMMAND ${CMAKE_COMMAND} -DNAME=${NAME} -DOUT=${out} -DNM=${CMAKE_NM} "-DKEPT=${kept}"
              -P "${dos_cmake_dir}/dos_image.cmake"
      DEPENDS dos_runtime_resident dos_runtime_transient ${resident_targets} ${transient_targets}
              $<TARGET_OBJECTS:dos_runtime_resident> $<TARGET_OBJECTS:dos_runtime_transient>
              ${resident_objects} ${transient_objects}
              "${script}" "${dos_cmake_dir}/dos_image.cmake"
      COMMENT "Linking DOS program ${NAME}.com"
      VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(${NAME} ALL DEPENDS "${out}.com")
  set_property(TARGET ${NAME} PROPERTY DOS_IMAGE "${out}.com")
  set_property(TARGET ${NAME} PROPERTY DOS_MAP "${out}.map")
endfunction()

function(add_asm_offsets NAME)
  cmake_parse_arguments(AO "" "SOURCE;HEADER" "INCLUDE_DIRECTORIES" ${ARGN})
  # The "object" of this library is the compiler's assembly, not an object file.
  add_library(${NAME}_assembly OBJECT ${AO_SOURCE})
  _dos_configure_objects(${NAME}_assembly)
  target_compile_options(${NAME}_assembly PRIVATE -S)
  target_include_directories(${NAME}_assembly PRIVATE ${AO_INCLUDE_DIRECTORIES})
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
  add_custom_command(
      OUTPUT "${dir}/${AO_HEADER}"
      COMMAND ${CMAKE_COMMAND} -DINPUT=$<TARGET_OBJECTS:${NAME}_assembly> -DOUTPUT=${dir}/${AO_HEADER}
              -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/asm_offsets.cmake"
      DEPENDS ${NAME}_assembly $<TARGET_OBJECTS:${NAME}_assembly>
              "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/asm_offsets.cmake"
      COMMENT "Generating ${AO_HEADER}"
      VERBATIM)
  add_custom_target(${NAME} DEPENDS "${dir}/${AO_HEADER}")
  set_property(TARGET ${NAME} PROPERTY INCLUDE_DIRECTORIES "${dir}")
endfunction()
