// The items detection's contract: drawn fixtures for the lid estimate and the
// item separation, the refusals, allocation failures, strided views, threads,
// the union rectangle and the invariants of every item.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "AutoCrop/Items.h"
#include "ItemScenes.h"
#include "support/AllocationFailure.h"

namespace {

constexpr std::uint32_t kDpi = 100;  // the drawn fixtures: about 4 pixels per millimetre
constexpr double kPxPerMm = kDpi / 25.4;

// An RGB scan drawn in millimetres: a lid of one tone, rectangles painted on it.
struct Drawing {
    std::int32_t width, height;
    std::vector<std::uint8_t> pixels;
    Drawing(double widthMm, double heightMm, std::uint8_t lid)
        : width(static_cast<std::int32_t>(widthMm * kPxPerMm)),
          height(static_cast<std::int32_t>(heightMm * kPxPerMm)),
          pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, lid) {}
    // Paints the box [x, x + w) x [y, y + h) in millimetres, cut to the scan;
    // a texture adds a checker of +-texture levels in 1 mm cells.
    Drawing& Fill(double x, double y, double w, double h, std::uint8_t r, std::uint8_t g,
                  std::uint8_t b, std::int32_t texture = 0) {
        const std::int32_t x0 = std::max(0, static_cast<std::int32_t>(x * kPxPerMm));
        const std::int32_t y0 = std::max(0, static_cast<std::int32_t>(y * kPxPerMm));
        const std::int32_t x1 = std::min(width, static_cast<std::int32_t>((x + w) * kPxPerMm));
        const std::int32_t y1 = std::min(height, static_cast<std::int32_t>((y + h) * kPxPerMm));
        for (std::int32_t yy = y0; yy < y1; ++yy)
            for (std::int32_t xx = x0; xx < x1; ++xx) {
                const std::int32_t cell = (static_cast<std::int32_t>(xx / kPxPerMm) +
                                           static_cast<std::int32_t>(yy / kPxPerMm)) %
                                          2;
                const std::int32_t d = texture * (2 * cell - 1);
                std::uint8_t* p =
                    &pixels[(static_cast<std::size_t>(yy) * static_cast<std::size_t>(width) +
                             static_cast<std::size_t>(xx)) *
                            3];
                p[0] = static_cast<std::uint8_t>(std::clamp(r + d, 0, 255));
                p[1] = static_cast<std::uint8_t>(std::clamp(g + d, 0, 255));
                p[2] = static_cast<std::uint8_t>(std::clamp(b + d, 0, 255));
            }
        return *this;
    }
    kel::ImageView View() const {
        return kel::ImageView{pixels.data(), static_cast<std::uint32_t>(width),
                              static_cast<std::uint32_t>(height), 3,
                              static_cast<std::size_t>(width) * 3};
    }
};

// A page of text lines (2.5 mm high, 2 mm apart) at (x, y), w x h mm.
Drawing& Text(Drawing& d, double x, double y, double w, double h) {
    for (double line = y; line + 2.5 <= y + h; line += 4.5) d.Fill(x, line, w, 2.5, 40, 40, 48);
    return d;
}

// A letter at 20, 20 mm, 150 x 200 mm, three levels darker than the lid, its
// rim four more, the lamp's shadow along its right and bottom sides; its
// logo, heading and signature lie far from its body of text.
Drawing LetterOnItsTone() {
    Drawing d(190, 240, 235);
    d.Fill(20, 20, 150, 200, 232, 232, 232);
    d.Fill(20, 20, 150, 0.5, 228, 228, 228).Fill(20, 219.5, 150, 0.5, 228, 228, 228);
    d.Fill(20, 20, 0.5, 200, 228, 228, 228).Fill(169.5, 20, 0.5, 200, 228, 228, 228);
    d.Fill(170, 21, 0.5, 200, 230, 230, 230).Fill(21, 220, 150, 0.5, 230, 230, 230);
    d.Fill(35, 35, 25, 15, 60, 60, 90).Fill(95, 38, 60, 4, 40, 40, 40);
    Text(d, 35, 80, 120, 90);
    d.Fill(35, 195, 40, 5, 50, 50, 80);
    return d;
}

struct FixtureCase {
    std::string name;
    Drawing drawing;
    kel::Content content;
    std::size_t items;
    kel::LidKind lid;
};

// The case's name in test names and failure messages, not its bytes.
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.name; }

std::vector<FixtureCase> Fixtures() {
    std::vector<FixtureCase> v;
    {
        // A photo covering a third of the top border: the lid is still the grey.
        Drawing d(150, 200, 128);
        d.Fill(20, 0, 60, 45, 200, 60, 60, 20);
        v.push_back({"PhotoOnTopBorderOfMidLid", d, kel::Content::Found, 1, kel::LidKind::Mid});
    }
    {
        Drawing d(150, 200, 20);
        d.Fill(30, 30, 80, 110, 240, 240, 236);
        Text(d, 40, 45, 60, 80);
        v.push_back({"WhitePageOnBlackLid", d, kel::Content::Found, 1, kel::LidKind::Dark});
    }
    {
        Drawing d(150, 200, 250);
        d.Fill(20, 20, 50, 40, 90, 120, 160, 15).Fill(74, 20, 50, 40, 160, 120, 60, 15);
        v.push_back(
            {"TwoPhotosFourMillimetresApart", d, kel::Content::Found, 2, kel::LidKind::Light});
    }
    {
        // Closer than the foreground's join, one group: cut again at the seam
        // where their colours meet.
        Drawing d(150, 200, 250);
        d.Fill(20, 20, 50, 40, 90, 120, 160, 15).Fill(70.5, 20, 50, 40, 160, 120, 60, 15);
        v.push_back({"TwoPhotosHalfAMillimetreApartAreTwo", d, kel::Content::Found, 2,
                     kel::LidKind::Light});
    }
    {
        // Text straight on the lid (paper as light as it): one item, not one per line.
        Drawing d(150, 200, 250);
        Text(d, 25, 30, 100, 60);
        Text(d, 25, 93, 100, 50);
        v.push_back(
            {"TextParagraphsOnLidTonePaper", d, kel::Content::Found, 1, kel::LidKind::Light});
    }
    {
        Drawing d(150, 200, 250);
        d.Fill(0, 0, 4, 200, 30, 30, 30).Fill(70, 0, 0.3, 200, 235, 235, 235);
        v.push_back({"BlankWithBandAndStreak", d, kel::Content::None, 0, kel::LidKind::Light});
    }
    {
        // Four prints reaching every side, lid only in the gaps between them.
        Drawing d(150, 200, 245);
        d.Fill(0, 0, 72, 97, 90, 120, 160, 15).Fill(78, 0, 72, 97, 160, 120, 60, 15);
        d.Fill(0, 103, 72, 97, 60, 160, 90, 15).Fill(78, 103, 72, 97, 150, 60, 150, 15);
        v.push_back({"PrintsFillingTheScanWithGapsBetween", d, kel::Content::Found, 4,
                     kel::LidKind::Light});
    }
    {
        // The same with the lid's dark edge along the top, showing only in the
        // gap, and a sensor streak down the whole scan: both cross a gap.
        Drawing d(150, 200, 245);
        d.Fill(0, 0, 150, 3, 30, 30, 30);
        d.Fill(0, 0, 72, 97, 90, 120, 160, 15).Fill(77, 0, 73, 97, 160, 120, 60, 15);
        d.Fill(0, 101, 72, 99, 60, 160, 90, 15).Fill(77, 101, 73, 99, 150, 60, 150, 15);
        d.Fill(40, 0, 0.3, 200, 215, 215, 215);
        v.push_back({"PrintsFillingTheScanBridgedByABandAndAStreak", d, kel::Content::Found, 4,
                     kel::LidKind::Light});
    }
    {
        // Prints reaching every side with no lid between them: nothing parts them.
        Drawing d(150, 200, 245);
        d.Fill(0, 0, 75, 200, 90, 120, 160, 15).Fill(75, 0, 75, 200, 160, 120, 60, 15);
        v.push_back({"PrintsFillingTheScanWithoutGapsAreWhole", d, kel::Content::Whole, 1,
                     kel::LidKind::Light});
    }
    v.push_back(
        {"LetterOnALidOfItsTone", LetterOnItsTone(), kel::Content::Found, 1, kel::LidKind::Light});
    {
        // Two cards of two tones laid side by side, touching: two items, cut
        // along the side between them.
        Drawing d(160, 100, 250);
        d.Fill(20, 25, 60, 50, 205, 205, 205).Fill(80, 25, 60, 50, 180, 180, 180);
        v.push_back({"TwoTouchingCardsOfTwoTones", d, kel::Content::Found, 2, kel::LidKind::Light});
    }
    {
        // Two cards of one tone on a black lid, one below the other, touching:
        // only their rims, three levels darker, mark the side between them.
        Drawing d(160, 160, 20);
        d.Fill(30, 20, 90, 55, 232, 232, 232).Fill(30, 75, 90, 55, 232, 232, 232);
        d.Fill(30, 74.5, 90, 1, 229, 229, 229);
        v.push_back({"TwoTouchingCardsOfOneTone", d, kel::Content::Found, 2, kel::LidKind::Dark});
    }
    {
        // Two prints of mottled grey filling the glass, their mean four
        // levels below the lid's, lid only in the 5 mm gap between them: the
        // border fits no lid, and the prints are no blank scan: the lid in
        // the gap parts them.
        Drawing d(200, 150, 128);
        d.Fill(0, 0, 97.5, 150, 124, 124, 124, 15).Fill(102.5, 0, 97.5, 150, 124, 124, 124, 15);
        v.push_back({"LowContrastPrintsFillingTheScanAreNoBlank", d, kel::Content::Found, 2,
                     kel::LidKind::Mid});
    }
    {
        Drawing d(150, 200, 200);
        d.Fill(0, 0, 150, 200, 120, 90, 60, 40);
        for (double y = 0; y < 200; y += 13) d.Fill(0, y, 150, 6, 30, 140, 200, 30);
        v.push_back({"ContentFillsTheScan", d, kel::Content::Whole, 1, kel::LidKind::Light});
    }
    return v;
}

class DrawnFixtures : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(DrawnFixtures, ContentItemsAndLid) {
    const FixtureCase& c = GetParam();
    const kel::ItemsResult r = kel::FindItems(c.drawing.View(), kDpi);
    ASSERT_EQ(r.status, kel::ItemsStatus::Ok);
    EXPECT_EQ(r.content, c.content) << kel::ContentName(r.content);
    EXPECT_EQ(r.items.size(), c.items);
    if (c.content != kel::Content::Whole) {
        EXPECT_EQ(r.lid.kind, c.lid) << r.lid.tone;
    }
}

INSTANTIATE_TEST_SUITE_P(Items, DrawnFixtures, ::testing::ValuesIn(Fixtures()),
                         [](const ::testing::TestParamInfo<FixtureCase>& p) {
                             return p.param.name;
                         });

TEST(ItemsContract, TouchingItemReachesTheBorder) {
    Drawing d(150, 200, 250);
    d.Fill(0, 50, 60, 40, 90, 120, 160, 15);
    const kel::ItemsResult r = kel::FindItems(d.View(), kDpi);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_TRUE(r.items[0].touchesBorder);
    EXPECT_EQ(r.items[0].left, 0u);
    EXPECT_NEAR(r.items[0].right, 60 * kPxPerMm, 4.0);
}

TEST(ItemsContract, ReadingOrderRowsThenColumns) {
    // Two rows: the right item of the top row sits a little higher than the left.
    Drawing d(200, 200, 250);
    d.Fill(110, 15, 60, 40, 200, 60, 60, 15).Fill(20, 20, 60, 40, 60, 200, 60, 15);
    d.Fill(110, 100, 60, 40, 60, 60, 200, 15).Fill(20, 110, 60, 40, 200, 200, 60, 15);
    const kel::ItemsResult r = kel::FindItems(d.View(), kDpi);
    ASSERT_EQ(r.items.size(), 4u);
    EXPECT_LT(r.items[0].left, r.items[1].left);
    EXPECT_LT(r.items[2].left, r.items[3].left);
    EXPECT_LT(r.items[1].bottom, r.items[2].top);
}

TEST(ItemsContract, UnionRectangleHasTheMarginInMillimetres) {
    Drawing d(150, 200, 250);
    d.Fill(30, 40, 50, 40, 90, 120, 160, 15);
    for (double margin : {0.0, 2.0, 5.0}) {
        kel::ItemsOptions o;
        o.marginMm = margin;
        const kel::ItemsResult r = kel::FindItems(d.View(), kDpi, o);
        ASSERT_EQ(r.items.size(), 1u);
        const double m = margin * kPxPerMm;
        EXPECT_NEAR(r.rect.left, r.items[0].left - m, 1.0) << margin;
        EXPECT_NEAR(r.rect.right, r.items[0].right + m, 1.0) << margin;
        EXPECT_NEAR(r.rect.top, r.items[0].top - m, 1.0) << margin;
        EXPECT_NEAR(r.rect.bottom, r.items[0].bottom + m, 1.0) << margin;
    }
    // A margin beyond the scan is cut to it.
    kel::ItemsOptions wide;
    wide.marginMm = 1000.0;
    const kel::ItemsResult r = kel::FindItems(d.View(), kDpi, wide);
    EXPECT_EQ(r.rect.left, 0u);
    EXPECT_EQ(r.rect.right, static_cast<std::uint32_t>(d.width - 1));
}

TEST(ItemsContract, EveryItemKeepsItsInvariants) {
    itemscenes::SceneCase c;
    c.kind = itemscenes::SceneKind::Mixed;
    c.lid = LidTone::MidGrey;
    const ScanSpec plan = itemscenes::BuildPlan(c);
    Scan scan;
    ASSERT_TRUE(GenerateScan(plan, &scan));
    const kel::ItemsResult r = itemscenes::RunItems(scan);
    ASSERT_FALSE(r.items.empty());
    for (const kel::Item& it : r.items) {
        EXPECT_GT(it.angle, -45.0);
        EXPECT_LE(it.angle, 45.0);
        EXPECT_GE(it.score, 0.0);
        EXPECT_LE(it.score, 1.0);
        EXPECT_LE(it.left, it.right);
        EXPECT_LE(it.top, it.bottom);
        EXPECT_LT(it.right, static_cast<std::uint32_t>(scan.width));
        EXPECT_LT(it.bottom, static_cast<std::uint32_t>(scan.height));
        // Clockwise on screen (y down): positive signed area.
        double area = 0.0;
        for (std::size_t k = 0; k < 4; ++k) {
            const kel::Point& a = it.corners[k];
            const kel::Point& b = it.corners[(k + 1) % 4];
            area += a.x * b.y - b.x * a.y;
        }
        EXPECT_GT(area, 0.0);
        // The first corner is the upright top-left: above the centre and left of it once turned
        // back.
        double cx = 0, cy = 0;
        for (const kel::Point& p : it.corners) {
            cx += p.x / 4;
            cy += p.y / 4;
        }
        const double a = it.angle * 3.14159265358979 / 180.0;
        const double u =
            std::cos(a) * (it.corners[0].x - cx) + std::sin(a) * (it.corners[0].y - cy);
        const double v =
            -std::sin(a) * (it.corners[0].x - cx) + std::cos(a) * (it.corners[0].y - cy);
        EXPECT_LT(u, 0.0);
        EXPECT_LT(v, 0.0);
    }
}

struct RefusalCase {
    std::string name;
    kel::ImageView view;
    std::uint32_t dpi;
    double margin;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

std::vector<RefusalCase> Refusals() {
    static const std::uint8_t pixels[64] = {};
    const kel::ImageView good{pixels, 4, 4, 3, 12};
    std::vector<RefusalCase> v;
    auto with = [&](std::string name, auto change, std::uint32_t dpi = 300, double margin = 2.0) {
        kel::ImageView view = good;
        change(view);
        v.push_back({std::move(name), view, dpi, margin});
    };
    with("NullPixels", [](kel::ImageView& w) { w.pixels = nullptr; });
    with("ZeroWidth", [](kel::ImageView& w) { w.width = 0; });
    with("ZeroHeight", [](kel::ImageView& w) { w.height = 0; });
    with("ZeroBytesPerPixel", [](kel::ImageView& w) { w.bytesPerPixel = 0; });
    with("TwoBytesPerPixel", [](kel::ImageView& w) { w.bytesPerPixel = 2; });
    with("FourBytesPerPixel", [](kel::ImageView& w) {
        w.bytesPerPixel = 4;
        w.stride = 16;
    });
    with("StrideShorterThanARow", [](kel::ImageView& w) { w.stride = 11; });
    with(
        "ResolutionZero", [](kel::ImageView&) {}, 0);
    with("ByteSizeAbove32Bits", [](kel::ImageView& w) {
        w.width = 70000;
        w.height = 70000;
        w.stride = 210000;
    });
    with(
        "WorkingImageTooLarge",
        [](kel::ImageView& w) {
            w.width = 20000;
            w.height = 20000;
            w.stride = 60000;
        },
        1);
    // A span from the first pixel to the last above 32 bits, whatever the
    // byte count of the pixels themselves.
    with("RowsTwoTo32BytesApart", [](kel::ImageView& w) {
        w.height = 2;
        w.stride = std::size_t(1) << 32;
    });
    with("RowsTwoTo63BytesApart", [](kel::ImageView& w) {
        w.height = 2;
        w.stride = std::size_t(1) << 63;
    });
    with("SpanOneByteAbove32Bits", [](kel::ImageView& w) {
        w.height = 3;
        w.stride = ((std::size_t(1) << 32) - 12) / 2 + 1;
    });
    // Resolutions whose working blocks would not fit: the working factor
    // wrapped in 32 bits there once.
    with(
        "ResolutionFirstBeyondTheLargestBlock", [](kel::ImageView&) {}, 52428825u);
    with(
        "ResolutionTwoTo32MinusTwentyFive", [](kel::ImageView&) {}, 4294967271u);
    with(
        "ResolutionLargest", [](kel::ImageView&) {}, 4294967295u);
    with(
        "MarginNotANumber", [](kel::ImageView&) {}, 300, std::numeric_limits<double>::quiet_NaN());
    with(
        "MarginInfinite", [](kel::ImageView&) {}, 300, std::numeric_limits<double>::infinity());
    return v;
}

class BadViews : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BadViews, AreRefusedWithoutReading) {
    const RefusalCase& c = GetParam();
    kel::ItemsOptions o;
    o.marginMm = c.margin;
    const kel::ItemsResult r = kel::FindItems(c.view, c.dpi, o);
    EXPECT_EQ(r.status, kel::ItemsStatus::Refused);
    EXPECT_TRUE(r.items.empty());
    EXPECT_EQ(r.rect.left | r.rect.top | r.rect.right | r.rect.bottom, 0u);
}

INSTANTIATE_TEST_SUITE_P(Items, BadViews, ::testing::ValuesIn(Refusals()),
                         [](const ::testing::TestParamInfo<RefusalCase>& p) {
                             return p.param.name;
                         });

TEST(ItemsContract, TinyScansAreHandled) {
    // One pixel, one row, one column: no crash, a valid answer.
    const std::uint8_t pixels[3 * 64] = {};
    for (const auto& size :
         {std::pair<std::uint32_t, std::uint32_t>{1, 1}, {64, 1}, {1, 64}, {8, 8}}) {
        const kel::ImageView v{pixels, size.first, size.second, 3, size.first * 3};
        const kel::ItemsResult r = kel::FindItems(v, 300);
        EXPECT_EQ(r.status, kel::ItemsStatus::Ok) << size.first << "x" << size.second;
    }
}

TEST(ItemsContract, TheLargestResolutionsEndAtOnce) {
    // Millimetre sizes stay a few working pixels at any accepted resolution,
    // so a small scan at an absurd one is done in a moment.
    std::vector<std::uint8_t> pixels(160 * 120 * 3, 200);
    for (std::size_t i = 0; i < pixels.size(); i += 7) pixels[i] = 40;
    const kel::ImageView v{pixels.data(), 160, 120, 3, 160 * 3};
    for (const std::uint32_t dpi : {1000000u, 52428824u}) {
        const kel::ItemsResult r = kel::FindItems(v, dpi);
        EXPECT_EQ(r.status, kel::ItemsStatus::Ok) << dpi;
    }
    // One row spans its own bytes, whatever the stride.
    const kel::ImageView wide{pixels.data(), 4, 1, 3, std::size_t(1) << 40};
    EXPECT_EQ(kel::FindItems(wide, 300).status, kel::ItemsStatus::Ok);
}

TEST(ItemsGeometry, APageRunningOffTheScanKeepsItsPartInTheScan) {
    // A page running off the bottom: 12 levels darker than a white lid (the
    // lid's surface, fitted to the border, takes the page's part along it for
    // lid), or white on a black lid (the page along the border passes for a
    // band of its own tone, and the lid beside it must stay lid). Either way
    // the item is the page and reaches the border.
    struct PageOff {
        std::uint8_t lid, page;
        double left, width;  // mm
    };
    for (const PageOff c : {PageOff{250, 238, 20, 150}, PageOff{28, 234, 12, 166}}) {
        Drawing d(190, 240, c.lid);
        d.Fill(c.left, 30, c.width, 260, c.page, c.page, c.page);
        Text(d, 35, 50, 120, 120);
        const kel::ItemsResult r = kel::FindItems(d.View(), kDpi);
        const std::string name = "lid " + std::to_string(c.lid);
        ASSERT_EQ(r.status, kel::ItemsStatus::Ok) << name;
        ASSERT_EQ(r.items.size(), 1u) << name;
        const kel::Item& it = r.items[0];
        EXPECT_EQ(it.bottom, static_cast<std::uint32_t>(d.height - 1)) << name;
        EXPECT_NEAR(it.top, 30 * kPxPerMm, 2.0) << name;
        EXPECT_NEAR(it.left, c.left * kPxPerMm, 2.0) << name;
        EXPECT_NEAR(it.right, (c.left + c.width) * kPxPerMm, 2.0) << name;
        EXPECT_EQ(it.basis, kel::ItemBasis::Edges) << name;
    }
}

TEST(ItemsGeometry, ALetterOnALidOfItsToneEndsAtItsRim) {
    // The sheet is found from its body of text, far below its top: its
    // sides beside the body stop at the rim's corners, not at the border.
    const Drawing d = LetterOnItsTone();
    const kel::ItemsResult r = kel::FindItems(d.View(), kDpi);
    ASSERT_EQ(r.status, kel::ItemsStatus::Ok);
    ASSERT_EQ(r.items.size(), 1u);
    const kel::Item& it = r.items[0];
    const double tol = 3 * kPxPerMm;
    EXPECT_NEAR(it.left, 20 * kPxPerMm, tol);
    EXPECT_NEAR(it.top, 20 * kPxPerMm, tol);
    EXPECT_NEAR(it.right, 170 * kPxPerMm, tol);
    EXPECT_NEAR(it.bottom, 220 * kPxPerMm, tol);
}

Drawing SmallScene() {
    Drawing d(120, 160, 250);
    d.Fill(15, 15, 50, 40, 90, 120, 160, 15).Fill(30, 80, 60, 50, 160, 120, 60, 15);
    return d;
}

bool SameItems(const kel::ItemsResult& a, const kel::ItemsResult& b) {
    if (a.status != b.status || a.content != b.content || a.items.size() != b.items.size())
        return false;
    if (a.lid.tone != b.lid.tone || a.rect.left != b.rect.left || a.rect.bottom != b.rect.bottom)
        return false;
    for (std::size_t i = 0; i < a.items.size(); ++i)
        for (std::size_t k = 0; k < 4; ++k)
            if (a.items[i].corners[k].x != b.items[i].corners[k].x ||
                a.items[i].corners[k].y != b.items[i].corners[k].y)
                return false;
    return true;
}

TEST(ItemsContract, EveryFailedAllocationGivesOutOfMemory) {
    const Drawing d = SmallScene();
    SetAllocationFailure(0);
    const kel::ItemsResult clean = kel::FindItems(d.View(), kDpi);
    const std::int64_t sites = AllocationCount();
    ASSERT_EQ(clean.status, kel::ItemsStatus::Ok);
    ASSERT_GT(sites, 0);
    for (std::int64_t k = 1; k <= sites; ++k) {
        kel::ItemsResult r;
        {
            AllocationFailureGuard fail(k);
            r = kel::FindItems(d.View(), kDpi);
        }
        EXPECT_EQ(r.status, kel::ItemsStatus::OutOfMemory) << "allocation " << k;
        EXPECT_TRUE(r.items.empty());
    }
    EXPECT_TRUE(SameItems(kel::FindItems(d.View(), kDpi), clean));
}

TEST(ItemsContract, StridedViewGivesThePackedResult) {
    const Drawing d = SmallScene();
    const std::size_t row = static_cast<std::size_t>(d.width) * 3, stride = row + 13;
    std::vector<std::uint8_t> padded(stride * static_cast<std::size_t>(d.height), 0x5A);
    for (std::int32_t y = 0; y < d.height; ++y)
        std::copy_n(&d.pixels[static_cast<std::size_t>(y) * row], row,
                    &padded[static_cast<std::size_t>(y) * stride]);
    kel::ImageView v = d.View();
    v.pixels = padded.data();
    v.stride = stride;
    const kel::ItemsResult packed = kel::FindItems(d.View(), kDpi);
    ASSERT_EQ(packed.items.size(), 2u);
    EXPECT_TRUE(SameItems(kel::FindItems(v, kDpi), packed));
}

TEST(ItemsContract, GreyViewFindsTheSameItems) {
    const Drawing d = SmallScene();
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(d.width) *
                                   static_cast<std::size_t>(d.height));
    for (std::size_t i = 0; i < grey.size(); ++i)
        grey[i] = static_cast<std::uint8_t>(
            (d.pixels[3 * i] + d.pixels[3 * i + 1] + d.pixels[3 * i + 2]) / 3);
    const kel::ImageView v{grey.data(), static_cast<std::uint32_t>(d.width),
                           static_cast<std::uint32_t>(d.height), 1,
                           static_cast<std::size_t>(d.width)};
    const kel::ItemsResult r = kel::FindItems(v, kDpi);
    ASSERT_EQ(r.items.size(), 2u);
    const kel::ItemsResult rgb = kel::FindItems(d.View(), kDpi);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_NEAR(r.items[i].corners[0].x, rgb.items[i].corners[0].x, 1.0);
}

TEST(ItemsContract, FourThreadsAtOnceAgree) {
    itemscenes::SceneCase c;
    c.kind = itemscenes::SceneKind::Photos;
    c.lid = LidTone::Black;
    c.dpi = 150;
    Scan scan;
    ASSERT_TRUE(GenerateScan(itemscenes::BuildPlan(c), &scan));
    const kel::ItemsResult alone = itemscenes::RunItems(scan);
    std::vector<kel::ItemsResult> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 3; ++k) results[t] = itemscenes::RunItems(scan);
        });
    for (std::thread& t : threads) t.join();
    for (const kel::ItemsResult& r : results) EXPECT_TRUE(SameItems(r, alone));
}

TEST(ItemsContract, Names) {
    EXPECT_STREQ(kel::ContentName(kel::Content::None), "none");
    EXPECT_STREQ(kel::ContentName(kel::Content::Found), "found");
    EXPECT_STREQ(kel::ContentName(kel::Content::Whole), "whole");
    EXPECT_STREQ(kel::LidKindName(kel::LidKind::Light), "light");
    EXPECT_STREQ(kel::LidKindName(kel::LidKind::Mid), "mid");
    EXPECT_STREQ(kel::LidKindName(kel::LidKind::Dark), "dark");
    EXPECT_STREQ(kel::ItemBasisName(kel::ItemBasis::Edges), "edges");
    EXPECT_STREQ(kel::ItemBasisName(kel::ItemBasis::Content), "content");
}

}  // namespace
