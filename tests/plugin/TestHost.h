// A Lua 5.1 host for the plug-in tests: a fresh interpreter with the host's
// LBitmap metatable (whose __gc deletes the bitmap), a global CallBack that
// collects every status message, and a log4cplus appender on the shared
// logger that captures every record (level, text, file, line).
#ifndef KEL_TESTS_PLUGIN_TESTHOST_H
#define KEL_TESTS_PLUGIN_TESTHOST_H

#include <cstdint>
#include <functional>
#include <lua.hpp>
#include <string>
#include <vector>

#include "BitmapBuffer.h"

struct LogRecord {
    int level;
    std::string text;
    std::string file;
    int line;
};

using RegisterFunction = int (*)(lua_State*);

class TestHost {
public:
    // Registers the plug-in with `registerPlugin` (unless null).
    explicit TestHost(RegisterFunction registerPlugin);
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    lua_State* L() const { return m_L; }

    // Runs a script chunk; "" on success, the error message otherwise. The
    // stack is left as it was.
    std::string Run(const std::string& script);
    // Runs `expression` and returns the number of values it gave.
    int CountResults(const std::string& expression);

    // A format-3 bitmap whose pixel (x, y) is colour(x, y) as 0x00RRGGBB,
    // made global under `name` as an LBitmap owned by the interpreter.
    BitmapBuffer* AddBitmap(const std::string& name, unsigned int width, unsigned int height,
                            const std::function<std::uint32_t(unsigned int, unsigned int)>& colour,
                            int resolution = 300, ImageFormat format = IF_RGB24);
    // The bitmap of the LBitmap global `name`, or null.
    BitmapBuffer* GlobalBitmap(const std::string& name);
    // Elements 1..4 of the table global `name`.
    std::vector<double> GlobalRect(const std::string& name);

    // Status messages CallBack received, in order.
    std::vector<std::string> messages;
    // Log records of the shared logger since construction.
    std::vector<LogRecord> records;
    // When CallBack receives this message it runs hook() before returning.
    std::string trigger;
    std::function<void()> hook;

    // Records whose text starts with `prefix`.
    std::vector<LogRecord> RecordsStartingWith(const std::string& prefix) const;

private:
    static int CallBack(lua_State* L);
    lua_State* m_L;
    void* m_appender;
};

// Pixel (x, y) of a format-3 bitmap as 0x00RRGGBB.
std::uint32_t PixelAt(const BitmapBuffer& bitmap, unsigned int x, unsigned int y);

// Makes the progress throttle of the plug-in forget the percentage of an
// earlier test (its last percent becomes 50): Crop of a 2-row bitmap.
void PrimeThrottle(TestHost& host);

#endif  // KEL_TESTS_PLUGIN_TESTHOST_H
