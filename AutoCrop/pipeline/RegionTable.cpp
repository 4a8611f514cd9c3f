#include <algorithm>

#include "AutoCrop/pipeline/Pipeline.h"
#include "AutoCrop/regions/Regions.h"
#include "AutoCrop/regions/Reference.h"

namespace {

constexpr std::uint32_t kInitialComponents = 300;
constexpr std::int32_t kStopArea = 5000;
constexpr std::int32_t kDropArea = 70;
constexpr double kNearCornerLimit = 20.0;

// Releases the component table on every exit of the stage.
struct ComponentTableOwner {
    ComponentTable table{};
    ~ComponentTableOwner() { FreeComponentTable(&table); }
};

inline bool InBox(const RegionRecord& r, std::int32_t x, std::int32_t y) {
    return r.cornerX[0] <= x && x <= r.cornerX[1] && r.cornerY[0] <= y && y <= r.cornerY[2];
}

void FillFromComponent(const ComponentRecord& c, std::int32_t width, std::int32_t height,
                       RegionRecord* r) {
    const std::int32_t left = c.minX < 0 ? 0 : c.minX;
    const std::int32_t right = c.endX >= width ? width - 1 : c.endX;
    const std::int32_t top = c.minY < 0 ? 0 : c.minY;
    const std::int32_t bottom = c.endY >= height ? height - 1 : c.endY;
    *r = RegionRecord{};
    r->cornerX[0] = r->cornerX[2] = left;
    r->cornerX[1] = r->cornerX[3] = right;
    r->cornerY[0] = r->cornerY[1] = top;
    r->cornerY[2] = r->cornerY[3] = bottom;
    r->slope = 0.0;
    r->angle = 0.0;
    r->pixelCount = c.pixelCount;
    r->centreX = (right + left) / 2;
    r->centreY = (bottom + top) / 2;
    r->boxArea = (right - left) * (bottom - top);
    r->state = Unfitted;
    r->label = c.label;
}

// The target of small region idx, or -1 when the search does not stop.
std::int32_t FindMergeTarget(const RegionRecord* regions, std::int32_t n, std::int32_t idx,
                             std::int32_t width, std::int32_t height) {
    const RegionRecord& s = regions[idx];
    const double side = static_cast<double>(std::max(width, height));
    double best = side * side;
    std::int32_t target = -1;
    for (std::int32_t j = 0; j < n; ++j) {
        if (j == idx || regions[j].state == Removed) continue;
        const RegionRecord& r = regions[j];
        if (InBox(r, s.centreX, s.centreY)) return j;
        std::int32_t inside = 0;
        for (std::int32_t k = 0; k < 4; ++k)
            if (InBox(s, r.cornerX[k], r.cornerY[k])) ++inside;
        if (inside >= 2) return j;
        for (std::int32_t a = 0; a < 4; ++a)
            for (std::int32_t b = 0; b < 4; ++b) {
                const double d = SquaredDistance32(s.cornerX[a] - r.cornerX[b],
                                                   s.cornerY[a] - r.cornerY[b]);
                if (d < best) {
                    best = d;
                    target = j;
                }
            }
        if (best < kNearCornerLimit) return target;
    }
    return -1;
}

void MergeInto(RegionRecord* regions, std::int32_t source, std::int32_t target,
               std::uint32_t* labelMap, std::int32_t width) {
    RegionRecord& s = regions[source];
    RegionRecord& t = regions[target];
    t.cornerX[0] = t.cornerX[2] = std::min(t.cornerX[0], s.cornerX[0]);
    t.cornerY[0] = t.cornerY[1] = std::min(t.cornerY[0], s.cornerY[0]);
    t.cornerX[1] = t.cornerX[3] = std::max(t.cornerX[1], s.cornerX[1]);
    t.cornerY[2] = t.cornerY[3] = std::max(t.cornerY[2], s.cornerY[2]);
    const std::int32_t left = t.cornerX[0], right = t.cornerX[1];
    const std::int32_t top = t.cornerY[0], bottom = t.cornerY[2];
    t.boxArea = (right - left) * (bottom - top);
    s.state = Removed;
    for (std::int32_t y = top; y < bottom; ++y) {
        std::uint32_t* row = labelMap + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (std::int32_t x = left; x < right; ++x)
            if (row[x] == s.label) {
                row[x] = t.label;
                ++t.pixelCount;
            }
    }
    t.centreX = (right + left) / 2;
    t.centreY = (bottom + top) / 2;
}

}  // namespace

namespace {

std::int32_t BuildTable(const std::uint8_t* foreground, std::int32_t width, std::int32_t height,
                        Buffer<std::uint32_t>& labelMap, Buffer<RegionRecord>& regions,
                        std::int32_t* count, bool reference) {
    *count = 0;
    labelMap = AllocArray<std::uint32_t>(static_cast<std::int64_t>(width) * height);
    if (!labelMap) return -1;
    std::int32_t n = 0;
    Buffer<RegionRecord> unsorted;
    {
        ComponentTableOwner components;
        if (!InitComponentTable(&components.table, kInitialComponents)) return -1;
        const bool labelled =
            reference ? LabelComponentsReference(foreground, width, height, labelMap.get(),
                                                 &components.table)
                      : LabelComponents(foreground, width, height, labelMap.get(),
                                        &components.table);
        if (!labelled) return -1;
        const ComponentTable& table = components.table;
        for (std::uint32_t i = 0; i < table.recordsUsed; ++i)
            if (table.records[i].pixelCount != 0) ++n;
        unsorted = AllocArray<RegionRecord>(n);
        if (!unsorted) return -1;
        std::int32_t next = 0;
        for (std::uint32_t i = 0; i < table.recordsUsed; ++i)
            if (table.records[i].pixelCount != 0)
                FillFromComponent(table.records[i], width, height, &unsorted[next++]);
    }

    // Selection by descending box area; the first of equal areas is taken first,
    // so ties keep the component-table order.
    regions = AllocArray<RegionRecord>(n);
    Buffer<std::uint8_t> taken = AllocArray<std::uint8_t>(n);
    if (!regions || !taken) return -1;
    for (std::int32_t slot = 0; slot < n; ++slot) {
        std::int32_t pick = -1;
        for (std::int32_t i = 0; i < n; ++i)
            if (!taken[i] && (pick < 0 || unsorted[i].boxArea > unsorted[pick].boxArea)) pick = i;
        taken[pick] = 1;
        regions[slot] = unsorted[pick];
    }
    unsorted.reset();
    taken.reset();

    // Small regions, from the end of the table; region 0 is never visited.
    RegionRecord* table = regions.get();
    for (std::int32_t idx = n - 1; idx >= 1 && table[idx].boxArea < kStopArea; --idx) {
        if (table[idx].boxArea < kDropArea) {
            table[idx].state = Removed;
            continue;
        }
        const std::int32_t target = FindMergeTarget(table, n, idx, width, height);
        if (target >= 0) MergeInto(table, idx, target, labelMap.get(), width);
    }
    *count = n;
    return 1;
}

}  // namespace

std::int32_t BuildRegionTable(const std::uint8_t* foreground, std::int32_t width,
                              std::int32_t height, Buffer<std::uint32_t>& labelMap,
                              Buffer<RegionRecord>& regions, std::int32_t* count) {
    return BuildTable(foreground, width, height, labelMap, regions, count, false);
}

std::int32_t BuildRegionTableReference(const std::uint8_t* foreground, std::int32_t width,
                                       std::int32_t height, Buffer<std::uint32_t>& labelMap,
                                       Buffer<RegionRecord>& regions, std::int32_t* count) {
    return BuildTable(foreground, width, height, labelMap, regions, count, true);
}
