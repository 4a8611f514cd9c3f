// Component labeling and the component table: drawn pictures checked against an
// independent flood fill, plus the label bookkeeping (free stack, growth) and
// injected allocation failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "AutoCrop/pipeline/Types.h"
#include "AutoCrop/regions/Regions.h"
#include "support/AllocationFailure.h"
#include "support/Pictures.h"

namespace {

using Rows = std::vector<std::string>;

// A blank canvas of '.' and a filled rectangle [x0, x1) x [y0, y1) on it.
Rows Canvas(int width, int height) {
    return Rows(static_cast<std::size_t>(height),
                std::string(static_cast<std::size_t>(width), '.'));
}
void Fill(Rows* rows, int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            (*rows)[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = '#';
}

// Turns injected allocation failures off again however a test ends.
// One labeling run over a picture, owning its table.
struct LabelRun {
    explicit LabelRun(const Rows& rows, std::uint32_t capacity = 300)
        : LabelRun(FromStrings(rows), capacity) {}
    LabelRun(Picture p, std::uint32_t capacity) : picture(std::move(p)) {
        labels.assign(Size(), 0u);
        initOk = InitComponentTable(&table, capacity);
        if (initOk)
            ok = LabelComponents(picture.pixels.data(), picture.width, picture.height,
                                 labels.data(), &table);
    }
    ~LabelRun() { FreeComponentTable(&table); }
    LabelRun(const LabelRun&) = delete;
    LabelRun& operator=(const LabelRun&) = delete;

    std::size_t Size() const {
        return static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height);
    }
    std::uint32_t At(int x, int y) const {
        return labels[static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) +
                      static_cast<std::size_t>(x)];
    }
    const ComponentRecord& Record(std::uint32_t label) const { return table.records[label - 1]; }
    std::int32_t KeptCount() const {
        std::int32_t n = 0;
        for (std::uint32_t i = 0; i < table.recordsUsed; ++i)
            if (table.records[i].pixelCount != 0) ++n;
        return n;
    }
    std::string Describe() const {
        return "picture:\n" + ToStrings(picture.pixels.data(), picture.width, picture.height) +
               "labels:\n" + LabelsToStrings(labels.data(), picture.width, picture.height);
    }

    Picture picture;
    std::vector<std::uint32_t> labels;
    ComponentTable table{};
    bool initOk = false;
    bool ok = false;
};

// Checks a finished run against a flood fill of the visited area (1 <= x <= W-2,
// 1 <= y <= H-1, 8-connected): components of 80 pixels or more carry one label of
// their own on exactly their pixels, with a record holding their size and extent;
// everything else is 0; every record handed out is either such a component or free.
void ExpectConsistent(const LabelRun& run) {
    SCOPED_TRACE(run.Describe());
    const int w = run.picture.width;
    const int h = run.picture.height;
    const ComponentTable& t = run.table;
    auto index = [w](int x, int y) {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
               static_cast<std::size_t>(x);
    };
    auto visited = [w, h](int x, int y) { return x >= 1 && x <= w - 2 && y >= 1 && y <= h - 1; };

    std::vector<int> component(run.Size(), -1);
    std::size_t labelledByFill = 0;
    std::vector<bool> labelSeen(static_cast<std::size_t>(t.recordsUsed) + 1, false);
    int next = 0;
    for (int y0 = 0; y0 < h; ++y0) {
        for (int x0 = 0; x0 < w; ++x0) {
            if (!visited(x0, y0) || run.picture.pixels[index(x0, y0)] != 0 ||
                component[index(x0, y0)] >= 0)
                continue;
            std::vector<std::pair<int, int>> pixels{{x0, y0}};
            component[index(x0, y0)] = next;
            for (std::size_t k = 0; k < pixels.size(); ++k) {
                const auto [px, py] = pixels[k];
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int qx = px + dx;
                        const int qy = py + dy;
                        if (!visited(qx, qy) || run.picture.pixels[index(qx, qy)] != 0 ||
                            component[index(qx, qy)] >= 0)
                            continue;
                        component[index(qx, qy)] = next;
                        pixels.push_back({qx, qy});
                    }
            }
            ++next;
            const std::uint32_t label = run.At(x0, y0);
            int minX = x0, minY = y0, endX = x0 + 1, endY = y0 + 1;
            for (const auto& [px, py] : pixels) {
                ASSERT_EQ(run.At(px, py), label) << "pixel (" << px << ", " << py << ")";
                if (px < minX) minX = px;
                if (py < minY) minY = py;
                if (px + 1 > endX) endX = px + 1;
                if (py + 1 > endY) endY = py + 1;
            }
            if (pixels.size() < 80) {
                EXPECT_EQ(label, 0u) << "component of " << pixels.size() << " pixels at (" << x0
                                     << ", " << y0 << ") kept";
                continue;
            }
            ASSERT_GE(label, 1u);
            ASSERT_LE(label, t.recordsUsed);
            EXPECT_FALSE(labelSeen[label]) << "label " << label << " on two components";
            labelSeen[label] = true;
            labelledByFill += pixels.size();
            const ComponentRecord& r = run.Record(label);
            EXPECT_EQ(r.pixelCount, static_cast<std::int32_t>(pixels.size())) << "label " << label;
            EXPECT_EQ(r.minX, minX) << "label " << label;
            EXPECT_EQ(r.minY, minY) << "label " << label;
            EXPECT_EQ(r.endX, endX) << "label " << label;
            EXPECT_EQ(r.endY, endY) << "label " << label;
        }
    }

    // Labelled pixels are exactly those of kept components.
    std::size_t labelled = 0;
    for (std::size_t i = 0; i < run.Size(); ++i)
        if (run.labels[i] != 0) ++labelled;
    EXPECT_EQ(labelled, labelledByFill);

    // Records: label = index + 1; live ones are the kept components (their areas
    // add up to the labelled pixels); the rest are free and on the free stack once.
    ASSERT_EQ(t.freeCapacity, t.recordCapacity);
    ASSERT_LE(t.recordsUsed, t.recordCapacity);
    ASSERT_LE(t.freeCount, t.recordsUsed);
    std::vector<int> onFreeStack(static_cast<std::size_t>(t.recordsUsed) + 1, 0);
    for (std::uint32_t i = 0; i < t.freeCount; ++i) {
        ASSERT_GE(t.freeLabels[i], 1u);
        ASSERT_LE(t.freeLabels[i], t.recordsUsed);
        ++onFreeStack[t.freeLabels[i]];
    }
    std::int64_t area = 0;
    for (std::uint32_t i = 0; i < t.recordsUsed; ++i) {
        const ComponentRecord& r = t.records[i];
        EXPECT_EQ(r.label, i + 1);
        if (r.pixelCount != 0) {
            EXPECT_GE(r.pixelCount, 80) << "label " << r.label;
            EXPECT_TRUE(labelSeen[i + 1]) << "live record " << r.label << " without pixels";
            EXPECT_EQ(onFreeStack[i + 1], 0) << "live label " << r.label << " on the free stack";
            area += r.pixelCount;
        } else {
            EXPECT_EQ(onFreeStack[i + 1], 1) << "free label " << r.label;
            EXPECT_EQ(r.reserved[0], -1);
            EXPECT_EQ(r.reserved[1], -1);
            EXPECT_EQ(r.minX | r.minY | r.endX | r.endY, 0) << "free label " << r.label;
        }
    }
    EXPECT_EQ(area, static_cast<std::int64_t>(labelled));
}

// ---------------------------------------------------------------------------
// The component table on its own.

TEST(ComponentTable, InitGivesAnEmptyTableOfTheCapacity) {
    ComponentTable t;
    std::memset(&t, 0x7F, sizeof t);  // stale words must be cleared
    ASSERT_TRUE(InitComponentTable(&t, 300));
    EXPECT_EQ(t.freeCapacity, 300u);
    EXPECT_EQ(t.recordCapacity, 300u);
    EXPECT_EQ(t.freeCount, 0u);
    EXPECT_EQ(t.recordsUsed, 0u);
    EXPECT_NE(t.freeLabels, nullptr);
    EXPECT_NE(t.records, nullptr);
    FreeComponentTable(&t);
    EXPECT_EQ(t.freeCapacity | t.freeCount | t.recordCapacity | t.recordsUsed, 0u);
    EXPECT_EQ(t.freeLabels, nullptr);
    EXPECT_EQ(t.records, nullptr);
    FreeComponentTable(&t);  // a cleared table frees nothing twice
}

TEST(ComponentTable, FreshRecordsAreClearedAndNumbered) {
    ComponentTable t{};
    ASSERT_TRUE(InitComponentTable(&t, 4));
    for (std::uint32_t i = 0; i < 3; ++i) {
        ComponentRecord* r = AcquireComponentRecord(&t);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r, &t.records[i]);
        EXPECT_EQ(r->label, i + 1);
        EXPECT_EQ(r->pixelCount | r->minX | r->minY | r->endX | r->endY, 0);
        EXPECT_EQ(r->reserved[0] | r->reserved[1], 0);
        EXPECT_EQ(t.recordsUsed, i + 1);
    }
    FreeComponentTable(&t);
}

TEST(ComponentTable, LastReleasedIsReusedFirstAndUnchanged) {
    ComponentTable t{};
    ASSERT_TRUE(InitComponentTable(&t, 8));
    ComponentRecord* r[4];
    for (ComponentRecord*& p : r) {
        p = AcquireComponentRecord(&t);
        ASSERT_NE(p, nullptr);
        p->pixelCount = 5;
        p->minX = 1, p->minY = 2, p->endX = 3, p->endY = 4;
    }
    ReleaseComponentRecord(r[1], &t);
    ReleaseComponentRecord(r[3], &t);
    EXPECT_EQ(t.freeCount, 2u);
    EXPECT_EQ(t.freeLabels[0], 2u);
    EXPECT_EQ(t.freeLabels[1], 4u);
    const ComponentRecord& released = t.records[3];
    EXPECT_EQ(released.label, 4u);
    EXPECT_EQ(released.pixelCount | released.minX | released.minY | released.endX | released.endY,
              0);
    EXPECT_EQ(released.reserved[0], -1);
    EXPECT_EQ(released.reserved[1], -1);

    // Label 4 comes back first, as it was left (reserved stays -1), then 2, then fresh 5.
    ComponentRecord* a = AcquireComponentRecord(&t);
    ASSERT_EQ(a, &t.records[3]);
    EXPECT_EQ(a->label, 4u);
    EXPECT_EQ(a->reserved[0], -1);
    EXPECT_EQ(AcquireComponentRecord(&t), &t.records[1]);
    ComponentRecord* fresh = AcquireComponentRecord(&t);
    ASSERT_EQ(fresh, &t.records[4]);
    EXPECT_EQ(fresh->label, 5u);
    EXPECT_EQ(t.freeCount, 0u);
    EXPECT_EQ(t.recordsUsed, 5u);
    FreeComponentTable(&t);
}

TEST(ComponentTable, FullTableDoublesAndKeepsItsRecords) {
    ComponentTable t{};
    ASSERT_TRUE(InitComponentTable(&t, 3));
    for (std::int32_t i = 0; i < 7; ++i) {
        ComponentRecord* r = AcquireComponentRecord(&t);
        ASSERT_NE(r, nullptr);
        r->pixelCount = 100 + i;
        r->minX = i;
        r->endY = 2 * i;
        const std::uint32_t expected = i < 3 ? 3u : i < 6 ? 6u : 12u;
        EXPECT_EQ(t.recordCapacity, expected) << "after " << i + 1 << " records";
        EXPECT_EQ(t.freeCapacity, expected);
    }
    for (std::int32_t i = 0; i < 7; ++i) {
        const ComponentRecord& r = t.records[i];
        EXPECT_EQ(r.label, static_cast<std::uint32_t>(i + 1));
        EXPECT_EQ(r.pixelCount, 100 + i);
        EXPECT_EQ(r.minX, i);
        EXPECT_EQ(r.endY, 2 * i);
    }
    FreeComponentTable(&t);
}

TEST(ComponentTable, EmptyCapacityStillHandsOutRecords) {
    ComponentTable t{};
    ASSERT_TRUE(InitComponentTable(&t, 0));
    ComponentRecord* r = AcquireComponentRecord(&t);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->label, 1u);
    EXPECT_EQ(t.recordCapacity, 1u);
    ASSERT_NE(AcquireComponentRecord(&t), nullptr);
    EXPECT_EQ(t.recordCapacity, 2u);
    FreeComponentTable(&t);
}

TEST(ComponentTable, InitReportsEitherFailedAllocation) {
    for (std::int64_t nth : {1, 2}) {
        SCOPED_TRACE(nth);
        ComponentTable t{};
        {
            AllocationFailureGuard fail(nth);
            EXPECT_FALSE(InitComponentTable(&t, 300));
        }
        FreeComponentTable(&t);  // releases the array that was allocated
        EXPECT_EQ(t.freeLabels, nullptr);
        EXPECT_EQ(t.records, nullptr);
    }
}

TEST(ComponentTable, FailedGrowthHandsOutNothingAndKeepsTheTable) {
    for (std::int64_t nth : {1, 2}) {
        SCOPED_TRACE(nth);
        ComponentTable t{};
        ASSERT_TRUE(InitComponentTable(&t, 2));
        ASSERT_NE(AcquireComponentRecord(&t), nullptr);
        ASSERT_NE(AcquireComponentRecord(&t), nullptr);
        t.records[1].pixelCount = 42;
        ComponentRecord* const before = t.records;
        {
            AllocationFailureGuard fail(nth);
            EXPECT_EQ(AcquireComponentRecord(&t), nullptr);
        }
        EXPECT_EQ(t.records, before);
        EXPECT_EQ(t.recordCapacity, 2u);
        EXPECT_EQ(t.freeCapacity, 2u);
        EXPECT_EQ(t.recordsUsed, 2u);
        EXPECT_EQ(t.records[1].pixelCount, 42);
        FreeComponentTable(&t);
    }
}

// ---------------------------------------------------------------------------
// Labeling.

TEST(LabelComponents, PicturesWithoutVisitedForegroundStayUnlabelled) {
    struct Case {
        const char* name;
        Rows rows;
    };
    const Case cases[] = {
        {"empty", {}},
        {"all background", {"......", "......", "......"}},
        {"one column", {"#", "#", "#", "#"}},
        {"two columns", {"##", "##", "##", "##"}},
        {"one row", {"##########"}},
        {"only borders", {"#####", "#...#", "#...#", "#...#"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabelRun run(c.rows);
        ASSERT_TRUE(run.ok);
        EXPECT_EQ(run.table.recordsUsed, 0u);
        EXPECT_EQ(run.table.freeCount, 0u);
        for (std::uint32_t v : run.labels) EXPECT_EQ(v, 0u) << run.Describe();
    }
}

TEST(LabelComponents, ComponentsOfEightyPixelsStayAndSmallerOnesAreErased) {
    struct Case {
        const char* name;
        Rows rows;
        std::int32_t kept;  // pixel count of the one component, 0 when erased
    };
    Rows block80 = Canvas(14, 11);
    Fill(&block80, 2, 2, 12, 10);  // 10 x 8
    Rows block79 = block80;
    block79[9][11] = '.';
    // A zigzag of single pixels, one per row, each touching the next at a corner.
    auto zigzag = [](int length) {
        Rows rows = Canvas(8, length + 2);
        for (int i = 0; i < length; ++i) {
            const int phase = i % 10;
            const int x = 1 + (phase < 5 ? phase : 10 - phase);
            rows[static_cast<std::size_t>(i + 1)][static_cast<std::size_t>(x)] = '#';
        }
        return rows;
    };
    const Case cases[] = {
        {"block of 80", block80, 80},
        {"block of 79", block79, 0},
        {"diagonal chain of 80", zigzag(80), 80},
        {"diagonal chain of 79", zigzag(79), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabelRun run(c.rows);
        ASSERT_TRUE(run.ok);
        ExpectConsistent(run);
        ASSERT_EQ(run.table.recordsUsed, 1u) << run.Describe();
        EXPECT_EQ(run.Record(1).pixelCount, c.kept) << run.Describe();
        if (c.kept == 0) {
            EXPECT_EQ(run.table.freeCount, 1u);
            EXPECT_EQ(run.table.freeLabels[0], 1u);
        }
    }
}

TEST(LabelComponents, BorderPixelsAreNeitherLabelledNorCounted) {
    // Each picture has exactly 80 (or 79) foreground pixels in the visited area
    // plus a strip on a border; the strip would lift the 79 over the limit.
    struct Case {
        const char* name;
        int x0, y0, x1, y1;  // the filled block
        bool removeOne;
    };
    const Case cases[] = {
        {"touching row 0", 2, 0, 12, 9, false},
        {"touching row 0, 79 inside", 2, 0, 12, 9, true},
        {"touching column 0", 0, 2, 11, 10, false},
        {"touching column 0, 79 inside", 0, 2, 11, 10, true},
        {"touching the last column", 3, 2, 14, 10, false},
        {"touching the last column, 79 inside", 3, 2, 14, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rows rows = Canvas(14, 12);
        Fill(&rows, c.x0, c.y0, c.x1, c.y1);
        if (c.removeOne) rows[5][5] = '.';
        LabelRun run(rows);
        ASSERT_TRUE(run.ok);
        ExpectConsistent(run);
        for (int y = 0; y < 12; ++y) {
            EXPECT_EQ(run.At(0, y), 0u) << run.Describe();
            EXPECT_EQ(run.At(13, y), 0u) << run.Describe();
        }
        for (int x = 0; x < 14; ++x) EXPECT_EQ(run.At(x, 0), 0u) << run.Describe();
        ASSERT_EQ(run.table.recordsUsed, 1u);
        EXPECT_EQ(run.Record(1).pixelCount, c.removeOne ? 0 : 80) << run.Describe();
    }
}

TEST(LabelComponents, LastRowIsLabelled) {
    Rows rows = Canvas(12, 10);
    Fill(&rows, 1, 1, 11, 10);  // 10 x 9 reaching the bottom row
    LabelRun run(rows);
    ASSERT_TRUE(run.ok);
    ExpectConsistent(run);
    EXPECT_EQ(run.Record(1).pixelCount, 90);
    EXPECT_EQ(run.Record(1).endY, 10);
    EXPECT_EQ(run.At(5, 9), 1u) << run.Describe();
}

// A U of one-pixel arms in columns 2 and 4, the left arm over rows [leftTop, 42),
// the right arm over [rightTop, 42) plus `extra` pixels in column 5 from its top,
// joined on row 42. The join reaches the right arm at (3, 42): there the current
// pixel already carries the left arm's label (left arm + 2 pixels) and its
// upper-right neighbour the right arm's.
Rows UShape(int leftTop, int rightTop, int extra) {
    Rows rows = Canvas(8, 44);
    Fill(&rows, 2, leftTop, 3, 42);
    Fill(&rows, 4, rightTop, 5, 42);
    Fill(&rows, 5, rightTop, 6, rightTop + extra);
    Fill(&rows, 2, 42, 5, 43);
    return rows;
}

TEST(LabelComponents, UShapeArmsMergeIntoTheLargerOrTheCurrentLabel) {
    struct Case {
        const char* name;
        int leftTop, rightTop, extra;
        std::uint32_t survivor;
        std::int32_t total;
    };
    const Case cases[] = {
        // Left arm label 1 (43 at the join), right arm label 2 (50).
        {"right arm larger", 1, 2, 10, 2, 94},
        // Left arm label 1 (43), right arm label 2 (37).
        {"left arm larger", 1, 5, 0, 1, 81},
        // Left arm label 1 (43), right arm label 2 (43): the current pixel's 1 stays.
        {"equal, current label 1", 1, 2, 3, 1, 87},
        // Right arm starts higher, so label 1 (41); left arm label 2 (41): 2 stays.
        {"equal, current label 2", 3, 1, 0, 2, 83},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabelRun run(UShape(c.leftTop, c.rightTop, c.extra));
        ASSERT_TRUE(run.ok);
        ExpectConsistent(run);
        ASSERT_EQ(run.table.recordsUsed, 2u) << run.Describe();
        EXPECT_EQ(run.At(2, 42), c.survivor) << run.Describe();
        EXPECT_EQ(run.KeptCount(), 1);
        EXPECT_EQ(run.Record(c.survivor).pixelCount, c.total);
        // The absorbed label was released.
        EXPECT_EQ(run.table.freeCount, 1u);
        EXPECT_EQ(run.table.freeLabels[0], 3u - c.survivor);
    }
}

TEST(LabelComponents, CheckerboardIsOneComponent) {
    Rows rows = Canvas(14, 16);
    for (int y = 1; y < 16; ++y)
        for (int x = 1; x < 13; ++x)
            if ((x + y) % 2 == 0)
                rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = '#';
    LabelRun run(rows);
    ASSERT_TRUE(run.ok);
    ExpectConsistent(run);
    EXPECT_EQ(run.KeptCount(), 1) << run.Describe();
    ASSERT_NE(run.At(1, 1), 0u);
    EXPECT_EQ(run.Record(run.At(1, 1)).pixelCount, 90);  // 15 rows of 6
}

TEST(LabelComponents, EndedSmallComponentsAreErasedAndTheirLabelsReusedFirst) {
    // Blob A (label 1, top right) and blob B (label 2, left, one row lower) both end
    // on row 3. Row 3 lists B before A, so B is released first and A lies on top
    // of the free stack. The three blocks below start on one row, left to right:
    // they get A's label, then B's, then the first fresh label.
    Rows rows = Canvas(40, 16);
    Fill(&rows, 30, 1, 33, 4);   // A
    Fill(&rows, 3, 2, 6, 4);     // B
    Fill(&rows, 2, 6, 12, 14);   // C, 80 pixels
    Fill(&rows, 14, 6, 24, 14);  // D
    Fill(&rows, 26, 6, 36, 14);  // E
    LabelRun run(rows);
    ASSERT_TRUE(run.ok);
    ExpectConsistent(run);
    EXPECT_EQ(run.At(4, 7), 1u) << run.Describe();
    EXPECT_EQ(run.At(15, 7), 2u) << run.Describe();
    EXPECT_EQ(run.At(27, 7), 3u) << run.Describe();
    EXPECT_EQ(run.table.recordsUsed, 3u);
    EXPECT_EQ(run.table.freeCount, 0u);
    EXPECT_EQ(run.At(31, 2), 0u);
    EXPECT_EQ(run.At(4, 3), 0u);
}

// count one-pixel-wide bars of 80 pixels in the odd columns, rows 1..80, all
// live at once and all kept: bar i gets label i + 1.
Rows Bars(int count) {
    Rows rows = Canvas(2 * count + 2, 82);
    for (int i = 0; i < count; ++i) Fill(&rows, 2 * i + 1, 1, 2 * i + 2, 81);
    return rows;
}

TEST(LabelComponents, ManyComponentsGrowTheTableAndKeepTheirLabels) {
    struct Case {
        int bars;
        std::uint32_t capacity;
    };
    for (const Case& c : {Case{300, 300}, Case{301, 600}, Case{600, 600}, Case{601, 1200}}) {
        SCOPED_TRACE(c.bars);
        LabelRun run(Bars(c.bars));
        ASSERT_TRUE(run.ok);
        ExpectConsistent(run);
        EXPECT_EQ(run.table.recordCapacity, c.capacity);
        EXPECT_EQ(run.table.freeCapacity, c.capacity);
        ASSERT_EQ(run.table.recordsUsed, static_cast<std::uint32_t>(c.bars));
        for (int i = 0; i < c.bars; ++i) {
            const std::uint32_t label = static_cast<std::uint32_t>(i + 1);
            EXPECT_EQ(run.At(2 * i + 1, 40), label);
            const ComponentRecord& r = run.Record(label);
            EXPECT_EQ(r.pixelCount, 80);
            EXPECT_EQ(r.minX, 2 * i + 1);
            EXPECT_EQ(r.endX, 2 * i + 2);
            EXPECT_EQ(r.minY, 1);
            EXPECT_EQ(r.endY, 81);
        }
    }
}

TEST(LabelComponents, RandomPicturesMatchAFloodFill) {
    std::mt19937 rng(20240607u);
    for (int round = 0; round < 40; ++round) {
        const int w = 3 + static_cast<int>(rng() % 70);
        const int h = 2 + static_cast<int>(rng() % 60);
        const auto density = 30 + rng() % 45;  // percent of foreground
        Rows rows = Canvas(w, h);
        for (std::string& row : rows)
            for (char& ch : row)
                if (rng() % 100 < density) ch = '#';
        SCOPED_TRACE(::testing::Message() << "round " << round << ", " << w << " x " << h);
        LabelRun run(rows);
        ASSERT_TRUE(run.ok);
        ExpectConsistent(run);
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(LabelComponents, MissingScratchWritesNothing) {
    for (std::int64_t nth : {1, 2}) {
        SCOPED_TRACE(nth);
        Rows rows = Canvas(14, 11);
        Fill(&rows, 2, 2, 12, 10);
        const Picture p = FromStrings(rows);
        std::vector<std::uint32_t> labels(p.pixels.size(), 0u);
        ComponentTable t{};
        ASSERT_TRUE(InitComponentTable(&t, 300));
        {
            AllocationFailureGuard fail(nth);
            EXPECT_FALSE(LabelComponents(p.pixels.data(), p.width, p.height, labels.data(), &t));
        }
        for (std::uint32_t v : labels) EXPECT_EQ(v, 0u);
        EXPECT_EQ(t.recordsUsed, 0u);
        EXPECT_EQ(t.recordCapacity, 300u);
        FreeComponentTable(&t);
    }
}

TEST(LabelComponents, TableThatCannotGrowFailsTheLabeling) {
    // Allocations 1 and 2 are the row lists, 3 and 4 the grown table's arrays.
    for (std::int64_t nth : {3, 4}) {
        SCOPED_TRACE(nth);
        const Picture p = FromStrings(Bars(301));
        std::vector<std::uint32_t> labels(p.pixels.size(), 0u);
        ComponentTable t{};
        ASSERT_TRUE(InitComponentTable(&t, 300));
        {
            AllocationFailureGuard fail(nth);
            EXPECT_FALSE(LabelComponents(p.pixels.data(), p.width, p.height, labels.data(), &t));
        }
        EXPECT_EQ(t.recordCapacity, 300u);
        EXPECT_EQ(t.recordsUsed, 300u);
        FreeComponentTable(&t);  // the sanitizer build checks that nothing leaked
    }
}

TEST(LabelComponents, AnyFailedAllocationFailsSetUpOrLabeling) {
    // The pipeline's order: set up, label, free; every single failing allocation
    // ends it with false and without a leak.
    Rows rows = Canvas(14, 11);
    Fill(&rows, 2, 2, 12, 10);
    for (std::int64_t nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE(nth);
        const Picture p = FromStrings(rows);
        std::vector<std::uint32_t> labels(p.pixels.size(), 0u);
        ComponentTable t{};
        bool ok;
        {
            AllocationFailureGuard fail(nth);
            ok = InitComponentTable(&t, 300) &&
                 LabelComponents(p.pixels.data(), p.width, p.height, labels.data(), &t);
        }
        EXPECT_FALSE(ok);
        FreeComponentTable(&t);
    }
}

}  // namespace
