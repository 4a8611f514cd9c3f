// Steps of the component labeling that its fast form and its straightforward
// form (AutoCrop/reference/) share: the row lists of labels, the record of a
// label, the relabelling inside a component's box, the erasure of a small
// component that has ended and the merge of two components. The label map is
// width x height, rows packed, index y * width + x.
#ifndef KEL_AUTOCROP_REGIONS_LABELSTEPS_H
#define KEL_AUTOCROP_REGIONS_LABELSTEPS_H

#include <cstddef>
#include <cstdint>

#include "AutoCrop/regions/Regions.h"

// Components smaller than this are erased once they can no longer grow.
constexpr std::int32_t kMinComponentPixels = 80;

// The labels present in one row, distinct, in the order they were added; room
// for one label per column.
struct RowList {
    std::uint32_t* labels;
    std::size_t count;
};

// Whether label is on the list, looked up from the latest entry back.
inline bool Contains(const RowList& list, std::uint32_t label) {
    for (std::size_t i = list.count; i > 0; --i)
        if (list.labels[i - 1] == label) return true;
    return false;
}

// Removes the first occurrence; the last entry moves into its place. Nothing
// when label is not on the list.
inline void Remove(RowList* list, std::uint32_t label) {
    for (std::size_t i = 0; i < list->count; ++i) {
        if (list->labels[i] == label) {
            list->labels[i] = list->labels[list->count - 1];
            --list->count;
            return;
        }
    }
}

// The record of a label the table handed out (labels start at 1).
inline ComponentRecord* RecordOf(ComponentTable* table, std::uint32_t label) {
    return &table->records[label - 1];
}

// Rewrites every entry equal to from inside [minX, endX) x [minY, endY) of box
// to to; the box lies inside the label map.
inline void Relabel(std::uint32_t* labelMap, std::size_t width, const ComponentRecord& box,
                    std::uint32_t from, std::uint32_t to) {
    const std::size_t minX = static_cast<std::size_t>(box.minX);
    const std::size_t endX = static_cast<std::size_t>(box.endX);
    const std::size_t endY = static_cast<std::size_t>(box.endY);
    for (std::size_t y = static_cast<std::size_t>(box.minY); y < endY; ++y) {
        std::uint32_t* row = labelMap + y * width;
        for (std::size_t x = minX; x < endX; ++x)
            if (row[x] == from) row[x] = to;
    }
}

// Erases a component that has ended, when it is too small to keep: its pixels
// become 0 and its record goes back to the table.
inline void DropIfSmall(std::uint32_t label, std::uint32_t* labelMap, std::size_t width,
                        ComponentTable* table) {
    ComponentRecord* record = RecordOf(table, label);
    if (record->pixelCount >= kMinComponentPixels) return;
    Relabel(labelMap, width, *record, label, 0);
    ReleaseComponentRecord(record, table);
}

// Merges the components of the current pixel (cur) and of a neighbour (other):
// the one with fewer pixels is relabelled inside its own box, cur survives a
// tie; the survivor takes the pixel count and the union box, the absorbed
// label leaves both row lists and its record goes back to the table.
inline void Merge(std::uint32_t cur, std::uint32_t other, std::uint32_t* labelMap,
                  std::size_t width, ComponentTable* table, RowList* current, RowList* previous) {
    ComponentRecord* curRecord = RecordOf(table, cur);
    ComponentRecord* otherRecord = RecordOf(table, other);
    const bool curSurvives = curRecord->pixelCount >= otherRecord->pixelCount;
    ComponentRecord* survivor = curSurvives ? curRecord : otherRecord;
    ComponentRecord* absorbed = curSurvives ? otherRecord : curRecord;
    const std::uint32_t absorbedLabel = absorbed->label;
    Relabel(labelMap, width, *absorbed, absorbedLabel, survivor->label);
    survivor->pixelCount += absorbed->pixelCount;
    if (absorbed->minX < survivor->minX) survivor->minX = absorbed->minX;
    if (absorbed->minY < survivor->minY) survivor->minY = absorbed->minY;
    if (absorbed->endX > survivor->endX) survivor->endX = absorbed->endX;
    if (absorbed->endY > survivor->endY) survivor->endY = absorbed->endY;
    Remove(current, absorbedLabel);
    Remove(previous, absorbedLabel);
    ReleaseComponentRecord(absorbed, table);
}

#endif  // KEL_AUTOCROP_REGIONS_LABELSTEPS_H
