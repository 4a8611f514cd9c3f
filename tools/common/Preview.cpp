/*
 * Builds a reduced three-band copy of a scan in memory, draws lines, outlines and numbers on it in
 * place, and hands it out as raw pixels or as a file. Make has to succeed first: it sets the
 * image, its size and the two scale factors that every later call relies on. Box, Polygon and Line
 * turn source coordinates into preview coordinates and meet in PreviewLine, while Label fills
 * rectangles directly. Without an image the drawing calls do nothing, and CopyPixels and Save
 * return false.
 */
#include "tools/common/Preview.h"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>

#include "tools/common/ImageIO.h"

namespace {

// Item numbers are drawn from a 5 x 7 digit font rather than with libvips'
// text rendering, which goes through fontconfig: that is not on every machine
// and keeps memory it never frees. Each row of a glyph is five bits, the
// leftmost column in the highest bit.
constexpr int kGlyphColumns = 5;
constexpr int kGlyphRows = 7;
constexpr std::uint8_t kDigits[10][kGlyphRows] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
};
// Text height per preview pixel of the longest side, and the smallest cell.
constexpr double kLabelShare = 1.0 / 45.0;
constexpr int kMinFontCell = 2;

// Keeps only the first line of libvips' error text and clears the buffer, so that a later failure
// does not report this one again. An empty buffer gives an empty string, which leaves the caller's
// message without brackets.
std::string VipsReason() {
    std::string text = vips_error_buffer();
    vips_error_clear();
    const std::size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    return text.empty() ? std::string() : " (" + text + ")";
}

}  // namespace

Preview::~Preview() {
    if (m_image != nullptr) g_object_unref(m_image);
}

bool Preview::Make(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                   std::int32_t channels, std::int32_t maxSide, std::string* error) {
    // The old picture goes first, so after a failed Make there is none and the drawing calls
    // return at once.
    if (m_image != nullptr) {
        g_object_unref(m_image);
        m_image = nullptr;
    }
    std::int32_t pw = 0, ph = 0;
    PreviewSize(width, height, maxSide, &pw, &ph);
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                             static_cast<std::size_t>(channels);
    // Local images of the chain, released with the context.
    VipsObject* context = VIPS_OBJECT(vips_image_new());
    // The context owns the references in these four slots; cur only points at one of them and must
    // not be released on its own.
    VipsImage** t = reinterpret_cast<VipsImage**>(vips_object_local_array(context, 4));
    bool ok = true;
    VipsImage* cur = nullptr;
    // libvips does not copy this memory, so the caller's pixels must stay valid until
    // vips_image_copy_memory below has run.
    t[0] = vips_image_new_from_memory(pixels, size, width, height, channels, VIPS_FORMAT_UCHAR);
    cur = t[0];
    ok = cur != nullptr;
    // Grey is repeated into three bands, because the inks have three values and CopyPixels counts
    // three bytes per pixel.
    if (ok && channels == 1) {
        VipsImage* three[3] = {cur, cur, cur};
        ok = vips_bandjoin(three, &t[1], 3, nullptr) == 0;
        cur = t[1];
    }
    // Each axis has its own factor, since the short side was rounded: 3000 x 10 at maxSide 1000
    // becomes 1000 x 3, which is 0.333 across but 0.3 down.
    if (ok && (pw != width || ph != height)) {
        // Box-like averaging when shrinking a scan: a linear kernel over the
        // whole footprint of each preview pixel.
        ok = vips_resize(cur, &t[2], static_cast<double>(pw) / width, "vscale",
                         static_cast<double>(ph) / height, "kernel", VIPS_KERNEL_LINEAR,
                         nullptr) == 0;
        cur = t[2];
        // The size is PreviewSize's, whatever libvips rounded to.
        if (ok && (cur->Xsize != pw || cur->Ysize != ph)) {
            // Embedding at 0, 0 cuts off surplus columns or rows and fills missing ones by
            // repeating the edge pixels.
            ok = vips_embed(cur, &t[3], 0, 0, pw, ph, "extend", VIPS_EXTEND_COPY, nullptr) == 0;
            cur = t[3];
        }
    }
    if (ok) {
        // The steps above are only a recipe until this call computes them. The result is a
        // separate memory image, so it outlives both the context and the caller's pixels and can
        // be drawn on.
        m_image = vips_image_copy_memory(cur);
        ok = m_image != nullptr;
    }
    g_object_unref(context);
    if (!ok) {
        *error = "cannot make the preview" + VipsReason();
        return false;
    }
    m_width = pw;
    m_height = ph;
    m_sx = static_cast<double>(pw) / width;
    m_sy = static_cast<double>(ph) / height;
    return true;
}

std::int32_t Preview::thickness() const {
    if (m_thickness > 0) return m_thickness;
    // One pixel per 400 of the longest side, rounded, but at least 2: a side of 1600 gives 1800 /
    // 400 = 4, one of 900 gives 2.
    return std::max<std::int32_t>(2, (std::max(m_width, m_height) + 200) / 400);
}

bool Preview::CopyPixels(std::vector<std::uint8_t>* rgb) const {
    if (m_image == nullptr) return false;
    const auto* data = static_cast<const std::uint8_t*>(vips_image_get_data(m_image));
    if (data == nullptr) return false;
    rgb->assign(data,
                data + static_cast<std::size_t>(m_width) * static_cast<std::size_t>(m_height) * 3);
    return true;
}

void Preview::PreviewLine(double x0, double y0, double x1, double y1, Rgb colour) {
    if (m_image == nullptr) return;
    double ink[3] = {static_cast<double>(colour.r), static_cast<double>(colour.g),
                     static_cast<double>(colour.b)};
    const std::int32_t t = thickness();
    // A square brush of t x t pixels: offsets -(t-1)/2 .. t/2 on both axes.
    const std::int32_t from = -(t - 1) / 2;
    auto px = [](double v) { return static_cast<int>(std::lround(v)); };
    // The whole line is drawn once for each brush offset, t * t times in all. With t = 4 the
    // offsets run from -1 to 2, so an even width leans right and down.
    for (std::int32_t dy = from; dy < from + t; ++dy)
        for (std::int32_t dx = from; dx < from + t; ++dx)
            vips_draw_line(m_image, ink, 3, px(x0) + dx, px(y0) + dy, px(x1) + dx, px(y1) + dy,
                           nullptr);
}

void Preview::Box(double left, double top, double right, double bottom, Rgb colour) {
    const double l = (left + 0.5) * m_sx - 0.5, r = (right + 0.5) * m_sx - 0.5;
    const double tp = (top + 0.5) * m_sy - 0.5, b = (bottom + 0.5) * m_sy - 0.5;
    PreviewLine(l, tp, r, tp, colour);
    PreviewLine(r, tp, r, b, colour);
    PreviewLine(r, b, l, b, colour);
    PreviewLine(l, b, l, tp, colour);
}

void Preview::Polygon(const double* xs, const double* ys, std::int32_t n, Rgb colour) {
    for (std::int32_t i = 0; i < n; ++i) {
        // The last point joins back to the first; with n = 0 nothing is drawn.
        const std::int32_t j = (i + 1) % n;
        // These points are measured from the pixel's corner already, so no half is added before
        // scaling, unlike in Box and Line.
        PreviewLine(xs[i] * m_sx - 0.5, ys[i] * m_sy - 0.5, xs[j] * m_sx - 0.5, ys[j] * m_sy - 0.5,
                    colour);
    }
}

void Preview::Line(double x0, double y0, double x1, double y1, Rgb colour) {
    PreviewLine((x0 + 0.5) * m_sx - 0.5, (y0 + 0.5) * m_sy - 0.5, (x1 + 0.5) * m_sx - 0.5,
                (y1 + 0.5) * m_sy - 0.5, colour);
}

// The digits grow with the preview: a longest side of 1000 gives 1000 / 45 / 7 = 3.2, so cells of
// 3 pixels, and one of 450 would give 1 and is raised to 2.
void Preview::Label(const std::string& text, double x, double y, Rgb colour) {
    if (m_image == nullptr || text.empty()) return;
    // A pixel of the digit font, in preview pixels.
    const int cell = std::max(
        kMinFontCell,
        static_cast<int>(std::lround(std::max(m_width, m_height) * kLabelShare / kGlyphRows)));
    const int left = static_cast<int>(std::lround(x * m_sx));
    const int top = static_cast<int>(std::lround(y * m_sy));
    const int advance = (kGlyphColumns + 1) * cell;
    const int pad = cell;
    double white[3] = {255.0, 255.0, 255.0};
    // The gap after the last digit is taken off and a margin of one cell added all round: two
    // digits at cell 2 need 2 * 12 - 2 + 4 = 26 by 18 pixels.
    vips_draw_rect(m_image, white, 3, left - pad, top - pad,
                   static_cast<int>(text.size()) * advance - cell + 2 * pad,
                   kGlyphRows * cell + 2 * pad, "fill", TRUE, nullptr);
    double ink[3] = {static_cast<double>(colour.r), static_cast<double>(colour.g),
                     static_cast<double>(colour.b)};
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Any other character draws nothing but still takes up one digit's width.
        if (text[i] < '0' || text[i] > '9') continue;
        const std::uint8_t* glyph = kDigits[text[i] - '0'];
        for (int row = 0; row < kGlyphRows; ++row)
            for (int column = 0; column < kGlyphColumns; ++column)
                if ((glyph[row] >> (kGlyphColumns - 1 - column)) & 1u)
                    vips_draw_rect(m_image, ink, 3,
                                   left + static_cast<int>(i) * advance + column * cell,
                                   top + row * cell, cell, cell, "fill", TRUE, nullptr);
    }
}

bool Preview::Save(ImageFileFormat format, std::uint32_t dpi, int quality, int fd,
                   std::string* error) const {
    if (m_image == nullptr) {
        *error = "no preview";
        return false;
    }
    return WriteImage(m_image, dpi, format, quality, fd, error);
}
