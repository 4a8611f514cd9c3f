// The classification passes, watched through the run's trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "AutoCrop/pipeline/Pipeline.h"
#include "support/Pictures.h"

namespace {

struct Scene : Canvas {
    using Canvas::Canvas;
    // A blob whose four edges wander by up to five pixels from line to line,
    // so that no side reads as straight. Its box is x0 .. x0 + w, y0 .. y0 + h.
    void RaggedBar(std::int32_t x0, std::int32_t y0, std::int32_t w, std::int32_t h) {
        static const std::int32_t kDents[] = {0, 3, 1, 5, 2, 4, 0, 2, 5, 1, 3, 4, 1, 0, 4, 2, 5, 3};
        auto dent = [](std::int32_t i, std::int32_t salt) { return kDents[(i * 7 + salt) % 18]; };
        for (std::int32_t y = 0; y < h; ++y)
            for (std::int32_t x = 0; x < w; ++x) {
                // The extreme rows and columns are reached at one point each.
                const std::int32_t top = (x == 0 || x == w - 1) ? 0 : dent(x, 0);
                const std::int32_t bottom = x == 1 ? 0 : dent(x, 5);
                const std::int32_t left = (y == 0 || y == h - 1) ? 0 : dent(y, 3);
                const std::int32_t right = y == 1 ? 0 : dent(y, 11);
                if (y >= top && y <= h - 1 - bottom && x >= left && x <= w - 1 - right)
                    Set(x0 + x, y0 + y);
            }
    }
};

// Collects the "table <pass>" blocks of the trace: pass -> region lines.
struct Trace {
    std::map<std::string, std::vector<std::string>> tables;
    std::string current;
    static void Text(void* user, const char* line) {
        Trace* t = static_cast<Trace*>(user);
        const std::string s(line);
        if (s.rfind("table ", 0) == 0) {
            t->current = s.substr(6, s.find(' ', 6) - 6);
            t->tables[t->current];
        } else if (s.rfind("region ", 0) == 0) {
            t->tables[t->current].push_back(s);
        } else {
            t->current.clear();
        }
    }
    // The value of key= in the line of region i after the given pass.
    std::string Field(const std::string& pass, std::size_t i, const std::string& key) const {
        const std::string& line = tables.at(pass).at(i);
        const std::size_t at = line.find(" " + key + "=");
        if (at == std::string::npos) return "";
        const std::size_t from = at + key.size() + 2;
        return line.substr(from, line.find(' ', from) - from);
    }
};

struct ClassifyRun {
    Buffer<std::uint32_t> labels;
    Buffer<RegionRecord> regions;
    Buffer<std::int32_t> seams;
    std::int32_t n = 0;
    Trace trace;
};

void Classify(const Scene& s, std::int32_t minRegionSize, ClassifyRun* run) {
    DebugSink sink{&run->trace, &Trace::Text, nullptr, nullptr, nullptr};
    ASSERT_EQ(
        BuildRegionTable(s.pixels.data(), s.width, s.height, run->labels, run->regions, &run->n),
        1);
    ASSERT_EQ(ClassifyRegions(run->regions.get(), run->n, run->labels.get(), s.width, s.height, 50,
                              minRegionSize, run->seams, &sink),
              1);
}

TEST(Classification, FallbackAcceptsUnfittedRegionsAbove900) {
    struct Case {
        std::int32_t w, h;  // box width and height: w x h is the box area
        std::int32_t state;
    } cases[] = {{53, 17, Fitted}, {50, 18, Unfitted}};
    for (const Case& c : cases) {
        Scene s(120, 80);
        s.RaggedBar(30, 30, c.w, c.h);
        ClassifyRun run;
        Classify(s, 1, &run);
        ASSERT_EQ(run.n, 1);
        const RegionRecord& r = run.regions[0];
        ASSERT_EQ(r.boxArea, c.w * c.h);
        ASSERT_EQ(run.trace.Field("analysis", 0, "straight"), "0000")
            << "the bar must have no straight side";
        EXPECT_EQ(run.trace.Field("rejection", 0, "angle"), "-10");
        EXPECT_EQ(r.state, c.state) << "box area " << r.boxArea;
        if (c.state == Fitted) {
            EXPECT_EQ(r.angle, 0.0);
            EXPECT_EQ(r.fitCorners[0].x, r.cornerX[0]);
            EXPECT_EQ(r.fitCorners[3].y, r.cornerY[3]);
        } else {
            EXPECT_EQ(r.angle, NoAngle);
        }
    }
}

TEST(Classification, RegionsSmallerThanAnInchBecomeSmall) {
    // With no straight side the box decides: height 74 is below the minimum
    // size 75, height 75 is not.
    struct Case {
        std::int32_t h;
        const char* state;
    } cases[] = {{74, "3"}, {75, "0"}};
    for (const Case& c : cases) {
        Scene s(200, 140);
        s.RaggedBar(40, 30, 100, c.h);
        ClassifyRun run;
        Classify(s, 75, &run);
        ASSERT_EQ(run.n, 1);
        ASSERT_EQ(run.trace.Field("analysis", 0, "straight"), "0000");
        EXPECT_EQ(run.trace.Field("rejection", 0, "state"), c.state) << "height " << c.h;
    }
}

TEST(Classification, NearlyTouchingCornersMakeTheSmallerSmall) {
    // Two solid squares whose nearest box corners are 3 pixels apart
    // horizontally (squared distance 9) or 3 across and 1 down (10).
    struct Case {
        std::int32_t dy;
        const char* first;
        const char* second;
    } cases[] = {{0, "3", "1"}, {1, "1", "1"}};
    for (const Case& c : cases) {
        Scene s(260, 160);
        s.Block(30, 30, 80, 80);
        s.Block(113, 30 + c.dy, 80, 80);
        ClassifyRun run;
        Classify(s, 75, &run);
        ASSERT_EQ(run.n, 2);
        ASSERT_EQ(run.trace.Field("analysis", 0, "state"), "1");
        ASSERT_EQ(run.trace.Field("analysis", 1, "state"), "1");
        // Equal box areas: the region being examined becomes Small.
        EXPECT_EQ(run.trace.Field("rejection", 0, "state"), c.first) << "dy " << c.dy;
        EXPECT_EQ(run.trace.Field("rejection", 1, "state"), c.second) << "dy " << c.dy;
    }
}

}  // namespace
