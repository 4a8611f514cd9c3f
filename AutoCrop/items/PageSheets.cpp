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
    const Usable usable = UsableOf(bands, work.factor, source.width, source.height, sourcePerMm);
    const double near = kFillMm * sourcePerMm;
    std::vector<std::size_t> pages;
    std::vector<char> oneSide(found->size(), 0);
    for (std::size_t i = 0; i < found->size(); ++i) {
        const Item& page = (*found)[i];
        if (page.basis != ItemBasis::Content) continue;
        pages.push_back(i);
        // Its marks reach its paper's edges where it shows none of its
        // sheet's sides there (the refinement took the paper's rim for the
        // marks' side): one side seen beyond them is the sheet. Not so for
        // a page near three sides of the scan, which may be larger than the
        // glass (FillTheScan).
        oneSide[i] = SidesNear(page, usable, near) < 3;
    }
    return SheetsOfItems(source, work, lid, bands, sourcePerMm, images, pages, oneSide, found,
                         sheets);
}

}  // namespace items
}  // namespace kel
