// Benchmarks of the items detection beside the specified one, 300 dpi.
//
// Two sets of scenes:
// - the first three, kept as they were measured from the start: one A4 text
//   page with the lid's dark edge along two sides, three photos on a black lid,
//   and 2 x 2 prints filling the glass with 5 mm of white lid between them;
//   24-bit and 8-bit (the filled scene 24-bit only);
// - every scene kind of the quality report (tests/items/ItemScenes.h), old
//   kinds and the real flatbeds' kinds, each on the white and on the black lid
//   (a sheet as light as the lid on the white one only) with one fixed seed,
//   no bands, streaks or dust beyond what the kind draws itself, 24-bit.
//   Their names are the report's: LID_KIND, e.g. white_letter, black_letter.
// Names:
//   items_memcpy/SCENE/BITS   one memcpy of the source buffer (the reference)
//   items_apply/SCENE/BITS    CImageAutoCrop::Apply
//   items_find/SCENE/BITS     kel::FindItems
//   items_apply/SCENE/BITS/threads:4, items_find/SCENE/BITS/threads:4
//                             the same with the detection on 4 threads
//                             (kel::SetDetectionThreads), wall-clock time; the
//                             first three scenes only
// scripts/bench divides every figure by the memcpy; FindItems / Apply on one
// thread is the figure the items detection is held to (at most 2), on every
// scene kind.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AutoCrop/ImageAutoCrop.h"
#include "AutoCrop/Items.h"
#include "ItemScenes.h"
#include "bench/BenchScene.h"
#include "tools/scangen/ScanGenerator.h"

namespace {

constexpr std::uint32_t kDpi = 300;
// The seed of every scene; a fixed one, so that runs compare.
constexpr std::uint32_t kSeed = 20240611u;

// Scenes 0 ... 2 are the first three; the rest are the quality report's kinds
// on each lid of kLids, kFirstKind + lid * kKindCount + k for
// itemscenes::SceneKind k.
enum class Scene : std::int32_t { Page = 0, Photos = 1, Filled = 2 };
constexpr std::int32_t kFirstKind = 3;
constexpr std::int32_t kKindCount = static_cast<std::int32_t>(itemscenes::SceneKind::RealBlank) + 1;
constexpr LidTone kLids[] = {LidTone::White, LidTone::Black};

itemscenes::SceneCase KindCase(std::int32_t scene, std::int32_t channels) {
    itemscenes::SceneCase c;
    c.lid = kLids[(scene - kFirstKind) / kKindCount];
    c.kind = static_cast<itemscenes::SceneKind>((scene - kFirstKind) % kKindCount);
    c.seed = kSeed;
    c.dpi = kDpi;
    c.channels = channels;
    return c;
}

std::string SceneName(std::int32_t scene) {
    switch (scene) {
        case static_cast<std::int32_t>(Scene::Page):
            return "page";
        case static_cast<std::int32_t>(Scene::Photos):
            return "photos";
        case static_cast<std::int32_t>(Scene::Filled):
            return "filled";
        default:
            break;
    }
    const itemscenes::SceneCase c = KindCase(scene, 3);
    return std::string(itemscenes::LidName(c.lid)) + "_" + itemscenes::SceneName(c.kind);
}

ScanSpec ItemsBenchSpec(std::int32_t scene, std::int32_t channels) {
    if (scene >= kFirstKind) return itemscenes::BuildPlan(KindCase(scene, channels));
    ScanSpec plan;
    switch (static_cast<Scene>(scene)) {
        case Scene::Page:
            return BenchPageSpec(kDpi, channels);
        case Scene::Photos: {
            SceneLayout layout;
            layout.kinds = {ItemKind::Photo, ItemKind::BorderedPhoto, ItemKind::Photo};
            layout.dpi = kDpi;
            layout.seed = kSeed;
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
            filled.seed = kSeed;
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
    bool ok = false;
};

ItemsFixture& GetItemsFixture(std::int32_t scene, std::int32_t bits) {
    static std::map<std::pair<std::int32_t, std::int32_t>, std::unique_ptr<ItemsFixture>> cache;
    std::unique_ptr<ItemsFixture>& slot = cache[{scene, bits}];
    if (!slot) {
        slot = std::make_unique<ItemsFixture>();
        slot->ok = GenerateScan(ItemsBenchSpec(scene, bits / 8), &slot->scan);
        slot->copy.assign(slot->scan.pixels.size(), 0);
    }
    return *slot;
}

void BM_ItemsMemcpy(benchmark::State& state, std::int32_t scene, std::int32_t bits) {
    ItemsFixture& f = GetItemsFixture(scene, bits);
    if (!f.ok) state.SkipWithError("the scene could not be generated");
    for (auto _ : state) {
        std::memcpy(f.copy.data(), f.scan.pixels.data(), f.scan.pixels.size());
        benchmark::DoNotOptimize(f.copy.data());
        benchmark::ClobberMemory();
    }
    state.counters["megapixels"] =
        static_cast<double>(f.scan.width) * static_cast<double>(f.scan.height) / 1e6;
}

void BM_ItemsApply(benchmark::State& state, std::int32_t scene, std::int32_t bits, int threads) {
    ItemsFixture& f = GetItemsFixture(scene, bits);
    if (!f.ok) state.SkipWithError("the scene could not be generated");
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

void BM_ItemsFind(benchmark::State& state, std::int32_t scene, std::int32_t bits, int threads) {
    ItemsFixture& f = GetItemsFixture(scene, bits);
    if (!f.ok) state.SkipWithError("the scene could not be generated");
    const ThreadSetting setting(threads);
    const kel::ImageView view{
        f.scan.pixels.data(), static_cast<std::uint32_t>(f.scan.width),
        static_cast<std::uint32_t>(f.scan.height), static_cast<std::uint32_t>(bits / 8),
        static_cast<std::size_t>(f.scan.width) * static_cast<std::size_t>(bits / 8)};
    std::size_t items = 0;
    kel::Content content = kel::Content::None;
    for (auto _ : state) {
        const kel::ItemsResult r = kel::FindItems(view, kDpi);
        items = r.items.size();
        content = r.content;
        benchmark::DoNotOptimize(items);
        if (r.status != kel::ItemsStatus::Ok) state.SkipWithError("FindItems failed");
    }
    state.counters["items"] = static_cast<double>(items);
    state.counters["content"] = static_cast<double>(static_cast<std::int32_t>(content));
}

void Register(std::int32_t scene, std::int32_t bits, bool fourThreads) {
    const std::string suffix = "/" + SceneName(scene) + "/" + std::to_string(bits);
    benchmark::RegisterBenchmark(("items_memcpy" + suffix).c_str(), [=](benchmark::State& s) {
        BM_ItemsMemcpy(s, scene, bits);
    })->Unit(benchmark::kMillisecond);
    for (int threads : {1, 4}) {
        if (threads == 4 && !fourThreads) continue;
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

// Registered before main runs, beside the detection's own benchmarks.
const bool kRegistered = [] {
    const std::pair<Scene, std::int32_t> first[] = {{Scene::Page, 24},
                                                    {Scene::Page, 8},
                                                    {Scene::Photos, 24},
                                                    {Scene::Photos, 8},
                                                    {Scene::Filled, 24}};
    for (const auto& run : first) Register(static_cast<std::int32_t>(run.first), run.second, true);
    for (std::int32_t lid = 0; lid < static_cast<std::int32_t>(std::size(kLids)); ++lid) {
        for (std::int32_t k = 0; k < kKindCount; ++k) {
            const std::int32_t scene = kFirstKind + lid * kKindCount + k;
            const itemscenes::SceneCase c = KindCase(scene, 3);
            if (itemscenes::SheetOnDarkLid(c.kind, c.lid)) continue;
            Register(scene, 24, false);
        }
    }
    return true;
}();

}  // namespace
