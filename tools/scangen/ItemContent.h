// Inside the scan generator: its random numbers, glyphs and the content of
// the items of real flatbeds (letters, receipts, business cards), shared by
// ScanGenerator.cpp and RealScenes.cpp. Not for use outside tools/scangen.
#ifndef KEL_TOOLS_SCANGEN_ITEMCONTENT_H
#define KEL_TOOLS_SCANGEN_ITEMCONTENT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/scangen/ScanGenerator.h"

namespace scangen_detail {

constexpr double kPi = 3.14159265358979323846;

// ---- deterministic randomness --------------------------------------------

inline std::uint64_t SplitMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

inline std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
    std::uint64_t s = a * 0x9E3779B97F4A7C15ull + b;
    return SplitMix(s);
}

struct Random {
    std::uint64_t state;
    explicit Random(std::uint64_t seed) : state(seed) {}
    std::uint64_t Next() { return SplitMix(state); }
    // Uniform in [0, 1), 53 bits.
    double Unit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    double Uniform(double lo, double hi) { return lo + (hi - lo) * Unit(); }
    // Uniform integer in lo ... hi (inclusive).
    std::int32_t Int(std::int32_t lo, std::int32_t hi) {
        const std::uint64_t span =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - lo + 1);
        return static_cast<std::int32_t>(lo + static_cast<std::int64_t>(Next() % span));
    }
};

// Seven rows of five columns (bit 4 = leftmost): letter-like shapes.
inline constexpr std::uint8_t kGlyphs[][7] = {
    {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F},  // a
    {0x10, 0x10, 0x1E, 0x11, 0x11, 0x11, 0x1E},  // b
    {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E},  // c
    {0x01, 0x01, 0x0F, 0x11, 0x11, 0x11, 0x0F},  // d
    {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E},  // e
    {0x06, 0x08, 0x1C, 0x08, 0x08, 0x08, 0x08},  // f
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11},  // h
    {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E},  // i
    {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // l
    {0x00, 0x00, 0x1A, 0x15, 0x15, 0x15, 0x15},  // m
    {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11},  // n
    {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E},  // o
    {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10},  // r
    {0x00, 0x00, 0x0F, 0x10, 0x0E, 0x01, 0x1E},  // s
    {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06},  // t
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D},  // u
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04},  // v
    {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0A},  // w
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // T
    {0x0E, 0x11, 0x10, 0x0E, 0x01, 0x11, 0x0E},  // S
};
inline constexpr std::int32_t kGlyphCount =
    static_cast<std::int32_t>(sizeof(kGlyphs) / sizeof(kGlyphs[0]));

// ---- the content of letters, receipts and business cards --------------------

// Lines of glyphs in cells of cell x height inches (five glyph columns and one
// of spacing, seven rows), lines pitch apart, the first cell's top-left at
// (left, top) inches of the item. Bold glyphs are a column wider.
struct GlyphBlock {
    double left = 0.0, top = 0.0, cell = 0.07, height = 0.1, pitch = 0.18;
    std::int32_t lines = 0, columns = 0;
    bool bold = false;
    std::vector<std::int8_t> glyphs;  // lines x columns, -1: no glyph
    std::int32_t rgb[3] = {40, 40, 48};
};

// The other marks, each in its box (x0, y0) ... (x1, y1), inches of the item:
// a filled box (also rules and shaded table rows), a disc, a ring (the inner
// radius p[0] of the outer), a handwritten stroke (a sum of two waves: centre
// line at the box's middle, amplitudes p[0], p[2], angular frequencies p[1],
// p[3] per inch, stroke width p[4], phase p[5]) and barcode bars (modules p[0]
// inches wide, dark where bars[] is 1). alpha below 1 lets what lies under
// show through (stamps).
enum class MarkShape : std::int32_t { Box, Disc, Ring, Wave, Bars };
struct Mark {
    MarkShape shape = MarkShape::Box;
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    double p[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::vector<std::uint8_t> bars;
    std::int32_t rgb[3] = {0, 0, 0};
    double alpha = 1.0;
};

// An item's content: the paper, marks under the text, the text, and marks
// over everything (stamps).
struct ItemContent {
    std::int32_t paper[3] = {245, 245, 245};
    std::vector<Mark> marks;
    std::vector<GlyphBlock> texts;
    std::vector<Mark> over;
};

// Paper of the grey tone, tinted: blue lower by tint, green by half of it.
void PaperColour(std::int32_t tone, std::int32_t tint, std::int32_t* rgb);

// The content of a Letter, Receipt or BusinessCard laid out from seed on the
// item's size, its paper from paperTone (0: 236 ... 250 from seed) and tint.
ItemContent MakeItemContent(const ScanItem& item, ItemKind kind, std::uint64_t seed);

// The colour at item-local inches (u, v) into rgb; true where a mark or a
// glyph lies there, false on bare paper.
bool ContentColour(const ItemContent& content, double u, double v, std::int32_t* rgb);

// Stores the scan's pixels as a JPEG of the quality in scan->jpeg and decodes
// it back into scan->pixels. False when this build has no libjpeg or libjpeg
// fails (scan left as it was then).
bool StoreAsJpeg(std::int32_t quality, Scan* scan);

}  // namespace scangen_detail

#endif  // KEL_TOOLS_SCANGEN_ITEMCONTENT_H
