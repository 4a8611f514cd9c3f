// The region table: one record per kept component, sorted by descending box
// area, with the small regions at its end dropped or merged into a neighbour.
#include "AutoCrop/pipeline/Pipeline.h"
#include "AutoCrop/pipeline/Primitives.h"
#include "AutoCrop/regions/Regions.h"

namespace {

constexpr std::uint32_t kInitialComponents = 300;
constexpr double kNearCornerLimit = 20.0;

void FillFromComponent(const ComponentRecord& c, std::int32_t width, std::int32_t height,
                       RegionRecord* r) {
    // The component's exclusive ends, but never beyond the last column and row.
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
    UpdateBoxFigures(r);
    r->state = Unfitted;
    r->label = c.label;
}

}  // namespace

std::int32_t FindSmallRegionTarget(const RegionRecord* regions, std::int32_t n, std::int32_t idx,
                                   std::int32_t width, std::int32_t height) {
    const RegionRecord& s = regions[idx];
    const double side = static_cast<double>(Max32(width, height));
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
        if (CloserCorners(s, r, &best)) target = j;
        if (best < kNearCornerLimit) return target;
    }
    return -1;
}

namespace {

// Source into target: the union box, the source's pixels relabelled (each one
// counted into the target's pixels), the box figures; the source is Removed,
// the target keeps its state. The relabelling reads only the source's own box:
// every pixel holding the source's label lies inside it (the component's
// bounding box, grown by each region merged into it, whose pixels lay inside
// that region's box), so the union box holds no further one. The
// straightforward form reads the whole union box.
void MergeInto(RegionRecord* regions, std::int32_t source, std::int32_t target,
               std::uint32_t* labelMap, std::int32_t width, std::int32_t height) {
    RegionRecord& s = regions[source];
    RegionRecord& t = regions[target];
    UniteBoxes(&t, s);
    t.boxArea = BoxArea(t);
    s.state = Removed;
    t.pixelCount +=
        static_cast<std::int32_t>(RelabelInBox(labelMap, width, height, s, s.label, t.label));
    CentreFromBox(&t);
}

}  // namespace

bool StartRegionTable(std::int32_t width, std::int32_t height, Buffer<std::uint32_t>& labelMap,
                      ComponentTable* components) {
    labelMap = AllocArray<std::uint32_t>(static_cast<std::int64_t>(width) * height);
    if (!labelMap) return false;
    return InitComponentTable(components, kInitialComponents);
}

std::int32_t SortedRegionsFromComponents(ComponentTable* components, std::int32_t width,
                                         std::int32_t height, Buffer<RegionRecord>& regions,
                                         std::int32_t* count) {
    *count = 0;
    std::int32_t n = 0;
    Buffer<RegionRecord> unsorted;
    {
        const ComponentTable& table = *components;
        for (std::uint32_t i = 0; i < table.recordsUsed; ++i)
            if (table.records[i].pixelCount != 0) ++n;
        unsorted = AllocArray<RegionRecord>(n);
        if (!unsorted) return -1;
        std::int32_t next = 0;
        for (std::uint32_t i = 0; i < table.recordsUsed; ++i)
            if (table.records[i].pixelCount != 0)
                FillFromComponent(table.records[i], width, height, &unsorted[next++]);
    }
    FreeComponentTable(components);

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

    *count = n;
    return 1;
}

void MergeSmallTableRegions(RegionRecord* regions, std::int32_t n, std::uint32_t* labelMap,
                            std::int32_t width, std::int32_t height) {
    // From the end of the table; region 0 is never visited.
    for (std::int32_t idx = n - 1; idx >= 1 && regions[idx].boxArea < kSmallRegionStopArea; --idx) {
        if (regions[idx].boxArea < kSmallRegionDropArea) {
            regions[idx].state = Removed;
            continue;
        }
        const std::int32_t target = FindSmallRegionTarget(regions, n, idx, width, height);
        if (target >= 0) MergeInto(regions, idx, target, labelMap, width, height);
    }
}

std::int32_t RegionTableFromComponents(ComponentTable* components, std::int32_t width,
                                       std::int32_t height, std::uint32_t* labelMap,
                                       Buffer<RegionRecord>& regions, std::int32_t* count) {
    if (SortedRegionsFromComponents(components, width, height, regions, count) != 1) return -1;
    MergeSmallTableRegions(regions.get(), *count, labelMap, width, height);
    return 1;
}

std::int32_t BuildRegionTable(const std::uint8_t* foreground, std::int32_t width,
                              std::int32_t height, Buffer<std::uint32_t>& labelMap,
                              Buffer<RegionRecord>& regions, std::int32_t* count) {
    *count = 0;
    ComponentTableOwner components;
    if (!StartRegionTable(width, height, labelMap, &components.table)) return -1;
    if (!LabelComponents(foreground, width, height, labelMap.get(), &components.table)) return -1;
    return RegionTableFromComponents(&components.table, width, height, labelMap.get(), regions,
                                     count);
}
