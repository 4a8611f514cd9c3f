/*
 * Keeps the list of temporary files that stand for unfinished outputs and moves finished ones to
 * their targets. Begin opens a temporary file and enters it in g_pending, CommitAll moves it and
 * frees the entry, and Abandon deletes it and frees the entry. These steps and the watcher
 * thread's clean-up share g_filesLock, so the list matches the disk whenever the lock is free.
 * Inputs have to be marked with ProtectInput before the commit that might hit them.
 */
#include "tools/common/SafeOutput.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Guards the creation of temporary files, their moves into place and the
// clean-up after an interrupt; the watcher keeps it locked until the process
// ends, so nothing is created after the clean-up.
std::mutex g_filesLock;
// A freed slot is emptied, not erased, because other PendingOutput objects hold indexes into this
// vector.
std::vector<std::string> g_pending;  // slot -> temporary path ("" = free)
// Device and inode numbers, so an input is recognised under another spelling of its path or
// through a link.
std::vector<std::pair<dev_t, ino_t>> g_inputs;
std::atomic<unsigned long> g_counter{0};

// Reads errno, so call it straight after the failing call, before anything else can change it.
std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// "/a" gives "/" and "a"; "out/" gives "out" and an empty base, which Begin refuses.
void SplitPath(const std::string& path, std::string* dir, std::string* base) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        *dir = ".";
        *base = path;
    } else {
        *dir = slash == 0 ? "/" : path.substr(0, slash);
        *base = path.substr(slash + 1);
    }
}

// The caller must hold g_filesLock, which guards g_inputs. stat follows links, so a link to an
// input counts as the input; a path that cannot be examined counts as unprotected.
bool IsProtectedLocked(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    for (const auto& id : g_inputs)
        if (id.first == st.st_dev && id.second == st.st_ino) return true;
    return false;
}

void WatchInterrupts(sigset_t set, InterruptHandler handler) {
    int count = 0;
    for (;;) {
        int sig = 0;
        // sigwait collects a signal only while it is blocked, which StartInterruptWatcher arranges
        // before this thread starts.
        if (sigwait(&set, &sig) != 0) continue;
        ++count;
        if (handler != nullptr && !handler(sig, count)) continue;
        g_filesLock.lock();  // held until the process is gone
        for (const std::string& temp : g_pending)
            if (!temp.empty()) ::unlink(temp.c_str());
        ::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        // This thread inherited the blocked mask, so without the unblocking raise would leave the
        // signal pending and the process would end through _exit instead of by the signal.
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
        ::_exit(128 + sig);
    }
}

}  // namespace

void StartInterruptWatcher(InterruptHandler handler, WriteSignals writes) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    // The other signals whose default action ends the process, but for the
    // faults of one thread and the two a write raises; each only while it
    // has that action (not ignored, no handler of a profiler or a sanitizer).
    std::vector<int> fatal = {SIGQUIT,   SIGABRT, SIGUSR1, SIGUSR2, SIGALRM,  SIGXCPU,
                              SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};
    // SIGRTMIN and SIGRTMAX may be run-time values, hence the loop.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) fatal.push_back(sig);
    for (int sig : fatal) {
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) != 0) continue;
        // The flag is tested first because with SA_SIGINFO the handler is in sa_sigaction, and
        // sa_handler says nothing.
        if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL) sigaddset(&set, sig);
    }
    if (writes == WriteSignals::Errors) {
        sigaddset(&set, SIGPIPE);
        sigaddset(&set, SIGXFSZ);
    }
    // Blocking comes before the thread is created: a new thread inherits the mask, and a signal
    // arriving in between waits as pending.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(WatchInterrupts, set, handler).detach();
}

void ProtectInput(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return;
    std::lock_guard<std::mutex> lock(g_filesLock);
    g_inputs.emplace_back(st.st_dev, st.st_ino);
}

bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

bool MakeDirectories(const std::string& dir, std::string* error) {
    // SplitPath gives "." for a bare file name and "/" for one in the root; neither needs
    // creating.
    if (dir.empty() || dir == "." || dir == "/") return true;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        *error = "cannot create folder " + dir + ": " + ec.message();
        return false;
    }
    if (!fs::is_directory(dir, ec)) {
        *error = dir + " is not a folder";
        return false;
    }
    return true;
}

PendingOutput::~PendingOutput() { Abandon(); }

bool PendingOutput::Begin(const std::string& target, bool force, std::string* error) {
    // Drops an earlier unfinished output, so one object can be used again. It comes before the
    // lock below because Abandon takes the same lock.
    Abandon();
    m_target = target;
    m_force = force;
    std::string dir, base;
    SplitPath(target, &dir, &base);
    if (base.empty() || base == "." || base == "..") {
        *error = "not a file name";
        return false;
    }
    if (!MakeDirectories(dir, error)) return false;

    // Held from the checks until the new file is in g_pending; otherwise the clean-up could run
    // between open and the entry and leave the file behind.
    std::lock_guard<std::mutex> lock(g_filesLock);
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *error = "is a folder";
            return false;
        }
        // Tested before force, so that force cannot override it.
        if (IsProtectedLocked(target)) {
            *error = "would overwrite an input file";
            return false;
        }
        if (!force) {
            *error = "exists (--force replaces it)";
            return false;
        }
    }
    // The same folder means the same file system, which rename and link need. Target "out/a.png"
    // in process 4321 gives "out/.a.png.tmp4321.0" for the first output.
    const std::string temp = dir + "/." + base + ".tmp" + std::to_string(::getpid()) + "." +
                             std::to_string(g_counter.fetch_add(1));
    // O_EXCL refuses a name that already exists, even a link, so no other file is opened or
    // truncated.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = ErrnoText("cannot create a file there");
        return false;
    }
    std::size_t slot = 0;
    while (slot < g_pending.size() && !g_pending[slot].empty()) ++slot;
    if (slot == g_pending.size()) g_pending.emplace_back();
    g_pending[slot] = temp;
    m_slot = static_cast<int>(slot);
    m_temp = temp;
    m_fd = fd;
    return true;
}

bool PendingOutput::Commit(std::string* error) {
    PendingOutput* self = this;
    return CommitAll(&self, 1, error);
}

bool PendingOutput::CommitAll(PendingOutput* const* outputs, std::size_t count, std::string* error,
                              std::size_t* refused) {
    // Call it with g_filesLock released: Abandon locks that mutex, which is not recursive. Reasons
    // built with ErrnoText are complete before Abandon can change errno.
    auto refuse = [&](std::size_t i, const std::string& reason) {
        *error = reason;
        if (refused != nullptr) *refused = i;
        for (std::size_t k = 0; k < count; ++k)
            if (outputs[k] != nullptr) outputs[k]->Abandon();
        return false;
    };
    for (std::size_t i = 0; i < count; ++i) {
        PendingOutput* out = outputs[i];
        if (out == nullptr) continue;
        // A negative slot means Begin did not succeed or the output was already committed or
        // abandoned.
        if (out->m_slot < 0) return refuse(i, "nothing to write");
        if (out->m_fd >= 0) {
            const int closed = ::close(out->m_fd);
            // Cleared even when close fails, so that Abandon does not close the number again;
            // another thread may have it by then. A failed close can report a late write error, so
            // it stops the unit before any move.
            out->m_fd = -1;
            if (closed != 0) return refuse(i, ErrnoText("write failed"));
        }
    }
    std::unique_lock<std::mutex> lock(g_filesLock);
    // Every target is checked before the first one moves.
    for (std::size_t i = 0; i < count; ++i) {
        const PendingOutput* out = outputs[i];
        if (out == nullptr) continue;
        struct stat st;
        // Begin's answer may be out of date: inputs can be marked and targets can appear while the
        // output is being written.
        if (IsProtectedLocked(out->m_target)) {
            lock.unlock();
            return refuse(i, "would overwrite an input file");
        }
        if (!out->m_force && ::stat(out->m_target.c_str(), &st) == 0) {
            lock.unlock();
            return refuse(i, "exists (--force replaces it)");
        }
    }
    // The loop also counts the output that failed, so its index is moved - 1: if the third of
    // three fails, moved is 3 and failed is 2.
    std::size_t moved = 0;
    std::string reason;
    for (; moved < count && reason.empty(); ++moved) {
        PendingOutput* out = outputs[moved];
        if (out == nullptr) continue;
        // rename replaces an existing target in one step, while link fails with EEXIST, so without
        // force the test and the placing are one operation.
        if (out->m_force) {
            if (::rename(out->m_temp.c_str(), out->m_target.c_str()) != 0)
                reason = ErrnoText("cannot move the file into place");
        } else if (::link(out->m_temp.c_str(), out->m_target.c_str()) == 0) {
            ::unlink(out->m_temp.c_str());
        } else if (errno == EEXIST) {
            reason = "exists (--force replaces it)";
        } else {
            // A file system without hard links: test, then rename.
            struct stat st;
            if (::stat(out->m_target.c_str(), &st) == 0)
                reason = "exists (--force replaces it)";
            else if (::rename(out->m_temp.c_str(), out->m_target.c_str()) != 0)
                reason = ErrnoText("cannot move the file into place");
        }
        if (reason.empty()) {
            // Done under the lock, together with the move. With the slot at -1 and the descriptor
            // closed, a later Abandon or the destructor does nothing.
            g_pending[static_cast<std::size_t>(out->m_slot)].clear();
            out->m_slot = -1;
            out->m_temp.clear();
        }
    }
    if (reason.empty()) return true;
    // A target appeared meanwhile: the ones already placed are taken back, so
    // that the unit stays whole or absent.
    const std::size_t failed = moved - 1;
    for (std::size_t k = 0; k < failed; ++k)
        if (outputs[k] != nullptr) ::unlink(outputs[k]->m_target.c_str());
    lock.unlock();
    return refuse(failed, reason);
}

void PendingOutput::Abandon() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // Returning here makes a repeated call harmless and spares the lock when there is no temporary
    // file.
    if (m_slot < 0) return;
    std::lock_guard<std::mutex> lock(g_filesLock);
    ::unlink(m_temp.c_str());
    g_pending[static_cast<std::size_t>(m_slot)].clear();
    m_slot = -1;
    m_temp.clear();
}
