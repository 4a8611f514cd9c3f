// The lid's surface fit, shared by the lid estimated from the scan's border
// (Lid.cpp) and the lid seen in the gaps between items (GapLid.cpp): each
// cuts what it takes for lid into segments, one sample per segment, and one
// robust fit makes the lid model of the samples. Internal to the items
// stages.
#ifndef KEL_AUTOCROP_ITEMS_LIDFIT_H
#define KEL_AUTOCROP_ITEMS_LIDFIT_H

#include <cstddef>
#include <cstdint>

#include "AutoCrop/items/ItemsStages.h"

namespace kel {
namespace items {

// A sample of the lid covers a segment of about this many millimetres.
constexpr double kSegmentMm = 25.0;
// Pixels within this many grey levels of a segment's mode belong to it.
constexpr std::int32_t kModeWindow = 3;

// One segment's sample of the lid.
struct Sample {
    double x, y;      // working coordinates of the segment's centre
    double value[3];  // mean of the pixels near the mode, per channel
    double luma;
    double sigma;  // noise around the mode
    bool reliable;
};

// Samples side by side.
struct SampleSpan {
    const Sample* data;
    std::size_t count;
    std::size_t size() const { return count; }
    const Sample& operator[](std::size_t i) const { return data[i]; }
    const Sample* begin() const { return data; }
    const Sample* end() const { return data + count; }
};

// The grey level of a working pixel of channels bytes (1 or 3): its one
// channel, or the mean of the three rounded to the nearest level.
inline std::int32_t Luma(const std::uint8_t* p, std::int32_t channels) {
    if (channels == 1) return p[0];
    return (p[0] + p[1] + p[2] + 1) / 3;
}

// The lid from its samples: a robust surface fit (a first cut around the
// samples' median, then rounds of rejection), the noise, the streak offsets
// and the threshold, in grey levels. terms: the surface's terms that may be
// fitted (bit k for c[k]); streakPercent: the share of each third of a line,
// in percent, that must show lid for a streak offset to be measured. The
// caller sets lid's channels and size and allocates its offsets; the rest is
// filled here, lid->agreement the share of samples that fit (0, and nothing
// else set, when none does).
StageStatus FitLid(const WorkingImage& work, SampleSpan samples, std::uint32_t terms,
                   std::int32_t streakPercent, LidModel* lid);

}  // namespace items
}  // namespace kel

#endif  // KEL_AUTOCROP_ITEMS_LIDFIT_H
