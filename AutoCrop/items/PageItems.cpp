// The page steps: marks without sides of their own (text blocks, a logo, a
// signature) of one page make one item; marks or one sheet reaching the
// scan's sides are a page larger than the glass, which fills the scan, up to
// the strip of lid beyond its fourth side where one shows. Whether the items
// reach across the scan also tells the driver to try the lid between them.
#include <algorithm>
#include <cmath>
#include <vector>

#include "AutoCrop/items/ItemSteps.h"
#include "AutoCrop/items/ItemsStages.h"
#include "AutoCrop/items/SideLines.h"

namespace kel {
namespace items {

namespace {

// Marks of one page (text blocks, a logo, a signature) lie at most this far
// apart, turned alike.
constexpr double kPageGapMm = 20.0;
constexpr double kPageTurnDegrees = 2.0;
// Things with sides of their own narrower than this beside a page's marks
// are marks of that page.
constexpr double kSmallThingMm = 30.0;
// A page of marks near three sides fills the scan when it lies square to
// the glass (a page larger than the glass cannot turn far), with nothing
// beside it larger than an eighth of it.
constexpr double kFillTurnDegrees = 3.0;
constexpr double kSmallBesidePage = 8.0;
// The strip of lid beyond such a page runs along this share of the scan's
// side at least.
constexpr double kStripAlong = 0.9;

}  // namespace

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
    return SidesNear(found[0], usable, usable.borderPx + f) >= 3;
}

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

bool ReachesEverySide(const Item& item, const Bands& bands, double f, std::uint32_t width,
                      std::uint32_t height, double tol) {
    const double usable[4] = {bands.left * f, bands.top * f,
                              std::max(bands.left * f, width - bands.right * f),
                              std::max(bands.top * f, height - bands.bottom * f)};
    return item.left <= usable[0] + tol && item.top <= usable[1] + tol &&
           item.right + 1.0 >= usable[2] - tol && item.bottom + 1.0 >= usable[3] - tol;
}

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

}  // namespace items
}  // namespace kel
