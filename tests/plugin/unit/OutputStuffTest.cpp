// Host messaging: delivery to CallBack and its bounds, the report texts, the
// progress throttle, the cancel event and error lines.
#include <log4cplus/logger.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "AutoCrop/OutputStuffTesting.h"
#include "CommonLogger.h"
#include "NamedEvent.h"
#include "OutputStuff.h"
#include "UnitHost.h"

namespace {

using boost::posix_time::microseconds;
using boost::posix_time::seconds;
using Messages = std::vector<std::string>;

// Counts the places where the line occurs, moving on one character after a hit. An empty line must
// not be passed: it would match at each position.
int CountLines(const std::string& text, const std::string& line) {
    int n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

class Messaging : public UnitHost {};

TEST_F(Messaging, SendToHostHandsTheMessageToCallBack) {
    lua_State* L = host->L();
    // Two values are put on the stack first, so the checks of the top show that SendToHost leaves
    // a caller's values in place.
    lua_pushnumber(L, 1);
    lua_pushliteral(L, "keep");
    SendToHost(L, "Crop:%42");
    EXPECT_EQ(host->messages, Messages{"Crop:%42"});
    EXPECT_EQ(lua_gettop(L), 2);
    // Delivered as an argument, the text arrives exactly as sent.
    SendToHost(L, "it's a \\ 'quoted' \"text\"");
    EXPECT_EQ(host->messages.back(), "it's a \\ 'quoted' \"text\"");
    EXPECT_EQ(lua_gettop(L), 2);
}

TEST_F(Messaging, SendToHostDropsEveryFailureOfCallBack) {
    lua_State* L = host->L();
    // A CallBack that raises, one that returns extra values, none, one that cannot be called, and
    // a lookup that itself raises through __index. The last needs CallBack to be nil, since
    // __index is asked just for absent keys. The cases share one host, so the one that changes the
    // metatable of _G has to come last.
    const struct {
        const char* setup;
    } cases[] = {
        {"CallBack = function(m) error('refused ' .. m) end"},
        {"CallBack = function(m) return 1, 2, 3, m end"},
        {"CallBack = nil"},
        {"CallBack = 17"},
        {"CallBack = nil setmetatable(_G, {__index = function(t, k) error('no global ' .. k) "
         "end})"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(host->Run(c.setup), "") << c.setup;
        lua_pushliteral(L, "below");
        SendToHost(L, "GetAutoCrop:OK");
        // Just the marker may remain: neither an error object nor a result of CallBack is left
        // behind.
        EXPECT_EQ(lua_gettop(L), 1) << c.setup;
        // Empties the stack so that the next case again starts from a single marker.
        lua_settop(L, 0);
    }
    EXPECT_TRUE(host->messages.empty());
}

struct BoundCase {
    std::size_t length;
    bool delivered;
    int errors;
};

// The test name is the row's name, not a dump of its bytes.
void PrintTo(const BoundCase& c, std::ostream* os) { *os << "length " << c.length; }

class MessageBounds : public UnitHost, public testing::WithParamInterface<BoundCase> {};

TEST_P(MessageBounds, LongMessagesAreRefusedWithOneErrorPerCutAppend) {
    const BoundCase& c = GetParam();
    const std::string message(c.length, 'x');
    testing::internal::CaptureStderr();
    SendToHost(host->L(), message.c_str());
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountLines(errors, "Error:String too long\n"), c.errors) << errors;
    // The size check shows that standard error holds nothing besides those lines.
    EXPECT_EQ(errors.size(),
              std::string("Error:String too long\n").size() * static_cast<std::size_t>(c.errors));
    if (c.delivered) {
        EXPECT_EQ(host->messages, Messages{message});
    } else {
        EXPECT_TRUE(host->messages.empty());
    }
    // Each error line goes to the log as well, so both places must agree on the count.
    EXPECT_EQ(static_cast<int>(host->RecordsStartingWith("Error:String too long").size()),
              c.errors);
    EXPECT_EQ(lua_gettop(host->L()), 0);
}

// 1987 characters is the longest message delivered. At 1988 and 1989 one append is cut, from 1990
// on two, and a longer text such as 5000 adds no further errors. An empty message is still
// delivered.
INSTANTIATE_TEST_SUITE_P(Lengths, MessageBounds,
                         testing::Values(BoundCase{0, true, 0}, BoundCase{1987, true, 0},
                                         BoundCase{1988, false, 1}, BoundCase{1989, false, 1},
                                         BoundCase{1990, false, 2}, BoundCase{5000, false, 2}),
                         [](const testing::TestParamInfo<BoundCase>& param) {
                             return "Length" + std::to_string(param.param.length);
                         });

TEST_F(Messaging, ReportTexts) {
    lua_State* L = host->L();
    ReportOk(L, "GetAutoCrop");
    ReportFail(L, "Crop");
    ReportFailReason(L, "Crop", "Only RGB images supported.");
    EXPECT_EQ(host->messages,
              (Messages{"GetAutoCrop:OK", "Crop:FAIL", "Crop:FAIL - Only RGB images supported."}));
}

TEST_F(Messaging, ReportTextsAreCutAt1999Characters) {
    // The cut text is then too long for CallBack: two errors, nothing sent.
    const std::string task(2500, 't');
    // The 2500 characters plus ":OK" are cut to 1999, which is beyond the 1990 where SendToHost
    // reports two errors.
    testing::internal::CaptureStderr();
    ReportOk(host->L(), task.c_str());
    EXPECT_EQ(CountLines(testing::internal::GetCapturedStderr(), "Error:String too long\n"), 2);
    EXPECT_TRUE(host->messages.empty());
}

TEST_F(Messaging, ProgressSendsNewPercentagesAndHoldsBackRepeats) {
    lua_State* L = host->L();
    EXPECT_TRUE(ReportProgress(L, "Crop", 10));
    // The repeat returns true although nothing is sent: the result says that the task may go on,
    // not that a message went out.
    EXPECT_TRUE(ReportProgress(L, "Crop", 10));
    EXPECT_TRUE(ReportProgress(L, "Crop", 11));
    EXPECT_EQ(host->messages, (Messages{"Crop:%10", "Crop:%11"}));
}

TEST_F(Messaging, ProgressRepeatsAPercentageAfterTenSeconds) {
    lua_State* L = host->L();
    ReportProgress(L, "Crop", 42);
    // If a held-back repeat restarted the clock, the message at 10 s would be held back too, being
    // 5 s after this one.
    Advance(seconds(5));
    ReportProgress(L, "Crop", 42);  // held back; the time of the last message stays
    // The time since the last message is counted in whole seconds, so one microsecond short of ten
    // still counts as nine.
    Advance(seconds(5) - microseconds(1));
    ReportProgress(L, "Crop", 42);  // 9.999999 s: 9 whole seconds
    EXPECT_EQ(host->messages, Messages{"Crop:%42"});
    Advance(microseconds(1));
    ReportProgress(L, "Crop", 42);  // 10 s
    EXPECT_EQ(host->messages, (Messages{"Crop:%42", "Crop:%42"}));
    // The message sent at 10 s restarted the clock: at 19 s the repeat is held back, at 20 s it
    // goes out.
    Advance(seconds(9));
    ReportProgress(L, "Crop", 42);
    Advance(seconds(1));
    ReportProgress(L, "Crop", 42);
    EXPECT_EQ(host->messages, (Messages{"Crop:%42", "Crop:%42", "Crop:%42"}));
}

TEST_F(Messaging, ProgressOfMinusOneFirstSendsNothing) {
    // -1 matches the state the throttle starts in, so it counts as a repeat. A first 0 differs
    // from it and is sent, so a task's start is not lost.
    EXPECT_TRUE(ReportProgress(host->L(), "Crop", -1));
    EXPECT_TRUE(host->messages.empty());
    EXPECT_TRUE(ReportProgress(host->L(), "Crop", 0));
    EXPECT_EQ(host->messages, Messages{"Crop:%0"});
}

TEST_F(Messaging, ProgressThrottleIsSharedByAllTasks) {
    ReportProgress(host->L(), "Crop", 10);
    // Held back although it is the first message of this task: the throttle compares the
    // percentage and not the task name. 100 then goes out because it is a new number.
    ReportProgress(host->L(), "GetAutoCrop", 10);
    ReportProgress(host->L(), "GetAutoCrop", 100);
    EXPECT_EQ(host->messages, (Messages{"Crop:%10", "GetAutoCrop:%100"}));
}

TEST_F(Messaging, CanceledWithoutAnEventIsFalse) {
    // With no event for this process the answer is simply no, without an error record.
    EXPECT_FALSE(Canceled());
    EXPECT_TRUE(host->records.empty());
}

TEST_F(Messaging, CanceledSeesASignalOnceAndResetsIt) {
    ASSERT_TRUE(KelCreateCancelEvent(getpid()));
    EXPECT_FALSE(Canceled());
    ASSERT_TRUE(KelSignalCancelEvent(getpid()));
    EXPECT_TRUE(Canceled());
    // The call that saw the signal also reset the event. A cancel therefore stops one task and
    // does not carry over to the next.
    EXPECT_FALSE(Canceled());
    EXPECT_FALSE(KelCancelEventSignaled(getpid()));
    const std::vector<LogRecord> seen = host->RecordsStartingWith("Canceled() :");
    // Canceled() ran three times; the two calls that found no signal left no record.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text,
              "Canceled() :Local\\ZOVORUVU_CANCELED_EVENT_" + std::to_string(getpid()));
    EXPECT_EQ(seen[0].level, log4cplus::DEBUG_LOG_LEVEL);
}

TEST_F(Messaging, ProgressReportsACancelAndSendsNothing) {
    ASSERT_TRUE(KelCreateCancelEvent(getpid()));
    ASSERT_TRUE(KelSignalCancelEvent(getpid()));
    // False tells the caller to stop. The cancel is looked at before the message is sent, so
    // CallBack hears nothing.
    EXPECT_FALSE(ReportProgress(host->L(), "Crop", 3));
    EXPECT_TRUE(host->messages.empty());
    // The canceled call did not store its percentage: the same 3 is sent now and not taken for a
    // repeat.
    EXPECT_TRUE(ReportProgress(host->L(), "Crop", 3));
    EXPECT_EQ(host->messages, Messages{"Crop:%3"});
}

// The line is written without its newline, because standard error gets one and the log record does
// not.
struct ErrorCase {
    const char* name;
    const char* token;
    const char* detail;
    const char* line;
};

// The test name is the row's name, not a dump of its bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ErrorLines : public UnitHost, public testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorLines, GoToStandardErrorAndTheLog) {
    const ErrorCase& c = GetParam();
    testing::internal::CaptureStderr();
    PrintError(c.token, c.detail);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.line) + "\n");
    // ASSERT, because records[0] is read next.
    ASSERT_EQ(host->records.size(), 1u);
    const LogRecord& r = host->records[0];
    EXPECT_EQ(r.level, log4cplus::ERROR_LOG_LEVEL);
    EXPECT_EQ(r.text, c.line);
    // The record names the source file of PrintError itself, not that of its caller.
    EXPECT_EQ(r.file.substr(r.file.find_last_of('/') + 1), "OutputStuff.cpp");
    EXPECT_GT(r.line, 0);
}

// White space is trimmed from both ends of the detail, tabs and line ends included. A detail that
// is blank after trimming still prints its empty quotes, while a null detail prints no quotes, so
// the two can be told apart.
INSTANTIATE_TEST_SUITE_P(
    Texts, ErrorLines,
    testing::Values(
        ErrorCase{"TrimmedDetail", "##err_bad_argumrnt##", " wrong crop rectangle",
                  "Error:##err_bad_argumrnt## \"wrong crop rectangle\""},
        ErrorCase{"DetailTrimmedOnBothSides", "##err_bad_argumrnt##",
                  "\t the crop rectangle don't intersect image \r\n",
                  "Error:##err_bad_argumrnt## \"the crop rectangle don't intersect image\""},
        ErrorCase{"EmptyDetail", "##err_bad_argumrnt##", "   ", "Error:##err_bad_argumrnt## \"\""},
        ErrorCase{"NoDetail", "##err_no_memory##", nullptr, "Error:##err_no_memory##"},
        ErrorCase{"NotLBitmap", "##err_argumrnt_not_LBitmap##", nullptr,
                  "Error:##err_argumrnt_not_LBitmap##"}),
    [](const testing::TestParamInfo<ErrorCase>& param) { return std::string(param.param.name); });

TEST_F(Messaging, PrintErrorPausesHalfASecond) {
    // Sets the pause explicitly, in milliseconds, to have a known time to measure. The test gives
    // a lower bound only, as a busy machine may take longer.
    SetErrorPauseForTesting(500);
    testing::internal::CaptureStderr();
    // The steady clock does not jump when the system time is set.
    const auto start = std::chrono::steady_clock::now();
    PrintError("##err_no_memory##", nullptr);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    testing::internal::GetCapturedStderr();
    EXPECT_GE(elapsed, std::chrono::milliseconds(500));
}

TEST_F(Messaging, DisabledLevelsWriteNoRecords) {
    log4cplus::Logger logger = CommonLogger();
    // The logger is shared by the whole process. The lowered level does not reach later tests,
    // because the TestHost constructor sets it back to TRACE.
    logger.setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    ASSERT_TRUE(KelCreateCancelEvent(getpid()));
    ASSERT_TRUE(KelSignalCancelEvent(getpid()));
    // Filtering the record must not change the result: the signal is still seen.
    EXPECT_TRUE(Canceled());  // its debug record is not written
    EXPECT_TRUE(host->records.empty());
    testing::internal::CaptureStderr();
    PrintError("##err_no_memory##", nullptr);
    logger.setLogLevel(log4cplus::OFF_LOG_LEVEL);
    PrintError("##err_no_memory##", nullptr);
    testing::internal::GetCapturedStderr();
    // Two errors were printed, but the second came with the level at OFF, so a single record is
    // left.
    EXPECT_EQ(host->records.size(), 1u);
}

}  // namespace
