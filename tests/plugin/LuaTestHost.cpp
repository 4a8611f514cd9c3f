/*
 * Runs Lua scripts against the bitmap binding and lets a test watch and disturb them. The host
 * passes itself to Lua twice, as the allocator's user data and as the upvalue of the global
 * CallBack, so both static functions find their object again. Tests put bitmaps into globals, call
 * Run, then read globals, messages or pixels back. The helpers leave the Lua stack at the height
 * they found it.
 */
#include "LuaTestHost.h"

#include <cstdlib>
#include <stdexcept>

#include "LuaBitmap.h"

LuaTestHost::LuaTestHost() {
    m_L = lua_newstate(Allocate, this);
    if (m_L == nullptr) throw std::runtime_error("no Lua state");
    luaL_openlibs(m_L);
    KelRegisterLBitmap(m_L);
    lua_pushlightuserdata(m_L, this);
    lua_pushcclosure(m_L, CallBack, 1);
    lua_setglobal(m_L, "CallBack");
}

LuaTestHost::~LuaTestHost() {
    // Closing the state can run finalizers that allocate, so a failure still pending must be
    // disarmed first.
    m_failAt = 0;
    lua_close(m_L);
}

void* LuaTestHost::Allocate(void* ud, void* ptr, std::size_t oldSize, std::size_t newSize) {
    auto* host = static_cast<LuaTestHost*>(ud);
    if (newSize == 0) {
        std::free(ptr);
        return nullptr;
    }
    // The interpreter relies on shrinking never failing.
    if (ptr != nullptr && newSize <= oldSize) return std::realloc(ptr, newSize);
    // Only new blocks and growing ones are counted; frees and shrinks have returned above. The
    // equality test makes a single request fail: with m_failAt 3, requests 1 and 2 succeed, 3
    // returns null and 4 succeeds again.
    ++host->m_allocations;
    if (host->m_failAt != 0 && host->m_allocations == host->m_failAt) return nullptr;
    return std::realloc(ptr, newSize);
}

// Counting restarts here, so nth is relative to this call, and 0 switches the failure off. Arm it
// right before Run: the other helpers call Lua outside a protected call, where a memory error has
// no handler.
void LuaTestHost::FailLuaAllocation(long nth) {
    m_failAt = nth;
    m_allocations = 0;
}

int LuaTestHost::CallBack(lua_State* L) {
    auto* host = static_cast<LuaTestHost*>(lua_touserdata(L, lua_upvalueindex(1)));
    std::size_t length = 0;
    const char* text = lua_tolstring(L, 1, &length);
    // The explicit length keeps embedded zero bytes. An argument that is neither a string nor a
    // number is recorded as <nil> too.
    host->messages.emplace_back(text != nullptr ? std::string(text, length) : std::string("<nil>"));
    // The message is stored before the hook runs, so the hook sees it in messages while the script
    // is still inside CallBack.
    if (!host->trigger.empty() && host->messages.back() == host->trigger && host->hook)
        host->hook();
    return 0;
}

std::string LuaTestHost::Run(const std::string& script) {
    const int top = lua_gettop(m_L);
    std::string error;
    // A load error skips the call; either way the error value is on top of the stack.
    if (luaL_loadbuffer(m_L, script.data(), script.size(), "=test") != 0 ||
        lua_pcall(m_L, 0, 0, 0) != 0) {
        const char* message = lua_tostring(m_L, -1);
        error = message != nullptr ? message : "<non-string error>";
        if (error.empty()) error = "<empty error>";
    }
    lua_settop(m_L, top);
    return error;
}

// select('#') counts nil results as well, so a call returning 1, nil gives 2. A script error gives
// -1, which no real count can be.
int LuaTestHost::CountResults(const std::string& expression) {
    const std::string error = Run("test_count = select('#', " + expression + ")");
    if (!error.empty()) return -1;
    lua_getglobal(m_L, "test_count");
    const int count = static_cast<int>(lua_tointeger(m_L, -1));
    lua_pop(m_L, 1);
    return count;
}

BitmapBuffer* LuaTestHost::AddBitmap(const std::string& name, unsigned int width,
                                     unsigned int height, const PixelColour& colour, int resolution,
                                     ImageFormat format, unsigned int rowBytes) {
    auto* bitmap = new BitmapBuffer(width, height, rowBytes, format, resolution, 0, nullptr, false);
    if (bitmap != nullptr && KelBitsPerPixel(format) == 24) {
        unsigned char* rows = bitmap->Lock(0, height);
        if (rows != nullptr) {
            const std::size_t stride = bitmap->GetRowBytes();
            for (unsigned int y = 0; y < height; ++y)
                for (unsigned int x = 0; x < width; ++x) {
                    // Colours are packed with the first byte highest: 0x112233 is stored as 0x11,
                    // 0x22, 0x33. PixelAt packs them the same way.
                    const std::uint32_t c = colour(x, y);
                    unsigned char* p = rows + y * stride + static_cast<std::size_t>(x) * 3;
                    p[0] = static_cast<unsigned char>(c >> 16);
                    p[1] = static_cast<unsigned char>(c >> 8);
                    p[2] = static_cast<unsigned char>(c);
                }
            bitmap->Unlock(rows);
        }
    }
    KelPushLBitmap(m_L, bitmap);
    lua_setglobal(m_L, name.c_str());
    return bitmap;
}

void LuaTestHost::AddEmptyBitmap(const std::string& name) {
    KelPushLBitmap(m_L, nullptr);
    lua_setglobal(m_L, name.c_str());
}

BitmapBuffer* LuaTestHost::GlobalBitmap(const std::string& name) {
    lua_getglobal(m_L, name.c_str());
    LBitmap* block = KelToLBitmap(m_L, -1);
    lua_pop(m_L, 1);
    // The global still refers to the value after the pop, so the collector cannot free the block
    // before it is read.
    return block != nullptr ? block->bitmap : nullptr;
}

std::vector<double> LuaTestHost::GlobalRect(const std::string& name) {
    std::vector<double> values;
    lua_getglobal(m_L, name.c_str());
    if (lua_istable(m_L, -1)) {
        for (int k = 1; k <= 4; ++k) {
            lua_rawgeti(m_L, -1, k);
            // A missing or non-numeric entry reads as 0, so a table yields four values and
            // anything else an empty vector.
            values.push_back(lua_tonumber(m_L, -1));
            lua_pop(m_L, 1);
        }
    }
    lua_pop(m_L, 1);
    return values;
}

std::string LuaTestHost::GlobalType(const std::string& name) {
    lua_getglobal(m_L, name.c_str());
    const std::string type = lua_typename(m_L, lua_type(m_L, -1));
    lua_pop(m_L, 1);
    return type;
}

std::uint32_t PixelAt(const BitmapBuffer& bitmap, unsigned int x, unsigned int y) {
    const unsigned char* row = bitmap.Lock(y, 1);
    // A real colour has a zero top byte, so this value cannot be mistaken for a pixel.
    if (row == nullptr) return 0xFFFFFFFFu;
    const unsigned char* p = row + static_cast<std::size_t>(x) * 3;
    const std::uint32_t c =
        (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2];
    bitmap.Unlock(row);
    return c;
}
