// Around and between the items found: an item on a sheet of nearly the lid's
// tone (a letter's text, a framed print's picture) shows the sheet's sides
// outside its own, and the sheet is the item; an item whose tone goes on to
// the border runs off the scan there; items that touch came out as one and
// are cut along the straight side or the seam between them.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "AutoCrop/items/ItemSteps.h"
#include "AutoCrop/items/ItemsStages.h"

namespace kel {
namespace items {

namespace {

// Touching items cut apart: at most this many from one.
constexpr std::size_t kMaxParts = 8;

}  // namespace

bool SheetsOfItems(const SourceView& source, const WorkingImage& work, const LidModel& lid,
                   const Bands& bands, double sourcePerMm, const SideImages& images,
                   const std::vector<std::size_t>& order, const std::vector<char>& oneSide,
                   std::vector<Item>* found, bool* sheets) {
    const std::size_t n = found->size();
    const double f = work.factor;
    const Usable usable = UsableOf(bands, f, source.width, source.height, sourcePerMm);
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
                      !oneSide.empty() && oneSide[i] != 0, &sheet) != StageStatus::Done)
            return false;
        if (!sheet.found) continue;
        *sheets = true;
        const double score =
            std::max((*found)[i].score,
                     0.5 * sheet.support + 0.5 * std::min(1.0, sheet.contrast / kFullContrast));
        const Item item =
            MakeItem(sheet.rect, score, source.width, source.height, usable.area, usable.borderPx);
        for (std::size_t j = 0; j < n; ++j)
            if (j != i && !absorbed[j] && Inside((*found)[j], item, usable.borderPx))
                absorbed[j] = 1;
        (*found)[i] = item;
    }
    std::vector<Item> kept;
    for (std::size_t i = 0; i < n; ++i)
        if (!absorbed[i]) kept.push_back((*found)[i]);
    found->swap(kept);
    return true;
}

bool SheetsAround(const SourceView& source, const WorkingImage& work, const LidModel& lid,
                  const Bands& bands, double sourcePerMm, const SideImages& images,
                  std::vector<Item>* found, bool* sheets, std::vector<char>* ranOff) {
    *sheets = false;
    const std::size_t n = found->size();
    const double f = work.factor;
    const Usable usable = UsableOf(bands, f, source.width, source.height, sourcePerMm);
    // Paper is light: only a light lid hides a sheet's tone; on grey and
    // dark lids a sheet stands out by itself. The largest item first.
    if (KindOf(lid.tone) == LidKind::Light) {
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        auto area = [&](std::size_t i) {
            const Item& it = (*found)[i];
            return (it.right - it.left + 1.0) * (it.bottom - it.top + 1.0);
        };
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return area(a) > area(b); });
        if (!SheetsOfItems(source, work, lid, bands, sourcePerMm, images, order, {}, found, sheets))
            return false;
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

}  // namespace items
}  // namespace kel
