// FindItems: the view checked, then a straight sequence of named intermediates:
// working image, lid model, foreground map with the bands cleared, groups of
// components (one per item), and per item its turned rectangle, found on the
// working image and refined along its sides in the source.
#include "AutoCrop/Items.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "AutoCrop/Threads.h"
#include "AutoCrop/items/ItemsStages.h"
#include "AutoCrop/items/SideLines.h"
#include "AutoCrop/threads/Workers.h"

namespace kel {

namespace {

using namespace items;

constexpr double kPi = 3.14159265358979323846;
constexpr double kMmPerInch = 25.4;
constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;
// The native door's working image (75 dpi) may hold at most this many pixels.
constexpr std::uint32_t kNativeWorkingDpi = 75;
constexpr std::int64_t kMaxWorkingPixels = std::int64_t(1) << 26;

// Scales of the detection, in millimetres.
constexpr double kSpeckMm = 1.0;  // dust specks: at most this large across
constexpr double kJoinMm = 1.0;   // foreground closed over gaps up to twice this
constexpr double kDustMm = 5.0;   // smaller in both directions: dust
constexpr double kThinMm = 2.0;   // thinner: a streak or a band's rest
constexpr double kPartMm = 12.0;  // narrower: a part of its neighbour (text, a logo)
constexpr double kMergeMm = 8.0;  // sparse parts (text) of one sheet join within this
constexpr double kMaxBandMm = 10.0;
// On a lid seen only between items, a straight strip of lid this wide across
// a solid component parts two items.
constexpr double kCutMm = 1.5;
// A group whose mean difference stays below this many thresholds is the
// lid's own unevenness, not an item; a group smaller than half a part's square
// needs kFaintSmall thresholds.
constexpr double kFaint = 1.5;
constexpr double kFaintSmall = 2.0;
constexpr double kBorderMm = 0.5;  // an item this near the border touches it
// Marks of one page (text blocks, a logo, a signature) lie at most this far
// apart, turned alike.
constexpr double kPageGapMm = 20.0;
constexpr double kPageTurnDegrees = 2.0;
// Things with sides of their own narrower than this beside a page's marks
// are marks of that page.
constexpr double kSmallThingMm = 30.0;
// Marks of a page that come this near every side of the scan are a page
// larger than the glass: it fills the scan.
constexpr double kFillMm = 30.0;
// A page of marks near three sides fills the scan when it lies square to
// the glass (a page larger than the glass cannot turn far), with nothing
// beside it larger than an eighth of it.
constexpr double kFillTurnDegrees = 3.0;
constexpr double kSmallBesidePage = 8.0;
// The strip of lid beyond such a page runs along this share of the scan's
// side at least.
constexpr double kStripAlong = 0.9;
// A group whose foreground fills this share of its outline at least (prints,
// not text), and whose outline fills less of its rectangle than kPairFill,
// may be two prints, one over the other's corner.
constexpr double kPairSolid = 0.8;
constexpr double kPairFill = 0.95;
// Touching items cut apart: at most this many from one.
constexpr std::size_t kMaxParts = 8;
// Below this share of clean edge samples a group that is not solid has no
// sides of its own.
constexpr double kMarksEdgeSupport = 0.6;
// Below this share of border samples agreeing on one lid, nothing separates
// from a background: the content fills the scan.
constexpr double kMinAgreement = 0.3;
// From this share on, a border without candidate groups is all lid.
constexpr double kBlankAgreement = 0.8;
// The lid seen in the gaps between items is believed when it gives two items
// or more, each of this score.
constexpr double kMinGapScore = 0.7;
// Where the border gives no item at all, this score is enough.
constexpr double kFairGapScore = 0.5;
// A border lid whose threshold reaches this many levels fits its samples
// poorly (noise or scatter of several levels): the border may hold no lid.
constexpr double kPoorLidThreshold = 20.0;
// The score: half the share of clean edge samples, half the contrast against
// this many grey levels.
constexpr double kFullContrast = 30.0;
// The lid's kind by tone.
constexpr double kDarkBelow = 85.0;
constexpr double kLightAbove = 170.0;

bool Refuse(const ImageView& view, std::uint32_t dpi, const ItemsOptions& options) {
    if (view.pixels == nullptr || view.width == 0 || view.height == 0) return true;
    if (view.bytesPerPixel != 1 && view.bytesPerPixel != 3) return true;
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(view.width) * view.bytesPerPixel;
    if (rowBytes * view.height > kMax32) return true;
    if (view.stride < rowBytes) return true;
    if (dpi == 0 || !std::isfinite(options.marginMm)) return true;
    // The bytes from the first pixel to the last, padding between rows
    // included, must fit 32 bits as the native door's buffers do; computed so
    // that no stride wraps it.
    if (view.height > 1 &&
        view.stride > (kMax32 - rowBytes) / static_cast<std::uint64_t>(view.height - 1))
        return true;
    const double scale = static_cast<double>(dpi) / kNativeWorkingDpi;
    const std::int64_t ww = RoundToNearest(view.width / scale);
    const std::int64_t wh = RoundToNearest(view.height / scale);
    if (ww * wh > kMaxWorkingPixels) return true;
    // Our own limits: the sizes must fit the signed coordinates of the stages.
    if (view.width > 0x7FFFFFFFu || view.height > 0x7FFFFFFFu) return true;
    // A resolution whose working image is degenerate for every image.
    if (WorkingFactor(dpi) > kMaxWorkingFactor) return true;
    return false;
}

LidKind KindOf(double tone) {
    if (tone < kDarkBelow) return LidKind::Dark;
    if (tone > kLightAbove) return LidKind::Light;
    return LidKind::Mid;
}

Item MakeItem(const TurnedRect& r, double score, std::int32_t width, std::int32_t height,
              const double usable[4], double borderPx) {
    Item item;
    const double c = std::cos(r.angle), s = std::sin(r.angle);
    const double ux = c * r.halfWidth, uy = s * r.halfWidth;
    const double vx = -s * r.halfHeight, vy = c * r.halfHeight;
    item.corners[0] = Point{r.cx - ux - vx, r.cy - uy - vy};
    item.corners[1] = Point{r.cx + ux - vx, r.cy + uy - vy};
    item.corners[2] = Point{r.cx + ux + vx, r.cy + uy + vy};
    item.corners[3] = Point{r.cx - ux + vx, r.cy - uy + vy};
    double angle = r.angle * 180.0 / kPi;
    if (angle <= -45.0) angle += 90.0;
    if (angle > 45.0) angle -= 90.0;
    item.angle = angle;
    double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
    for (const Point& p : item.corners) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    // The pixels whose centres lie inside, cut to the image.
    const double l = std::clamp(std::ceil(x0 - 0.5), 0.0, width - 1.0);
    const double rr = std::clamp(std::floor(x1 - 0.5), 0.0, width - 1.0);
    const double t = std::clamp(std::ceil(y0 - 0.5), 0.0, height - 1.0);
    const double b = std::clamp(std::floor(y1 - 0.5), 0.0, height - 1.0);
    item.left = static_cast<std::uint32_t>(l);
    item.right = static_cast<std::uint32_t>(std::max(l, rr));
    item.top = static_cast<std::uint32_t>(t);
    item.bottom = static_cast<std::uint32_t>(std::max(t, b));
    item.score = std::clamp(score, 0.0, 1.0);
    item.touchesBorder = x0 <= usable[0] + borderPx || y0 <= usable[1] + borderPx ||
                         x1 >= usable[2] - borderPx || y1 >= usable[3] - borderPx;
    return item;
}

// Reading order: rows of items whose vertical extents overlap by half the
// smaller height, rows from the top, items in a row from the left.
void SortReadingOrder(std::vector<Item>* items) {
    std::vector<Item>& v = *items;
    std::sort(v.begin(), v.end(), [](const Item& a, const Item& b) {
        return a.top < b.top || (a.top == b.top && a.left < b.left);
    });
    struct Row {
        double top, bottom, minHeight;
        std::vector<Item> members;
    };
    std::vector<Row> rows;
    for (const Item& item : v) {
        const double top = item.top, bottom = item.bottom + 1.0, h = bottom - top;
        Row* home = nullptr;
        for (Row& row : rows) {
            const double overlap = std::min(bottom, row.bottom) - std::max(top, row.top);
            if (overlap >= 0.5 * std::min(h, row.minHeight)) {
                home = &row;
                break;
            }
        }
        if (home == nullptr) {
            rows.push_back(Row{top, bottom, h, {}});
            home = &rows.back();
        }
        home->members.push_back(item);
        home->minHeight = std::min(home->minHeight, h);
    }
    v.clear();
    for (Row& row : rows) {
        std::stable_sort(row.members.begin(), row.members.end(),
                         [](const Item& a, const Item& b) { return a.left < b.left; });
        v.insert(v.end(), row.members.begin(), row.members.end());
    }
}

// A group lying along one side of the scan (within tolerance), no deeper
// than a band, and longer along the side than twice its depth or no deeper
// than half a band: a piece of the scanner's or the book's edge that runs
// along part of the side only, not an item.
bool BandPiece(const Group& g, const WorkingImage& work, const Bands& bands, std::int32_t maxDepth,
               std::int32_t tolerance) {
    const std::int32_t W = work.width, H = work.height;
    const bool left = g.left <= bands.left + tolerance,
               right = g.right >= W - 1 - bands.right - tolerance;
    const bool top = g.top <= bands.top + tolerance,
               bottom = g.bottom >= H - 1 - bands.bottom - tolerance;
    // Depth from the side touched and length along it.
    auto piece = [&](std::int32_t depth, std::int32_t length) {
        return depth <= maxDepth && (length >= 2 * depth || 2 * depth <= maxDepth);
    };
    if (left != right &&
        piece(left ? g.right - bands.left + 1 : W - bands.right - g.left, g.bottom - g.top + 1))
        return true;
    if (top != bottom &&
        piece(top ? g.bottom - bands.top + 1 : H - bands.bottom - g.top, g.right - g.left + 1))
        return true;
    return false;
}

// An item whose corners all lie inside another, larger item's rectangle
// (within tol) is part of it: a chart on a page, a picture in a card.
bool Inside(const Item& inner, const Item& outer, double tol) {
    const Point& o = outer.corners[0];
    const double ux = outer.corners[1].x - o.x, uy = outer.corners[1].y - o.y;
    const double vx = outer.corners[3].x - o.x, vy = outer.corners[3].y - o.y;
    const double lu = std::hypot(ux, uy), lv = std::hypot(vx, vy);
    if (lu <= 0.0 || lv <= 0.0) return false;
    for (const Point& p : inner.corners) {
        const double u = ((p.x - o.x) * ux + (p.y - o.y) * uy) / lu;
        const double v = ((p.x - o.x) * vx + (p.y - o.y) * vy) / lv;
        if (u < -tol || v < -tol || u > lu + tol || v > lv + tol) return false;
    }
    return true;
}

// Drops the items nested in others, and their entries of inner (when given).
void DropNested(std::vector<Item>* items, std::vector<double>* inner, double tol) {
    std::vector<Item> kept;
    std::vector<double> keptInner;
    for (std::size_t i = 0; i < items->size(); ++i) {
        bool nested = false;
        for (std::size_t j = 0; j < items->size() && !nested; ++j) {
            if (i == j) continue;
            const Item& a = (*items)[i];
            const Item& b = (*items)[j];
            const double areaA = (a.right - a.left + 1.0) * (a.bottom - a.top + 1.0);
            const double areaB = (b.right - b.left + 1.0) * (b.bottom - b.top + 1.0);
            nested = (areaA < areaB || (areaA == areaB && i > j)) && Inside(a, b, tol);
        }
        if (!nested) {
            kept.push_back((*items)[i]);
            if (inner) keptInner.push_back((*inner)[i]);
        }
    }
    items->swap(kept);
    if (inner) inner->swap(keptInner);
}

// The scan's area inside its bands, in source pixels (left, top, right,
// bottom), and how near its border an item touches it.
struct Usable {
    double area[4];
    double borderPx;
};

Usable UsableOf(const Bands& bands, double f, std::int32_t width, std::int32_t height,
                double sourcePerMm) {
    return Usable{{bands.left * f, bands.top * f, std::max(bands.left * f, width - bands.right * f),
                   std::max(bands.top * f, height - bands.bottom * f)},
                  std::max(f, kBorderMm * sourcePerMm)};
}

// The working images the stages after the items' rectangles read: the signed
// lid difference, the luma and the border ring, made once.
struct SideImages {
    Buffer<float> difference;
    std::int32_t planes = 0;
    Buffer<float> luma;
    Buffer<std::uint8_t> ring;
};

bool MakeSideImages(const WorkingImage& work, const LidModel& lid, const Bands& bands,
                    double workPerMm, SideImages* images) {
    return SignedLidDifference(work, lid, &images->difference, &images->planes) ==
               StageStatus::Done &&
           WorkingLuma(work, &images->luma) == StageStatus::Done &&
           BorderRing(work, bands, workPerMm, &images->ring) == StageStatus::Done;
}

// An item's turned rectangle from its corners (clockwise from its own
// top-left), in source pixels.
TurnedRect RectOfItem(const Item& item) {
    const Point& a = item.corners[0];
    const Point& b = item.corners[1];
    const Point& d = item.corners[3];
    TurnedRect r;
    r.cx = 0.5 * (a.x + item.corners[2].x);
    r.cy = 0.5 * (a.y + item.corners[2].y);
    r.angle = std::atan2(b.y - a.y, b.x - a.x);
    r.halfWidth = 0.5 * std::hypot(b.x - a.x, b.y - a.y);
    r.halfHeight = 0.5 * std::hypot(d.x - a.x, d.y - a.y);
    return r;
}

// Items lying on a sheet of nearly the lid's tone (the text of a letter, the
// picture of a framed print) become the sheet, largest item first: the sheet
// takes the item's place and every item inside it is part of it. Then the
// sides of items that run off the scan move to its border. sheets tells
// whether either happened; ranOff (per item) which marks of a page ran off
// (their basis is then edges, their sides the border's). False when a buffer
// is not available.
bool SheetsAround(const SourceView& source, const WorkingImage& work, const LidModel& lid,
                  const Bands& bands, double sourcePerMm, const SideImages& images,
                  std::vector<Item>* found, bool* sheets, std::vector<char>* ranOff) {
    *sheets = false;
    const std::size_t n = found->size();
    const double f = work.factor;
    const Usable usable = UsableOf(bands, f, source.width, source.height, sourcePerMm);
    // Paper is light: only a light lid hides a sheet's tone; on grey and
    // dark lids a sheet stands out by itself.
    if (KindOf(lid.tone) == LidKind::Light) {
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        auto area = [&](std::size_t i) {
            const Item& it = (*found)[i];
            return (it.right - it.left + 1.0) * (it.bottom - it.top + 1.0);
        };
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return area(a) > area(b); });
        std::vector<char> absorbed(n, 0);
        std::vector<TurnedRect> others;
        for (std::size_t i : order) {
            if (absorbed[i]) continue;
            others.clear();
            for (std::size_t j = 0; j < n; ++j)
                if (j != i && !absorbed[j]) others.push_back(RectOfItem((*found)[j]));
            SheetResult sheet;
            if (FindSheet(work, lid, images.ring.get(), sourcePerMm / f, images.difference.get(),
                          images.planes, RectOfItem((*found)[i]), others,
                          &sheet) != StageStatus::Done)
                return false;
            if (!sheet.found) continue;
            *sheets = true;
            const double score =
                std::max((*found)[i].score,
                         0.5 * sheet.support + 0.5 * std::min(1.0, sheet.contrast / kFullContrast));
            const Item item = MakeItem(sheet.rect, score, source.width, source.height, usable.area,
                                       usable.borderPx);
            for (std::size_t j = 0; j < n; ++j)
                if (j != i && !absorbed[j] && Inside((*found)[j], item, usable.borderPx))
                    absorbed[j] = 1;
            (*found)[i] = item;
        }
        std::vector<Item> kept;
        for (std::size_t i = 0; i < n; ++i)
            if (!absorbed[i]) kept.push_back((*found)[i]);
        found->swap(kept);
    }
    // Items whose tone goes on to the border run off the scan there.
    ranOff->assign(found->size(), 0);
    for (std::size_t i = 0; i < found->size(); ++i) {
        Item& item = (*found)[i];
        TurnedRect r = RectOfItem(item);
        bool changed = false;
        if (RunOffSides(work, lid, sourcePerMm / f, images.luma.get(), images.ring.get(), &r,
                        &changed) != StageStatus::Done)
            return false;
        if (!changed) continue;
        (*ranOff)[i] = item.basis == ItemBasis::Content;
        item = MakeItem(r, item.score, source.width, source.height, usable.area, usable.borderPx);
        *sheets = true;
    }
    return true;
}

// Items found by their sides that touch each other are cut along the side
// between them, each part again (kMaxParts items from one at most); the
// parts of marks that ran off (ranOff, per item, kept along) ran off too.
// False when a buffer is not available.
bool SplitTouching(const SourceView& source, const WorkingImage& work, const LidModel& lid,
                   const Bands& bands, double sourcePerMm, const SideImages& images,
                   std::vector<Item>* found, std::vector<char>* ranOff) {
    const double f = work.factor;
    const Usable usable = UsableOf(bands, f, source.width, source.height, sourcePerMm);
    std::vector<Item> out;
    std::vector<char> outRanOff;
    for (std::size_t i = 0; i < found->size(); ++i) {
        const Item& item = (*found)[i];
        if (item.basis != ItemBasis::Edges) {
            out.push_back(item);
            outRanOff.push_back((*ranOff)[i]);
            continue;
        }
        std::vector<TurnedRect> pending{RectOfItem(item)};
        std::vector<TurnedRect> parts;
        while (!pending.empty()) {
            const TurnedRect r = pending.back();
            pending.pop_back();
            bool split = false;
            TurnedRect a, b;
            if (parts.size() + pending.size() + 2 <= kMaxParts &&
                SplitAlongSide(work, lid, sourcePerMm / f, images.difference.get(),
                               images.ring.get(), r, &split, &a, &b) != StageStatus::Done)
                return false;
            if (!split && parts.size() + pending.size() + 2 <= kMaxParts &&
                SplitAtPictureSeam(work, lid, sourcePerMm / f, images.difference.get(),
                                   images.planes, images.ring.get(), r, &split, &a,
                                   &b) != StageStatus::Done)
                return false;
            if (split) {
                pending.push_back(a);
                pending.push_back(b);
            } else {
                parts.push_back(r);
            }
        }
        if (parts.size() == 1) {
            out.push_back(item);
            outRanOff.push_back((*ranOff)[i]);
            continue;
        }
        for (const TurnedRect& r : parts) {
            out.push_back(
                MakeItem(r, item.score, source.width, source.height, usable.area, usable.borderPx));
            outRanOff.push_back((*ranOff)[i]);
        }
    }
    found->swap(out);
    ranOff->swap(outRanOff);
    return true;
}

// Where no side of their sheet shows, the marks of one page are one item,
// its basis their content; marks that ran off the scan (ranOff, per item)
// join the page too, and so do small things with straight sides of their
// own beside its marks (a heading's line, a logo, a footer's rule): less
// than kSmallThingMm across, they join a page but make none by themselves.
void JoinPageMarks(const SourceView& source, const Bands& bands, double f, double sourcePerMm,
                   const std::vector<char>& ranOff, std::vector<Item>* found) {
    std::vector<Item> marks = *found;
    std::vector<char> lent(marks.size(), 0);
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const Item& item = marks[i];
        const double across = std::min(item.right - item.left + 1.0, item.bottom - item.top + 1.0);
        if (ranOff[i]) {
            marks[i].basis = ItemBasis::Content;
        } else if (item.basis == ItemBasis::Edges && across < kSmallThingMm * sourcePerMm) {
            marks[i].basis = ItemBasis::Content;
            lent[i] = 1;
        }
    }
    std::vector<std::int32_t> page =
        PagesOfMarks(marks, kPageGapMm * sourcePerMm, kPageTurnDegrees);
    // A page of small things alone is no page: they stay what they were.
    for (std::size_t i = 0; i < page.size(); ++i) {
        if (page[i] < 0) continue;
        bool own = false;
        for (std::size_t j = 0; j < page.size(); ++j) own = own || (page[j] == page[i] && !lent[j]);
        if (own) continue;
        const std::int32_t lone = page[i];
        for (std::size_t j = 0; j < page.size(); ++j)
            if (page[j] == lone) page[j] = -1;
    }
    const Usable usable = UsableOf(bands, f, source.width, source.height, sourcePerMm);
    std::vector<Item> kept;
    std::vector<char> done(found->size(), 0);
    for (std::size_t i = 0; i < found->size(); ++i) {
        if (page[i] < 0) {
            kept.push_back((*found)[i]);
            continue;
        }
        if (done[i]) continue;
        std::vector<std::size_t> members;
        double score = 0.0;
        for (std::size_t j = i; j < found->size(); ++j)
            if (page[j] == page[i]) {
                members.push_back(j);
                done[j] = 1;
                score = std::max(score, (*found)[j].score);
            }
        if (members.size() == 1) {
            kept.push_back((*found)[i]);
            continue;
        }
        Item item = MakeItem(RectAroundItems(*found, members), score, source.width, source.height,
                             usable.area, usable.borderPx);
        item.basis = ItemBasis::Content;
        kept.push_back(item);
    }
    found->swap(kept);
}

// Whether the items fill the scan: marks of a page only, no sheet's side
// seen or run off the scan (sheets), reaching near every side of the scan
// inside its bands; one page of marks reaching near three of them; or one
// sheet seen or run off (sheets) that runs off three sides of it with lid or
// a band along the fourth. For the page near three sides, *page is its item
// and *farSide the fourth side (0 top, 1 right, 2 bottom, 3 left), else -1.
bool FillTheScan(const std::vector<Item>& found, bool sheets, const Bands& bands, double f,
                 double sourcePerMm, std::uint32_t width, std::uint32_t height, std::size_t* page,
                 std::int32_t* farSide) {
    *farSide = -1;
    if (found.empty()) return false;
    const Usable usable = UsableOf(bands, f, static_cast<std::int32_t>(width),
                                   static_cast<std::int32_t>(height), sourcePerMm);
    if (!sheets) {
        bool marks = true;
        for (const Item& item : found) marks = marks && item.basis == ItemBasis::Content;
        const double near = kFillMm * sourcePerMm;
        double l = 1e300, t = 1e300, r = -1e300, b = -1e300;
        std::int32_t pages = 0;
        double pageArea = 0.0;
        bool square = false;
        for (std::size_t i = 0; i < found.size(); ++i) {
            const Item& item = found[i];
            if (item.basis != ItemBasis::Content) continue;
            ++pages;
            *page = i;
            pageArea = (item.right - item.left + 1.0) * (item.bottom - item.top + 1.0);
            square = std::fabs(item.angle) <= kFillTurnDegrees;
            l = std::min(l, static_cast<double>(item.left));
            t = std::min(t, static_cast<double>(item.top));
            r = std::max(r, item.right + 1.0);
            b = std::max(b, item.bottom + 1.0);
        }
        const bool reaches[4] = {t <= usable.area[1] + near, r >= usable.area[2] - near,
                                 b >= usable.area[3] - near, l <= usable.area[0] + near};
        const int sides = reaches[0] + reaches[1] + reaches[2] + reaches[3];
        if (sides == 4 && marks) return true;
        // One page of marks near three sides, square to the glass, beside it
        // only small things with sides of their own (a stamp, a rule, a
        // footer) and the strip of lid beyond its fourth side, which the
        // lid's tone, taken from a border that is mostly paper, makes an
        // item: it lies wholly beyond the marks and runs along nearly the
        // whole side.
        if (pages == 1 && square && sides >= 3) {
            std::int32_t far = -1;
            for (std::int32_t s = 0; s < 4; ++s)
                if (!reaches[s]) far = s;
            const double length[4] = {
                usable.area[2] - usable.area[0], usable.area[3] - usable.area[1],
                usable.area[2] - usable.area[0], usable.area[3] - usable.area[1]};
            double largestOther = 0.0;
            for (const Item& item : found) {
                if (item.basis == ItemBasis::Content) continue;
                const double w = item.right - item.left + 1.0, h = item.bottom - item.top + 1.0;
                const bool beyond = (far == 0 && item.bottom < t) || (far == 1 && item.left > r) ||
                                    (far == 2 && item.top > b) || (far == 3 && item.right < l);
                const double along = far == 0 || far == 2 ? w : h;
                if (far >= 0 && beyond && along >= kStripAlong * length[far]) continue;
                largestOther = std::max(largestOther, w * h);
            }
            if (largestOther * kSmallBesidePage < pageArea) {
                *farSide = far;
                return true;
            }
        }
        return false;
    }
    if (found.size() != 1) return false;
    const Item& item = found[0];
    const double tol = usable.borderPx + f;
    const int sides = (item.left <= usable.area[0] + tol) + (item.top <= usable.area[1] + tol) +
                      (item.right + 1.0 >= usable.area[2] - tol) +
                      (item.bottom + 1.0 >= usable.area[3] - tol);
    return sides >= 3;
}

// A page of marks near three sides of the scan, page, filling it: up to the
// strip of lid along its far side (0 top, 1 right, 2 bottom, 3 left) where
// one shows, its other sides at the scan's border. False when a buffer is
// not available.
bool PageUpToStrip(const SourceView& source, const WorkingImage& work, const LidModel& lid,
                   const Bands& bands, double sourcePerMm, const SideImages& images,
                   const Item& page, std::int32_t farSide, bool* found, Item* item) {
    const double f = work.factor;
    const TurnedRect r = RectOfItem(page);
    double offset = 0.0;
    if (FindLidStrip(work, lid, sourcePerMm / f, images.luma.get(), images.ring.get(), r, farSide,
                     found, &offset) != StageStatus::Done)
        return false;
    if (!*found) return true;
    // The other sides out to where they leave the image (working pixels).
    const Frame fr = FrameOf(r, f);
    double grow[4];
    for (std::int32_t s = 0; s < 4; ++s) {
        double nx, ny, ex, ey, h, l;
        SideOf(fr, s, &nx, &ny, &ex, &ey, &h, &l);
        double beyond = 0.0;
        for (const double cx : {0.0, static_cast<double>(work.width)})
            for (const double cy : {0.0, static_cast<double>(work.height)})
                beyond = std::max(beyond, (cx - fr.cx) * nx + (cy - fr.cy) * ny - h);
        grow[s] = s == farSide ? offset : beyond;
    }
    const Usable usable = UsableOf(bands, f, source.width, source.height, sourcePerMm);
    *item = MakeItem(RectOfFrame(Grown(fr, grow), r, f), page.score, source.width, source.height,
                     usable.area, usable.borderPx);
    return true;
}

ItemsResult WholeScan(ItemsResult result, std::uint32_t width, std::uint32_t height) {
    result.content = Content::Whole;
    result.items.clear();
    Item item;
    const double w = width, h = height;
    item.corners = {Point{0, 0}, Point{w, 0}, Point{w, h}, Point{0, h}};
    item.angle = 0.0;
    item.left = 0;
    item.top = 0;
    item.right = width - 1;
    item.bottom = height - 1;
    item.score = 0.0;
    item.touchesBorder = true;
    result.items.push_back(item);
    result.rect = IMAGE_RECT{0, 0, width - 1, height - 1};
    return result;
}

// Whether the item reaches every side of the scan's area inside its bands.
bool ReachesEverySide(const Item& item, const Bands& bands, double f, std::uint32_t width,
                      std::uint32_t height, double tol) {
    const double usable[4] = {bands.left * f, bands.top * f,
                              std::max(bands.left * f, width - bands.right * f),
                              std::max(bands.top * f, height - bands.bottom * f)};
    return item.left <= usable[0] + tol && item.top <= usable[1] + tol &&
           item.right + 1.0 >= usable[2] - tol && item.bottom + 1.0 >= usable[3] - tol;
}

// Whether the items' boxes together reach every side of the scan's area
// inside its bands, or one of them reaches two opposite sides.
bool ReachAcross(const std::vector<Item>& items, const Bands& bands, double f, std::uint32_t width,
                 std::uint32_t height, double tol) {
    if (items.empty()) return false;
    const double usable[4] = {bands.left * f, bands.top * f,
                              std::max(bands.left * f, width - bands.right * f),
                              std::max(bands.top * f, height - bands.bottom * f)};
    Item all = items[0];
    for (const Item& item : items) {
        if ((item.left <= usable[0] + tol && item.right + 1.0 >= usable[2] - tol) ||
            (item.top <= usable[1] + tol && item.bottom + 1.0 >= usable[3] - tol))
            return true;
        all.left = std::min(all.left, item.left);
        all.top = std::min(all.top, item.top);
        all.right = std::max(all.right, item.right);
        all.bottom = std::max(all.bottom, item.bottom);
    }
    return ReachesEverySide(all, bands, f, width, height, tol);
}

// The groups on the scan against the given lid that may be items: foreground,
// bands and groups, with faint groups and pieces of the scan's edge left out;
// solid components are cut along strips of lid. gaps: the lid is the one seen
// between items that fill the scan, where components that are not solid do
// not join. False when a buffer is not available.
bool GroupsOnLid(const WorkingImage& work, const LidModel& lid, std::uint32_t dpi, bool gaps,
                 std::vector<Group>* candidates, Bands* bands) {
    candidates->clear();
    const double workPerMm = dpi / kMmPerInch / work.factor;
    auto px = [&](double mm) {
        return std::max<std::int32_t>(1, static_cast<std::int32_t>(std::lround(mm * workPerMm)));
    };
    Buffer<std::uint8_t> foreground;
    std::vector<Group> groups;
    if (MakeForeground(work, lid, px(kMaxBandMm), &foreground, bands) != StageStatus::Done)
        return false;
    const GroupScales scales{px(kSpeckMm), px(kJoinMm),  px(kDustMm), px(kThinMm),
                             px(kPartMm),  px(kMergeMm), px(kCutMm),  !gaps};
    if (FindGroups(work, lid, foreground.get(), scales, &groups) != StageStatus::Done) return false;
    foreground.reset();
    const double smallPx = 0.5 * px(kPartMm) * px(kPartMm);
    for (Group& group : groups) {
        const double faint = static_cast<double>(group.pixels) < smallPx ? kFaintSmall : kFaint;
        if (group.contrast < faint * lid.threshold) continue;
        if (BandPiece(group, work, *bands, px(kMaxBandMm), px(kBorderMm) + 1)) continue;
        candidates->push_back(std::move(group));
    }
    return true;
}

// The items of the candidate groups: each group's rectangle refined in the
// source, nested items left out (so never fewer than one from a group or
// more than the groups). inner: per item its score over the edge samples
// inside the scan. False when a buffer is not available.
bool ItemsOfGroups(const SourceView& source, const WorkingImage& work, const LidModel& lid,
                   std::uint32_t dpi, const Bands& bands, std::vector<Group>* candidates,
                   std::vector<Item>* found, std::vector<double>* inner) {
    found->clear();
    inner->clear();
    const double sourcePerMm = dpi / kMmPerInch;
    const double f = work.factor;
    const Usable usable = UsableOf(bands, f, source.width, source.height, sourcePerMm);
    // Each group's rectangle on its own, the groups in parallel when there
    // are several (one group splits its sides instead), then taken in order.
    // A solid group whose outline fills its rectangle poorly may be two
    // prints, one over the other's corner: each is refined on its own.
    const std::size_t n = candidates->size();
    struct Entry {
        std::size_t group;
        bool pair;   // one of a pair of prints
        bool ready;  // coarse is the group's rectangle already
        TurnedRect coarse;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < n; ++i) {
        const Group& group = (*candidates)[i];
        std::int64_t outlined = 0;
        for (std::size_t r = 0; r < group.rowMin.size(); ++r)
            if (group.rowMin[r] <= group.rowMax[r])
                outlined += group.rowMax[r] - group.rowMin[r] + 1;
        // Its foreground fills its outline (prints, not text), the outline
        // its rectangle poorly.
        if (static_cast<double>(group.pixels) >= kPairSolid * static_cast<double>(outlined)) {
            const TurnedRect whole = GroupRectangle(group, work.factor);
            const double area = 4.0 * whole.halfWidth * whole.halfHeight / (f * f);
            bool split = false;
            TurnedRect a, b;
            if (static_cast<double>(outlined) < kPairFill * area &&
                SplitTurnedPair(group, work.factor, sourcePerMm / f, &split, &a, &b) !=
                    StageStatus::Done)
                return false;
            if (split) {
                entries.push_back(Entry{i, true, true, a});
                entries.push_back(Entry{i, true, true, b});
                continue;
            }
            // Without text pixels the group's turn stays as it is: this is
            // its rectangle.
            if (group.lineXs.empty()) {
                entries.push_back(Entry{i, false, true, whole});
                continue;
            }
        }
        entries.push_back(Entry{i, false, false, TurnedRect()});
    }
    const std::size_t m = entries.size();
    std::vector<RefineResult> refinedAll(m);
    std::vector<char> failed(m, 0);
    auto refineGroup = [&](std::int32_t part) {
        const std::size_t e = static_cast<std::size_t>(part);
        Group& group = (*candidates)[entries[e].group];
        try {
            if (!entries[e].pair) failed[e] = TurnByLines(&group) != StageStatus::Done;
            if (!entries[e].ready) entries[e].coarse = GroupRectangle(group, work.factor);
            failed[e] = failed[e] ||
                        RefineRectangle(source, work, lid, bands, sourcePerMm, entries[e].coarse,
                                        &refinedAll[e]) != StageStatus::Done;
        } catch (const std::bad_alloc&) {
            failed[e] = 1;
        }
    };
    RunParts(m >= 2 ? CurrentWorkers() : nullptr, static_cast<std::int32_t>(m), refineGroup);
    for (std::size_t e = 0; e < m; ++e) {
        if (failed[e]) return false;
        const Group& group = (*candidates)[entries[e].group];
        const RefineResult& refined = refinedAll[e];
        const double contrast = std::max(refined.contrast, group.contrast);
        const double score =
            0.5 * refined.edgeSupport + 0.5 * std::min(1.0, contrast / kFullContrast);
        found->push_back(MakeItem(refined.rect, score, source.width, source.height, usable.area,
                                  usable.borderPx));
        // A group that is not solid, without clean straight sides, is marks
        // on a sheet the lid hides: text, a logo, a signature.
        if (!group.solid && refined.edgeSupport < kMarksEdgeSupport)
            found->back().basis = ItemBasis::Content;
        inner->push_back(0.5 * refined.innerSupport +
                         0.5 * std::min(1.0, contrast / kFullContrast));
    }
    DropNested(found, inner, usable.borderPx);
    return true;
}

ItemsResult Run(const ImageView& view, std::uint32_t dpi, const ItemsOptions& options) {
    ItemsResult result;
    result.status = ItemsStatus::OutOfMemory;
    const SourceView source{view.pixels, static_cast<std::int32_t>(view.width),
                            static_cast<std::int32_t>(view.height),
                            static_cast<std::int32_t>(view.bytesPerPixel), view.stride};
    WorkingImage work;
    if (MakeItemsWorkingImage(source, static_cast<std::int32_t>(WorkingFactor(dpi)), &work) !=
        StageStatus::Done)
        return result;
    const double sourcePerMm = dpi / kMmPerInch;
    const double workPerMm = sourcePerMm / work.factor;

    LidModel lid;
    if (EstimateLid(work, workPerMm, &lid) != StageStatus::Done) return result;
    std::vector<Item> found;
    std::vector<double> inner;  // per item: its score over the edge samples inside the scan
    Bands bands;
    const double f = work.factor;
    const double borderPx = std::max(f, kBorderMm * sourcePerMm);
    // No lid along the border, or one item filling the scan: the content
    // fills it, or items reach every side with lid only between them.
    bool fills = lid.agreement < kMinAgreement;
    bool gaps = fills;
    // The border's groups; their items wait when the lid between the items
    // is tried anyway and may make them unneeded.
    std::vector<Group> candidates;
    bool refined = true;
    auto refineBorder = [&]() {
        refined = true;
        if (!ItemsOfGroups(source, work, lid, dpi, bands, &candidates, &found, &inner))
            return false;
        fills = found.size() == 1 &&
                ReachesEverySide(found[0], bands, f, view.width, view.height, borderPx + f);
        return true;
    };
    if (!fills) {
        if (!GroupsOnLid(work, lid, dpi, false, &candidates, &bands)) return result;
        // Nothing found (no candidate group: no item) or a border that fits
        // no lid closely: the border may show the items' own tones rather than
        // the lid.
        // A border that is lid nearly all round and shows nothing on it is a
        // blank scan: prints filling the glass would not leave it so.
        const bool blank = candidates.empty() && lid.agreement >= kBlankAgreement &&
                           lid.threshold < kPoorLidThreshold;
        gaps = !blank && (candidates.empty() || lid.threshold >= kPoorLidThreshold);
        refined = false;
        if (!gaps) {
            if (!refineBorder()) return result;
            // One item filling the scan, an item reaching across it, or items
            // that together reach every side: the same.
            gaps = fills || ReachAcross(found, bands, f, view.width, view.height, borderPx + f);
        }
    }
    if (gaps) {
        // The lid seen in the gaps between the items is tried; only items
        // with clean straight edges, two or more, are believed, and only
        // when they are more than the border's lid gave or some of those
        // have no clean edges.
        LidModel gapLid;
        std::vector<Group> gapCandidates;
        std::vector<Item> gapFound;
        std::vector<double> gapInner;
        Bands gapBands;
        if (EstimateLidFromGaps(work, workPerMm, &gapLid) != StageStatus::Done) return result;
        bool clean = false;  // two or more items, each with clean edges
        if (gapLid.agreement > 0.0) {
            if (!GroupsOnLid(work, gapLid, dpi, true, &gapCandidates, &gapBands) ||
                !ItemsOfGroups(source, work, gapLid, dpi, gapBands, &gapCandidates, &gapFound,
                               &gapInner))
                return result;
            clean = gapFound.size() >= 2;
            for (double score : gapInner) clean = clean && score >= kMinGapScore;
        }
        // The border's items are needed unless the gaps' are believed for
        // being more than the border's groups (never fewer than its items).
        if (!refined && !(clean && gapFound.size() > candidates.size()) && !refineBorder())
            return result;
        bool borderClean = true;
        for (double score : inner) borderClean = borderClean && score >= kMinGapScore;
        bool believed = clean && (gapFound.size() > found.size() || !borderClean);
        // The border gave nothing, its lid fitting poorly or showing no
        // group: two items or more from the gaps are believed on a lower
        // score (low-contrast prints filling the glass), not lost as blank.
        if (!believed && found.empty() && gapFound.size() >= 2 &&
            (candidates.empty() || lid.threshold >= kPoorLidThreshold)) {
            bool fair = true;
            for (double score : gapInner) fair = fair && score >= kFairGapScore;
            believed = fair;
        }
        if (believed) {
            lid = std::move(gapLid);
            found.swap(gapFound);
            bands = gapBands;
        } else if (fills) {
            result.status = ItemsStatus::Ok;
            result.lid.tone = std::clamp(lid.tone, 0.0, 255.0);
            result.lid.kind = KindOf(result.lid.tone);
            return WholeScan(result, view.width, view.height);
        }
    }
    result.lid.tone = std::clamp(lid.tone, 0.0, 255.0);
    result.lid.kind = KindOf(result.lid.tone);
    result.status = ItemsStatus::Ok;
    if (found.empty()) {
        result.content = Content::None;
        return result;
    }
    bool sheets = false;       // a sheet was seen around an item, or one ran off the scan
    std::vector<char> ranOff;  // per item: marks of a page that ran off the scan
    SideImages images;
    if (!MakeSideImages(work, lid, bands, workPerMm, &images) ||
        !SheetsAround(source, work, lid, bands, sourcePerMm, images, &found, &sheets, &ranOff) ||
        !SplitTouching(source, work, lid, bands, sourcePerMm, images, &found, &ranOff)) {
        result.status = ItemsStatus::OutOfMemory;
        return result;
    }
    JoinPageMarks(source, bands, f, sourcePerMm, ranOff, &found);
    // What the sheets, the run-off sides and the pages made lies inside an
    // item is part of it (a rule or a stamp on a page of marks).
    DropNested(&found, nullptr, std::max(f, kBorderMm * sourcePerMm));
    std::size_t page = 0;
    std::int32_t farSide = -1;
    if (FillTheScan(found, sheets, bands, f, sourcePerMm, view.width, view.height, &page,
                    &farSide)) {
        // One sheet running off three sides keeps its place, and so does a
        // page of marks up to the strip of lid beyond it; marks reaching
        // every side are a page larger than the glass: the whole scan.
        Item upToStrip;
        bool strip = false;
        if (farSide >= 0 && !PageUpToStrip(source, work, lid, bands, sourcePerMm, images,
                                           found[page], farSide, &strip, &upToStrip)) {
            result.status = ItemsStatus::OutOfMemory;
            return result;
        }
        if (strip) found = {upToStrip};
        if (strip || (found.size() == 1 && found[0].basis == ItemBasis::Edges)) {
            result.content = Content::Whole;
            result.items = std::move(found);
            result.rect = IMAGE_RECT{0, 0, view.width - 1, view.height - 1};
            return result;
        }
        return WholeScan(result, view.width, view.height);
    }
    images = SideImages();
    SortReadingOrder(&found);
    result.content = Content::Found;
    result.items = std::move(found);

    const double margin = options.marginMm * sourcePerMm;  // millimetres at the scan's resolution
    double l = 1e300, t = 1e300, r = -1e300, b = -1e300;
    for (const Item& item : result.items) {
        l = std::min(l, static_cast<double>(item.left));
        t = std::min(t, static_cast<double>(item.top));
        r = std::max(r, static_cast<double>(item.right));
        b = std::max(b, static_cast<double>(item.bottom));
    }
    const double W1 = view.width - 1.0, H1 = view.height - 1.0;
    double L = std::clamp(std::round(l - margin), 0.0, W1),
           R = std::clamp(std::round(r + margin), 0.0, W1);
    double T = std::clamp(std::round(t - margin), 0.0, H1),
           B = std::clamp(std::round(b + margin), 0.0, H1);
    if (L > R) L = R = std::round(0.5 * (l + r));
    if (T > B) T = B = std::round(0.5 * (t + b));
    result.rect = IMAGE_RECT{static_cast<std::uint32_t>(L), static_cast<std::uint32_t>(T),
                             static_cast<std::uint32_t>(R), static_cast<std::uint32_t>(B)};
    return result;
}

}  // namespace

ItemsResult FindItems(const ImageView& view, std::uint32_t dpi,
                      const ItemsOptions& options) noexcept {
    ItemsResult result;
    if (Refuse(view, dpi, options)) {
        result.status = ItemsStatus::Refused;
        return result;
    }
    try {
        // The worker threads of this call, when the setting asks for more
        // than the caller's own; the stages that split find them as current.
        const DetectionWorkers workers(DetectionThreads());
        result = Run(view, dpi, options);
    } catch (const std::bad_alloc&) {
        result = ItemsResult();
        result.status = ItemsStatus::OutOfMemory;
    }
    if (result.status != ItemsStatus::Ok) {
        const ItemsStatus status = result.status;
        result = ItemsResult();
        result.status = status;
    }
    return result;
}

const char* ContentName(Content content) noexcept {
    switch (content) {
        case Content::None:
            return "none";
        case Content::Found:
            return "found";
        case Content::Whole:
            return "whole";
    }
    return "none";
}

const char* ItemBasisName(ItemBasis basis) noexcept {
    return basis == ItemBasis::Content ? "content" : "edges";
}

const char* LidKindName(LidKind kind) noexcept {
    switch (kind) {
        case LidKind::Light:
            return "light";
        case LidKind::Mid:
            return "mid";
        case LidKind::Dark:
            return "dark";
    }
    return "light";
}

}  // namespace kel
