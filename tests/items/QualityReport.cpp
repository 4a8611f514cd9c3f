// kel-items-quality: runs FindItems over a few hundred generated scans (every
// lid tone, scene kind, band layout, with and without uneven lighting, streaks
// and dust) and prints, per lid and scene kind, the share of items found
// within the tolerances, the false items, the angle errors and the blank scans
// recognised. --list prints every scan's verdict; --seeds N sets the scans per
// row (default 6).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ItemScenes.h"

using namespace itemscenes;

namespace {

struct Tally {
    std::int32_t scans = 0, items = 0, found = 0, falseItems = 0, contentRight = 0;
    std::vector<double> angleErrors;
    double worstCornerMm = 0.0;
};

double Median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Print(const char* lid, const char* kind, const Tally& t) {
    const double share = t.items > 0 ? 100.0 * t.found / t.items : 100.0;
    const double maxAngle =
        t.angleErrors.empty() ? 0.0 : *std::max_element(t.angleErrors.begin(), t.angleErrors.end());
    std::printf("%-10s %-12s %5d %6d %7.1f%% %6d %8.3f %8.3f %8.2f %5d/%d\n", lid, kind, t.scans,
                t.items, share, t.falseItems, Median(t.angleErrors), maxAngle, t.worstCornerMm,
                t.contentRight, t.scans);
}

}  // namespace

int main(int argc, char** argv) {
    bool list = false;
    std::uint32_t seeds = 6;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--list") == 0) {
            list = true;
        } else if (std::strcmp(argv[i], "--seeds") == 0 && i + 1 < argc) {
            seeds = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: kel-items-quality [--list] [--seeds N]\n");
            return 2;
        }
    }
    const LidTone lids[] = {LidTone::White, LidTone::LightGrey, LidTone::Grey, LidTone::MidGrey,
                            LidTone::Black};
    const SceneKind kinds[] = {
        SceneKind::Photos,     SceneKind::BorderedPhotos, SceneKind::Cards,
        SceneKind::Page,       SceneKind::Mixed,          SceneKind::ShadowedSheet,
        SceneKind::LightSheet, SceneKind::Touching,       SceneKind::Blank};
    // Every scene kind at 300 dpi, then the prints filling the glass, then
    // photos and cards at low resolutions, where a working pixel is coarse.
    struct ReportRow {
        SceneKind kind;
        std::uint32_t dpi;
        std::string name;
    };
    std::vector<ReportRow> reportRows;
    for (SceneKind kind : kinds) reportRows.push_back({kind, 300, SceneName(kind)});
    reportRows.push_back({SceneKind::Filled, 300, SceneName(SceneKind::Filled)});
    reportRows.push_back(
        {SceneKind::Filled, 100, std::string(SceneName(SceneKind::Filled)) + "@100"});
    for (std::uint32_t dpi : {150u, 100u})
        for (SceneKind kind : {SceneKind::Photos, SceneKind::BorderedPhotos, SceneKind::Cards})
            reportRows.push_back(
                {kind, dpi, std::string(SceneName(kind)) + "@" + std::to_string(dpi)});
    const BandLayout bandLayouts[] = {BandLayout::None, BandLayout::Dark, BandLayout::Grey,
                                      BandLayout::Bright};
    std::printf("%-10s %-12s %5s %6s %8s %6s %8s %8s %8s %s\n", "lid", "scene", "scans", "items",
                "within", "false", "angle50", "anglemax", "cornermax", "content");
    std::map<std::string, Tally> byLid, byKind;
    Tally all;
    for (LidTone lid : lids) {
        for (const ReportRow& row : reportRows) {
            const SceneKind kind = row.kind;
            // A sheet as dark as a black lid, with dark ink on it, is no scene.
            if (SheetOnDarkLid(kind, lid)) continue;
            Tally t;
            for (std::uint32_t s = 1; s <= seeds; ++s) {
                SceneCase c;
                c.lid = lid;
                c.kind = kind;
                c.seed = s * 7919u + static_cast<std::uint32_t>(kind) * 131u +
                         static_cast<std::uint32_t>(lid);
                c.bands = bandLayouts[s % 4];
                c.lighting = s % 3 == 1;
                c.streaks = s % 3 == 2;
                c.dust = s % 2 == 0;
                c.channels = s % 5 == 4 ? 1 : 3;
                c.dpi = row.dpi;
                const ScanSpec plan = BuildPlan(c);
                Scan scan;
                if (!GenerateScan(plan, &scan)) continue;
                const kel::ItemsResult result = RunItems(scan);
                const Judgement j = Judge(plan, scan, c, result);
                ++t.scans;
                t.contentRight += j.contentRight ? 1 : 0;
                t.falseItems += j.falseItems;
                for (const ItemJudgement& ij : j.items) {
                    ++t.items;
                    t.found += ij.matched ? 1 : 0;
                    if (ij.overlapped) {
                        t.angleErrors.push_back(ij.angleErrorDeg);
                        t.worstCornerMm = std::max(t.worstCornerMm, ij.cornerErrorMm);
                    }
                }
                if (list || (!j.detail.empty() && argc > 1))
                    std::printf("  %s: %s\n", CaseName(c).c_str(),
                                j.detail.empty() ? "ok" : j.detail.c_str());
            }
            Print(LidName(lid), row.name.c_str(), t);
            for (Tally* sum : {&byLid[LidName(lid)], &byKind[row.name], &all}) {
                sum->scans += t.scans;
                sum->items += t.items;
                sum->found += t.found;
                sum->falseItems += t.falseItems;
                sum->contentRight += t.contentRight;
                sum->angleErrors.insert(sum->angleErrors.end(), t.angleErrors.begin(),
                                        t.angleErrors.end());
                sum->worstCornerMm = std::max(sum->worstCornerMm, t.worstCornerMm);
            }
        }
    }
    std::printf("\n");
    for (LidTone lid : lids) Print(LidName(lid), "all", byLid[LidName(lid)]);
    for (const ReportRow& row : reportRows) Print("all", row.name.c_str(), byKind[row.name]);
    Print("all", "all", all);
    return 0;
}
