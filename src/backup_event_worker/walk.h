// The walk of a backup folder that was never backed up (moved in from
// outside): what it holds, as create events.
#pragma once

#include <string>
#include <vector>

namespace orvacloud::backup_event_worker {

struct CreateEvent {
    bool is_dir = false;
    std::string path;
    bool operator==(const CreateEvent&) const = default;
};

// Everything below `folder`, each folder once and before what it holds:
// the folder's files (sorted by path), then each subfolder (sorted) with its
// own content.  Links are neither followed nor listed, so a link loop or a
// link to "/" adds nothing.  Folders that cannot be read are left out (and
// logged).
std::vector<CreateEvent> generate_create_events_4_path(const std::string& folder);

}  // namespace orvacloud::backup_event_worker
