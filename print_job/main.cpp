// The entry point: settings from the command line, then one file or a job list.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "print_job/print_job.h"
#include "window/window.h"

int16_t out_port;
int16_t lines_per_page;
int16_t debug;
window progress_wn;
window echo_wn;

#define SECOND_BUF 10
#define LIST_LINE_BUF 160

static void usage(void)
{
    printf("\nname: sheafout    $Revision:   1.12  $\n");
    printf("\nsyntax: sheafout  [file spec] [serial port] ");
    printf("[lines per page]\n");
    printf("\nexamples: sheafout  test.lst 2");
    printf("\n\t\tor\n\t  sheafout  @files   2 47\n");
}

int16_t read_port_arg(const char *arg)
{
    char c = arg[0];
    if (c == 'p' || c == 'P')
        return PORT_PRINTER;
    if (c == 'N')
        return PORT_NONE;
    return (int16_t)((int8_t)c - '1');
}

static int is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next whitespace-separated token of *p, as sscanf's %s takes it; its length, 0 if none.
static size_t next_token(const char **p, const char **start)
{
    const char *s = *p;
    while (*s && is_blank(*s))
        s++;
    *start = s;
    while (*s && !is_blank(*s))
        s++;
    *p = s;
    return (size_t)(s - *start);
}

// Tokens that do not fit the name buffers cannot name a DOS file; such a line is passed
// over rather than cut into the name of some other file.
int16_t list_name(const char *line, char *name)
{
    char second[SECOND_BUF];
    char c = line[0];
    name[0] = 0;
    if (c == 0 || c == ' ' || c == '.' || c == '\r' || c == '\n')
        return 0;

    const char *p = line, *t1, *t2;
    size_t n1 = next_token(&p, &t1);
    size_t n2 = next_token(&p, &t2);
    if (n2 > 0 && isdigit((unsigned char)t2[0]))
        n2 = 0;
    if (n1 >= NAME_BUF || n2 >= SECOND_BUF)
        return 0;
    memcpy(name, t1, n1);
    name[n1] = 0;
    memcpy(second, t2, n2);
    second[n2] = 0;
    size_t dot = (n2 > 0 && second[0] != '.') ? 1 : 0;
    if (n1 + dot + n2 >= NAME_BUF)
        return 0;
    if (dot)
        strcat(name, ".");
    strcat(name, second);
    return name[0] != 0;
}

// The list file is read as DOS text: a CR before the LF is dropped and Ctrl-Z ends the file,
// also where the C library reads "r" as binary.
static void run_list(const char *arg)
{
    char line[LIST_LINE_BUF];
    FILE *list = fopen(arg + 1, "r");
    if (!list) {
        printf("\nError opening file %s", arg);
        return;
    }
    while (fgets(line, LIST_LINE_BUF, list)) {
        char *eof = (char *)memchr(line, 26, strlen(line));
        if (eof)
            *eof = 0;
        size_t n = strlen(line);
        if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
            line[n - 2] = '\n';
            line[n - 1] = 0;
        }
        char name[NAME_BUF];
        if (list_name(line, name))
            print_file(name, out_port, debug);
        if (eof)
            break;
    }
    fclose(list);
}

void job_start(void)
{
    wn_start();
    wn_define(&progress_wn, 0, 10, 8, 40, &wn_border_double);
    wn_define(&echo_wn, 9, 0, 14, 80, &wn_border_single);
    progress_wn.save_under = 1;
    echo_wn.save_under = 1;
    echo_wn.scroll = 0;
    echo_wn.options &= ~WN_WRAP;
    debug = 0;
    lines_per_page = 57;
    out_port = 0;
}

int sheafout_main(int argc, char **argv)
{
    job_start();

    if (argc >= 3)
        out_port = read_port_arg(argv[2]);
    if (argc >= 4)
        lines_per_page = (int16_t)atoi(argv[3]);
    if (argc == 2) {
        out_port = PORT_PRINTER;
        lines_per_page = 66;
    }
    if (argc < 2 || out_port < PORT_NONE || out_port > 1) {
        usage();
        return 0;
    }
    if (argc >= 5 && strcmp(argv[4], "debug") == 0)
        debug = 1;

    if (argv[1][0] != '@')
        print_file(argv[1], out_port, debug);
    else
        run_list(argv[1]);
    return 0;
}
