// start.cpp - from the start-up code (dos.S) to sheafout_main and back to DOS.
#include <stdint.h>

#include "start.h"

int dl_split_tail(const char *tail, int length, const char *name, char *text, char **argv) {
    int argc = 0;
    argv[argc++] = (char *)name;
    int i = 0;
    while (i < length && tail[i] != '\r') {
        if (tail[i] == ' ' || tail[i] == '\t') {
            i++;
            continue;
        }
        char *word = text;
        while (i < length && tail[i] != '\r' && tail[i] != ' ' && tail[i] != '\t') *text++ = tail[i++];
        *text++ = 0;
        if (argc < DL_ARGV_MAX) argv[argc++] = word;
    }
    argv[argc] = 0;
    return argc;
}

#ifndef DL_HOST_TEST

#include <stdlib.h>

#include "heap.h"
#include "pc/pc.h"
#include "print_job/job.h"

extern "C" {
// Placed by the linker script.
extern char __heap_start[];
extern char __heap_end[];
extern void (*const __init_array_start[])(void);
extern void (*const __init_array_end[])(void);

[[noreturn]] void dl_start(void);
}

namespace {
char tail_text[128];             // the words of the command tail, NUL-separated
char *arg_list[DL_ARGV_MAX + 1]; // argv
}  // namespace

// Entered from _start with the stack set, the memory block shrunk and .bss cleared.
void dl_start(void) {
    dl_heap_init(__heap_start, (uint16_t)(__heap_end - __heap_start));
    for (void (*const *f)(void) = __init_array_start; f < __init_array_end; f++) (*f)();
    // PSP 80h: length of the command tail; 81h: the tail, ended by CR.
    uint16_t psp = pc_data_seg();
    char tail[127];
    int length = pc_peekb(psp, 0x80);
    if (length > 127) length = 127;
    for (int i = 0; i < length; i++) tail[i] = (char)pc_peekb(psp, (uint16_t)(0x81 + i));
    int argc = dl_split_tail(tail, length, "SHEAFOUT", tail_text, arg_list);
    exit(sheafout_main(argc, arg_list));
}

#endif
