// Bad input at the script door: wrong arguments, empty LBitmaps, every
// ImageFormat, tiny bitmaps at many resolutions, rows of the wrong length,
// and Crop rectangles of every bad kind. Each call gets its documented
// outcome (an argument error, a ":FAIL" report with its reason, or a result)
// and leaves no row locked and no bitmap behind.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "BitmapBuffer.h"
#include "ScriptHost.h"

namespace {

std::string Last(const ScriptHost& host) {
    return host.messages.empty() ? std::string("<none>") : host.messages.back();
}

std::string Join(const std::vector<std::string>& items) {
    std::string s;
    for (const std::string& i : items) s += (s.empty() ? "" : " | ") + i;
    return s;
}

// The working-image rule of the native door (README): sides at 75 dpi,
// rounded, halves down; empty or above 2^26 pixels is refused.
bool MakesWorkingImage(double width, double height, double resolution) {
    // At 300 dpi the divisor is 4, so 2 pixels give exactly 0.5, which goes down to 0 and is
    // refused, while 3 give 0.75 and become 1. At 310 dpi 24 pixels give about 5.8 and become 6.
    auto side = [&](double n) {
        const double v = n / (resolution / 75.0);
        const double t = std::trunc(v);
        return v - t <= 0.5 ? t : t + 1;
    };
    // Multiplied as doubles, so large sides cannot wrap around; 8192 x 8192 is exactly 2^26 and
    // still accepted.
    return side(width) >= 1 && side(height) >= 1 && side(width) * side(height) <= 67108864.0;
}

// A call of a script function with arguments that may be no bitmap: the
// error it raises ("" when the call completes) and the last status message.
struct ArgumentCase {
    const char* call;
    const char* error;
    const char* message;
};

// Runs each case on a host with an empty LBitmap "empty" and an RGB "page";
// a completed call leaves its first result in r.
void CheckArgumentCases(const std::vector<ArgumentCase>& cases) {
    for (const ArgumentCase& c : cases) {
        ScriptHost host;
        host.AddEmptyBitmap("empty");
        host.AddBitmap("page", 120, 90, IF_RGB24, 75);
        const std::string error = host.Run(std::string("r = ") + c.call);
        if (*c.error == '\0') {
            EXPECT_EQ(error, "") << c.call;
            const bool ok = std::string(c.message).find(":OK") != std::string::npos;
            EXPECT_EQ(host.GlobalType("r"), ok ? "table" : "nil") << c.call;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.call << ": " << error;
        }
        EXPECT_EQ(Last(host), c.message) << c.call << ": " << Join(host.messages);
    }
}

TEST(ScriptBadInput, GetAutoCropArgumentsThatAreNoBitmap) {
    CheckArgumentCases({
        {"GetAutoCrop()", "bad argument", "<none>"},
        {"GetAutoCrop(nil)", "bad argument", "<none>"},
        {"GetAutoCrop(42)", "bad argument", "<none>"},
        {"GetAutoCrop('page')", "bad argument", "<none>"},
        {"GetAutoCrop({})", "bad argument", "<none>"},
        {"GetAutoCrop(io.stdout)", "bad argument", "<none>"},  // a userdata of another kind
        {"GetAutoCrop(empty)", "", "GetAutoCrop:FAIL - Only RGB images supported."},
        {"GetAutoCrop(page, 5)", "bad argument", "<none>"},  // the bitmap must be on top
        {"GetAutoCrop(5, page)", "", "GetAutoCrop:OK"},
    });
}

// GetAutoCropItems takes its bitmap from argument 1, whatever follows it, and
// names itself in the argument error even when called through pcall.
TEST(ScriptBadInput, GetAutoCropItemsArgumentsThatAreNoBitmap) {
    CheckArgumentCases({
        {"GetAutoCropItems()",
         "bad argument #1 to 'GetAutoCropItems' (LBitmap expected, got no value)", "<none>"},
        {"GetAutoCropItems(nil, page)",
         "bad argument #1 to 'GetAutoCropItems' (LBitmap expected, got nil)", "<none>"},
        {"GetAutoCropItems(5, page)",
         "bad argument #1 to 'GetAutoCropItems' (LBitmap expected, got number)", "<none>"},
        {"GetAutoCropItems(io.stdout)",
         "bad argument #1 to 'GetAutoCropItems' (LBitmap expected, got userdata)", "<none>"},
        {"select(2, assert(pcall(GetAutoCropItems, {})))",
         "bad argument #1 to 'GetAutoCropItems' (LBitmap expected, got table)", "<none>"},
        {"GetAutoCropItems(page, 5)", "", "GetAutoCropItems:OK"},
        {"GetAutoCropItems(page, nil, 'x')", "", "GetAutoCropItems:OK"},
        {"GetAutoCropItems(empty, page)", "", "GetAutoCropItems:FAIL - Only RGB images supported."},
    });
}

TEST(ScriptBadInput, EveryImageFormat) {
    // Only format 3 is accepted, by all three functions; 11 ... 15 have no layout.
    for (int format = 0; format <= 15; ++format) {
        ScriptHost host;
        host.AddBitmap("b", 60, 40, static_cast<ImageFormat>(format), 75);
        const std::string what = "format " + std::to_string(format);
        ASSERT_EQ(host.Run("r = GetAutoCrop(b)"), "") << what;
        const bool rgb = format == IF_RGB24;
        // A refused format is no script error: Run gives an empty string, and the refusal shows in
        // the report and in the nil result.
        EXPECT_EQ(Last(host),
                  rgb ? "GetAutoCrop:OK" : "GetAutoCrop:FAIL - Only RGB images supported.")
            << what;
        EXPECT_EQ(host.GlobalType("r"), rgb ? "table" : "nil") << what;
        ASSERT_EQ(host.Run("items, content = GetAutoCropItems(b)"), "") << what;
        EXPECT_EQ(Last(host), rgb ? "GetAutoCropItems:OK"
                                  : "GetAutoCropItems:FAIL - Only RGB images supported.")
            << what;
        // GetAutoCropItems returns two values on success, a table and a string; on refusal both
        // globals must be nil.
        EXPECT_EQ(host.GlobalType("items"), rgb ? "table" : "nil") << what;
        EXPECT_EQ(host.GlobalType("content"), rgb ? "string" : "nil") << what;
        // The rectangle lies well inside the 60 x 40 bitmap, so the format is the only thing left
        // to refuse.
        ASSERT_EQ(host.Run("c = Crop(b, {0, 0, 30, 20})"), "") << what;
        EXPECT_EQ(Last(host), rgb ? "Crop:OK" : "Crop:FAIL - Only RGB images supported.") << what;
        EXPECT_EQ(host.GlobalType("c"), rgb ? "userdata" : "nil") << what;
    }
}

TEST(ScriptBadInput, EmptyBitmapField) {
    ScriptHost host;
    host.AddEmptyBitmap("empty");
    ASSERT_EQ(host.Run("c = Crop(empty, {0, 0, 10, 10})"), "");
    EXPECT_EQ(Last(host), "Crop:FAIL - Only RGB images supported.");
    EXPECT_EQ(host.GlobalType("c"), "nil");
}

TEST(ScriptBadInput, TinyBitmapsAtManyResolutions) {
    // Resolutions the bitmap class can hold (a signed int): 0 and negative ones
    // leave the detection unconfigured, which reports ":FAIL".
    const unsigned sides[] = {1, 2, 24, 25, 26};
    // 74, 75 and 76 lie around the 75 dpi of the working image. The largest int makes the divisor
    // so big that even 26 pixels round to 0, so it must be refused.
    const int resolutions[] = {-300, 0, 74, 75, 76, 310, 2400, 2147483647};
    for (int resolution : resolutions)
        for (unsigned w : sides)
            for (unsigned h : sides) {
                const std::string what = std::to_string(w) + " x " + std::to_string(h) + " at " +
                                         std::to_string(resolution) + " dpi";
                ScriptHost host;
                host.AddBitmap("b", w, h, IF_RGB24, resolution);
                ASSERT_EQ(host.Run("r = GetAutoCrop(b)"), "") << what;
                // Predicts the outcome from size and resolution alone: 24 x 24 at 2400 dpi gives
                // 0.75 per side, rounded to 1, and works; 24 x 1 gives 0.03 for the height,
                // rounded to 0, and fails.
                const bool works = resolution > 0 && MakesWorkingImage(w, h, resolution);
                ASSERT_EQ(Last(host), works ? "GetAutoCrop:OK" : "GetAutoCrop:FAIL") << what;
                // The items detection refuses at least what the native door
                // refuses; what it finds lies inside the bitmap.
                ASSERT_EQ(host.Run("items = GetAutoCropItems(b) inside = true "
                                   "for _, it in ipairs(items or {}) do "
                                   "inside = inside and 0 <= it.left and it.left < it.right and "
                                   "it.right <= " +
                                   std::to_string(w) +
                                   " and 0 <= it.top and it.top < it.bottom and it.bottom <= " +
                                   std::to_string(h) + " end"),
                          "")
                    << what;
                if (works) {
                    EXPECT_EQ(Last(host), "GetAutoCropItems:OK") << what;
                } else {
                    EXPECT_TRUE(Last(host) == "GetAutoCropItems:FAIL" ||
                                Last(host) == "GetAutoCropItems:OK")
                        << what << ": " << Last(host);
                }
                if (resolution <= 0) {
                    EXPECT_EQ(Last(host), "GetAutoCropItems:FAIL") << what;
                }
                EXPECT_EQ(host.GlobalType("inside"), "boolean") << what;
                EXPECT_EQ(host.Run("assert(inside)"), "") << what;
                if (!works) continue;
                // r still holds the result of GetAutoCrop, since the items script in between sets
                // other globals. For a refused bitmap it is no rectangle, hence the continue
                // before.
                const std::vector<double> r = host.GlobalRect("r");
                ASSERT_EQ(r.size(), 4u) << what;
                // Under 10 pixels the rectangle is always the whole bitmap.
                if (w < 11 || h < 11) {
                    EXPECT_EQ(r, (std::vector<double>{0, 0, double(w), double(h)})) << what;
                }
                // Right and bottom are exclusive at the script door, so they may equal the width
                // and height; an empty rectangle would pass here too.
                EXPECT_TRUE(0 <= r[0] && r[0] <= r[2] && r[2] <= w) << what;
                EXPECT_TRUE(0 <= r[1] && r[1] <= r[3] && r[3] <= h) << what;
            }
    // The lowest resolutions make large working images of tiny bitmaps.
    for (unsigned side : {1u, 2u}) {
        // At 1 dpi a side grows 75 times, so 1 pixel becomes 75 and 2 become 150, far below the
        // limit of 2^26.
        ScriptHost host;
        host.AddBitmap("b", side, side, IF_RGB24, 1);
        ASSERT_EQ(host.Run("r = GetAutoCrop(b)"), "");
        EXPECT_EQ(Last(host), "GetAutoCrop:OK");
        EXPECT_EQ(host.GlobalRect("r"), (std::vector<double>{0, 0, double(side), double(side)}));
    }
}

TEST(ScriptBadInput, RowsOfTheWrongLength) {
    {
        // Rows shorter than the pixels: the bitmap has no usable rows.
        ScriptHost host;
        // 179 bytes per row, one less than the 180 that 60 pixels of 3 bytes need.
        host.AddBitmap("b", 60, 40, IF_RGB24, 75, 60 * 3 - 1);
        StderrCapture err;
        ASSERT_EQ(host.Run("r = GetAutoCrop(b)"), "");
        EXPECT_EQ(Last(host), "GetAutoCrop:FAIL");
        EXPECT_NE(err.Text().find("Error:##err_no_memory##"), std::string::npos) << err.Text();
        ASSERT_EQ(host.Run("c = Crop(b, {0, 0, 10, 10})"), "");
        EXPECT_EQ(Last(host), "Crop:FAIL");
    }
    {
        // Padded rows: the detection reads the block as packed rows, which
        // stays inside the block.
        ScriptHost host;
        // Each row takes 180 + 64 = 244 bytes, so 40 rows make 9760; read as packed rows they need
        // only 7200.
        host.AddBitmap("b", 60, 40, IF_RGB24, 75, 60 * 3 + 64);
        ASSERT_EQ(host.Run("r = GetAutoCrop(b)"), "");
        EXPECT_EQ(Last(host), "GetAutoCrop:OK");
        ASSERT_EQ(host.Run("c = Crop(b, {5, 5, 50, 30})"), "");
        EXPECT_EQ(Last(host), "Crop:OK");
        BitmapBuffer* source = host.GlobalBitmap("b");
        BitmapBuffer* cropped = host.GlobalBitmap("c");
        ASSERT_NE(cropped, nullptr);
        // The result is 50 - 5 = 45 columns wide with packed rows of 135 bytes, although the
        // source rows are padded.
        EXPECT_EQ(cropped->GetRowBytes(), 45u * 3u);
        // The last pixel (44, 24) must be source pixel (49, 29). That far down, a copy that
        // ignored the padding would be off by 29 * 64 = 1856 bytes, so this shows that Crop
        // follows the row length.
        EXPECT_EQ(PixelAt(*cropped, 44, 24), PixelAt(*source, 49, 29));
    }
}

// Outcomes of a Crop call.
enum class Outcome { Cropped, Refused, NotIntersecting, Wrong, ArgumentError, Any };

// Entries are left, top, right, bottom with right and bottom exclusive, on a bitmap of 200 x 100.
// For {150, 0, 300, 100} the right edge is cut to 200, which leaves 50 columns. {-50, -50, -10,
// -10} has left raised to 0, now beyond right = -10, so it counts as wrong and not as missing the
// bitmap. Equal edges are accepted and give a bitmap without pixels.
TEST(ScriptBadInput, CropRectangles) {
    struct Case {
        const char* rect;
        Outcome outcome;
        int left, top, width, height;  // of a Cropped result
    } cases[] = {
        {"{10, 20, 110, 70}", Outcome::Cropped, 10, 20, 100, 50},
        {"{150, 0, 300, 100}", Outcome::Cropped, 150, 0, 50, 100},
        {"{200, 0, 250, 10}", Outcome::NotIntersecting, 0, 0, 0, 0},
        {"{0, 100, 10, 150}", Outcome::NotIntersecting, 0, 0, 0, 0},
        {"{50, 10, 40, 20}", Outcome::Wrong, 0, 0, 0, 0},
        {"{50, 20, 60, 10}", Outcome::Wrong, 0, 0, 0, 0},
        {"{50, 10, 50, 20}", Outcome::Cropped, 50, 10, 0, 10},
        {"{0, 10, 50, 10}", Outcome::Cropped, 0, 10, 50, 0},
        // Negative left and top are raised to 0.
        {"{-10, -5, 20, 20}", Outcome::Cropped, 0, 0, 20, 20},
        {"{-50, -50, -10, -10}", Outcome::Wrong, 0, 0, 0, 0},
        {"{-2147483648, -2147483648, 5, 5}", Outcome::Cropped, 0, 0, 5, 5},
        // Huge values are cut to the bitmap, or saturate beyond it.
        {"{0, 0, 1e9, 1e9}", Outcome::Cropped, 0, 0, 200, 100},
        {"{0, 0, 2^53, 2^53}", Outcome::Cropped, 0, 0, 200, 100},
        {"{2^31, 0, 2^32, 10}", Outcome::NotIntersecting, 0, 0, 0, 0},
        {"{-2^40, -2^40, 2^40, 2^40}", Outcome::Cropped, 0, 0, 200, 100},
        // Fewer than four entries, non-numbers, holes: the interpreter's check.
        {"{}", Outcome::ArgumentError, 0, 0, 0, 0},
        {"{1}", Outcome::ArgumentError, 0, 0, 0, 0},
        {"{1, 2, 3}", Outcome::ArgumentError, 0, 0, 0, 0},
        {"{10, nil, 110, 70}", Outcome::ArgumentError, 0, 0, 0, 0},
        {"{'left', 0, 10, 10}", Outcome::ArgumentError, 0, 0, 0, 0},
        {"{0, 0, true, 10}", Outcome::ArgumentError, 0, 0, 0, 0},
        {"{0, 0, {}, 10}", Outcome::ArgumentError, 0, 0, 0, 0},
        {"{0, 0, 10, print}", Outcome::ArgumentError, 0, 0, 0, 0},
        // Numeric strings are numbers to the interpreter's check.
        {"{'10', '20', '110', '70'}", Outcome::Cropped, 10, 20, 100, 50},
        // More than four entries: the first four count.
        {"{10, 20, 110, 70, 999, -1}", Outcome::Cropped, 10, 20, 100, 50},
        // Traversal order decides for these; any clean outcome will do.
        {"{[1] = 10, [2] = 20, [4] = 110, [5] = 70}", Outcome::Any, 0, 0, 0, 0},
        {"{left = 10, top = 20, right = 110, bottom = 70}", Outcome::Any, 0, 0, 0, 0},
        {"{10.7, 20.2, 110.9, 70.5}", Outcome::Any, 0, 0, 0, 0},
        {"{0/0, 0/0, 0/0, 0/0}", Outcome::Any, 0, 0, 0, 0},
        {"{-1/0, -1/0, 1/0, 1/0}", Outcome::Any, 0, 0, 0, 0},
        {"{-1e300, -1e300, 1e300, 1e300}", Outcome::Any, 0, 0, 0, 0},
        {"setmetatable({}, {__index = function() return 5 end})", Outcome::ArgumentError, 0, 0, 0,
         0},
    };
    for (const Case& c : cases) {
        ScriptHost host;
        BitmapBuffer* source = host.AddBitmap("b", 200, 100, IF_RGB24, 300);
        StderrCapture err;
        const std::string error = host.Run(std::string("c = Crop(b, ") + c.rect + ")");
        const std::string stderrText = err.Text();
        const std::string what =
            std::string(c.rect) + ": " + error + " / " + Join(host.messages) + " / " + stderrText;
        BitmapBuffer* cropped = host.GlobalBitmap("c");
        // Checked for each outcome, before the switch: an argument error leaves Crop early, and a
        // row locked by then would stay locked.
        EXPECT_EQ(source->GetLockCount(), 0u) << what;
        switch (c.outcome) {
            case Outcome::Cropped:
                ASSERT_EQ(error, "") << what;
                ASSERT_EQ(Last(host), "Crop:OK") << what;
                ASSERT_NE(cropped, nullptr) << what;
                EXPECT_EQ(cropped->GetWidth(), unsigned(c.width)) << what;
                EXPECT_EQ(cropped->GetHeight(), unsigned(c.height)) << what;
                EXPECT_EQ(cropped->GetResolution(), 300) << what;
                // For {50, 10, 50, 20} the width is 0; width - 1 would turn into a huge unsigned
                // column, and there is no pixel to compare.
                if (c.width > 0 && c.height > 0) {
                    EXPECT_EQ(PixelAt(*cropped, 0, 0),
                              PixelAt(*source, unsigned(c.left), unsigned(c.top)))
                        << what;
                    // Together with the first pixel this fixes both the offset and the extent: for
                    // {10, 20, 110, 70}, pixel (99, 49) must be source pixel (109, 69).
                    EXPECT_EQ(PixelAt(*cropped, unsigned(c.width - 1), unsigned(c.height - 1)),
                              PixelAt(*source, unsigned(c.left + c.width - 1),
                                      unsigned(c.top + c.height - 1)))
                        << what;
                }
                break;
            case Outcome::NotIntersecting:
            case Outcome::Wrong:
                EXPECT_EQ(error, "") << what;
                EXPECT_EQ(Last(host), "Crop:FAIL") << what;
                EXPECT_EQ(cropped, nullptr) << what;
                // The text is matched letter by letter, odd spelling included, so a change of
                // these messages has to be made here too. Both outcomes report a plain
                // "Crop:FAIL"; stderr alone tells them apart.
                EXPECT_NE(
                    stderrText.find(c.outcome == Outcome::Wrong
                                        ? "Error:##err_bad_argumrnt## \"wrong crop rectangle\""
                                        : "Error:##err_bad_argumrnt## \"the crop rectangle "
                                          "don't intersect image\""),
                    std::string::npos)
                    << what;
                break;
            case Outcome::ArgumentError:
                EXPECT_NE(error.find("bad argument"), std::string::npos) << what;
                EXPECT_TRUE(host.messages.empty()) << what;
                break;
            case Outcome::Refused:
                EXPECT_EQ(Last(host), "Crop:FAIL") << what;
                break;
            case Outcome::Any:
                // A script error is accepted as well. Without one a report is required, and a
                // returned bitmap may not exceed the 200 x 100 of the source.
                if (error.empty()) {
                    EXPECT_TRUE(Last(host) == "Crop:OK" || Last(host) == "Crop:FAIL") << what;
                    if (cropped != nullptr) {
                        EXPECT_LE(cropped->GetWidth(), 200u) << what;
                        EXPECT_LE(cropped->GetHeight(), 100u) << what;
                    }
                }
                break;
        }
    }
}

// Crop looks at the top of the stack for the table and right below it for the bitmap. Without a
// table on top it reports ":FAIL"; with a table but no bitmap below, an argument error is raised.
TEST(ScriptBadInput, CropArgumentsOfTheWrongKind) {
    struct Case {
        const char* call;
        bool argumentError;
        const char* message;
    } cases[] = {
        {"Crop()", false, "Crop:FAIL"},
        {"Crop(b)", false, "Crop:FAIL"},  // no table on top
        {"Crop(b, 5)", false, "Crop:FAIL"},
        {"Crop(b, 'rect')", false, "Crop:FAIL"},
        {"Crop({0, 0, 5, 5})", true, "<none>"},  // no bitmap below the table
        {"Crop({0, 0, 5, 5}, {0, 0, 5, 5})", true, "<none>"},
        {"Crop(42, {0, 0, 5, 5})", true, "<none>"},
        {"Crop(io.stdout, {0, 0, 5, 5})", true, "<none>"},
        {"Crop(empty, {0, 0, 5, 5})", false, "Crop:FAIL - Only RGB images supported."},
        {"Crop(b, {0, 0, 5, 5}, 7)", false, "Crop:FAIL"},  // 7 is on top
        {"Crop(7, b, {0, 0, 5, 5})", false, "Crop:OK"},
        {"Crop(zero, {0, 0, 0, 0})", false, "Crop:FAIL"},   // a 0 x 0 source
        {"Crop(flat, {0, 0, 10, 0})", false, "Crop:FAIL"},  // top = height 0
    };
    for (const Case& c : cases) {
        ScriptHost host;
        host.AddBitmap("b", 40, 30, IF_RGB24, 150);
        host.AddBitmap("zero", 0, 0, IF_RGB24, 150);
        host.AddBitmap("flat", 10, 0, IF_RGB24, 150);
        host.AddEmptyBitmap("empty");
        StderrCapture err;
        const std::string error = host.Run(std::string("c = ") + c.call);
        EXPECT_EQ(!error.empty(), c.argumentError) << c.call << ": " << error;
        if (c.argumentError) {
            EXPECT_NE(error.find("bad argument"), std::string::npos) << error;
        }
        EXPECT_EQ(Last(host), c.message) << c.call << ": " << Join(host.messages);
    }
}

TEST(ScriptBadInput, EmptyBitmapsFromCropAreRefusedByGetAutoCrop) {
    ScriptHost host;
    host.AddBitmap("b", 200, 100, IF_RGB24, 300);
    // Both crops succeed: w0 is 0 x 10 and h0 is 50 x 0. The detection then meets a side of 0, so
    // no working image can be made.
    ASSERT_EQ(host.Run("w0 = Crop(b, {50, 10, 50, 20}) h0 = Crop(b, {0, 10, 50, 10})"), "");
    for (const char* name : {"w0", "h0"}) {
        host.messages.clear();
        ASSERT_EQ(host.Run(std::string("r = GetAutoCrop(") + name + ")"), "") << name;
        EXPECT_EQ(Last(host), "GetAutoCrop:FAIL") << name;
        EXPECT_EQ(host.GlobalType("r"), "nil") << name;
    }
    // A real crop goes on through the detection.
    ASSERT_EQ(host.Run("part = Crop(b, {10, 10, 190, 90}) r = GetAutoCrop(part)"), "");
    EXPECT_EQ(Last(host), "GetAutoCrop:OK");
    const std::vector<double> r = host.GlobalRect("r");
    ASSERT_EQ(r.size(), 4u);
    // The coordinates are relative to part, which is 180 x 80, not to b.
    EXPECT_TRUE(r[2] <= 180 && r[3] <= 80);
}

TEST(ScriptBadInput, CollectingEverythingFreesEveryBitmap) {
    // The counter belongs to the class and not to one host, so the test compares with its value at
    // the start rather than with 0.
    const long before = BitmapBuffer::LiveCount();
    {
        ScriptHost host;
        host.AddBitmap("b", 120, 90, IF_RGB24, 150);
        // Each crop is local to one turn of the loop and unreachable after it, so the forced
        // collection must free all 20; the last rectangle, {20, 20, 100, 80}, is still a valid
        // one.
        ASSERT_EQ(host.Run("for i = 1, 20 do local c = Crop(b, {i, i, 100, 80}) "
                           "GetAutoCrop(c) end collectgarbage('collect')"),
                  "");
        // The one left is b, which the script still holds as a global; the end of the host at the
        // end of the block must free it.
        EXPECT_EQ(BitmapBuffer::LiveCount(), before + 1);
    }
    EXPECT_EQ(BitmapBuffer::LiveCount(), before);
}

}  // namespace
