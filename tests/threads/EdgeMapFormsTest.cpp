// The edge map in its two forms, the one BuildEdgeMap takes on this machine
// (32 pixels at a time with a float square root where the machine has AVX-512)
// and BuildEdgeMapBaseline (the staircase tables one pixel at a time), against
// each other and against the straightforward form: every byte and the
// threshold, widths of 1 ... 40 and around multiples of 16, 32 and 64, heights
// of 1 ... 5 and more, flat, random, strong edges and the largest gradients, on
// the caller's thread and on a group of 4; and the magnitude of every squared
// gradient in both forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "AutoCrop/prepare/Prepare.h"
#include "AutoCrop/reference/Reference.h"
#include "AutoCrop/threads/Workers.h"
#include "support/RunCapture.h"

namespace {

using runcapture::Random;
using runcapture::Size;

enum class Picture { Flat, Random, Bright, Stripes, Checks, Extremes };
constexpr Picture kPictures[] = {Picture::Flat,    Picture::Random, Picture::Bright,
                                 Picture::Stripes, Picture::Checks, Picture::Extremes};

std::vector<std::uint8_t> Draw(Random& rnd, Picture picture, std::int32_t w, std::int32_t h) {
    std::vector<std::uint8_t> image(Size(w, h));
    const std::uint8_t tone = static_cast<std::uint8_t>(rnd.Int(0, 255));
    const std::int32_t period = rnd.Int(1, 9);
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) {
            std::int32_t v = 0;
            switch (picture) {
                case Picture::Flat:
                    v = tone;
                    break;
                case Picture::Random:
                    v = rnd.Int(0, 255);
                    break;
                // Mostly background, now and then dark: small and mixed magnitudes.
                case Picture::Bright:
                    v = rnd.Next() % 5 == 0 ? rnd.Int(0, 255) : rnd.Int(200, 255);
                    break;
                case Picture::Stripes:
                    v = (x / period) % 2 == 0 ? 255 : 0;
                    break;
                // 0 and 255 in a checkerboard: the largest gradients, both signs.
                case Picture::Checks:
                    v = (x + y) % 2 == 0 ? 255 : 0;
                    break;
                case Picture::Extremes:
                    v = rnd.Next() % 2 == 0 ? 255 : 0;
                    break;
            }
            image[Size(w, y) + static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(v);
        }
    return image;
}

std::vector<std::int32_t> Widths() {
    std::vector<std::int32_t> widths;
    for (std::int32_t w = 1; w <= 40; ++w) widths.push_back(w);
    for (std::int32_t m : {48, 64, 66, 96, 128, 192, 256, 640})
        for (std::int32_t d = -3; d <= 3; ++d) widths.push_back(m + d);
    return widths;
}

constexpr std::int32_t kHeights[] = {1, 2, 3, 4, 5, 7, 13, 40};

// Both forms and the straightforward one on one image, under whatever group is
// current.
void Compare(const std::vector<std::uint8_t>& image, std::int32_t w, std::int32_t h,
             const char* what) {
    std::vector<std::uint8_t> got(Size(w, h), 7), base(Size(w, h), 9), want(Size(w, h), 11);
    const std::int32_t tg = BuildEdgeMap(image.data(), got.data(), h, w);
    const std::int32_t tb = BuildEdgeMapBaseline(image.data(), base.data(), h, w);
    const std::int32_t tw = BuildEdgeMapReference(image.data(), want.data(), h, w);
    ASSERT_EQ(tg, tb) << what << " " << w << "x" << h;
    ASSERT_EQ(tg, tw) << what << " " << w << "x" << h;
    ASSERT_EQ(got, base) << what << " " << w << "x" << h;
    ASSERT_EQ(got, want) << what << " " << w << "x" << h;
}

void CompareAll(std::uint32_t seed, const char* what) {
    Random rnd{seed};
    for (Picture picture : kPictures)
        for (std::int32_t w : Widths())
            for (std::int32_t h : kHeights) {
                Compare(Draw(rnd, picture, w, h), w, h, what);
                if (testing::Test::HasFatalFailure()) return;
            }
    // Working images of a page's size at 75 dpi and a little off it.
    for (std::int32_t w : {620, 621, 619})
        for (Picture picture : {Picture::Bright, Picture::Random}) {
            Compare(Draw(rnd, picture, w, 877), w, 877, what);
            if (testing::Test::HasFatalFailure()) return;
        }
}

TEST(EdgeMapForms, AgreeOnTheCallersThread) { CompareAll(301, "1 thread"); }

TEST(EdgeMapForms, AgreeOnAGroupOfFour) {
    WorkerGroup group(4);
    WorkersScope scope(&group);
    CompareAll(302, "4 threads");
}

// Every squared gradient a 3 x 3 Sobel window can give (0 ... 2 x 1020^2),
// in runs of every length 1 ... 17 so that the last partial block is
// covered too.
TEST(EdgeMapForms, MagnitudeOfEverySquaredGradient) {
    const std::int32_t largest = 2 * 1020 * 1020;
    std::vector<std::int32_t> squared(static_cast<std::size_t>(largest) + 1);
    for (std::int32_t q = 0; q <= largest; ++q) squared[static_cast<std::size_t>(q)] = q;
    std::vector<std::uint8_t> tables(squared.size()), machine(squared.size(), 1);
    EdgeMagnitudes(squared.data(), tables.data(), squared.size());
    std::size_t at = 0;
    for (std::size_t run = 1; at < squared.size(); run = run % 17 + 1) {
        const std::size_t n = std::min(run * 97, squared.size() - at);
        EdgeMagnitudesOfMachine(squared.data() + at, machine.data() + at, n);
        at += n;
    }
    for (std::size_t q = 0; q < squared.size(); ++q)
        ASSERT_EQ(machine[q], tables[q]) << "squared gradient " << q;
}

}  // namespace
