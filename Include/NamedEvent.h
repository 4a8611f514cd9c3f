// Named events shared between processes, and the host's cancel event.
//
// Library: libkel_hostevent.so (CMake target kel_hostevent).
//
// The events behave like manual-reset Win32 events: signalled or not,
// signalled until reset, visible to every process of the machine under their
// name. They are POSIX named semaphores: the event is signalled while the
// semaphore's count is above 0. A Win32-style name maps to one semaphore name:
// a leading "Local\" or "Global\" namespace is dropped, every other '\' or '/'
// becomes '_', and "/" is put in front, so
//
//     "Local\ZOVORUVU_CANCELED_EVENT_4242"  ->  "/ZOVORUVU_CANCELED_EVENT_4242"
//
// (on Linux the file /dev/shm/sem.ZOVORUVU_CANCELED_EVENT_4242).
//
// Cancel protocol: the host creates the cancel event of its own process id
// before running scripts (KelCreateCancelEvent(getpid())), any process signals
// it to ask the running script function to stop (KelSignalCancelEvent(pid), or
// the tool `kel-cancel PID`), the plug-in polls it without waiting and resets
// it when it sees it, and the host removes it when done (KelRemoveCancelEvent).
// Without the event nothing can be cancelled.
#ifndef KEL_INCLUDE_NAMEDEVENT_H
#define KEL_INCLUDE_NAMEDEVENT_H

#include <cstddef>

#include "KelHostApi.h"

extern "C" {

typedef struct KelEvent* KelEventHandle;

// Result of KelWaitEvent.
enum KelWaitResult { KEL_WAIT_SIGNALED = 0, KEL_WAIT_TIMEOUT = 1, KEL_WAIT_FAILED = -1 };

// The semaphore name of a Win32-style event name (see above), written with a
// terminating zero into `out` of `size` bytes. Returns the length of the full
// name; the name was cut if that is `size` or more.
KEL_HOST_API std::size_t KelEventObjectName(const char* eventName, char* out, std::size_t size);

// Opens the existing event of that name (full access, not inherited by child
// processes). Null when there is no such event or it cannot be opened.
KEL_HOST_API KelEventHandle KelOpenEvent(const char* eventName);
// Creates the event, not signalled, or opens it if it exists (leaving its
// state). Null on failure.
KEL_HOST_API KelEventHandle KelCreateEvent(const char* eventName);
// Tests the state. Only a time-out of 0 (test without waiting) is supported;
// the state is not changed. KEL_WAIT_FAILED for a null handle or another
// time-out.
KEL_HOST_API int KelWaitEvent(KelEventHandle event, unsigned int timeoutMs);
// Makes the event signalled / not signalled. False on failure.
KEL_HOST_API bool KelSetEvent(KelEventHandle event);
KEL_HOST_API bool KelResetEvent(KelEventHandle event);
// Closes the handle (the event itself stays until it is removed); null is ignored.
KEL_HOST_API void KelCloseEvent(KelEventHandle event);
// Removes the named event from the system; handles still open stay usable.
KEL_HOST_API bool KelRemoveEvent(const char* eventName);

// The cancel event of a process: "Local\ZOVORUVU_CANCELED_EVENT_" followed by
// the process id in decimal. Writes the event name (not the semaphore name)
// into `out` like KelEventObjectName.
KEL_HOST_API std::size_t KelCancelEventName(long pid, char* out, std::size_t size);
// Host side: create it, not signalled (resetting a stale one left by an earlier
// process of the same id); signal it; remove it. False on failure (signal:
// also when the event does not exist).
KEL_HOST_API bool KelCreateCancelEvent(long pid);
KEL_HOST_API bool KelSignalCancelEvent(long pid);
KEL_HOST_API bool KelRemoveCancelEvent(long pid);
// True when the event exists and is signalled (does not reset it).
KEL_HOST_API bool KelCancelEventSignaled(long pid);

}  // extern "C"

#endif  // KEL_INCLUDE_NAMEDEVENT_H
