/*
 * Renders synthetic flatbed scans from a plan and works out the truth that goes with them: item
 * boxes, ink boxes and corner positions. MakeScene, MakeLayout and MakeFilledLayout draw random
 * plans. GenerateScan turns a plan into pixels row by row, in a fixed order: lid and bands,
 * shadows and items, dust, lighting, streaks, then the optional blur, noise and optional JPEG
 * step. ItemBox and TrueItem get their answers from the plan's geometry alone, without rendering.
 * Random streams are seeded from the plan's seed mixed with a constant per purpose, so adding
 * draws to one does not shift the others.
 */
#include "tools/scangen/ScanGenerator.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/scangen/ItemContent.h"

namespace {

using namespace scangen_detail;
// Plans above this resolution, or with a dpi of 0, are refused by GenerateScan before it allocates
// anything.
constexpr std::uint32_t kMaxDpi = 4800;
// 2^28 pixels, which is a square scan of 16384 x 16384. A scan of exactly this size still passes.
constexpr std::int64_t kMaxPixels = std::int64_t(1) << 28;

// Extra item looks, in inches: a photo's white border, a sheet's shadow line
// and a card's stripe (share of its height).
constexpr double kPhotoBorder = 0.15;
// At 300 dpi this is a line three pixels wide along the item's edges.
constexpr double kShadowWidth = 0.01;
constexpr std::int32_t kShadowDepth = 40;
constexpr double kCardStripe = 0.2;

// Page layout, in inches of the page.
constexpr double kLinePitch = 0.18;   // baseline to baseline (about 11 pt text)
// Within a pitch of 0.18 this leaves 0.08 inch blank below each line, where IsInk finds nothing.
constexpr double kGlyphHeight = 0.1;  // seven glyph rows
// One sixth of a cell is one glyph column, so at 300 dpi a cell is 21 pixels wide and a glyph
// column 3.5.
constexpr double kCellWidth = 0.07;   // five glyph columns and one of spacing

// Photo texture: a smooth colour field on a coarse lattice and a blocky grain.
constexpr double kCoarseCell = 0.4;
// A grain block is 10.5 pixels wide at 300 dpi, so it stays visible as a block and does not look
// like pixel noise.
constexpr double kFineCell = 0.035;

// Rows are kept in 16 bits and may leave 0 ... 255 while effects add up; the cut to a byte happens
// here, at the end. A value of 262 with noise of -5 is 257 and becomes 255.
std::uint8_t ClampByte(std::int32_t v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// ---- item geometry ----------------------------------------------------------

// An item in source pixels: centre, half sizes and the turn.
struct Placed {
    // c and s are the cosine and sine of the turn. With y pointing down, the item's u axis is (c,
    // s) and its v axis (-s, c), so a positive angle turns clockwise on the scan.
    double cx, cy, hw, hh, c, s;
    std::int32_t rowFirst, rowLast;  // rows that may hold the item, cut to the scan
};

// Converts inches to pixels and finds the band of rows worth testing. The band has a pixel to
// spare on both sides because ItemSpan makes the exact decision for each row.
Placed PlaceItem(const ScanItem& item, double dpi, std::int32_t height) {
    Placed p;
    p.cx = item.centreX * dpi;
    p.cy = item.centreY * dpi;
    p.hw = item.width * dpi * 0.5;
    p.hh = item.height * dpi * 0.5;
    const double a = item.angleDegrees * kPi / 180.0;
    p.c = std::cos(a);
    p.s = std::sin(a);
    // Half the height of the turned rectangle's bounding box: hh when unturned, hw at 90 degrees.
    const double ey = std::fabs(p.s) * p.hw + std::fabs(p.c) * p.hh;
    const double first = std::floor(p.cy - ey - 1.0);
    const double last = std::ceil(p.cy + ey + 1.0);
    // The limits are cut as doubles, before the cast. An item below the scan gets rowFirst =
    // height and one above it rowLast = -1, so in both cases rowFirst > rowLast and loops over the
    // rows do nothing.
    p.rowFirst = static_cast<std::int32_t>(std::max(0.0, std::min(first, double(height))));
    p.rowLast = static_cast<std::int32_t>(std::max(-1.0, std::min(last, double(height - 1))));
    return p;
}

// Cuts the interval [lo, hi] of X to where -bound <= k (X - cx) + d <= bound
// holds; with k = 0 the condition does not depend on X and keeps or empties it.
void CutInterval(double k, double d, double bound, double cx, double* lo, double* hi) {
    // Avoids a division by zero for an unturned item, where the sine is exactly 0 (its negative,
    // -0.0, compares equal as well).
    if (k == 0.0) {
        // The reversed interval stays empty through later cuts, since those can only raise lo and
        // lower hi.
        if (std::fabs(d) > bound) {
            *lo = 1.0;
            *hi = 0.0;
        }
        return;
    }
    // Solving the condition for X gives its two ends. A negative k turns their order round, which
    // the swap below restores.
    double a = cx + (-bound - d) / k;
    double b = cx + (bound - d) / k;
    if (a > b) std::swap(a, b);
    *lo = std::max(*lo, a);
    *hi = std::min(*hi, b);
}

// The columns x0 ... x1 of row y whose pixel centres lie inside the item (cut
// to the scan); false when there are none.
bool ItemSpan(const Placed& p, std::int32_t y, std::int32_t width, std::int32_t* x0,
              std::int32_t* x1) {
    // Rows and columns are sampled at pixel centres, hence the half.
    const double dy = static_cast<double>(y) + 0.5 - p.cy;
    // Starts practically unbounded; the two cuts below, one per item axis, narrow it to the part
    // inside the turned rectangle.
    double lo = -1e300, hi = 1e300;
    // u = c (X - cx) + s dy, v = -s (X - cx) + c dy.
    CutInterval(p.c, p.s * dy, p.hw, p.cx, &lo, &hi);
    CutInterval(-p.s, p.c * dy, p.hh, p.cx, &lo, &hi);
    if (lo > hi) return false;
    // Column x has its centre at x + 0.5. With lo = 10.2 and hi = 20.4 the columns are ceil(9.7) =
    // 10 to floor(19.9) = 19, whose centres 10.5 and 19.5 both lie inside.
    double first = std::ceil(lo - 0.5);
    double last = std::floor(hi - 0.5);
    // Cut to the scan while still doubles, so the casts below get values from 0 to width - 1.
    first = std::max(first, 0.0);
    last = std::min(last, static_cast<double>(width - 1));
    // Also catches an item beside the scan, and a sliver so thin that it falls between two pixel
    // centres.
    if (first > last) return false;
    *x0 = static_cast<std::int32_t>(first);
    *x1 = static_cast<std::int32_t>(last);
    return true;
}

// ---- content --------------------------------------------------------------

// A page's text: rows of glyph ids (-1: nothing) and per-line ink tones.
struct PageText {
    double left, top;  // of the first glyph cell, inches of the page
    std::int32_t lines = 0, columns = 0;
    // Row by row: the glyph of line l and column c is at l * columns + c.
    std::vector<std::int8_t> glyphs;  // lines x columns
    std::vector<std::int32_t> ink;    // per line
    std::int32_t paper[3];
};

// Draws one page's paper, line lengths and glyphs from its seed. The number of draws depends on
// the page's size, so resizing an item changes its text as well.
PageText LayOutPage(const ScanItem& item, std::uint64_t seed) {
    Random rnd(seed);
    PageText t;
    // A given tone skips the draw, which shifts the draws that follow it on this page.
    const std::int32_t tone = item.paperTone > 0 ? item.paperTone : rnd.Int(238, 248);
    t.paper[0] = tone;
    t.paper[1] = tone;
    // A little less blue makes the paper slightly warm.
    t.paper[2] = std::max(0, tone - 3);
    // Margins grow with the page but keep at least 0.3 inch. A page 8.27 inches wide has 0.99 on
    // each side, which leaves 6.28 inches for text and so 89 columns.
    const double marginX = std::max(0.3, 0.12 * item.width);
    const double marginTop = std::max(0.3, 0.08 * item.height);
    const double marginBottom = std::max(0.3, 0.1 * item.height);
    t.left = marginX;
    t.top = marginTop;
    const double textWidth = item.width - 2.0 * marginX;
    const double textHeight = item.height - marginTop - marginBottom;
    // An item too small for a single glyph stays blank paper: lines is still 0, so IsInk refuses
    // each point before it looks at the empty vectors.
    if (textWidth < kCellWidth || textHeight < kGlyphHeight) return t;
    t.columns = static_cast<std::int32_t>(textWidth / kCellWidth);
    // The last line needs its glyph height but not a full pitch, hence the subtraction and the
    // extra one. With 9.58 inches of text height this gives int(9.48 / 0.18) + 1 = 53 lines.
    t.lines = static_cast<std::int32_t>((textHeight - kGlyphHeight) / kLinePitch) + 1;
    // Cells that no word reaches keep -1 and show the paper: blank lines, spaces and the ends of
    // lines.
    t.glyphs.assign(static_cast<std::size_t>(t.lines) * static_cast<std::size_t>(t.columns), -1);
    t.ink.assign(static_cast<std::size_t>(t.lines), 40);

    std::int32_t paragraphLeft = 0;  // lines left in the current paragraph
    for (std::int32_t line = 0; line < t.lines; ++line) {
        t.ink[static_cast<std::size_t>(line)] = rnd.Int(25, 55);
        std::int32_t fill;  // columns this line uses
        if (line == 0) {
            // Whole-number percent of the columns, at least one: 45 percent of 89 columns is 40.
            fill = std::max(1, t.columns * rnd.Int(30, 60) / 100);  // a heading
            paragraphLeft = 0;
        } else if (paragraphLeft == 0) {
            // A blank line, then a paragraph of 3 ... 9 lines.
            paragraphLeft = rnd.Int(3, 9);
            // The row is left at -1, so this line stays empty.
            continue;
        } else {
            // Counted down before the test, so that zero marks the paragraph's last line. That one
            // gets 15 to 75 percent of the width; the others end up to a twelfth short, with 89
            // columns 0 to 7 cells, which gives a ragged edge.
            --paragraphLeft;
            if (paragraphLeft == 0)
                fill = std::max(1, t.columns * rnd.Int(15, 75) / 100);  // last line
            else
                fill = t.columns - rnd.Int(0, std::max(0, t.columns / 12));
        }
        std::int8_t* row =
            &t.glyphs[static_cast<std::size_t>(line) * static_cast<std::size_t>(t.columns)];
        std::int32_t x = 0;
        while (x < fill) {
            // Words have 1 to 9 glyphs, and the inner loop cuts the last one at the end of the
            // line.
            const std::int32_t word = rnd.Int(1, 9);
            for (std::int32_t k = 0; k < word && x < fill; ++k, ++x)
                row[x] = static_cast<std::int8_t>(rnd.Int(0, kGlyphCount - 1));
            // Skipping the column leaves its -1 in place. This may carry x past fill, which simply
            // ends the loop.
            ++x;  // the space
        }
    }
    return t;
}

// Whether page-local point (u, v) in inches falls on a text stroke; *line
// receives its line.
bool IsInk(const PageText& t, double u, double v, std::int32_t* line) {
    // Narrows the point down to line, glyph cell and glyph dot. The caller may read *line only on
    // true; it is also set when the point falls between the strokes of a glyph.
    const double ty = v - t.top;
    if (ty < 0.0) return false;
    const std::int32_t l = static_cast<std::int32_t>(ty / kLinePitch);
    if (l >= t.lines) return false;
    const double dy = ty - l * kLinePitch;
    // The blank space between this line's glyphs and the next line.
    if (dy >= kGlyphHeight) return false;
    const double tx = (u - t.left) / kCellWidth;
    if (tx < 0.0) return false;
    const std::int32_t col = static_cast<std::int32_t>(tx);
    if (col >= t.columns) return false;
    const std::int8_t g =
        t.glyphs[static_cast<std::size_t>(l) * static_cast<std::size_t>(t.columns) +
                 static_cast<std::size_t>(col)];
    if (g < 0) return false;
    // The cell has six sub-columns, 0 ... 5; the sixth is the space between glyphs.
    const std::int32_t gx = static_cast<std::int32_t>((tx - col) * 6.0);
    if (gx >= 5) return false;
    // The minimum keeps rounding at the glyph's lower edge from giving an eighth row.
    const std::int32_t gy = std::min(6, static_cast<std::int32_t>(dy / kGlyphHeight * 7.0));
    *line = l;
    // Each glyph row has its leftmost dot in bit 4 and its rightmost in bit 0.
    return ((kGlyphs[g][gy] >> (4 - gx)) & 1) != 0;
}

// A photo's texture: colour lattices in photo-local inches.
struct PhotoTexture {
    // The coarse sizes count lattice nodes, between which colours are blended. The fine sizes
    // count blocks of one value each.
    std::int32_t coarseW = 0, coarseH = 0, fineW = 0, fineH = 0;
    std::vector<std::int16_t> coarse;  // coarseW x coarseH x 3 colour values
    std::vector<std::int8_t> fine;     // fineW x fineH grain offsets
};

// Precomputes the random values, so that PhotoColour is a pure lookup and gives a point the same
// colour in whatever order pixels are visited.
PhotoTexture MakePhotoTexture(const ScanItem& item, std::uint64_t seed) {
    Random rnd(seed);
    PhotoTexture t;
    // Two extra nodes, so that a point at the far edge still has a node on either side. A width of
    // 5 inches gives 12 + 2 = 14 nodes, the last one at 5.2 inches.
    t.coarseW = static_cast<std::int32_t>(item.width / kCoarseCell) + 2;
    t.coarseH = static_cast<std::int32_t>(item.height / kCoarseCell) + 2;
    t.fineW = static_cast<std::int32_t>(item.width / kFineCell) + 1;
    t.fineH = static_cast<std::int32_t>(item.height / kFineCell) + 1;
    // A dominant colour, and local colours scattered around it.
    std::int32_t base[3];
    // Kept to middle tones, which leaves room for the offsets added below.
    for (std::int32_t& b : base) b = rnd.Int(85, 165);
    t.coarse.resize(static_cast<std::size_t>(t.coarseW) * static_cast<std::size_t>(t.coarseH) * 3);
    for (std::size_t i = 0; i < t.coarse.size(); i += 3) {
        // The light offset is shared by the three channels and changes brightness; the draw per
        // channel below shifts the hue. The clamp to 45 ... 205 with the grain of up to 16 keeps a
        // photo's colours within 29 ... 221.
        const std::int32_t light = rnd.Int(-35, 35);
        for (std::size_t ch = 0; ch < 3; ++ch)
            t.coarse[i + ch] =
                static_cast<std::int16_t>(std::clamp(base[ch] + light + rnd.Int(-20, 20), 45, 205));
    }
    t.fine.resize(static_cast<std::size_t>(t.fineW) * static_cast<std::size_t>(t.fineH));
    for (std::int8_t& f : t.fine) f = static_cast<std::int8_t>(rnd.Int(-16, 16));
    return t;
}

// Blends the four coarse nodes around the point and adds the grain of its block. The photo-local
// point may lie slightly outside the photo through rounding, so the indices are limited on both
// sides.
void PhotoColour(const PhotoTexture& t, double u, double v, std::int32_t* rgb) {
    const double cu = std::max(0.0, u / kCoarseCell);
    const double cv = std::max(0.0, v / kCoarseCell);
    // At most the last node but one, because the node to the right and the one below are read as
    // well.
    const std::int32_t i = std::min(static_cast<std::int32_t>(cu), t.coarseW - 2);
    const std::int32_t j = std::min(static_cast<std::int32_t>(cv), t.coarseH - 2);
    // The blend weights: u = 1.0 gives cu = 2.5, so i = 2 and fu = 0.5, halfway between nodes 2
    // and 3.
    const double fu = std::min(1.0, cu - i), fv = std::min(1.0, cv - j);
    const std::size_t w = static_cast<std::size_t>(t.coarseW);
    const std::int16_t* p00 =
        &t.coarse[(static_cast<std::size_t>(j) * w + static_cast<std::size_t>(i)) * 3];
    // One node on is three values further, one lattice row down is w * 3 values further.
    const std::int16_t* p01 = p00 + 3;
    const std::int16_t* p10 = p00 + w * 3;
    const std::int16_t* p11 = p10 + 3;
    const std::int32_t fi = std::clamp(static_cast<std::int32_t>(u / kFineCell), 0, t.fineW - 1);
    const std::int32_t fj = std::clamp(static_cast<std::int32_t>(v / kFineCell), 0, t.fineH - 1);
    const std::int32_t grain =
        t.fine[static_cast<std::size_t>(fj) * static_cast<std::size_t>(t.fineW) +
               static_cast<std::size_t>(fi)];
    // Blends along u on the upper and lower node rows, then between the two along v. The grain is
    // the same for all channels, so it changes brightness and not hue.
    for (std::size_t ch = 0; ch < 3; ++ch) {
        const double top = p00[ch] + (p01[ch] - p00[ch]) * fu;
        const double bottom = p10[ch] + (p11[ch] - p10[ch]) * fu;
        rgb[ch] = static_cast<std::int32_t>(top + (bottom - top) * fv) + grain;
    }
}

// The lid's tone before lighting and noise. White takes the return after the switch.
std::int32_t LidValue(LidTone lid) {
    switch (lid) {
        case LidTone::Grey:
            return 190;
        case LidTone::Black:
            return 28;
        case LidTone::Saturated:
            // Above the byte range on purpose: noise down to -7 still ends at 255, so without
            // dimming the lid looks burnt out and not noisy.
            return 262;
        case LidTone::LightGrey:
            return 215;
        case LidTone::MidGrey:
            return 128;
        case LidTone::White:
            break;
    }
    return 252;
}

// 4096 noise offsets of the given deviation, from a sum of twelve uniform
// numbers (no library functions, so the table is the same everywhere).
std::vector<std::int16_t> NoiseTable(double sigma, std::uint64_t seed) {
    // Uniform numbers between 0 and 1 have a mean of 1/2 and a variance of 1/12, so twelve of
    // them, started at -6, have mean 0 and variance 1. The sum stays within -6 ... 6, so no offset
    // exceeds six deviations.
    Random rnd(seed);
    // The size has to match the 12-bit index that Finish takes, which reaches up to 4095.
    std::vector<std::int16_t> table(4096);
    for (std::int16_t& n : table) {
        double z = -6.0;
        for (int k = 0; k < 12; ++k) z += rnd.Unit();
        const double v = std::round(z * sigma);
        // The limit also keeps a very large deviation inside 16 bits.
        n = static_cast<std::int16_t>(std::clamp(v, -255.0, 255.0));
    }
    return table;
}

// A card's pastel paper and its stripe's stronger colour.
struct CardLook {
    std::int32_t paper[3] = {0, 0, 0};
    std::int32_t stripe[3] = {0, 0, 0};
};

CardLook MakeCardLook(std::uint64_t seed) {
    Random rnd(seed);
    CardLook look;
    for (std::size_t ch = 0; ch < 3; ++ch) {
        // The two ranges do not overlap, so in each channel the stripe is at least 25 darker than
        // the paper. Separate draws per channel give both a tint.
        look.paper[ch] = rnd.Int(195, 238);
        look.stripe[ch] = rnd.Int(40, 170);
    }
    return look;
}

// An item of kind Scan takes its kind from the scan as a whole: a page on a Page scan, a photo
// otherwise. GenerateScan works with the result and not with item.kind. The index must be valid.
ItemKind KindOf(const ScanSpec& plan, std::size_t index) {
    const ItemKind k = plan.items[index].kind;
    if (k != ItemKind::Scan) return k;
    return plan.kind == ScanKind::Page ? ItemKind::Page : ItemKind::Photo;
}

// Darkens the pixels of row y that lie in the lamp's shadow of item p (wide:
// the item widened by shadowPx on every side): outside the item, beyond one
// of the plan's shadow sides.
void DrawLampShadow(const ScanSpec& plan, const Placed& wide, const Placed& p, double shadowPx,
                    std::int32_t y, std::int32_t width, std::vector<std::int16_t>* row) {
    std::int32_t x0, x1;
    // Uses the widened item's rows and span, as the shadow reaches rows and columns that the item
    // itself does not.
    if (y < wide.rowFirst || y > wide.rowLast || !ItemSpan(wide, y, width, &x0, &x1)) return;
    const double dy = y + 0.5 - p.cy;
    for (std::int32_t x = x0; x <= x1; ++x) {
        const double dx = x + 0.5 - p.cx;
        // The pixel in the item's own axes, so the shadow sides turn with the item.
        const double u = p.c * dx + p.s * dy, v = -p.s * dx + p.c * dy;
        const bool right = u > p.hw, left = u<-p.hw, below = v> p.hh, above = v < -p.hh;
        if (!(right || left || below || above)) continue;  // the item itself
        const bool dark = (right && (plan.shadowSides & kBandRight) && v <= p.hh + shadowPx) ||
                          (left && (plan.shadowSides & kBandLeft) && v <= p.hh + shadowPx) ||
                          (below && (plan.shadowSides & kBandBottom) && u <= p.hw + shadowPx) ||
                          (above && (plan.shadowSides & kBandTop) && u <= p.hw + shadowPx);
        if (!dark) continue;
        // Subtracts from what the row already holds, so the shadow also falls on items drawn
        // earlier. A corner pixel beyond two shadow sides is darkened once, not twice.
        std::int16_t* px = &(*row)[3 * static_cast<std::size_t>(x)];
        for (std::size_t ch = 0; ch < 3; ++ch)
            px[ch] = static_cast<std::int16_t>(px[ch] - plan.shadowDepth);
    }
}

// A separable Gaussian blur of deviation sigma over RGB rows (edges repeat).
void Blur(double sigma, std::int32_t width, std::int32_t height, std::vector<std::int16_t>* image) {
    // Three deviations to each side hold nearly all of the bell's weight. Sigma 0.5 gives
    // ceil(1.5) = 2, a kernel of five weights. Sigma must be above zero, because it divides below.
    const std::int32_t radius = std::max(1, static_cast<std::int32_t>(std::ceil(3.0 * sigma)));
    std::vector<double> kernel(static_cast<std::size_t>(2 * radius + 1));
    double sum = 0.0;
    for (std::int32_t k = -radius; k <= radius; ++k) {
        const double v = std::exp(-0.5 * k * k / (sigma * sigma));
        kernel[static_cast<std::size_t>(k + radius)] = v;
        sum += v;
    }
    // Weights that sum to 1 leave even areas at their tone.
    for (double& v : kernel) v /= sum;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t rowLength = w * 3;
    std::vector<std::int16_t>& img = *image;
    std::vector<float> acc(rowLength);
    // Along the rows, in place through one row of sums.
    for (std::int32_t y = 0; y < height; ++y) {
        std::int16_t* r = &img[static_cast<std::size_t>(y) * rowLength];
        for (std::int32_t x = 0; x < width; ++x)
            for (std::size_t ch = 0; ch < 3; ++ch) {
                // The sums go to acc and not straight into the row, as later pixels still need the
                // unblurred values to their left.
                float sumX = 0.0f;
                for (std::int32_t k = -radius; k <= radius; ++k) {
                    // Beyond the edge the outermost pixel is repeated, so borders do not darken.
                    const std::int32_t j = std::clamp(x + k, 0, width - 1);
                    sumX += static_cast<float>(kernel[static_cast<std::size_t>(k + radius)]) *
                            r[3 * static_cast<std::size_t>(j) + ch];
                }
                acc[3 * static_cast<std::size_t>(x) + ch] = sumX;
            }
        for (std::size_t k = 0; k < rowLength; ++k)
            r[k] = static_cast<std::int16_t>(std::lround(acc[k]));
    }
    // Across the rows, into a second image.
    std::vector<std::int16_t> out(img.size());
    // Needs a second image, since the rows above y are still read in their state after the first
    // pass. Whole rows are added up at a time, which walks through memory in order.
    for (std::int32_t y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (std::int32_t k = -radius; k <= radius; ++k) {
            const std::int16_t* r =
                &img[static_cast<std::size_t>(std::clamp(y + k, 0, height - 1)) * rowLength];
            const float weight = static_cast<float>(kernel[static_cast<std::size_t>(k + radius)]);
            for (std::size_t i = 0; i < rowLength; ++i) acc[i] += weight * r[i];
        }
        std::int16_t* o = &out[static_cast<std::size_t>(y) * rowLength];
        for (std::size_t i = 0; i < rowLength; ++i)
            o[i] = static_cast<std::int16_t>(std::lround(acc[i]));
    }
    img.swap(out);
}

// Row y of RGB before the noise into the scan's bytes: the noise added (each
// 64-bit draw gives five 12-bit table indices), grey as the luma.
void Finish(const ScanSpec& plan, const std::vector<std::int16_t>& noise, std::int32_t y,
            const std::int16_t* row, std::size_t w, std::uint8_t* out) {
    // The noise depends on the plan's seed and the row number alone, so it is the same whatever
    // was drawn on the row and whether or not it was blurred.
    std::uint64_t state = Mix(plan.seed, static_cast<std::uint64_t>(y) + 1);
    std::uint64_t bits = 0;
    std::int32_t left = 0;
    auto nextNoise = [&]() -> std::int32_t {
        if (left == 0) {
            // Five indices of 12 bits use 60 of the 64 bits; the last four are dropped.
            bits = SplitMix(state);
            left = 5;
        }
        const std::int32_t n = noise[bits & 4095u];
        bits >>= 12;
        --left;
        return n;
    };
    // Colour takes a noise value per channel and grey one per pixel, so the two modes use up the
    // row's noise at different rates.
    if (plan.channels == 3) {
        for (std::size_t k = 0; k < w * 3; ++k) out[k] = ClampByte(row[k] + nextNoise());
    } else {
        for (std::size_t x = 0; x < w; ++x) {
            // Luma of the colour, in integers.
            const std::int32_t g =
                (299 * row[3 * x] + 587 * row[3 * x + 1] + 114 * row[3 * x + 2] + 500) / 1000;
            out[x] = ClampByte(g + nextNoise());
        }
    }
}

}  // namespace

// Rounds to whole pixels: 8.5 inches at 300 dpi are 2550. A negative, oversized or NaN size fails
// the comparisons and gives 0, which GenerateScan refuses and ItemBox answers with an empty box.
void ScanPixelSize(const ScanSpec& plan, std::int32_t* width, std::int32_t* height) {
    const double w = std::round(plan.widthInches * plan.dpi);
    const double h = std::round(plan.heightInches * plan.dpi);
    *width = (w >= 0.0 && w < 2147483647.0) ? static_cast<std::int32_t>(w) : 0;
    *height = (h >= 0.0 && h < 2147483647.0) ? static_cast<std::int32_t>(h) : 0;
}

// Boxes include their right and bottom pixels, so a single pixel has left == right. The empty box
// used here is {1, 1, 0, 0}.
bool IsEmptyBox(const PixelBox& box) { return box.left > box.right || box.top > box.bottom; }

// An empty box must not take part in the minimum and maximum, or its coordinates would stretch the
// result. The rows {3, 5, 9, 5} and {2, 6, 9, 6} give {2, 5, 9, 6}.
PixelBox UnionBox(const PixelBox& a, const PixelBox& b) {
    if (IsEmptyBox(a)) return b;
    if (IsEmptyBox(b)) return a;
    return PixelBox{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                    std::max(a.bottom, b.bottom)};
}

// Joins the same row spans that GenerateScan fills, so the two agree on an item's box without
// rendering. The plan's kind is not looked at: on a Blank plan this still gives the geometric box,
// while GenerateScan leaves its boxes empty. A bad index or scan size gives an empty box.
PixelBox ItemBox(const ScanSpec& plan, std::size_t index) {
    PixelBox box{1, 1, 0, 0};
    std::int32_t width, height;
    ScanPixelSize(plan, &width, &height);
    if (index >= plan.items.size() || width <= 0 || height <= 0) return box;
    const Placed p = PlaceItem(plan.items[index], plan.dpi, height);
    for (std::int32_t y = p.rowFirst; y <= p.rowLast; ++y) {
        std::int32_t x0, x1;
        if (!ItemSpan(p, y, width, &x0, &x1)) continue;
        box = UnionBox(box, PixelBox{x0, y, x1, y});
    }
    return box;
}

// Checks the plan, prepares what does not change per row (geometry, textures, streaks, dust,
// noise), then draws each row from back to front. *scan is reset first, and again if the JPEG step
// fails, so on false it holds a default Scan.
bool GenerateScan(const ScanSpec& plan, Scan* scan) {
    *scan = Scan();
    std::int32_t width, height;
    ScanPixelSize(plan, &width, &height);
    // The pixel count is multiplied in 64 bits, since two large 32-bit sides could overflow. The
    // negated blur test also refuses NaN, which a plain blurSigma < 0 would let through. A quality
    // of 0 means no JPEG step.
    if (plan.dpi == 0 || plan.dpi > kMaxDpi || (plan.channels != 1 && plan.channels != 3) ||
        width < 1 || height < 1 || static_cast<std::int64_t>(width) * height > kMaxPixels ||
        plan.jpegQuality < 0 || plan.jpegQuality > 100 ||
        (plan.jpegQuality > 0 && !JpegAvailable()) || !(plan.blurSigma >= 0.0) ||
        plan.blurSigma > 64.0)
        return false;
    const std::size_t channels = static_cast<std::size_t>(plan.channels);
    const std::size_t w = static_cast<std::size_t>(width);
    const double dpi = plan.dpi;
    // A Blank scan draws no items even if the plan lists some.
    const std::size_t count = plan.kind == ScanKind::Blank ? 0 : plan.items.size();

    scan->width = width;
    scan->height = height;
    scan->channels = plan.channels;
    scan->dpi = plan.dpi;
    scan->pixels.resize(w * static_cast<std::size_t>(height) * channels);
    // Sized by the plan's items and not by count, so callers can index the boxes by item on a
    // Blank scan too. An item that is not seen keeps the empty box.
    scan->itemBoxes.assign(plan.items.size(), PixelBox{1, 1, 0, 0});
    scan->inkBoxes.assign(plan.items.size(), PixelBox{1, 1, 0, 0});
    scan->inkFrames.assign(plan.items.size(), PixelBox{1, 1, 0, 0});
    // Per item the smallest and largest item-local u, v of its ink, inches.
    std::vector<double> inkExtent(4 * count);
    for (std::size_t i = 0; i < count; ++i) {
        // Reversed limits, so that the first ink pixel sets all four; an item still reversed at
        // the end had no ink.
        inkExtent[4 * i] = inkExtent[4 * i + 1] = 1e300;
        inkExtent[4 * i + 2] = inkExtent[4 * i + 3] = -1e300;
    }

    std::vector<Placed> placed;
    std::vector<PageText> pages(count);
    std::vector<PhotoTexture> photos(count);
    std::vector<ItemKind> kinds(count);
    std::vector<CardLook> cards(count);
    std::vector<ItemContent> contents(count);
    std::vector<Placed> shadowed;  // each item widened by the lamp's shadow
    // Zero switches the lamp shadow off. The shadowed list is then left empty and may not be
    // indexed.
    const double shadowPx = plan.shadowDepth != 0 && plan.shadowSides != 0
                                ? std::max(0.0, plan.shadowInches * dpi)
                                : 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        placed.push_back(PlaceItem(plan.items[i], dpi, height));
        // Seeded by the item's index, so appending an item leaves the look of those before it
        // unchanged.
        const std::uint64_t itemSeed = Mix(Mix(plan.seed, 0x17E5), i);
        kinds[i] = KindOf(plan, i);
        const ScanItem& item = plan.items[i];
        if (kinds[i] == ItemKind::Page || kinds[i] == ItemKind::Card) {
            pages[i] = LayOutPage(item, itemSeed);
        } else if (kinds[i] == ItemKind::Letter || kinds[i] == ItemKind::Receipt ||
                   kinds[i] == ItemKind::BusinessCard) {
            contents[i] = MakeItemContent(item, kinds[i], Mix(itemSeed, 0xC0E7E));
        } else if (kinds[i] == ItemKind::FramedPrint) {
            // The texture covers the picture inside the frame. As used below, frame holds the
            // left, top, right and bottom widths in that order; the minimum keeps a frame wider
            // than the item from giving a negative size.
            ScanItem picture = item;
            picture.width = std::max(0.01, item.width - item.frame[0] - item.frame[2]);
            picture.height = std::max(0.01, item.height - item.frame[1] - item.frame[3]);
            photos[i] = MakePhotoTexture(picture, itemSeed);
            // A stream of its own, since itemSeed already feeds the picture's texture.
            Random rnd(Mix(itemSeed, 0xF7A3E));
            PaperColour(item.paperTone > 0 ? item.paperTone : rnd.Int(240, 250), item.tint,
                        contents[i].paper);
        } else {
            photos[i] = MakePhotoTexture(item, itemSeed);
        }
        if (kinds[i] == ItemKind::Card) cards[i] = MakeCardLook(Mix(itemSeed, 0xCA7D));
        if (shadowPx > 0.0) {
            ScanItem wide = item;
            // Added on both sides and in inches, because PlaceItem multiplies by dpi again. A
            // shadow of 6 pixels at 300 dpi adds 0.04 inch.
            wide.width += 2.0 * shadowPx / dpi;
            wide.height += 2.0 * shadowPx / dpi;
            shadowed.push_back(PlaceItem(wide, dpi, height));
        }
    }
    // Streaks: columns with an offset over the whole height.
    struct Streak {
        std::int32_t x0, x1, offset;
    };
    std::vector<Streak> streaks;
    {
        Random rnd(Mix(plan.seed, 0x57EA));
        for (std::int32_t k = 0; k < plan.streaks; ++k) {
            Streak st;
            st.x0 = rnd.Int(0, width - 1);
            // One to three columns, both ends included, cut at the right edge of the scan.
            st.x1 = std::min(width - 1, st.x0 + rnd.Int(0, 2));
            st.offset = rnd.Int(8, 25) * (rnd.Int(0, 1) ? 1 : -1);
            streaks.push_back(st);
        }
    }
    // Dust: discs with centres anywhere on the scan.
    struct Speck {
        double x, y, r2;
        std::int32_t tone, rowFirst, rowLast;
    };
    std::vector<Speck> specks;
    {
        Random rnd(Mix(plan.seed, 0xD057));
        for (std::int32_t k = 0; k < plan.dustSpecks; ++k) {
            Speck d;
            d.x = rnd.Uniform(0.0, width);
            d.y = rnd.Uniform(0.0, height);
            // A radius of 1.5 to 3.75 pixels at 300 dpi.
            const double r = rnd.Uniform(0.005, 0.0125) * dpi;
            d.r2 = r * r;
            d.tone = rnd.Int(40, 90);
            // Not cut to the scan, as these rows are only compared with y and not used as an
            // index.
            d.rowFirst = static_cast<std::int32_t>(std::floor(d.y - r - 1.0));
            d.rowLast = static_cast<std::int32_t>(std::ceil(d.y + r + 1.0));
            specks.push_back(d);
        }
    }
    const std::vector<std::int16_t> noise = NoiseTable(plan.noiseSigma, Mix(plan.seed, 0x4015E));
    const std::int32_t lid = LidValue(plan.lid);
    const std::int32_t band =
        std::max(0, static_cast<std::int32_t>(std::lround(plan.bandInches * dpi)));

    // One row of RGB before noise, and which item's ink lies on each pixel.
    std::vector<std::int16_t> row(w * 3);
    // Item index per pixel, or -1 where no ink is on top.
    std::vector<std::int16_t> inkOwner(w);
    // With a blur every row before the noise, blurred once all are drawn.
    std::vector<std::int16_t> blurred(
        plan.blurSigma > 0.0 ? w * 3 * static_cast<std::size_t>(height) : 0);
    for (std::int32_t y = 0; y < height; ++y) {
        // A band wider than the scan covers all of it, because the second comparison then holds
        // for every row.
        const bool bandRow = ((plan.bandSides & kBandTop) && y < band) ||
                             ((plan.bandSides & kBandBottom) && y >= height - band);
        for (std::size_t x = 0; x < w; ++x) {
            const std::int32_t xi = static_cast<std::int32_t>(x);
            const bool inBand = bandRow || ((plan.bandSides & kBandLeft) && xi < band) ||
                                ((plan.bandSides & kBandRight) && xi >= width - band);
            const std::int16_t v = static_cast<std::int16_t>(inBand ? plan.bandTone : lid);
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v;
            inkOwner[x] = -1;
        }
        // Later items overwrite earlier ones, so the order in plan.items is the stacking order.
        for (std::size_t i = 0; i < count; ++i) {
            const Placed& p = placed[i];
            std::int32_t x0, x1;
            // Comes before the item's own row test, because the shadow reaches beyond the item's
            // rows, and before its pixels, which then lie on top.
            if (shadowPx > 0.0) DrawLampShadow(plan, shadowed[i], p, shadowPx, y, width, &row);
            if (y < p.rowFirst || y > p.rowLast || !ItemSpan(p, y, width, &x0, &x1)) continue;
            PixelBox& box = scan->itemBoxes[i];
            // Taken from the geometry, so an item's box also counts the parts that later items
            // cover.
            box = UnionBox(box, PixelBox{x0, y, x1, y});
            // Item-local inches of the first pixel and their steps along the row.
            const double dx = x0 + 0.5 - p.cx, dy = y + 0.5 - p.cy;
            // Adding the half sizes moves the origin from the item's centre to its top left
            // corner, so u runs from 0 to the width and v from 0 to the height.
            double u = (p.c * dx + p.s * dy + p.hw) / dpi;
            double v = (-p.s * dx + p.c * dy + p.hh) / dpi;
            // One pixel to the right moves the point by the cosine along u and by minus the sine
            // along v, which saves the full turn at each pixel.
            const double du = p.c / dpi, dv = -p.s / dpi;
            for (std::int32_t x = x0; x <= x1; ++x, u += du, v += dv) {
                std::int16_t* px = &row[3 * static_cast<std::size_t>(x)];
                std::int32_t rgb[3];
                bool ink = false;
                const ScanItem& item = plan.items[i];
                if (kinds[i] == ItemKind::Page || kinds[i] == ItemKind::Card) {
                    std::int32_t line = 0;
                    ink = IsInk(pages[i], u, v, &line);
                    const bool card = kinds[i] == ItemKind::Card;
                    if (ink) {
                        const std::int32_t t = pages[i].ink[static_cast<std::size_t>(line)];
                        rgb[0] = t;
                        rgb[1] = t;
                        rgb[2] = t + 8;
                    } else if (card && v < kCardStripe * item.height) {
                        for (std::size_t ch = 0; ch < 3; ++ch) rgb[ch] = cards[i].stripe[ch];
                    } else {
                        for (std::size_t ch = 0; ch < 3; ++ch)
                            rgb[ch] = card ? cards[i].paper[ch] : pages[i].paper[ch];
                    }
                    // A card counts as ink over its whole area, paper included, whereas on a page
                    // only the strokes do. Photos, framed prints and business cards are treated
                    // like the card.
                    if (card) ink = true;
                    // The distance to the nearest of the four edges, in inches.
                    if (item.shadow && std::min(std::min(u, item.width - u),
                                                std::min(v, item.height - v)) < kShadowWidth)
                        for (std::int32_t& c : rgb) c -= kShadowDepth;
                } else if (kinds[i] == ItemKind::Letter || kinds[i] == ItemKind::Receipt ||
                           kinds[i] == ItemKind::BusinessCard) {
                    ink = ContentColour(contents[i], u, v, rgb);
                    if (kinds[i] == ItemKind::BusinessCard) ink = true;
                } else if (kinds[i] == ItemKind::FramedPrint) {
                    // The point relative to the picture's corner, the origin its texture was made
                    // for.
                    const double pu = u - item.frame[0], pv = v - item.frame[1];
                    if (pu < 0.0 || pv < 0.0 || u > item.width - item.frame[2] ||
                        v > item.height - item.frame[3])
                        for (std::size_t ch = 0; ch < 3; ++ch) rgb[ch] = contents[i].paper[ch];
                    else
                        PhotoColour(photos[i], pu, pv, rgb);
                    ink = true;
                } else if (kinds[i] == ItemKind::BorderedPhoto &&
                           (u < kPhotoBorder || v < kPhotoBorder || u > item.width - kPhotoBorder ||
                            v > item.height - kPhotoBorder)) {
                    // A fixed, slightly warm white without grain, so the border stands out from
                    // the picture.
                    rgb[0] = 247;
                    rgb[1] = 246;
                    rgb[2] = 242;
                    ink = true;
                } else {
                    PhotoColour(photos[i], u, v, rgb);
                    ink = true;
                }
                // Applied after the kind's own colours, so it works on any kind of item, with a
                // width and depth given per item.
                if (item.rimDepth != 0 && std::min(std::min(u, item.width - u),
                                                   std::min(v, item.height - v)) < item.rimInches)
                    for (std::int32_t& c : rgb) c -= item.rimDepth;
                if (item.curlDepth != 0 && v > item.height * (5.0 / 6.0)) {
                    // Grows from 0 at five sixths of the height to 1 at the lower edge, and is
                    // squared to set in softly. With a height of 6 and a curlDepth of 40, v = 5.5
                    // gives a share of 0.5 and darkens by 10.
                    const double share = (v - item.height * (5.0 / 6.0)) / (item.height / 6.0);
                    const std::int32_t d =
                        static_cast<std::int32_t>(std::lround(item.curlDepth * share * share));
                    for (std::int32_t& c : rgb) c -= d;
                }
                for (std::size_t ch = 0; ch < 3; ++ch) px[ch] = static_cast<std::int16_t>(rgb[ch]);
                // Plain paper writes -1 and so wipes out the ink of an item underneath. That way
                // inkBoxes cover only ink that is still visible once all items are drawn.
                inkOwner[static_cast<std::size_t>(x)] = static_cast<std::int16_t>(ink ? i : -1);
                if (ink) {
                    // Gathered while the item is drawn, so unlike inkBoxes it also counts ink that
                    // a later item covers.
                    double* e = &inkExtent[4 * i];
                    e[0] = std::min(e[0], u);
                    e[1] = std::min(e[1], v);
                    e[2] = std::max(e[2], u);
                    e[3] = std::max(e[3], v);
                }
            }
        }
        // Has to wait until all items of the row are drawn, when the owners are final. Dust comes
        // later and does not count as ink.
        for (std::size_t x = 0; x < w; ++x) {
            const std::int16_t owner = inkOwner[x];
            if (owner < 0) continue;
            const std::int32_t xi = static_cast<std::int32_t>(x);
            PixelBox& box = scan->inkBoxes[static_cast<std::size_t>(owner)];
            box = UnionBox(box, PixelBox{xi, y, xi, y});
        }

        for (const Speck& d : specks) {
            if (y < d.rowFirst || y > d.rowLast) continue;
            const double dy = y + 0.5 - d.y;
            if (dy * dy > d.r2) continue;
            // Half the chord of the disc at this row's centre line; the columns follow from it as
            // in ItemSpan.
            const double half = std::sqrt(d.r2 - dy * dy);
            const std::int32_t x0 =
                std::max(0, static_cast<std::int32_t>(std::ceil(d.x - half - 0.5)));
            const std::int32_t x1 =
                std::min(width - 1, static_cast<std::int32_t>(std::floor(d.x + half - 0.5)));
            for (std::int32_t x = x0; x <= x1; ++x) {
                std::int16_t* px = &row[3 * static_cast<std::size_t>(x)];
                // Replaces the colour instead of darkening it, so dust hides whatever lies below
                // it.
                px[0] = px[1] = px[2] = static_cast<std::int16_t>(d.tone);
            }
        }

        if (plan.lighting != 0.0) {
            const double Y = 2.0 * (y + 0.5) / height - 1.0;
            for (std::size_t x = 0; x < w; ++x) {
                const double X = 2.0 * (static_cast<double>(x) + 0.5) / width - 1.0;
                // X and Y run from -1 to 1, and the light falls off to the right and towards the
                // corners. With lighting = 0.2 the gain is 0.95 in the middle, 0.9 in the left
                // corners and 0.8 in the right ones.
                const double gain =
                    1.0 - plan.lighting * (0.25 * (1.0 + X) + 0.25 * (X * X + Y * Y));
                for (std::size_t ch = 0; ch < 3; ++ch)
                    row[3 * x + ch] =
                        static_cast<std::int16_t>(std::lround(row[3 * x + ch] * gain));
            }
        }
        // After the lighting, so a streak keeps the same offset over the full height. Where two
        // streaks overlap, their offsets add up.
        for (const Streak& st : streaks)
            for (std::int32_t x = st.x0; x <= st.x1; ++x)
                for (std::size_t ch = 0; ch < 3; ++ch) {
                    std::int16_t& px = row[3 * static_cast<std::size_t>(x) + ch];
                    px = static_cast<std::int16_t>(px + st.offset);
                }

        // Without a blur the row is finished at once. With one, noise has to wait until the whole
        // image is blurred, or the blur would smooth the noise away too.
        if (blurred.empty())
            Finish(plan, noise, y, row.data(), w,
                   &scan->pixels[static_cast<std::size_t>(y) * w * channels]);
        else
            std::copy(
                row.begin(), row.end(),
                blurred.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * w * 3));
    }
    if (!blurred.empty()) {
        Blur(plan.blurSigma, width, height, &blurred);
        for (std::int32_t y = 0; y < height; ++y)
            Finish(plan, noise, y, &blurred[static_cast<std::size_t>(y) * w * 3], w,
                   &scan->pixels[static_cast<std::size_t>(y) * w * channels]);
    }
    // The ink's rectangle in the item's own axes, boxed in the scan.
    for (std::size_t i = 0; i < count; ++i) {
        // Built from the ink's limits along the item's own axes. For a turned item this box can be
        // larger than inkBoxes, which joins the ink pixels themselves.
        const double* e = &inkExtent[4 * i];
        if (e[0] > e[2]) continue;
        const Placed& p = placed[i];
        double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
        for (std::size_t k = 0; k < 4; ++k) {
            // Goes round the corners from the top left by way of the top right, and turns inches
            // from the item's corner back into pixels from its centre.
            const double lu = (k == 0 || k == 3 ? e[0] : e[2]) * dpi - p.hw;
            const double lv = (k < 2 ? e[1] : e[3]) * dpi - p.hh;
            const double x = p.cx + p.c * lu - p.s * lv, y = p.cy + p.s * lu + p.c * lv;
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x);
            y1 = std::max(y1, y);
        }
        scan->inkFrames[i] =
            PixelBox{std::max(0, static_cast<std::int32_t>(std::floor(x0))),
                     std::max(0, static_cast<std::int32_t>(std::floor(y0))),
                     std::min(width - 1, static_cast<std::int32_t>(std::floor(x1))),
                     std::min(height - 1, static_cast<std::int32_t>(std::floor(y1)))};
    }
    if (plan.jpegQuality > 0 && !StoreAsJpeg(plan.jpegQuality, scan)) {
        *scan = Scan();
        return false;
    }
    return true;
}

// Plans one page or up to four photos, each turned at random inside a cell of its own, so that
// items do not overlap. For a page photoCount is ignored.
ScanSpec MakeScene(ScanKind kind, std::uint32_t dpi, std::int32_t photoCount, std::uint32_t seed,
                   double widthInches, double heightInches, double maxAngleDegrees) {
    ScanSpec plan;
    plan.kind = kind;
    plan.dpi = dpi;
    plan.widthInches = widthInches;
    plan.heightInches = heightInches;
    plan.seed = seed;
    if (kind == ScanKind::Blank) return plan;
    Random rnd(Mix(seed, 0x5CE7E));
    const double gap = 0.25;  // kept free inside every cell: half an inch between cells

    // Cells of the glass (shrunk by the gap), one item per cell.
    struct Cell {
        double x0, y0, x1, y1;
    };
    std::vector<Cell> cells;
    // The gap is taken off here and once more inside each cell, so items keep half an inch from
    // the glass edge and from each other.
    const Cell glass{gap, gap, widthInches - gap, heightInches - gap};
    const std::int32_t n = kind == ScanKind::Page ? 1 : std::clamp(photoCount, 1, 4);
    const double mx = (glass.x0 + glass.x1) * 0.5, my = (glass.y0 + glass.y1) * 0.5;
    if (n == 1) {
        cells.push_back(glass);
    } else if (n == 2) {
        // Splits the longer side, which keeps the two cells closer to square.
        if (widthInches > heightInches) {
            cells.push_back({glass.x0, glass.y0, mx, glass.y1});
            cells.push_back({mx, glass.y0, glass.x1, glass.y1});
        } else {
            cells.push_back({glass.x0, glass.y0, glass.x1, my});
            cells.push_back({glass.x0, my, glass.x1, glass.y1});
        }
    } else {
        cells.push_back({glass.x0, glass.y0, mx, my});
        cells.push_back({mx, glass.y0, glass.x1, my});
        cells.push_back({glass.x0, my, mx, glass.y1});
        cells.push_back({mx, my, glass.x1, glass.y1});
        // Three photos use the four-cell grid with one cell, picked at random, left free.
        if (n == 3) cells.erase(cells.begin() + rnd.Int(0, 3));
    }

    static const double kPhotoAspects[] = {1.5, 1.0 / 1.5, 1.4, 1.0 / 1.4, 1.0, 1.25};
    for (const Cell& cell : cells) {
        const Cell in{cell.x0 + gap, cell.y0 + gap, cell.x1 - gap, cell.y1 - gap};
        // The glass needs more than 1 inch along an undivided side and more than 1.5 along a
        // halved one; otherwise no room is left for an item.
        const double cw = in.x1 - in.x0, ch = in.y1 - in.y0;
        ScanItem item{};
        item.angleDegrees = rnd.Uniform(-maxAngleDegrees, maxAngleDegrees);
        const double a = item.angleDegrees * kPi / 180.0;
        const double c = std::fabs(std::cos(a)), s = std::fabs(std::sin(a));
        double aspect, scale;
        if (kind == ScanKind::Page) {
            aspect = 1.0 / 1.4142;  // A-series paper
            scale = rnd.Uniform(0.7, 0.9);
        } else {
            aspect = kPhotoAspects[rnd.Int(0, 5)];
            scale = rnd.Uniform(0.6, 0.92);
        }
        // The widest rectangle of this aspect that fits the cell when turned.
        const double fit = std::min(cw / (c + s / aspect), ch / (s + c / aspect));
        // An unturned photo of aspect 1.5 in a cell of 3.5 x 4.5 fits at width min(3.5, 6.75) =
        // 3.5; a scale of 0.8 makes it 2.8 x 1.87. The scale stays below 1, which leaves room to
        // move the centre.
        item.width = fit * scale;
        item.height = item.width / aspect;
        // Half the width and height of the turned item's bounding box. Keeping the centre this far
        // from the cell's sides keeps the corners inside.
        const double ex = (c * item.width + s * item.height) * 0.5;
        const double ey = (s * item.width + c * item.height) * 0.5;
        item.centreX = rnd.Uniform(in.x0 + ex, in.x1 - ex);
        item.centreY = rnd.Uniform(in.y0 + ey, in.y1 - ey);
        plan.items.push_back(item);
    }
    return plan;
}

// The lid as a byte can show it, before lighting and noise: the saturated lid gives 255.
std::int32_t LidGrey(const ScanSpec& plan) { return std::clamp(LidValue(plan.lid), 0, 255); }

// Gives the item's corners in scan pixels, clockwise from the top left, and its angle. They are
// not cut to the scan, so corners may lie outside it. An index out of range gives zeros.
ItemTruth TrueItem(const ScanSpec& plan, std::size_t index) {
    ItemTruth t{};
    if (index >= plan.items.size()) return t;
    const ScanItem& item = plan.items[index];
    const double dpi = plan.dpi;
    const double a = item.angleDegrees * kPi / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    const double cx = item.centreX * dpi, cy = item.centreY * dpi;
    const double hw = item.width * dpi * 0.5, hh = item.height * dpi * 0.5;
    const double lx[4] = {-hw, hw, hw, -hw}, ly[4] = {-hh, -hh, hh, hh};
    double x[4], y[4];
    for (std::size_t k = 0; k < 4; ++k) {
        x[k] = cx + c * lx[k] - s * ly[k];
        y[k] = cy + s * lx[k] + c * ly[k];
    }
    // Quarter turns into (-45, 45]: turning the frame back by 90 degrees makes
    // the old bottom-left the new top-left.
    double angle = item.angleDegrees;
    // Corner k of the result is old corner k + shift. An item at 90 degrees ends with angle 0 and
    // shift 3, so its first corner is the old bottom left, which the clockwise turn has brought to
    // the top left.
    std::size_t shift = 0;
    while (angle > 45.0) {
        angle -= 90.0;
        shift = (shift + 3) % 4;
    }
    // Takes -45 itself to 45, so the two ways to describe the same position give one answer.
    while (angle <= -45.0) {
        angle += 90.0;
        shift = (shift + 1) % 4;
    }
    for (std::size_t k = 0; k < 4; ++k) {
        t.x[k] = x[(k + shift) % 4];
        t.y[k] = y[(k + shift) % 4];
    }
    t.angleDegrees = angle;
    return t;
}

// Plans a grid of items that leaves no lid visible at the outer edges and just the gap between
// neighbours. Without rows or columns the plan has no items.
ScanSpec MakeFilledLayout(const FilledLayout& layout) {
    ScanSpec plan;
    plan.kind = ScanKind::Photos;
    plan.dpi = layout.dpi;
    plan.widthInches = layout.widthInches;
    plan.heightInches = layout.heightInches;
    plan.seed = layout.seed;
    if (layout.columns < 1 || layout.rows < 1) return plan;
    Random rnd(Mix(layout.seed, 0xF111ED));
    const double gap = std::max(0.0, layout.gapInches);
    const double bleed = std::max(0.0, layout.bleedInches);
    const double cellW = layout.widthInches / layout.columns;
    const double cellH = layout.heightInches / layout.rows;
    for (std::int32_t r = 0; r < layout.rows; ++r)
        for (std::int32_t col = 0; col < layout.columns; ++col) {
            // The cell the turned item must fill: the grid's cell less half a
            // gap at every inner line, widened by the bleed at the outer ones.
            const double x0 = col == 0 ? -bleed * rnd.Uniform(0.5, 1.0) : col * cellW + 0.5 * gap;
            // Each outer side draws its own bleed, from half to all of the given one, so the items
            // run over the glass edge by different amounts. Inner sides use no draw.
            const double x1 = col + 1 == layout.columns
                                  ? layout.widthInches + bleed * rnd.Uniform(0.5, 1.0)
                                  : (col + 1) * cellW - 0.5 * gap;
            const double y0 = r == 0 ? -bleed * rnd.Uniform(0.5, 1.0) : r * cellH + 0.5 * gap;
            const double y1 = r + 1 == layout.rows
                                  ? layout.heightInches + bleed * rnd.Uniform(0.5, 1.0)
                                  : (r + 1) * cellH - 0.5 * gap;
            ScanItem item{};
            item.kind = layout.kind;
            item.angleDegrees = rnd.Uniform(-layout.maxAngleDegrees, layout.maxAngleDegrees);
            const double a = item.angleDegrees * kPi / 180.0;
            const double c = std::cos(a), s = std::fabs(std::sin(a));
            // The turned rectangle's extents c w + s h and s w + c h fill the cell.
            const double ex = x1 - x0, ey = y1 - y0, det = c * c - s * s;
            // Solves c w + s h = ex and s w + c h = ey. A 4 x 6 cell at 5 degrees gives 3.52 x
            // 5.72. The divisor is the cosine of twice the angle and reaches zero at 45 degrees,
            // so maxAngleDegrees has to stay well below that, and lower still for long, narrow
            // cells, where the shorter side would turn negative.
            item.width = (c * ex - s * ey) / det;
            item.height = (c * ey - s * ex) / det;
            item.centreX = 0.5 * (x0 + x1);
            item.centreY = 0.5 * (y0 + y1);
            plan.items.push_back(item);
        }
    return plan;
}

// Plans one item per entry of layout.kinds, in a near-square grid and at a natural size for its
// kind where the cell allows it. Without kinds the plan has no items.
ScanSpec MakeLayout(const SceneLayout& layout) {
    ScanSpec plan;
    plan.kind = ScanKind::Photos;
    plan.dpi = layout.dpi;
    plan.widthInches = layout.widthInches;
    plan.heightInches = layout.heightInches;
    plan.seed = layout.seed;
    const std::size_t n = layout.kinds.size();
    if (n == 0) return plan;
    Random rnd(Mix(layout.seed, 0x1A7007));
    const double gap = std::max(0.0, layout.gapInches);
    std::size_t cols = 1;
    if (n == 2)
        cols = layout.widthInches > layout.heightInches ? 2 : 1;
    else if (n > 2)
        cols = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(n))));
    // Rounded up, so the last row may be partly empty: five items give 3 columns and 2 rows.
    const std::size_t rows = (n + cols - 1) / cols;
    // Half a gap here and half inside each cell make a full gap at the glass edge and between
    // cells. With 8.5 inches, a gap of 0.5 and two columns, a cell is 4 wide and the items get 0.5
    // ... 4.0 and 4.5 ... 8.0.
    const double x0 = gap * 0.5, y0 = gap * 0.5;
    const double cellW = (layout.widthInches - gap) / static_cast<double>(cols);
    const double cellH = (layout.heightInches - gap) / static_cast<double>(rows);
    static const double kPhotoSizes[][2] = {
        {6.0, 4.0}, {4.0, 6.0}, {5.0, 3.5}, {3.5, 5.0}, {5.0, 5.0}};
    for (std::size_t i = 0; i < n; ++i) {
        const double cx0 = x0 + cellW * static_cast<double>(i % cols) + gap * 0.5;
        const double cy0 = y0 + cellH * static_cast<double>(i / cols) + gap * 0.5;
        const double cw = cellW - gap, ch = cellH - gap;
        ScanItem item{};
        item.kind = layout.kinds[i];
        item.angleDegrees = rnd.Uniform(-layout.maxAngleDegrees, layout.maxAngleDegrees);
        // The natural size in inches before scaling. The draws differ by kind, so changing one
        // entry also changes the items after it.
        double natW, natH, scale;
        switch (item.kind) {
            case ItemKind::Page:
            case ItemKind::Scan:
                natW = 8.27;
                natH = 11.69;
                scale = n == 1 ? rnd.Uniform(0.7, 0.9) : rnd.Uniform(0.85, 1.0);
                break;
            case ItemKind::Card:
                natW = 3.37;
                natH = 2.125;
                // Half of the cards stand upright.
                if (rnd.Int(0, 1)) std::swap(natW, natH);
                scale = rnd.Uniform(0.85, 1.0);
                break;
            case ItemKind::Letter:
                natW = 5.83;
                natH = 8.27;
                scale = n == 1 ? rnd.Uniform(0.9, 1.0) : rnd.Uniform(0.85, 1.0);
                break;
            case ItemKind::Receipt:
                natW = rnd.Uniform(2.25, 3.15);
                natH = rnd.Uniform(4.0, 11.0);
                scale = rnd.Uniform(0.9, 1.0);
                break;
            case ItemKind::BusinessCard:
                natW = 3.5;
                natH = 2.0;
                if (rnd.Int(0, 1)) std::swap(natW, natH);
                scale = rnd.Uniform(0.9, 1.0);
                break;
            // Photos of all sorts, bordered and framed ones included, share one list of print
            // sizes.
            default: {
                const std::int32_t k = rnd.Int(0, 4);
                natW = kPhotoSizes[k][0];
                natH = kPhotoSizes[k][1];
                scale = rnd.Uniform(0.8, 1.0);
            }
        }
        const double aspect = natW / natH;
        const double a = item.angleDegrees * kPi / 180.0;
        const double c = std::fabs(std::cos(a)), s = std::fabs(std::sin(a));
        const double fit = std::min(cw / (c + s / aspect), ch / (s + c / aspect));
        // Shrunk to the cell if needed but not enlarged beyond the natural width; the height
        // follows from the aspect.
        item.width = std::min(natW, fit) * scale;
        item.height = item.width / aspect;
        const double ex = (c * item.width + s * item.height) * 0.5;
        const double ey = (s * item.width + c * item.height) * 0.5;
        // At a scale near 1 the item fills its cell and rounding could put the upper limit below
        // the lower one. The maximum keeps the range valid.
        item.centreX = rnd.Uniform(cx0 + ex, std::max(cx0 + ex, cx0 + cw - ex));
        item.centreY = rnd.Uniform(cy0 + ey, std::max(cy0 + ey, cy0 + ch - ey));
        // Moves the first item over the left edge: its bounding box then starts 0.4 ex outside,
        // which cuts off a fifth of its extent. Overwriting the centre after its draw leaves the
        // other random values unchanged.
        if (i == 0 && layout.touchBorder) item.centreX = 0.6 * ex;
        if (item.kind == ItemKind::FramedPrint)
            for (double& f : item.frame) f = 0.2 * std::min(1.0, item.width / 4.0);
        plan.items.push_back(item);
    }
    return plan;
}
