/*
 * Puts a signed-in user, a database and a sync folder into a known state, and gives sync tests
 * helpers to drive the engine and look at the outcome. Setup resets the store and engine before it
 * signs in, then writes the root key and holder folder into the user's row. `mirror` pages the
 * double's tree into the database, writes the same tree to disk and stores its date as the cursor,
 * which `run_delta` later hands to the engine. Tests then compare the folder with the double
 * through `differences`, or read single rows.
 */
#include "support/sync_env.h"

#include <gtest/gtest.h>

#include "app_phase/app_phase.h"
#include "base/ui_bridge.h"
#include "local_store/local_store.h"
#include "orvacloud_services/nms_listing.h"
#include "shared_state/state.h"
#include "sync_engine/delta.h"
#include "sync_engine/disk_ops.h"
#include "sync_engine/state.h"
#include "utils/files.h"

namespace orvacloud::testing {

namespace fs = std::filesystem;

void SyncTest::SetUp() {
    AccountClientTest::SetUp();
    local_store::reset_state();
    sync_engine::reset_state();
    sync_engine::set_delta_hooks({});
    initialize::thread_state().suspend = false;
    sign_in(user_);  // the store's reset forgot the session
    initialize::thread_state().manual_pause = false;
    clear_tray_models();
    bridge_ = std::make_shared<RecordingBridge>();
    ui_bridge::install(bridge_);
    fs::create_directories(holder());
    root_key_ = double_->tree(user_)["rootKey"].get<std::string>();
    database::DesktopDB::get_instance()->update_query(
        "UPDATE users SET root_folder_key=?, user_folder_path=?, is_selective_sync=0, "
        "sync_root_files=0 WHERE user_id=?",
        {root_key_, holder().string(), user_});
    // Dropped here so that the login state below is written through an instance bound to the
    // database just prepared.
    app_phase::AppPhase::close_instance();
    // The record names the signed-in user, as a sign-in leaves it.
    app_phase::set_user_login_state(app_phase::StateEnum::logged_in, user_,
                                    tokens_["accessToken"].get<std::string>(),
                                    tokens_["refreshToken"].get<std::string>());
}

// Hooks, the disk fault and the bridge are process-wide, so they are cleared here lest the next
// test in the process inherit them. The base teardown comes last, as its setup came first.
void SyncTest::TearDown() {
    sync_engine::set_delta_hooks({});
    sync_engine::set_disk_fault(nullptr);
    initialize::thread_state().suspend = false;
    ui_bridge::install(nullptr);
    local_store::reset_state();
    sync_engine::reset_state();
    app_phase::AppPhase::close_instance();
    AccountClientTest::TearDown();
}

fs::path SyncTest::sync_root() const { return holder() / local_store::sync_folder_name(user_); }

void SyncTest::set_selective(bool selective, bool root_files) {
    database::DesktopDB::get_instance()->update_query(
        "UPDATE users SET is_selective_sync=?, sync_root_files=? WHERE user_id=?",
        {selective ? 1 : 0, root_files ? 1 : 0, user_});
}

// An empty `items` seeds nothing and mirrors what the double already holds. The ASSERTs return
// from this function alone, so after a failed listing the calling test goes on with a partly
// filled store.
void SyncTest::mirror(const Json& items) {
    if (!items.empty()) double_->seed(user_, items);
    app_phase::update_first_initialized_state(Json(1));
    // Two separate listings are stored: type W is asked for with the root key in front, type F
    // with the type alone.
    for (const char* type : {"W", "F"}) {
        std::vector<std::pair<std::string, std::string>> q = {{"type", type}};
        if (std::string(type) == "W") q.insert(q.begin(), {"objectKey", root_key_});
        auto url = nms::listing_url("nmsFullSyncAPI", q);
        ASSERT_TRUE(url);
        // Follows the pages until one carries no string as `nextLink`; each page's objects are
        // stored before the next is requested.
        while (true) {
            auto [code, page] = nms::orvacloud_initial_sync(user_, *url);
            ASSERT_EQ(code, ReturnCode::success) << ::testing::PrintToString(log_lines());
            local_store::store_object_details(user_, page["objects"].get<std::vector<Json>>());
            if (!page["nextLink"].is_string()) break;
            url = nms::next_page_url(page["nextLink"].get<std::string>());
            ASSERT_TRUE(url);
        }
    }
    const Json tree = double_->tree(user_);
    // `write_file` creates the parents of the files it writes, but a folder without files would
    // never appear on disk without this pass.
    for (const auto& o : tree["objects"]) {
        const fs::path local = sync_root() / o["path"].get<std::string>();
        if (o["objectType"] == "FR") fs::create_directories(local);
    }
    for (const auto& o : tree["objects"]) {
        if (o["objectType"] != "FE") continue;
        const std::string path = o["path"].get<std::string>();
        write_file(sync_root() / path, double_->content(user_, path));
    }
    // The file contents are already in place, so the download rows made here are marked done at
    // once. Otherwise `queued_for_download` would report files that no delta run had queued.
    local_store::store_object_download(false);
    database::DesktopDB::get_instance()->update_query("UPDATE object_download SET is_downloaded=1");
    local_store::cache_object_metadata();
    // The date is stored as compact JSON text, so a numeric date 1700 goes in as the text 1700.
    app_phase::set_app_phase(app_phase::StateEnum::delta_sync_end, 0,
                             dump_compact(tree["lastSyncDate"]));
    // Forgets the listing requests made above, so that a test sees just the requests it causes
    // itself.
    double_->clear_requests();
}

Json SyncTest::phase() const { return app_phase::get_app_phase(); }

// Takes the date as text or as a number and gives both back as text; any other value, null
// included, means no cursor.
std::optional<std::string> SyncTest::cursor() const {
    const Json p = phase();
    const Json& d = p["lastSyncDate"];
    if (d.is_string()) return d.get<std::string>();
    if (d.is_number()) return dump_compact(d);
    return std::nullopt;
}

// The user's row and the cursor are read anew for each run, so a preceding `set_selective` and the
// cursor left by an earlier run take effect.
void SyncTest::run_delta(bool tray) {
    auto rows = local_store::fetch_user_data(user_);
    ASSERT_TRUE(rows);
    sync_engine::fetch_delta_objects(user_, *rows, cursor(), tray);
}

// A placeholder can bind a value but not a column name, so `column` is pasted into the statement
// and must be a plain column name. A key without a row gives a default value instead of a failure.
database::Value SyncTest::col(const std::string& key, const std::string& column) {
    auto rows = database::DesktopDB::get_instance()->select_query(
        "SELECT " + column + " FROM object_metadata WHERE object_key=?", {key});
    return rows.empty() ? database::Value() : rows[0][0];
}

// Asks the double, not the database, and gives an empty string when the double has no object at
// the path.
std::string SyncTest::key_of(const std::string& path) {
    Json o = double_->object_at(user_, path);
    return o.is_object() ? o["objectKey"].get<std::string>() : "";
}

bool SyncTest::queued_for_download(const std::string& key) {
    return !database::DesktopDB::get_instance()
                ->select_query(
                    "SELECT 1 FROM object_download WHERE object_key=? AND is_downloaded=0", {key})
                .empty();
}

std::vector<std::string> SyncTest::differences(const std::vector<std::string>& ignore) {
    return tree_differences(sync_root(), double_->tree(user_), ignore);
}

}  // namespace orvacloud::testing
