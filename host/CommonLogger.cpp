// The host's shared logger.
#include "CommonLogger.h"

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>

#include <memory>

// Looks up one logger by its fixed name, so callers share the same instance, and can point it at
// stderr with a chosen level.
log4cplus::Logger CommonLogger() {
    return log4cplus::Logger::getInstance(LOG4CPLUS_TEXT(kCommonLoggerName));
}

void CommonLoggerToStderr(log4cplus::LogLevel level) {
    log4cplus::initialize();
    log4cplus::Logger logger = CommonLogger();
    // Without this, a second call would print each record twice.
    logger.removeAllAppenders();
    log4cplus::SharedAppenderPtr appender(new log4cplus::ConsoleAppender(true, true));
    appender->setLayout(std::unique_ptr<log4cplus::Layout>(
        new log4cplus::PatternLayout(LOG4CPLUS_TEXT("%-5p %b:%L %m%n"))));
    logger.addAppender(appender);
    logger.setLogLevel(level);
}
