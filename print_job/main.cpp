// The entry point: the start-up, the settings from the command line, then one file or a
// job list; the one place where the job ends.
#include <stdio.h>

#include "print_job/print_job.h"
#include "window/window.h"

// The defaults, also for the parts of the job that tests and benchmarks run without a parse.
job_settings settings = {0, 57, 0, 1, JOB_LAST_PAGE, 0, 0, 0, 0};
window progress_wn;
window echo_wn;
int16_t job_status;

void job_start(void)
{
    wn_start();
    wn_define(&progress_wn, 0, 10, 8, 40, &wn_border_double);
    wn_define(&echo_wn, 9, 0, 14, 80, &wn_border_single);
    progress_wn.save_under = 1;
    echo_wn.save_under = 1;
    echo_wn.scroll = 0;
    echo_wn.options &= ~WN_WRAP;
    pc_on_wait(job_machine_waits);
}

int sheafout_main(int argc, char **argv)
{
    const char *at;
    job_start();
    job_status = STATUS_OK;
    int16_t asked = job_parse_args(argc, argv, &settings, &at);
    if (asked == JOB_HELP)
        job_help();
    if (asked == JOB_VERSION)
        printf("sheafout %s\nCopyright 2026 sheafout maintainers; licence: Expat (MIT)\n", SHEAFOUT_VERSION);
    if (asked > 0)
        return STATUS_OK;
    if (asked < 0) {
        job_report_refusal(asked, at);
        job_usage();
        return STATUS_USAGE;
    }
    if (settings.port_spec)
        job_report_port(settings.port_spec);
    job_report_debug(settings.debug_spec);
    if (settings.out_port == PORT_PRINTER)
        pc_will_print(settings.file_spec);
    // A device that cannot be opened ends the job before any window opens.
    if (settings.out_port != PORT_NONE) {
        int16_t refused = pc_will_use(settings.out_port == PORT_PRINTER ? PC_PRINTER_DEVICE : settings.out_port);
        if (refused != STATUS_OK)
            return refused;
    }

    int16_t status;
    if (settings.file_spec[0] == '@') {
        status = job_run_list(settings.file_spec + 1);
    } else {
        print_file(settings.file_spec, settings.out_port, settings.debug);
        status = job_status;
    }
    // The machine that ends the job writes what standard output holds after it.
    if (pc_ending())
        return pc_ending();
    fflush(stdout);
    return status;
}
