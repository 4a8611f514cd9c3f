// Host messaging: status messages to CallBack, the progress throttle, the
// cancel event, error lines and log records.
#include "OutputStuff.h"

#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "AutoCrop/OutputStuffTesting.h"
#include "AutoCrop/PluginLog.h"
#include "NamedEvent.h"

namespace {

constexpr std::size_t kMessageBytes = 2000;
constexpr const char* kChunkHead = "CallBack('";
constexpr const char* kChunkTail = "')";
constexpr const char* kCancelEventPrefix = "Local\\ZOVORUVU_CANCELED_EVENT_";
// An unchanged percentage is repeated once this many whole seconds have passed.
constexpr long long kRepeatSeconds = 10;

constexpr unsigned int kErrorPauseMs = 500;

// Copies as much of src as fits in `capacity` bytes, always ends the text with
// a zero byte, and returns the length the complete text would have had.
std::size_t CopyInto(char* dst, std::size_t capacity, const char* src) {
    const std::size_t length = std::strlen(src);
    const std::size_t n = length < capacity ? length : capacity - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return length;
}

// Bounded copy into a message buffer.
std::size_t BoundedCopy(char* dst, const char* src) { return CopyInto(dst, kMessageBytes, src); }

// Bounded append to a message buffer: returns the length dst + src would have had.
std::size_t BoundedAppend(char* dst, const char* src) {
    const std::size_t used = std::strlen(dst);
    return used + CopyInto(dst + used, kMessageBytes - used, src);
}

struct Delivery {
    const char* text;
    std::size_t length;
};

// Runs in protected mode: looking CallBack up may run metamethods of the
// globals table, and CallBack itself may raise errors; both are dropped.
int DeliverToCallBack(lua_State* L) {
    const Delivery* delivery = static_cast<const Delivery*>(lua_touserdata(L, 1));
    lua_getglobal(L, "CallBack");
    lua_pushlstring(L, delivery->text, delivery->length);
    lua_call(L, 1, LUA_MULTRET);
    return 0;
}

void BuildMessage(char* message, const char* task, const char* first, const char* second) {
    BoundedCopy(message, task != nullptr ? task : "");
    BoundedAppend(message, first);
    if (second != nullptr) BoundedAppend(message, second);
}

}  // namespace

ProgressThrottle g_progressThrottle;

// Weak, so that a test program linking these objects can give its own
// (AutoCrop/OutputStuffTesting.h).
__attribute__((weak)) boost::posix_time::ptime MessagingClockNow() {
    return boost::posix_time::microsec_clock::universal_time();
}

__attribute__((weak)) unsigned int MessagingErrorPauseMs() { return kErrorPauseMs; }

void SendToHost(lua_State* L, const char* message) {
    const int height = lua_gettop(L);
    // The message travels as the chunk CallBack('message') does: built with
    // bounded appends in 2000 bytes, so that at most 1987 characters arrive.
    // It is then handed to CallBack as its argument instead of being compiled.
    char chunk[kMessageBytes];
    BoundedCopy(chunk, kChunkHead);
    bool complete = true;
    if (BoundedAppend(chunk, message != nullptr ? message : "") >= kMessageBytes) {
        PrintError("String too long", nullptr);
        complete = false;
    }
    if (BoundedAppend(chunk, kChunkTail) >= kMessageBytes) {
        PrintError("String too long", nullptr);
        complete = false;
    }
    // A cut chunk lost its closing "')" and would not compile: nothing is sent.
    if (complete) {
        const std::size_t head = std::strlen(kChunkHead);
        const std::size_t tail = std::strlen(kChunkTail);
        Delivery delivery{chunk + head, std::strlen(chunk) - head - tail};
        lua_cpcall(L, DeliverToCallBack, &delivery);
    }
    lua_settop(L, height);
}

bool ReportProgress(lua_State* L, const char* task, std::int32_t percent) {
    if (Canceled()) return false;
    ProgressThrottle& throttle = g_progressThrottle;
    const boost::posix_time::ptime now = MessagingClockNow();
    if (!throttle.clockStarted) {
        throttle.lastMessageTime = now;
        throttle.clockStarted = true;
    }
    const long long seconds = (now - throttle.lastMessageTime).total_microseconds() / 1000000;
    if (percent == throttle.lastPercent && seconds < kRepeatSeconds) return true;

    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", static_cast<int>(percent));
    char message[kMessageBytes];
    BuildMessage(message, task, ":%", digits);
    SendToHost(L, message);
    throttle.lastPercent = percent;
    throttle.lastMessageTime = MessagingClockNow();
    return true;
}

void ReportOk(lua_State* L, const char* task) {
    char message[kMessageBytes];
    BuildMessage(message, task, ":OK", nullptr);
    SendToHost(L, message);
}

void ReportFail(lua_State* L, const char* task) {
    char message[kMessageBytes];
    BuildMessage(message, task, ":FAIL", nullptr);
    SendToHost(L, message);
}

void ReportFailReason(lua_State* L, const char* task, const char* reason) {
    char message[kMessageBytes];
    BuildMessage(message, task, ":FAIL", " - ");
    BoundedAppend(message, reason != nullptr ? reason : "");
    SendToHost(L, message);
}

bool Canceled() {
    char name[64];
    std::snprintf(name, sizeof name, "%s%ld", kCancelEventPrefix, static_cast<long>(getpid()));
    KelEventHandle event = KelOpenEvent(name);
    if (event == nullptr) return false;
    bool canceled = false;
    if (KelWaitEvent(event, 0) == KEL_WAIT_SIGNALED) {
        KEL_PLUGIN_LOG(log4cplus::DEBUG_LOG_LEVEL, "Canceled() :" << name);
        KelResetEvent(event);
        canceled = true;
    }
    KelCloseEvent(event);
    return canceled;
}

void PrintError(const char* token, const char* detail) {
    const char* tokenText = token != nullptr ? token : "";
    if (detail != nullptr) {
        std::string trimmed(detail);
        boost::algorithm::trim(trimmed);
        std::fprintf(stderr, "Error:%s \"%s\"\n", tokenText, trimmed.c_str());
        KEL_PLUGIN_LOG(log4cplus::ERROR_LOG_LEVEL,
                       "Error:" << tokenText << " \"" << trimmed << "\"");
    } else {
        std::fprintf(stderr, "Error:%s\n", tokenText);
        KEL_PLUGIN_LOG(log4cplus::ERROR_LOG_LEVEL, "Error:" << tokenText);
    }
    std::fflush(stderr);
    std::this_thread::sleep_for(std::chrono::milliseconds(MessagingErrorPauseMs()));
}
