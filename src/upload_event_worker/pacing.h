// Waiting inside the queue workers.  Every wait ends early once `suspend`
// is set, so a logout or an exit never waits for a sleeping worker, and a
// row that keeps failing waits longer each time instead of spinning.
#pragma once

#include <chrono>

namespace orvacloud::upload_event_worker {

// Sleeps for `duration` or until `suspend` is set; false when it was set.
bool wait_unless_suspended(std::chrono::milliseconds duration);

// True while a pause flag holds the queue workers back: the network is
// gone, the user paused, or the storage is full.
bool uploads_paused();

// The wait before a row that failed `failures` times is tried again: the
// base delay doubled for each earlier failure, at most 30 s.
std::chrono::milliseconds retry_delay(int failures);
// Sets the base delay (250 ms; tests shorten it).
void set_retry_delay(std::chrono::milliseconds base);

}  // namespace orvacloud::upload_event_worker
