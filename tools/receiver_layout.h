/* The receive ring of receiver.S, shared with receiver.h. Change one, change both. */
#pragma once

#define RX_SLOTS 8          /* a power of two: slot = count & (RX_SLOTS - 1) */
#define RX_SLOT_SIZE 1514   /* the largest Ethernet frame without its check sequence */
