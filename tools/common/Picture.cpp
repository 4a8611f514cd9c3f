#include "tools/common/Picture.h"

#include <algorithm>
#include <cmath>

void PreviewSize(std::int32_t width, std::int32_t height, std::int32_t maxSide,
                 std::int32_t* previewWidth, std::int32_t* previewHeight) {
    if (width <= maxSide && height <= maxSide) {
        *previewWidth = width;
        *previewHeight = height;
        return;
    }
    const std::int64_t longSide = std::max(width, height);
    const std::int64_t shortSide = std::min(width, height);
    const std::int64_t scaled =
        std::max<std::int64_t>(1, (shortSide * maxSide + longSide / 2) / longSide);
    if (width >= height) {
        *previewWidth = maxSide;
        *previewHeight = static_cast<std::int32_t>(scaled);
    } else {
        *previewWidth = static_cast<std::int32_t>(scaled);
        *previewHeight = maxSide;
    }
}

RgbPicture ToRgb(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                 std::int32_t channels) {
    RgbPicture out;
    out.width = width;
    out.height = height;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    out.rgb.resize(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < 3; ++c)
            out.rgb[i * 3 + c] = channels == 3 ? pixels[i * 3 + c] : pixels[i];
    }
    return out;
}

namespace {

void Dot(RgbPicture* p, std::int64_t cx, std::int64_t cy, Rgb colour, std::int32_t thickness) {
    const std::int64_t half = (thickness - 1) / 2;
    for (std::int64_t y = cy - half; y < cy - half + thickness; ++y) {
        if (y < 0 || y >= p->height) continue;
        for (std::int64_t x = cx - half; x < cx - half + thickness; ++x) {
            if (x < 0 || x >= p->width) continue;
            std::uint8_t* px = &p->rgb[static_cast<std::size_t>(y * p->width + x) * 3];
            px[0] = colour.r;
            px[1] = colour.g;
            px[2] = colour.b;
        }
    }
}

std::int64_t Clamp(double v, double limit) {
    // Far-away points are pulled in so that the step count stays bounded.
    if (!(v == v)) return 0;
    return static_cast<std::int64_t>(std::llround(std::max(-limit, std::min(limit, v))));
}

}  // namespace

void DrawLine(RgbPicture* picture, double x0, double y0, double x1, double y1, Rgb colour,
              std::int32_t thickness) {
    if (picture->width <= 0 || picture->height <= 0) return;
    const double limit = 4.0 * std::max(picture->width, picture->height) + 16.0;
    std::int64_t ax = Clamp(x0, limit), ay = Clamp(y0, limit);
    const std::int64_t bx = Clamp(x1, limit), by = Clamp(y1, limit);
    const std::int64_t dx = std::llabs(bx - ax), dy = -std::llabs(by - ay);
    const std::int64_t sx = ax < bx ? 1 : -1, sy = ay < by ? 1 : -1;
    std::int64_t err = dx + dy;
    for (;;) {
        Dot(picture, ax, ay, colour, thickness);
        if (ax == bx && ay == by) break;
        const std::int64_t e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            ax += sx;
        }
        if (e2 <= dx) {
            err += dx;
            ay += sy;
        }
    }
}

void DrawBox(RgbPicture* picture, double left, double top, double right, double bottom, Rgb colour,
             std::int32_t thickness) {
    DrawLine(picture, left, top, right, top, colour, thickness);
    DrawLine(picture, right, top, right, bottom, colour, thickness);
    DrawLine(picture, right, bottom, left, bottom, colour, thickness);
    DrawLine(picture, left, bottom, left, top, colour, thickness);
}
