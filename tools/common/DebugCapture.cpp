#include "tools/common/DebugCapture.h"

namespace {

// A bright, stable colour per label; 0 (no component) stays black.
Rgb LabelColour(std::uint32_t label) {
    if (label == 0) return Rgb{0, 0, 0};
    std::uint32_t h = label * 2654435761u;
    h ^= h >> 15;
    return Rgb{static_cast<std::uint8_t>(64 + (h & 0xBF)),
               static_cast<std::uint8_t>(64 + ((h >> 8) & 0xBF)),
               static_cast<std::uint8_t>(64 + ((h >> 16) & 0xBF))};
}

}  // namespace

Rgb RegionStateColour(std::int32_t state) {
    switch (state) {
        case Fitted:
            return Rgb{0, 200, 0};
        case Line:
            return Rgb{40, 90, 255};
        case Small:
            return Rgb{255, 150, 0};
        case Rescan:
            return Rgb{220, 0, 220};
        default:
            return Rgb{230, 0, 0};
    }
}

DebugCapture::DebugCapture(bool images) : m_images(images) {
    m_sink.user = this;
    m_sink.text = &DebugCapture::OnText;
    m_sink.image = images ? &DebugCapture::OnImage : nullptr;
    m_sink.labels = images ? &DebugCapture::OnLabels : nullptr;
    m_sink.regions = &DebugCapture::OnRegions;
}

void DebugCapture::OnText(void* user, const char* line) {
    auto* self = static_cast<DebugCapture*>(user);
    self->m_trace.emplace_back(line);
}

void DebugCapture::OnImage(void* user, const char* label, const std::uint8_t* pixels,
                           std::int32_t width, std::int32_t height) {
    auto* self = static_cast<DebugCapture*>(user);
    StageImage stage;
    stage.label = label;
    stage.width = width;
    stage.height = height;
    stage.pixels.assign(
        pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    self->m_stages.push_back(std::move(stage));
    self->m_workingWidth = width;
    self->m_workingHeight = height;
}

void DebugCapture::OnLabels(void* user, const char* label, const std::uint32_t* labels,
                            std::int32_t width, std::int32_t height) {
    auto* self = static_cast<DebugCapture*>(user);
    StageImage stage;
    stage.label = label;
    stage.width = width;
    stage.height = height;
    stage.channels = 3;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    stage.pixels.resize(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        const Rgb c = LabelColour(labels[i]);
        stage.pixels[i * 3] = c.r;
        stage.pixels[i * 3 + 1] = c.g;
        stage.pixels[i * 3 + 2] = c.b;
    }
    self->m_stages.push_back(std::move(stage));
}

void DebugCapture::OnRegions(void* user, const char* label, const RegionRecord* regions,
                             std::int32_t n, const std::uint8_t* working, std::int32_t width,
                             std::int32_t height) {
    auto* self = static_cast<DebugCapture*>(user);
    self->m_regions.assign(regions, regions + (n > 0 ? n : 0));
    self->m_workingWidth = width;
    self->m_workingHeight = height;
    if (!self->m_images) return;
    // The working image, lightened so that the outlines stand out.
    RgbPicture picture = ToRgb(working, width, height, 1);
    for (std::uint8_t& v : picture.rgb) v = static_cast<std::uint8_t>(128 + v / 2);
    for (std::int32_t i = 0; i < n; ++i) {
        const RegionRecord& r = regions[i];
        if (r.state == Removed) continue;
        const Rgb colour = RegionStateColour(r.state);
        // The axis-aligned box in the state's colour, thin.
        DrawBox(&picture, r.cornerX[0], r.cornerY[0], r.cornerX[1], r.cornerY[2], colour, 1);
        if (r.state == Fitted || r.state == Line || r.state == Small) {
            const IntPoint* c = r.fitCorners;
            // Corner order: top-left, top-right, bottom-left, bottom-right.
            DrawLine(&picture, c[0].x, c[0].y, c[1].x, c[1].y, colour, 2);
            DrawLine(&picture, c[1].x, c[1].y, c[3].x, c[3].y, colour, 2);
            DrawLine(&picture, c[3].x, c[3].y, c[2].x, c[2].y, colour, 2);
            DrawLine(&picture, c[2].x, c[2].y, c[0].x, c[0].y, colour, 2);
        }
    }
    StageImage stage;
    stage.label = label;
    stage.width = width;
    stage.height = height;
    stage.channels = 3;
    stage.pixels = std::move(picture.rgb);
    self->m_stages.push_back(std::move(stage));
}
