// A process-wide bell, rung whenever something that a sleeping thread
// watches may have changed: a write to the store, a flag of the sync
// threads, the tray's activity list.  A thread with nothing to do waits on
// it instead of waking to look, and wakes when it rings.
#pragma once

#include <chrono>
#include <cstdint>

namespace orvacloud::change_bell {

// How many times the bell has rung so far.
std::uint64_t rung();
// Rings the bell: every waiting thread wakes.
void ring();
// Waits until the bell has rung since `seen` (a value of rung()) or
// `until` has come; returns rung() then.
std::uint64_t wait(std::uint64_t seen, std::chrono::steady_clock::time_point until);

}  // namespace orvacloud::change_bell
