// A signed-in client against a fresh service double, set up for the sync
// engine: the user's row points at a temporary folder that holds the sync
// folder, the store and sync-engine state are fresh, a recording UI bridge
// is installed, and `mirror()` brings the double's tree into the database
// and the sync folder as a completed first sync leaves them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/database.h"
#include "support/recording_bridge.h"
#include "support/service_double.h"

namespace orvacloud::testing {

class SyncTest : public AccountClientTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path holder() const { return app_files().parent_path() / "home"; }
    // The sync folder (its name fixed by the user's first name and id).
    std::filesystem::path sync_root() const;
    std::string root_key() const { return root_key_; }

    void set_selective(bool selective, bool root_files);
    // Seeds the drive, then stores the whole tree as a finished first sync
    // does (folders created, file contents written, cursor at the tree's
    // date).
    void mirror(const Json& items);
    // The stored cursor date.
    std::optional<std::string> cursor() const;
    Json phase() const;
    // One delta run as the schedulers make it.
    void run_delta(bool tray = true);

    database::Value col(const std::string& key, const std::string& column);
    std::string key_of(const std::string& path);
    // Pending download rows of the key.
    bool queued_for_download(const std::string& key);
    std::vector<std::string> differences(const std::vector<std::string>& ignore = {});

    std::shared_ptr<RecordingBridge> bridge_;
    std::string root_key_;
};

}  // namespace orvacloud::testing
