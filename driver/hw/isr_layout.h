/* What HwIsr (hw/isr.S) uses before and around its compiled part: DriverState fields, the
   controller registers of its fixed path and the PCI BIOS window functions. hw/interrupt.cpp
   checks every value against the C++ definitions. Change one, change both. */
#pragma once

#define ISR_STATE_PCI_LOCATION 40     /* DriverState::pci_location */
#define ISR_STATE_IRQ 42              /* DriverState::irq */
#define ISR_STATE_OLD_IRQ_VECTOR 422  /* DriverState::old_irq_vector */

#define ISR_REG_INT_STATUS 0x1600
#define ISR_REG_INT_MASK 0x1604
#define ISR_INT_MASK_NORMAL 0x10030E02
#define ISR_INT_CLEAR_CAUSES 0x7FFFFFFF

#define ISR_BUSY_BOARD 2              /* isr_busy while a board sequence has the controller */
#define ISR_LINE_DEFERRED 0x80        /* line_deferred while set: above every error code */

#define ISR_CFG_WINDOW_ADDR 0x80
#define ISR_CFG_WINDOW_DATA 0x84
#define ISR_PCI_READ_DWORD 0xB10A
#define ISR_PCI_WRITE_DWORD 0xB10D
