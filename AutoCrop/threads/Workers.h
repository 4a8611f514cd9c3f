// The worker threads of one detection: a group started at the beginning of
// the run with the process-wide setting (AutoCrop/Threads.h), handed to the
// stages that split their work, and ended with the run.
//
// A stage splits its work into parts that write disjoint outputs (row bands of
// a map, one region's scan, one candidate's histogram) and combines what the
// parts found in part order afterwards, so that its results are the same for
// every number of threads. RunParts runs every part exactly once, on the
// caller's thread and the group's workers, and returns when all are done.
// Parts must not throw. A part that splits again (RunParts from inside a
// part) runs its own parts on its own thread, in order.
//
// The driver makes the group current on its thread for the run (WorkersScope);
// stages find it with CurrentWorkers(), so that a stage deep in the
// classification splits without every caller passing the group on. Without a
// current group (the stage tests, the straightforward forms) everything runs
// on the caller's thread.
#ifndef KEL_AUTOCROP_THREADS_WORKERS_H
#define KEL_AUTOCROP_THREADS_WORKERS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// One part of a split: part counts from 0.
typedef void (*PartFunction)(void* context, std::int32_t part);

class WorkerGroup {
public:
    // Starts threads - 1 workers (threads is cut to 1 ... kMaxDetectionThreads).
    // When the system refuses a thread, the group keeps the ones it has: it
    // may have none, and then every part runs on the caller's thread.
    explicit WorkerGroup(std::int32_t threads);
    // Ends and joins the workers.
    ~WorkerGroup();
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;

    // The threads that run parts, the caller's included (at least 1).
    std::int32_t threads() const { return m_workers + 1; }
    // The threads asked for when the group was made.
    std::int32_t requested() const { return m_requested; }

    // Runs fn(context, p) for p = 0 ... parts - 1, each once; returns when all
    // have returned. Called by one thread at a time: the detection's.
    void Run(std::int32_t parts, PartFunction fn, void* context);

private:
    void Serve();
    // Claims the next part of split `generation`; false when none is left.
    bool Claim(std::uint32_t generation, PartFunction* fn, void** context, std::int32_t* part);
    // Marks one claimed part as done.
    void Finish();

    static constexpr std::int32_t kMaxWorkers = 63;
    std::thread m_threads[kMaxWorkers];
    std::int32_t m_workers = 0;
    std::int32_t m_requested = 1;
    bool m_running = false;  // a split is under way (the owner's thread only)

    // The split under way, all under m_lock. Parts are few and long (bands of
    // rows, groups of regions), so one lock per claim costs nothing.
    std::mutex m_lock;
    std::condition_variable m_wake;  // workers: a new split, or the end
    std::condition_variable m_done;  // the caller: the last part has finished
    std::uint32_t m_split = 0;       // the split's number, counted from 1
    PartFunction m_fn = nullptr;
    void* m_context = nullptr;
    std::int32_t m_parts = 0;
    std::int32_t m_next = 0;  // the next part to claim
    std::int32_t m_left = 0;  // parts not yet finished
    bool m_stop = false;
    // m_split for the workers' wait before they take the lock.
    std::atomic<std::uint32_t> m_published{0};
};

// RunParts over an optional group: without one (nullptr) every part runs on
// the caller's thread, in part order.
void RunParts(WorkerGroup* group, std::int32_t parts, PartFunction fn, void* context);

// The same with a callable taking the part number: f(part).
template <class F>
void RunParts(WorkerGroup* group, std::int32_t parts, F& f) {
    RunParts(
        group, parts, [](void* c, std::int32_t part) { (*static_cast<F*>(c))(part); }, &f);
}

// A group of `threads` threads for one detection, and its return. Groups that
// a detection has returned wait, their workers asleep, for the next one that
// asks for as many threads (a few are kept), since starting threads costs more
// than a detection's first stage and they would come too late to share it.
// Nothing of a detection stays in a group. A process that forks forgets the
// waiting groups in the child (their threads do not exist there); unloading
// the library ends them. nullptr when no memory is left for a group.
WorkerGroup* AcquireWorkerGroup(std::int32_t threads);
void ReleaseWorkerGroup(WorkerGroup* group);

// A group acquired for a scope's life (none for threads <= 1) and made
// current on this thread.
class DetectionWorkers {
public:
    explicit DetectionWorkers(std::int32_t threads);
    ~DetectionWorkers();
    DetectionWorkers(const DetectionWorkers&) = delete;
    DetectionWorkers& operator=(const DetectionWorkers&) = delete;

private:
    WorkerGroup* m_group;
    WorkerGroup* m_before;
};

// The group of the detection running on this thread, or nullptr.
WorkerGroup* CurrentWorkers();

// Makes a group current on this thread for the scope's life (nullptr: none),
// and puts back the one before.
class WorkersScope {
public:
    explicit WorkersScope(WorkerGroup* group);
    ~WorkersScope();
    WorkersScope(const WorkersScope&) = delete;
    WorkersScope& operator=(const WorkersScope&) = delete;

private:
    WorkerGroup* m_before;
};

// The threads a group has, 1 without one.
inline std::int32_t GroupThreads(const WorkerGroup* group) {
    return group != nullptr ? group->threads() : 1;
}

// Rows first ... end - 1 of band `part` when `rows` rows are cut into `parts`
// bands of nearly equal height (the first bands one row higher when the rows
// do not divide evenly); bands follow one another from the top.
void RowBand(std::int32_t rows, std::int32_t parts, std::int32_t part, std::int32_t* first,
             std::int32_t* end);

// RunParts over `bands` row bands of `rows` rows (RowBand): f(first, end) for
// each band, rows first ... end - 1.
template <class F>
void RunRowBands(WorkerGroup* group, std::int32_t rows, std::int32_t bands, F& f) {
    auto band = [&](std::int32_t part) {
        std::int32_t first = 0, end = 0;
        RowBand(rows, bands, part, &first, &end);
        f(first, end);
    };
    RunParts(group, bands, band);
}

// Sub-bands per thread when a stage's rows are handed out as they are asked
// for (NextBand): a thread that the system holds up leaves its rows to the
// others instead of keeping them all waiting at the end of the split.
constexpr std::int32_t kBandsPerThread = 4;

// The next of `bands` sub-bands from the counter shared by a split's parts:
// its number in *band, false when none is left.
inline bool NextBand(std::atomic<std::int32_t>* next, std::int32_t bands, std::int32_t* band) {
    *band = next->fetch_add(1, std::memory_order_relaxed);
    return *band < bands;
}

#endif  // KEL_AUTOCROP_THREADS_WORKERS_H
