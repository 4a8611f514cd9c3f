// Benchmarks of the items detection beside the specified one, on the same
// generated A4 scans (one text page with the lid's dark edge along two sides,
// three photos on a black lid, and 2 x 2 prints filling the glass with 5 mm
// of white lid between them), 300 dpi, 24-bit and 8-bit (the filled scene
// 24-bit only). Names:
//   items_memcpy/SCENE/BITS   one memcpy of the source buffer (the reference)
//   items_apply/SCENE/BITS    CImageAutoCrop::Apply
//   items_find/SCENE/BITS     kel::FindItems
//   items_apply/SCENE/BITS/threads:4, items_find/SCENE/BITS/threads:4
//                             the same with the detection on 4 threads
//                             (kel::SetDetectionThreads), wall-clock time
// scripts/bench divides every figure by the memcpy; FindItems / Apply is the
// figure the items detection is held to (at most 2).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AutoCrop/ImageAutoCrop.h"
#include "AutoCrop/Items.h"
#include "bench/BenchScene.h"
#include "tools/scangen/ScanGenerator.h"

namespace {

constexpr std::uint32_t kDpi = 300;

enum class Scene { Page, Photos, Filled };

const char* SceneName(Scene scene) {
    switch (scene) {
        case Scene::Page:
            return "page";
        case Scene::Photos:
            return "photos";
        case Scene::Filled:
            return "filled";
    }
    return "";
}

ScanSpec ItemsBenchSpec(Scene scene, std::int32_t channels) {
    ScanSpec plan;
    switch (scene) {
        case Scene::Page:
            return BenchPageSpec(kDpi, channels);
        case Scene::Photos: {
            SceneLayout layout;
            layout.kinds = {ItemKind::Photo, ItemKind::BorderedPhoto, ItemKind::Photo};
            layout.dpi = kDpi;
            layout.seed = 20240611u;
            layout.widthInches = 8.27;
            layout.heightInches = 11.69;
            plan = MakeLayout(layout);
            plan.lid = LidTone::Black;
            break;
        }
        case Scene::Filled: {
            // Only the gaps show lid: the items take the lid between them.
            FilledLayout filled;
            filled.columns = 2;
            filled.rows = 2;
            filled.dpi = kDpi;
            filled.seed = 20240611u;
            filled.widthInches = 8.27;
            filled.heightInches = 11.69;
            filled.gapInches = 5.0 / 25.4;
            plan = MakeFilledLayout(filled);
            break;
        }
    }
    plan.channels = channels;
    return plan;
}

struct ItemsFixture {
    Scan scan;
    std::vector<std::uint8_t> copy;
};

ItemsFixture& GetItemsFixture(Scene scene, std::int32_t bits) {
    static std::map<std::pair<Scene, std::int32_t>, std::unique_ptr<ItemsFixture>> cache;
    std::unique_ptr<ItemsFixture>& slot = cache[{scene, bits}];
    if (!slot) {
        slot = std::make_unique<ItemsFixture>();
        GenerateScan(ItemsBenchSpec(scene, bits / 8), &slot->scan);
        slot->copy.assign(slot->scan.pixels.size(), 0);
    }
    return *slot;
}

void BM_ItemsMemcpy(benchmark::State& state, Scene scene, std::int32_t bits) {
    ItemsFixture& f = GetItemsFixture(scene, bits);
    for (auto _ : state) {
        std::memcpy(f.copy.data(), f.scan.pixels.data(), f.scan.pixels.size());
        benchmark::DoNotOptimize(f.copy.data());
        benchmark::ClobberMemory();
    }
}

void BM_ItemsApply(benchmark::State& state, Scene scene, std::int32_t bits, int threads) {
    ItemsFixture& f = GetItemsFixture(scene, bits);
    const ThreadSetting setting(threads);
    CImageAutoCrop crop;
    crop.Create(static_cast<unsigned char>(bits / 8), kDpi, 2.0);
    for (auto _ : state) {
        const unsigned long r =
            crop.Apply(f.scan.pixels.data(), static_cast<unsigned long>(f.scan.width),
                       static_cast<unsigned long>(f.scan.height));
        benchmark::DoNotOptimize(r);
        if (r == 0) state.SkipWithError("Apply failed");
    }
}

void BM_ItemsFind(benchmark::State& state, Scene scene, std::int32_t bits, int threads) {
    ItemsFixture& f = GetItemsFixture(scene, bits);
    const ThreadSetting setting(threads);
    const kel::ImageView view{
        f.scan.pixels.data(), static_cast<std::uint32_t>(f.scan.width),
        static_cast<std::uint32_t>(f.scan.height), static_cast<std::uint32_t>(bits / 8),
        static_cast<std::size_t>(f.scan.width) * static_cast<std::size_t>(bits / 8)};
    std::size_t items = 0;
    for (auto _ : state) {
        const kel::ItemsResult r = kel::FindItems(view, kDpi);
        items = r.items.size();
        benchmark::DoNotOptimize(items);
        if (r.status != kel::ItemsStatus::Ok) state.SkipWithError("FindItems failed");
    }
    state.counters["items"] = static_cast<double>(items);
}

// Registered before main runs, beside the detection's own benchmarks.
const bool kRegistered = [] {
    const std::pair<Scene, std::int32_t> runs[] = {{Scene::Page, 24},
                                                   {Scene::Page, 8},
                                                   {Scene::Photos, 24},
                                                   {Scene::Photos, 8},
                                                   {Scene::Filled, 24}};
    for (const auto& run : runs) {
        const Scene scene = run.first;
        const std::int32_t bits = run.second;
        const std::string suffix = std::string("/") + SceneName(scene) + "/" + std::to_string(bits);
        benchmark::RegisterBenchmark(("items_memcpy" + suffix).c_str(), [=](benchmark::State& s) {
            BM_ItemsMemcpy(s, scene, bits);
        })->Unit(benchmark::kMillisecond);
        for (int threads : {1, 4}) {
            const std::string tail = threads == 1 ? suffix : suffix + "/threads:4";
            benchmark::RegisterBenchmark(
                ("items_apply" + tail).c_str(),
                [=](benchmark::State& s) { BM_ItemsApply(s, scene, bits, threads); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(
                ("items_find" + tail).c_str(),
                [=](benchmark::State& s) { BM_ItemsFind(s, scene, bits, threads); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    return true;
}();

}  // namespace
