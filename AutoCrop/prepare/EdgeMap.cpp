// The edge map: Sobel magnitudes of the working image, thresholded at two
// thirds of the midpoint between the weak and the strong class of magnitudes.
#include "AutoCrop/prepare/Prepare.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "AutoCrop/pipeline/Types.h"

namespace {

constexpr std::uint8_t kEdge = 0;
constexpr std::uint8_t kNoEdge = 255;

// J(k) of the split after k entries. The caller keeps the class sums; a split
// with an empty class has no criterion and never wins.
double SplitCriterion(std::uint32_t sumA, std::uint32_t countA, std::uint32_t sum,
                      std::uint32_t count) {
    const std::uint32_t sumB = sum - sumA;
    const std::uint32_t countB = count - countA;
    if (countA == 0 || countB == 0 || count == 0) return 0.0;
    const double n = static_cast<double>(count);
    const double diff = static_cast<double>(sumA) / static_cast<double>(countA) -
                        static_cast<double>(sumB) / static_cast<double>(countB);
    return (static_cast<double>(countA) / n) * (static_cast<double>(countB) / n) * (diff * diff);
}

}  // namespace

ClassMeans SplitTwoClasses(const std::uint32_t* values, const std::uint32_t* counts,
                           std::uint32_t n) {
    if (n == 0) return {0, 0};
    if (n == 1) return {values[0], values[0]};
    if (n == 2) return {values[0], values[1]};

    // All sums in unsigned 32-bit, as the population is described.
    std::uint32_t sum = 0;
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        sum += values[i] * counts[i];
        count += counts[i];
    }

    // Class sums of the middle split; the first class is entries 0 .. k - 1.
    const std::uint32_t middle = n / 2;
    std::uint32_t middleSum = 0;
    std::uint32_t middleCount = 0;
    for (std::uint32_t i = 0; i < middle; ++i) {
        middleSum += values[i] * counts[i];
        middleCount += counts[i];
    }

    double best = SplitCriterion(middleSum, middleCount, sum, count);
    std::uint32_t bestSum = middleSum;
    std::uint32_t bestCount = middleCount;

    // Downward climb: a split moves only while the criterion rises strictly.
    std::uint32_t sumA = middleSum;
    std::uint32_t countA = middleCount;
    for (std::uint32_t k = middle - 1; k >= 1; --k) {
        sumA -= values[k] * counts[k];
        countA -= counts[k];
        if (countA == 0 || count - countA == 0) break;
        const double j = SplitCriterion(sumA, countA, sum, count);
        if (j <= best) break;
        best = j;
        bestSum = sumA;
        bestCount = countA;
    }

    // Upward climb: restarts from the middle but must beat the best so far.
    sumA = middleSum;
    countA = middleCount;
    for (std::uint32_t k = middle + 1; k <= n; ++k) {
        sumA += values[k - 1] * counts[k - 1];
        countA += counts[k - 1];
        if (countA == 0 || count - countA == 0) break;
        const double j = SplitCriterion(sumA, countA, sum, count);
        if (j <= best) break;
        best = j;
        bestSum = sumA;
        bestCount = countA;
    }

    const std::uint32_t restSum = sum - bestSum;
    const std::uint32_t restCount = count - bestCount;
    return {bestCount == 0 ? 0u : bestSum / bestCount, restCount == 0 ? 0u : restSum / restCount};
}

std::int32_t BuildEdgeMap(const std::uint8_t* working, std::uint8_t* edgeMap, std::int32_t height,
                          std::int32_t width) {
    if (width <= 0 || height <= 0) return 0;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::size_t total = w * h;
    // Border pixels keep magnitude 0.
    std::memset(edgeMap, 0, total);

    std::uint32_t histogram[256] = {};
    for (std::size_t y = 1; y + 1 < h; ++y) {
        const std::uint8_t* above = working + (y - 1) * w;
        const std::uint8_t* row = working + y * w;
        const std::uint8_t* below = working + (y + 1) * w;
        std::uint8_t* out = edgeMap + y * w;
        for (std::size_t x = 1; x + 1 < w; ++x) {
            const std::int32_t gy = (below[x - 1] + 2 * below[x] + below[x + 1]) -
                                    (above[x - 1] + 2 * above[x] + above[x + 1]);
            const std::int32_t gx = (above[x + 1] + 2 * row[x + 1] + below[x + 1]) -
                                    (above[x - 1] + 2 * row[x - 1] + below[x - 1]);
            // At most 2 * 1020^2: no overflow in 32 bits.
            const std::int32_t squared = gx * gx + gy * gy;
            const double m = std::sqrt(static_cast<double>(squared)) / 4.0;
            const std::uint8_t magnitude =
                m >= 255.0 ? std::uint8_t{255} : static_cast<std::uint8_t>(RoundToNearest(m));
            out[x] = magnitude;
            ++histogram[magnitude];
        }
    }

    std::uint32_t values[256];
    std::uint32_t counts[256];
    std::uint32_t n = 0;
    for (std::uint32_t v = 0; v < 256; ++v) {
        if (histogram[v] == 0) continue;
        values[n] = v;
        counts[n] = histogram[v];
        ++n;
    }
    const ClassMeans means = SplitTwoClasses(values, counts, n);
    // Both means are magnitudes 0 .. 255, so the sum is safe in signed 32-bit.
    const std::int32_t t =
        (static_cast<std::int32_t>(means.first) + static_cast<std::int32_t>(means.second)) / 3;

    // The border, magnitude 0, becomes "no edge" whenever t > 0.
    for (std::size_t i = 0; i < total; ++i)
        edgeMap[i] = static_cast<std::int32_t>(edgeMap[i]) < t ? kNoEdge : kEdge;
    return t;
}
