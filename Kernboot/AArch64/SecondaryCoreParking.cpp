// The secondary cores' parking code, assembled. Each core: x0-x3 = 0 (the boot protocol's registers for a
// secondary entry), index = MPIDR_EL1 & 0xFFFF, mailbox = literal + 8 x index; then it waits for an event
// until the mailbox holds an address and branches there. It reads memory only through its mailbox and the
// literal, and runs with caches and MMU off.
#include "Kernboot/AArch64/SecondaryCoreParking.h"

const UINT32 SecondaryCoreParkingCode[SecondaryCoreParkingCodeSize / 4] = {
    0xaa1f03e0,  // 0x00  mov  x0, xzr
    0xaa1f03e1,  // 0x04  mov  x1, xzr
    0xaa1f03e2,  // 0x08  mov  x2, xzr
    0xaa1f03e3,  // 0x0c  mov  x3, xzr
    0xd53800a4,  // 0x10  mrs  x4, mpidr_el1
    0x92403c84,  // 0x14  and  x4, x4, #0xffff
    0x58000185,  // 0x18  ldr  x5, 0x48            (the literal: mailbox 0)
    0x8b040ca5,  // 0x1c  add  x5, x5, x4, lsl #3
    0xf94000a6,  // 0x20  ldr  x6, [x5]
    0xb5000066,  // 0x24  cbnz x6, 0x30
    0xd503205f,  // 0x28  wfe
    0x17fffffd,  // 0x2c  b    0x20
    0xd61f00c0,  // 0x30  br   x6
    0xd503201f,  // 0x34  nop
    0xd503201f,  // 0x38  nop
    0xd503201f,  // 0x3c  nop
    0xd503201f,  // 0x40  nop
    0xd503201f,  // 0x44  nop
    0x00000000,  // 0x48  .quad mailbox 0 (written into the copy)
    0x00000000,
};
