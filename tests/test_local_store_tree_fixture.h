// Fixture of the object tree tests: a fresh database with one user row, a
// sync folder in a temporary folder, a recording UI bridge and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_phase/app_phase.h"
#include "base/database.h"
#include "base/logger.h"
#include "base/ui_bridge.h"
#include "local_store/local_store.h"
#include "platform/secret_store.h"
#include "support/recording_bridge.h"
#include "support/temp_dir.h"

namespace orvacloud::testing {

// The last four characters, 9f3c, come back in the folder name that sync_root() spells out, so a
// change here needs the same change there.
inline constexpr const char* kUser = "0123456789abcdef0123456789ab9f3c";
inline constexpr const char* kRootKey = "ROOT";

// Tests derive from this and mix two ways of making rows: obj() builds the Json a listing would
// carry, for the code under test to store, while put_row() writes object_metadata directly and
// skips that code. SetUp leaves one user, not selective, and no object rows.
class TreeTest : public FreshEnvironment {
protected:
    void SetUp() override {
        FreshEnvironment::SetUp();
        platform::use_file_secret_store(true);
        app_phase::AppPhase::close_instance();
        local_store::reset_state();
        clear_tray_models();
        bridge_ = std::make_shared<orvacloud::testing::RecordingBridge>();
        ui_bridge::install(bridge_);
        memory_ = std::make_shared<logger::MemoryHandler>();
        logger::logger().add_handler(memory_);
        holder_ = tmp().path() / "home";
        std::filesystem::create_directories(holder_);
        // Must come after holder_ is set, since the user's row stores that path. It also makes the
        // first db() call, so db_ is already filled when a test body starts.
        add_user("Sunflowers");
    }
    void TearDown() override {
        logger::logger().remove_handler(memory_);
        ui_bridge::install(nullptr);
        app_phase::AppPhase::close_instance();
        local_store::reset_state();
        // Dropped before the base teardown, so that the fixture no longer holds the database
        // object while the environment is taken down.
        db_.reset();
        FreshEnvironment::TearDown();
    }

    // Taken once per test, so that fixture statements inside batch() do not
    // go through get_instance while the transaction holds the object.
    std::shared_ptr<DesktopDB> db() {
        if (!db_) db_ = DesktopDB::get_instance();
        return db_;
    }

    // A second call for kUser replaces the row, so settings changed earlier fall back to the
    // arguments given here.
    void add_user(const std::optional<std::string>& first_name, bool selective = false,
                  bool root_files = false) {
        db()->insert_query(
            "INSERT OR REPLACE INTO users(user_id, first_name, root_folder_key, is_selective_sync, "
            "sync_root_files, user_folder_path) VALUES(?,?,?,?,?,?)",
            {kUser, database::Value(first_name), kRootKey, selective ? 1 : 0, root_files ? 1 : 0,
             holder_.string()});
    }
    void set_selective(bool selective, bool root_files) {
        db()->update_query(
            "UPDATE users SET is_selective_sync=?, sync_root_files=? WHERE user_id=?",
            {selective ? 1 : 0, root_files ? 1 : 0, kUser});
    }
    void set_first_init(bool done) {
        app_phase::update_first_initialized_state(Json(done ? 1 : 0));
    }

    // The folder that holds the sync folder, and the sync folder itself.
    const std::filesystem::path& holder() const { return holder_; }
    // Written out rather than computed: the first eight letters of "Sunflowers" and the last four
    // characters of kUser. It holds only for the name SetUp stores, and calling it creates nothing
    // on disk.
    std::filesystem::path sync_root() const { return holder_ / "OC-Sunflowe-9f3c"; }

    // A ServerObject record.
    static Json obj(const std::string& key, const std::string& name, const std::string& type,
                    const std::optional<std::string>& parent, const std::string& status = "A") {
        Json o = Json::object();
        o["objectKey"] = key;
        o["objectName"] = name;
        o["objectType"] = type;
        o["parentObjectKey"] = parent ? Json(*parent) : Json(nullptr);
        o["status"] = status;
        o["mimeType"] = type == "FE" ? "application" : "folder";
        // Only files carry a size and a hash. The hash follows the key, so obj("A", ...) and
        // obj("B", ...) of type FE both have size 10 but differ in content, h-A against h-B; a
        // test that wants equal content must overwrite the hash.
        if (type == "FE") {
            o["sizeInBytes"] = 10;
            o["hash"] = "h-" + key;
        }
        o["shareKey"] = "s-" + key;
        return o;
    }
    static Json root_obj() { return obj(kRootKey, "ignored", "FU", std::nullopt); }

    // A row written straight into object_metadata (for query fixtures).
    void put_row(const std::string& key, const std::string& name, const std::string& type,
                 const std::optional<std::string>& parent, const std::optional<std::string>& path,
                 const std::string& status = "A", std::int64_t size = 0,
                 const std::optional<std::string>& hash = std::nullopt, int sync = 1) {
        // An existing row under the same key is replaced whole, so columns not listed here do not
        // keep their earlier values. is_folder follows from the type: 0 for FE, 1 for anything
        // else.
        db()->insert_query(
            "INSERT OR REPLACE INTO object_metadata(object_key, object_name, object_type, "
            "parent_key, path, status, size_in_bytes, file_hash, is_sync_enable, is_folder) "
            "VALUES(?,?,?,?,?,?,?,?,?,?)",
            {key, name, type, database::Value(parent), database::Value(path), status, size,
             database::Value(hash), sync, type != "FE" ? 1 : 0});
    }

    // Runs `body` in one transaction (fast fixtures of many rows).
    template <typename F>
    void batch(F body) {
        db()->transaction([&](DesktopDB&) { body(); });
    }

    // One column of a row of object_metadata; null when there is no row.
    database::Value col(const std::string& key, const std::string& column) {
        // A column name cannot be a bound parameter, so it is joined into the text; the key is
        // bound. A stored NULL and a missing row both come out as null, and has_row() tells them
        // apart.
        auto rows = db()->select_query(
            "SELECT " + column + " FROM object_metadata WHERE object_key = ?", {key});
        return rows.empty() ? database::Value() : rows[0][0];
    }
    bool has_row(const std::string& key) {
        return !db()->select_query("SELECT 1 FROM object_metadata WHERE object_key = ?", {key})
                    .empty();
    }

    // Plain substring match over the lines captured since SetUp. Counts therefore add up during a
    // test, and one that checks a single step compares log_count() before and after it.
    std::vector<std::string> log_lines(const std::string& needle) const {
        std::vector<std::string> out;
        for (auto& l : memory_->lines())
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    std::size_t log_count(const std::string& needle) const { return log_lines(needle).size(); }

    // Returns a copy made under the lock, so a test can go through it while the models change.
    std::vector<Json> display_data() {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        return m.display_data;
    }

    std::shared_ptr<DesktopDB> db_;
    std::shared_ptr<orvacloud::testing::RecordingBridge> bridge_;
    std::shared_ptr<logger::MemoryHandler> memory_;
    std::filesystem::path holder_;
};

}  // namespace orvacloud::testing
