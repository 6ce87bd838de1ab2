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
int16_t job_status;
int32_t job_first_page = 1;
int32_t job_last_page = JOB_LAST_PAGE;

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

static void help(void)
{
    usage();
    printf("\nsheafout [--pages RANGE] FILE|@LIST [PORT] [LINES] [debug]\n"
           "  PORT   1 COM1, 2 COM2 (9600 8N1, CTS/DSR); P, p, 0 the printer device;\n"
           "         N, / none (dry run)\n"
           "  LINES  lines per page, 1 to 32767 (57; 66 for a lone FILE)\n"
           "  --pages FIRST-LAST, FIRST-, -LAST or N: those pages, last first\n"
           "\nAfter a jam or Escape: Pages Printed N of T pages: --pages 1-(T-N) prints the rest.\n"
           "\nExit status: 0 printed (or Escape), 1 window error, 2 device not opened,\n"
           "3 printer failed, 4 serial line failed, 5 bad command line, 6 list file\n"
           "not read, 7 a file not printed.\n");
    printf("%s", pc_device_help());
}

// A number of decimal digits only, from 1 to max; 0 when the text is not one.
static int32_t whole_number(const char *s, size_t length, int32_t max)
{
    int32_t v = 0;
    if (length == 0)
        return 0;
    for (size_t i = 0; i < length; i++) {
        if (!isdigit((unsigned char)s[i]))
            return 0;
        int16_t d = (int16_t)(s[i] - '0');
        if (v > (max - d) / 10)
            return 0;
        v = v * 10 + d;
    }
    return v;
}

int16_t job_page_range(const char *arg, int32_t *first, int32_t *last)
{
    const char *dash = strchr(arg, '-');
    size_t n = strlen(arg);
    int32_t a, b;
    if (!dash) {
        a = b = whole_number(arg, n, JOB_LAST_PAGE);
        if (a == 0)
            return -1;
    } else {
        size_t left = (size_t)(dash - arg), right = n - left - 1;
        if (left == 0 && right == 0)
            return -1;
        a = left ? whole_number(arg, left, JOB_LAST_PAGE) : 1;
        b = right ? whole_number(dash + 1, right, JOB_LAST_PAGE) : JOB_LAST_PAGE;
        if (a == 0 || b == 0)
            return -1;
    }
    if (b < a)
        return -2;
    *first = a;
    *last = b;
    return 0;
}

static int usage_error(const char *what, const char *arg)
{
    char text[200];
    snprintf(text, sizeof text, what, arg);
    pc_report(text);
    usage();
    return STATUS_USAGE;
}

int16_t job_port_arg(const char *arg)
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
int16_t job_list_name(const char *line, char *name)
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

// One line of the list file as DOS text: a CR before the LF is dropped and a Ctrl-Z, also
// one after a NUL, ends the file (also where the C library reads "r" as binary). A line
// longer than LIST_LINE_BUF - 1 characters is read to its end and passed over whole, so that
// no piece of it is taken as a name. Returns 1 with the line in buf (LIST_LINE_BUF + 1
// bytes), 0 at the end of the list; *eof is set at a Ctrl-Z.
static int16_t list_line(FILE *list, char *buf, int16_t *eof)
{
    for (;;) {
        int32_t total = 0; // bytes of the line, CR of CR LF included
        int16_t n = 0;
        int c, before = 0;
        while ((c = getc(list)) != EOF && c != '\n' && c != 26) {
            if (n < LIST_LINE_BUF) // one more than a line holds: room for the CR of CR LF
                buf[n++] = (char)c;
            total++;
            before = c;
        }
        if (c == 26)
            *eof = 1;
        if (c == EOF && total == 0)
            return 0;
        if (c == '\n' && before == '\r') {
            total--;
            if (n > total)
                n = (int16_t)total;
        }
        if (total <= LIST_LINE_BUF - 1) {
            if (c == '\n')
                buf[n++] = '\n';
            buf[n] = 0;
            return 1;
        }
        if (c != '\n')
            return 0;
    }
}

static int run_list(const char *arg)
{
    char line[LIST_LINE_BUF + 1];
    char text[NAME_BUF + 200];
    FILE *list = fopen(arg + 1, "r");
    if (!list) {
        snprintf(text, sizeof text, "cannot open the list file '%s': %s", arg + 1, pc_last_error());
        printf("\nError opening file %s", arg);
        pc_report(text);
        return STATUS_LIST;
    }
    int16_t eof = 0;
    while (!eof && list_line(list, line, &eof)) {
        char name[NAME_BUF];
        if (job_list_name(line, name))
            print_file(name, out_port, debug);
    }
    int status = job_status;
    if (ferror(list)) {
        snprintf(text, sizeof text, "cannot read the list file '%s': %s", arg + 1, pc_last_error());
        pc_report(text);
        status = STATUS_LIST;
    }
    fclose(list);
    return status;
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

// The options stand before the file spec and are taken off before the command line is
// read, so that every command line without them means what it always meant. A file whose
// name is an option is printed as ./--help.
int sheafout_main(int argc, char **argv)
{
    job_start();
    job_status = STATUS_OK;
    job_first_page = 1;
    job_last_page = JOB_LAST_PAGE;

    int taken = 0;
    while (taken + 1 < argc) {
        const char *a = argv[taken + 1];
        const char *range;
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            help();
            return 0;
        }
        if (strcmp(a, "--version") == 0) {
            printf("sheafout %s\n", SHEAFOUT_VERSION);
            return 0;
        }
        if (strcmp(a, "--pages") == 0) {
            if (taken + 2 >= argc)
                return usage_error("--pages needs a range: FIRST-LAST, FIRST-, -LAST or N%s", "");
            range = argv[taken + 2];
            taken += 2;
        } else if (strncmp(a, "--pages=", 8) == 0) {
            range = a + 8;
            taken += 1;
        } else {
            break;
        }
        int16_t r = job_page_range(range, &job_first_page, &job_last_page);
        if (r == -2)
            return usage_error("--pages %s: the range is empty", range);
        if (r != 0)
            return usage_error("--pages %s: not a page range (FIRST-LAST, FIRST-, -LAST or N, from 1)", range);
    }
    argc -= taken;
    argv += taken;

    if (argc >= 3)
        out_port = job_port_arg(argv[2]);
    if (argc >= 4)
        lines_per_page = (int16_t)atoi(argv[3]);
    if (argc == 2) {
        out_port = PORT_PRINTER;
        lines_per_page = 66;
    }
    if (argc < 2)
        return usage_error("no file given%s", "");
    if (out_port < PORT_NONE || out_port > 1)
        return usage_error("'%s' is no port: 1, 2, P, p, 0, N or /", argv[2]);
    // The page scan needs at least one line a page; atoi would make 0 of a word.
    if (argc >= 4 && whole_number(argv[3], strlen(argv[3]), 32767) == 0)
        return usage_error("lines per page '%s' is not a number from 1 to 32767", argv[3]);
    if (argc >= 5 && strcmp(argv[4], "debug") == 0)
        debug = 1;
    if (out_port != PORT_NONE)
        pc_will_use(out_port == PORT_PRINTER ? PC_PRINTER_DEVICE : out_port);

    if (argv[1][0] != '@')
        print_file(argv[1], out_port, debug);
    else
        return run_list(argv[1]);
    fflush(stdout);
    return job_status;
}
