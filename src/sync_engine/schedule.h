// When delta runs happen: the automatic chain of ticks, one `delta_sync`
// timer re-armed at the end of every tick, and the manual run the user asks
// for.  Automatic and manual runs never overlap.
#pragma once

#include <string>

namespace orvacloud::sync_engine {

// One tick of the chain (on the thread `delta_sync`): unless `suspend` is
// set, a delta run when no manual run is under way, then the held-back
// downloads made pending again and the parked upload events handed back to
// the change queue; at the end the next tick is armed.  Never throws.
void schedule_delta_sync(const std::string& user_id);
// The work of one tick without arming the next one.  Never throws.
void run_scheduled_tick(const std::string& user_id);

// Arms the next tick after `deltaSyncSchedulerTime` seconds (60 when the
// setting is missing or not a positive number), under `scheduler_lock`.
// Nothing is armed once logout or exit has stopped the timers.  False when
// nothing was armed.
bool reschedule_delta_sync(const std::string& user_id);

// One delta run on request, on the caller's thread; refused (false) while
// another run, automatic or manual, is under way.  Never throws.
bool manual_delta_sync(const std::string& user_id, bool orvacloud_tray = false);

}  // namespace orvacloud::sync_engine
