// Border-band detectors: find the band of edge pixels that the scan's border
// leaves along one side of the edge map, and the blank margin before it.
#include <cstddef>
#include <cstdint>

#include "AutoCrop/pipeline/Types.h"
#include "AutoCrop/prepare/Prepare.h"

namespace {

constexpr std::int32_t kLines = 100;   // lines examined from the side
constexpr std::int32_t kBlankRun = 5;  // blank lines that end the band
constexpr std::uint8_t kEdge = 0;

enum class Profile { EdgeCount, FirstEdge, LastEdgeGap };

// How one detector sees the map: line i starts at first + i * lineStep and its
// position p is at that start + p * posStep (steps may be negative for the
// mirrored sides, hence the signed arithmetic).
struct Orientation {
    std::int64_t first;
    std::int64_t lineStep;
    std::int64_t posStep;
    std::int32_t lineCount;  // lines inside the image
    std::int32_t length;     // L
    Profile skip;            // blank-line profile
    Profile searchB;
    Profile searchC;
    bool searchFromOffset;  // searches B and C start at line s, else at line 0
};

struct Profiles {
    std::uint32_t edgeCount[kLines];
    std::uint32_t firstEdge[kLines];
    std::uint32_t lastEdgeGap[kLines];

    const std::uint32_t* Of(Profile p) const {
        switch (p) {
            case Profile::EdgeCount:
                return edgeCount;
            case Profile::FirstEdge:
                return firstEdge;
            case Profile::LastEdgeGap:
                break;
        }
        return lastEdgeGap;
    }
};

void ScanLines(const std::uint8_t* edgeMap, const Orientation& o, std::int64_t depth,
               Profiles* out) {
    const std::int64_t length = o.length;
    const std::uint32_t none = static_cast<std::uint32_t>(o.length);
    for (std::int32_t i = 0; i < kLines; ++i) {
        out->edgeCount[i] = 0;
        out->firstEdge[i] = none;
        out->lastEdgeGap[i] = none;
        if (i >= o.lineCount) continue;  // beyond the image: never read
        const std::int64_t start = o.first + i * o.lineStep;
        auto at = [&](std::int64_t p) {
            return edgeMap[static_cast<std::size_t>(start + p * o.posStep)];
        };
        // A line no longer than depth scans nothing.
        for (std::int64_t p = depth < 0 ? 0 : depth; p < length; ++p) {
            if (at(p) != kEdge) continue;
            if (out->edgeCount[i] == 0) out->firstEdge[i] = static_cast<std::uint32_t>(p);
            ++out->edgeCount[i];
        }
        const std::int64_t last = length - 1 - depth;
        for (std::int64_t p = last < length - 1 ? last : length - 1; p >= 0; --p) {
            if (at(p) != kEdge) continue;
            out->lastEdgeGap[i] = static_cast<std::uint32_t>(length - 1 - p);
            break;
        }
    }
}

// The value list of a profile over the unmarked lines s .. 99, largest value
// first; lines of value 0 stay out. Returns the two class means, m1 belonging
// to the larger values.
struct ValueList {
    std::uint32_t values[kLines];
    std::uint32_t counts[kLines];
    std::uint32_t n;
};

void BuildValueList(const std::uint32_t* profile, std::int32_t s, bool used[kLines],
                    ValueList* list) {
    list->n = 0;
    for (;;) {
        // With every line marked the largest value is 0: the list is complete.
        std::uint32_t largest = 0;
        for (std::int32_t i = s; i < kLines; ++i)
            if (!used[i] && profile[i] > largest) largest = profile[i];
        if (largest == 0) return;
        std::uint32_t count = 0;
        for (std::int32_t i = s; i < kLines; ++i) {
            if (used[i] || profile[i] != largest) continue;
            used[i] = true;
            ++count;
        }
        list->values[list->n] = largest;
        list->counts[list->n] = count;
        ++list->n;
    }
}

void ClearMarks(bool used[kLines]) {
    for (std::int32_t i = 0; i < kLines; ++i) used[i] = false;
}

std::int64_t AbsDiff(std::uint32_t a, std::uint32_t b) {
    return a > b ? static_cast<std::int64_t>(a - b) : static_cast<std::int64_t>(b - a);
}

// Searches B and C: the first line near the border where the profile jumps from
// band values (below the threshold) to margin values (above it). Returns the
// line, or -1 when the split is too narrow or no jump is found.
std::int32_t FindJump(const std::uint32_t* profile, std::int32_t s, std::int32_t from,
                      std::int32_t end, std::int64_t depth, bool used[kLines]) {
    ValueList list;
    BuildValueList(profile, s, used, &list);
    const ClassMeans m = SplitTwoClasses(list.values, list.counts, list.n);
    ClearMarks(used);
    if (AbsDiff(m.first, m.second) < depth) return -1;

    // The mean over every line s .. 99, the lines of value 0 included.
    double sum = 0.0;
    for (std::uint32_t k = 0; k < list.n; ++k)
        sum += static_cast<double>(list.values[k]) * static_cast<double>(list.counts[k]);
    const std::int32_t lines = kLines - s;
    const double mean = lines > 0 ? sum / static_cast<double>(lines) : 0.0;
    const std::int64_t a = TruncateToInt32(mean);
    const std::int64_t larger = m.first > m.second ? m.first : m.second;
    const std::int64_t threshold = larger - (larger - a) / 2;

    // A value equal to the threshold belongs to neither side of the jump.
    bool seen = false;
    for (std::int32_t i = from; i < end; ++i) {
        const std::int64_t v = profile[i];
        if (v < threshold) {
            seen = true;
        } else if (v > threshold && seen) {
            return i;
        }
    }
    return -1;
}

std::int32_t FindBand(const std::uint8_t* edgeMap, const Orientation& o, std::int32_t depth,
                      std::int32_t* edgeOffset) {
    Profiles profiles;
    ScanLines(edgeMap, o, depth, &profiles);
    const std::uint32_t none = static_cast<std::uint32_t>(o.length);
    bool used[kLines] = {};

    // Blank lines at the border: the edge offset.
    const std::uint32_t* skip = profiles.Of(o.skip);
    std::int32_t s = 0;
    while (s < kLines && skip[s] == none) used[s++] = true;

    // The first run of 5 lines without any edge pixel past depth.
    std::int32_t band = -1;
    std::int32_t run = 0;
    for (std::int32_t i = s; i < kLines; ++i) {
        run = profiles.firstEdge[i] == none ? run + 1 : 0;
        if (run == kBlankRun) {
            band = i + 1 - kBlankRun;
            break;
        }
    }

    // The searches look no further than depth lines, and never past line 99.
    const std::int32_t end = depth < kLines ? depth : kLines;

    // Search A: the first line whose edge count falls to the sparse class.
    std::int32_t countLine = -1;
    {
        ValueList list;
        BuildValueList(profiles.edgeCount, s, used, &list);
        const ClassMeans m = SplitTwoClasses(list.values, list.counts, list.n);
        ClearMarks(used);
        const std::int64_t low = m.first < m.second ? m.first : m.second;
        const std::int64_t floorValue = low + AbsDiff(m.first, m.second) / 4;
        for (std::int32_t i = s; i < end; ++i) {
            if (static_cast<std::int64_t>(profiles.edgeCount[i]) < floorValue) {
                countLine = i;
                break;
            }
        }
    }

    const std::int32_t from = o.searchFromOffset ? s : 0;
    const std::int32_t lineB = FindJump(profiles.Of(o.searchB), s, from, end, depth, used);
    if (lineB >= 0) band = lineB;
    const std::int32_t lineC = FindJump(profiles.Of(o.searchC), s, from, end, depth, used);
    if (lineC >= 0 && band < lineC) band = lineC;

    if (band > depth) band = 0;
    if (band != -1 && countLine != -1 && band < countLine) band = countLine;
    if (edgeOffset != nullptr) *edgeOffset = s;
    return band;
}

std::int32_t Positive(std::int32_t v) { return v > 0 ? v : 0; }

}  // namespace

std::int32_t FindTopBand(const std::uint8_t* edgeMap, std::int32_t width, std::int32_t height,
                         std::int32_t depth, std::int32_t* edgeOffset) {
    const std::int32_t w = Positive(width);
    const Orientation o{0,
                        w,
                        1,
                        w > 0 ? Positive(height) : 0,
                        w,
                        Profile::LastEdgeGap,
                        Profile::LastEdgeGap,
                        Profile::FirstEdge,
                        true};
    return FindBand(edgeMap, o, depth, edgeOffset);
}

std::int32_t FindBottomBand(const std::uint8_t* edgeMap, std::int32_t width, std::int32_t height,
                            std::int32_t depth, std::int32_t* edgeOffset) {
    const std::int32_t w = Positive(width);
    const std::int32_t h = w > 0 ? Positive(height) : 0;
    const Orientation o{static_cast<std::int64_t>(h - 1) * w,
                        -static_cast<std::int64_t>(w),
                        1,
                        h,
                        w,
                        Profile::LastEdgeGap,
                        Profile::LastEdgeGap,
                        Profile::FirstEdge,
                        false};
    return FindBand(edgeMap, o, depth, edgeOffset);
}

std::int32_t FindLeftBand(const std::uint8_t* edgeMap, std::int32_t width, std::int32_t height,
                          std::int32_t depth, std::int32_t* edgeOffset) {
    const std::int32_t h = Positive(height);
    const Orientation o{0,
                        1,
                        Positive(width),
                        h > 0 ? Positive(width) : 0,
                        h,
                        Profile::FirstEdge,
                        Profile::FirstEdge,
                        Profile::LastEdgeGap,
                        true};
    return FindBand(edgeMap, o, depth, edgeOffset);
}

std::int32_t FindRightBand(const std::uint8_t* edgeMap, std::int32_t width, std::int32_t height,
                           std::int32_t depth, std::int32_t* edgeOffset) {
    const std::int32_t w = Positive(width);
    const std::int32_t h = Positive(height);
    const Orientation o{static_cast<std::int64_t>(w) - 1,
                        -1,
                        w,
                        h > 0 ? w : 0,
                        h,
                        Profile::FirstEdge,
                        Profile::FirstEdge,
                        Profile::LastEdgeGap,
                        true};
    return FindBand(edgeMap, o, depth, edgeOffset);
}
