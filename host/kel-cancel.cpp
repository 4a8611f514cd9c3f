// kel-cancel PID: asks the script function running in process PID to stop, by
// signalling that process's cancel event ("Local\ZOVORUVU_CANCELED_EVENT_PID",
// the semaphore "/ZOVORUVU_CANCELED_EVENT_PID"). Options are parsed with
// CLI11.
//
// Exit status: 0 signalled, 1 no cancel event for that process (the host did
// not create one, or it has ended), 2 usage error.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "NamedEvent.h"

#ifndef KEL_VERSION
#define KEL_VERSION "unknown"
#endif

namespace {

constexpr int kSignalled = 0;
constexpr int kNoEvent = 1;
constexpr int kUsageError = 2;

}  // namespace

int main(int argc, char** argv) {
    CLI::App app(
        "Signals the cancel event of process PID, so that the AutoCrop plug-in's script\n"
        "function running there stops (Crop at its next row, GetAutoCrop before the\n"
        "detection starts).",
        "kel-cancel");
    app.footer(
        "Exit status: 0 signalled, 1 no cancel event for that process (the host did not\n"
        "create one, or it has ended), 2 usage error.");
    long pid = 0;
    std::string pidText;
    app.add_option("PID", pidText, "the process whose script function is to stop")->required();
    app.set_version_flag("--version", std::string("kel-cancel (kel_AutoCrop) ") + KEL_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : kUsageError;
    }
    char* end = nullptr;
    errno = 0;
    pid = std::strtol(pidText.c_str(), &end, 10);
    if (errno != 0 || end == pidText.c_str() || *end != '\0' || pid <= 0) {
        std::fprintf(stderr, "kel-cancel: not a process id: %s\n", pidText.c_str());
        return kUsageError;
    }
    if (!KelSignalCancelEvent(pid)) {
        char name[128];
        KelCancelEventName(pid, name, sizeof name);
        std::fprintf(stderr, "kel-cancel: no cancel event %s\n", name);
        return kNoEvent;
    }
    return kSignalled;
}
