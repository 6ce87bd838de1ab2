// cups_none.cpp - the print queue kind in a build without libcups: refused, saying why.
#include "pc/host/linux/printers/printer.h"
#include "pc/host/linux/process/process.h"
#include "pc/status.h"

namespace real {

namespace {
const char *const kWithout = "this sheafout was built without libcups (Debian: libcups2-dev): no print queues";
}

void set_job_title(const char *) {}

std::shared_ptr<HostPrinter> open_queue(const std::string &setting, std::string *error) {
    *error = "the printer (SHEAFOUT_PRN) '" + setting + "': " + kWithout;
    return nullptr;
}

int list_queues() {
    report(kWithout);
    return STATUS_DEVICE;
}

} // namespace real
