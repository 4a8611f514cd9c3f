// The working image in its two forms, the one MakeWorkingImage takes on this
// machine (grey rows and columns picked by byte permutes where the machine has
// them) and MakeWorkingImageBaseline (one column at a time), against each
// other and against the grey image followed by the resampling: source
// resolutions from 50 to 1200 dpi to a working image at 75, widths of 1 ... 20
// pixels and widths that are no multiple of 8 or 16, odd heights, both pixel
// sizes, on the caller's thread and on a group of 4.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "AutoCrop/prepare/Prepare.h"
#include "AutoCrop/reference/Reference.h"
#include "AutoCrop/threads/Workers.h"
#include "support/RunCapture.h"

namespace {

using runcapture::Random;
using runcapture::Size;

constexpr std::uint32_t kResolutions[] = {50, 72, 75, 100, 150, 200, 240, 300, 400, 600, 1200};
constexpr std::int32_t kWorkingResolution = 75;

// The working size of a source size at a resolution, as the driver rounds it
// (at least 1).
std::int32_t WorkingSize(std::int32_t size, std::uint32_t dpi) {
    const double scaled = static_cast<double>(size) * kWorkingResolution / dpi;
    const std::int32_t rounded = static_cast<std::int32_t>(std::lround(scaled));
    return rounded < 1 ? 1 : rounded;
}

std::vector<std::uint8_t> RandomSource(Random& rnd, std::int32_t w, std::int32_t h,
                                       std::int32_t bits) {
    std::vector<std::uint8_t> src(Size(w, h) * static_cast<std::size_t>(bits / 8));
    // Mostly bright values, where the tone table is not flat.
    for (std::uint8_t& b : src)
        b = static_cast<std::uint8_t>(rnd.Next() % 4 == 0 ? rnd.Int(0, 255) : rnd.Int(150, 255));
    return src;
}

// The three forms on one source; the first differing index, or -1, for each.
void ExpectAllFormsAgree(const std::vector<std::uint8_t>& src, std::int32_t w, std::int32_t h,
                         std::int32_t bits, std::int32_t dw, std::int32_t dh) {
    std::vector<std::uint8_t> want(Size(dw, dh), 1), got(Size(dw, dh), 2),
        baseline(Size(dw, dh), 3);
    ASSERT_EQ(MakeWorkingImageReference(src.data(), w, h, bits, want.data(), dw, dh), 1);
    ASSERT_EQ(MakeWorkingImage(src.data(), w, h, bits, got.data(), dw, dh), 1);
    ASSERT_EQ(MakeWorkingImageBaseline(src.data(), w, h, bits, baseline.data(), dw, dh), 1);
    ASSERT_EQ(got, want) << w << "x" << h << " to " << dw << "x" << dh << ", " << bits << " bits";
    ASSERT_EQ(baseline, want) << w << "x" << h << " to " << dw << "x" << dh << ", " << bits
                              << " bits (baseline)";
}

// Every resolution, both pixel sizes, a run of widths and heights.
void AllResolutions(std::uint64_t seed) {
    Random rnd{seed};
    const std::int32_t widths[] = {1,  2,   3,   4,   5,   6,   7,   8,   9,    10,  11,
                                   12, 13,  14,  15,  16,  17,  18,  19,  20,   63,  64,
                                   65, 127, 129, 255, 257, 333, 511, 513, 1001, 1283};
    const std::int32_t heights[] = {1, 2, 3, 5, 9, 17, 31};
    for (std::uint32_t dpi : kResolutions)
        for (std::int32_t bits : {24, 8})
            for (std::int32_t w : widths) {
                const std::int32_t h = heights[rnd.Int(0, 6)];
                const std::vector<std::uint8_t> src = RandomSource(rnd, w, h, bits);
                ExpectAllFormsAgree(src, w, h, bits, WorkingSize(w, dpi), WorkingSize(h, dpi));
                if (::testing::Test::HasFatalFailure()) return;
            }
}

TEST(WorkingImageForms, AgreeAtEveryResolution) { AllResolutions(201); }

TEST(WorkingImageForms, AgreeAtEveryResolutionOnFourThreads) {
    WorkerGroup group(4);
    WorkersScope scope(&group);
    AllResolutions(202);
}

// Whole ratios (every weight 0), ratios just off them, enlarging, equal
// sizes, a single column or line.
TEST(WorkingImageForms, AgreeAtWholeRatiosAndNearThem) {
    Random rnd{203};
    struct Case {
        std::int32_t w, h, dw, dh;
    };
    const Case cases[] = {{1240, 17, 620, 8}, {1241, 17, 620, 8}, {2480, 13, 620, 3},
                          {2481, 13, 620, 3}, {4960, 9, 620, 1},  {4963, 9, 621, 2},
                          {9920, 5, 620, 1},  {620, 7, 620, 7},   {621, 7, 621, 7},
                          {100, 11, 150, 22}, {99, 10, 150, 17},  {37, 3, 1000, 5},
                          {1283, 1, 1, 1},    {1, 1283, 1, 321},  {777, 19, 777, 1}};
    for (const Case& c : cases)
        for (std::int32_t bits : {24, 8}) {
            const std::vector<std::uint8_t> src = RandomSource(rnd, c.w, c.h, bits);
            ExpectAllFormsAgree(src, c.w, c.h, bits, c.dw, c.dh);
            if (HasFatalFailure()) return;
        }
}

// Every colour of 24 bits once, at equal sizes: rows of all 65536 first two
// channels, one row per third channel, sixteen rows at a time.
TEST(WorkingImageForms, EveryColourGivesItsGrey) {
    constexpr std::int32_t kWidth = 65536, kRows = 16;
    std::vector<std::uint8_t> src(Size(kWidth, kRows) * 3);
    for (std::int32_t block = 0; block < 256 / kRows; ++block) {
        for (std::int32_t row = 0; row < kRows; ++row)
            for (std::int32_t i = 0; i < kWidth; ++i) {
                std::uint8_t* p = &src[(Size(kWidth, row) + static_cast<std::size_t>(i)) * 3];
                p[0] = static_cast<std::uint8_t>(i & 0xFF);
                p[1] = static_cast<std::uint8_t>(i >> 8);
                p[2] = static_cast<std::uint8_t>(block * kRows + row);
            }
        ExpectAllFormsAgree(src, kWidth, kRows, 24, kWidth, kRows);
        if (HasFatalFailure()) return;
    }
}

// Random sizes in both directions, as the fast-path test draws them, on both
// forms.
TEST(WorkingImageForms, AgreeOnRandomSizes) {
    Random rnd{204};
    for (int round = 0; round < 300; ++round) {
        const std::int32_t bits = round % 2 == 0 ? 24 : 8;
        const std::int32_t w = rnd.Int(1, 700), h = rnd.Int(1, 12);
        const std::int32_t dw = rnd.Int(1, 200), dh = rnd.Int(1, 12);
        const std::vector<std::uint8_t> src = RandomSource(rnd, w, h, bits);
        ExpectAllFormsAgree(src, w, h, bits, dw, dh);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
