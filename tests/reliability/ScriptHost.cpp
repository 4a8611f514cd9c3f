#include "ScriptHost.h"

#include <unistd.h>

#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "AutoCrop/L_AutoCrop.h"
#include "AutoCrop/OutputStuffTesting.h"
#include "CommonLogger.h"
#include "LuaBitmap.h"

namespace {

void StartLogging() {
    static log4cplus::Initializer initializer;
    static bool once = [] {
        log4cplus::Logger logger = CommonLogger();
        logger.removeAllAppenders();
        logger.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
        // Every record is formatted, as for a host logging at debug level.
        logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
        return true;
    }();
    (void)once;
}

}  // namespace

ScriptHost::ScriptHost() {
    StartLogging();
    SetErrorPauseForTesting(0);
    ResetProgressThrottleForTesting();
    m_L = lua_newstate(Allocate, this);
    if (m_L == nullptr) throw std::runtime_error("no Lua state");
    luaL_openlibs(m_L);
    KelRegisterLBitmap(m_L);
    lua_pushlightuserdata(m_L, this);
    lua_pushcclosure(m_L, CallBack, 1);
    lua_setglobal(m_L, "CallBack");
    std::fflush(stdout);
    register_in_engine(m_L);
}

ScriptHost::~ScriptHost() {
    m_failAt = 0;
    lua_close(m_L);
}

void* ScriptHost::Allocate(void* ud, void* ptr, size_t oldSize, size_t newSize) {
    auto* host = static_cast<ScriptHost*>(ud);
    if (newSize == 0) {
        std::free(ptr);
        return nullptr;
    }
    // The interpreter relies on shrinking never failing.
    if (ptr != nullptr && newSize <= oldSize) return std::realloc(ptr, newSize);
    ++host->m_allocations;
    if (host->m_failAt != 0 && host->m_allocations == host->m_failAt) return nullptr;
    return std::realloc(ptr, newSize);
}

void ScriptHost::FailLuaAllocation(long nth) {
    m_failAt = nth;
    m_allocations = 0;
}

int ScriptHost::CallBack(lua_State* L) {
    auto* host = static_cast<ScriptHost*>(lua_touserdata(L, lua_upvalueindex(1)));
    size_t length = 0;
    const char* text = lua_tolstring(L, 1, &length);
    host->messages.emplace_back(text != nullptr ? std::string(text, length) : "<nil>");
    return 0;
}

std::string ScriptHost::Run(const std::string& script) {
    const int top = lua_gettop(m_L);
    std::string error;
    if (luaL_loadbuffer(m_L, script.data(), script.size(), "=test") != 0 ||
        lua_pcall(m_L, 0, 0, 0) != 0) {
        const char* message = lua_tostring(m_L, -1);
        error = message != nullptr ? message : "<non-string error>";
        if (error.empty()) error = "<empty error>";
    }
    lua_settop(m_L, top);
    return error;
}

BitmapBuffer* ScriptHost::AddBitmap(const std::string& name, unsigned width, unsigned height,
                                    ImageFormat format, int resolution, unsigned rowBytes) {
    auto* bitmap =
        new BitmapBuffer(width, height, rowBytes, format, resolution, 0, nullptr, false);
    if (bitmap != nullptr && KelBitsPerPixel(format) == 24) {
        unsigned char* rows = bitmap->Lock(0, height);
        if (rows != nullptr) {
            const std::size_t row = bitmap->GetRowBytes();
            for (unsigned y = 0; y < height; ++y)
                for (unsigned x = 0; x < width; ++x) {
                    unsigned char* p = rows + y * row + x * 3;
                    const bool box = x >= width / 3 && x < width - width / 3 && y >= height / 3 &&
                                     y < height - height / 3;
                    p[0] = static_cast<unsigned char>(box ? 20 : 200 + x % 50);
                    p[1] = static_cast<unsigned char>(box ? 20 : 200 + y % 50);
                    p[2] = static_cast<unsigned char>(box ? 20 : 7 + (x * 7 + y) % 200);
                }
            bitmap->Unlock(rows);
        }
    }
    KelPushLBitmap(m_L, bitmap);
    lua_setglobal(m_L, name.c_str());
    return bitmap;
}

void ScriptHost::AddEmptyBitmap(const std::string& name) {
    KelPushLBitmap(m_L, nullptr);
    lua_setglobal(m_L, name.c_str());
}

BitmapBuffer* ScriptHost::GlobalBitmap(const std::string& name) {
    lua_getglobal(m_L, name.c_str());
    LBitmap* block = KelToLBitmap(m_L, -1);
    lua_pop(m_L, 1);
    return block != nullptr ? block->bitmap : nullptr;
}

std::vector<double> ScriptHost::GlobalRect(const std::string& name) {
    std::vector<double> values;
    lua_getglobal(m_L, name.c_str());
    if (lua_istable(m_L, -1)) {
        for (int k = 1; k <= 4; ++k) {
            lua_rawgeti(m_L, -1, k);
            values.push_back(lua_tonumber(m_L, -1));
            lua_pop(m_L, 1);
        }
    }
    lua_pop(m_L, 1);
    return values;
}

std::string ScriptHost::GlobalType(const std::string& name) {
    lua_getglobal(m_L, name.c_str());
    const std::string type = lua_typename(m_L, lua_type(m_L, -1));
    lua_pop(m_L, 1);
    return type;
}

StderrCapture::StderrCapture() {
    std::fflush(stderr);
    char path[] = "/tmp/kel_stderr_XXXXXX";
    m_file = mkstemp(path);
    if (m_file < 0) return;
    unlink(path);
    m_saved = dup(2);
    dup2(m_file, 2);
}

StderrCapture::~StderrCapture() { Text(); }

std::string StderrCapture::Text() {
    if (m_saved >= 0) {
        std::fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        m_saved = -1;
        lseek(m_file, 0, SEEK_SET);
        char buffer[4096];
        ssize_t n;
        while ((n = read(m_file, buffer, sizeof buffer)) > 0)
            m_text.append(buffer, static_cast<std::size_t>(n));
        close(m_file);
        m_file = -1;
    }
    return m_text;
}

std::uint32_t PixelOf(const BitmapBuffer& bitmap, unsigned x, unsigned y) {
    const unsigned char* row = bitmap.Lock(y, 1);
    if (row == nullptr) return 0xFFFFFFFFu;
    const unsigned char* p = row + static_cast<std::size_t>(x) * 3;
    const std::uint32_t c =
        (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2];
    bitmap.Unlock(row);
    return c;
}
