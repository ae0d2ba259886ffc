// The supervisor: the thread `monitor` of a signed-in client.  About once a
// second it keeps the tray header and status current, notices a lost sync
// folder, starts one worker per queue that has rows and no live worker
// (download, change processor, upload, backup), frees the slots of workers
// that ended, and saves the watcher's snapshot.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace orvacloud::sync_engine {

// The body of the thread `monitor`.  Returns at `suspend`, when the sync
// folder is lost (after handing over to the fault handler), or after an
// error (a new monitor starts 0.5 s later).
void monitor_orvacloud();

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
