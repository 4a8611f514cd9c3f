// From groups to items: the groups of the foreground against a lid are the
// candidates, less the faint ones (the lid's own unevenness) and the pieces
// of the scanner's or the book's edge along a side. Each candidate's coarse
// rectangle is refined along its sides in the source and scored by its edges
// and its contrast; a solid group whose outline fills its rectangle poorly
// may be two prints, one over the other's corner, refined one by one.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "AutoCrop/items/ItemSteps.h"
#include "AutoCrop/items/ItemsStages.h"
#include "AutoCrop/threads/Workers.h"

namespace kel {
namespace items {

namespace {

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
// A group whose foreground fills this share of its outline at least (prints,
// not text), and whose outline fills less of its rectangle than kPairFill,
// may be two prints, one over the other's corner.
constexpr double kPairSolid = 0.8;
constexpr double kPairFill = 0.95;
// Below this share of clean edge samples a group that is not solid has no
// sides of its own.
constexpr double kMarksEdgeSupport = 0.6;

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

}  // namespace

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
        // on a sheet the lid hides: text, a logo, a signature. Not so the
        // prints of a pair: their foreground fills their outline, which only
        // two prints turned apart leave unlike a rectangle (taken for marks,
        // two photos over each other's corner made a page filling the scan).
        if (!group.solid && !entries[e].pair && refined.edgeSupport < kMarksEdgeSupport)
            found->back().basis = ItemBasis::Content;
        inner->push_back(0.5 * refined.innerSupport +
                         0.5 * std::min(1.0, contrast / kFullContrast));
    }
    DropNested(found, inner, usable.borderPx);
    return true;
}

}  // namespace items
}  // namespace kel
