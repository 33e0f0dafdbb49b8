/* The DriverState fields that HwIsr's passing-on path reads before any compiled code runs
   (hw/isr.S); hw/interrupt.cpp checks them against DriverState. Change one, change both. */
#pragma once

#define ISR_STATE_IRQ 42              /* DriverState::irq */
#define ISR_STATE_OLD_IRQ_VECTOR 422  /* DriverState::old_irq_vector */
