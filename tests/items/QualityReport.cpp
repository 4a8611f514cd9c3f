// kel-items-quality: runs FindItems over a few hundred generated scans and
// prints how well it finds their items, per lid and scene kind.
//
// The report (the default): every lid (white, light grey, grey, mid grey,
// black) and scene kind, the old kinds and the scenes of real flatbeds
// (sheets of nearly the lid's tone, letters, framed prints, receipts,
// business cards, pages filling the scan or running off its edges, touching
// and overlapping items, blank scans), on seeds from --seeds-from (default
// the held-out range from 100000, which no threshold was tuned on; --tuning
// takes the range from 1). Items are matched one to one, best box IoU first,
// at IoU >= 0.9: recall, precision, the union IoU (the found boxes' union
// against the true boxes', per scan), the angle error's median, the share of
// blank scans found `none` and of whole scans found `whole`.
//
// --old prints the report as it was before the scenes of real flatbeds (its
// rows, seeds and judgement: corners within 1 mm, angles within 0.3 degrees),
// so that the figures quoted from it stay checkable. Both run the scans on
// --threads threads (default 4); --list prints every scan's verdict, --save
// DIR writes the scans not judged right to DIR as PNM (autocrop --dpi 300 reads
// them), to be looked at through autocrop --overlay.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ItemScenes.h"

using namespace itemscenes;

namespace {

// Taken by value, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values, not their mean: for 1, 2, 3, 4 it takes index 2, which is 3. With no values
// it returns 0, so a row without angle errors prints 0.000.
double Median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Calls job(0) ... job(n - 1) on threads workers.
void RunParallel(std::size_t n, std::int32_t threads, const std::function<void(std::size_t)>& job) {
    // The next job nobody has taken. Each fetch-and-increment hands an index to exactly one
    // worker, so slow scans don't hold up a fixed share of the work, and jobs may finish in any
    // order.
    std::atomic<std::size_t> next{0};
    auto work = [&]() {
        for (std::size_t i = next++; i < n; i = next++) job(i);
    };
    // The calling thread is a worker too, so the loop starts at 1: threads = 4 starts three more,
    // and 1 or less runs everything here.
    std::vector<std::thread> pool;
    for (std::int32_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    // The workers hold references to next and job, so they must all end before this returns. The
    // joins also make their results visible to the caller, which then reads them without a lock.
    for (std::thread& t : pool) t.join();
}

const LidTone kLids[] = {LidTone::White, LidTone::LightGrey, LidTone::Grey, LidTone::MidGrey,
                         LidTone::Black};
// Indexed by a scan's number modulo 4, so the order here decides which scan gets which bands.
const BandLayout kBandLayouts[] = {BandLayout::None, BandLayout::Dark, BandLayout::Grey,
                                   BandLayout::Bright};

// ---- the old report ---------------------------------------------------------------

struct Tally {
    // Sums, not shares, so that rows can be added into totals. scans counts just those that could
    // be generated; items are the judged true items, and found those of them that matched.
    std::int32_t scans = 0, items = 0, found = 0, falseItems = 0, contentRight = 0;
    // Every error is kept, because a total's median can't be had from its rows' medians.
    std::vector<double> angleErrors;
    double worstCornerMm = 0.0;
};

// Prints one row of the old report. A row without items, as for blank scans, shows 100 % within,
// so there the false items and the content column tell how it went.
void Print(const char* lid, const char* kind, const Tally& t) {
    const double share = t.items > 0 ? 100.0 * t.found / t.items : 100.0;
    const double maxAngle =
        t.angleErrors.empty() ? 0.0 : *std::max_element(t.angleErrors.begin(), t.angleErrors.end());
    std::printf("%-10s %-12s %5d %6d %7.1f%% %6d %8.3f %8.3f %8.2f %5d/%d\n", lid, kind, t.scans,
                t.items, share, t.falseItems, Median(t.angleErrors), maxAngle, t.worstCornerMm,
                t.contentRight, t.scans);
}

// Works in three steps: list the jobs, run them on the threads, then add them up on this thread in
// list order. The output therefore doesn't depend on the number of threads. Returns 0 whatever the
// figures are.
int OldReport(bool list, bool details, std::uint32_t seeds, std::int32_t threads) {
    const SceneKind kinds[] = {
        SceneKind::Photos,     SceneKind::BorderedPhotos, SceneKind::Cards,
        SceneKind::Page,       SceneKind::Mixed,          SceneKind::ShadowedSheet,
        SceneKind::LightSheet, SceneKind::Touching,       SceneKind::Blank};
    // Every scene kind at 300 dpi, then the prints filling the glass, then
    // photos and cards at low resolutions, where a working pixel is coarse.
    struct ReportRow {
        SceneKind kind;
        std::uint32_t dpi;
        // The printed name and the key of the per-kind totals. The "@100" or "@150" suffix keeps a
        // kind's low resolutions out of its 300 dpi total.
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
    // Every scan first, on the threads; then the rows in order.
    struct Job {
        // Indices into kLids and reportRows, by which the printing loop finds the jobs of its row
        // again.
        std::size_t lid, row;
        SceneCase c;
        // Stays false when the scan can't be generated; such a job is left out of every count.
        bool made = false;
        Judgement j;
    };
    // Filled completely before the workers start: they hold references to its elements, which a
    // growing vector would move.
    std::vector<Job> jobs;
    for (std::size_t l = 0; l < std::size(kLids); ++l)
        for (std::size_t r = 0; r < reportRows.size(); ++r) {
            const SceneKind kind = reportRows[r].kind;
            // A sheet as dark as a black lid, with dark ink on it, is no scene.
            if (SheetOnDarkLid(kind, kLids[l])) continue;
            for (std::uint32_t s = 1; s <= seeds; ++s) {
                Job job;
                job.lid = l;
                job.row = r;
                SceneCase& c = job.c;
                c.lid = kLids[l];
                c.kind = kind;
                // The enums' numeric values go into the seed, so reordering SceneKind or LidTone
                // would change the scans behind figures already quoted.
                c.seed = s * 7919u + static_cast<std::uint32_t>(kind) * 131u +
                         static_cast<std::uint32_t>(kLids[l]);
                // The conditions cycle with different periods so that they mix. Of the default
                // seeds 1 to 6, the bands run Dark, Grey, Bright, None, Dark, Grey; 1 and 4 get
                // lighting, 2 and 5 streaks, the even ones dust, and 4 alone is a one-channel
                // scan.
                c.bands = kBandLayouts[s % 4];
                c.lighting = s % 3 == 1;
                c.streaks = s % 3 == 2;
                c.dust = s % 2 == 0;
                c.channels = s % 5 == 4 ? 1 : 3;
                c.dpi = reportRows[r].dpi;
                jobs.push_back(job);
            }
        }
    // Each call writes to its own job alone, so no lock is needed. The scan lives within the call,
    // which keeps no more scans in memory than there are workers.
    RunParallel(jobs.size(), threads, [&](std::size_t i) {
        Job& job = jobs[i];
        const ScanSpec plan = BuildPlan(job.c);
        Scan scan;
        if (!GenerateScan(plan, &scan)) return;
        job.made = true;
        job.j = Judge(plan, scan, job.c, RunItems(scan));
    });

    std::printf("%-10s %-12s %5s %6s %8s %6s %8s %8s %8s %s\n", "lid", "scene", "scans", "items",
                "within", "false", "angle50", "anglemax", "cornermax", "content");
    std::map<std::string, Tally> byLid, byKind;
    Tally all;
    // One cursor runs through jobs once. That works because these loops go through lids and rows
    // in the order, and with the same skip, in which the jobs were listed; change one and the
    // other must follow.
    std::size_t next = 0;
    for (std::size_t l = 0; l < std::size(kLids); ++l) {
        for (std::size_t r = 0; r < reportRows.size(); ++r) {
            if (SheetOnDarkLid(reportRows[r].kind, kLids[l])) continue;
            Tally t;
            for (; next < jobs.size() && jobs[next].lid == l && jobs[next].row == r; ++next) {
                const Job& job = jobs[next];
                // The cursor still moves past a job that wasn't made, or the rows after it would
                // find nothing.
                if (!job.made) continue;
                const Judgement& j = job.j;
                ++t.scans;
                t.contentRight += j.contentRight ? 1 : 0;
                t.falseItems += j.falseItems;
                for (const ItemJudgement& ij : j.items) {
                    ++t.items;
                    t.found += ij.matched ? 1 : 0;
                    // Angle and corner errors are taken from overlapped items, matched or not, so
                    // a near miss shows up in the error columns while an item nothing overlapped
                    // doesn't distort them.
                    if (ij.overlapped) {
                        t.angleErrors.push_back(ij.angleErrorDeg);
                        t.worstCornerMm = std::max(t.worstCornerMm, ij.cornerErrorMm);
                    }
                }
                // With list every scan gets a line; with details alone, just those the judgement
                // has something to say about.
                if (list || (!j.detail.empty() && details))
                    std::printf("  %s: %s\n", CaseName(job.c).c_str(),
                                j.detail.empty() ? "ok" : j.detail.c_str());
            }
            const std::string& name = reportRows[r].name;
            Print(LidName(kLids[l]), name.c_str(), t);
            // The row goes into three totals at once. Pointers to map entries stay valid when
            // later entries are added.
            for (Tally* sum : {&byLid[LidName(kLids[l])], &byKind[name], &all}) {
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
    for (LidTone lid : kLids) Print(LidName(lid), "all", byLid[LidName(lid)]);
    for (const ReportRow& row : reportRows) Print("all", row.name.c_str(), byKind[row.name]);
    Print("all", "all", all);
    return 0;
}

// ---- the report -------------------------------------------------------------------

struct Score {
    // Counts that rows and totals share. matched is the numerator of both recall (over truths) and
    // precision (over found), which is why the raw counts are kept: rows with 1 of 2 and 9 of 10
    // matched total 10 of 12, 0.833, not the mean of their shares, 0.700.
    std::int32_t scans = 0, truths = 0, found = 0, matched = 0, contentRight = 0;
    // Denominators of their own, since each of these shares is over the scans it applies to and
    // not over all.
    std::int32_t unionScans = 0, noneScans = 0, noneRight = 0, wholeScans = 0, wholeRight = 0;
    double unionSum = 0.0;
    std::vector<double> angleErrors;

    void Add(const Assessment& a) {
        ++scans;
        truths += a.truths;
        found += a.found;
        matched += a.matched;
        contentRight += a.contentRight ? 1 : 0;
        angleErrors.insert(angleErrors.end(), a.angleErrors.begin(), a.angleErrors.end());
        // A blank scan has no true boxes to form a union, so it counts towards the `none` share
        // instead. A whole scan counts in both the union mean and the `whole` share.
        if (a.expected == TrueContent::None) {
            ++noneScans;
            noneRight += a.content == kel::Content::None ? 1 : 0;
        } else {
            ++unionScans;
            unionSum += a.unionIoU;
        }
        if (a.expected == TrueContent::Whole) {
            ++wholeScans;
            wholeRight += a.content == kel::Content::Whole ? 1 : 0;
        }
    }
    // Adds a row into a total. A new field needs a line here as well, or the totals will miss it.
    void Add(const Score& o) {
        scans += o.scans;
        truths += o.truths;
        found += o.found;
        matched += o.matched;
        contentRight += o.contentRight;
        unionScans += o.unionScans;
        unionSum += o.unionSum;
        noneScans += o.noneScans;
        noneRight += o.noneRight;
        wholeScans += o.wholeScans;
        wholeRight += o.wholeRight;
        angleErrors.insert(angleErrors.end(), o.angleErrors.begin(), o.angleErrors.end());
    }
};

// A dash for an empty denominator tells "nothing to measure" from a true 0.000. 3 of 4 gives
// 0.750.
std::string Share(std::int32_t part, std::int32_t whole) {
    if (whole == 0) return "-";
    char s[32];
    std::snprintf(s, sizeof s, "%.3f", static_cast<double>(part) / whole);
    return s;
}

void PrintScore(const char* lid, const char* kind, const Score& s) {
    char unionText[32] = "-";
    if (s.unionScans > 0)
        std::snprintf(unionText, sizeof unionText, "%.3f", s.unionSum / s.unionScans);
    // The strings from Share are temporaries that live until the end of this statement, so their
    // c_str() pointers hold for the whole call.
    std::printf("%-10s %-12s %5d %6d %6d %7s %9s %7s %8.3f %6s %6s %7s\n", lid, kind, s.scans,
                s.truths, s.found, Share(s.matched, s.truths).c_str(),
                Share(s.matched, s.found).c_str(), unionText, Median(s.angleErrors),
                Share(s.noneRight, s.noneScans).c_str(), Share(s.wholeRight, s.wholeScans).c_str(),
                Share(s.contentRight, s.scans).c_str());
}

struct ReportOptions {
    bool list = false;
    std::uint32_t seeds = 6;
    std::uint32_t from = 100000;
    std::int32_t threads = 4;
    std::uint32_t dpi = 300;
    std::vector<std::string> kinds, lids;  // only these (names), all when empty
    std::string save;                      // a folder for the scans that are not right, or ""
};

// Writes a scan as binary PNM (PGM or PPM), which autocrop reads with --dpi.
bool SavePnm(const Scan& scan, const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    std::fprintf(file, "P%d\n%d %d\n255\n", scan.channels == 1 ? 5 : 6, scan.width, scan.height);
    const bool written =
        std::fwrite(scan.pixels.data(), 1, scan.pixels.size(), file) == scan.pixels.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts because buffered bytes may fail to reach the disk only then.
    return std::fclose(file) == 0 && written;
}

// Names must match exactly, including case.
bool Wanted(const std::vector<std::string>& only, const char* name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
}

// The same three steps as in OldReport, but with Assess as the judge, one resolution for all rows,
// and lids and kinds that can be filtered out.
int Report(const ReportOptions& o) {
    const SceneKind kinds[] = {
        SceneKind::Photos,     SceneKind::BorderedPhotos, SceneKind::Cards,
        SceneKind::Page,       SceneKind::Mixed,          SceneKind::ShadowedSheet,
        SceneKind::LightSheet, SceneKind::Touching,       SceneKind::Blank,
        SceneKind::Filled,     SceneKind::RealSheet,      SceneKind::Letter,
        SceneKind::Framed,     SceneKind::Receipts,       SceneKind::BusinessCards,
        SceneKind::FullPage,   SceneKind::Overlap,        SceneKind::RealBlank};
    struct Job {
        // kind is the index into kinds above, not the enum's value; the printing loop compares it
        // with its own index.
        std::size_t lid, kind;
        SceneCase c;
        bool made = false;
        Assessment a;
    };
    std::vector<Job> jobs;
    for (std::size_t l = 0; l < std::size(kLids); ++l) {
        if (!Wanted(o.lids, LidName(kLids[l]))) continue;
        for (std::size_t k = 0; k < std::size(kinds); ++k) {
            if (SheetOnDarkLid(kinds[k], kLids[l]) || !Wanted(o.kinds, SceneName(kinds[k])))
                continue;
            for (std::uint32_t s = 0; s < o.seeds; ++s) {
                Job job;
                job.lid = l;
                job.kind = k;
                SceneCase& c = job.c;
                c.lid = kLids[l];
                c.kind = kinds[k];
                // Every lid and kind gets the same run of seeds. The conditions below follow s and
                // not the seed, so the held-out and the tuning range meet the same mix of bands,
                // lighting, streaks, dust and channels.
                c.seed = o.from + s;
                c.bands = kBandLayouts[s % 4];
                c.lighting = s % 3 == 1;
                c.streaks = s % 3 == 2;
                c.dust = s % 2 == 0;
                c.channels = s % 5 == 4 ? 1 : 3;
                c.dpi = o.dpi;
                jobs.push_back(job);
            }
        }
    }
    RunParallel(jobs.size(), o.threads, [&](std::size_t i) {
        Job& job = jobs[i];
        const ScanSpec plan = BuildPlan(job.c);
        Scan scan;
        if (!GenerateScan(plan, &scan)) return;
        job.made = true;
        job.a = Assess(plan, scan, job.c, RunItems(scan));
        // A non-empty detail marks a scan not judged right. Saving happens here, on the worker,
        // because the pixels are gone once the call returns. A failed write is reported on stderr
        // and the run goes on.
        if (!o.save.empty() && !job.a.detail.empty() &&
            !SavePnm(scan, o.save + "/" + CaseName(job.c) + ".pnm"))
            std::fprintf(stderr, "cannot write %s/%s.pnm\n", o.save.c_str(),
                         CaseName(job.c).c_str());
    });

    std::printf(
        "seeds %u ... %u per lid and scene kind, %u dpi; items matched at box IoU >= %.1f\n",
        o.from, o.from + o.seeds - 1, o.dpi, kMatchIoU);
    std::printf("%-10s %-12s %5s %6s %6s %7s %9s %7s %8s %6s %6s %7s\n", "lid", "scene", "scans",
                "items", "found", "recall", "precision", "union", "angle50", "none", "whole",
                "content");
    std::map<std::string, Score> byLid, byKind;
    Score all;
    std::size_t next = 0;
    for (std::size_t l = 0; l < std::size(kLids); ++l)
        for (std::size_t k = 0; k < std::size(kinds); ++k) {
            Score row;
            // Tells a row that was filtered out, which prints nothing, from one whose scans could
            // not be generated, which still prints with zero scans.
            bool any = false;
            for (; next < jobs.size() && jobs[next].lid == l && jobs[next].kind == k; ++next) {
                any = true;
                const Job& job = jobs[next];
                if (!job.made) continue;
                row.Add(job.a);
                if (o.list)
                    std::printf("  %s: %s\n", CaseName(job.c).c_str(),
                                job.a.detail.empty() ? "ok" : job.a.detail.c_str());
            }
            if (!any) continue;
            PrintScore(LidName(kLids[l]), SceneName(kinds[k]), row);
            byLid[LidName(kLids[l])].Add(row);
            byKind[SceneName(kinds[k])].Add(row);
            all.Add(row);
        }
    std::printf("\n");
    // count asks without inserting; operator[] alone would create an empty score for a filtered
    // lid and print a row for it.
    for (LidTone lid : kLids)
        if (byLid.count(LidName(lid)) != 0) PrintScore(LidName(lid), "all", byLid[LidName(lid)]);
    for (SceneKind kind : kinds)
        if (byKind.count(SceneName(kind)) != 0)
            PrintScore("all", SceneName(kind), byKind[SceneName(kind)]);
    PrintScore("all", "all", all);
    return 0;
}

std::vector<std::string> SplitNames(const char* text) {
    std::vector<std::string> names;
    std::string cur;
    // Runs up to and including the terminating zero, which closes the last name as a comma would.
    // Empty pieces are dropped: "a,,b," gives a and b.
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            if (!cur.empty()) names.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    bool old = false, details = false;
    ReportOptions o;
    bool seedsGiven = false;
    const char* usage =
        "usage: kel-items-quality [--old] [--list] [--seeds N] [--seeds-from N | --held-out | "
        "--tuning]\n"
        "                         [--threads N] [--dpi N] [--kinds a,b,...] [--lids a,b,...]\n"
        "                         [--save DIR]   (the scans not judged right, as PNM)\n";
    for (int i = 1; i < argc; ++i) {
        // Reads the option's value and moves i past it. 0 means refused: no value left, trailing
        // characters, below lo or above 32 bits. For that to be unambiguous lo must be at least 1.
        auto number = [&](std::uint32_t lo) -> std::uint32_t {
            if (i + 1 >= argc) return 0;
            char* end = nullptr;
            const unsigned long v = std::strtoul(argv[++i], &end, 10);
            return (*end != '\0' || v < lo || v > 0xFFFFFFFFul) ? 0 : static_cast<std::uint32_t>(v);
        };
        if (std::strcmp(argv[i], "--old") == 0) {
            old = true;
            continue;
        }
        // Any option besides --old turns on the old report's lines for scans with something to
        // tell; --old alone prints just the table.
        details = true;
        if (std::strcmp(argv[i], "--list") == 0) {
            o.list = true;
        } else if (std::strcmp(argv[i], "--seeds") == 0) {
            o.seeds = number(1);
            seedsGiven = true;
            if (o.seeds == 0) return std::fprintf(stderr, "%s", usage), 2;
        } else if (std::strcmp(argv[i], "--seeds-from") == 0) {
            // --seeds-from, --held-out and --tuning set the same field, so the last one given
            // wins.
            o.from = number(1);
            if (o.from == 0) return std::fprintf(stderr, "%s", usage), 2;
        } else if (std::strcmp(argv[i], "--held-out") == 0) {
            o.from = 100000;
        } else if (std::strcmp(argv[i], "--tuning") == 0) {
            o.from = 1;
        } else if (std::strcmp(argv[i], "--threads") == 0) {
            // More than 64 threads are cut to 64, while a refused value stays 0 and is caught
            // below.
            o.threads = static_cast<std::int32_t>(std::min<std::uint32_t>(number(1), 64));
            if (o.threads == 0) return std::fprintf(stderr, "%s", usage), 2;
        } else if (std::strcmp(argv[i], "--dpi") == 0) {
            o.dpi = number(50);
            // With number's lower bound this accepts 50 to 1200 dpi.
            if (o.dpi == 0 || o.dpi > 1200) return std::fprintf(stderr, "%s", usage), 2;
        } else if (std::strcmp(argv[i], "--kinds") == 0 && i + 1 < argc) {
            o.kinds = SplitNames(argv[++i]);
        } else if (std::strcmp(argv[i], "--lids") == 0 && i + 1 < argc) {
            o.lids = SplitNames(argv[++i]);
        } else if (std::strcmp(argv[i], "--save") == 0 && i + 1 < argc) {
            o.save = argv[++i];
        } else {
            std::fprintf(stderr, "%s", usage);
            return 2;
        }
    }
    // The old report takes just these four settings; its seeds always start at 1 and its
    // resolutions are fixed, so that its figures stay comparable.
    if (old) return OldReport(o.list, details, seedsGiven ? o.seeds : 6, o.threads);
    return Report(o);
}
