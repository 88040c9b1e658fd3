/* The layout of our UEFI images as ld.lld links them: a static PIE that Tools/ElfToPe turns into PE32+.
 *
 * Page 0 is left free for the PE headers, so .text starts at 0x1000 and every section keeps its ELF address as
 * its RVA. Every output section starts on a 4 KiB page and sections of one permission follow each other (code,
 * read-only data, data with bss), so ElfToPe can map each permission run to one PE section. The dynamic-linking
 * metadata comes last: ElfToPe reads the relocations from it and leaves it out of the image.
 */
SECTIONS
{
  . = 0x1000;

  .text : ALIGN(0x1000) { *(.text.unlikely .text.unlikely.*) *(.text.hot .text.hot.*) *(.text .text.*) }

  .rodata : ALIGN(0x1000) { *(.rodata .rodata.*) }
  /* Written only by the relocations, which firmware applies before it protects the image: ElfToPe keeps it with
     the read-only data. The GOT is the same kind of table. */
  .data.rel.ro : ALIGN(0x1000) { *(.data.rel.ro.local .data.rel.ro.local.*) *(.data.rel.ro .data.rel.ro.*) *(.got) *(.got.plt) }

  .data : ALIGN(0x1000) { *(.data .data.*) }
  .bss : ALIGN(0x1000) { *(.bss .bss.*) *(COMMON) }

  /* Firmware runs no constructors or destructors: image code has only constinit and constexpr globals. */
  .init_array : { *(.preinit_array) *(.init_array .init_array.*) *(.fini_array .fini_array.*) *(.ctors .ctors.*) *(.dtors .dtors.*) }
  ASSERT(SIZEOF(.init_array) == 0, "UefiImage.ld: image code has global constructors or destructors (.init_array, .fini_array or .ctors is not empty)")

  /* Dynamic-linking metadata, last. The read-only tables come before .dynamic (writable) so .bss is not followed by
     file contents in its segment and stays out of the ELF file. */
  .dynsym : ALIGN(0x1000) { *(.dynsym) }
  .dynstr : ALIGN(0x1000) { *(.dynstr) }
  .hash : ALIGN(0x1000) { *(.hash) }
  .gnu.hash : ALIGN(0x1000) { *(.gnu.hash) }
  .gnu.version : ALIGN(0x1000) { *(.gnu.version) }
  .gnu.version_d : ALIGN(0x1000) { *(.gnu.version_d) }
  .gnu.version_r : ALIGN(0x1000) { *(.gnu.version_r) }
  .rela.dyn : ALIGN(0x1000) { *(.rela.dyn) }
  .rela.plt : ALIGN(0x1000) { *(.rela.plt) }
  .dynamic : ALIGN(0x1000) { *(.dynamic) }

  /DISCARD/ : { *(.eh_frame) *(.eh_frame_hdr) *(.note .note.*) *(.comment) *(.interp) }
}
