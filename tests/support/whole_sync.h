// Whole syncs in both directions against the service double on a real
// temporary sync folder: a mirrored tree with the watcher's snapshot taken,
// then `sync_down()` (a delta run and the download worker) and `sync_up()`
// (the watcher's comparison with its snapshot, the change processor and
// the upload worker until both queues are empty).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/sync_env.h"

namespace orvacloud::testing {

class WholeSyncTest : public SyncTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Seeds and mirrors `items`, then records the watcher's snapshot of the
    // sync folder: the state of a finished sync.
    void synced(const Json& items);
    // A delta run, then the download worker until its queue is empty.
    void sync_down();
    // Local changes made since the last snapshot reach the queues, then the
    // change processor and the upload worker run until both queues are
    // empty.  Fails the test when a worker does not end within `limit`.
    void sync_up(std::chrono::seconds limit = std::chrono::seconds(30));
    // sync_up, then sync_down, then sync_up again (what follows a local
    // change in a running client, the service's echo included).
    void sync_both();

    // Active records whose item is missing on disk or differs from its
    // record, and files on disk without a record (one line each).
    std::vector<std::string> record_mismatches();
    // The client's temporary files left anywhere in the sync folder.
    std::vector<std::string> temporaries();
    std::filesystem::path at(const std::string& rel) const { return sync_root() / rel; }
    std::int64_t rows_of(const std::string& sql);
};

}  // namespace orvacloud::testing
