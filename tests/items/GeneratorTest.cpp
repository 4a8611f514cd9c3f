// The scan generator: the plans that tests across the tree build keep their
// bytes; the scenes of real flatbeds keep their truth consistent (frames hold
// their pictures, touching items touch, pages running off the scan are cut
// at its edge); the lamp's shadow, rims and JPEG do what they say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/scangen/ScanGenerator.h"

namespace {

// FNV-1a over the pixels and the item and ink boxes.
std::uint64_t Fingerprint(const Scan& scan) {
    std::uint64_t h = 1469598103934665603ull;
    auto add = [&](std::uint8_t b) { h = (h ^ b) * 1099511628211ull; };
    for (std::uint8_t b : scan.pixels) add(b);
    for (const auto* boxes : {&scan.itemBoxes, &scan.inkBoxes})
        for (const PixelBox& box : *boxes)
            for (std::int32_t v : {box.left, box.top, box.right, box.bottom})
                for (int k = 0; k < 4; ++k)
                    add(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * k)));
    return h;
}

struct Fixed {
    const char* name;
    ScanSpec plan;
    std::uint64_t fingerprint;  // of the generator before the scenes of real flatbeds
};

std::vector<Fixed> ExistingPlans() {
    std::vector<Fixed> plans;
    plans.push_back({"page", MakeScene(ScanKind::Page, 100, 0, 4), 0xd154621e3415a5f5ull});
    {
        ScanSpec p = MakeScene(ScanKind::Photos, 75, 3, 7, 8.5, 11.7, 6.0);
        p.lid = LidTone::Black;
        p.channels = 1;
        p.bandSides = kBandLeft | kBandTop;
        p.dustSpecks = 10;
        p.streaks = 2;
        p.lighting = 0.1;
        plans.push_back(
            {"photos on black, grey, bands, dust, streaks, lighting", p, 0x6c7b6d770037db5bull});
    }
    {
        SceneLayout l;
        l.kinds = {ItemKind::Photo, ItemKind::BorderedPhoto, ItemKind::Card, ItemKind::Page};
        l.dpi = 100;
        l.seed = 9;
        l.maxAngleDegrees = 15.0;
        ScanSpec p = MakeLayout(l);
        p.lid = LidTone::MidGrey;
        p.bandSides = kBandRight | kBandBottom;
        p.bandTone = 250;
        p.noiseSigma = 3.0;
        plans.push_back({"layout of every old kind", p, 0x36fb3e7f03bda46bull});
    }
    {
        FilledLayout f;
        f.dpi = 75;
        f.seed = 3;
        ScanSpec p = MakeFilledLayout(f);
        p.lid = LidTone::Saturated;
        plans.push_back({"filled layout", p, 0x67fadf88c5cc653aull});
    }
    {
        ScanSpec p = MakeScene(ScanKind::Page, 100, 0, 11, 6.0, 8.0, 2.0);
        p.lid = LidTone::Grey;
        p.items[0].paperTone = LidGrey(p);
        p.items[0].shadow = true;
        plans.push_back({"shadowed sheet of the lid's tone", p, 0x99ba70f9df1882aeull});
    }
    {
        ScanSpec p = MakeScene(ScanKind::Blank, 100, 0, 12);
        p.lid = LidTone::LightGrey;
        p.dustSpecks = 25;
        plans.push_back({"blank with dust", p, 0x58cdbd8a75c99217ull});
    }
    return plans;
}

TEST(Generator, ExistingPlansKeepTheirBytes) {
    for (const Fixed& f : ExistingPlans()) {
        Scan scan;
        ASSERT_TRUE(GenerateScan(f.plan, &scan)) << f.name;
        EXPECT_EQ(Fingerprint(scan), f.fingerprint) << f.name;
        EXPECT_TRUE(scan.jpeg.empty()) << f.name;
    }
}

bool Inside(const Point2& p, const ItemTruth& t) {
    // On the inner side of every edge of the clockwise (on screen) outline.
    for (std::size_t k = 0; k < 4; ++k) {
        const double ax = t.x[k], ay = t.y[k], bx = t.x[(k + 1) % 4], by = t.y[(k + 1) % 4];
        if ((bx - ax) * (p.y - ay) - (by - ay) * (p.x - ax) < -1e-6) return false;
    }
    return true;
}

std::int32_t EdgeCount(std::uint32_t edges) {
    std::int32_t n = 0;
    for (std::uint32_t bit : {kBandLeft, kBandTop, kBandRight, kBandBottom})
        n += (edges & bit) ? 1 : 0;
    return n;
}

double Area(const std::vector<Point2>& p) {
    double a = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i)
        a += p[i].x * p[(i + 1) % p.size()].y - p[(i + 1) % p.size()].x * p[i].y;
    return std::fabs(0.5 * a);
}

TEST(Generator, RealScenesTellTheirTruth) {
    const LidTone lids[] = {LidTone::White, LidTone::LightGrey, LidTone::Grey, LidTone::MidGrey,
                            LidTone::Black};
    std::int32_t whole = 0, cut = 0, touching = 0, framed = 0;
    for (std::int32_t k = 0; k < kRealKindCount; ++k)
        for (std::uint32_t seed = 1; seed <= 12; ++seed) {
            RealScene scene;
            scene.kind = static_cast<RealKind>(k);
            scene.lid = lids[seed % 5];
            scene.seed = seed;
            scene.dpi = 50;
            const ScanSpec plan = MakeRealScene(scene);
            const std::string name =
                std::string(RealKindName(scene.kind)) + " seed " + std::to_string(seed);
            const TrueContent content = ExpectedContent(plan);
            if (scene.kind == RealKind::Blank) {
                EXPECT_EQ(content, TrueContent::None) << name;
                continue;
            }
            ASSERT_FALSE(plan.items.empty()) << name;
            std::int32_t width, height;
            ScanPixelSize(plan, &width, &height);
            for (std::size_t i = 0; i < plan.items.size(); ++i) {
                const ItemFacts f = FactsOf(plan, i);
                const ItemTruth t = TrueItem(plan, i);
                // The in-scan part lies in the scan and in the item.
                ASSERT_GE(f.inScan.size(), 3u) << name;
                for (const Point2& p : f.inScan) {
                    EXPECT_TRUE(p.x >= -1e-6 && p.y >= -1e-6 && p.x <= width + 1e-6 &&
                                p.y <= height + 1e-6)
                        << name;
                    EXPECT_TRUE(Inside(p, t)) << name;
                }
                if (scene.kind == RealKind::FullPage) {
                    // A page running off the scan is cut at its edges.
                    EXPECT_TRUE(f.cut) << name;
                    EXPECT_GE(EdgeCount(f.edges), 1) << name;
                    EXPECT_EQ(content,
                              EdgeCount(f.edges) >= 3 ? TrueContent::Whole : TrueContent::Found)
                        << name;
                    if (EdgeCount(f.edges) == 4) {
                        EXPECT_NEAR(Area(f.inScan), double(width) * height, 1.0) << name;
                    }
                    whole += content == TrueContent::Whole ? 1 : 0;
                    cut += 1;
                } else {
                    EXPECT_FALSE(f.cut) << name;
                    EXPECT_EQ(f.edges, 0u) << name;
                    EXPECT_EQ(content, TrueContent::Found) << name;
                }
                if (scene.kind == RealKind::Overlap) {
                    // Every item touches or lies over another, and both know it.
                    EXPECT_FALSE(f.touches.empty() && f.overlaps.empty()) << name;
                    for (std::size_t j : f.touches) {
                        const ItemFacts g = FactsOf(plan, j);
                        EXPECT_NE(std::find(g.touches.begin(), g.touches.end(), i), g.touches.end())
                            << name;
                    }
                    touching += f.touches.empty() ? 0 : 1;
                } else {
                    EXPECT_TRUE(f.touches.empty() && f.overlaps.empty()) << name;
                }
                if (f.kind == ItemKind::FramedPrint) {
                    // The picture inside the frame, the frame all round it.
                    ASSERT_EQ(f.picture.size(), 4u) << name;
                    for (const Point2& p : f.picture) EXPECT_TRUE(Inside(p, t)) << name;
                    EXPECT_LT(Area(f.picture), 0.95 * plan.items[i].width * plan.items[i].height *
                                                   plan.dpi * plan.dpi)
                        << name;
                    ++framed;
                }
            }
        }
    // The scenes hold what they promise at all.
    EXPECT_GT(whole, 0);
    EXPECT_GT(cut, whole);
    EXPECT_GT(touching, 0);
    EXPECT_GT(framed, 0);
}

TEST(Generator, WholeNeedsOneItemOverTheOthers) {
    // Two prints reaching three edges each, lid between them: found.
    FilledLayout f;
    f.columns = 1;
    f.rows = 2;
    f.dpi = 50;
    EXPECT_EQ(ExpectedContent(MakeFilledLayout(f)), TrueContent::Found);
    // A page over the whole scan: whole; with a card on it still whole.
    ScanSpec p = MakeScene(ScanKind::Page, 50, 0, 1, 4.0, 5.0);
    p.items[0] = ScanItem{2.0, 2.5, 4.4, 5.4, 1.0, 0};
    EXPECT_EQ(ExpectedContent(p), TrueContent::Whole);
    p.items.push_back(ScanItem{2.0, 2.5, 1.0, 1.0, 0.0, 0, ItemKind::BusinessCard});
    EXPECT_EQ(ExpectedContent(p), TrueContent::Whole);
    p.kind = ScanKind::Blank;
    EXPECT_EQ(ExpectedContent(p), TrueContent::None);
}

TEST(Generator, LampShadowAndRimLieWhereSaid) {
    // An upright sheet of the lid's own tone, no noise: only the rim inside
    // and the shadow outside, right and bottom, differ from the lid.
    ScanSpec p = MakeScene(ScanKind::Page, 100, 0, 1, 4.0, 4.0);
    p.noiseSigma = 0.0;
    // A frame all round and nothing inside it: paper of the lid's tone alone.
    p.items[0] = ScanItem{2.0, 2.0, 2.0, 2.0, 0.0, LidGrey(p), ItemKind::FramedPrint};
    for (double& w : p.items[0].frame) w = 1.0;
    p.items[0].rimDepth = 4;
    p.items[0].rimInches = 0.02;
    p.shadowSides = kBandRight | kBandBottom;
    p.shadowDepth = 6;
    p.shadowInches = 0.03;
    Scan scan;
    ASSERT_TRUE(GenerateScan(p, &scan));
    // The item covers pixels 100 ... 299; the rim the two outer ones inside.
    auto at = [&](std::int32_t x, std::int32_t y) {
        return static_cast<std::int32_t>(scan.pixels[(static_cast<std::size_t>(y) * 400 + x) * 3]);
    };
    const std::int32_t lid = LidGrey(p);
    EXPECT_EQ(at(99, 250), lid);       // left of the item: no shadow there
    EXPECT_EQ(at(100, 250), lid - 4);  // its rim
    EXPECT_EQ(at(150, 250), lid);      // its paper: the lid's tone
    EXPECT_EQ(at(299, 250), lid - 4);  // its rim on the right
    EXPECT_EQ(at(300, 250), lid - 6);  // the shadow beyond the right side
    EXPECT_EQ(at(302, 250), lid - 6);
    EXPECT_EQ(at(303, 250), lid);      // 0.03 inch is three pixels
    EXPECT_EQ(at(250, 300), lid - 6);  // below
    EXPECT_EQ(at(250, 99), lid);       // above: none
}

TEST(Generator, JpegQualityStoresAJpeg) {
    RealScene scene;
    scene.kind = RealKind::Letter;
    scene.dpi = 50;
    ScanSpec p = MakeRealScene(scene);
    if (!JpegAvailable()) {
        p.jpegQuality = 80;
        Scan none;
        EXPECT_FALSE(GenerateScan(p, &none));
        GTEST_SKIP() << "built without libjpeg";
    }
    p.jpegQuality = 0;
    Scan raw;
    ASSERT_TRUE(GenerateScan(p, &raw));
    p.jpegQuality = 70;
    Scan jpeg;
    ASSERT_TRUE(GenerateScan(p, &jpeg));
    ASSERT_GT(jpeg.jpeg.size(), 4u);
    EXPECT_EQ(jpeg.jpeg[0], 0xFF);
    EXPECT_EQ(jpeg.jpeg[1], 0xD8);
    EXPECT_EQ(jpeg.jpeg[jpeg.jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg.jpeg[jpeg.jpeg.size() - 1], 0xD9);
    // The pixels are the decoded file: near the raw scan, not equal to it.
    ASSERT_EQ(jpeg.pixels.size(), raw.pixels.size());
    double diff = 0.0;
    for (std::size_t i = 0; i < raw.pixels.size(); ++i)
        diff += std::abs(static_cast<int>(raw.pixels[i]) - jpeg.pixels[i]);
    diff /= static_cast<double>(raw.pixels.size());
    EXPECT_GT(diff, 0.0);
    EXPECT_LT(diff, 4.0);
    p.jpegQuality = 101;
    EXPECT_FALSE(GenerateScan(p, &jpeg));
}

#if defined(KEL_SCANGEN_BIN)
TEST(Generator, CommandWritesTheJpegAndItsTruth) {
    const std::string out = ::testing::TempDir() + "scangen_letter.jpg";
    const std::string truth = ::testing::TempDir() + "scangen_letter.json";
    const std::string command = std::string(KEL_SCANGEN_BIN) +
                                " --scene fullpage --seed 4 --dpi 50 --truth -o " + out + " > " +
                                truth;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream f(out, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)),
                                  std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xD8);
    std::ifstream t(truth);
    const std::string text((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"content\":"), std::string::npos) << text;
    EXPECT_NE(text.find("\"inscan\":"), std::string::npos) << text;
    std::remove(out.c_str());
    std::remove(truth.c_str());
}
#endif

}  // namespace
