// FindItems: the view checked, then a straight sequence of named intermediates:
// working image, lid model, foreground map with the bands cleared, groups of
// components (one per item), and per item its turned rectangle, found on the
// working image and refined along its sides in the source. The stages are
// declared in ItemsStages.h, the steps on items in ItemSteps.h.
#include "AutoCrop/Items.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "AutoCrop/Threads.h"
#include "AutoCrop/items/ItemSteps.h"
#include "AutoCrop/items/ItemsStages.h"
#include "AutoCrop/threads/Workers.h"

namespace kel {

namespace {

using namespace items;

constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;
// The native door's working image (75 dpi) may hold at most this many pixels.
constexpr std::uint32_t kNativeWorkingDpi = 75;
constexpr std::int64_t kMaxWorkingPixels = std::int64_t(1) << 26;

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
        !SplitTouching(source, work, lid, bands, sourcePerMm, images, &found, &ranOff) ||
        !ExtendOverItems(source, work, lid, bands, sourcePerMm, images, &found)) {
        result.status = ItemsStatus::OutOfMemory;
        return result;
    }
    JoinThinPieces(source, bands, f, sourcePerMm, &found, &ranOff);
    JoinPageMarks(source, bands, f, sourcePerMm, ranOff, &found);
    if (!SheetsAroundPages(source, work, lid, bands, sourcePerMm, images, &found, &sheets)) {
        result.status = ItemsStatus::OutOfMemory;
        return result;
    }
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
