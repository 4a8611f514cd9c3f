// Benchmarks of the detection: Apply end to end on generated A4 scans at 150,
// 300 and 600 dpi, 24-bit and 8-bit, each stage on its own, and a memcpy of the
// same source buffer as the reference that every figure is divided by. Names:
//   memcpy/DPI/BITS                      one memcpy of the source buffer
//   apply/DPI/BITS, apply_ref/DPI/BITS   CImageAutoCrop::Apply; the whole run
//                                        with the straightforward stages
//   stage/NAME/DPI/BITS                  one stage, on the inputs the run gives it
//   heap/DPI/BITS, heap_ref/DPI/BITS     one run under the counting heap; the
//                                        figures are counters (no timing)
//   apply/DPI/BITS/threads:N,            Apply and the heap with the detection
//   heap/DPI/BITS/threads:N              on N threads (kel::SetDetectionThreads)
// Stage names ending in _ref are the straightforward forms of a stage.
// scripts/bench runs this and prints the ratios. Built with KEL_BENCH_BEFORE
// (scripts/bench --before REV does that), it measures a tree from before the
// fast paths: only the names that tree has (memcpy, apply, heap, the stages).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AutoCrop/ImageAutoCrop.h"
#include "AutoCrop/pipeline/Pipeline.h"
#include "AutoCrop/prepare/Prepare.h"
#ifndef KEL_BENCH_BEFORE
#include "AutoCrop/reference/Reference.h"
#endif
#include "AutoCrop/regions/Regions.h"
#include "bench/BenchScene.h"
#include "bench/CountingHeap.h"
#include "tools/scangen/ScanGenerator.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shared by Params and by the Create call in BM_Apply, so the runs through CImageAutoCrop and
// those that call the detection or a stage directly work with the same margin.
constexpr double kMarginMm = 2.0;

#ifndef KEL_BENCH_BEFORE
AutoCropParams Params(std::uint32_t dpi) { return MakeAutoCropParams(dpi, kMarginMm); }
#else
// The trees before the parameter block had its maker fill in its fixed values.
AutoCropParams Params(std::uint32_t dpi) { return AutoCropParams{dpi, 75, kMarginMm, 50}; }
#endif

// Everything a stage needs, made once per scan by running the stages in the
// driver's order.
struct Fixture {
    // The source image. Its pixels are read by the whole-run benchmarks and are the source of the
    // memcpy.
    Scan scan;
    // Bits per source pixel, 24 or 8. The scan generator and Create are given bits / 8, that is 3
    // or 1 bytes.
    std::int32_t bits = 0;
    AutoCropParams params{};
    WorkingGeometry geometry{};
    std::vector<std::uint8_t> grey;     // source size, for the resampling alone
    std::vector<std::uint8_t> working;  // working size
    std::vector<std::uint8_t> foreground;
    // Filled together with the foreground map; BM_CropBounds needs it next to the classified
    // regions.
    BorderBands bands{};
    std::vector<std::uint32_t> labels;  // after the region table
    // The regions before classification. The classification benchmarks copy them for each
    // iteration, because ClassifyRegions works in place.
    std::vector<RegionRecord> regions;
    // The same regions after a full classification, the state in which ComputeCropBounds receives
    // them.
    std::vector<RegionRecord> classified;
    // Number of records in both regions and classified.
    std::int32_t count = 0;
    std::vector<std::uint8_t> copy;  // the memcpy destination
};

// Returns the inputs for one resolution and depth, building them on first request. The library may
// call a benchmark function several times while it looks for an iteration count, so without the
// cache the scan and its stages would be made anew each time. A filtered run builds just the scans
// it asks for. Entries are never erased, so the returned reference stays valid while the
// benchmarks run. The benchmarks share these vectors: one that changes a stage's input has to work
// on a copy.
Fixture& GetFixture(std::uint32_t dpi, std::int32_t bits) {
    static std::map<std::pair<std::uint32_t, std::int32_t>, std::unique_ptr<Fixture>> cache;
    std::unique_ptr<Fixture>& slot = cache[{dpi, bits}];
    if (slot) return *slot;
    slot = std::make_unique<Fixture>();
    Fixture& f = *slot;
    GenerateScan(BenchPageSpec(dpi, bits / 8), &f.scan);
    f.bits = bits;
    f.params = Params(dpi);
    const std::uint32_t w = static_cast<std::uint32_t>(f.scan.width);
    const std::uint32_t h = static_cast<std::uint32_t>(f.scan.height);
    // Has to come before the buffers below, whose sizes and stage arguments are taken from the
    // geometry it fills in.
    DeriveWorkingGeometry(w, h, &f.params, &f.geometry);
    const std::int32_t W = f.geometry.width, H = f.geometry.height;
    // Both factors are widened first, so the product is formed in size_t and not in 32 bits.
    const std::size_t size = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
    f.grey.resize(static_cast<std::size_t>(w) * h);
    ConvertToGrey(f.scan.pixels.data(), f.grey.data(), f.scan.width, f.scan.height, bits);
    f.working.resize(size);
    ResampleGrey(f.grey.data(), f.scan.width, f.scan.height, f.working.data(), W, H);
    // The stages hand their results back in Buffer objects local to this function. The contents
    // are copied into the fixture's vectors, which outlive the call.
    Buffer<std::uint8_t> map;
    PrepareForegroundMap(f.working.data(), W, H, map, &f.bands);
    f.foreground.assign(map.get(), map.get() + size);
    Buffer<std::uint32_t> labels;
    Buffer<RegionRecord> regions;
    BuildRegionTable(f.foreground.data(), W, H, labels, regions, &f.count);
    f.labels.assign(labels.get(), labels.get() + size);
    f.regions.assign(regions.get(), regions.get() + f.count);
    // Starts as a copy, so that the classification below changes this vector and leaves regions as
    // the region table made it.
    f.classified = f.regions;
    // ClassifyRegions takes the labels through a writable pointer. It gets this throwaway copy, so
    // f.labels keeps the state from before classification that the benchmarks start from.
    std::vector<std::uint32_t> l = f.labels;
    Buffer<std::int32_t> seams;
    ClassifyRegions(f.classified.data(), f.count, l.data(), W, H, 50, f.geometry.minRegionSize,
                    seams);
    // Writing zeros over the whole destination touches its memory here, so the first timed memcpy
    // does not pay for bringing the pages in.
    f.copy.assign(f.scan.pixels.size(), 0);
    return f;
}

std::size_t SourceBytes(const Fixture& f) { return f.scan.pixels.size(); }

// Attaches the two sizes that figures can be related to. It is called after the timing loop, so
// filling the counters is not measured.
void Describe(benchmark::State& state, const Fixture& f) {
    state.counters["source_bytes"] = static_cast<double>(SourceBytes(f));
    state.counters["working_pixels"] =
        static_cast<double>(f.geometry.width) * static_cast<double>(f.geometry.height);
}

void BM_Memcpy(benchmark::State& state, std::uint32_t dpi, std::int32_t bits) {
    Fixture& f = GetFixture(dpi, bits);
    for (auto _ : state) {
        std::memcpy(f.copy.data(), f.scan.pixels.data(), f.scan.pixels.size());
        // Nothing reads the copied bytes. This and ClobberMemory make the compiler treat them as
        // used, otherwise it could drop the memcpy from the loop.
        benchmark::DoNotOptimize(f.copy.data());
        benchmark::ClobberMemory();
    }
    Describe(state, f);
    // The library expects the total over the whole run, hence iterations times the size of one
    // copy, and derives bytes per second from it.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(SourceBytes(f)));
}

// Times Apply alone: the fixture, the thread setting and Create are done once before the loop, and
// the same crop object serves each iteration.
void BM_Apply(benchmark::State& state, std::uint32_t dpi, std::int32_t bits, int threads = 1) {
    Fixture& f = GetFixture(dpi, bits);
    // A named object, so it lives until the function returns and spans the whole loop; an unnamed
    // temporary would be gone before the first Apply.
    const ThreadSetting setting(threads);
    CImageAutoCrop crop;
    // Create takes bytes per pixel, not bits: 24 becomes 3 and 8 becomes 1.
    crop.Create(static_cast<unsigned char>(bits / 8), dpi, kMarginMm);
    for (auto _ : state) {
        const unsigned long r =
            crop.Apply(f.scan.pixels.data(), static_cast<unsigned long>(f.scan.width),
                       static_cast<unsigned long>(f.scan.height));
        benchmark::DoNotOptimize(r);
        // Marks the run as failed, so that the time of a failed detection is not reported as a
        // result. It does not leave the loop body by itself.
        if (r == 0) state.SkipWithError("Apply failed");
    }
    Describe(state, f);
}

#ifndef KEL_BENCH_BEFORE
// Calls the reference detection directly with the fixture's parameters, without a CImageAutoCrop
// around it. Success is a return value of exactly 1, whereas Apply reports failure with 0.
void BM_ApplyReference(benchmark::State& state, std::uint32_t dpi, std::int32_t bits) {
    Fixture& f = GetFixture(dpi, bits);
    for (auto _ : state) {
        std::uint32_t bounds[4];
        const std::int32_t r = DetectCropRectReference(
            f.scan.pixels.data(), static_cast<std::uint32_t>(f.scan.width),
            static_cast<std::uint32_t>(f.scan.height), bits, &f.params, bounds);
        benchmark::DoNotOptimize(bounds);
        if (r != 1) state.SkipWithError("detection failed");
    }
    Describe(state, f);
}

#endif

// One run under the counting heap. Reported as counters: the peak of bytes held,
// the same per working pixel, the largest block, and what the target allows
// (16 bytes per working pixel plus 1 MiB).
void BM_Heap(benchmark::State& state, std::uint32_t dpi, std::int32_t bits, bool reference,
             int threads = 1) {
    // Fetched before counting starts, so that the blocks allocated while building the fixture do
    // not enter the figures.
    Fixture& f = GetFixture(dpi, bits);
    const ThreadSetting setting(threads);
    // Declared outside the loop because the counters are filled in after it. Each iteration
    // overwrites it, so the last run's figures are the ones reported; the heap benchmarks are
    // registered with a single iteration.
    HeapFigures figures{};
    for (auto _ : state) {
        std::uint32_t bounds[4];
        // Between this call and StopHeapCount there is nothing but two conversions and the
        // detection, so the peak belongs to the detection.
        StartHeapCount();
        const std::uint32_t w = static_cast<std::uint32_t>(f.scan.width);
        const std::uint32_t h = static_cast<std::uint32_t>(f.scan.height);
#ifndef KEL_BENCH_BEFORE
        // Both forms get the same pixels, parameters and result array, so that heap and heap_ref
        // differ by the implementation alone.
        const std::int32_t r =
            reference ? DetectCropRectReference(f.scan.pixels.data(), w, h, bits, &f.params, bounds)
                      : DetectCropRect(f.scan.pixels.data(), w, h, bits, &f.params, bounds);
#else
        (void)reference;
        const std::int32_t r = DetectCropRect(f.scan.pixels.data(), w, h, bits, &f.params, bounds);
#endif
        // Counting ends before the error text and the counters are stored, as those may allocate
        // memory themselves.
        figures = StopHeapCount();
        if (r != 1) state.SkipWithError("detection failed");
    }
    Describe(state, f);
    const double pixels =
        static_cast<double>(f.geometry.width) * static_cast<double>(f.geometry.height);
    state.counters["peak_bytes"] = static_cast<double>(figures.peakBytes);
    state.counters["peak_per_working_pixel"] = static_cast<double>(figures.peakBytes) / pixels;
    state.counters["largest_block"] = static_cast<double>(figures.largestBlock);
    state.counters["blocks"] = static_cast<double>(figures.blocks);
    // For a working image of 1,000,000 pixels this gives 16,000,000 + 1,048,576 = 17,048,576
    // bytes, to be compared with peak_bytes.
    state.counters["allowed_bytes"] = 16.0 * pixels + 1048576.0;
}

// A stage measured by hand: setup (copies of its inputs) is not timed.
template <class Setup, class Run>
void TimeStage(benchmark::State& state, const Fixture& f, Setup setup, Run run) {
    // The time comes from the two clock readings, so a benchmark using this has to be registered
    // with UseManualTime, as the stage helper in RegisterAll does. Whatever run does counts,
    // including the allocation and release of objects local to it.
    for (auto _ : state) {
        // Runs before the first clock reading; work that restores a stage's inputs belongs here.
        setup();
        const Clock::time_point start = Clock::now();
        run();
        const Clock::time_point end = Clock::now();
        // Manual time is given in seconds, one value per iteration.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    Describe(state, f);
}

void BM_Grey(benchmark::State& state, std::uint32_t dpi, std::int32_t bits) {
    Fixture& f = GetFixture(dpi, bits);
    // Allocated once outside the timed part and overwritten by each iteration, so the figure holds
    // the conversion without the cost of its output buffer.
    std::vector<std::uint8_t> grey(f.grey.size());
    TimeStage(
        state, f, [] {},
        [&] {
            ConvertToGrey(f.scan.pixels.data(), grey.data(), f.scan.width, f.scan.height, bits);
            benchmark::DoNotOptimize(grey.data());
        });
}

// Starts from the fixture's grey image at source size, so the conversion to grey is not part of
// this figure.
void BM_Resample(benchmark::State& state, std::uint32_t dpi, std::int32_t bits) {
    Fixture& f = GetFixture(dpi, bits);
    std::vector<std::uint8_t> out(f.working.size());
    TimeStage(
        state, f, [] {},
        [&] {
            ResampleGrey(f.grey.data(), f.scan.width, f.scan.height, out.data(), f.geometry.width,
                         f.geometry.height);
            benchmark::DoNotOptimize(out.data());
        });
}

#ifndef KEL_BENCH_BEFORE
// Goes from the source pixels straight to the working image, the way that BM_Grey and BM_Resample
// cover in two steps. Its time is therefore to be set against the sum of those two.
void BM_WorkingImage(benchmark::State& state, std::uint32_t dpi, std::int32_t bits) {
    Fixture& f = GetFixture(dpi, bits);
    std::vector<std::uint8_t> out(f.working.size());
    TimeStage(
        state, f, [] {},
        [&] {
            MakeWorkingImage(f.scan.pixels.data(), f.scan.width, f.scan.height, bits, out.data(),
                             f.geometry.width, f.geometry.height);
            benchmark::DoNotOptimize(out.data());
        });
}

#endif

// The edge map functions take height before width, the reverse of the other stages here. Swapping
// the two would still compile.
void BM_EdgeMap(benchmark::State& state, std::uint32_t dpi, std::int32_t bits, bool reference) {
    Fixture& f = GetFixture(dpi, bits);
    std::vector<std::uint8_t> out(f.working.size());
    TimeStage(
        state, f, [] {},
        [&] {
#ifndef KEL_BENCH_BEFORE
            // The else ends just before the #endif, so the call after it is the other branch in a
            // normal build and the sole statement when KEL_BENCH_BEFORE removes the reference
            // form.
            if (reference)
                BuildEdgeMapReference(f.working.data(), out.data(), f.geometry.height,
                                      f.geometry.width);
            else
#endif
                BuildEdgeMap(f.working.data(), out.data(), f.geometry.height, f.geometry.width);
            benchmark::DoNotOptimize(out.data());
        });
}

void BM_Foreground(benchmark::State& state, std::uint32_t dpi, std::int32_t bits, bool reference) {
    Fixture& f = GetFixture(dpi, bits);
    TimeStage(
        state, f, [] {},
        [&] {
            // The map and the bands are local to the timed part: obtaining and releasing the map's
            // memory counts towards the stage, and the fixture's own bands stay untouched.
            Buffer<std::uint8_t> map;
            BorderBands bands;
#ifndef KEL_BENCH_BEFORE
            if (reference)
                PrepareForegroundMapReference(f.working.data(), f.geometry.width, f.geometry.height,
                                              map, &bands);
            else
#endif
                PrepareForegroundMap(f.working.data(), f.geometry.width, f.geometry.height, map,
                                     &bands);
            benchmark::DoNotOptimize(map.get());
        });
}

void BM_Labeling(benchmark::State& state, std::uint32_t dpi, std::int32_t bits, bool reference) {
    Fixture& f = GetFixture(dpi, bits);
    std::vector<std::uint32_t> labels(f.labels.size());
    ComponentTable table{};
    // The label image is reused, so it is cleared before each run. That happens in the setup and
    // is not timed.
    TimeStage(
        state, f, [&] { std::fill(labels.begin(), labels.end(), 0u); },
        [&] {
            // Making and freeing the component table happen inside the timed part, once per run,
            // so both are included in the labelling figure.
            InitComponentTable(&table, 300);
#ifndef KEL_BENCH_BEFORE
            if (reference)
                LabelComponentsReference(f.foreground.data(), f.geometry.width, f.geometry.height,
                                         labels.data(), &table);
            else
#endif
                LabelComponents(f.foreground.data(), f.geometry.width, f.geometry.height,
                                labels.data(), &table);
            FreeComponentTable(&table);
            benchmark::DoNotOptimize(labels.data());
        });
}

// The input is the foreground map, not the labels, and the labels come back as an output. The
// figure therefore includes the labelling that BM_Labeling measures separately.
void BM_RegionTable(benchmark::State& state, std::uint32_t dpi, std::int32_t bits, bool reference) {
    Fixture& f = GetFixture(dpi, bits);
    TimeStage(
        state, f, [] {},
        [&] {
            Buffer<std::uint32_t> labels;
            Buffer<RegionRecord> regions;
            std::int32_t n = 0;
#ifndef KEL_BENCH_BEFORE
            if (reference)
                BuildRegionTableReference(f.foreground.data(), f.geometry.width, f.geometry.height,
                                          labels, regions, &n);
            else
#endif
                BuildRegionTable(f.foreground.data(), f.geometry.width, f.geometry.height, labels,
                                 regions, &n);
            benchmark::DoNotOptimize(regions.get());
        });
}

// The classification passes are timed inside one ClassifyRegions: the debug
// sink hears "table PASS n=..." after each pass, followed by one line per
// region. A pass runs from the last line of the one before (or the call) to its
// own "table" line, so the formatting of the trace is not counted.
const char* const kPasses[] = {"analysis", "seam", "thin", "rejection", "small", "fallback"};
// Has to equal the number of names in kPasses: RegisterAll indexes kPasses up to it, and it is the
// size of PassClock::seconds.
constexpr int kPassCount = 6;

// The state OnLine keeps through one classification; BM_ClassifyPass makes a fresh one for each
// iteration.
struct PassClock {
    // Where the stretch now being timed began: the start of the call, or the end of the latest
    // OnLine.
    Clock::time_point last;
    double seconds[kPassCount];
    // The slot the next "table" line fills. Slots are taken in order of arrival, so the passes
    // must report in the order of kPasses.
    int next;
};

// Suppose the call starts at 0 ms, the first "table" line comes at 3 ms, its region lines go on
// until 5 ms and the second "table" line comes at 9 ms. Then seconds[0] is 3 ms and seconds[1] is
// 4 ms, and the 2 ms of region lines are dropped.
void OnLine(void* user, const char* line) {
    // Read first, so that the comparison below is not charged to the pass that has just ended.
    const Clock::time_point now = Clock::now();
    PassClock* c = static_cast<PassClock*>(user);
    // The pass name in the line is not checked, only the prefix. The bound keeps a further "table"
    // line from writing past the array.
    if (std::strncmp(line, "table ", 6) == 0 && c->next < kPassCount) {
        c->seconds[c->next++] = std::chrono::duration<double>(now - c->last).count();
    }
    // A new reading instead of now, which leaves the time spent in this function out. It is done
    // for region lines too, so the next pass is measured from the last of them.
    c->last = Clock::now();
}

// Here pass is an index into both kPasses and PassClock::seconds. One iteration runs the whole
// classification and reports that single slot.
void BM_ClassifyPass(benchmark::State& state, std::uint32_t dpi, std::int32_t bits, int pass) {
    Fixture& f = GetFixture(dpi, bits);
    std::vector<RegionRecord> regions;
    std::vector<std::uint32_t> labels;
    for (auto _ : state) {
        // Both inputs are restored because the previous iteration changed them. The vectors live
        // outside the loop, so later copies can reuse their memory.
        regions = f.regions;
        labels = f.labels;
        // Zero-initialised, so next starts at slot 0 and a pass that sends no "table" line reports
        // 0 seconds.
        PassClock c{};
        // The sink carries the address of c, which OnLine casts back to a PassClock. The other
        // three members are left null.
        DebugSink sink{&c, OnLine, nullptr, nullptr, nullptr};
        Buffer<std::int32_t> seams;
        // Set right before the call. Left at its zero value, it would charge the first pass with
        // all the time since the clock's epoch.
        c.last = Clock::now();
        ClassifyRegions(regions.data(), f.count, labels.data(), f.geometry.width, f.geometry.height,
                        50, f.geometry.minRegionSize, seams, &sink);
        state.SetIterationTime(c.seconds[pass]);
    }
    Describe(state, f);
    state.counters["regions"] = static_cast<double>(f.count);
}

// No sink is passed, so this total comes from a run without OnLine being called. The separately
// measured passes need not add up to it.
void BM_Classify(benchmark::State& state, std::uint32_t dpi, std::int32_t bits) {
    Fixture& f = GetFixture(dpi, bits);
    std::vector<RegionRecord> regions;
    std::vector<std::uint32_t> labels;
    TimeStage(
        state, f,
        [&] {
            // Restored in the setup, untimed, because classification changes the regions in place
            // and a second run over its own result would measure different work.
            regions = f.regions;
            labels = f.labels;
        },
        [&] {
            Buffer<std::int32_t> seams;
            ClassifyRegions(regions.data(), f.count, labels.data(), f.geometry.width,
                            f.geometry.height, 50, f.geometry.minRegionSize, seams);
            benchmark::DoNotOptimize(regions.data());
        });
}

// Works on the classified regions, not the raw table, since the bounds are computed after
// classification.
void BM_CropBounds(benchmark::State& state, std::uint32_t dpi, std::int32_t bits) {
    Fixture& f = GetFixture(dpi, bits);
    TimeStage(
        state, f, [] {},
        [&] {
            std::uint32_t bounds[4];
            ComputeCropBounds(f.classified.data(), f.count, f.bands, f.geometry,
                              static_cast<std::uint32_t>(f.scan.width),
                              static_cast<std::uint32_t>(f.scan.height), bounds);
            benchmark::DoNotOptimize(bounds);
        });
}

// Registers the same set of names for each of the six scans, three resolutions times two depths.
// The benchmark lambdas capture by value, because they run from main after this function's loop
// variables are gone.
void RegisterAll() {
    const std::uint32_t dpis[] = {150, 300, 600};
    const std::int32_t bitsList[] = {24, 8};
    for (std::uint32_t dpi : dpis) {
        for (std::int32_t bits : bitsList) {
            // For 300 dpi and 24 bits this is "/300/24".
            const std::string suffix = "/" + std::to_string(dpi) + "/" + std::to_string(bits);
            // Returns the registered benchmark, so that each caller can chain its unit, timing
            // mode or iteration count.
            auto add = [&](const std::string& name, auto fn) {
                return benchmark::RegisterBenchmark((name + suffix).c_str(), fn);
            };
            add("memcpy", [=](benchmark::State& s) {
                BM_Memcpy(s, dpi, bits);
            })->Unit(benchmark::kMillisecond);
            add("apply", [=](benchmark::State& s) {
                BM_Apply(s, dpi, bits);
            })->Unit(benchmark::kMillisecond);
#ifndef KEL_BENCH_BEFORE
            add("apply_ref", [=](benchmark::State& s) {
                BM_ApplyReference(s, dpi, bits);
            })->Unit(benchmark::kMillisecond);
#endif
            // One iteration is enough, as the result is the counters and not a time.
            add("heap", [=](benchmark::State& s) { BM_Heap(s, dpi, bits, false); })->Iterations(1);
#ifndef KEL_BENCH_BEFORE
            // The detection on four threads: the time on the clock of the wall.
            add("apply", [=](benchmark::State& s) { BM_Apply(s, dpi, bits, 4); })
                ->Name("apply" + suffix + "/threads:4")
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            // Name replaces the one that add put together, because the thread count goes behind
            // the suffix: "heap/300/24/threads:4".
            add("heap", [=](benchmark::State& s) { BM_Heap(s, dpi, bits, false, 4); })
                ->Name("heap" + suffix + "/threads:4")
                ->Iterations(1);
            add("heap_ref", [=](benchmark::State& s) {
                BM_Heap(s, dpi, bits, true);
            })->Iterations(1);
#endif
            auto stage = [&](const std::string& name, auto fn) {
                // UseManualTime is what makes the library report the values TimeStage passes to
                // SetIterationTime.
                add("stage/" + name, fn)->UseManualTime()->Unit(benchmark::kMillisecond);
            };
            stage("grey_ref", [=](benchmark::State& s) { BM_Grey(s, dpi, bits); });
            stage("resample_ref", [=](benchmark::State& s) { BM_Resample(s, dpi, bits); });
#ifndef KEL_BENCH_BEFORE
            stage("working", [=](benchmark::State& s) { BM_WorkingImage(s, dpi, bits); });
#endif
            stage("edges", [=](benchmark::State& s) { BM_EdgeMap(s, dpi, bits, false); });
#ifndef KEL_BENCH_BEFORE
            stage("edges_ref", [=](benchmark::State& s) { BM_EdgeMap(s, dpi, bits, true); });
#endif
            stage("foreground", [=](benchmark::State& s) { BM_Foreground(s, dpi, bits, false); });
#ifndef KEL_BENCH_BEFORE
            stage("foreground_ref",
                  [=](benchmark::State& s) { BM_Foreground(s, dpi, bits, true); });
#endif
            stage("labeling", [=](benchmark::State& s) { BM_Labeling(s, dpi, bits, false); });
#ifndef KEL_BENCH_BEFORE
            stage("labeling_ref", [=](benchmark::State& s) { BM_Labeling(s, dpi, bits, true); });
#endif
            stage("table", [=](benchmark::State& s) { BM_RegionTable(s, dpi, bits, false); });
#ifndef KEL_BENCH_BEFORE
            stage("table_ref", [=](benchmark::State& s) { BM_RegionTable(s, dpi, bits, true); });
#endif
            stage("classify", [=](benchmark::State& s) { BM_Classify(s, dpi, bits); });
            // Each iteration runs the whole classification for the time of one
            // pass, so the count is fixed rather than grown to a minimum time.
            for (int pass = 0; pass < kPassCount; ++pass)
                add(std::string("stage/classify_") + kPasses[pass],
                    [=](benchmark::State& s) { BM_ClassifyPass(s, dpi, bits, pass); })
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(5);
            stage("bounds", [=](benchmark::State& s) { BM_CropBounds(s, dpi, bits); });
        }
    }
}

}  // namespace

// Registration has to come before RunSpecifiedBenchmarks, which picks from the registered names
// those that match the command line's filter.
int main(int argc, char** argv) {
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    // Initialize has already taken the library's own options out of argv, so whatever is left is
    // an unknown argument and ends the program with status 1 before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
