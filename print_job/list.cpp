// The job list: a list file read as DOS text, one name a line, or a DOS directory listing.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "print_job/print_job.h"
#include "window/window.h"

#define SECOND_BUF 10

static int16_t is_blank(char c)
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

// A name is never cut into the name of some other file: one that does not fit is refused.
int16_t job_list_name(const char *line, char *name)
{
    char c = line[0];
    name[0] = 0;
    if (c == 0 || c == ' ' || c == '.' || c == '\r' || c == '\n')
        return LIST_NO_NAME;

    const char *p = line, *t1, *t2;
    size_t n1 = next_token(&p, &t1);
    size_t n2 = next_token(&p, &t2);
    if (n2 > 0 && isdigit((unsigned char)t2[0]))
        n2 = 0;
    if (n1 == 0)
        return LIST_NO_NAME;
    // The line is at most LIST_LINE_BUF - 1 characters: both tokens and a dot fit in name.
    memcpy(name, t1, n1);
    name[n1] = 0;
    if (n2 > 0 && t2[0] != '.')
        strcat(name, ".");
    strncat(name, t2, n2);
    if (strlen(name) >= NAME_BUF)
        return LIST_NAME_LONG;
    return n2 >= SECOND_BUF ? LIST_EXT_LONG : JOB_OK;
}

// One line of the list file as DOS text: a CR before the LF is dropped and a Ctrl-Z, also
// one after a NUL, ends the file (also where the C library reads "r" as binary). The first
// line loses a UTF-8 byte-order mark, which an editor may put before the first name.
// Returns 1 with the line in buf (LIST_LINE_BUF + 4 bytes), 2 when the line is longer than
// LIST_LINE_BUF - 1 characters (buf holds its beginning; the rest is read and dropped), 0 at
// the end of the list; *eof is set at a Ctrl-Z.
static int16_t list_line(FILE *list, char *buf, int16_t *eof, int16_t first)
{
    int32_t total = 0; // bytes of the line, CR of CR LF included
    int16_t n = 0;
    int16_t room = (int16_t)(first ? LIST_LINE_BUF + 3 : LIST_LINE_BUF); // one more than a line holds: the CR
    int c, before = 0;
    while ((c = getc(list)) != EOF && c != '\n' && c != JOB_CTRL_Z) {
        if (n < room)
            buf[n++] = (char)c;
        total++;
        before = c;
    }
    if (c == JOB_CTRL_Z)
        *eof = 1;
    if (c == EOF && total == 0)
        return 0;
    if (c == '\n' && before == '\r') {
        total--;
        if (n > total)
            n = (int16_t)total;
    }
    if (first && n >= 3 && memcmp(buf, "\xEF\xBB\xBF", 3) == 0) {
        n = (int16_t)(n - 3);
        total -= 3;
        memmove(buf, buf + 3, (size_t)n);
    }
    if (total <= LIST_LINE_BUF - 1) {
        if (c == '\n')
            buf[n++] = '\n';
        buf[n] = 0;
        return 1;
    }
    buf[LIST_LINE_BUF - 1] = 0;
    return 2;
}

// A name that cannot be taken: shown and reported as a file that could not be printed.
static void refuse_name(const char *name, const char *why)
{
    int16_t row = 0, col = 0;
    wn_read_cursor(&row, &col, 0);
    wn_open(&progress_wn);
    progress_wn.attr = JOB_ATTR_TEXT;
    job_file_failed("Name not taken:", name, why);
    wn_close(&progress_wn);
    wn_set_cursor(row, col, &wn_screen);
}

int16_t job_run_list(const char *list_name)
{
    char line[LIST_LINE_BUF + 4];
    char name[LIST_NAME_BUF];
    FILE *list = pc_open_list(list_name);
    if (!list) {
        printf("\nError opening file @%s", list_name);
        pc_reportf("cannot open the list file '%s': %s", list_name, pc_last_error());
        return STATUS_LIST;
    }
    // The printer would append the pages to the list, and the list would name them.
    if (pc_is_printer_file(list)) {
        fclose(list);
        printf("\nError opening file @%s", list_name);
        pc_reportf("cannot read the list file '%s': is the printer file", list_name);
        return STATUS_LIST;
    }
    int16_t eof = 0, named = 0, first = 1, got;
    while (!eof && (got = list_line(list, line, &eof, first)) != 0) {
        if (pc_ending())
            break; // the machine ends the job (also while it read this line)
        first = 0;
        int16_t r = job_list_name(line, name);
        if (r == LIST_NO_NAME)
            continue;
        named = 1;
        if (got == 2)
            refuse_name(name, "its line in the list is longer than 159 characters");
        else if (r == LIST_NAME_LONG)
            refuse_name(name, "the name is longer than 79 characters");
        else if (r == LIST_EXT_LONG)
            refuse_name(name, "its extension is longer than 9 characters");
        else if (print_file(name, settings.out_port, settings.debug) == JOB_STOP)
            break;
    }
    int16_t status = job_status;
    int16_t failed = ferror(list) ? 1 : 0;
    if (pc_ending()) { // the machine ends the job: a read it cut short is no failure of the list
        fclose(list);
        return status;
    }
    if (failed) { // a read that gave up for an Escape or Ctrl-Break ends the job as the key does
        int16_t key = wn_key_poll();
        if (key == JOB_KEY_ESCAPE || key == JOB_KEY_BREAK)
            failed = -1;
    }
    if (failed == 1) {
        pc_reportf("cannot read the list file '%s': %s", list_name, pc_last_error());
        status = STATUS_LIST;
    } else if (!failed && !named) {
        pc_reportf("the list '%s' names no file", list_name);
        status = STATUS_LIST;
    }
    fclose(list);
    return status;
}
