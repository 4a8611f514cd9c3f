// Output files written safely: every output goes first to a temporary file in
// the target's folder and is then moved into place in one step, so a reader
// (or an interrupted run) never sees a half-written file. An existing file is
// replaced only when the caller allows it, and never when it is one of the
// protected inputs.
//
// Interrupts: StartInterruptWatcher blocks, in the calling thread (and so in
// every thread it starts afterwards), SIGINT, SIGTERM and SIGHUP, and every
// other signal that would end the process while it still has that default
// action at the start (one that is ignored, as the shell does for a
// background job's SIGQUIT, or has a profiler's handler is left as it is):
// SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF,
// SIGIO, SIGPWR, SIGSTKFLT and the real-time signals. It handles them on a
// thread of its own: it removes every pending temporary file and ends the
// process by the signal (with the core dump the signal makes), unless the
// program's handler keeps it alive. The faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS) and abort() itself keep their default action on
// the faulting thread: they are bugs, and the core should show where.
// Creating a temporary file, moving it into place and the clean-up are
// serialised, and the encoders write through an open descriptor, never by
// name, so no temporary file can appear after the clean-up.
//
// Writes past a closed pipe or past the file size limit (ulimit -f) raise
// SIGPIPE or SIGXFSZ in the writing thread. With WriteSignals::Errors those
// two are blocked as well: the write fails with EPIPE or EFBIG, an error for
// the one output, and the signal stays pending on that thread, never
// delivered; sent to the process (kill) they clean up and end it as the
// others do. With WriteSignals::Fatal (the default) they keep their default
// action, which ends the process without the clean-up.
#ifndef KEL_TOOLS_COMMON_SAFEOUTPUT_H
#define KEL_TOOLS_COMMON_SAFEOUTPUT_H

#include <cstddef>
#include <string>

// Called on the watcher thread for each interrupt, with its number and how
// many interrupts came so far (1 for the first). True: clean up and end the
// process now; false: keep running.
using InterruptHandler = bool (*)(int signal, int count);

enum class WriteSignals { Fatal, Errors };

// Call once at the start of main, before any other thread exists. A null
// handler ends the process on the first interrupt.
void StartInterruptWatcher(InterruptHandler handler, WriteSignals writes = WriteSignals::Fatal);

// Marks a file as an input: no output may replace it, with or without force.
void ProtectInput(const std::string& path);

// One output file on its way. Begin creates the temporary file (and missing
// parent folders) and returns its descriptor; the caller writes through it.
// Commit moves it into place; destruction without Commit removes it.
class PendingOutput {
public:
    PendingOutput() = default;
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    // False with a reason when the target exists (and force is off), is a
    // folder, is a protected input, or the temporary file cannot be created.
    bool Begin(const std::string& target, bool force, std::string* error);
    int descriptor() const { return m_fd; }
    const std::string& target() const { return m_target; }

    // Closes the descriptor and moves the file into place. Without force an
    // existing target is never replaced, even one that appeared meanwhile.
    bool Commit(std::string* error);
    // Moves several outputs into place as one unit: every target is checked
    // first and all are moved under the lock the interrupt clean-up takes, so
    // an interrupt sees either none of them in place or all of them. On a
    // refusal nothing is moved and every temporary file is removed; `error`
    // gets the reason and `refused` (when given) the index of the output it
    // concerns. Null entries are skipped.
    static bool CommitAll(PendingOutput* const* outputs, std::size_t count, std::string* error,
                          std::size_t* refused = nullptr);
    // Removes the temporary file now.
    void Abandon();

private:
    std::string m_target;
    std::string m_temp;
    int m_fd = -1;
    int m_slot = -1;
    bool m_force = false;
};

// Creates `dir` and its missing parents. False with a reason on failure.
bool MakeDirectories(const std::string& dir, std::string* error);

// True when both paths name the same existing file.
bool SameFile(const std::string& a, const std::string& b);

#endif  // KEL_TOOLS_COMMON_SAFEOUTPUT_H
