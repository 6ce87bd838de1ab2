// reports.h - where the program's reports (pc_report) go on the emulated PC.
//
// In tests they are kept, in order, for the test to read; the real run hands each to its
// own reporter, which writes it on standard error or holds it while the screen is shown.
#ifndef PC_HOST_REPORTS_H
#define PC_HOST_REPORTS_H

#include <string>
#include <vector>

namespace pcm {

const std::vector<std::string> &reports(); // kept since the last clear_reports()
void clear_reports();
// Every later report goes to sink instead of the list; null: back to the list.
void set_report_sink(void (*sink)(const std::string &text));

} // namespace pcm

#endif
