// reports.h - where the program's reports (pc_report) and the device it says it will use
// (pc_will_use) go on the emulated PC.
//
// In tests reports are kept, in order, for the test to read, and the device is only noted;
// the real run hands each report to its own reporter, which writes it on standard error or
// holds it while the screen is shown, and opens the device.
#ifndef PC_HOST_REPORTS_H
#define PC_HOST_REPORTS_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace pcm {

const std::vector<std::string> &reports(); // kept since the last clear_reports()
void clear_reports();
// Every later report goes to sink instead of the list; null: back to the list.
void set_report_sink(void (*sink)(const std::string &text));

// The device of the last pc_will_use since the last clear_reports(); -2: none said.
int will_use();
// pc_will_use calls opener (empty: none) after noting the device and returns what it
// returns: 0, or the exit status when the device cannot be opened.
void set_device_opener(std::function<int16_t(int16_t device)> opener);

} // namespace pcm

#endif
