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
    std::vector<std::size_t> pages;
    for (std::size_t i = 0; i < found->size(); ++i)
        if ((*found)[i].basis == ItemBasis::Content) pages.push_back(i);
    return SheetsOfItems(source, work, lid, bands, sourcePerMm, images, pages, found, sheets);
}

}  // namespace items
}  // namespace kel
