/* Layout of an AArch64 UEFI image before its conversion to PE32+: code and
   read-only data in .text, everything writable in .data, both page aligned
   and starting after room for the PE headers. */
ENTRY(EfiMain)
SECTIONS
{
  . = 0x1000;
  .text : {
    *(.text.EfiMain)
    *(.text .text.*)
    *(.rodata .rodata.*)
    *(.srodata .srodata.*)
  }
  . = ALIGN(0x1000);
  .data : {
    *(.data .data.*)
    *(.data.rel.ro .data.rel.ro.*)
    *(.got) *(.got.plt)
    *(.init_array .init_array.*) *(.fini_array .fini_array.*)
    *(.bss .bss.*) *(COMMON)
    . = ALIGN(16);
  }
  . = ALIGN(0x1000);
  .dynamic : { *(.dynamic) }
  .rela.dyn : { *(.rela.dyn) *(.rela.*) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame .eh_frame_hdr) *(.interp) *(.gnu.version*) }
}
