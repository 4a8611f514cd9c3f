// kel-cancel PID: asks the script function running in process PID to stop, by
// signalling that process's cancel event ("Local\ZOVORUVU_CANCELED_EVENT_PID",
// the semaphore "/ZOVORUVU_CANCELED_EVENT_PID").
//
// Exit status: 0 signalled, 1 no cancel event for that process (the host did
// not create one, or it has ended), 2 usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "NamedEvent.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kel-cancel PID\n");
        return 2;
    }
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(argv[1], &end, 10);
    if (errno != 0 || end == argv[1] || *end != '\0' || pid <= 0) {
        std::fprintf(stderr, "kel-cancel: not a process id: %s\n", argv[1]);
        return 2;
    }
    if (!KelSignalCancelEvent(pid)) {
        char name[128];
        KelCancelEventName(pid, name, sizeof name);
        std::fprintf(stderr, "kel-cancel: no cancel event %s\n", name);
        return 1;
    }
    return 0;
}
