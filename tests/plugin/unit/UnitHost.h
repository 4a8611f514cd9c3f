// Fixture of the plug-in's unit tests: the plug-in door's objects and the
// detection linked into the test, a TestHost with the door registered, the
// progress throttle reset and driven by a clock the test sets, no pause after
// error lines, no cancel event.
#ifndef KEL_TESTS_PLUGIN_UNITHOST_H
#define KEL_TESTS_PLUGIN_UNITHOST_H

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>

#include "TestHost.h"

class UnitHost : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Moves the throttle's clock.
    static void Advance(boost::posix_time::time_duration by);

    std::unique_ptr<TestHost> host;
};

#endif  // KEL_TESTS_PLUGIN_UNITHOST_H
