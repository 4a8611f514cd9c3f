/*
 * Turns a run's debug callbacks into data that outlives the run. The constructor fills a sink with
 * static handlers and the object's own address; each handler casts that address back and stores
 * copies of what it was passed. Text lines and pictures accumulate in order of arrival, while the
 * region table and the working size hold just the latest report. Nothing is locked, so calls into
 * one object must not overlap.
 */
#include "tools/common/DebugCapture.h"

#include <algorithm>

#include "tools/common/Preview.h"

namespace {

// A bright, stable colour per label; 0 (no component) stays black.
Rgb LabelColour(std::uint32_t label) {
    if (label == 0) return Rgb{0, 0, 0};
    // The unsigned product wraps modulo 2^32, which spreads neighbouring labels apart. Label 1
    // becomes 0x9E3779B1, then 0x9E3645DF after the shift and xor, giving the colour (223, 69,
    // 118).
    std::uint32_t h = label * 2654435761u;
    h ^= h >> 15;
    // The mask leaves at most 191, so each channel lies in 64..255: it can't overflow a byte or be
    // mistaken for the black of label 0.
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
    // The handlers get back to the object through this pointer, so it must stay alive and in place
    // while the sink is in use.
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
    // One byte per pixel without row padding; widening before the multiplication keeps large sizes
    // from overflowing 32 bits.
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
    // Stored before the image check, so the table and size are kept without images too; a zero or
    // negative n leaves the table empty.
    self->m_regions.assign(regions, regions + (n > 0 ? n : 0));
    self->m_workingWidth = width;
    self->m_workingHeight = height;
    if (!self->m_images) return;
    // The working image, lightened so that the outlines stand out.
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<std::uint8_t> light(working, working + size);
    // Maps 0..255 to 128..255, so black becomes mid-grey and white stays white.
    for (std::uint8_t& v : light) v = static_cast<std::uint8_t>(128 + v / 2);
    Preview picture;
    std::string error;
    // Without memory for the picture the dump lacks it; the run goes on.
    if (!picture.Make(light.data(), width, height, 1, std::max(width, height), &error)) return;
    for (std::int32_t i = 0; i < n; ++i) {
        const RegionRecord& r = regions[i];
        // Left out of the picture only; the record remains in m_regions.
        if (r.state == Removed) continue;
        const Rgb colour = RegionStateColour(r.state);
        // The axis-aligned box in the state's colour, thin.
        picture.SetThickness(1);
        picture.Box(r.cornerX[0], r.cornerY[0], r.cornerX[1], r.cornerY[2], colour);
        if (r.state == Fitted || r.state == Line || r.state == Small) {
            const IntPoint* c = r.fitCorners;
            // Corner order: top-left, top-right, bottom-left, bottom-right.
            picture.SetThickness(2);
            // Walks the perimeter: top, right, bottom, left. Plain index order would draw the
            // diagonals.
            const int order[5] = {0, 1, 3, 2, 0};
            for (int k = 0; k < 4; ++k)
                picture.Line(c[order[k]].x, c[order[k]].y, c[order[k + 1]].x, c[order[k + 1]].y,
                             colour);
        }
    }
    StageImage stage;
    stage.label = label;
    stage.width = width;
    stage.height = height;
    stage.channels = 3;
    if (!picture.CopyPixels(&stage.pixels)) return;
    self->m_stages.push_back(std::move(stage));
}
