#include "AutoCrop/threads/Workers.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>

#include "AutoCrop/Threads.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// How often an idle thread looks for the next split before it sleeps: about
// 20 to 50 microseconds, long enough to catch the next stage's split of the
// same detection, short enough not to hold a core between detections.
constexpr int kSpins = 2000;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

WorkerGroup::WorkerGroup(std::int32_t threads) : m_requested(threads) {
    const std::int32_t wanted =
        std::min(std::max(threads, 1), static_cast<std::int32_t>(kel::kMaxDetectionThreads)) - 1;
    for (std::int32_t i = 0; i < wanted && i < kMaxWorkers; ++i) {
        try {
            m_threads[i] = std::thread(&WorkerGroup::Serve, this);
        } catch (...) {
            // std::system_error when the system has no thread to give, or
            // bad_alloc: the group goes on with the workers it has.
            break;
        }
        ++m_workers;
    }
}

WorkerGroup::~WorkerGroup() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    for (std::int32_t i = 0; i < m_workers; ++i) m_threads[i].join();
}

bool WorkerGroup::Claim(std::uint32_t generation, PartFunction* fn, void** context,
                        std::int32_t* part) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_split != generation || m_next >= m_parts) return false;
    *fn = m_fn;
    *context = m_context;
    *part = m_next++;
    return true;
}

void WorkerGroup::Finish() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (--m_left == 0) m_done.notify_one();
}

void WorkerGroup::Serve() {
    std::uint32_t seen = 0;
    for (;;) {
        // Spin a little for the next split, then sleep until it comes.
        int spins = 0;
        while (m_published.load(std::memory_order_acquire) == seen && spins < kSpins) {
            Pause();
            ++spins;
        }
        std::uint32_t split = 0;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_wake.wait(lock, [&] { return m_stop || m_split != seen; });
            if (m_stop) return;
            split = m_split;
        }
        seen = split;
        PartFunction fn = nullptr;
        void* context = nullptr;
        std::int32_t part = 0;
        while (Claim(split, &fn, &context, &part)) {
            fn(context, part);
            Finish();
        }
    }
}

void WorkerGroup::Run(std::int32_t parts, PartFunction fn, void* context) {
    if (parts <= 0) return;
    if (m_workers == 0 || parts == 1 || m_running) {
        for (std::int32_t p = 0; p < parts; ++p) fn(context, p);
        return;
    }
    m_running = true;
    std::uint32_t split = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        split = ++m_split;
        if (split == 0) split = ++m_split;  // 0 is the workers' "nothing seen yet"
        m_fn = fn;
        m_context = context;
        m_parts = parts;
        m_next = 0;
        m_left = parts;
        m_published.store(split, std::memory_order_release);
    }
    m_wake.notify_all();
    PartFunction f = nullptr;
    void* c = nullptr;
    std::int32_t part = 0;
    while (Claim(split, &f, &c, &part)) {
        f(c, part);
        Finish();
    }
    // The caller's share is done; the workers' last parts may still run.
    int spins = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            if (m_left == 0) break;
            if (spins >= kSpins) {
                m_done.wait(lock, [&] { return m_left == 0; });
                break;
            }
        }
        Pause();
        ++spins;
    }
    m_running = false;
}

// ---- the groups kept between detections ----------------------------------------

namespace {

constexpr int kKeptGroups = 8;

struct GroupCache {
    std::mutex lock;
    WorkerGroup* kept[kKeptGroups] = {};
    bool closed = false;  // the library is being unloaded: nothing is kept any more
};

// The cache once Cache() has made it: the unloading looks here, so that a
// library that never ran a detection on threads makes none while it goes away.
std::atomic<GroupCache*> g_madeCache{nullptr};

// Made once and never destroyed, so that a detection that ends while the
// process exits still finds it.
GroupCache& Cache() {
    static GroupCache* const cache = [] {
        GroupCache* c = new GroupCache();
        g_madeCache.store(c, std::memory_order_release);
        // In a forked child the kept groups' threads do not exist: the groups
        // are forgotten (their memory stays), and the lock starts afresh.
        pthread_atfork(nullptr, nullptr, [] {
            GroupCache& child = Cache();
            new (&child.lock) std::mutex();
            for (WorkerGroup*& g : child.kept) g = nullptr;
        });
        return c;
    }();
    return *cache;
}

// On unloading (dlclose) or at exit: the waiting groups end and join their
// workers, which are asleep, before their code goes away.
__attribute__((destructor)) void EndKeptGroups() {
    GroupCache* made = g_madeCache.load(std::memory_order_acquire);
    if (made == nullptr) return;
    GroupCache& cache = *made;
    WorkerGroup* ending[kKeptGroups] = {};
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        cache.closed = true;
        for (int i = 0; i < kKeptGroups; ++i) {
            ending[i] = cache.kept[i];
            cache.kept[i] = nullptr;
        }
    }
    for (WorkerGroup* g : ending) delete g;
}

}  // namespace

WorkerGroup* AcquireWorkerGroup(std::int32_t threads) {
    GroupCache& cache = Cache();
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        for (WorkerGroup*& g : cache.kept) {
            if (g != nullptr && g->requested() == threads) {
                WorkerGroup* found = g;
                g = nullptr;
                return found;
            }
        }
    }
    return new (std::nothrow) WorkerGroup(threads);
}

void ReleaseWorkerGroup(WorkerGroup* group) {
    if (group == nullptr) return;
    GroupCache& cache = Cache();
    WorkerGroup* ending = group;
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        if (!cache.closed) {
            // A free place, or the place of a group of another size.
            int at = -1;
            for (int i = 0; i < kKeptGroups && at < 0; ++i)
                if (cache.kept[i] == nullptr) at = i;
            for (int i = 0; i < kKeptGroups && at < 0; ++i)
                if (cache.kept[i]->requested() != group->requested()) at = i;
            if (at >= 0) {
                ending = cache.kept[at];
                cache.kept[at] = group;
            }
        }
    }
    delete ending;
}

namespace {
thread_local WorkerGroup* t_current = nullptr;
}  // namespace

WorkerGroup* CurrentWorkers() { return t_current; }

WorkersScope::WorkersScope(WorkerGroup* group) : m_before(t_current) { t_current = group; }

WorkersScope::~WorkersScope() { t_current = m_before; }

DetectionWorkers::DetectionWorkers(std::int32_t threads)
    : m_group(threads > 1 ? AcquireWorkerGroup(threads) : nullptr), m_before(t_current) {
    t_current = m_group;
}

DetectionWorkers::~DetectionWorkers() {
    t_current = m_before;
    ReleaseWorkerGroup(m_group);
}

void RunParts(WorkerGroup* group, std::int32_t parts, PartFunction fn, void* context) {
    if (group != nullptr) {
        group->Run(parts, fn, context);
        return;
    }
    for (std::int32_t p = 0; p < parts; ++p) fn(context, p);
}

void RowBand(std::int32_t rows, std::int32_t parts, std::int32_t part, std::int32_t* first,
             std::int32_t* end) {
    const std::int32_t n = std::max(parts, 1);
    const std::int32_t base = rows / n;
    const std::int32_t extra = rows % n;
    *first = part * base + std::min(part, extra);
    *end = *first + base + (part < extra ? 1 : 0);
}
