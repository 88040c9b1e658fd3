// ArchDisableCachesAndMmuAndEnter(x0 = entry, x1 = device tree): the last code the loader runs. From the
// moment the data cache goes off nothing here loads or stores data (no stack, no literal pool): every value
// lives in a register until the branch into the kernel. x18 is not used (U-Boot's global-data register).

  .text
  .balign 4
  .global ArchDisableCachesAndMmuAndEnter
  .type ArchDisableCachesAndMmuAndEnter, %function
ArchDisableCachesAndMmuAndEnter:
  msr daifset, #0xf               // debug, SError, IRQ and FIQ masked
  isb
  mov x19, x0                     // entry
  mov x20, x1                     // device tree
  mrs x21, CurrentEL
  ubfx x21, x21, #2, #2           // the exception level

  // Data cache off: no line is allocated from here on.
  cmp x21, #3
  b.eq 1f
  cmp x21, #2
  b.eq 2f
  mrs x0, sctlr_el1
  bic x0, x0, #(1 << 2)
  msr sctlr_el1, x0
  b 3f
1:
  mrs x0, sctlr_el3
  bic x0, x0, #(1 << 2)
  msr sctlr_el3, x0
  b 3f
2:
  mrs x0, sctlr_el2
  bic x0, x0, #(1 << 2)
  msr sctlr_el2, x0
3:
  isb

  // Clean and invalidate every data or unified level below the level of coherency, by set and way. The
  // operand: way in the top bits (shifted by 32 - ceil(log2(ways)), which is clz(ways - 1)), the set shifted
  // by log2 of the line size, the level - 1 in bits 3:1.
  dsb sy
  mrs x9, clidr_el1
  ubfx x10, x9, #24, #3           // level of coherency
  mov x11, #0                     // level - 1
4:
  cmp x11, x10
  b.ge 9f
  add x12, x11, x11, lsl #1       // 3 x (level - 1): the level's Ctype field
  lsr x13, x9, x12
  and x13, x13, #7
  cmp x13, #2                     // 0 none, 1 instruction only: nothing to clean
  b.lt 8f
  lsl x14, x11, #1                // CSSELR_EL1: level - 1 in bits 3:1, data or unified
  msr csselr_el1, x14
  isb
  mrs x15, ccsidr_el1
  and x16, x15, #7
  add x16, x16, #4                // log2 of the line size in bytes
  ubfx x17, x15, #3, #10          // ways - 1
  ubfx x7, x15, #13, #15          // sets - 1
  clz w6, w17                     // the way shift (32 when there is one way, whose number is 0)
  mov x5, x17
5:
  mov x4, x7
6:
  lsl x3, x5, x6
  orr x3, x3, x14
  lsl x2, x4, x16
  orr x3, x3, x2
  dc cisw, x3
  subs x4, x4, #1
  b.ge 6b
  subs x5, x5, #1
  b.ge 5b
8:
  add x11, x11, #1
  b 4b
9:
  dsb sy
  isb

  // Instruction cache and MMU off, then the instruction cache and the level's TLBs invalidated.
  cmp x21, #3
  b.eq 11f
  cmp x21, #2
  b.eq 12f
  mrs x0, sctlr_el1
  bic x0, x0, #(1 << 12)
  bic x0, x0, #1
  msr sctlr_el1, x0
  isb
  ic iallu
  tlbi vmalle1
  b 13f
11:
  mrs x0, sctlr_el3
  bic x0, x0, #(1 << 12)
  bic x0, x0, #1
  msr sctlr_el3, x0
  isb
  ic iallu
  tlbi alle3
  b 13f
12:
  mrs x0, sctlr_el2
  bic x0, x0, #(1 << 12)
  bic x0, x0, #1
  msr sctlr_el2, x0
  isb
  ic iallu
  tlbi alle2
13:
  dsb sy
  isb

  // The AArch64 boot protocol: x0 = the device tree, x1 = x2 = x3 = 0.
  mov x0, x20
  mov x1, xzr
  mov x2, xzr
  mov x3, xzr
  br x19
  .size ArchDisableCachesAndMmuAndEnter, . - ArchDisableCachesAndMmuAndEnter
