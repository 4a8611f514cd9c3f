// Component labeling: one raster pass with 8-connectivity, provisional labels
// merged on the spot inside the absorbed component's box, and components under
// 80 pixels erased as soon as a row passes without touching them. The component
// table hands out records through a free-label stack and doubles when full.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "AutoCrop/pipeline/Types.h"
#include "AutoCrop/regions/LabelSteps.h"
#include "AutoCrop/regions/Regions.h"

namespace {

// Allocates the two arrays of a table with capacity entries each; on success the
// caller takes both, on failure neither is left allocated.
bool AllocateTableArrays(std::uint32_t capacity, std::uint32_t** freeLabels,
                         ComponentRecord** records) {
    Buffer<std::uint32_t> labels = AllocArray<std::uint32_t>(capacity, false);
    Buffer<ComponentRecord> recs = AllocArray<ComponentRecord>(capacity, false);
    if (!labels || !recs) return false;
    *freeLabels = labels.release();
    *records = recs.release();
    return true;
}

// Doubles both arrays, keeping the free labels and the records handed out so far.
bool GrowComponentTable(ComponentTable* table) {
    std::uint64_t wanted = static_cast<std::uint64_t>(table->freeCapacity) * 2u;
    // A table set up with no room at all still has to be able to hand out one record.
    if (wanted == 0) wanted = 1;
    if (wanted > UINT32_MAX) return false;
    const std::uint32_t capacity = static_cast<std::uint32_t>(wanted);
    std::uint32_t* freeLabels = nullptr;
    ComponentRecord* records = nullptr;
    if (!AllocateTableArrays(capacity, &freeLabels, &records)) return false;
    if (table->freeCount != 0)
        std::memcpy(freeLabels, table->freeLabels,
                    static_cast<std::size_t>(table->freeCount) * sizeof(std::uint32_t));
    if (table->recordsUsed != 0)
        std::memcpy(records, table->records,
                    static_cast<std::size_t>(table->recordsUsed) * sizeof(ComponentRecord));
    std::free(table->freeLabels);
    std::free(table->records);
    table->freeLabels = freeLabels;
    table->records = records;
    table->freeCapacity = capacity;
    table->recordCapacity = capacity;
    return true;
}

}  // namespace

bool InitComponentTable(ComponentTable* table, std::uint32_t capacity) {
    *table = ComponentTable{};
    Buffer<std::uint32_t> labels = AllocArray<std::uint32_t>(capacity, false);
    Buffer<ComponentRecord> records = AllocArray<ComponentRecord>(capacity, false);
    // Whatever was allocated stays with the table, for FreeComponentTable.
    table->freeLabels = labels.release();
    table->records = records.release();
    if (table->freeLabels == nullptr || table->records == nullptr) return false;
    table->freeCapacity = capacity;
    table->recordCapacity = capacity;
    return true;
}

void FreeComponentTable(ComponentTable* table) {
    std::free(table->freeLabels);
    std::free(table->records);
    *table = ComponentTable{};
}

ComponentRecord* AcquireComponentRecord(ComponentTable* table) {
    if (table->freeCount > 0) {
        --table->freeCount;
        return RecordOf(table, table->freeLabels[table->freeCount]);
    }
    if (table->recordsUsed >= table->recordCapacity && !GrowComponentTable(table)) return nullptr;
    ComponentRecord* record = &table->records[table->recordsUsed];
    *record = ComponentRecord{};
    record->label = table->recordsUsed + 1;
    ++table->recordsUsed;
    return record;
}

void ReleaseComponentRecord(ComponentRecord* record, ComponentTable* table) {
    record->pixelCount = 0;
    record->reserved[0] = -1;
    record->reserved[1] = -1;
    record->minX = 0;
    record->minY = 0;
    record->endX = 0;
    record->endY = 0;
    table->freeLabels[table->freeCount] = record->label;
    ++table->freeCount;
}

// The raster pass. After each pixel every label in the current row up to it is
// on the row's list. A pixel that ends with the label its left neighbour had
// before the pixel was taken needs no look-up: that label was on the list, and
// a merge takes a label off only when it is absorbed, after which the pixel
// carries the survivor (a released label is not handed out again within the
// pixel). So the pass skips the look-up there, and finds the next foreground
// pixel of a row with memchr; neither changes anything else. The
// straightforward form (reference/) visits every pixel and looks every label up.
bool LabelComponents(const std::uint8_t* image, std::int32_t width, std::int32_t height,
                     std::uint32_t* labelMap, ComponentTable* table) {
    Buffer<std::uint32_t> listA = AllocArray<std::uint32_t>(width, false);
    Buffer<std::uint32_t> listB = AllocArray<std::uint32_t>(width, false);
    if (!listA || !listB) return false;

    RowList current{listA.get(), 0};
    RowList previous{listB.get(), 0};
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = height > 0 ? static_cast<std::size_t>(height) : 0;

    // Row 0, column 0 and the last column are never visited, so every neighbour
    // read below stays inside the image.
    for (std::size_t y = 1; y < h; ++y) {
        RowList finished = current;
        current = RowList{previous.labels, 0};
        previous = finished;

        const std::uint8_t* imageRow = image + y * w;
        std::uint32_t* row = labelMap + y * w;
        std::uint32_t* above = row - w;
        for (std::size_t x = 1; x + 1 < w; ++x) {
            if (imageRow[x] != 0) {
                // The pass jumps over the background to the next foreground pixel.
                const void* next = std::memchr(imageRow + x, 0, w - 1 - x);
                if (next == nullptr) break;
                x = static_cast<std::size_t>(static_cast<const std::uint8_t*>(next) - imageRow);
            }
            const std::uint32_t left = row[x - 1];
            std::uint32_t* const neighbours[4] = {&row[x - 1], &above[x - 1], &above[x],
                                                  &above[x + 1]};
            std::size_t found = 0;
            while (found < 4 && *neighbours[found] == 0) ++found;
            const std::int32_t px = static_cast<std::int32_t>(x);
            const std::int32_t py = static_cast<std::int32_t>(y);
            if (found < 4) {
                const std::uint32_t label = *neighbours[found];
                row[x] = label;
                ComponentRecord* record = RecordOf(table, label);
                ++record->pixelCount;
                if (px < record->minX) record->minX = px;
                if (py < record->minY) record->minY = py;
                if (record->endX <= px) record->endX = px + 1;
                if (record->endY <= py) record->endY = py + 1;
                for (std::size_t k = found + 1; k < 4; ++k) {
                    const std::uint32_t cur = row[x];
                    const std::uint32_t other = *neighbours[k];
                    if (other != 0 && other != cur)
                        Merge(cur, other, labelMap, w, table, &current, &previous);
                }
            } else {
                ComponentRecord* record = AcquireComponentRecord(table);
                if (record == nullptr) return false;
                row[x] = record->label;
                record->pixelCount = 1;
                record->minX = px;
                record->minY = py;
                record->endX = px + 1;
                record->endY = py + 1;
            }
            if (left != 0 && row[x] == left) continue;
            if (!Contains(current, row[x])) current.labels[current.count++] = row[x];
        }

        // A component of the previous row with no pixel in this one has ended.
        for (std::size_t i = 0; i < previous.count; ++i)
            if (!Contains(current, previous.labels[i]))
                DropIfSmall(previous.labels[i], labelMap, w, table);
    }

    for (std::size_t i = 0; i < current.count; ++i)
        DropIfSmall(current.labels[i], labelMap, w, table);
    return true;
}
