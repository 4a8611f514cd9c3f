// Link-time seams of the host messaging. OutputStuff.cpp keeps the progress
// throttle in g_progressThrottle and reads its clock and the pause after each
// error line through the two functions below. The plug-in door defines them
// weakly (the UTC microsecond clock; 500 ms), so libkel_AutoCrop.so carries no
// switch for tests; a test program that links the door's objects overrides
// them with strong definitions (tests/plugin/MessagingSeams.cpp, which also
// defines the three ...ForTesting functions) to drive the throttle from a
// clock of its own and skip the pause. Nothing here is exported.
#ifndef KEL_AUTOCROP_OUTPUTSTUFFTESTING_H
#define KEL_AUTOCROP_OUTPUTSTUFFTESTING_H

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>

// Process-wide, shared by all tasks, unsynchronised.
struct ProgressThrottle {
    std::int32_t lastPercent = -1;  // the last percentage sent
    bool clockStarted = false;  // set by the first ReportProgress that gets past the cancel check
    boost::posix_time::ptime lastMessageTime;
};
extern ProgressThrottle g_progressThrottle;

// The clock of the throttle (weak: the UTC microsecond clock).
boost::posix_time::ptime MessagingClockNow();
// Milliseconds PrintError pauses after each line (weak: 500).
unsigned int MessagingErrorPauseMs();

// Test programs only, over the seams above (tests/plugin/MessagingSeams.cpp).
using ProgressClock = boost::posix_time::ptime (*)();
// The clock of the progress throttle; null restores the UTC microsecond clock.
void SetProgressClockForTesting(ProgressClock clock);
// Back to the state of a new process: last percent -1, clock not started.
void ResetProgressThrottleForTesting();
// The pause after each PrintError (500 ms unless changed).
void SetErrorPauseForTesting(unsigned int milliseconds);

#endif  // KEL_AUTOCROP_OUTPUTSTUFFTESTING_H
