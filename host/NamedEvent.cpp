// Manual-reset named events on POSIX named semaphores: signalled while the
// semaphore's count is above 0.
#include "NamedEvent.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

// A handle owns its sem_t*: Wrap puts the result of sem_open here and KelCloseEvent closes it and
// frees the struct. The named semaphore outlives the handle.
struct KelEvent {
    sem_t* sem;
};

namespace {
constexpr std::size_t kNameBytes = 256;
constexpr const char* kCancelPrefix = "Local\\ZOVORUVU_CANCELED_EVENT_";

// Copies as much of src as fits, always terminates, returns strlen(src).
std::size_t CopyBounded(char* out, std::size_t size, const char* src) {
    const std::size_t length = std::strlen(src);
    if (size > 0) {
        const std::size_t n = length < size ? length : size - 1;
        std::memcpy(out, src, n);
        out[n] = '\0';
    }
    return length;
}

// KelEventObjectName returns the full length without the terminator, so only a result below 256
// means that nothing was cut. 254 characters after the prefix plus the slash give 255 and fit; 255
// characters give 256 and are refused.
bool ObjectName(const char* eventName, char (&out)[kNameBytes]) {
    if (eventName == nullptr) return false;
    return KelEventObjectName(eventName, out, kNameBytes) < kNameBytes;
}

// Takes over an opened semaphore. If the handle cannot be allocated, the semaphore is closed
// again, so a null result leaves nothing open.
KelEventHandle Wrap(sem_t* sem) {
    if (sem == SEM_FAILED) return nullptr;
    KelEvent* event = new (std::nothrow) KelEvent{sem};
    if (event == nullptr) sem_close(sem);
    return event;
}

bool CancelName(long pid, char (&out)[kNameBytes]) {
    return KelCancelEventName(pid, out, kNameBytes) < kNameBytes;
}
}  // namespace

extern "C" {

// Strips one leading namespace prefix and puts a slash in front: "Local\a\b" becomes "/a_b". The
// output is cut to size, but the return value is the uncut length, which is how callers detect
// truncation. eventName must not be null; ObjectName tests that first.
std::size_t KelEventObjectName(const char* eventName, char* out, std::size_t size) {
    const char* name = eventName;
    if (std::strncmp(name, "Local\\", 6) == 0) {
        name += 6;
    } else if (std::strncmp(name, "Global\\", 7) == 0) {
        name += 7;
    }
    const std::size_t length = std::strlen(name) + 1;
    if (size > 0) {
        std::size_t n = 0;
        if (n + 1 < size) out[n++] = '/';
        for (const char* c = name; *c != '\0' && n + 1 < size; ++c) {
            out[n++] = (*c == '\\' || *c == '/') ? '_' : *c;
        }
        out[n] = '\0';
    }
    return length;
}

KelEventHandle KelOpenEvent(const char* eventName) {
    char object[kNameBytes];
    if (!ObjectName(eventName, object)) return nullptr;
    return Wrap(sem_open(object, 0));
}

KelEventHandle KelCreateEvent(const char* eventName) {
    char object[kNameBytes];
    if (!ObjectName(eventName, object)) return nullptr;
    // Without O_EXCL an existing semaphore is opened with the count it has; the initial 0 applies
    // only to a new one. The mode gives access to the owning user alone.
    return Wrap(sem_open(object, O_CREAT, S_IRUSR | S_IWUSR, 0u));
}

int KelWaitEvent(KelEventHandle event, unsigned int timeoutMs) {
    // This is a poll: a timeout other than 0 is reported as a failure, not waited for.
    if (event == nullptr || timeoutMs != 0) return KEL_WAIT_FAILED;
    int rc;
    do {
        rc = sem_trywait(event->sem);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        // Testing must not consume the signal: give the count back.
        if (sem_post(event->sem) != 0) return KEL_WAIT_FAILED;
        return KEL_WAIT_SIGNALED;
    }
    return errno == EAGAIN ? KEL_WAIT_TIMEOUT : KEL_WAIT_FAILED;
}

bool KelSetEvent(KelEventHandle event) {
    if (event == nullptr) return false;
    int value = 0;
    if (sem_getvalue(event->sem, &value) != 0) return false;
    // Two signallers racing may leave a count of 2; a reset drains it all.
    if (value > 0) return true;
    return sem_post(event->sem) == 0;
}

bool KelResetEvent(KelEventHandle event) {
    if (event == nullptr) return false;
    // Each successful trywait takes one count, so a count of 2 needs two passes and the third ends
    // with EAGAIN, the one outcome reported as success.
    for (;;) {
        if (sem_trywait(event->sem) == 0) continue;
        if (errno == EINTR) continue;
        return errno == EAGAIN;
    }
}

void KelCloseEvent(KelEventHandle event) {
    if (event == nullptr) return;
    sem_close(event->sem);
    delete event;
}

bool KelRemoveEvent(const char* eventName) {
    char object[kNameBytes];
    if (!ObjectName(eventName, object)) return false;
    // Unlinking removes the name; handles already open stay usable until they are closed.
    return sem_unlink(object) == 0;
}

std::size_t KelCancelEventName(long pid, char* out, std::size_t size) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%ld", pid);
    char name[kNameBytes];
    std::snprintf(name, sizeof name, "%s%s", kCancelPrefix, digits);
    return CopyBounded(out, size, name);
}

bool KelCreateCancelEvent(long pid) {
    char name[kNameBytes];
    if (!CancelName(pid, name)) return false;
    KelEventHandle event = KelCreateEvent(name);
    if (event == nullptr) return false;
    // The reset matters when the semaphore already existed: an earlier process with the same pid
    // may have left it signalled. Closing the handle afterwards keeps the name, so
    // KelSignalCancelEvent can still open it.
    const bool ok = KelResetEvent(event);
    KelCloseEvent(event);
    return ok;
}

bool KelSignalCancelEvent(long pid) {
    char name[kNameBytes];
    if (!CancelName(pid, name)) return false;
    // Opens without creating, so a process that has no cancel event gives false and no stray
    // semaphore is left behind.
    KelEventHandle event = KelOpenEvent(name);
    if (event == nullptr) return false;
    const bool ok = KelSetEvent(event);
    KelCloseEvent(event);
    return ok;
}

bool KelRemoveCancelEvent(long pid) {
    char name[kNameBytes];
    if (!CancelName(pid, name)) return false;
    return KelRemoveEvent(name);
}

bool KelCancelEventSignaled(long pid) {
    char name[kNameBytes];
    if (!CancelName(pid, name)) return false;
    KelEventHandle event = KelOpenEvent(name);
    // A missing event counts as not cancelled, the same answer as an unsignalled one.
    if (event == nullptr) return false;
    const bool signaled = KelWaitEvent(event, 0) == KEL_WAIT_SIGNALED;
    KelCloseEvent(event);
    return signaled;
}

}  // extern "C"
