// Synthetic flatbed scans for tests, tools and benchmarks.
//
// A scene (ScanSpec) is a scanner lid of one tone with items lying on it: text
// pages (dark text-like strokes on white or off-white paper) or photos
// (textured mid-tone prints), each a rectangle turned by a few degrees. Dark
// bands along some borders stand for the lid's edge; sensor noise is added to
// every sample. GenerateScan renders the scene into a raw buffer (24-bit RGB or
// 8-bit grey, rows packed, row length = width x channels) in one pass over the
// rows, and reports every item's true axis-aligned bounding box in source
// pixels, so that a test can reason about the rectangle a detection should
// find. The same plan and seed always give the same bytes.
//
// Rasterisation: source pixel (x, y) belongs to an item exactly when its centre
// (x + 0.5, y + 0.5) lies inside the item's rotated rectangle (edges included).
// Items are painted in their order (a later item covers an earlier one), over
// the lid and the bands; dust specks lie over everything; noise is added last.
#ifndef KEL_TOOLS_SCANGEN_SCANGENERATOR_H
#define KEL_TOOLS_SCANGEN_SCANGENERATOR_H

#include <cstdint>
#include <vector>

// What lies on the glass. Every item of a plan is drawn as the plan's kind;
// a Blank scan draws no item even if the plan lists some.
enum class ScanKind : std::int32_t { Page = 0, Photos = 1, Blank = 2 };

// The lid's tone before noise: White 252, Grey 190, Black 28. Saturated is a
// white lid brighter than the scanner's white point (262): it reads 255 except
// where the noise reaches more than seven levels down.
enum class LidTone : std::int32_t { White = 0, Grey = 1, Black = 2, Saturated = 3 };

// Sides that carry a dark band (bit mask).
enum BandSide : std::uint32_t {
    kBandLeft = 1u,
    kBandRight = 2u,
    kBandTop = 4u,
    kBandBottom = 8u,
};

// An inclusive box of source pixels; empty when left > right or top > bottom.
struct PixelBox {
    std::int32_t left;
    std::int32_t top;
    std::int32_t right;
    std::int32_t bottom;
};

// One item: a rectangle of width x height inches centred at (centreX, centreY)
// inches from the scan's top-left corner, turned by angleDegrees (positive turns
// clockwise as seen on screen, y pointing down). paperTone is the paper's grey
// value for a page (0: chosen from the seed, 238 ... 248); photos ignore it.
struct ScanItem {
    double centreX;
    double centreY;
    double width;
    double height;
    double angleDegrees;
    std::int32_t paperTone;
};

struct ScanSpec {
    ScanKind kind = ScanKind::Page;
    std::uint32_t dpi = 300;
    double widthInches = 8.5;  // the scanned area
    double heightInches = 11.7;
    std::vector<ScanItem> items;
    LidTone lid = LidTone::White;
    std::uint32_t bandSides = 0;  // BandSide bits
    double bandInches = 0.1;      // width of every band
    double noiseSigma = 1.5;      // standard deviation of the sensor noise, grey levels
    std::int32_t dustSpecks = 0;  // dark dots of 0.01 ... 0.025 inch on the glass, over everything
    std::uint32_t seed = 1;       // every random choice of the rendering comes from it
    std::int32_t channels = 3;    // 3: 24-bit RGB, 1: 8-bit grey
};

// A rendered scan. An 8-bit grey scan holds the luma of the colours an RGB scan
// of the same plan would hold (0.299 R + 0.587 G + 0.114 B), noise added after.
// itemBoxes[i] is item i's box from its geometry (cut to the scan; empty when
// the item lies outside, and for every item of a Blank scan). inkBoxes[i] is
// the box of the pixels where item i is uncovered and dark: for a page its
// text strokes (empty for a page without text), for a photo its visible part.
// Both are in source pixels.
struct Scan {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 0;
    std::uint32_t dpi = 0;
    std::vector<std::uint8_t> pixels;
    std::vector<PixelBox> itemBoxes;
    std::vector<PixelBox> inkBoxes;
};

// The pixel size of the plan's scan: round(inches x dpi) in each direction.
void ScanPixelSize(const ScanSpec& plan, std::int32_t* width, std::int32_t* height);

// Item i's exact box in source pixels, as GenerateScan reports it.
PixelBox ItemBox(const ScanSpec& plan, std::size_t index);

// Renders the plan into scan. False (scan left empty) for a plan that makes no
// image: dpi 0 or above 4800, channels other than 1 and 3, a size of less than
// one pixel, or more than 2^28 pixels.
bool GenerateScan(const ScanSpec& plan, Scan* scan);

// A ready scene on a white lid without bands: for Page one page of text, for
// Photos photoCount photos (1 ... 4, clamped) spread over the glass with at
// least half an inch between them and to the borders, for Blank nothing. Sizes,
// places and angles (|angle| <= maxAngleDegrees) come from seed; the scanned
// area is widthInches x heightInches (an A4 glass is about 8.5 x 11.7).
ScanSpec MakeScene(ScanKind kind, std::uint32_t dpi, std::int32_t photoCount, std::uint32_t seed,
                   double widthInches = 8.5, double heightInches = 11.7,
                   double maxAngleDegrees = 3.0);

// The smallest box holding both; an empty box adds nothing.
PixelBox UnionBox(const PixelBox& a, const PixelBox& b);
bool IsEmptyBox(const PixelBox& box);

#endif  // KEL_TOOLS_SCANGEN_SCANGENERATOR_H
