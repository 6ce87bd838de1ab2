/*
 * com.ld - a tiny-model .COM: code, constants, data, .bss, heap and stack in one 64 KiB
 * segment that starts with the 256-byte PSP. The file image is .text to .data; .bss, the
 * heap and the stack are cleared or set up by the start-up code.
 * __stack_size, __heap_min and __heap_spare_min are given on the command line (--defsym):
 * the heap must hold at least __heap_min bytes, and __heap_spare_min more besides.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

__stack_top = 0xFFFC;

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.*)
    }
    .init_array : {
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*) .init_array .ctors .ctors.*))
        __init_array_end = .;
    }
    .data : {
        *(.data .data.*)
        . = ALIGN(4);
    }
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }
    __heap_start = .;
    __heap_end = __stack_top - __stack_size;
    __heap_bytes = __heap_end - __heap_start;

    /DISCARD/ : {
        *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.gnu.*)
    }
}

ASSERT(__heap_start + __heap_min <= __heap_end,
       "the program does not fit in 64 KiB with its stack and heap")
ASSERT(__heap_start + __heap_min + __heap_spare_min <= __heap_end,
       "the program leaves less room over its heap minimum than it must keep")
