// The listing ingests: service objects become object_metadata rows with
// their local folder, sync flag and long-path status.
#include <unordered_map>

#include "app_phase.h"
#include "base/logger.h"
#include "local_store/detail.h"
#include "local_store/records.h"
#include "local_store/tree_detail.h"
#include "utils.h"

namespace orvacloud::local_store {

namespace fs = std::filesystem;

namespace detail {

std::string subtree_keys_sql(std::string_view anchor) {
    return subtree_cte("object_metadata", "child_data", "object_key=" + std::string(anchor)) +
           "SELECT object_key FROM child_data";
}

Value json_value(const Json& record, std::string_view key) {
    if (!record.is_object()) throw StoreError("a service object is not a JSON object");
    auto it = record.find(key);
    if (it == record.end()) return Value();
    return json_to_value(*it);
}

UserSettings read_user_settings(const std::string& user_id) {
    auto rows = fetch_user_data(user_id);
    if (!rows) throw StoreError("the user row could not be read");
    if (rows->empty()) throw StoreError("no user row for the signed-in user");
    const Row& r = rows->front();
    if (r.size() < 23) throw StoreError("the user row has too few columns");
    return UserSettings{r[6].as_text(), r[21], r[22]};
}

bool first_init_complete() {
    // get_app_phase never fails: its fallback record has the flag 0.
    return truthy(app_phase::get_app_phase().value("firstInitComp", Json()));
}

}  // namespace detail

namespace {

using detail::json_value;

const char* const kInsert31 =
    " INSERT OR REPLACE INTO object_metadata(object_name, object_key, mime_type, mime_sub_type, "
    "object_type, source_name, status, storage_id, readonly, hidden, locked, created_date, "
    "created_date_ms, modified_date, modified_date_ms, parent_key, version, is_folder, "
    "is_board_file, path, url, size_in_bytes, image_transcode_url, play_back_url, "
    "last_updated_date, file_created_date, latitude, longitude, file_hash, share_key, "
    "is_sync_enable) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ";

const char* const kInsert29 =
    "INSERT OR REPLACE INTO object_metadata(object_name, object_key, mime_type, mime_sub_type, "
    "object_type, source_name, status, storage_id, readonly, hidden, locked, created_date, "
    "created_date_ms, modified_date, modified_date_ms, parent_key, version, is_folder, "
    "is_board_file, path, url, size_in_bytes, image_transcode_url, play_back_url, "
    "last_updated_date, file_created_date, latitude, longitude, file_hash) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ";

bool is_folder_type(const Value& type) {
    return type.is_text() && (type.as_text() == "FU" || type.as_text() == "FR");
}

bool is_removed(const Value& status) {
    return status.is_text() && (status.as_text() == "T" || status.as_text() == "D");
}

// The first 29 columns (through file_hash); the 31-column form adds
// share_key and is_sync_enable.
Row object_row(const Json& o, Value name, Value status, Value path, bool with_share_and_flag,
               Value sync_flag) {
    const Value type = json_value(o, "objectType");
    const Value undated = json_value(o, "");
    Row row;
    row.reserve(31);
    row.push_back(std::move(name));
    row.push_back(json_value(o, "objectKey"));
    row.push_back(json_value(o, "mimeType"));
    row.push_back(json_value(o, "mimeSubType"));
    row.push_back(type);
    row.push_back(json_value(o, "sourceName"));
    row.push_back(std::move(status));
    row.push_back(json_value(o, "storageId"));
    row.push_back(json_value(o, "isReadonly"));
    row.push_back(json_value(o, "isHidden"));
    row.push_back(json_value(o, "isLocked"));
    row.push_back(undated);
    row.push_back(json_value(o, "createdDate"));
    row.push_back(undated);
    row.push_back(json_value(o, "lastModifiedDate"));
    row.push_back(json_value(o, "parentObjectKey"));
    row.push_back(json_value(o, "version"));
    row.push_back(Value(is_folder_type(type)));
    row.push_back(json_value(o, "isBoardFile"));
    row.push_back(std::move(path));
    row.push_back(json_value(o, "url"));
    row.push_back(json_value(o, "sizeInBytes"));
    row.push_back(json_value(o, "imageTranscodeUrl"));
    row.push_back(json_value(o, "playbackUrl"));
    row.push_back(json_value(o, "lastUpdatedDate"));
    row.push_back(json_value(o, "fileCreatedDate"));
    row.push_back(json_value(o, "latitude"));
    row.push_back(json_value(o, "longitude"));
    row.push_back(json_value(o, "hash"));
    if (with_share_and_flag) {
        row.push_back(json_value(o, "shareKey"));
        row.push_back(std::move(sync_flag));
    }
    return row;
}

// Logs and refuses a service name that cannot be one element of a local path.
bool refuse_name(const Json& o, const Value& name) {
    if (name.is_text() && utils::is_safe_component(name.as_text())) return false;
    logger::logger().error("Refusing object " +
                               detail::quoted(json_value(o, "objectKey").as_text()) +
                               " from the service: its name " + detail::quoted(name.as_text()) +
                               " cannot be a file or folder name in the sync folder",
                           &log_params);
    return true;
}

// Places objects under the local folders of a folder map, extending the map
// with the folders it places.
class Placer {
public:
    enum class Outcome { placed, pending, skipped, refused };

    Placer(const detail::UserSettings& user, DirectoryMap& map, bool read_existing_flag)
        : user_(user), map_(map), read_existing_flag_(read_existing_flag) {
        sync_root_ = detail::sync_root_path(map_, user_.root_folder_key);
    }

    const std::optional<fs::path>& sync_root() const { return sync_root_; }

    // An object other than the user's root folder.  `row` gets the
    // 31-column row when the result is `placed`.
    Outcome place(const Json& o, Row& row) {
        const Value status = json_value(o, "status");
        if (is_removed(status)) return Outcome::skipped;
        const Value name = json_value(o, "objectName");
        const Value parent_key = json_value(o, "parentObjectKey");
        const Value type = json_value(o, "objectType");
        if (parent_key.is_null()) {
            // Not the root, yet without a parent: stored without a local place.
            if (refuse_name(o, name)) return Outcome::refused;
            row = object_row(o, name, status, Value(), true, Value());
            return Outcome::placed;
        }
        const DirectoryEntry* parent = map_.find(parent_key.as_text());
        if (parent == nullptr || !parent->folderPath) return Outcome::pending;
        if (refuse_name(o, name)) return Outcome::refused;
        const std::string local_folder = utils::join_path(*parent->folderPath, parent->folderName);
        if (!inside_sync_root(*parent, local_folder)) {
            logger::logger().error("Refusing object " +
                                       detail::quoted(json_value(o, "objectKey").as_text()) +
                                       ": its folder lies outside the sync folder",
                                   &log_params);
            return Outcome::refused;
        }
        const std::string type_text = type.as_text();
        Value flag;
        if (parent->objectKey == user_.root_folder_key) {
            if (type_text == "FE" && user_.sync_root_files.truthy()) {
                flag = Value(1);
            } else if (read_existing_flag_ && type_text == "FR" &&
                       user_.is_selective_sync.as_int() == 1) {
                auto existing = fetch_object_details(local_folder, name.as_text());
                if (!existing) throw StoreError("the stored folder row could not be read");
                if (existing->contains("is_sync_enable")) {
                    flag = json_value(*existing, "is_sync_enable");
                }
            } else {
                flag = Value(0);
            }
        } else {
            flag = parent->is_sync_enable;
        }
        const std::string full = utils::join_path(local_folder, name.as_text());
        Value local_status = utils::char_length(full) > kMaxLocalPathChars ? Value("I") : status;
        if (type_text == "FR") {
            DirectoryEntry e;
            e.objectKey = json_value(o, "objectKey").as_text();
            e.parentKey = parent_key;
            e.folderPath = local_folder;
            e.folderName = name.as_text();
            e.is_sync_enable = flag;
            inside_[e.objectKey] = true;  // a checked name under a checked folder
            map_.put(std::move(e));
        }
        row = object_row(o, name, std::move(local_status), Value(local_folder), true,
                         std::move(flag));
        return Outcome::placed;
    }

private:
    bool inside_sync_root(const DirectoryEntry& parent, const std::string& local_folder) {
        auto it = inside_.find(parent.objectKey);
        if (it != inside_.end()) return it->second;
        bool ok = sync_root_ && utils::is_within(*sync_root_, local_folder);
        inside_[parent.objectKey] = ok;
        return ok;
    }

    const detail::UserSettings& user_;
    DirectoryMap& map_;
    bool read_existing_flag_;
    std::optional<fs::path> sync_root_;
    std::unordered_map<std::string, bool> inside_;
};

detail::FolderPass listing_folder_pass(const detail::UserSettings& user, bool first_init,
                                       const std::optional<fs::path>& sync_root) {
    detail::FolderPass pass;
    pass.selective = user.is_selective_sync.truthy();
    pass.first_init = first_init;
    pass.sync_root = sync_root;
    for (const auto& p : state().cached_deleted_events.snapshot())
        if (!p.empty()) pass.skip_below.insert(utils::normalised_path(p));
    pass.log_skips = true;
    return pass;
}

}  // namespace

void store_object_details(const std::string& user_id, const std::vector<Json>& objects_list,
                          bool orvacloud_tray, std::mutex* mutex) {
    const detail::UserSettings user = detail::read_user_settings(user_id);
    const bool first_init = detail::first_init_complete();
    auto map = load_directory_data(user_id);
    if (!map) throw StoreError("the folder map could not be loaded");
    Placer placer(user, *map, true);
    auto db = DesktopDB::get_instance();

    std::vector<database::Params> values;
    std::vector<Json> set_aside;
    for (std::size_t start = 0; start < objects_list.size();) {
        values.clear();
        const std::size_t length = std::min(kIngestSlice, objects_list.size() - start);
        for (std::size_t i = start; i < start + length; ++i) {
            const Json& o = objects_list[i];
            if (json_value(o, "objectType").as_text() == "FU") {
                if (is_removed(json_value(o, "status"))) continue;
                auto folder = get_root_folder_path(user_id);
                Value path = folder.ok() && folder->has_value() ? Value(**folder) : Value();
                values.push_back(object_row(o, Value(sync_folder_name(user_id)),
                                            json_value(o, "status"), std::move(path), true,
                                            Value(0)));
                continue;
            }
            Row row;
            switch (placer.place(o, row)) {
                case Placer::Outcome::placed:
                    values.push_back(std::move(row));
                    break;
                case Placer::Outcome::pending:
                    set_aside.push_back(o);
                    break;
                default:
                    break;
            }
        }
        start += length;
        logger::logger().info("inserting objects into db-" + std::to_string(values.size()));
        db->insertmany_query(kInsert31, values);
        if (values.size() < kIngestSlice) logger::logger().info("objects fetched less than 5000");
    }
    // Appended in one step, after the rows of their slices are written.
    if (!set_aside.empty()) state().pending_objects.append_all(set_aside);

    detail::FolderPass pass = listing_folder_pass(user, first_init, placer.sync_root());
    pass.console_line = true;
    pass.tray = orvacloud_tray;
    pass.mutex = mutex;
    detail::run_folder_pass(*map, pass);

    if (!state().pending_objects.empty())
        process_pending_object_details(user_id, state().pending_objects);
}

PendingPassResult process_pending_object_details(const std::string& user_id,
                                                 PendingObjects& pending_objects_list) {
    const detail::UserSettings user = detail::read_user_settings(user_id);
    auto map = load_directory_data(user_id);
    if (!map) throw StoreError("the folder map could not be loaded");
    const bool first_init = detail::first_init_complete();

    PendingPassResult result;
    std::vector<Json> taken = pending_objects_list.take_all();
    std::vector<Json> still_pending;
    try {
        Placer placer(user, *map, false);
        auto db = DesktopDB::get_instance();
        std::vector<database::Params> values;
        for (std::size_t start = 0; start < taken.size();) {
            values.clear();
            const std::size_t length = std::min(kIngestSlice, taken.size() - start);
            for (std::size_t i = start; i < start + length; ++i) {
                Row row;
                switch (placer.place(taken[i], row)) {
                    case Placer::Outcome::placed:
                        values.push_back(std::move(row));
                        break;
                    case Placer::Outcome::pending:
                        still_pending.push_back(taken[i]);
                        break;
                    default:
                        ++result.dropped;
                        break;
                }
            }
            start += length;
            db->insertmany_query(kInsert31, values);
            result.placed += values.size();
        }
        detail::FolderPass pass = listing_folder_pass(user, first_init, placer.sync_root());
        // A folder that cannot be created is logged and left for the next
        // pass: one blocked path must not fail every later listing ingest.
        detail::run_folder_pass(*map, pass);
    } catch (...) {
        pending_objects_list.append_all(taken);
        throw;
    }
    result.still_pending = still_pending.size();
    if (!still_pending.empty()) {
        pending_objects_list.append_all(still_pending);
        logger::logger().info(
            std::to_string(still_pending.size()) + " objects still wait for their parent folder",
            &log_params);
    }
    return result;
}

void store_initial_object_details(const std::string& user_id,
                                  const std::vector<Json>& objects_list) {
    std::vector<database::Params> values;
    for (std::size_t start = 0; start < objects_list.size();) {
        values.clear();
        const std::size_t length = std::min(kIngestSlice, objects_list.size() - start);
        for (std::size_t i = start; i < start + length; ++i) {
            const Json& o = objects_list[i];
            const Value status = json_value(o, "status");
            if (is_removed(status)) continue;
            if (json_value(o, "objectType").as_text() == "FU") {
                auto folder = get_root_folder_path(user_id);
                Value path = folder.ok() && folder->has_value() ? Value(**folder) : Value();
                values.push_back(object_row(o, Value(sync_folder_name(user_id)), status,
                                            std::move(path), false, Value()));
                continue;
            }
            const Value name = json_value(o, "objectName");
            if (refuse_name(o, name)) continue;
            values.push_back(object_row(o, name, status, Value(), false, Value()));
        }
        start += length;
        DesktopDB::get_instance()->insertmany_query(kInsert29, values);
    }
}

void store_object_record(const Value& is_sync_enable, bool is_dir,
                         const std::optional<std::string>& path,
                         const std::optional<std::string>& hash, const Json& object_details) {
    const Json& o = object_details;
    database::Params p{json_value(o, "objectName"),
                       json_value(o, "objectKey"),
                       json_value(o, "mimeType"),
                       json_value(o, "mimeSubType"),
                       json_value(o, "objectType"),
                       json_value(o, "sourceName"),
                       json_value(o, "status"),
                       json_value(o, "storageId"),
                       json_value(o, "isReadonly"),
                       json_value(o, "isHidden"),
                       json_value(o, "isLocked"),
                       Value(),
                       json_value(o, "createdDate"),
                       Value(),
                       json_value(o, "lastModifiedDate"),
                       json_value(o, "parentObjectKey"),
                       json_value(o, "version"),
                       Value(is_dir),
                       json_value(o, "isBoardFile"),
                       Value(path),
                       json_value(o, "url"),
                       json_value(o, "sizeInBytes"),
                       json_value(o, "imageTranscodeUrl"),
                       json_value(o, "playbackUrl"),
                       json_value(o, "lastUpdatedDate"),
                       json_value(o, "fileCreatedDate"),
                       json_value(o, "latitude"),
                       json_value(o, "longitude"),
                       Value(hash),
                       is_sync_enable};
    DesktopDB::get_instance()->insert_query(
        " INSERT OR REPLACE INTO object_metadata(object_name, object_key, mime_type, "
        "mime_sub_type, object_type, source_name, status, storage_id, readonly, hidden, locked, "
        "created_date, created_date_ms, modified_date, modified_date_ms, parent_key, version, "
        "is_folder, is_board_file, path, url, size_in_bytes, image_transcode_url, play_back_url, "
        "last_updated_date, file_created_date, latitude, longitude, file_hash, is_sync_enable) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ",
        p);
    logger::logger().info("object record inserted for hash: " + hash.value_or("None") + " ",
                          &log_params);
}

}  // namespace orvacloud::local_store
