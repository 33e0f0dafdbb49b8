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
api_dispatch_stub:
        PACKET_ENTRY ApiDispatch

        .data
        .balign 2
        .globl stack_free_top
stack_free_top:
        .word __resident_end
