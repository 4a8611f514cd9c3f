/*
 * Makes up the printed content of letters, receipts and business cards, and tells the colour at a
 * point of such an item. MakeItemContent seeds one Random and hands it to the generator for the
 * kind, which places blocks of glyphs and marks in inches from the top-left corner, mostly by
 * moving a cursor y downwards. ContentColour then samples the result through MarkAt and GlyphAt,
 * without drawing a bitmap. The draws all come from one sequence, so adding, dropping or
 * reordering one changes what follows it for the same seed.
 */
#include "tools/scangen/ItemContent.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace scangen_detail {

namespace {

// Ink colours: near-black text, and the stronger colours of logos and stamps.
constexpr std::int32_t kLogoColours[][3] = {{20, 50, 140}, {150, 25, 35},  {20, 110, 60},
                                            {30, 30, 35},  {200, 100, 20}, {90, 30, 120}};
// Rows are picked with rnd.Int(0, 2) here and for the pens, and with rnd.Int(0, 5) for the logos;
// those bounds must change with the tables.
constexpr std::int32_t kStampColours[][3] = {{175, 40, 45}, {40, 60, 160}, {100, 40, 140}};
constexpr std::int32_t kPenColours[][3] = {{25, 35, 120}, {25, 25, 30}, {20, 50, 110}};

// Fills columns 0 ... fill-1 of a line with words of 1 ... 9 glyphs.
void FillWords(std::int8_t* row, std::int32_t from, std::int32_t fill, Random& rnd) {
    // Starts at column from. The extra step after a word leaves a cell at the -1 that Block put
    // there. With from 0, fill 10 and words of 4 and 7, columns 0 to 3 and 5 to 9 are filled and
    // the second word is cut short.
    std::int32_t x = from;
    while (x < fill) {
        const std::int32_t word = rnd.Int(1, 9);
        for (std::int32_t k = 0; k < word && x < fill; ++k, ++x)
            row[x] = static_cast<std::int8_t>(rnd.Int(0, kGlyphCount - 1));
        ++x;
    }
}

// A block of lines of the given cell size over width inches at (left, top);
// every line filled by fill(line) columns, placed by align (0 left, 1 centre,
// 2 right).
template <typename Fill>
GlyphBlock Block(double left, double top, double width, double cell, std::int32_t lines,
                 double pitchShare, bool bold, const std::int32_t* rgb, std::int32_t align,
                 Random& rnd, Fill fill) {
    GlyphBlock b;
    b.left = left;
    b.top = top;
    b.cell = cell;
    b.height = cell * 1.43;
    // pitchShare should be at least 1: GlyphAt looks only at the line whose pitch holds the point,
    // so a smaller share would cut off the foot of each line.
    b.pitch = b.height * pitchShare;
    b.lines = std::max(0, lines);
    // At least one column, so that a very narrow block still has a cell to address. A width of 2.0
    // with cells of 0.07 gives 28.
    b.columns = std::max(1, static_cast<std::int32_t>(width / cell));
    b.bold = bold;
    for (std::size_t ch = 0; ch < 3; ++ch) b.rgb[ch] = rgb[ch];
    // -1 marks a blank cell, which GlyphAt skips.
    b.glyphs.assign(static_cast<std::size_t>(b.lines) * static_cast<std::size_t>(b.columns), -1);
    for (std::int32_t l = 0; l < b.lines; ++l) {
        // fill may ask for more than fits or less than nothing, so it is clamped. With 28 columns
        // and n = 20 a centred line starts at column 4 and a right-aligned one at 8.
        const std::int32_t n = std::clamp(fill(l), 0, b.columns);
        const std::int32_t from =
            align == 0 ? 0 : (align == 1 ? (b.columns - n) / 2 : b.columns - n);
        FillWords(&b.glyphs[static_cast<std::size_t>(l) * static_cast<std::size_t>(b.columns)],
                  from, from + n, rnd);
    }
    return b;
}

// Leaves shape, alpha and p as Mark sets them; callers that want another shape change them
// afterwards.
Mark BoxMark(double x0, double y0, double x1, double y1, const std::int32_t* rgb) {
    Mark m;
    m.x0 = x0;
    m.y0 = y0;
    m.x1 = x1;
    m.y1 = y1;
    for (std::size_t ch = 0; ch < 3; ++ch) m.rgb[ch] = rgb[ch];
    return m;
}

Mark Logo(double x, double y, double size, const std::int32_t* rgb, Random& rnd) {
    Mark m = BoxMark(x, y, x + size, y + size, rgb);
    const std::int32_t shape = rnd.Int(0, 2);
    m.shape = shape == 0 ? MarkShape::Disc : (shape == 1 ? MarkShape::Box : MarkShape::Ring);
    // The hole's share of the radius, which MarkAt reads only for a ring. It is drawn for the
    // other shapes too, so the number of draws does not depend on the shape.
    m.p[0] = rnd.Uniform(0.45, 0.7);
    return m;
}

Mark Signature(double x, double y, double width, double height, Random& rnd) {
    Mark m = BoxMark(x, y, x + width, y + height, kPenColours[rnd.Int(0, 2)]);
    m.shape = MarkShape::Wave;
    // p holds two sine waves for MarkAt: height, radians per inch and phase of the slow one (0, 1,
    // 5), height and radians per inch of the ripple (2, 3), and the stroke width (4). The two
    // heights add up to at most 0.35 + 0.15 = 0.5 of the box, so the centre line stays inside it.
    m.p[0] = height * rnd.Uniform(0.2, 0.35);
    m.p[1] = rnd.Uniform(6.0, 14.0);
    m.p[2] = height * rnd.Uniform(0.05, 0.15);
    m.p[3] = rnd.Uniform(20.0, 40.0);
    m.p[4] = rnd.Uniform(0.012, 0.022);
    m.p[5] = rnd.Uniform(0.0, 6.28);
    return m;
}

// Works downwards with y as the top of the free space. Most sections are placed only if they end
// above bottom, and a section left out does not move y, so a short item simply gets fewer of them.
ItemContent LetterContent(const ScanItem& item, Random& rnd) {
    ItemContent c;
    const double W = item.width, H = item.height;
    // The margins follow the item's size within limits: a width of 8.5 gives 0.935, and a height
    // of 11 puts bottom at 10.34.
    const double mx = std::clamp(0.11 * W, 0.35, 1.1);
    const double bottom = H - std::clamp(0.06 * H, 0.35, 0.9);
    const double textW = W - 2.0 * mx;
    const std::int32_t ink = rnd.Int(20, 60);
    const std::int32_t black[3] = {ink, ink, ink + 6};
    const std::int32_t* brand = kLogoColours[rnd.Int(0, 5)];
    double y = std::clamp(0.06 * H, 0.35, 0.9);
    // The letterhead: a logo beside the sender's name, or the name alone.
    const double head = rnd.Uniform(0.09, 0.14);
    if (rnd.Unit() < 0.85) {
        const double size = rnd.Uniform(0.35, 0.8);
        const bool left = rnd.Int(0, 1) == 0;
        const double lx = left ? mx : W - mx - size;
        c.marks.push_back(Logo(lx, y, size, brand, rnd));
        const double nameW = textW - size - 0.2;
        // A logo on the left pushes the name 0.2 to its right. With the logo on the right the
        // name's block starts at the margin and is right-aligned, so the name ends beside the
        // logo.
        const double nx = left ? mx + size + 0.2 : mx;
        // The same division as in Block, so that fill can ask for shares of the line's real column
        // count.
        const std::int32_t cols = static_cast<std::int32_t>(nameW / head);
        c.texts.push_back(Block(nx, y + 0.5 * (size - head * 1.43), nameW, head, 1, 1.0, true,
                                rnd.Int(0, 1) ? brand : black, left ? 0 : 2, rnd,
                                [&](std::int32_t) { return rnd.Int(cols / 3, cols * 3 / 4); }));
        y += size + 0.2;
    } else {
        const std::int32_t cols = static_cast<std::int32_t>(textW / head);
        c.texts.push_back(Block(mx, y, textW, head, 1, 1.0, true, black, 1, rnd,
                                [&](std::int32_t) { return rnd.Int(cols / 3, cols * 2 / 3); }));
        y += head * 1.43 + 0.2;
    }
    if (rnd.Unit() < 0.5) {
        const double t = rnd.Uniform(0.008, 0.02);
        c.marks.push_back(BoxMark(mx, y, W - mx, y + t, brand));
        y += 0.2;
    }
    const double cell = rnd.Uniform(0.06, 0.08);
    const double pitch = rnd.Uniform(1.6, 1.9);
    // Equals the pitch Block works out for this cell: 0.07 * 1.43 * 1.8 is about 0.18 inch per
    // line.
    const double lineStep = cell * 1.43 * pitch;
    // The address and the date.
    {
        const std::int32_t lines = rnd.Int(3, 5);
        const std::int32_t cols = static_cast<std::int32_t>(0.45 * textW / cell);
        if (y + lines * lineStep < bottom) {
            c.texts.push_back(Block(mx, y, 0.45 * textW, cell, lines, pitch, false, black, 0, rnd,
                                    [&](std::int32_t) { return rnd.Int(cols / 2, cols); }));
            c.texts.push_back(Block(W - mx - 0.3 * textW, y + lines * lineStep + 0.1, 0.3 * textW,
                                    cell, 1, pitch, false, black, 2, rnd,
                                    [&](std::int32_t) { return rnd.Int(8, 14); }));
            // Room for the address lines, the date line below them and the gaps.
            y += (lines + 1) * lineStep + 0.35;
        }
    }
    // The subject, bold.
    if (y + lineStep < bottom && rnd.Unit() < 0.7) {
        // The subject's cells are a tenth wider than the body's, so its columns are counted
        // afresh.
        const std::int32_t cols = static_cast<std::int32_t>(textW / (cell * 1.1));
        c.texts.push_back(Block(mx, y, textW, cell * 1.1, 1, pitch, true, black, 0, rnd,
                                [&](std::int32_t) { return rnd.Int(cols / 4, cols * 2 / 3); }));
        y += lineStep + 0.2;
    }
    // The body: paragraphs, a table among them now and then.
    const std::int32_t paragraphs = rnd.Int(2, 5);
    const bool table = rnd.Unit() < 0.4;
    // Picks the paragraph the table follows. If the space runs out before that paragraph, there is
    // no table.
    const std::int32_t tableAfter = rnd.Int(0, paragraphs - 1);
    const std::int32_t cols = static_cast<std::int32_t>(textW / cell);
    for (std::int32_t p = 0; p < paragraphs; ++p) {
        std::int32_t lines = rnd.Int(3, 8);
        // Keeps an inch above bottom free for what follows the body. With bottom 10.34, y 8.9 and
        // a step of 0.18, 0.44 is left and two lines fit; a result below 1 ends the body.
        lines = std::min(lines, static_cast<std::int32_t>((bottom - 1.0 - y) / lineStep));
        if (lines < 1) break;
        c.texts.push_back(
            Block(mx, y, textW, cell, lines, pitch, false, black, 0, rnd, [&](std::int32_t l) {
                // The last line is shorter, the others nearly full: with 94 columns the last takes
                // 15 to 70 and the rest 87 to 94. lines is already cut to the space here, so the
                // short line is the last one shown.
                return l + 1 == lines ? rnd.Int(cols / 6, cols * 3 / 4)
                                      : cols - rnd.Int(0, cols / 12);
            }));
        y += lines * lineStep + 0.15;
        if (table && p == tableAfter) {
            const std::int32_t rows = rnd.Int(3, 8), columns = rnd.Int(3, 5);
            const double rowH = rnd.Uniform(0.22, 0.3);
            // The table goes in whole or not at all, and leaves 0.8 above bottom.
            if (y + rows * rowH + 0.3 < bottom - 0.8) {
                const double rule = rnd.Uniform(0.008, 0.015);
                const std::int32_t shade = rnd.Int(200, 225);
                const std::int32_t shaded[3] = {shade, shade, shade + 4};
                // The shaded heading row goes in before the rules because marks are painted in
                // list order and the rules must lie on top.
                c.marks.push_back(BoxMark(mx, y, W - mx, y + rowH, shaded));
                // One rule more than there are rows, to close the table at the bottom.
                for (std::int32_t r = 0; r <= rows; ++r)
                    c.marks.push_back(
                        BoxMark(mx, y + r * rowH, W - mx, y + r * rowH + rule, black));
                const double colW = textW / columns;
                for (std::int32_t k = 0; k <= columns; ++k) {
                    // The last rule would start at the right margin and stick out by its own
                    // width; min pulls it back inside.
                    const double x = std::min(W - mx - rule, mx + k * colW);
                    c.marks.push_back(BoxMark(x, y, x + rule, y + rows * rowH + rule, black));
                }
                // A limit for low rows. With rowH from 0.22 it is at least 0.1, above the largest
                // cell of 0.08, so in the present ranges the body's cell is used.
                const double tc = std::min(cell, rowH / 2.2);
                const std::int32_t cc = static_cast<std::int32_t>((colW - 0.12) / tc);
                for (std::int32_t k = 0; k < columns; ++k) {
                    // One block per table column, with a line per row: the pitch share rowH / (tc
                    // * 1.43) makes Block's pitch exactly rowH, so the text stays centred in each
                    // row. Columns after the first are right-aligned, like figures.
                    GlyphBlock b =
                        Block(mx + k * colW + 0.06, y + 0.5 * (rowH - tc * 1.43), colW - 0.12, tc,
                              rows, rowH / (tc * 1.43), false, black, k == 0 ? 0 : 2, rnd,
                              [&](std::int32_t) { return rnd.Int(2, std::max(2, cc)); });
                    c.texts.push_back(b);
                }
                y += rows * rowH + 0.3;
            }
        }
    }
    // The signature over the sender's name, and a stamp.
    if (y + 0.9 < bottom && rnd.Unit() < 0.7) {
        c.texts.push_back(Block(mx, y, textW, cell, 1, pitch, false, black, 0, rnd,
                                [&](std::int32_t) { return rnd.Int(8, 16); }));
        const double sw = rnd.Uniform(1.2, 2.2), sh = rnd.Uniform(0.3, 0.55);
        c.marks.push_back(Signature(mx + rnd.Uniform(0.0, 0.4), y + lineStep, sw, sh, rnd));
        c.texts.push_back(Block(mx, y + lineStep + sh + 0.05, textW, cell, 1, pitch, false, black,
                                0, rnd, [&](std::int32_t) { return rnd.Int(8, 18); }));
        if (rnd.Unit() < 0.5) {
            const double d = rnd.Uniform(0.9, 1.4);
            // Starts the stamp near the right end of the signature, so that the two may overlap,
            // but keeps it inside the right margin.
            const double sx = std::min(W - mx - d, mx + sw + rnd.Uniform(-0.3, 0.8));
            const double sy = std::max(0.3, y + rnd.Uniform(-0.3, 0.2));
            const std::int32_t* colour = kStampColours[rnd.Int(0, 2)];
            Mark ring = BoxMark(sx, sy, sx + d, sy + d, colour);
            ring.shape = MarkShape::Ring;
            ring.p[0] = rnd.Uniform(0.86, 0.92);
            ring.alpha = rnd.Uniform(0.55, 0.85);
            // The stamp goes into over, which ContentColour paints after the texts; with an alpha
            // below 1 the print shows through it.
            c.over.push_back(ring);
            Mark inner = ring;
            // Taking 18 % off each side leaves a ring of 64 % of the diameter. It is a copy, so it
            // keeps the colour and alpha.
            const double in = d * 0.18;
            inner.x0 += in;
            inner.y0 += in;
            inner.x1 -= in;
            inner.y1 -= in;
            inner.p[0] = 0.9;
            c.over.push_back(inner);
            // A bar across the middle, 80 % of the stamp wide and 16 % high. Where it crosses the
            // inner ring both are blended in turn: an alpha of 0.7 covers 0.91 there.
            Mark band = BoxMark(sx + 0.1 * d, sy + 0.42 * d, sx + 0.9 * d, sy + 0.58 * d, colour);
            band.alpha = ring.alpha;
            c.over.push_back(band);
        }
        y += lineStep * 2 + sh + 0.2;
    }
    // A footer.
    if (rnd.Unit() < 0.5 && y + 0.3 < bottom) {
        const double fc = cell * 0.8;
        const std::int32_t fcols = static_cast<std::int32_t>(textW / fc);
        c.marks.push_back(BoxMark(mx, bottom - 0.3, W - mx, bottom - 0.29, brand));
        c.texts.push_back(Block(mx, bottom - 0.2, textW, fc, 1, 1.0, false, black, 1, rnd,
                                [&](std::int32_t) { return rnd.Int(fcols / 2, fcols); }));
    }
    return c;
}

ItemContent ReceiptContent(const ScanItem& item, Random& rnd) {
    ItemContent c;
    const double W = item.width, H = item.height;
    const double mx = rnd.Uniform(0.12, 0.2);
    const double textW = W - 2.0 * mx;
    // A given inkTone also saves a draw, so the same seed then leads to a different receipt, not
    // just to another ink.
    const std::int32_t g = item.inkTone > 0 ? item.inkTone : rnd.Int(110, 170);
    const std::int32_t ink[3] = {g, g, g + 5};
    double y = rnd.Uniform(0.2, 0.35);
    const double head = rnd.Uniform(0.08, 0.11);
    const std::int32_t hc = static_cast<std::int32_t>(textW / head);
    const std::int32_t headLines = rnd.Int(1, 2);
    c.texts.push_back(Block(mx, y, textW, head, headLines, 1.3, true, ink, 1, rnd,
                            [&](std::int32_t) { return rnd.Int(hc / 3, hc * 3 / 4); }));
    y += headLines * head * 1.43 * 1.3 + 0.1;
    const double cell = rnd.Uniform(0.055, 0.065);
    const double pitch = rnd.Uniform(1.5, 1.8);
    const double step = cell * 1.43 * pitch;
    const std::int32_t cols = static_cast<std::int32_t>(textW / cell);
    const std::int32_t address = rnd.Int(2, 3);
    c.texts.push_back(Block(mx, y, textW, cell, address, pitch, false, ink, 1, rnd,
                            [&](std::int32_t) { return rnd.Int(cols / 3, cols * 4 / 5); }));
    y += address * step + 0.12;
    const double rule = 0.008;
    c.marks.push_back(BoxMark(mx, y, W - mx, y + rule, ink));
    y += 0.1;
    // Decided before the item lines, because the space kept free below them depends on it: 1.3
    // with a barcode, 0.6 without.
    const bool barcode = rnd.Unit() < 0.5;
    const double reserve = 0.6 + (barcode ? 0.7 : 0.0);
    // At least one line even when the space is gone. With H 6, y 1.4, a reserve of 1.3 and a step
    // of 0.14, 23 lines fit.
    const std::int32_t lines = std::max(1, static_cast<std::int32_t>((H - y - reserve) / step));
    // Between 4 lines, or fewer if fewer fit, and as many as fit.
    const std::int32_t shown = std::min(lines, rnd.Int(std::min(lines, 4), lines));
    // Item lines: words on the left, a price on the right.
    GlyphBlock items = Block(mx, y, textW, cell, shown, pitch, false, ink, 0, rnd,
                             [&](std::int32_t) { return rnd.Int(cols / 4, cols * 3 / 5); });
    // Writes the price over the last 4 to 6 cells of the line, so the block needs at least 6
    // columns. The words take at most three fifths: with 40 columns they end by column 23 and a
    // price starts at 34 or later.
    for (std::int32_t l = 0; l < shown; ++l) {
        const std::int32_t n = rnd.Int(4, 6);
        for (std::int32_t k = 0; k < n; ++k)
            items.glyphs[static_cast<std::size_t>(l) * static_cast<std::size_t>(items.columns) +
                         static_cast<std::size_t>(items.columns - 1 - k)] =
                static_cast<std::int8_t>(rnd.Int(0, kGlyphCount - 1));
    }
    c.texts.push_back(items);
    y += shown * step + 0.05;
    c.marks.push_back(BoxMark(mx, y, W - mx, y + rule, ink));
    y += 0.08;
    c.texts.push_back(Block(mx, y, textW, cell * 1.2, 1, pitch, true, ink, 0, rnd,
                            [&](std::int32_t) { return rnd.Int(4, 8); }));
    y += step * 1.3 + 0.1;
    if (barcode && y + 0.6 < H - 0.15) {
        const double bw = std::min(textW, rnd.Uniform(1.4, 2.0)), bh = rnd.Uniform(0.35, 0.5);
        Mark bars = BoxMark(0.5 * (W - bw), y, 0.5 * (W + bw), y + bh, ink);
        bars.shape = MarkShape::Bars;
        bars.p[0] = rnd.Uniform(0.01, 0.015);
        // The extra module covers the part of a module left at the right edge: a width of 1.6 with
        // modules of 0.013 gives 123.08, so 124 are made and the edge falls in number 123.
        const std::int32_t modules = static_cast<std::int32_t>(bw / bars.p[0]) + 1;
        for (std::int32_t k = 0; k < modules; ++k)
            bars.bars.push_back(static_cast<std::uint8_t>(rnd.Int(0, 1)));
        c.marks.push_back(bars);
        y += bh + 0.1;
    }
    if (y + step < H - 0.15)
        c.texts.push_back(Block(mx, y, textW, cell, 1, pitch, false, ink, 1, rnd,
                                [&](std::int32_t) { return rnd.Int(cols / 3, cols * 2 / 3); }));
    return c;
}

// Name and title are placed from the top and the contact lines from the bottom edge, so the free
// space falls between them.
ItemContent CardContent(const ScanItem& item, Random& rnd) {
    ItemContent c;
    const double W = item.width, H = item.height;
    const double mx = rnd.Uniform(0.18, 0.28);
    const double textW = W - 2.0 * mx;
    const std::int32_t g = rnd.Int(20, 70);
    const std::int32_t black[3] = {g, g, g + 6};
    const std::int32_t* brand = kLogoColours[rnd.Int(0, 5)];
    double y = rnd.Uniform(0.18, 0.3);
    if (rnd.Unit() < 0.7) {
        // Limited to 0.3 of the height, so that a low card keeps room for its text: 0.45 at a
        // height of 1.5.
        const double size = std::min(0.3 * H, rnd.Uniform(0.3, 0.55));
        const bool left = rnd.Int(0, 1) == 0;
        c.marks.push_back(Logo(left ? mx : W - mx - size, y, size, brand, rnd));
        y += size + 0.12;
    }
    const double name = rnd.Uniform(0.07, 0.1);
    const std::int32_t nc = static_cast<std::int32_t>(textW / name);
    c.texts.push_back(Block(mx, y, textW, name, 1, 1.0, true, rnd.Int(0, 2) ? black : brand, 0, rnd,
                            [&](std::int32_t) { return rnd.Int(nc / 3, nc * 3 / 4); }));
    y += name * 1.43 + 0.08;
    const double cell = rnd.Uniform(0.045, 0.055);
    const std::int32_t cols = static_cast<std::int32_t>(textW / cell);
    c.texts.push_back(Block(mx, y, textW, cell, 1, 1.6, false, black, 0, rnd,
                            [&](std::int32_t) { return rnd.Int(cols / 4, cols / 2); }));
    const std::int32_t contacts = rnd.Int(2, 4);
    const double step = cell * 1.43 * 1.6;
    const double cy = H - 0.2 - contacts * step;
    // y is still the top of the title line here, so the contacts are left out when they would
    // start within that line's pitch.
    if (cy > y + step)
        c.texts.push_back(Block(mx, cy, textW, cell, contacts, 1.6, false, black, 0, rnd,
                                [&](std::int32_t) { return rnd.Int(cols / 3, cols * 3 / 4); }));
    // A strip from edge to edge, ignoring the margins. The contact lines end 0.2 above the card's
    // edge, clear of its 0.08.
    if (rnd.Unit() < 0.3) c.marks.push_back(BoxMark(0.0, H - 0.08, W, H, brand));
    return c;
}

bool MarkAt(const Mark& m, double u, double v) {
    // Gives the shapes below a point inside the box, edges included; Bars relies on u - x0 not
    // being negative when it converts it to an unsigned index.
    if (u < m.x0 || u > m.x1 || v < m.y0 || v > m.y1) return false;
    switch (m.shape) {
        case MarkShape::Box:
            return true;
        case MarkShape::Disc:
        case MarkShape::Ring: {
            // Half the shorter side, so the circle stays round and centred in an oblong box.
            const double r = 0.5 * std::min(m.x1 - m.x0, m.y1 - m.y0);
            const double du = u - 0.5 * (m.x0 + m.x1), dv = v - 0.5 * (m.y0 + m.y1);
            const double d2 = du * du + dv * dv;
            if (d2 > r * r) return false;
            // p[0] is the inner radius as a share of the outer one, compared in squares to avoid a
            // root. With r 0.3 and p[0] 0.5, d2 has to lie between 0.0225 and 0.09.
            return m.shape == MarkShape::Disc || d2 >= r * r * m.p[0] * m.p[0];
        }
        case MarkShape::Wave: {
            const double t = u - m.x0;
            const double centre = 0.5 * (m.y0 + m.y1) + m.p[0] * std::sin(m.p[1] * t + m.p[5]) +
                                  m.p[2] * std::sin(m.p[3] * t);
            // The distance is measured straight up and down, so steep parts of the stroke look
            // thinner than flat ones.
            return std::fabs(v - centre) <= 0.5 * m.p[4];
        }
        case MarkShape::Bars: {
            const std::size_t k = static_cast<std::size_t>((u - m.x0) / m.p[0]);
            // The size check covers a point at the right edge whose module index lies past the
            // list.
            return k < m.bars.size() && m.bars[k] != 0;
        }
    }
    return false;
}

bool GlyphAt(const GlyphBlock& b, double u, double v) {
    const double ty = v - b.top;
    if (ty < 0.0) return false;
    const std::int32_t l = static_cast<std::int32_t>(ty / b.pitch);
    if (l >= b.lines) return false;
    const double dy = ty - l * b.pitch;
    // The point lies in the gap between two lines.
    if (dy >= b.height) return false;
    const double tx = (u - b.left) / b.cell;
    if (tx < 0.0) return false;
    const std::int32_t col = static_cast<std::int32_t>(tx);
    if (col >= b.columns) return false;
    const std::int8_t g =
        b.glyphs[static_cast<std::size_t>(l) * static_cast<std::size_t>(b.columns) +
                 static_cast<std::size_t>(col)];
    if (g < 0) return false;
    // A cell is 6 dots wide and 7 high; min catches a quotient that rounding brings up to the full
    // count.
    const std::int32_t gx = std::min(5, static_cast<std::int32_t>((tx - col) * 6.0));
    const std::int32_t gy = std::min(6, static_cast<std::int32_t>(dy / b.height * 7.0));
    // The shift leaves the lowest bit, the cell's sixth dot column, empty as the space between
    // glyphs. Bold adds the unshifted row, the same glyph one dot further right: 10001 is read as
    // 100010, and as 110011 in bold.
    std::uint32_t bits = static_cast<std::uint32_t>(kGlyphs[g][gy]) << 1;
    if (b.bold) bits |= kGlyphs[g][gy];
    return ((bits >> (5 - gx)) & 1u) != 0;
}

void Paint(const Mark& m, std::int32_t* rgb) {
    // A mark with alpha 1 replaces the colour, a weaker one mixes with what is already there:
    // alpha 0.6 with 40 over 240 gives 120.
    for (std::size_t ch = 0; ch < 3; ++ch)
        rgb[ch] = m.alpha >= 1.0 ? m.rgb[ch]
                                 : static_cast<std::int32_t>(std::lround(
                                       m.alpha * m.rgb[ch] + (1.0 - m.alpha) * rgb[ch]));
}

}  // namespace

// A positive tint takes most from blue and half as much from green, which yellows the paper: tone
// 245 and tint 12 give 245, 239, 233.
void PaperColour(std::int32_t tone, std::int32_t tint, std::int32_t* rgb) {
    rgb[0] = tone;
    rgb[1] = tone - tint / 2;
    rgb[2] = tone - tint;
}

ItemContent MakeItemContent(const ScanItem& item, ItemKind kind, std::uint64_t seed) {
    Random rnd(seed);
    // A paperTone of zero or less means "draw one". A given tone saves that draw and so shifts the
    // later ones for the same seed.
    const std::int32_t tone = item.paperTone > 0 ? item.paperTone : rnd.Int(236, 250);
    ItemContent c;
    if (kind == ItemKind::Letter)
        c = LetterContent(item, rnd);
    else if (kind == ItemKind::Receipt)
        c = ReceiptContent(item, rnd);
    else if (kind == ItemKind::BusinessCard)
        c = CardContent(item, rnd);
    // Comes after the generators because their result replaces c as a whole. A kind none of them
    // handles stays blank paper of this colour.
    PaperColour(tone, item.tint, c.paper);
    return c;
}

// Layers the paper, marks, texts and over in that order, and returns whether anything printed
// covers the point. rgb is set either way; light marks such as the table's shading count as print
// too.
bool ContentColour(const ItemContent& content, double u, double v, std::int32_t* rgb) {
    for (std::size_t ch = 0; ch < 3; ++ch) rgb[ch] = content.paper[ch];
    bool ink = false;
    for (const Mark& m : content.marks)
        if (MarkAt(m, u, v)) {
            Paint(m, rgb);
            ink = true;
        }
    for (const GlyphBlock& b : content.texts)
        if (GlyphAt(b, u, v)) {
            for (std::size_t ch = 0; ch < 3; ++ch) rgb[ch] = b.rgb[ch];
            ink = true;
            // The first block that hits decides, so where texts overlap the earlier one wins,
            // whereas a later mark covers an earlier one.
            break;
        }
    for (const Mark& m : content.over)
        if (MarkAt(m, u, v)) {
            Paint(m, rgb);
            ink = true;
        }
    return ink;
}

}  // namespace scangen_detail
