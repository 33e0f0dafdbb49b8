/* Offsets of pkt::Registers (pktlib.h), shared with pkt_call.S, which loads and stores the
   registers by them. Change one, change both. */
#pragma once

#define PKT_REGS_EAX 0
#define PKT_REGS_EBX 4
#define PKT_REGS_ECX 8
#define PKT_REGS_EDX 12
#define PKT_REGS_ESI 16
#define PKT_REGS_EDI 20
#define PKT_REGS_DS 24
#define PKT_REGS_ES 26
#define PKT_REGS_FLAGS 28
#define PKT_REGS_SIZE 32   /* with the padding to a dword */
