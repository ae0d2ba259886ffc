/*
 * Drives the real watcher, change processor, upload worker and download worker against the service
 * double, one after another and without the schedulers. `sync_up` turns local changes into queued
 * events and works both queues off; `sync_down` lets a delta run queue downloads and then fetches
 * them. Each upward worker runs on its own thread under a time limit, with the shared `suspend`
 * flag as the means to stop it. The remaining helpers compare the records with the disk in both
 * directions.
 */
#include "support/whole_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "change_event_handler/change_event_handler.h"
#include "local_store/local_store.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "sync_engine/download_worker.h"
#include "sync_engine/state.h"
#include "upload_event_worker/pacing.h"
#include "upload_event_worker/worker.h"
#include "utils/files.h"
#include "watcher/watcher.h"

namespace orvacloud::testing {

namespace fs = std::filesystem;
using database::DesktopDB;

void WholeSyncTest::SetUp() {
    SyncTest::SetUp();
    fs::create_directories(app_files() / "temp");
    // The working folders lie beside the sync folder, not in it, so their contents stay out of the
    // walks over `sync_root()`.
    fs::create_directories(app_files() / "watcher");
    initialize::set_config_key("downloadPath", (app_files() / "temp").string());
    initialize::set_config_key("watcherFilePath", (app_files() / "watcher").string());
    watcher::reset_state();
    change_event_handler::reset_state();
    // Pauses in the change processor return at once and its alerts go nowhere, so a test neither
    // waits nor raises anything on the desktop.
    change_event_handler::set_sleep([](double) {});
    change_event_handler::set_finder_alert([](const std::string&) {});
    upload_event_worker::set_retry_delay(std::chrono::milliseconds(5));
    auto& ts = initialize::thread_state();
    ts.network_pause = false;
    ts.suspend_upload = false;
}

// The watcher is stopped before its state is reset, and the replaced hooks are put back before the
// base fixture goes.
void WholeSyncTest::TearDown() {
    watcher::stop_orvacloud_watcher();
    watcher::reset_state();
    change_event_handler::set_sleep(nullptr);
    change_event_handler::set_finder_alert(nullptr);
    change_event_handler::reset_state();
    upload_event_worker::set_retry_delay(std::chrono::milliseconds(0));
    utils::set_open_probe(nullptr);
    SyncTest::TearDown();
}

// `mirror` alone leaves the watcher without a snapshot; the upward pass takes it, and the requests
// of that pass are then forgotten.
void WholeSyncTest::synced(const Json& items) {
    mirror(items);
    sync_up();
    double_->clear_requests();
}

void WholeSyncTest::sync_down() {
    // Must come first: it fills the queue that the download worker empties.
    run_delta();
    sync_engine::download_objects(user_, false, false);
}

namespace {

// Runs `worker` on its own thread; when it has not ended by itself within
// `limit`, `suspend` stops it.  True when it ended by itself.
bool ends_by_itself(const std::function<void()>& worker, std::chrono::seconds limit) {
    std::atomic<bool> ended{false};
    std::thread pass([&] {
        worker();
        ended = true;
    });
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Read once, before `suspend` is raised: a worker that stops because of the flag sets `ended`
    // too and would otherwise pass for one that ended by itself.
    const bool by_itself = ended;
    if (!by_itself) initialize::thread_state().suspend = true;
    // The flag is lowered only after the join, or a slow worker might miss it and run on. The join
    // also keeps `ended` and `worker` alive for as long as the thread uses them.
    pass.join();
    initialize::thread_state().suspend = false;
    return by_itself;
}

}  // namespace

void WholeSyncTest::sync_up(std::chrono::seconds limit) {
    local_store::cache_object_metadata();
    // Started and stopped straight away, since what is wanted is the comparison with the snapshot,
    // not live events.
    watcher::start_orvacloud_watcher(user_);
    watcher::stop_orvacloud_watcher();
    auto& mutex = sync_engine::state().mutex;
    // One pass may leave events for another, so the pair repeats until both queues are empty, at
    // most five times. The checks after the loop fail the test if five rounds were not enough.
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(ends_by_itself(
            [&] { change_event_handler::process_nms_events(user_, "Test", mutex); }, limit))
            << "the change processor did not end";
        ASSERT_TRUE(ends_by_itself(
            [&] { upload_event_worker::process_upload_events(user_, mutex); }, limit))
            << "the upload worker did not end";
        if (rows_of("SELECT count(*) FROM nms_events") == 0 &&
            rows_of("SELECT count(*) FROM upload_events") == 0) {
            break;
        }
    }
    EXPECT_EQ(rows_of("SELECT count(*) FROM nms_events"), 0);
    EXPECT_EQ(rows_of("SELECT count(*) FROM upload_events"), 0);
}

void WholeSyncTest::sync_both() {
    sync_up();
    sync_down();
    sync_up();
}

// `at` throws when nothing is returned, so the statement must yield a row, as `count(*)` does even
// on an empty table.
std::int64_t WholeSyncTest::rows_of(const std::string& sql) {
    return DesktopDB::get_instance()->select_query(sql).at(0).at(0).as_int();
}

std::vector<std::string> WholeSyncTest::record_mismatches() {
    std::vector<std::string> out;
    std::set<std::string> recorded;
    const auto rows = DesktopDB::get_instance()->select_query(
        "SELECT path, object_name, object_type, size_in_bytes, file_hash FROM object_metadata "
        "WHERE status='A' AND object_type IN ('FR', 'FE')");
    for (const auto& r : rows) {
        // Without a folder or a name there is no path to look up, so such a record is passed over.
        if (r[0].is_null() || r[1].is_null()) continue;
        const std::string full = utils::join_path(r[0].as_text(), r[1].as_text());
        recorded.insert(full);
        std::error_code ec;
        if (r[2].as_text() == "FR") {
            if (!fs::is_directory(full, ec)) out.push_back("folder missing: " + full);
            continue;
        }
        // The size is compared before the hash: a file of 5 bytes recorded with 6 is reported
        // without being read.
        if (!fs::is_regular_file(full, ec)) {
            out.push_back("file missing: " + full);
        } else if (static_cast<std::int64_t>(fs::file_size(full, ec)) != r[3].opt_int() ||
                   utils::get_file_hash(full) != r[4].opt_text()) {
            out.push_back("file differs from its record: " + full);
        }
    }
    std::error_code ec;
    // The reverse direction, folders included. Paths are matched as text, so `join_path` must
    // spell a path just as the iterator does. The error code keeps the walk from throwing and ends
    // it at the first error.
    for (fs::recursive_directory_iterator it(sync_root(), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!recorded.count(it->path().string()))
            out.push_back("no record: " + it->path().string());
    }
    return out;
}

// Judges by the file name alone, at any depth, and does not look at contents.
std::vector<std::string> WholeSyncTest::temporaries() {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(sync_root(), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (local_store::is_same_content_copy(it->path().filename().string()))
            out.push_back(it->path().string());
    }
    return out;
}

}  // namespace orvacloud::testing
