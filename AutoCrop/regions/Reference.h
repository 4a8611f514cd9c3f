// The straightforward forms of the region stages that have a faster one. Each
// gives exactly the results of the stage it stands beside (same label map, same
// table, same records); they are kept for the differential tests and for
// DetectCropRectReference.
#ifndef KEL_AUTOCROP_REGIONS_REFERENCE_H
#define KEL_AUTOCROP_REGIONS_REFERENCE_H

#include <cstdint>

#include "AutoCrop/regions/Regions.h"

// LabelComponents as the raster pass describes it, pixel by pixel.
bool LabelComponentsReference(const std::uint8_t* image, std::int32_t width, std::int32_t height,
                              std::uint32_t* labelMap, ComponentTable* table);

#endif  // KEL_AUTOCROP_REGIONS_REFERENCE_H
