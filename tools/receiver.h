// pktping's receiver: a ring of frame buffers in the program's own segment, filled by the
// driver's upcalls (receiver.S) and emptied by the main loop; and the Ctrl-C handler.
#pragma once

#include <stdint.h>

#include "receiver_layout.h"

static_assert((RX_SLOTS & (RX_SLOTS - 1)) == 0, "RX_SLOTS must be a power of two");

extern "C" {

// Counters that wrap at 2^16: slots rx_tail..rx_head-1 hold frames. The receiver alone
// advances rx_head, the main loop alone rx_tail, so neither needs interrupts off.
extern volatile uint16_t rx_head;
extern volatile uint16_t rx_tail;
// Frames the receiver refused: ring full, or longer than a slot.
extern volatile uint16_t rx_refused;
extern uint16_t rx_length[RX_SLOTS];
// When each slot's frame came (receiver.S fills it at the second upcall).
struct Moment {
  uint32_t ticks;  // the BIOS tick count
  uint16_t phase;  // input clocks of the 8254 into that tick, 0 to 65535
} __attribute__((packed));
static_assert(sizeof(Moment) == RX_MOMENT_SIZE && __builtin_offsetof(Moment, phase) == MOMENT_PHASE);
extern Moment rx_moment[RX_SLOTS];
extern uint8_t rx_buffer[RX_SLOTS][RX_SLOT_SIZE];

// The receiver for every handle of the program (far-called by the driver).
void RingReceiver();

// Reads the clock into the Moment at DS:DI (near call); interrupts are left as they were.
void ReadMoment();

// INT 23h (Ctrl-C) handler: sets break_requested and returns with IRET, so that DOS carries on
// instead of ending the program with its handles still open.
void BreakHandler();
extern volatile uint8_t break_requested;

}  // extern "C"

inline Moment Now() {
  Moment at;
  asm volatile("calll ReadMoment" : : "D"(&at) : "memory", "cc");
  return at;
}
