// ApiEntry, where the packet interrupt vector points, and its dispatch stub (ApiDispatch).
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
        PACKET_DISPATCH function_table, fast_function

// driver_info and get_statistics, answered here without a frame or a stack of ours: they only
// read constants of the driver. At once while the board is ready and no line waits to be
// opened; otherwise they take the whole way first (the bring-up, the opening of the line), and
// its way out comes back here (fast_function_answer) with the caller's registers and stack.
// The carry flag is cleared in the FLAGS that the IRET gives back; the caller's SS:SP is
// reached through SI, which both answers overwrite anyway, and DS is the answers' segment.
        .equ FAST_FUNCTION_FILTER, ~(API_DRIVER_INFO | API_GET_STATISTICS) & 0xFF
fast_function:
        cmpb $API_GET_STATISTICS, %ah
        je 1f
        cmpb $API_DRIVER_INFO, %ah
        jne fast_function_declined
1:      testb $STATE_FLAG_BOARD_READY, %cs:driver_state + STATE_FLAGS
        jz fast_function_declined
        cmpb $0, %cs:line_deferred
        jne fast_function_declined
fast_function_answer:
        movw %sp, %si
        andb $~API_FLAGS_CARRY, %ss:4(%si)     // IP, CS, then FLAGS
        movw %cs:saved_ds, %ds
        cmpb $API_GET_STATISTICS, %ah
        je 2f
        movw $API_DRIVER_VERSION, %bx
        movb driver_state + STATE_IF_CLASS, %ch
        movb driver_state + STATE_IF_NUMBER, %cl
        movw driver_state + STATE_IF_TYPE, %dx
        movw $driver_state + STATE_DRIVER_NAME, %si
        andb $API_FUNCTIONALITY, %al
        iret
2:      movw $driver_state + STATE_STATISTICS, %si
        iret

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
