// What the differential tests compare of a whole detection run: its status,
// its bounds and everything the debug sink hears, in order (the text lines,
// and a digest of every image, label map and region table it is shown), plus
// the small deterministic generator their random fixtures come from.
#ifndef KEL_TESTS_SUPPORT_RUNCAPTURE_H
#define KEL_TESTS_SUPPORT_RUNCAPTURE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "AutoCrop/pipeline/Pipeline.h"
#include "AutoCrop/reference/Reference.h"
#include "tools/scangen/ScanGenerator.h"

namespace runcapture {

struct Random {
    std::uint64_t state;
    std::uint32_t Next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33);
    }
    std::int32_t Int(std::int32_t lo, std::int32_t hi) {
        return lo + static_cast<std::int32_t>(Next() % static_cast<std::uint32_t>(hi - lo + 1));
    }
};

inline std::size_t Size(std::int32_t w, std::int32_t h) {
    return static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
}

// FNV-1a over the bytes.
inline std::string Digest(const void* data, std::size_t bytes) {
    std::uint64_t h = 1469598103934665603ull;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    char s[32];
    std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(h));
    return s;
}

struct Capture {
    std::vector<std::string> lines;
};

inline void OnText(void* user, const char* line) {
    static_cast<Capture*>(user)->lines.push_back(line);
}
inline void OnImage(void* user, const char* label, const std::uint8_t* pixels, std::int32_t w,
                    std::int32_t h) {
    static_cast<Capture*>(user)->lines.push_back(std::string("image ") + label + " " +
                                                 Digest(pixels, Size(w, h)));
}
inline void OnLabels(void* user, const char* label, const std::uint32_t* labels, std::int32_t w,
                     std::int32_t h) {
    static_cast<Capture*>(user)->lines.push_back(std::string("labels ") + label + " " +
                                                 Digest(labels, Size(w, h) * 4));
}
inline void OnRegions(void* user, const char* label, const RegionRecord* regions, std::int32_t n,
                      const std::uint8_t* working, std::int32_t w, std::int32_t h) {
    static_cast<Capture*>(user)->lines.push_back(
        std::string("regions ") + label + " " +
        Digest(regions, static_cast<std::size_t>(n) * sizeof(RegionRecord)) + " " +
        Digest(working, Size(w, h)));
}

struct RunResult {
    std::int32_t status = 0;
    std::uint32_t bounds[4] = {12345, 12345, 12345, 12345};
    Capture capture;
};

// One whole run of the scan with a 2 mm margin, the fast driver or the
// straightforward one (every stage in its straightforward form).
inline RunResult CaptureRun(const Scan& scan, bool reference) {
    RunResult r;
    DebugSink sink{&r.capture, OnText, OnImage, OnLabels, OnRegions};
    const AutoCropParams params = MakeAutoCropParams(scan.dpi, 2.0);
    const std::uint32_t w = static_cast<std::uint32_t>(scan.width);
    const std::uint32_t h = static_cast<std::uint32_t>(scan.height);
    r.status = reference ? DetectCropRectReference(scan.pixels.data(), w, h, scan.channels * 8,
                                                   &params, r.bounds, &sink)
                         : DetectCropRect(scan.pixels.data(), w, h, scan.channels * 8, &params,
                                          r.bounds, &sink);
    return r;
}

// The same status, bounds and every line the sink heard; the first line that
// differs is named.
inline void ExpectSameRun(const RunResult& got, const RunResult& want, const std::string& what) {
    ASSERT_EQ(got.status, want.status) << what;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(got.bounds[i], want.bounds[i]) << what;
    const std::vector<std::string>& a = got.capture.lines;
    const std::vector<std::string>& b = want.capture.lines;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        ASSERT_EQ(a[i], b[i]) << what << "\nline " << i;
    ASSERT_EQ(a.size(), b.size()) << what;
}

}  // namespace runcapture

#endif  // KEL_TESTS_SUPPORT_RUNCAPTURE_H
