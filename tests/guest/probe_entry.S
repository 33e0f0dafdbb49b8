// Test build only: ProbeEntry, a second packet-interface-style entry for ProbeDispatch, and
// the routines that call the packet interface from code on the driver's stack.
#include "api/entry.inc"

        .code16
        .text
        .globl ProbeEntry
ProbeEntry:
        PACKET_ENTRY ProbeDispatch

// Routines for ProbeRegisterCall (bringup_probe_entry.S), which runs them on the driver's
// stack with the registers of its block: a packet-interface call at vector 60h, made as INT
// or as PUSHF/CLI/CALL FAR through the vector table.
        .globl ProbeNestedInt
ProbeNestedInt:
        int $0x60
        retl

        .globl ProbeNestedFarCall
ProbeNestedFarCall:
        pushw $0                        // FS is free here: ProbeRegisterCall restores it
        popw %fs
        pushfw
        cli
        lcallw *%fs:0x60 * 4
        retl
