// Strong definitions of the host messaging's seams for test programs that link
// the plug-in door's objects: the throttle's clock comes from the test (or the
// UTC clock), the pause after an error line is the test's (500 ms unless set).
#include <boost/date_time/posix_time/posix_time.hpp>

#include "AutoCrop/OutputStuffTesting.h"

namespace {

constexpr unsigned int kDefaultErrorPauseMs = 500;

boost::posix_time::ptime UtcClock() { return boost::posix_time::microsec_clock::universal_time(); }

ProgressClock g_clock = UtcClock;
unsigned int g_errorPauseMs = kDefaultErrorPauseMs;

}  // namespace

boost::posix_time::ptime MessagingClockNow() { return g_clock(); }

unsigned int MessagingErrorPauseMs() { return g_errorPauseMs; }

void SetProgressClockForTesting(ProgressClock clock) {
    g_clock = clock != nullptr ? clock : UtcClock;
}

void ResetProgressThrottleForTesting() { g_progressThrottle = ProgressThrottle{}; }

void SetErrorPauseForTesting(unsigned int milliseconds) { g_errorPauseMs = milliseconds; }
