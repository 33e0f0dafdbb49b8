// HwIsr, the entry of the controller's interrupt line.
        .code16
        .text
        .globl HwIsr
// Not implemented yet: nothing installs it before the bring-up exists.
HwIsr:
        iret
