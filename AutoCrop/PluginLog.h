// Log records of the plug-in: one statement per record, written to the host's
// shared logger (CommonLogger) with the statement's source file and line. The
// text is formatted only when the logger has the level enabled.
#ifndef KEL_AUTOCROP_PLUGINLOG_H
#define KEL_AUTOCROP_PLUGINLOG_H

#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <sstream>

#include "CommonLogger.h"

// KEL_PLUGIN_LOG(log4cplus::DEBUG_LOG_LEVEL, "Crop Rect: " << left << ",");
#define KEL_PLUGIN_LOG(level, text)                                          \
    do {                                                                     \
        const log4cplus::Logger kelLogger_ = CommonLogger();                 \
        if (kelLogger_.isEnabledFor(level)) {                                \
            std::ostringstream kelText_;                                     \
            kelText_ << text;                                                \
            kelLogger_.forcedLog(level, kelText_.str(), __FILE__, __LINE__); \
        }                                                                    \
    } while (false)

#endif  // KEL_AUTOCROP_PLUGINLOG_H
