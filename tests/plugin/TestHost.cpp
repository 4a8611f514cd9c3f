#include "TestHost.h"

#include <log4cplus/appender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/spi/loggingevent.h>

#include <cstring>
#include <stdexcept>

#include "CommonLogger.h"
#include "LuaBitmap.h"

namespace {

class CapturingAppender : public log4cplus::Appender {
public:
    explicit CapturingAppender(std::vector<LogRecord>* sink) : m_sink(sink) {}
    ~CapturingAppender() override { destructorImpl(); }
    void close() override { closed = true; }
    void Detach() { m_sink = nullptr; }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        if (m_sink == nullptr) return;
        m_sink->push_back(
            LogRecord{event.getLogLevel(), event.getMessage(), event.getFile(), event.getLine()});
    }

private:
    std::vector<LogRecord>* m_sink;
};

void InitializeLogging() { static log4cplus::Initializer initializer; }

}  // namespace

TestHost::TestHost(RegisterFunction registerPlugin) : m_L(luaL_newstate()), m_appender(nullptr) {
    if (m_L == nullptr) throw std::runtime_error("no Lua state");
    InitializeLogging();
    luaL_openlibs(m_L);
    KelRegisterLBitmap(m_L);
    lua_pushlightuserdata(m_L, this);
    lua_pushcclosure(m_L, CallBack, 1);
    lua_setglobal(m_L, "CallBack");

    log4cplus::Logger logger = CommonLogger();
    logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    auto* appender = new CapturingAppender(&records);
    logger.addAppender(log4cplus::SharedAppenderPtr(appender));
    m_appender = appender;

    if (registerPlugin != nullptr) registerPlugin(m_L);
}

TestHost::~TestHost() {
    lua_close(m_L);
    auto* appender = static_cast<CapturingAppender*>(m_appender);
    appender->Detach();
    CommonLogger().removeAppender(log4cplus::SharedAppenderPtr(appender));
}

int TestHost::CallBack(lua_State* L) {
    auto* host = static_cast<TestHost*>(lua_touserdata(L, lua_upvalueindex(1)));
    size_t length = 0;
    const char* text = lua_tolstring(L, 1, &length);
    host->messages.emplace_back(text != nullptr ? std::string(text, length) : std::string("<nil>"));
    if (!host->trigger.empty() && host->messages.back() == host->trigger && host->hook)
        host->hook();
    return 0;
}

std::string TestHost::Run(const std::string& script) {
    const int top = lua_gettop(m_L);
    std::string error;
    if (luaL_loadbuffer(m_L, script.data(), script.size(), "test") != 0 ||
        lua_pcall(m_L, 0, 0, 0) != 0) {
        const char* message = lua_tostring(m_L, -1);
        error = message != nullptr ? message : "<non-string error>";
        if (error.empty()) error = "<empty error>";
    }
    lua_settop(m_L, top);
    return error;
}

int TestHost::CountResults(const std::string& expression) {
    const std::string error = Run("test_count = select('#', " + expression + ")");
    if (!error.empty()) return -1;
    lua_getglobal(m_L, "test_count");
    const int count = static_cast<int>(lua_tointeger(m_L, -1));
    lua_pop(m_L, 1);
    return count;
}

BitmapBuffer* TestHost::AddBitmap(
    const std::string& name, unsigned int width, unsigned int height,
    const std::function<std::uint32_t(unsigned int, unsigned int)>& colour, int resolution,
    ImageFormat format) {
    BitmapBuffer* bitmap =
        new BitmapBuffer(width, height, width * 3, format, resolution, 0, nullptr, false);
    unsigned char* rows = bitmap->Lock(0, height);
    for (unsigned int y = 0; y < height; ++y) {
        for (unsigned int x = 0; x < width; ++x) {
            const std::uint32_t c = colour(x, y);
            unsigned char* p = rows + (static_cast<std::size_t>(y) * width + x) * 3;
            p[0] = static_cast<unsigned char>(c >> 16);
            p[1] = static_cast<unsigned char>(c >> 8);
            p[2] = static_cast<unsigned char>(c);
        }
    }
    bitmap->Unlock(rows);
    KelPushLBitmap(m_L, bitmap);
    lua_setglobal(m_L, name.c_str());
    return bitmap;
}

BitmapBuffer* TestHost::GlobalBitmap(const std::string& name) {
    lua_getglobal(m_L, name.c_str());
    LBitmap* block = KelToLBitmap(m_L, -1);
    lua_pop(m_L, 1);
    return block != nullptr ? block->bitmap : nullptr;
}

std::vector<double> TestHost::GlobalRect(const std::string& name) {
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

std::vector<LogRecord> TestHost::RecordsStartingWith(const std::string& prefix) const {
    std::vector<LogRecord> found;
    for (const LogRecord& r : records)
        if (r.text.compare(0, prefix.size(), prefix) == 0) found.push_back(r);
    return found;
}

std::uint32_t PixelAt(const BitmapBuffer& bitmap, unsigned int x, unsigned int y) {
    const unsigned char* row = bitmap.Lock(y, 1);
    if (row == nullptr) return 0xFFFFFFFFu;
    const unsigned char* p = row + static_cast<std::size_t>(x) * 3;
    const std::uint32_t c =
        (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2];
    bitmap.Unlock(row);
    return c;
}

void PrimeThrottle(TestHost& host) {
    host.AddBitmap("prime_source", 2, 2, [](unsigned, unsigned) { return 0u; });
    host.Run("Crop(prime_source, {0, 0, 2, 2}) prime_source = nil collectgarbage('collect')");
    host.messages.clear();
    host.records.clear();
}
