// kel_AutoCrop: the worker threads of the detection.
//
// One process-wide setting says on how many threads one detection
// (CImageAutoCrop::Apply, kel::FindItems) may spread its work. The default is
// 1: everything runs on the caller's thread alone, as it always has. The
// environment variable KEL_THREADS, read once when the setting is first used,
// gives another default (a whole number; anything else counts as 1).
//
// Results are the same for every setting: the work is split into parts whose
// results are combined in a fixed order. Each running detection has its own
// threads, started for it and ended with it, so detections on separate
// threads never wait for one another; with N of them running at once and a
// setting of T, up to N x T threads run.
#ifndef KEL_AUTOCROP_THREADS_H
#define KEL_AUTOCROP_THREADS_H

// Exported from the shared library like the native class, without its header
// (the stages include this one).
#if defined(_WIN32)
#define KEL_THREADS_API __declspec(dllexport)
#else
#define KEL_THREADS_API __attribute__((visibility("default")))
#endif

namespace kel {

// The largest setting; larger requests are cut to it.
constexpr int kMaxDetectionThreads = 64;

// Sets the threads of every detection that starts after the call, the
// caller's thread included: n < 1 counts as 1, n > kMaxDetectionThreads as
// kMaxDetectionThreads. Safe to call from any thread at any time; a detection
// already running keeps the number it started with. When the system refuses
// to start a thread, the detection runs on the threads it has (at least the
// caller's). Nothing is thrown.
KEL_THREADS_API void SetDetectionThreads(int n);

// The current setting, 1 ... kMaxDetectionThreads.
KEL_THREADS_API int DetectionThreads();

}  // namespace kel

#endif  // KEL_AUTOCROP_THREADS_H
