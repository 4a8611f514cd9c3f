// The sheet around a page of marks: its text blocks, its table and its
// stamp came out as items of their own, and each looked for the sheet it
// lies on by itself, seeing one or two of the page's sides at most and the
// others through its neighbours' marks. Once the marks are one page, the
// page looks again: its sides are the sheet's, beyond all its marks.
#include <cstddef>
#include <vector>

#include "AutoCrop/items/ItemSteps.h"
#include "AutoCrop/items/ItemsStages.h"

namespace kel {
namespace items {

bool SheetsAroundPages(const SourceView& source, const WorkingImage& work, const LidModel& lid,
                       const Bands& bands, double sourcePerMm, const SideImages& images,
                       std::vector<Item>* found, bool* sheets) {
    // Only a light lid hides a sheet's tone (as for the items' sheets).
    if (KindOf(lid.tone) != LidKind::Light) return true;
    const std::size_t n = found->size();
    const double f = work.factor;
    const Usable usable = UsableOf(bands, f, source.width, source.height, sourcePerMm);
    std::vector<char> absorbed(n, 0);
    std::vector<TurnedRect> others;
    for (std::size_t i = 0; i < n; ++i) {
        if (absorbed[i] || (*found)[i].basis != ItemBasis::Content) continue;
        others.clear();
        for (std::size_t j = 0; j < n; ++j)
            if (j != i && !absorbed[j]) others.push_back(RectOfItem((*found)[j]));
        SheetResult sheet;
        if (FindSheet(work, lid, images.ring.get(), sourcePerMm / f, images.difference.get(),
                      images.planes, RectOfItem((*found)[i]), others, &sheet) != StageStatus::Done)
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

}  // namespace items
}  // namespace kel
