// The host of the plug-in tests: a LuaTestHost (interpreter, LBitmap
// metatable, CallBack collecting every status message) with a log4cplus
// appender on the shared logger that captures every record (level, text, file,
// line), and the plug-in registered through the given entry.
#ifndef KEL_TESTS_PLUGIN_TESTHOST_H
#define KEL_TESTS_PLUGIN_TESTHOST_H

#include <string>
#include <vector>

#include "LuaTestHost.h"

struct LogRecord {
    int level;
    std::string text;
    std::string file;
    int line;
};

using RegisterFunction = int (*)(lua_State*);

class TestHost : public LuaTestHost {
public:
    // Registers the plug-in with `registerPlugin` (unless null).
    explicit TestHost(RegisterFunction registerPlugin);
    ~TestHost() override;

    // Log records of the shared logger since construction.
    std::vector<LogRecord> records;

    // Records whose text starts with `prefix`.
    std::vector<LogRecord> RecordsStartingWith(const std::string& prefix) const;

private:
    void* m_appender;
};

// Makes the progress throttle of the plug-in forget the percentage of an
// earlier test (its last percent becomes 50): Crop of a 2-row bitmap.
void PrimeThrottle(TestHost& host);

#endif  // KEL_TESTS_PLUGIN_TESTHOST_H
