/*
 * Records what the plug-in writes to the shared logger while a host exists. The constructor
 * attaches an appender that copies log events into the host's records, and only then calls the
 * plug-in entry, so records made during registration are captured too. The destructor cuts that
 * link and takes the appender off again.
 */
#include "TestHost.h"

#include <log4cplus/appender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/spi/loggingevent.h>

#include "CommonLogger.h"

namespace {

class CapturingAppender : public log4cplus::Appender {
public:
    explicit CapturingAppender(std::vector<LogRecord>* sink) : m_sink(sink) {}
    // log4cplus requires this call in the most derived destructor, since it reaches the virtual
    // close().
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

TestHost::TestHost(RegisterFunction registerPlugin) : m_appender(nullptr) {
    InitializeLogging();
    log4cplus::Logger logger = CommonLogger();
    logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    auto* appender = new CapturingAppender(&records);
    logger.addAppender(log4cplus::SharedAppenderPtr(appender));
    m_appender = appender;

    if (registerPlugin != nullptr) registerPlugin(L());
}

TestHost::~TestHost() {
    auto* appender = static_cast<CapturingAppender*>(m_appender);
    // Detached first, so that an appender kept alive by another reference cannot write into the
    // destroyed records.
    appender->Detach();
    // The reference count lives in the appender itself, so a second shared pointer made from the
    // raw pointer is sound.
    CommonLogger().removeAppender(log4cplus::SharedAppenderPtr(appender));
}

std::vector<LogRecord> TestHost::RecordsStartingWith(const std::string& prefix) const {
    std::vector<LogRecord> found;
    for (const LogRecord& r : records)
        if (r.text.compare(0, prefix.size(), prefix) == 0) found.push_back(r);
    return found;
}

void PrimeThrottle(TestHost& host) {
    host.AddBitmap("prime_source", 2, 2, [](unsigned, unsigned) { return 0u; });
    host.Run("Crop(prime_source, {0, 0, 2, 2}) prime_source = nil collectgarbage('collect')");
    host.messages.clear();
    host.records.clear();
}
