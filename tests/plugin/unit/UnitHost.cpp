/*
 * Gives each test a fresh host and puts the settings that outlive a test into a known state before
 * and after it.
 */
#include "UnitHost.h"

#include <unistd.h>

#include "AutoCrop/L_AutoCrop.h"
#include "AutoCrop/OutputStuffTesting.h"
#include "NamedEvent.h"

namespace {
boost::posix_time::ptime g_now;
boost::posix_time::ptime TestClock() { return g_now; }
}  // namespace

void UnitHost::SetUp() {
    g_now =
        boost::posix_time::ptime(boost::gregorian::date(2024, 3, 1), boost::posix_time::hours(12));
    SetProgressClockForTesting(TestClock);
    ResetProgressThrottleForTesting();
    SetErrorPauseForTesting(0);
    KelRemoveCancelEvent(getpid());
    // Drops whatever the host prints to standard output while it is built.
    testing::internal::CaptureStdout();
    host = std::make_unique<TestHost>(register_in_engine);
    testing::internal::GetCapturedStdout();
}

void UnitHost::TearDown() {
    // The host goes first, while the test clock and the zero pause still apply.
    host.reset();
    KelRemoveCancelEvent(getpid());
    SetErrorPauseForTesting(500);
    SetProgressClockForTesting(nullptr);
}

void UnitHost::Advance(boost::posix_time::time_duration by) { g_now += by; }
