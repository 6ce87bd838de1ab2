// dosbox_run.h - runs DOS programs in a headless DOSBox for the tests.
//
// Each run gets a fresh folder mounted as C:, a generated configuration (a 386 at a fixed
// speed), the commands of RUN.BAT between two marks, and a time limit after which DOSBox is
// killed; a run that timed out says in its log how far the batch got. COM1 can be wired to
// a TCP server of the test (nullmodem, transparent), which keeps every byte the UART sends.
//
//     DosRun r = run_dosbox({.files = {{"SHEAFOUT.COM", com}}, .batch = {"SHEAFOUT > U.TXT"}});
//     EXPECT_EQ(r.file("U.TXT"), ...);
#ifndef TESTS_DOS_DOSBOX_RUN_H
#define TESTS_DOS_DOSBOX_RUN_H

#include <string>
#include <utility>
#include <vector>

struct DosSetup {
    std::vector<std::pair<std::string, std::string>> files;    // name on C: <- host path
    std::vector<std::pair<std::string, std::string>> contents; // name on C: <- bytes
    std::vector<std::string> batch;                            // lines of RUN.BAT
    bool serial = false;  // COM1 to a capturing TCP server
    double seconds = 60;  // DOSBox is killed after this long
    std::string machine = "svga_s3"; // DOSBox's machine: svga_s3 (VGA), ega, cga, hercules
};

struct DosRun {
    std::string root;     // the run's folder: C:, configuration, log
    std::string dir;      // the folder that was C:
    std::string serial;   // bytes that left COM1
    bool finished = false; // every batch line ran and DOSBox quit within the time limit
    std::string log;      // DOSBox's own output
    double elapsed = 0;   // seconds DOSBox ran
    std::string file(const std::string &name) const; // a file of C: ("" if missing)
    bool has(const std::string &name) const;
    void remove() const;  // deletes the run's folder
};

// Empty when DOSBox can run here, else why not.
std::string dosbox_missing();

// A DOSBox that never reaches the batch has run nothing of the test and gets one more try;
// one stuck in its own exit after the batch is killed, and the run counts as finished.
DosRun run_dosbox(const DosSetup &setup);

// Batch lines that write the exit status of the command before them into name, as
// decimal text ("IF ERRORLEVEL k" for every k: the shell has no %ERRORLEVEL%).
std::vector<std::string> status_lines(const std::string &name);
// The status written by those lines, or -1.
int status_of(const DosRun &run, const std::string &name);

// Path of a file built or kept for the tests (from the environment the CMake test sets).
std::string test_path(const char *variable);

#endif
