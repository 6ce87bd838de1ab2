// The command line: the options, the four positional arguments, the usage and help texts.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "print_job/print_job.h"

void job_usage(void)
{
    printf("\nname: sheafout    $Revision:   1.12  $\n");
    printf("\nsyntax: sheafout  [file spec] [serial port] ");
    printf("[lines per page]\n");
    printf("\nexamples: sheafout  test.lst 2");
    printf("\n\t\tor\n\t  sheafout  @files   2 47\n");
}

void job_help(void)
{
    printf("usage: sheafout [--crlf] [--pages RANGE] [--] FILE|@LIST [PORT [LINES [debug]]]\n"
           "       sheafout --help | -h | --version\n"
           "Prints FILE, or each file that LIST names, last page first.\n"
           "  PORT     1 COM1, 2 COM2 (9600 8N1, CTS/DSR); P, p, 0 the printer device;\n"
           "           N, / none (a dry run); only its first character counts\n"
           "  LINES    lines per page, 1 to 32767 (57; 66 for a lone FILE)\n"
           "  debug    the page table on standard output first\n"
           "  --crlf   a CR before every LF that has none (Linux text); SHEAFOUT_CRLF=1\n"
           "  --pages  FIRST-LAST, FIRST-, -LAST or N: only those, last first; after\n"
           "           a jam at Pages Printed N of T: --pages 1-(T-N) prints the rest\n"
           "Exit status: 0 printed (or Escape), 1 window error, 2 device not opened,\n"
           "  3 printer failed, 4 serial line failed, 5 bad command line, 6 list file\n"
           "  not read or naming no file, 7 a file not printed, 8 standard output\n"
           "  failed, 9 not enough memory (DOS)\n");
    // The machine's text goes through "%s", so a percent sign in it is printed and not read as a
    // format.
    printf("%s", pc_device_help());
}

// A number of decimal digits only, from 1 to max: the number; NOT_A_NUMBER when the text is
// not one, PAST_MAX when it is one past max.
#define NOT_A_NUMBER 0
#define PAST_MAX (-1)
// Signs, spaces and an empty text are refused because each character must be a digit. Leading
// zeros pass, and "0" comes back as 0, which is NOT_A_NUMBER itself, so callers need no separate
// test for the lower bound.
static int32_t whole_number(const char *s, size_t length, int32_t max)
{
    int32_t v = 0;
    if (length == 0)
        return NOT_A_NUMBER;
    // The whole text is checked before any value is built, so a long run of digits with a letter
    // at its end is NOT_A_NUMBER and not PAST_MAX.
    for (size_t i = 0; i < length; i++)
        if (!isdigit((unsigned char)s[i]))
            return NOT_A_NUMBER;
    for (size_t i = 0; i < length; i++) {
        int16_t d = (int16_t)(s[i] - '0');
        // Tests before multiplying, so v never overflows even when max is the largest int32_t.
        // With max 32767 and v 3276, a digit 7 gives 32760 / 10 = 3276 and passes; a digit 8 gives
        // 32759 / 10 = 3275 and is past max.
        if (v > (max - d) / 10)
            return PAST_MAX;
        v = v * 10 + d;
    }
    return v;
}

// Splits at the first dash; a missing side becomes page 1 or JOB_LAST_PAGE. "-5" is 1 to 5, "3-"
// runs from 3 to the end, "4" is 4 to 4, and "1-2-3" fails because "2-3" is no number. *first and
// *last are written only on JOB_OK.
int16_t job_page_range(const char *arg, int32_t *first, int32_t *last)
{
    const char *dash = strchr(arg, '-');
    size_t n = strlen(arg);
    int32_t a, b;
    if (!dash) {
        a = b = whole_number(arg, n, JOB_LAST_PAGE);
    } else {
        size_t left = (size_t)(dash - arg), right = n - left - 1;
        if (left == 0 && right == 0)
            return RANGE_NONE;
        a = left ? whole_number(arg, left, JOB_LAST_PAGE) : 1;
        b = right ? whole_number(dash + 1, right, JOB_LAST_PAGE) : JOB_LAST_PAGE;
    }
    // Both sentinels must be sorted out before a and b are compared, since PAST_MAX is -1 and
    // would pass for a small page. Text that is no number outranks one that is too large.
    if (a == NOT_A_NUMBER || b == NOT_A_NUMBER)
        return RANGE_NONE;
    if (a == PAST_MAX || b == PAST_MAX)
        return RANGE_TOO_LARGE;
    if (b < a)
        return RANGE_EMPTY;
    *first = a;
    *last = b;
    return JOB_OK;
}

int16_t job_port_arg(const char *arg)
{
    char c = arg[0];
    if (c == 'p' || c == 'P')
        return PORT_PRINTER;
    if (c == 'N')
        return PORT_NONE;
    // '1' gives 0 and '2' gives 1; '0' gives -1 and '/' gives -2. The cast makes bytes from 0x80
    // up negative whether or not plain char is signed, so they land far below -2. An empty
    // argument gives -49.
    return (int16_t)((int8_t)c - '1');
}

// 1 when arg, two characters or more, is the beginning of word, in either case.
static int16_t begins(const char *arg, const char *word)
{
    size_t n = strlen(arg);
    if (n > strlen(word))
        return 0;
    for (size_t i = 0; i < n; i++)
        if (tolower((unsigned char)arg[i]) != word[i])
            return 0;
    return 1;
}

// Tells the user how a port of several characters was understood. Beginnings of the expected words
// stay silent: "prn" or "pri" says nothing, while "pdf" is reported as the printer device.
void job_report_port(const char *arg)
{
    if (arg[0] == 0 || arg[1] == 0)
        return;
    int16_t port = job_port_arg(arg);
    if (port == PORT_PRINTER && arg[0] != '0' && (begins(arg, "printer") || begins(arg, "prn")))
        return;
    if (port == PORT_NONE && arg[0] == 'N' && (begins(arg, "none") || begins(arg, "null")))
        return;
    // The last choice stands for every remaining value, so the argument must be one that
    // job_parse_args has accepted.
    const char *taken = port == 0 ? "COM1" : port == 1 ? "COM2" : port == PORT_PRINTER ? "the printer device"
                                                                                         : "none (a dry run)";
    pc_reportf("port '%s' counts by its first character only: %s", arg, taken);
}

void job_report_debug(const char *arg)
{
#ifndef PC_SILENT_REPORTS
    // Null means no such argument was given. The length test also keeps the loop below within both
    // strings.
    if (!arg || strcmp(arg, "debug") == 0 || strlen(arg) != 5)
        return;
    for (int16_t i = 0; i < 5; i++)
        if (tolower((unsigned char)arg[i]) != "debug"[i])
            return;
    pc_reportf("'%s' is not the word debug, which is lower case: no page table", arg);
#else
    (void)arg;
#endif
}

// The reason of each ARGS_* code, in the order of their numbers (-1 first); %s is the argument.
static const char *const refusal_text[] = {
    "no file given",
    "unknown option '%s' (see --help)",
    "'%s' is no port: 1, 2, P, p, 0, N or /",
    "lines per page '%s' is not a number from 1 to 32767",
    "--pages needs a range: FIRST-LAST, FIRST-, -LAST or N",
    "--pages %s: only one --pages may be given",
    "--pages %s: the range is empty",
    "--pages %s: too large (pages go up to 2147483647)",
    "--pages %s: not a page range (FIRST-LAST, FIRST-, -LAST or N, from 1)",
    "'%s' is a file, not a port: print several files with a list (@LIST) or a loop",
    "SHEAFOUT_CRLF='%s' is neither 1 nor 0",
};
// Holds only while ARGS_CRLF_SETTING is the lowest code, -11 for these 11 texts. A new code needs
// its text at the matching place and this assertion moved to it.
static_assert(sizeof refusal_text / sizeof refusal_text[0] == -ARGS_CRLF_SETTING, "a text for each ARGS_* code");

void job_report_refusal(int16_t refused, const char *arg)
{
    int16_t last = (int16_t)(sizeof refusal_text / sizeof refusal_text[0]);
    // Code -1 becomes index 0 and -11 becomes index 10. A code outside the table falls back to the
    // last text, so the lookup stays in bounds.
    int16_t i = (int16_t)(-refused - 1);
    pc_reportf(refusal_text[i >= 0 && i < last ? i : last - 1], arg);
}

// Stores the argument to be quoted and hands the code back, so a refusal is a single return
// statement.
static int16_t refuse(const char **at, int16_t refused, const char *arg)
{
    *at = arg;
    return refused;
}

// An argument that looks like an option but is none may still be the name of a file.
static int16_t file_exists(const char *name)
{
    // A directory, a FIFO or a file that cannot be opened counts as absent here; the reason is
    // dropped.
    const char *why;
    FILE *f = pc_open_regular(name, &why);
    if (!f)
        return 0;
    fclose(f);
    return 1;
}

// The options stand before the file spec and are taken off before the positional arguments
// are read, so that every command line without them means what it always meant.
int16_t job_parse_args(int argc, char **argv, job_settings *s, const char **at)
{
    // Defaults come first, because the options and arguments below overwrite only what was given.
    s->out_port = 0;
    s->lines_per_page = 57;
    s->debug = 0;
    s->first_page = 1;
    s->last_page = JOB_LAST_PAGE;
    s->file_spec = 0;
    s->port_spec = 0;
    s->debug_spec = 0;
    s->crlf = 0;

    int16_t ranges = 0, ended = 0;
    int taken = 0;
    // taken counts the entries used up after argv[0], so argv[taken + 1] is the next one to look
    // at. The first word that is no option ends the loop; options after the file spec are not
    // seen.
    while (taken + 1 < argc) {
        const char *a = argv[taken + 1];
        const char *range;
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0)
            return JOB_HELP;
        if (strcmp(a, "--version") == 0)
            return JOB_VERSION;
        if (strcmp(a, "--") == 0) {
            taken += 1;
            ended = 1;
            break;
        }
        if (strcmp(a, "--crlf") == 0) {
            s->crlf = 1;
            taken += 1;
            continue;
        }
        if (strcmp(a, "--pages") == 0) {
            if (taken + 2 >= argc)
                return refuse(at, ARGS_NO_RANGE, a);
            range = argv[taken + 2];
            taken += 2;
        } else if (strncmp(a, "--pages=", 8) == 0) {
            range = a + 8;
            taken += 1;
        } else {
            break;
        }
        // A second range is refused before it is parsed, so the first one is not overwritten.
        if (ranges++)
            return refuse(at, ARGS_TWO_RANGES, range);
        if (range[0] == 0)
            return refuse(at, ARGS_NO_RANGE, range);
        int16_t r = job_page_range(range, &s->first_page, &s->last_page);
        if (r == RANGE_EMPTY)
            return refuse(at, ARGS_EMPTY_RANGE, range);
        if (r == RANGE_TOO_LARGE)
            return refuse(at, ARGS_TOO_LARGE, range);
        if (r != JOB_OK)
            return refuse(at, ARGS_NOT_A_RANGE, range);
    }
    // From here argv[1] is the file spec, whatever options stood before it. argv[0] may now be the
    // last option word and not the program's name.
    argc -= taken;
    argv += taken;

    // After "--" a leading dash is accepted without looking for the file.
    if (argc >= 2 && !ended && argv[1][0] == '-' && !file_exists(argv[1]))
        return refuse(at, ARGS_UNKNOWN, argv[1]);
    if (argc >= 3)
        s->out_port = job_port_arg(argv[2]);
    // The narrowed value counts only if whole_number accepts the same text below: "70000" would
    // become 4464 here but is refused there.
    if (argc >= 4)
        s->lines_per_page = (int16_t)atoi(argv[3]);
    // A lone file spec replaces both defaults: the printer device and 66 lines, not COM1 and 57.
    if (argc == 2) {
        s->out_port = PORT_PRINTER;
        s->lines_per_page = 66;
    }
    if (argc < 2)
        return refuse(at, ARGS_NO_FILE, "");
    // sheafout *.txt: the shell's second name would be taken as a port by its first letter.
    if (argc >= 3 && argv[2][0] && argv[2][1] && file_exists(argv[2]))
        return refuse(at, ARGS_PORT_FILE, argv[2]);
    if (s->out_port < PORT_NONE || s->out_port > 1)
        return refuse(at, ARGS_PORT, argv[2]);
    // The page scan needs at least one line a page; atoi would make 0 of a word.
    if (argc >= 4 && whole_number(argv[3], strlen(argv[3]), 32767) <= 0)
        return refuse(at, ARGS_LINES, argv[3]);
    if (argc >= 5 && strcmp(argv[4], "debug") == 0)
        s->debug = 1;
    const char *crlf = getenv("SHEAFOUT_CRLF");
    // An unset or empty variable changes nothing, and with --crlf given its value is not even
    // checked. "10" is refused for its second character.
    if (crlf && crlf[0] && !s->crlf) {
        if ((crlf[0] != '0' && crlf[0] != '1') || crlf[1])
            return refuse(at, ARGS_CRLF_SETTING, crlf);
        s->crlf = (int16_t)(crlf[0] == '1');
    }
    // These point into argv and are not copies, so argv must outlive the settings. They are still
    // null after any refusal.
    s->file_spec = argv[1];
    s->port_spec = argc >= 3 ? argv[2] : 0;
    s->debug_spec = argc >= 5 ? argv[4] : 0;
    return 0;
}

int sheafout_text_only(int argc, char **argv)
{
    job_settings s;
    const char *at;
    // A job gives 0 and refusals are negative, which leaves the positive results to JOB_HELP and
    // JOB_VERSION. The settings are thrown away, and at may be unset, so it is not read.
    return job_parse_args(argc, argv, &s, &at) > 0;
}
