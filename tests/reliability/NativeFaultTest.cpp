// Allocation failures at the native door: for several scenes, one run per
// allocation of the detection with exactly that allocation failing. Every run
// gives 0 with a zero rectangle, or, where a scratch table fails softly by
// design, a valid result; nothing is leaked (LeakSanitizer in the sanitized
// build, the heap's own count here).
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AutoCrop/ImageAutoCrop.h"
#include "AutoCrop/pipeline/Types.h"
#include "FencedBuffer.h"
#include "support/Pictures.h"
#if defined(KEL_HAVE_SCANGEN)
#include "support/AllocationFailure.h"
#include "tools/scangen/ScanGenerator.h"
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KEL_OWN_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The check has its own nested #if because a compiler without __has_feature could not parse the
// call, even behind a defined() in the same expression.
#define KEL_OWN_MALLOC 0
#endif
#endif
#ifndef KEL_OWN_MALLOC
#define KEL_OWN_MALLOC 1
#endif

namespace {

// A drawn scene is packed: width * height * bpp bytes, rows without padding, and bpp counts bytes
// per pixel, not bits. The first scene has 30 x 10 characters, so 120 x 40 pixels of 3 bytes,
// 14400 in all.
struct Scene {
    std::string name;
    std::vector<std::uint8_t> pixels;
    unsigned long width, height;
    unsigned bpp;
    unsigned long resolution;
};

// A drawn scene at 75 dpi: each character one 4 x 4 block, '#' dark, '.' light.
Scene Drawn(const std::string& name, const std::vector<std::string>& rows, unsigned bpp) {
    const Picture p = FromStrings(rows, '#', 20, 235);
    Scene s{
        name, {}, static_cast<unsigned long>(p.width) * 4, static_cast<unsigned long>(p.height) * 4,
        bpp,  75};
    s.pixels.resize(s.width * s.height * bpp);
    // Integer division maps each pixel back to its character: x = 5, y = 9 reads column 1 of row
    // 2. The value goes into each of the bpp channels, so drawn scenes are grey even with 3 bytes.
    for (unsigned long y = 0; y < s.height; ++y)
        for (unsigned long x = 0; x < s.width; ++x)
            for (unsigned c = 0; c < bpp; ++c)
                s.pixels[(y * s.width + x) * bpp + c] =
                    p.pixels[(y / 4) * static_cast<unsigned long>(p.width) + x / 4];
    return s;
}

// The first entry is fixed: FailureMidRunLeavesTheObjectUsable takes front() and sets up its
// detector for 3 bytes per pixel and 75 dpi, which a different first scene could contradict.
std::vector<Scene> Scenes() {
    std::vector<Scene> scenes;
    scenes.push_back(Drawn("two boxes and a line",
                           {"..............................", "..######.........#######......",
                            "..######.........#######......", "..######.........#######......",
                            "..######......................", "..............................",
                            "....####################......", "..............................",
                            ".#.#.#.#.#.#..................", ".............................."},
                           3));
    scenes.push_back(Drawn("blank", {"........", "........", "........"}, 1));
    scenes.push_back(Drawn("all dark", {"####", "####"}, 3));
    scenes.push_back(Drawn("tiny 3 x 2", {"#.#", ".#."}, 1));
#if defined(KEL_HAVE_SCANGEN)
    struct Generated {
        const char* name;
        ScanKind kind;
        std::int32_t photos;
        std::uint32_t seed, bands;
        std::int32_t channels;
    } generated[] = {
        {"page", ScanKind::Page, 0, 3, 0, 3},
        {"three photos with bands", ScanKind::Photos, 3, 5, kBandLeft | kBandTop, 3},
        {"grey photos with dust", ScanKind::Photos, 2, 9, 0, 1},
    };
    for (const Generated& g : generated) {
        ScanSpec plan = MakeScene(g.kind, 100, g.photos, g.seed, 5.0, 6.0);
        plan.bandSides = g.bands;
        plan.channels = g.channels;
        if (g.channels == 1) plan.dustSpecks = 12;
        Scan scan;
        // A plan the generator turns down is skipped, so the number of scenes may vary, and the
        // recorded totals with it.
        if (!GenerateScan(plan, &scan)) continue;
        scenes.push_back(Scene{g.name, scan.pixels, static_cast<unsigned long>(scan.width),
                               static_cast<unsigned long>(scan.height),
                               static_cast<unsigned>(scan.channels), 100});
    }
#endif
    return scenes;
}

// Bytes the C heap holds for the program. Exact only without the per-thread
// cache of freed blocks (which the heap counts as in use): CTest runs this
// test with GLIBC_TUNABLES=glibc.malloc.tcache_count=0; otherwise, and in
// sanitized builds (LeakSanitizer checks there), the count is not taken.
#if KEL_OWN_MALLOC
bool HeapCountIsExact() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables != nullptr && std::strstr(tunables, "tcache_count=0") != nullptr;
}
#endif

// The test uses only the difference of two readings. Where the count is not taken both are 0, so
// the difference is 0 as well.
std::size_t HeapInUse() {
#if KEL_OWN_MALLOC
    if (HeapCountIsExact()) return mallinfo2().uordblks;
#endif
    return 0;
}

// A first run without failures counts the allocations, then run k makes allocation k fail. The
// same detector object goes through all runs of a scene, so each run also starts from what the one
// before left in it.
TEST(NativeFaults, EveryAllocationOfTheDetectionFailsCleanly) {
    std::int64_t sitesTotal = 0, softTotal = 0;
    for (const Scene& scene : Scenes()) {
        FencedBuffer pixels(scene.pixels);
        CImageAutoCrop crop;
        ASSERT_TRUE(crop.Create(static_cast<unsigned char>(scene.bpp), scene.resolution, 2.0));
        // Zero arms no failure. The count read after Apply is taken as the number of its own
        // allocations, so this call has to come after Create and right before Apply.
        SetAllocationFailure(0);
        const unsigned long size = crop.Apply(pixels.data(), scene.width, scene.height);
        const std::int64_t sites = AllocationCount();
        // On success Apply returns the image size in bytes, 14400 for the first scene; the runs
        // below are sorted by comparing their result with 0 and with this size.
        ASSERT_EQ(size, scene.width * scene.height * scene.bpp) << scene.name;
        ASSERT_GT(sites, 0) << scene.name;

        std::int64_t soft = 0;
        std::int64_t leakedBytes = 0;
        std::string softSites;
        for (std::int64_t k = 1; k <= sites; ++k) {
            const std::size_t heapBefore = HeapInUse();
            SetAllocationFailure(k);
            const unsigned long result = crop.Apply(pixels.data(), scene.width, scene.height);
            const std::int64_t calls = AllocationCount();
            // Disarmed before the test itself allocates again: the assertion messages and
            // softSites below use the heap too, and must neither fail nor fall between the two
            // heap readings.
            SetAllocationFailure(0);
            leakedBytes +=
                static_cast<std::int64_t>(HeapInUse()) - static_cast<std::int64_t>(heapBefore);
            // A count below k would mean that the failure was not reached and the run proved
            // nothing. A soft run may still make fewer allocations than the first one.
            ASSERT_GE(calls, k) << scene.name << ": allocation " << k << " was never made";
            const tagIMAGE_RECT& r = crop.getBBox();
            if (result == 0) {
                EXPECT_TRUE(r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0)
                    << scene.name << ", allocation " << k;
                continue;
            }
            // A soft failure: the run went on without that scratch table.
            ++soft;
            softSites += " " + std::to_string(k);
            EXPECT_EQ(result, size) << scene.name << ", allocation " << k;
            // The right and bottom edges are the last column and row inside, so a scene 120 pixels
            // wide allows at most 119.
            EXPECT_LE(r.right, scene.width - 1) << scene.name << ", allocation " << k;
            EXPECT_LE(r.bottom, scene.height - 1) << scene.name << ", allocation " << k;
        }
        // The first allocation is the grey image: nothing can go on without it.
        SetAllocationFailure(1);
        EXPECT_EQ(crop.Apply(pixels.data(), scene.width, scene.height), 0u) << scene.name;
        SetAllocationFailure(0);
        EXPECT_EQ(leakedBytes, 0) << scene.name << ": bytes still held after the failed runs";
        std::printf("[ faults   ] %-26s %4lld allocation sites, %3lld soft:%s\n",
                    scene.name.c_str(), static_cast<long long>(sites), static_cast<long long>(soft),
                    softSites.c_str());
        sitesTotal += sites;
        softTotal += soft;
    }
    RecordProperty("allocation_sites", std::to_string(sitesTotal));
    RecordProperty("soft_failures", std::to_string(softTotal));
}

TEST(NativeFaults, FailureMidRunLeavesTheObjectUsable) {
    const Scene scene = Scenes().front();
    FencedBuffer pixels(scene.pixels);
    CImageAutoCrop crop;
    ASSERT_TRUE(crop.Create(3, 75, 2.0));
    ASSERT_NE(crop.Apply(pixels.data(), scene.width, scene.height), 0u);
    // Copied by value, since the later runs on the same object set the rectangle again.
    const tagIMAGE_RECT good = crop.getBBox();
    // The first two allocations succeed, so the run breaks off with work already under way; the
    // run after it has to give the same rectangle as the one before.
    SetAllocationFailure(3);
    EXPECT_EQ(crop.Apply(pixels.data(), scene.width, scene.height), 0u);
    SetAllocationFailure(0);
    ASSERT_NE(crop.Apply(pixels.data(), scene.width, scene.height), 0u);
    const tagIMAGE_RECT again = crop.getBBox();
    EXPECT_TRUE(good.left == again.left && good.top == again.top && good.right == again.right &&
                good.bottom == again.bottom);
}

}  // namespace
