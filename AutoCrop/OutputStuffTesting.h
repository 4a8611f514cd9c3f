// Seams of the host messaging for the plug-in's unit tests, which compile the
// messaging source directly. Not exported from libkel_AutoCrop.so.
#ifndef KEL_AUTOCROP_OUTPUTSTUFFTESTING_H
#define KEL_AUTOCROP_OUTPUTSTUFFTESTING_H

#include <boost/date_time/posix_time/posix_time_types.hpp>

using ProgressClock = boost::posix_time::ptime (*)();

// The clock of the progress throttle; null restores the UTC microsecond clock.
void SetProgressClockForTesting(ProgressClock clock);
// Back to the state of a new process: last percent -1, clock not started.
void ResetProgressThrottleForTesting();
// The pause after each PrintError (500 ms unless changed).
void SetErrorPauseForTesting(unsigned int milliseconds);

#endif  // KEL_AUTOCROP_OUTPUTSTUFFTESTING_H
