// ApiEntry, where the packet interrupt vector points, and its dispatch stub.
#include "api/entry.inc"

        .code16
        .text
        .globl ApiEntry
ApiEntry:
        // Fixed by the Packet Driver Specification: a 3-byte near jump, "PKT DRVR", 0.
        .byte 0xE9
        .word api_dispatch_stub - (. + 2)
        .ascii "PKT DRVR"
        .byte 0
        // ResidentMark (api/api.h): the controller this copy drives, for a later start-up.
        .globl resident_mark
resident_mark:
        .ascii "q7"
        .word 0                         // its PCI location, stored at start-up
api_dispatch_stub:
        PACKET_ENTRY ApiDispatch, results

        // The private stack's far pointer for the entries' LSS (api/stack_switch.inc): the top
        // of its next free block (a dword, of which code changes the low word), then the
        // driver's data segment, which SaveDataSegments stores at start-up. Start-up runs in
        // the first block (its main routine's frame lies at the top); the residency call
        // (dos::KeepResident) gives the block back.
        .data
        .balign 4
        .globl stack_free_top, saved_ds
stack_free_top:
        .long __startup_free_top
saved_ds:
        .word 0
