/* The receive ring of receiver.S, shared with receiver.h. Change one, change both. */
#pragma once

#define RX_SLOTS 8          /* a power of two: slot = count & (RX_SLOTS - 1) */
#define RX_SLOT_SIZE 1514   /* the largest Ethernet frame without its check sequence */

/* A Moment: the BIOS tick count (dword), then counter 0's clocks into that tick (word). */
#define MOMENT_TICKS 0
#define MOMENT_PHASE 4
#define RX_MOMENT_SIZE 6
