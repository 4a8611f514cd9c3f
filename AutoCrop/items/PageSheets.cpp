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
    // Paper stands out from a dark lid by itself. On a mid-grey lid, as on
    // a light one, a page of marks is a sheet that did not stand out: paper
    // of the lid's own grey, whose sides may still show in one channel (a
    // sheet three levels below the lid in blue).
    if (KindOf(lid.tone) == LidKind::Dark) return true;
    std::vector<std::size_t> pages;
    for (std::size_t i = 0; i < found->size(); ++i)
        if ((*found)[i].basis == ItemBasis::Content) pages.push_back(i);
    return SheetsOfItems(source, work, lid, bands, sourcePerMm, images, pages, found, sheets);
}

}  // namespace items
}  // namespace kel
