/*
 * hw.h - names of the PC's hardware facts: the 8250 UART, the 8259 interrupt controller, the
 * BIOS data area, BIOS key words, the text video segments, and the BIOS and DOS service
 * interrupts with their function numbers.
 *
 * One header for everyone who speaks to these parts: the serial driver and the window library
 * (freestanding, also built for DOS), and both machine layers (the emulated PC on Linux and the
 * real one). Only macros, so C-like code, assembly-adjacent code and constexpr contexts can all
 * use it; it includes nothing. A bare number elsewhere means no name exists for it.
 */
#ifndef PC_HW_H
#define PC_HW_H

/* ---- 8250-family UART (8250, 16450; 16550 with its FIFOs off) ----
 * Register offsets from the port's I/O base. */
#define COM1_BASE 0x3F8 /* COM1 I/O base, IRQ 4 */
#define COM2_BASE 0x2F8 /* COM2 I/O base, IRQ 3 */
#define COM1_IRQ 4
#define COM2_IRQ 3
#define LPT1_BASE 0x378 /* the first parallel port */

#define UART_RBR 0 /* receiver buffer (read, DLAB 0) */
#define UART_THR 0 /* transmitter holding register (write, DLAB 0) */
#define UART_DLL 0 /* divisor latch, low byte (DLAB 1) */
#define UART_IER 1 /* interrupt enable (DLAB 0) */
#define UART_DLM 1 /* divisor latch, high byte (DLAB 1) */
#define UART_IIR 2 /* interrupt identification (read) */
#define UART_FCR 2 /* FIFO control (write; 16550 only) */
#define UART_LCR 3 /* line control */
#define UART_MCR 4 /* modem control */
#define UART_LSR 5 /* line status */
#define UART_MSR 6 /* modem status */
#define UART_SCR 7 /* scratch */

/* IER: interrupt enable */
#define UART_IER_RDI 0x01  /* received data available */
#define UART_IER_THRI 0x02 /* transmitter holding register empty */
#define UART_IER_RLSI 0x04 /* receiver line status */
#define UART_IER_MSI 0x08  /* modem status change */

/* IIR: interrupt identification, the pending cause of highest priority. A 16550 with its FIFOs
 * left on also sets bits 6-7 and reports a character timeout as 0x0C, which UART_IIR_ID turns
 * into "received data". */
#define UART_IIR_NO_INT 0x01 /* no interrupt pending */
#define UART_IIR_ID 0x06     /* mask of the cause code */
#define UART_IIR_MSI 0x00    /* modem status change (lowest) */
#define UART_IIR_THRI 0x02   /* transmitter holding register empty */
#define UART_IIR_RDI 0x04    /* received data available */
#define UART_IIR_RLSI 0x06   /* receiver line status (highest) */

/* LCR: line control */
#define UART_LCR_WLEN5 0x00  /* 5 data bits */
#define UART_LCR_WLEN6 0x01  /* 6 data bits */
#define UART_LCR_WLEN7 0x02  /* 7 data bits */
#define UART_LCR_WLEN8 0x03  /* 8 data bits */
#define UART_LCR_WLEN 0x03   /* mask of the word length */
#define UART_LCR_STOP 0x04   /* 2 stop bits (1.5 with 5 data bits) */
#define UART_LCR_PARITY 0x08 /* parity enable */
#define UART_LCR_EPAR 0x10   /* even parity select */
#define UART_LCR_SPAR 0x20   /* stick parity */
#define UART_LCR_SBC 0x40    /* set break */
#define UART_LCR_DLAB 0x80   /* divisor latch access */

/* MCR: modem control */
#define UART_MCR_DTR 0x01  /* data terminal ready */
#define UART_MCR_RTS 0x02  /* request to send */
#define UART_MCR_OUT1 0x04 /* user output 1 */
#define UART_MCR_OUT2 0x08 /* user output 2: on a PC, connects the IRQ line to the 8259 */
#define UART_MCR_LOOP 0x10 /* local loopback */

/* LSR: line status */
#define UART_LSR_DR 0x01     /* receiver data ready */
#define UART_LSR_OE 0x02     /* overrun error */
#define UART_LSR_PE 0x04     /* parity error */
#define UART_LSR_FE 0x08     /* framing error */
#define UART_LSR_BI 0x10     /* break interrupt */
#define UART_LSR_THRE 0x20   /* transmitter holding register empty */
#define UART_LSR_TEMT 0x40   /* transmitter empty: holding and shift register */
#define UART_LSR_ERRORS 0x1E /* OE | PE | FE | BI: the line status cause */

/* MSR: modem status */
#define UART_MSR_DCTS 0x01      /* delta CTS */
#define UART_MSR_DDSR 0x02      /* delta DSR */
#define UART_MSR_TERI 0x04      /* trailing edge of ring indicator */
#define UART_MSR_DDCD 0x08      /* delta DCD */
#define UART_MSR_ANY_DELTA 0x0F /* any of the four: the modem status cause; a read clears them */
#define UART_MSR_CTS 0x10       /* clear to send */
#define UART_MSR_DSR 0x20       /* data set ready */
#define UART_MSR_RI 0x40        /* ring indicator */
#define UART_MSR_DCD 0x80       /* data carrier detect */

/* The baud rate is UART_CLOCK_BAUD / divisor at the PC's 1.8432 MHz crystal. */
#define UART_CLOCK_BAUD 115200UL

/* ---- 8259 programmable interrupt controller (the PC's master) ---- */
#define PIC_CMD 0x20       /* command port: OCW2, OCW3 */
#define PIC_IMR 0x21       /* data port: interrupt mask register (OCW1) */
#define PIC_EOI 0x20       /* OCW2: non-specific end of interrupt */
#define PIC_VECTOR_BASE 8  /* IRQ n arrives on vector 8 + n */
#define PIC_IRQ_BIT(irq) (1u << (irq)) /* an IRQ's bit in the mask register */
#define TIMER_IRQ 0        /* the 8253's channel 0, 18.2 times a second */
#define KEYBOARD_IRQ 1

/* Command words, as the 8259 tells them apart by their bits. */
#define PIC_ICW1 0x10          /* port PIC_CMD, bit 4 set: ICW1, initialisation starts */
#define PIC_ICW1_IC4 0x01      /* ICW1: ICW4 follows */
#define PIC_ICW1_SNGL 0x02     /* ICW1: single controller, no ICW3 */
#define PIC_ICW2_VECTOR 0xF8   /* ICW2: the vector of IRQ 0 (bits 3-7) */
#define PIC_OCW3 0x08          /* port PIC_CMD, bit 3 set (bit 4 clear): OCW3 */
#define PIC_OCW3_RR 0x02       /* OCW3: change the register read at PIC_CMD ... */
#define PIC_OCW3_RIS 0x01      /* ... to ISR (set) or IRR (clear) */
#define PIC_OCW2_COMMAND 0xE0  /* OCW2: the R, SL and EOI bits */
#define PIC_SPECIFIC_EOI 0x60  /* OCW2: end of interrupt of the level in bits 0-2 */
#define PIC_OCW2_LEVEL 0x07    /* OCW2: the IRQ level of a specific command */

/* ---- BIOS data area, segment 0040h: byte offsets ---- */
#define BDA_SEG 0x0040
#define BDA_COM_BASE 0x00      /* 4 words: I/O bases of COM1-COM4 */
#define BDA_LPT_BASE 0x08      /* 3 words: I/O bases of LPT1-LPT3 */
#define BDA_EQUIPMENT 0x10     /* word: equipment list; bits 4-5 the initial video mode */
#define BDA_MEMORY_KB 0x13     /* word: conventional memory in KiB */
#define BDA_SHIFT_FLAGS 0x17   /* byte: keyboard shift state */
#define BDA_KBD_HEAD 0x1A      /* word: keyboard buffer, next key to read */
#define BDA_KBD_TAIL 0x1C      /* word: keyboard buffer, next free slot */
#define BDA_KBD_BUFFER 0x1E    /* 16 words: the keyboard buffer as the BIOS sets it up */
#define BDA_KBD_BUFFER_END 0x3E
#define BDA_VIDEO_MODE 0x49    /* byte: current video mode */
#define BDA_COLUMNS 0x4A       /* word: text columns */
#define BDA_PAGE_SIZE 0x4C     /* word: bytes of one video page */
#define BDA_PAGE_START 0x4E    /* word: offset of the active page */
#define BDA_CURSOR_POS 0x50    /* 8 words: cursor row (high) and column (low) of pages 0-7 */
#define BDA_CURSOR_SHAPE 0x60  /* word: cursor start and end lines */
#define BDA_ACTIVE_PAGE 0x62   /* byte: active video page */
#define BDA_CRTC_BASE 0x63     /* word: CRT controller port (3B4h mono, 3D4h colour) */
#define BDA_MODE_CONTROL 0x65  /* byte: mode control register value */
#define BDA_LAST_IRQ 0x6B      /* byte: ISR of the last unexpected hardware interrupt (FFh: none in service) */
#define BDA_TIMER_COUNT 0x6C   /* dword: timer ticks since midnight */
#define BDA_KBD_START 0x80     /* word: keyboard buffer start offset */
#define BDA_KBD_END 0x82       /* word: keyboard buffer end offset */
#define BDA_EGA_ROWS 0x84      /* byte: text rows minus one (EGA and later) */
#define BDA_EGA_CHAR_HEIGHT 0x85 /* word: character height in scan lines */
#define BDA_EGA_INFO 0x87      /* byte: EGA information */
#define BDA_EGA_SWITCHES 0x88  /* byte: EGA feature bits and switches */

/* Equipment word bits 4-5: the initial video mode, the adapter a mode set acts on. */
#define EQUIP_VIDEO 0x30          /* mask of the two bits */
#define EQUIP_VIDEO_COLOUR40 0x10 /* colour, 40 x 25 */
#define EQUIP_VIDEO_COLOUR80 0x20 /* colour, 80 x 25 */
#define EQUIP_VIDEO_MONO 0x30     /* monochrome, 80 x 25 */
/* EGA information byte */
#define EGA_INFO_INACTIVE 0x08    /* bit 3: the EGA is not the active display */

/* ---- BIOS key words (INT 16h): scan code high, character low ---- */
#define KEY_ESCAPE 0x011B
#define KEY_BACKSPACE 0x0E08
#define KEY_TAB 0x0F09
#define KEY_SHIFT_TAB 0x0F00
#define KEY_ENTER 0x1C0D
#define KEY_CTRL_BREAK 0x0000 /* the word INT 16h 00h gives after Ctrl-Break */

/* ---- Text video ---- */
#define VIDEO_MONO_SEG 0xB000   /* monochrome adapter, mode 7 */
#define VIDEO_COLOUR_SEG 0xB800 /* CGA, EGA, VGA text modes */
#define VIDEO_MODE_BW40 0       /* 40 x 25 text, grey shades */
#define VIDEO_MODE_CO40 1       /* 40 x 25 text, colour */
#define VIDEO_MODE_BW80 2       /* 80 x 25 text, grey shades */
#define VIDEO_MODE_CO80 3       /* 80 x 25 text, colour */
#define VIDEO_MODE_MONO 7
#define CGA_STATUS 0x3DA        /* CGA status register: bit 0 display enable off, bit 3 vertical retrace */
#define CGA_STATUS_DISPLAY_OFF 0x01 /* horizontal or vertical retrace: video memory may be touched */
#define CGA_STATUS_VRETRACE 0x08    /* vertical retrace */
#define MDA_STATUS 0x3BA        /* the monochrome adapter's status register */
#define CGA_CRTC 0x3D4          /* CRT controller index port, colour */
#define MDA_CRTC 0x3B4          /* CRT controller index port, monochrome */

/* ---- BIOS and DOS service interrupts ---- */
#define INT_VIDEO 0x10
#define INT_EQUIPMENT 0x11
#define INT_MEMORY_SIZE 0x12
#define INT_KEYBOARD 0x16
#define INT_TIME_OF_DAY 0x1A
#define INT_DOS_EXIT 0x20 /* the program ends (status 0) */
#define INT_DOS 0x21
#define VECTOR_CTRL_BREAK 0x23 /* DOS jumps here on Ctrl-Break or Ctrl-C */

/* Function numbers go in AH; AX = function << 8 | AL. */

/* Video BIOS, INT 10h */
#define VIDEO_SET_MODE 0x00      /* AL mode */
#define VIDEO_SET_SHAPE 0x01     /* CX cursor start and end lines */
#define VIDEO_SET_CURSOR 0x02    /* BH page, DH row, DL column */
#define VIDEO_READ_CURSOR 0x03   /* BH page; DH row, DL column, CX shape */
#define VIDEO_SET_PAGE 0x05      /* AL page */
#define VIDEO_GET_MODE 0x0F      /* AL mode, AH columns, BH active page */
#define VIDEO_ALT_SELECT 0x12    /* with BL = VIDEO_EGA_INFO: BH FFh stays without an EGA BIOS */
#define VIDEO_EGA_INFO 0x10      /* BL of VIDEO_ALT_SELECT: return EGA information */
#define VIDEO_GET_BUFFER 0xFE    /* a multitasker's ES:DI: its shadow buffer */
#define VIDEO_UPDATE 0xFF        /* a multitasker copies CX cells from ES:DI to the screen */

/* Keyboard BIOS, INT 16h */
#define KBD_READ 0x00            /* waits; AX the key word */
#define KBD_PEEK 0x01            /* ZF set: no key; else AX the next key word, left waiting */
#define KBD_SHIFT_FLAGS 0x02     /* AL the shift state */
#define KBD_READ_ENHANCED 0x10   /* KBD_READ with the extended keys */
#define KBD_PEEK_ENHANCED 0x11   /* KBD_PEEK with the extended keys */

/* DOS, INT 21h; CF set on failure, AX then an error code */
#define DOS_PRINT_STRING 0x09    /* DS:DX text ended by '$' */
#define DOS_SET_VECTOR 0x25      /* vector AL = DS:DX */
#define DOS_GET_TIME 0x2C        /* CH hours, CL minutes, DH seconds, DL hundredths */
#define DOS_GET_VECTOR 0x35      /* ES:BX = vector AL */
#define DOS_CREATE 0x3C          /* DS:DX name, CX attribute; AX handle */
#define DOS_OPEN 0x3D            /* DS:DX name, AL access mode; AX handle */
#define DOS_CLOSE 0x3E           /* BX handle */
#define DOS_READ 0x3F            /* BX handle, CX count, DS:DX buffer; AX bytes read */
#define DOS_WRITE 0x40           /* BX handle, CX count, DS:DX data; AX bytes written */
#define DOS_SEEK 0x42            /* BX handle, AL origin, CX:DX distance; DX:AX position */
#define DOS_IOCTL 0x44           /* AL one of DOS_IOCTL_*, BX handle */
#define DOS_RESIZE 0x4A          /* ES block, BX paragraphs */
#define DOS_EXIT 0x4C            /* AL status */
#define DOS_IOCTL_INFO 0x00      /* DX device information: bit 7 set for a device */
#define DOS_IOCTL_OUTPUT 0x07    /* AL FFh ready, 00h not ready */
#define DOS_IOCTL_READY 0xFF     /* AL of DOS_IOCTL_OUTPUT: the device is ready */
#define DOS_INFO_DEVICE 0x80     /* DX bit 7 of DOS_IOCTL_INFO */
#define DOS_PRINTER_HANDLE 4     /* the standard printer device, open from the start */

#endif
