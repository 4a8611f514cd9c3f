// The Lua 5.1 host that the plug-in tests and the script reliability tests
// share: a fresh interpreter with the standard libraries, the host's LBitmap
// metatable (whose __gc deletes the bitmap) and NewBitmap, a global CallBack
// that keeps every status message, an allocator that can be told to fail, and
// helpers that read and make globals. The plug-in is registered by the
// derived hosts (TestHost, ScriptHost), not here.
#ifndef KEL_TESTS_PLUGIN_LUATESTHOST_H
#define KEL_TESTS_PLUGIN_LUATESTHOST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <lua.hpp>
#include <string>
#include <vector>

#include "BitmapBuffer.h"

// A pixel colour of a format-3 bitmap as 0x00RRGGBB.
using PixelColour = std::function<std::uint32_t(unsigned int x, unsigned int y)>;

class LuaTestHost {
public:
    LuaTestHost();
    virtual ~LuaTestHost();
    LuaTestHost(const LuaTestHost&) = delete;
    LuaTestHost& operator=(const LuaTestHost&) = delete;

    lua_State* L() const { return m_L; }

    // Runs a chunk (named "test"); "" on success, the error message otherwise.
    // The stack is left as it was.
    std::string Run(const std::string& script);
    // Runs `expression` and returns the number of values it gave (-1 on an error).
    int CountResults(const std::string& expression);

    // A bitmap made global under `name` as an LBitmap the interpreter owns. For
    // 24-bit formats pixel (x, y) is colour(x, y) (R, G, B in memory order).
    // rowBytes 0: the packed row length.
    BitmapBuffer* AddBitmap(const std::string& name, unsigned int width, unsigned int height,
                            const PixelColour& colour, int resolution = 300,
                            ImageFormat format = IF_RGB24, unsigned int rowBytes = 0);
    // An LBitmap whose bitmap field is null, global under `name`.
    void AddEmptyBitmap(const std::string& name);

    // The bitmap of the LBitmap global `name`, or null.
    BitmapBuffer* GlobalBitmap(const std::string& name);
    // Elements 1 ... 4 of the table global `name` (empty if it is no table).
    std::vector<double> GlobalRect(const std::string& name);
    // The Lua type name of global `name`.
    std::string GlobalType(const std::string& name);

    // From now on the interpreter's growing allocation number `nth` (1-based)
    // fails; 0: none. LuaAllocationsSince counts them since that call.
    void FailLuaAllocation(long nth);
    long LuaAllocationsSince() const { return m_allocations; }

    // Status messages CallBack received, in order.
    std::vector<std::string> messages;
    // When CallBack receives this message it runs hook() before returning.
    std::string trigger;
    std::function<void()> hook;

private:
    static void* Allocate(void* ud, void* ptr, std::size_t oldSize, std::size_t newSize);
    static int CallBack(lua_State* L);
    long m_failAt = 0;
    long m_allocations = 0;
    lua_State* m_L = nullptr;
};

// Pixel (x, y) of a format-3 bitmap as 0x00RRGGBB; 0xFFFFFFFF if unreadable.
std::uint32_t PixelAt(const BitmapBuffer& bitmap, unsigned int x, unsigned int y);

#endif  // KEL_TESTS_PLUGIN_LUATESTHOST_H
