// The supervisor: the thread `monitor` of a signed-in client.  It keeps the
// tray header and status current, notices a lost sync folder, starts one
// worker per queue that has rows and no live worker (download, change
// processor, upload, backup), frees the slots of workers that ended, and
// saves the watcher's snapshot.  While workers run it passes about once a
// second; with nothing under way it sleeps until the change bell rings
// for something a pass would act on (a queued row, a flag, the tray's
// list), and sets the tray only when what it shows changed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvacloud::sync_engine {

// The body of the thread `monitor`.  Returns at `suspend`, when the sync
// folder is lost (after handing over to the fault handler), or after an
// error (a new monitor starts 0.5 s later).
void monitor_orvacloud();

// How often the loop has woken from a sleep, and how many passes it made,
// since the process started.
struct MonitorCounts {
    std::uint64_t wakeups = 0;
    std::uint64_t passes = 0;
};
MonitorCounts monitor_counts();

// Starts the thread `monitor` unless a live one holds the slot.  False when
// one runs.
bool start_monitor_thread();

// The tray's name label and initials: both names when their lengths add
// up to less than 19 characters, else the first 12 characters of the first
// name and "..."; initials from the first letter of each name, or the first
// two of a first name alone.  An empty name gives no letter; no first name
// gives neither.
struct NameLabel {
    std::string name;
    std::string initials;
};
NameLabel tray_name_label(const std::optional<std::string>& first_name,
                          const std::optional<std::string>& last_name);

// What happens when the sync folder is lost: the application stops the
// client's work and shows the re-sync screen.  Default: the screen switch
// through ui_bridge.
void set_fault_handler(std::function<void()> handler);

}  // namespace orvacloud::sync_engine
