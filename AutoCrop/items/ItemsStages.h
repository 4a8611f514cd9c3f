// The stages of the items detection: a colour working image averaged from the
// source, the lid model (a smooth surface per channel fitted to the scan's
// border strips, with column and row offsets for sensor streaks), the border
// bands, the foreground map, the components and their grouping into items, and
// the turned rectangle of each item refined along its sides at source
// resolution. Every buffer is caller-owned or allocated through AllocArray;
// every stage returns a status and throws nothing.
#ifndef KEL_AUTOCROP_ITEMS_ITEMSSTAGES_H
#define KEL_AUTOCROP_ITEMS_ITEMSSTAGES_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "AutoCrop/Items.h"
#include "AutoCrop/pipeline/Types.h"

namespace kel {
namespace items {

constexpr double kPi = 3.14159265358979323846;

// How far apart turns a and b (radians) lie, a quarter turn counting for
// none (a rectangle turned by a quarter is the same): 0 .. pi / 4.
inline double QuarterTurnApart(double a, double b) {
    const double turn = std::fmod(std::fabs(a - b), 0.5 * kPi);
    return std::min(turn, 0.5 * kPi - turn);
}

// Status of a stage: done, or a working buffer could not be allocated.
enum class StageStatus : std::int32_t { Done = 0, OutOfMemory = 1 };

// The source as the stages read it; the caller checked its sizes and stride.
struct SourceView {
    const std::uint8_t* pixels;
    std::int32_t width, height;
    std::int32_t channels;  // 1 or 3
    std::size_t stride;
    const std::uint8_t* row(std::int32_t y) const {
        return pixels + static_cast<std::size_t>(y) * stride;
    }
};

// The working image: the source averaged over blocks of factor x factor
// pixels (the last row and column of blocks over what the source has),
// channels bytes per pixel, rows packed. Pixel (x, y) covers source pixels
// [x * factor, (x + 1) * factor) in each direction.
struct WorkingImage {
    Buffer<std::uint8_t> pixels;
    std::int32_t width = 0, height = 0, channels = 0, factor = 1;
    const std::uint8_t* at(std::int32_t x, std::int32_t y) const {
        return pixels.get() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                               static_cast<std::size_t>(x)) *
                                  static_cast<std::size_t>(channels);
    }
};

// The largest block size. Above it (resolutions above 52,428,824 dpi) no image
// of a 32-bit byte size is more than one working pixel across in both
// directions, and FindItems refuses the resolution.
constexpr std::int64_t kMaxWorkingFactor = std::int64_t(1) << 20;

// The block size for a resolution: about 50 working pixels per inch, at least 1,
// computed without wrapping for every 32-bit resolution (it may exceed
// kMaxWorkingFactor).
std::int64_t WorkingFactor(std::uint32_t dpi);

// Averages view into work (allocated here) at the given factor.
StageStatus MakeItemsWorkingImage(const SourceView& view, std::int32_t factor, WorkingImage* work);

// A quadratic surface over the working image, per channel:
// value = c0 + c1 X + c2 Y + c3 X^2 + c4 Y^2 + c5 X Y with X, Y the working
// coordinates scaled to -1 .. 1.
struct Surface {
    double c[6] = {0, 0, 0, 0, 0, 0};
};

// The lid as the scan shows it: its surface per channel, column and row
// offsets (streaks; one per working column and row, added to the surface),
// its noise and the threshold above which a working pixel differs from it.
// The lid's kind by its tone in grey levels: dark below 85, light above 170,
// mid between.
LidKind KindOf(double tone);

struct LidModel {
    Surface channel[3];
    std::int32_t channels = 0;
    std::int32_t width = 0, height = 0;  // working size the surface is scaled to
    Buffer<float> columnOffset;          // width entries
    Buffer<float> rowOffset;             // height entries
    // The lid's value at every working pixel: surface plus offsets, channels
    // floats per pixel, rows packed.
    Buffer<float> image;
    double tone = 0.0;       // the lid's grey level (mean of channels)
    double noise = 0.0;      // working-pixel noise, grey levels
    double threshold = 0.0;  // a working pixel differs above it
    double agreement = 0.0;  // share of border samples that fit the surface
    // The lid's value of channel ch at the working pixel nearest to the
    // continuous working position (x, y), cut to the image.
    double Value(std::int32_t ch, double x, double y) const;
    const float* at(std::int32_t x, std::int32_t y) const {
        return image.get() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                              static_cast<std::size_t>(x)) *
                                 static_cast<std::size_t>(channels);
    }
};

// Estimates the lid from the scan's border strips: histogram modes of small
// segments in rings up to about a centimetre deep, a robust surface fit over
// them (segments covered by items or bands fall out), the noise, and the
// streak offsets. lid->agreement tells how much of the border is lid.
StageStatus EstimateLid(const WorkingImage& work, double pixelsPerMm, LidModel* lid);

// The lid of a scan whose border holds none, seen in the gaps between items
// that reach the sides: lines across the whole scan, turned by up to three
// degrees, whose working pixels are flat along most of their length give
// samples of about 25 mm, and the surface, noise, streaks and threshold are
// fitted to them as to the border's. lid->agreement is 0 when no line is
// flat, else the share of the samples that fit.
StageStatus EstimateLidFromGaps(const WorkingImage& work, double pixelsPerMm, LidModel* lid);

// The largest difference over channels between working pixel (x, y) and the
// lid. Inline: the foreground and the groups ask it for every pixel.
inline double LidDifference(const WorkingImage& work, const LidModel& lid, std::int32_t x,
                            std::int32_t y) {
    const std::uint8_t* p = work.at(x, y);
    const float* l = lid.at(x, y);
    double worst = 0.0;
    for (std::int32_t ch = 0; ch < work.channels; ++ch)
        worst = std::max(worst, std::fabs(p[ch] - static_cast<double>(l[ch])));
    return worst;
}

// Band widths in working pixels (0: none) along each side.
struct Bands {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// The foreground map (width x height bytes, 1 = differs from the lid, 0 =
// lid), with the border bands found and cleared: lines at a side that differ
// from the lid along nearly their whole length, up to maxBandPx deep, and the
// line after them. On a band's lines, what differs from the line's own tone
// (an item lying over the band) is foreground again.
StageStatus MakeForeground(const WorkingImage& work, const LidModel& lid, std::int32_t maxBandPx,
                           Buffer<std::uint8_t>* foreground, Bands* bands);

// A group without text lines to turn it by.
constexpr double kNoLineAngle = -10.0;

// A group of foreground pixels that makes one item, in working pixels.
struct Group {
    std::int32_t left, top, right, bottom;  // box of its foreground pixels, inclusive
    std::int64_t pixels;                    // foreground pixels
    double contrast;                        // mean lid difference of its pixels
    bool solid;                             // fills most of its closed area (prints, cards, sheets)
    double lineAngle;  // radians: the turn of its text lines (after TurnByLines), or kNoLineAngle
    std::vector<std::int32_t> rowMin, rowMax;  // per row of the box; rowMin > rowMax: none
    // A group without a solid core: its pixels, for the turn of its text
    // lines (empty otherwise, and after TurnByLines).
    std::vector<std::int32_t> lineXs, lineYs;
};

// The scales of the grouping, in working pixels.
struct GroupScales {
    std::int32_t
        speckPx;          // foreground components at most this large across are dust, cleared first
    std::int32_t joinPx;  // the foreground is closed over gaps up to about twice this
    std::int32_t dustPx;  // closed components smaller in both directions are dropped
    std::int32_t thinPx;  // and so are those thinner than this (streaks, rests of bands)
    std::int32_t partPx;  // components narrower than this are parts of their neighbours
    std::int32_t mergePx;  // parts, and two components that are not solid, join within this
    // A solid component crossed by a straight strip of lid at least this wide
    // is cut along it into two (0: never).
    std::int32_t cutPx = 0;
    // Two components that are not solid join within mergePx (text); false
    // between prints that fill the scan, where only parts join.
    bool sparseJoin = true;
};

// Clears dust from the foreground, labels it closed by joinPx, drops the
// small and the thin components, and groups the rest: a part joins whatever
// lies within mergePx, two sparse components join within mergePx, and two
// whose boxes overlap by most of the smaller one join. groups receives one
// entry per item; its row extents come from its solid core where that holds
// most of its pixels. Its lineAngle is set by TurnByLines.
StageStatus FindGroups(const WorkingImage& work, const LidModel& lid,
                       const std::uint8_t* foreground, const GroupScales& scales,
                       std::vector<Group>* groups);

// Sets group->lineAngle from the projection profiles of its text lines
// (kNoLineAngle for a group with a solid core) and frees its pixels. Apart
// from FindGroups, so that only the groups whose rectangle is used pay for it.
StageStatus TurnByLines(Group* group);

// A turned rectangle: centre, angle (radians, positive clockwise on screen)
// and half sizes along u = (cos, sin) and v = (-sin, cos).
struct TurnedRect {
    double cx = 0, cy = 0, angle = 0, halfWidth = 0, halfHeight = 0;
};

// The rectangle turned by angle whose sides lie at u0 and u1 along u and at
// v0 and v1 along v.
inline TurnedRect RectOfSpans(double angle, double u0, double u1, double v0, double v1) {
    const double c = std::cos(angle), s = std::sin(angle);
    const double um = 0.5 * (u0 + u1), vm = 0.5 * (v0 + v1);
    TurnedRect r;
    r.angle = angle;
    r.cx = c * um - s * vm;
    r.cy = s * um + c * vm;
    r.halfWidth = 0.5 * (u1 - u0);
    r.halfHeight = 0.5 * (v1 - v0);
    return r;
}

// The smallest-area rectangle around the group's pixels, in source pixels
// (working pixel x covers source [x * factor, (x + 1) * factor)); its angle in
// (-pi/4, pi/4]. A group with text lines gets the rectangle turned by them.
TurnedRect GroupRectangle(const Group& group, std::int32_t factor);

// How a side of the refined rectangle was found.
struct RefineResult {
    TurnedRect rect;
    double edgeSupport = 0.0;   // share of side samples on a clean edge, 0 .. 1
    double innerSupport = 0.0;  // the same share of the samples that stay inside the scan
    double contrast = 0.0;      // median step height at those edges, grey levels
};

// Moves each side of rect onto the item's edge in the source: sub-pixel edge
// points along the side (the lid-to-item step of the lid difference), a robust
// line fit per side, one common angle. Sides within borderPx of the image's
// border (or its bands) keep their place. Twice, the second time in a narrower
// window.
StageStatus RefineRectangle(const SourceView& view, const WorkingImage& work, const LidModel& lid,
                            const Bands& bands, double pixelsPerMm, const TurnedRect& coarse,
                            RefineResult* result);

// The lid difference of every working pixel, signed (item minus lid), in
// planes of width x height floats allocated here: the mean over channels,
// then for 3 channels each channel's own (planes: 1 or 4).
StageStatus SignedLidDifference(const WorkingImage& work, const LidModel& lid,
                                Buffer<float>* difference, std::int32_t* planes);

// The sheet an item lies on, when one shows around it.
struct SheetResult {
    bool found = false;
    TurnedRect rect;         // source pixels; the item's own rectangle when none
    std::int32_t sides = 0;  // sides seen (1 .. 4); the others run to the border or a band
    double support = 0.0;    // share of the four sides' segments that showed them, 0 .. 1
    double contrast = 0.0;   // mean dip or step at the sides seen, grey levels
};

// Looks outward from each side of item (source pixels) for the side of a
// sheet it lies on: lines parallel to the side, from 1.5 mm to 80 mm outside
// it, in the signed lid difference (difference and planes, from
// SignedLidDifference: the channels' mean first, each channel alone only
// where the mean shows a side; the plane that shows most sides), each the
// median of eight segments along the side. A side is the first line where
// half the segments show a sharp dark line or a sharp step from the paper
// towards the lid, all steps of one sign. others (widened by 1.5 mm), the
// bands and the border ring (ring, from BorderRing) are not looked at. A sheet needs two sides
// seen, or one that goes on from border to border with the other three running off the scan (a page
// larger than the glass). A side not seen runs to the border where the seen sides beside it go on
// to it (in three quarters of the segments, one of the two at the border among them), else is
// followed along them as far as they go. Sides shorter than 6 mm are not searched. oneSide:
// one side seen is a sheet too (the page of marks whose other sides are its own), the item grown
// to that side alone.
StageStatus FindSheet(const WorkingImage& work, const LidModel& lid, const std::uint8_t* ring,
                      double workPerMm, const float* difference, std::int32_t planes,
                      const TurnedRect& item, const std::vector<TurnedRect>& others, bool oneSide,
                      SheetResult* sheet);

// The mean over channels of every working pixel, width x height floats
// allocated here.
StageStatus WorkingLuma(const WorkingImage& work, Buffer<float>* luma);

// The working pixels no side is looked for in: the bands and a ring of
// 1.5 mm along the image's border (width x height bytes allocated here, 1 in
// them).
StageStatus BorderRing(const WorkingImage& work, const Bands& bands, double workPerMm,
                       Buffer<std::uint8_t>* ring);

// Moves each side of item (source pixels) whose tone goes on unchanged to the
// image's border (luma from WorkingLuma; ring from BorderRing), while that
// tone is unlike the lid's, out to the border: a page running off the scan
// whose part along the border the lid's surface took for lid. changed tells
// whether a side moved.
StageStatus RunOffSides(const WorkingImage& work, const LidModel& lid, double workPerMm,
                        const float* luma, const std::uint8_t* ring, TurnedRect* item,
                        bool* changed);

// The strip of lid beyond side side (0 top, 1 right, 2 bottom, 3 left) of
// page (source pixels), a page that runs off the scan's other three edges:
// lines parallel to the side from it to the border (luma from WorkingLuma,
// ring from BorderRing), each the median of eight segments; in seven of
// them at least, the lines split at one offset (within four working pixels)
// into two flat tones, the paper's and the strip's, at least 4 levels apart
// and 2 mm deep each, all stepping one way. found tells whether it shows,
// offset where it begins (working pixels beyond the side).
StageStatus FindLidStrip(const WorkingImage& work, const LidModel& lid, double workPerMm,
                         const float* luma, const std::uint8_t* ring, const TurnedRect& page,
                         std::int32_t side, bool* found, double* offset);

// Per item its page (0, 1, ...) when its basis is Content, else -1: marks
// whose boxes are at most joinPx apart and whose turns differ by at most
// maxTurnDegrees are of one page (whatever their turns when either is less
// than 1.5 joinPx across, a small mark's turn being its outline's, or when
// they are at most a quarter of joinPx apart); pages join so until no two
// are near.
std::vector<std::int32_t> PagesOfMarks(const std::vector<Item>& items, double joinPx,
                                       double maxTurnDegrees);

// The rectangle around the corners of items[members], turned as the largest
// of them, in source pixels. members is not empty.
TurnedRect RectAroundItems(const std::vector<Item>& items, const std::vector<std::size_t>& members);

// Cuts item (source pixels) along a straight side inside it that shows in 7
// of 8 segments across its whole width or height: a sharp step of 4 levels at
// least (and twice the threshold) between flat levels, all of one sign, in
// the channels' mean of difference (from SignedLidDifference), outside ring
// (from BorderRing); or, in all 8 segments, a faint dark line, 1 to 20
// levels and two lines wide, between flat levels nearly alike (the rims of
// two papers laid side by side; a receipt's printed rule is darker, a
// book's gutter wider, a barcode's top shorter than the item). Both
// parts are 25 mm thick at least. split tells whether it was cut, first and
// second the parts (turned as item).
StageStatus SplitAlongSide(const WorkingImage& work, const LidModel& lid, double workPerMm,
                           const float* difference, const std::uint8_t* ring,
                           const TurnedRect& item, bool* split, TurnedRect* first,
                           TurnedRect* second);

// Cuts item (source pixels) along the seam of two pictures laid edge to
// edge: a straight line across its whole width or height on which a
// channel of the signed lid difference (difference, planes) jumps by 12
// levels at least and three times its change within the four lines either
// side, in 7 of 8 segments, outside ring; parts 25 mm thick at least. split
// tells whether it was cut, first and second the parts (turned as item).
StageStatus SplitAtPictureSeam(const WorkingImage& work, const LidModel& lid, double workPerMm,
                               const float* difference, std::int32_t planes,
                               const std::uint8_t* ring, const TurnedRect& item, bool* split,
                               TurnedRect* first, TurnedRect* second);

// Two prints, one over the other's corner, in one solid group: the turn
// (within 15 degrees, in steps of 0.25) on whose sides the group's outline
// points (its rows' and columns' ends) pile up most gives the first print,
// the box of the points on its sides (runs of 10 mm at least); the rest of
// the outline, turned at least a degree apart, the second. Both are 15 mm
// across at least, cover 95 % of the group's pixels with at most 8 % beyond
// them, and each shows 20 % of itself beside the other. split tells whether
// the group is such a pair, first and second the prints (source pixels).
StageStatus SplitTurnedPair(const Group& group, std::int32_t factor, double workPerMm, bool* split,
                            TurnedRect* first, TurnedRect* second);

}  // namespace items
}  // namespace kel

#endif  // KEL_AUTOCROP_ITEMS_ITEMSSTAGES_H
