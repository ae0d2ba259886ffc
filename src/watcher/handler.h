// The watcher's event handler: turns file system events of the sync root and
// of the backup folders into rows of the change queues.
#pragma once

#include "polling/observer.h"

namespace orvacloud::watcher {

// One object serves the sync root and every backup folder.  It keeps nothing
// between events: what it does depends on the watcher's state at each event.
class OrvaCloudEventHandler : public polling::EventHandler {
public:
    void on_moved(const polling::FileSystemEvent& event) override;
    void on_created(const polling::FileSystemEvent& event) override;
    void on_deleted(const polling::FileSystemEvent& event) override;
    void on_modified(const polling::FileSystemEvent& event) override;
    void begin_changes(
        const std::vector<std::pair<std::string, std::string>>& dirs_moved) override {
        dirs_moved_ = dirs_moved;
    }

private:
    // Where `path` is after the folder moves of the difference being
    // dispatched (`back`: where it was before them).
    std::string carried_by_folder_moves(std::string path, bool back = false) const;
    // The folders moved by the difference being dispatched.
    std::vector<std::pair<std::string, std::string>> dirs_moved_;
};

// Whether `path` is one of the client's own temporary files (a download in
// progress, a same-content copy on its way into place): these never become
// change events.
bool is_client_temporary(const std::string& path);

}  // namespace orvacloud::watcher
