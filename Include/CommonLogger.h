// The host's logging entry.
//
// Library: libkel_hostlog.so (CMake target kel_hostlog), linked with log4cplus.
//
// CommonLogger returns, by value, the log4cplus logger that the host and its
// plug-ins share: the logger named "kel" (kCommonLoggerName). The host
// configures it like any log4cplus logger (level, appenders), for instance
//
//     log4cplus::Initializer init;          // once, in main
//     log4cplus::Logger log = CommonLogger();
//     log.setLogLevel(log4cplus::DEBUG_LOG_LEVEL);
//     log.addAppender(myAppender);
//
// or with CommonLoggerToStderr below. Until the host configures it the logger
// inherits log4cplus's root logger (level DEBUG, no appender: records vanish).
//
// The plug-in takes a fresh Logger for each record, asks isEnabledFor(level)
// (DEBUG_LOG_LEVEL 10000 or ERROR_LOG_LEVEL 40000) and only then formats the
// text and calls forcedLog(level, text, source file, source line).
#ifndef KEL_INCLUDE_COMMONLOGGER_H
#define KEL_INCLUDE_COMMONLOGGER_H

#include <log4cplus/logger.h>

#include "KelHostApi.h"

constexpr const char* kCommonLoggerName = "kel";

KEL_HOST_API log4cplus::Logger CommonLogger();

// Convenience for command-line hosts: sets the logger's level and gives it one
// appender writing "LEVEL file:line message" lines to standard error (replacing
// the appenders it had). Initializes log4cplus if it was not yet.
KEL_HOST_API void CommonLoggerToStderr(log4cplus::LogLevel level);

#endif  // KEL_INCLUDE_COMMONLOGGER_H
