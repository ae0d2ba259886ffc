// The analytics upload: the pending-events file of the start-up and the
// `analytics` table, sent to the service and removed once accepted, on a
// repeating timer while a user is signed in.
#pragma once

namespace orvacloud::lifecycle {

// One upload run on the calling thread: ct_events.json first, then the
// table in batches of 20 (oldest first) until it is empty or the service
// refuses.  Runs one at a time in the process (a second caller waits for
// the run in progress and then sends what is left).  Never throws.
void send_analytics_data();

// When a user is signed in: one upload run on the calling thread, then the
// one-shot timer "analytics_schd" is armed anew (analyticsScheduleTime
// seconds), whose action is this function again.  Without a user it does
// nothing.
void schedule_send_analytics();

}  // namespace orvacloud::lifecycle
