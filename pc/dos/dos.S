/*
 * dos.S - the parts of the real-mode machine that must be assembly: the program's first
 * instructions, software interrupts with a register block, and the interrupt entry stubs.
 *
 * Tiny model: CS = DS = ES = SS = the PSP's segment; the program starts at offset 100h.
 * The compiler's code is 32-bit code with operand and address prefixes: it calls with
 * CALLL (4-byte return address), passes every argument in a 4-byte stack slot, returns in
 * EAX, keeps EBX, ESI, EDI and EBP, and expects DS = ES = SS, DF = 0 and the upper half
 * of ESP zero. Everything here keeps to that.
 */
#include "pc/hw.h"
#include "pc/status.h"

#define PROGRAM_PARAGRAPHS 0x1000 /* the one 64 KiB segment */

    .code16

/* ---- Start-up ---- */
    .section .text.start, "ax"
    .globl _start
_start:
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    /* PSP 0002h: the first segment past the memory DOS gave us; the program needs 64 KiB */
    movw 2, %bx
    subw %ax, %bx
    cmpw $PROGRAM_PARAGRAPHS, %bx
    jb no_memory
    cli
    movw %ax, %ss
    movl $__stack_top, %esp
    sti
    cld
    /* keep 64 KiB, give the rest of the block back (ES = PSP) */
    movw $PROGRAM_PARAGRAPHS, %bx
    movb $DOS_RESIZE, %ah
    int $INT_DOS
    /* clear .bss */
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorw %ax, %ax
    rep stosb
    xorl %eax, %eax
    movl %eax, %ebx
    movl %eax, %ecx
    movl %eax, %edx
    movl %eax, %esi
    movl %eax, %edi
    movl %eax, %ebp
    calll dl_start
no_memory:
    movw $no_memory_text, %dx
    movb $DOS_PRINT_STRING, %ah
    int $INT_DOS
    movw $(DOS_EXIT << 8 | STATUS_NO_MEMORY), %ax
    int $INT_DOS

    .section .rodata.start, "a"
no_memory_text:
    .ascii "Not enough memory\r\n$"

/*
 * ---- uint16_t pc_int(uint8_t n, pc_regs *regs) ----
 * The INT instruction takes its number as an immediate, so the number is written into
 * the instruction's operand byte before it runs (the jump after the write makes older
 * processors fetch the changed byte). Not re-entrant: nothing at interrupt level calls it.
 * Every 32-bit register and the segment registers are kept: services may change the
 * upper halves or BP. Registers block: ax bx cx dx si di es ds, at 0 2 4 6 8 10 12 14.
 */
    .section .text.pc_int, "ax"
    .globl pc_int
pc_int:
    pushl %ebp
    movl %esp, %ebp
    pushal
    pushw %ds
    pushw %es
    pushw %fs
    pushw %gs
    movb 8(%bp), %al
    movb %al, %cs:int_number
    movw 12(%bp), %bx
    pushw %bx                   /* the block's offset, found again through SP */
    movw 12(%bx), %es
    pushw 14(%bx)               /* DS for the service */
    movw 0(%bx), %ax
    movw 4(%bx), %cx
    movw 6(%bx), %dx
    movw 8(%bx), %si
    movw 10(%bx), %di
    movw 2(%bx), %bx
    popw %ds
    jmp 1f
1:
    .byte 0xCD                  /* INT imm8 */
int_number:
    .byte 0
    pushfw
    pushw %ds
    pushw %bx
    movw %sp, %bp
    movw %ss:6(%bp), %bx        /* the block */
    pushw %ss
    popw %ds
    movw %ax, 0(%bx)
    popw 2(%bx)
    movw %cx, 4(%bx)
    movw %dx, 6(%bx)
    movw %si, 8(%bx)
    movw %di, 10(%bx)
    movw %es, 12(%bx)
    popw 14(%bx)
    popw %ax                    /* the flags after the interrupt */
    addw $2, %sp
    popw %gs
    popw %fs
    popw %es
    popw %ds
    movzwl %ax, %eax
    movw %sp, %bp
    movl %eax, 28(%bp)          /* into the saved EAX, for POPAL */
    popal
    popl %ebp
    cld
    retl

/*
 * ---- Interrupt entries (pc_entry) ----
 * Stub k pushes 4k and joins the common entry, which saves every register, loads DS and
 * ES with the program's segment, moves to the private stack, and calls body k with IF
 * clear (the body enables interrupts itself when it wants them). The entry depth counts
 * nested entries: a nested interrupt that finds SS already the program's stays on that
 * stack; one that finds another stack (only if a body called out with IF set) takes the
 * lower half of the private stack.
 */
    .section .text.pc_entry, "ax"
    .irp k, 0, 1, 2, 3, 4, 5, 6, 7
entry_stub_\k:
    pushw $(\k * 4)
    jmp entry_common
    .endr

entry_common:
    pushal
    pushw %ds
    pushw %es
    pushw %fs
    pushw %gs
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %sp, %bp
    movw %ss:40(%bp), %bx       /* 4k, above the segment registers and POPAL's frame */
    movw %ss, %dx
    movl %esp, %ecx
    movw dl_entry_depth, %si
    incw dl_entry_depth
    testw %si, %si
    jz 2f
    cmpw %ax, %dx
    jne 3f
    movzwl %sp, %esp            /* nested on our own stack: stay */
    jmp 4f
2:  movw %ax, %ss
    movl $dl_entry_stack_top, %esp
    jmp 4f
3:  movw %ax, %ss
    movl $dl_entry_stack_half, %esp
4:  pushw %dx
    pushl %ecx
    cld
    movl dl_entry_bodies(%bx), %eax
    calll *%eax
    cli
    popl %ecx
    popw %dx
    decw dl_entry_depth
    movw %dx, %ss
    movl %ecx, %esp
    popw %gs
    popw %fs
    popw %es
    popw %ds
    popal
    addw $2, %sp
    iret

    .section .rodata.pc_entry, "a"
    .globl dl_entry_stubs
    .balign 2
dl_entry_stubs:
    .irp k, 0, 1, 2, 3, 4, 5, 6, 7
    .word entry_stub_\k
    .endr

    .section .bss.pc_entry, "aw", @nobits
    .globl dl_entry_bodies
    .balign 4
dl_entry_bodies:
    .skip 4 * 8
dl_entry_depth:
    .skip 2
    .balign 4
    .skip 512
dl_entry_stack_half:
    .skip 1024
dl_entry_stack_top:

    .section .note.GNU-stack, "", @progbits
