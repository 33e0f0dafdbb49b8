/* Tiny-model DOS .com image (origin 0x100): resident part, private stack, transient part. */

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

/* Set by add_dos_program with --defsym; the defaults serve a hand-run link. __stack_block is
   what one entry into the program may use of its stack (0: the program has no such entries). */
PROVIDE(__stack_size = 2048);
PROVIDE(__stack_block = 0);

/* Free bytes that must stay at the top of the segment for DOS's initial stack while crt0 moves
   the transient part up (crt0 switches to the private stack only afterwards). */
__dos_stack_room = 256;

SECTIONS
{
  . = 0x100;

  /* Resident part, as DOS loads it from the file. */
  .text : {
    KEEP(*(.text.start))
    /* Routines marked `retain` (the console's debugging aids) survive --gc-sections. */
    *(.text .text.*)
    __text_end = .;
  }
  .rodata : {
    *(.rodata .rodata.*)
  }
  .data : {
    *(.data .data.*)
    /* Nothing runs constructors: collected here only to be refused below. */
    __constructors_start = .;
    *(.init_array .init_array.* .ctors .ctors.* .transient.init_array* .transient.ctors*)
    __constructors_end = .;
  }
  __resident_file_end = .;

  /* Resident zeroed data, cleared by crt0. */
  .bss (NOLOAD) : ALIGN(4) {
    __bss_start = .;
    /* DmaRegion and its descriptor (hw/dma.cpp), placed apart so that the check below sees them. */
    __dma_region_start = .;
    *(.bss.dma_descriptor)
    *(.bss.dma_region)
    __dma_region_end = .;
    *(.bss .bss.* COMMON)
    __bss_end = .;
  }

  /* The private stack. Its top is the end of what stays resident, so that the main routine's
     frame, which sits there at start-up, is the last resident thing. */
  .stack (NOLOAD) : ALIGN(16) {
    __stack_bottom = .;
    . += __stack_size;
    . = ALIGN(16);
    __stack_top = .;
  }
  __resident_end = __stack_top;
  /* An entry is refused when the free top lies below this: it would have no block left. */
  __stack_floor = __stack_bottom + __stack_block;
  /* The free top while start-up runs in the first block. */
  __startup_free_top = __stack_top - __stack_block;

  /* Transient part: stored in the file right behind the resident data, run above the stack. */
  .transient __resident_end : AT(__resident_file_end) {
    __transient_start = .;
    /* crt0's start-up code first: its first stage runs from the load address. */
    KEEP(*(.transient.text.start))
    *(.transient.text .transient.text.*)
    *(.transient.rodata .transient.rodata.*)
    *(.transient.data .transient.data.*)
    __transient_data_end = .;
  }
  __transient_load_start = LOADADDR(.transient);
  __transient_load_size = __transient_data_end - __transient_start;
  /* For crt0, which moves the transient part downwards from its last byte. */
  __transient_load_last = __transient_load_start + __transient_load_size - 1;
  __transient_last = __transient_data_end - 1;
  __zeroed_size = __resident_end - __bss_start;

  .transient.bss (NOLOAD) : ALIGN(4) {
    __transient_bss_start = .;
    *(.transient.bss .transient.bss.* .transient.COMMON)
    __transient_bss_end = .;
  }
  __transient_bss_size = __transient_bss_end - __transient_bss_start;
  __transient_end = .;

  /* Sections the linker makes for position-independent or dynamic code: none may have
     contents here (checked below). */
  .got : { __linker_made_start = .; *(.got .got.plt .igot.plt) }
  .iplt : { *(.iplt) }
  .rel.dyn : { *(.rel.*) __linker_made_end = .; }

  /DISCARD/ : {
    *(.eh_frame .eh_frame.* .transient.eh_frame*)
    *(.comment)
    *(.note .note.*)
  }

  /* Debugging information, kept in the ELF file only. */
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_info 0 : { *(.debug_info) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_frame 0 : { *(.debug_frame) }
  .debug_str 0 : { *(.debug_str) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_macro 0 : { *(.debug_macro) }
}

ASSERT(_start == 0x100, "crt0's _start must be the first byte of the image")
ASSERT(__constructors_end == __constructors_start,
       "static constructors are not supported: nothing would run them")
ASSERT(__linker_made_end == __linker_made_start, "unexpected GOT, PLT or dynamic relocations")
ASSERT(__transient_end <= 0x10000 - __dos_stack_room,
       "the image does not fit in one 64 KB segment with room for DOS's initial stack")
ASSERT(__dma_region_end <= __resident_end && __resident_end <= 0x10000,
       "the DMA region must lie inside the resident part of the segment")
ASSERT(__resident_end % 16 == 0, "the resident part must end on a paragraph")
ASSERT(start_loaded == __transient_start, "crt0's start-up code must begin the transient part")
ASSERT(__resident_end >= __transient_load_start + (start_moved - start_loaded),
       "crt0's first stage would be overwritten by the transient part it moves")
