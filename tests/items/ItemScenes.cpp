/*
 * Turns a small description of a test scene into a scan plan, runs the detection on the scan made
 * from it, and scores the result against the plan's truth. A SceneCase goes through BuildPlan; the
 * caller generates the scan from that plan, passes it to RunItems, and hands plan, scan, case and
 * result to Judge or Assess. These four must belong together, because the scan's boxes are looked
 * up by the index of the plan's items. Judge holds each true item to tolerances in millimetres and
 * degrees, while Assess matches boxes one to one and compares covered areas. Nothing is kept
 * between calls, so equal cases give equal plans' settings and names.
 */
#include "ItemScenes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace itemscenes {

namespace {

constexpr double kMmPerInch = 25.4;

// Mixes two numbers into 64 well-spread bits. Unsigned arithmetic wraps by definition, so a seed
// picks the same scene on every platform; changing a constant or shift reshuffles all generated
// scenes that draw on it.
std::uint64_t Hash(std::uint64_t a, std::uint64_t b) {
    std::uint64_t z = a * 0x9E3779B97F4A7C15ull + b + 0x632BE59BD9B4E019ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Intersection over union of a true box and a found one, with both end pixels counted, hence the +
// 1 in each size. Columns 0..9 against 5..14 over the same ten rows share 50 pixels of 150, giving
// 0.33. The found box must have l <= r and t <= b, since its sizes are subtracted unsigned.
double BoxOverlap(const PixelBox& a, std::uint32_t l, std::uint32_t t, std::uint32_t r,
                  std::uint32_t b) {
    const double x0 = std::max<double>(a.left, l), x1 = std::min<double>(a.right, r);
    const double y0 = std::max<double>(a.top, t), y1 = std::min<double>(a.bottom, b);
    // Strictly less: boxes sharing a single column have x1 == x0 and still overlap by one pixel.
    if (x1 < x0 || y1 < y0) return 0.0;
    const double inter = (x1 - x0 + 1) * (y1 - y0 + 1);
    const double areaA = (a.right - a.left + 1.0) * (a.bottom - a.top + 1.0);
    const double areaB = (r - l + 1.0) * (b - t + 1.0);
    return inter / (areaA + areaB - inter);
}

// Whether any true corner lies beyond the scan. Corners exactly on 0, w or h still count as
// inside, so an item flush with the scan is judged by its corners.
bool Outside(const ScanSpec& plan, const ItemTruth& t, std::int32_t w, std::int32_t h) {
    (void)plan;
    for (std::size_t k = 0; k < 4; ++k)
        if (t.x[k] < 0 || t.y[k] < 0 || t.x[k] > w || t.y[k] > h) return true;
    return false;
}

}  // namespace

const char* SceneName(SceneKind kind) {
    // No default case, so a compiler that warns about unhandled enumerators points here when a
    // kind is added; the "?" below serves values outside the enum.
    switch (kind) {
        case SceneKind::Photos:
            return "photos";
        case SceneKind::BorderedPhotos:
            return "bordered";
        case SceneKind::Cards:
            return "cards";
        case SceneKind::Page:
            return "page";
        case SceneKind::Mixed:
            return "mixed";
        case SceneKind::ShadowedSheet:
            return "shadowsheet";
        case SceneKind::LightSheet:
            return "lightsheet";
        case SceneKind::Touching:
            return "touching";
        case SceneKind::Blank:
            return "blank";
        case SceneKind::Filled:
            return "filled";
        case SceneKind::RealSheet:
            return "lidsheet";
        case SceneKind::Letter:
            return "letter";
        case SceneKind::Framed:
            return "framed";
        case SceneKind::Receipts:
            return "receipts";
        case SceneKind::BusinessCards:
            return "bcards";
        case SceneKind::FullPage:
            return "fullpage";
        case SceneKind::Overlap:
            return "overlap";
        case SceneKind::RealBlank:
            return "realblank";
    }
    return "?";
}

bool IsRealScene(SceneKind kind) {
    // Relies on the declaration order: the real scenes stand together at the end of SceneKind,
    // beginning with RealSheet. A generated kind added after it would be taken for a real one.
    return static_cast<std::int32_t>(kind) >= static_cast<std::int32_t>(SceneKind::RealSheet);
}

const char* BandName(BandLayout bands) {
    switch (bands) {
        case BandLayout::None:
            return "nobands";
        case BandLayout::Dark:
            return "darkbands";
        case BandLayout::Grey:
            return "greybands";
        case BandLayout::Bright:
            return "brightbands";
    }
    return "?";
}

const char* LidName(LidTone lid) {
    switch (lid) {
        case LidTone::White:
            return "white";
        case LidTone::LightGrey:
            return "lightgrey";
        case LidTone::Grey:
            return "grey";
        case LidTone::MidGrey:
            return "midgrey";
        case LidTone::Black:
            return "black";
        case LidTone::Saturated:
            return "saturated";
    }
    return "?";
}

std::string CaseName(const SceneCase& c) {
    // Only settings that are switched on add a word, so the default case is
    // "white_photos_nobands_300dpi_seed1". maxAngle is not part of the name: cases differing only
    // in it would share one, and googletest needs parameter names to be unique within a suite.
    std::string s = std::string(LidName(c.lid)) + "_" + SceneName(c.kind) + "_" + BandName(c.bands);
    if (c.lighting) s += "_lighting";
    if (c.streaks) s += "_streaks";
    if (c.dust) s += "_dust";
    if (c.channels == 1) s += "_grey";
    s += "_" + std::to_string(c.dpi) + "dpi_seed" + std::to_string(c.seed);
    return s;
}

ScanSpec BuildPlan(const SceneCase& c) {
    if (IsRealScene(c.kind)) {
        RealScene scene;
        // Maps by position: RealSheet becomes value 0, Letter 1, and so on to RealBlank with 7.
        // RealKind therefore has to keep the same order as the tail of SceneKind.
        scene.kind = static_cast<RealKind>(static_cast<std::int32_t>(c.kind) -
                                           static_cast<std::int32_t>(SceneKind::RealSheet));
        scene.lid = c.lid;
        scene.dpi = c.dpi;
        scene.seed = c.seed;
        scene.channels = c.channels;
        return MakeRealScene(scene);
    }
    SceneLayout layout;
    layout.dpi = c.dpi;
    layout.seed = c.seed;
    layout.maxAngleDegrees = c.maxAngle;
    // One hash supplies all the choices below, different shifts serving different settings. Only
    // seed, kind and lid enter it, so adding bands, dust or another resolution to a case leaves
    // the number of items and the grid as they were.
    const std::uint64_t h =
        Hash(c.seed, static_cast<std::uint64_t>(c.kind) * 31u + static_cast<std::uint64_t>(c.lid));
    switch (c.kind) {
        case SceneKind::Photos:
            // Two to four, as h % 3 is 0, 1 or 2.
            layout.kinds.assign(2 + h % 3, ItemKind::Photo);
            break;
        case SceneKind::BorderedPhotos:
            layout.kinds.assign(2 + h % 3, ItemKind::BorderedPhoto);
            break;
        case SceneKind::Cards:
            layout.kinds.assign(4 + h % 3, ItemKind::Card);
            break;
        case SceneKind::Page:
        case SceneKind::ShadowedSheet:
        case SceneKind::LightSheet:
            // Exactly one item, which the sheet settings further down rely on when they change
            // items[0].
            layout.kinds = {ItemKind::Page};
            break;
        case SceneKind::Mixed:
            layout.kinds = {ItemKind::Photo, ItemKind::BorderedPhoto, ItemKind::Card,
                            ItemKind::Page};
            // Varies which item leads the list: h % 4 == 1 gives bordered photo, card, page,
            // photo.
            std::rotate(layout.kinds.begin(),
                        layout.kinds.begin() + static_cast<std::ptrdiff_t>(h % 4),
                        layout.kinds.end());
            break;
        case SceneKind::Touching:
            layout.kinds.assign(2 + h % 2, ItemKind::Photo);
            layout.touchBorder = true;
            break;
        // Blank gets here with no item kinds and is laid out empty; Filled does too, but builds
        // its own layout below and does not use this one.
        default:
            break;
    }
    ScanSpec plan;
    if (c.kind == SceneKind::Filled) {
        // 2 x 2, 1 x 2, 2 x 1, 3 x 1 or 1 x 3 prints on a landscape or portrait
        // glass, gaps of 3 to 10 mm, turned by up to 1.5 degrees.
        static const std::int32_t kGrids[][2] = {{2, 2}, {1, 2}, {2, 1}, {3, 1}, {1, 3}};
        FilledLayout filled;
        filled.columns = kGrids[h % 5][0];
        filled.rows = kGrids[h % 5][1];
        // A square 2 x 2 grid counts as landscape; only 1 x 2 and 1 x 3 stand upright.
        const bool landscape = filled.columns >= filled.rows;
        filled.widthInches = landscape ? 11.4 : 8.3;
        filled.heightInches = landscape ? 8.3 : 11.4;
        filled.dpi = c.dpi;
        filled.seed = c.seed;
        // The hash part runs from 0 to 7, so the gap is a whole number of millimetres: 4 gives 3 +
        // 7 * 4 / 7 = 7 mm, about 0.276 inches.
        filled.gapInches = (3.0 + 7.0 * static_cast<double>((h >> 4) % 8) / 7.0) / kMmPerInch;
        // The case can lower the tilt but not raise it: the default 20 becomes 1.5, and 0 stays 0.
        filled.maxAngleDegrees = std::min(1.5, c.maxAngle);
        plan = MakeFilledLayout(filled);
    } else {
        plan = MakeLayout(layout);
    }
    // The settings from here on come after the layout calls because those return a whole plan,
    // which would overwrite anything set earlier.
    if (c.kind == SceneKind::Blank) plan.kind = ScanKind::Blank;
    plan.lid = c.lid;
    plan.channels = c.channels;
    if (c.kind == SceneKind::ShadowedSheet || c.kind == SceneKind::LightSheet) {
        // Gives the paper the lid's own grey, so tone alone hardly parts the two. LidGrey is
        // handed the plan, so plan.lid has to be assigned before this.
        plan.items[0].paperTone = LidGrey(plan);
        plan.items[0].shadow = c.kind == SceneKind::ShadowedSheet;
    }
    if (c.bands != BandLayout::None) {
        static const std::uint32_t kLayouts[] = {kBandLeft | kBandTop,
                                                 kBandLeft | kBandRight | kBandTop | kBandBottom,
                                                 kBandTop, kBandRight | kBandBottom};
        // Left and top, all four sides, top alone, or right and bottom. The case fixes only the
        // tone of the bands; sides and width come from the hash.
        plan.bandSides = kLayouts[(h >> 8) % 4];
        // 0.06 to 0.14 inches in steps of 0.02, roughly 1.5 to 3.6 mm.
        plan.bandInches = 0.06 + 0.02 * static_cast<double>((h >> 16) % 5);
        plan.bandTone =
            c.bands == BandLayout::Dark ? 30 : (c.bands == BandLayout::Grey ? 128 : 250);
    }
    // 0.04 to 0.08 in steps of 0.01, the upper end being the 8 % that SceneCase names.
    if (c.lighting) plan.lighting = 0.04 + 0.01 * static_cast<double>((h >> 24) % 5);
    if (c.streaks) plan.streaks = 2;
    if (c.dust) plan.dustSpecks = 25;
    return plan;
}

kel::ItemsResult RunItems(const Scan& scan) {
    // The view borrows the scan's pixels, so the scan must stay alive and unchanged during the
    // call. The stride is exactly one row of pixels, which assumes rows stored without padding.
    kel::ImageView view;
    view.pixels = scan.pixels.data();
    view.width = static_cast<std::uint32_t>(scan.width);
    view.height = static_cast<std::uint32_t>(scan.height);
    view.bytesPerPixel = static_cast<std::uint32_t>(scan.channels);
    view.stride = static_cast<std::size_t>(scan.width) * static_cast<std::size_t>(scan.channels);
    return kel::FindItems(view, scan.dpi);
}

Judgement Judge(const ScanSpec& plan, const Scan& scan, const SceneCase& c,
                const kel::ItemsResult& result) {
    Judgement j;
    const double pxPerMm = plan.dpi / kMmPerInch;
    // One millimetre in pixels: about 11.8 at 300 dpi and 5.9 at 150, so the tolerance means the
    // same on paper at any resolution.
    const double tolPx = kCornerToleranceMm * pxPerMm;
    j.expected = c.kind == SceneKind::Blank ? kel::Content::None : kel::Content::Found;
    // The status is checked as well, so a refused or failed run does not pass merely because its
    // content equals the expected value.
    j.contentRight = result.status == kel::ItemsStatus::Ok && result.content == j.expected;
    if (!j.contentRight)
        j.detail += std::string("content ") + kel::ContentName(result.content) + "; ";
    // A blank plan has no true items whatever its list holds, which turns every found item into a
    // false one.
    const std::size_t truths = plan.kind == ScanKind::Blank ? 0 : plan.items.size();
    std::vector<bool> used(result.items.size(), false);
    for (std::size_t i = 0; i < truths; ++i) {
        ItemJudgement ij;
        const ItemTruth truth = TrueItem(plan, i);
        const bool light = c.kind == SceneKind::LightSheet;
        // A light sheet has no visible edge to find, so its found item is looked up by the box of
        // its ink.
        const PixelBox box = light ? scan.inkBoxes[i] : scan.itemBoxes[i];
        // The found item overlapping this one most.
        std::int32_t best = -1;
        // Starting at zero with a strict comparison leaves best at -1 when nothing overlaps, and
        // keeps the earlier item on a tie. The choice is not one to one: a found item spanning two
        // photos can be the best for both, and then has to pass the corner check against each.
        double bestOverlap = 0.0;
        for (std::size_t k = 0; k < result.items.size(); ++k) {
            const kel::Item& it = result.items[k];
            const double o = BoxOverlap(box, it.left, it.top, it.right, it.bottom);
            if (o > bestOverlap) {
                bestOverlap = o;
                best = static_cast<std::int32_t>(k);
            }
        }
        if (best >= 0) {
            used[static_cast<std::size_t>(best)] = true;
            ij.overlapped = true;
            const kel::Item& it = result.items[static_cast<std::size_t>(best)];
            if (light) {
                // Holds the text, stays inside the sheet.
                const PixelBox& sheet = scan.itemBoxes[i];
                // The largest of eight signed overshoots: four for ink cut off, four for reaching
                // past the sheet. Negative values mean room to spare. With ink from 200 and the
                // sheet from 100, a left side at 150 costs nothing, while 206 cuts 6 pixels, 0.51
                // mm at 300 dpi, and still matches.
                double err = 0.0;
                err = std::max(err, static_cast<double>(it.left) - box.left);
                err = std::max(err, static_cast<double>(it.top) - box.top);
                err = std::max(err, static_cast<double>(box.right) - it.right);
                err = std::max(err, static_cast<double>(box.bottom) - it.bottom);
                err = std::max(err, static_cast<double>(sheet.left) - it.left);
                err = std::max(err, static_cast<double>(sheet.top) - it.top);
                err = std::max(err, static_cast<double>(it.right) - sheet.right);
                err = std::max(err, static_cast<double>(it.bottom) - sheet.bottom);
                ij.cornerErrorMm = std::max(0.0, err) / pxPerMm;
                ij.angleErrorDeg = 0.0;
                ij.matched = err <= tolPx;
            } else if (Outside(plan, truth, scan.width, scan.height)) {
                // Corners beyond the scan cannot be compared with the cut box, so the four sides
                // are. The item must also report that it touches the border; the angle error is
                // recorded but does not decide the match.
                const double err =
                    std::max({std::fabs(static_cast<double>(it.left) - box.left),
                              std::fabs(static_cast<double>(it.top) - box.top),
                              std::fabs(static_cast<double>(it.right) - box.right),
                              std::fabs(static_cast<double>(it.bottom) - box.bottom)});
                ij.cornerErrorMm = err / pxPerMm;
                ij.angleErrorDeg = std::fabs(it.angle - truth.angleDegrees);
                ij.matched = err <= tolPx && it.touchesBorder;
            } else {
                // Corners are compared by index, so both quadrilaterals must start at the same
                // corner and run the same way round. An offset of 3 and 4 pixels is a distance of
                // 5, or 0.42 mm at 300 dpi; the worst of the four counts.
                double err = 0.0;
                for (std::size_t k = 0; k < 4; ++k)
                    err = std::max(err, std::hypot(it.corners[k].x - truth.x[k],
                                                   it.corners[k].y - truth.y[k]));
                ij.cornerErrorMm = err / pxPerMm;
                ij.angleErrorDeg = std::fabs(it.angle - truth.angleDegrees);
                ij.matched = err <= tolPx && ij.angleErrorDeg <= kAngleToleranceDeg;
            }
        }
        if (!ij.matched) {
            char line[200];
            // For a missed item both errors print as 0.00, their defaults, not as measurements. An
            // item at the border can be "off" with a small error when only its touchesBorder flag
            // was unset.
            std::snprintf(line, sizeof line,
                          "item %zu: %s, corner error %.2f mm, angle error %.3f deg; ", i,
                          ij.overlapped ? "off" : "missed", ij.cornerErrorMm, ij.angleErrorDeg);
            j.detail += line;
        }
        j.items.push_back(ij);
    }
    // Counts the found items that were no true item's best. If one photo is found as two halves,
    // the smaller one is listed here although it overlaps the photo.
    for (std::size_t k = 0; k < result.items.size(); ++k)
        if (!used[k]) {
            ++j.falseItems;
            char line[160];
            const kel::Item& it = result.items[k];
            std::snprintf(line, sizeof line, "false item box %u,%u,%u,%u; ", it.left, it.top,
                          it.right, it.bottom);
            j.detail += line;
        }
    return j;
}

namespace {

// The area of the union of the boxes, of the second set's union, and of the
// two unions' intersection, by rows of intervals.
void UnionAreas(const std::vector<PixelBox>& a, const std::vector<PixelBox>& b, double* areaA,
                double* areaB, double* common) {
    *areaA = *areaB = *common = 0.0;
    // bottom < top marks an empty range, so the first box sets both ends instead of being
    // stretched to row 0. With no boxes at all the row loop does not run and the three areas stay
    // 0.
    std::int32_t top = 0, bottom = -1;
    for (const auto* set : {&a, &b})
        for (const PixelBox& box : *set) {
            if (bottom < top) {
                top = box.top;
                bottom = box.bottom;
            }
            top = std::min(top, box.top);
            bottom = std::max(bottom, box.bottom);
        }
    // The columns a set covers in one row, as sorted spans that neither overlap nor touch. The
    // inclusive right end becomes exclusive, so 0..9 and 5..14 turn into [0, 10) and [5, 15) and
    // merge to [0, 15), counting shared pixels once.
    auto merged = [](const std::vector<PixelBox>& set, std::int32_t y) {
        std::vector<std::pair<std::int32_t, std::int32_t>> spans;
        for (const PixelBox& box : set)
            if (y >= box.top && y <= box.bottom) spans.push_back({box.left, box.right + 1});
        // The merge looks only at the last span written, which works only when the spans come in
        // order of their left ends.
        std::sort(spans.begin(), spans.end());
        std::vector<std::pair<std::int32_t, std::int32_t>> out;
        for (const auto& s : spans)
            if (!out.empty() && s.first <= out.back().second)
                out.back().second = std::max(out.back().second, s.second);
            else
                out.push_back(s);
        return out;
    };
    for (std::int32_t y = top; y <= bottom; ++y) {
        const auto sa = merged(a, y), sb = merged(b, y);
        for (const auto& s : sa) *areaA += s.second - s.first;
        for (const auto& s : sb) *areaB += s.second - s.first;
        // Spans within one set are disjoint after merging, so adding up the overlaps of all pairs
        // counts no pixel twice.
        for (const auto& s : sa)
            for (const auto& t : sb) {
                const std::int32_t lo = std::max(s.first, t.first),
                                   hi = std::min(s.second, t.second);
                if (hi > lo) *common += hi - lo;
            }
    }
}

// The same inclusive measure as BoxOverlap, here for two signed boxes. A 100 x 100 box shifted by
// 5 columns scores 9500 / 10500 = 0.905 and passes kMatchIoU; shifted by 6 it scores 9400 / 10600
// = 0.887 and fails.
double BoxIoU(const PixelBox& a, const PixelBox& b) {
    const double x0 = std::max(a.left, b.left), x1 = std::min(a.right, b.right);
    const double y0 = std::max(a.top, b.top), y1 = std::min(a.bottom, b.bottom);
    if (x1 < x0 || y1 < y0) return 0.0;
    const double inter = (x1 - x0 + 1) * (y1 - y0 + 1);
    const double areaA = (a.right - a.left + 1.0) * (a.bottom - a.top + 1.0);
    const double areaB = (b.right - b.left + 1.0) * (b.bottom - b.top + 1.0);
    return inter / (areaA + areaB - inter);
}

// An angle difference folded into (-45, 45].
double AngleDifference(double a, double b) {
    // A rectangle's sides point the same ways after a quarter turn, so whole multiples of 90 are
    // dropped. fmod keeps the sign, which is why both ends need folding: 44 against -44 gives 88,
    // then -2, and returns 2. The result lies between 0 and 45.
    double d = std::fmod(a - b, 90.0);
    if (d > 45.0) d -= 90.0;
    if (d <= -45.0) d += 90.0;
    return std::fabs(d);
}

}  // namespace

Assessment Assess(const ScanSpec& plan, const Scan& scan, const SceneCase& c,
                  const kel::ItemsResult& result) {
    Assessment a;
    // The expected content comes from the plan itself, not from the scene kind as in Judge, and so
    // can also be Whole.
    a.expected = ExpectedContent(plan);
    a.content = result.content;
    const kel::Content want =
        a.expected == TrueContent::None
            ? kel::Content::None
            : (a.expected == TrueContent::Whole ? kel::Content::Whole : kel::Content::Found);
    a.contentRight = result.status == kel::ItemsStatus::Ok && result.content == want;
    if (!a.contentRight)
        a.detail += std::string("content ") + kel::ContentName(result.content) + "; ";
    // The true items and their boxes.
    std::vector<PixelBox> truth;
    std::vector<double> truthAngle;
    if (a.expected != TrueContent::None)
        for (std::size_t i = 0; i < plan.items.size(); ++i) {
            const ItemFacts f = FactsOf(plan, i);
            // An item without a pixel in the scan cannot be asked of the detection.
            if (IsEmptyBox(scan.itemBoxes[i])) continue;
            if (a.expected == TrueContent::Whole) {
                // For a whole scan only an item reaching at least three sides is the truth; the
                // break at the end of the loop keeps the first such item, so there is at most one.
                std::int32_t reached = 0;
                for (std::uint32_t bit : {kBandLeft, kBandTop, kBandRight, kBandBottom})
                    reached += (f.edges & bit) ? 1 : 0;
                if (reached < 3) continue;
            }
            PixelBox box = scan.itemBoxes[i];
            if (c.kind == SceneKind::LightSheet) {
                // The sheet (its paper differs from the lid in blue by three
                // levels) or its marks' rectangle: whichever a found item fits.
                double sheet = 0.0, marks = 0.0;
                for (const kel::Item& it : result.items) {
                    const PixelBox b{
                        static_cast<std::int32_t>(it.left), static_cast<std::int32_t>(it.top),
                        static_cast<std::int32_t>(it.right), static_cast<std::int32_t>(it.bottom)};
                    sheet = std::max(sheet, BoxIoU(scan.itemBoxes[i], b));
                    marks = std::max(marks, BoxIoU(scan.inkFrames[i], b));
                }
                // On a tie the sheet stays the truth, which includes the case of nothing found,
                // where both scores are 0.
                if (marks > sheet) box = scan.inkFrames[i];
            }
            truth.push_back(box);
            // Filled in step with truth, because skipped items make its indices differ from those
            // of plan.items.
            truthAngle.push_back(TrueItem(plan, i).angleDegrees);
            if (a.expected == TrueContent::Whole) break;
        }
    // Keeps the order of result.items, so an index into found also fetches the item's angle below.
    std::vector<PixelBox> found;
    for (const kel::Item& it : result.items)
        found.push_back(
            PixelBox{static_cast<std::int32_t>(it.left), static_cast<std::int32_t>(it.top),
                     static_cast<std::int32_t>(it.right), static_cast<std::int32_t>(it.bottom)});
    a.truths = static_cast<std::int32_t>(truth.size());
    a.found = static_cast<std::int32_t>(found.size());
    // One to one, best IoU first.
    struct Pair {
        double iou;
        std::size_t t, f;
    };
    std::vector<Pair> pairs;
    for (std::size_t t = 0; t < truth.size(); ++t)
        for (std::size_t f = 0; f < found.size(); ++f) {
            const double iou = BoxIoU(truth[t], found[f]);
            if (iou >= kMatchIoU) pairs.push_back({iou, t, f});
        }
    // Equal scores are ordered by index: std::sort is not stable, and without the tie-break the
    // greedy matching could depend on the library.
    std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) {
        return x.iou != y.iou ? x.iou > y.iou : (x.t != y.t ? x.t < y.t : x.f < y.f);
    });
    std::vector<bool> usedT(truth.size(), false), usedF(found.size(), false);
    for (const Pair& p : pairs) {
        // The better pairs come first, so a box already taken went to a partner at least as good.
        if (usedT[p.t] || usedF[p.f]) continue;
        usedT[p.t] = usedF[p.f] = true;
        ++a.matched;
        // Recorded for the report only; a large angle error does not undo the match.
        a.angleErrors.push_back(AngleDifference(result.items[p.f].angle, truthAngle[p.t]));
    }
    // The boxes left unmatched, each after its word.
    auto listLeft = [&](const char* word, const std::vector<PixelBox>& boxes,
                        const std::vector<bool>& used) {
        for (std::size_t k = 0; k < boxes.size(); ++k)
            if (!used[k]) {
                char line[160];
                const PixelBox& b = boxes[k];
                std::snprintf(line, sizeof line, "%s %d,%d,%d,%d; ", word, b.left, b.top, b.right,
                              b.bottom);
                a.detail += line;
            }
    };
    listLeft("missed", truth, usedT);
    listLeft("unmatched", found, usedF);
    // The areas judge coverage regardless of how it is divided: a page found as two exact halves
    // has no match, each half scoring only 0.5, yet its union IoU is 1.
    double areaT, areaF, common;
    UnionAreas(truth, found, &areaT, &areaF, &common);
    const double unionArea = areaT + areaF - common;
    // Two empty sets agree fully and give 1, which also avoids dividing by zero. If only one set
    // is empty, common is 0 and so is the score.
    a.unionIoU = unionArea > 0.0 ? common / unionArea : 1.0;
    return a;
}

}  // namespace itemscenes
