#include "AutoCrop/Threads.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace {

std::atomic<int> g_threads{1};
std::once_flag g_fromEnvironment;

int Clamp(long n) {
    if (n < 1) return 1;
    if (n > kel::kMaxDetectionThreads) return kel::kMaxDetectionThreads;
    return static_cast<int>(n);
}

// KEL_THREADS as the default: a whole decimal number, surrounding blanks
// allowed; anything else (empty, "four", "4x") leaves the default of 1.
void ReadEnvironment() {
    const char* text = std::getenv("KEL_THREADS");
    if (text == nullptr) return;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    if (end == text) return;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0') return;
    if (errno == ERANGE) {
        g_threads.store(n > 0 ? kel::kMaxDetectionThreads : 1);
        return;
    }
    g_threads.store(Clamp(n));
}

}  // namespace

namespace kel {

void SetDetectionThreads(int n) {
    // The environment is read first, so that it never overrides a setting.
    std::call_once(g_fromEnvironment, ReadEnvironment);
    g_threads.store(Clamp(n));
}

int DetectionThreads() {
    std::call_once(g_fromEnvironment, ReadEnvironment);
    return g_threads.load();
}

}  // namespace kel
