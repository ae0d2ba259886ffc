// A per-test time limit inside the test program.  ctest runs a whole suite
// in one process, so its own timeout bounds the suite; the watchdog bounds
// each test, and names the one that hangs before it ends the process.
#pragma once

namespace orvacloud::testing {

// Gives each test the number of seconds in ORVACLOUD_TEST_TIMEOUT (none when
// unset or 0); the process's end after the last test gets the same bound.
// Call after InitGoogleTest.
void install_test_watchdog();

}  // namespace orvacloud::testing
