// Fuzzes the native door: CImageAutoCrop::Create with fuzzed pixel size,
// resolution and margin, then Apply on a buffer of exactly the fuzzed size
// (so a read past its end is caught), optionally with one allocation of the
// detection failing. Checks the door's promises on every result.
//
// Input: width (u16, cut to 0 ... 512), height (same), pixel size, resolution,
// margin, picture kind, failing allocation, then picture bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "AutoCrop/ImageAutoCrop.h"
#include "AutoCrop/pipeline/Pipeline.h"
#include "AutoCrop/pipeline/Types.h"
#include "fuzz/FuzzInput.h"
#include "support/AllocationFailure.h"

namespace {

constexpr std::uint32_t kMaxSide = 512;
// Working images above this (256 x 256) are skipped to keep each run within
// milliseconds; the door's own limit (2^26) is tried by the bad-input test.
constexpr std::int64_t kMaxWorkingPixels = std::int64_t{1} << 16;

const std::uint32_t kResolutions[16] = {1,   2,   10,  37,  74,  75,   76,   100,
                                        150, 200, 300, 310, 600, 1200, 2400, 4294967295u};

std::uint32_t TakeResolution(FuzzInput& in) {
    const std::uint8_t sel = in.U8();
    if (sel < 16) return kResolutions[sel];
    if (sel < 192) return in.U16();
    return in.U32();
}

double TakeMargin(FuzzInput& in) {
    const std::uint8_t sel = in.U8();
    const double special[8] = {0.0, 2.0, -2.0, 1e308, -1e308, NAN, INFINITY, -INFINITY};
    if (sel < 8) return special[sel];
    if (sel < 128) return (static_cast<double>(sel) - 64.0) / 4.0;
    return in.RawDouble();
}

unsigned char TakePixelSize(FuzzInput& in) {
    const std::uint8_t sel = in.U8();
    if (sel & 0x80) return static_cast<unsigned char>(sel & 0x07);
    return (sel & 1) ? 3 : 1;
}

// Fills the buffer: 0 tiles the remaining bytes, 1 draws boxes of flat tones
// on a background (5 bytes a box: x0, y0, x1, y1 in 1/256 of the side, tone),
// 2 a flat tone, 3 the tiled bytes over a gradient.
void FillPicture(FuzzInput& in, std::uint8_t kind, std::vector<std::uint8_t>& px,
                 std::uint32_t width, std::uint32_t height, unsigned bpp) {
    if (px.empty()) return;
    const std::uint8_t* rest = in.rest();
    const std::size_t n = in.remaining();
    switch (kind & 3) {
        case 0:
        case 3:
            for (std::size_t i = 0; i < px.size(); ++i) {
                std::uint8_t v = n != 0 ? rest[i % n] : 0;
                if ((kind & 3) == 3) v = static_cast<std::uint8_t>(v + (i / bpp) % width);
                px[i] = v;
            }
            break;
        case 1: {
            std::memset(px.data(), in.U8(), px.size());
            while (in.remaining() >= 5) {
                const std::uint32_t x0 = in.U8() * width / 256, y0 = in.U8() * height / 256;
                const std::uint32_t x1 = in.U8() * width / 256, y1 = in.U8() * height / 256;
                const std::uint8_t tone = in.U8();
                for (std::uint32_t y = y0; y <= y1 && y < height; ++y)
                    for (std::uint32_t x = x0; x <= x1 && x < width; ++x)
                        std::memset(&px[(static_cast<std::size_t>(y) * width + x) * bpp], tone,
                                    bpp);
            }
            break;
        }
        case 2:
            std::memset(px.data(), in.U8(), px.size());
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::uint32_t width = in.U16() % (kMaxSide + 1);
    const std::uint32_t height = in.U16() % (kMaxSide + 1);
    const unsigned char bpp = TakePixelSize(in);
    const std::uint32_t resolution = TakeResolution(in);
    const double margin = TakeMargin(in);
    const std::uint8_t kind = in.U8();
    const std::uint8_t failAt = in.U8();

    CImageAutoCrop crop;
    const bool configured = crop.Create(bpp, resolution, margin);
    KEL_FUZZ_CHECK(configured ==
                   ((bpp == 1 || bpp == 3) && resolution != 0 && std::isfinite(margin)));

    const AutoCropParams params = MakeAutoCropParams(resolution, margin);
    WorkingGeometry geometry;
    const bool makesWorkingImage =
        width != 0 && height != 0 && DeriveWorkingGeometry(width, height, &params, &geometry);
    if (makesWorkingImage &&
        static_cast<std::int64_t>(geometry.width) * geometry.height > kMaxWorkingPixels)
        return 0;

    const unsigned bytesPerPixel = bpp == 0 ? 1u : bpp;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * bytesPerPixel);
    FillPicture(in, kind, pixels, width, height, bytesPerPixel);
    // An empty vector may hand out null; a real buffer of zero bytes does not.
    static std::uint8_t none = 0;
    const std::uint8_t* buffer = (kind & 0x80) ? nullptr : (pixels.empty() ? &none : pixels.data());

    SetAllocationFailure(failAt);
    const unsigned long result = crop.Apply(buffer, width, height);
    SetAllocationFailure(0);

    const tagIMAGE_RECT& r = crop.getBBox();
    if (result == 0) {
        KEL_FUZZ_CHECK(r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0);
        // Without an injected failure a valid request always succeeds.
        KEL_FUZZ_CHECK(failAt != 0 || !configured || buffer == nullptr || !makesWorkingImage);
        return 0;
    }
    KEL_FUZZ_CHECK(configured && buffer != nullptr && makesWorkingImage);
    KEL_FUZZ_CHECK(result == static_cast<unsigned long>(width) * height * bpp);
    KEL_FUZZ_CHECK(r.right <= width - 1 && r.bottom <= height - 1);
    return 0;
}
