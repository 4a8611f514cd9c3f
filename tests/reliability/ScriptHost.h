// A Lua 5.1 host for the script door's reliability tests: a fresh interpreter
// whose allocator can be told to fail, the host's LBitmap metatable, a
// CallBack that keeps every status message, and the plug-in registered (its
// sources are compiled into the test, so the 500 ms error pause is switched
// off and the progress throttle starts afresh for every host).
#ifndef KEL_TESTS_RELIABILITY_SCRIPTHOST_H
#define KEL_TESTS_RELIABILITY_SCRIPTHOST_H

#include <cstdint>
#include <string>
#include <vector>

#include <lua.hpp>

#include "BitmapBuffer.h"

class ScriptHost {
public:
    ScriptHost();
    ~ScriptHost();
    ScriptHost(const ScriptHost&) = delete;
    ScriptHost& operator=(const ScriptHost&) = delete;

    lua_State* L() const { return m_L; }

    // Runs a chunk; "" on success, the error message otherwise.
    std::string Run(const std::string& script);

    // A bitmap made global under `name` as an LBitmap the interpreter owns:
    // pixel (x, y) of a 3-byte format is R = x, G = y, B = 7 (mod 256), with a
    // dark box over the middle third. rowBytes 0: the packed row length.
    BitmapBuffer* AddBitmap(const std::string& name, unsigned width, unsigned height,
                            ImageFormat format = IF_RGB24, int resolution = 300,
                            unsigned rowBytes = 0);
    // An LBitmap whose bitmap field is null, global under `name`.
    void AddEmptyBitmap(const std::string& name);
    // The bitmap of the LBitmap global `name`, or null.
    BitmapBuffer* GlobalBitmap(const std::string& name);
    // Elements 1 ... 4 of the table global `name` (empty if it is no table).
    std::vector<double> GlobalRect(const std::string& name);
    // The Lua type name of global `name`.
    std::string GlobalType(const std::string& name);

    // From now on the interpreter's allocation number `nth` (1-based) fails;
    // 0: none. AllocationsSince counts the allocations since that call.
    void FailLuaAllocation(long nth);
    long LuaAllocationsSince() const { return m_allocations; }

    std::vector<std::string> messages;

private:
    static void* Allocate(void* ud, void* ptr, size_t oldSize, size_t newSize);
    static int CallBack(lua_State* L);
    lua_State* m_L = nullptr;
    long m_failAt = 0;
    long m_allocations = 0;
};

// Collects what is written to standard error while it lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Ends the capture (if still running) and returns the text.
    std::string Text();

private:
    int m_saved = -1;
    int m_file = -1;
    std::string m_text;
};

// Pixel (x, y) of a format-3 bitmap as 0x00RRGGBB; 0xFFFFFFFF if unreadable.
std::uint32_t PixelOf(const BitmapBuffer& bitmap, unsigned x, unsigned y);

#endif  // KEL_TESTS_RELIABILITY_SCRIPTHOST_H
