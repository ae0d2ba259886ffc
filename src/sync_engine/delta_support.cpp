// Helpers of the delta run: record lookups, the batched store, activity
// rows, the profile and tray header, and the end of a complete run.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>

#include "app_phase/app_phase.h"
#include "base/common.h"
#include "base/logger.h"
#include "base/screen_ids.h"
#include "base/ui_bridge.h"
#include "initialize/initialize.h"
#include "local_store/local_store.h"
#include "orvacloud_services/download.h"
#include "orvacloud_services/login.h"
#include "platform/atomic_file.h"
#include "platform/platform.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "sync_engine/delta_internal.h"
#include "sync_engine/disk_guard.h"
#include "sync_engine/helpers.h"
#include "sync_engine/state.h"
#include "utils/files.h"
#include "watcher/watcher.h"

namespace orvacloud::sync_engine::delta_detail {

namespace tray_ids = screen_ids::tray;

namespace fs = std::filesystem;

namespace {

void set_widget(const std::string& widget, const std::string& attribute, const Json& value) {
    ui_bridge::bridge()->create_graphics(kTray, widget, attribute, value);
}

// First character upper case, the others lower case (ASCII letters; other
// characters stay as they are).
std::string capitalised(const std::string& text) {
    std::string out = text;
    bool first = true;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) c = static_cast<char>(first ? std::toupper(u) : std::tolower(u));
        first = false;
    }
    return out;
}

std::string upper(std::string text) {
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) c = static_cast<char>(std::toupper(u));
    }
    return text;
}

// Whether the file starts like an image the panel can show.
bool looks_like_image(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char head[12] = {};
    in.read(head, sizeof head);
    const auto n = in.gcount();
    const std::string h(head, static_cast<std::size_t>(n));
    return h.rfind("\x89PNG\r\n\x1a\n", 0) == 0 || h.rfind("\xff\xd8\xff", 0) == 0 ||
           h.rfind("GIF8", 0) == 0 || h.rfind("BM", 0) == 0 ||
           (n >= 12 && h.rfind("RIFF", 0) == 0 && h.substr(8, 4) == "WEBP");
}

// The signed-in user's picture lives in the application folder, never in
// the sync folder (where it would clash with the user's own files).
fs::path profile_pic_path() {
    if (auto folder = initialize::config_text("appFilesPath"); folder && !folder->empty()) {
        return fs::path(*folder) / "profile.png";
    }
    return platform::app_folder() / "profile.png";
}

std::optional<std::string> opt_field(const Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

const Json* member_of(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    // A listed object has a dozen members, read many times each: a walk
    // that compares the lengths first beats the library's search, which
    // compares every name whole.
    for (const auto& [name, value] : obj.get_ref<const Json::object_t&>()) {
        if (name.size() == key.size() && std::memcmp(name.data(), key.data(), key.size()) == 0) {
            return &value;
        }
    }
    return nullptr;
}

std::optional<std::string> text_of(const Json& obj, const char* key) {
    const Json* it = member_of(obj, key);
    if (!it || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get_ref<const std::string&>();
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::int64_t> int_of(const Json& obj, const char* key) {
    const Json* it = member_of(obj, key);
    if (!it) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number()) return static_cast<std::int64_t>(it->get<double>());
    if (it->is_string()) {
        try {
            const auto& text = it->get_ref<const std::string&>();
            std::size_t used = 0;
            auto v = std::stoll(text, &used);
            if (used == text.size()) return v;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

std::optional<CachedObject> record_of(const std::string& object_key) {
    auto r = local_store::cached_db_object(object_key);
    if (!r) throw std::runtime_error("the record of " + object_key + " could not be read");
    return *r;
}

namespace {

std::uint64_t mirror_stamp(database::DesktopDB& db) {
    return db.own_change_stamp({TableEnum::object_metadata});
}

}  // namespace

void read_page_records(Run& run, const Json& objects) {
    run.page_records.clear();
    run.page_records_stamp.reset();
    run.page_keys.clear();
    run.page_files.clear();
    run.page_files_stamp.reset();
    run.page_files_read = false;
    std::vector<std::string>& keys = run.page_keys;
    for (const Json& obj : objects) {
        auto key = text_of(obj, "objectKey");
        if (key && !key->empty()) keys.push_back(std::move(*key));
    }
    if (keys.empty()) return;
    auto db = database::DesktopDB::get_instance();
    // Read before the records: a write that falls in between only makes the
    // records be read again.
    const std::uint64_t stamp = mirror_stamp(*db);
    auto found = local_store::cached_db_objects_of(keys);
    if (!found) return;
    for (const auto& key : keys) run.page_records.try_emplace(key);
    for (auto& [key, record] : *found) run.page_records[key] = std::move(record);
    run.page_records_stamp = stamp;
    run.page_records_db = db->serial();
}

std::optional<CachedObject> page_record_of(Run& run, const std::string& object_key) {
    if (run.page_records_stamp) {
        auto db = database::DesktopDB::get_instance();
        if (db->serial() == run.page_records_db && mirror_stamp(*db) == *run.page_records_stamp) {
            const auto it = run.page_records.find(object_key);
            if (it != run.page_records.end()) return it->second;
        } else {
            run.page_records.clear();
            run.page_records_stamp.reset();
        }
    }
    return record_of(object_key);
}

const local_store::RecordedFileState* page_file_of(Run& run, const std::string& object_key) {
    auto db = database::DesktopDB::get_instance();
    const auto stamp = [&db] {
        return db->own_change_stamp({TableEnum::object_metadata, TableEnum::object_download});
    };
    if (!run.page_files_read) {
        // Once a page: after a write the files are read one by one, as a
        // page of many moves would otherwise read the page again for each.
        run.page_files_read = true;
        if (run.page_keys.empty()) return nullptr;
        // Read before the files: a write that falls in between only makes
        // them be read again.
        const std::uint64_t before = stamp();
        auto found = local_store::recorded_file_states_of(run.page_keys);
        if (!found) return nullptr;
        run.page_files = std::move(*found);
        run.page_files_stamp = before;
        run.page_files_db = db->serial();
    }
    if (!run.page_files_stamp) return nullptr;
    if (db->serial() != run.page_files_db || stamp() != *run.page_files_stamp) {
        run.page_files.clear();
        run.page_files_stamp.reset();
        return nullptr;
    }
    const auto it = run.page_files.find(object_key);
    return it == run.page_files.end() ? nullptr : &it->second;
}

namespace {

std::optional<std::string> folder_path_of(const Run& run, const std::string& key, int depth) {
    if (!run.pending_keys.count(key)) {
        const auto record = record_of(key);
        if (!record || !record->path || !record->objectName) return std::nullopt;
        return utils::join_path(*record->path, *record->objectName);
    }
    if (depth > 64) return std::nullopt;
    for (auto it = run.create_object_list.rbegin(); it != run.create_object_list.rend(); ++it) {
        if (text_of(*it, "objectKey") != key) continue;
        const auto parent_key = text_of(*it, "parentObjectKey");
        const auto name = text_of(*it, "objectName");
        if (!parent_key || !name || !utils::is_safe_component(*name)) return std::nullopt;
        const auto above = folder_path_of(run, *parent_key, depth + 1);
        if (!above) return std::nullopt;
        return utils::join_path(*above, *name);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> recorded_folder_path(const Run& run, const std::string& key) {
    return folder_path_of(run, key, 0);
}

std::optional<std::string> existing_folder_path(Run& run, const std::string& key) {
    // A write to the mirror (a store, a move) may change any folder's path
    // and the folder pass makes folders: the paths are found again then.
    auto db = database::DesktopDB::get_instance();
    const std::uint64_t stamp = mirror_stamp(*db);
    if (run.folder_paths_stamp != stamp || run.folder_paths_db != db->serial()) {
        run.folder_paths.clear();
        run.folder_paths_stamp = stamp;
        run.folder_paths_db = db->serial();
    }
    if (const auto it = run.folder_paths.find(key); it != run.folder_paths.end()) return it->second;
    // A folder on the way swapped for a link leads elsewhere: the folder is
    // not here.
    auto path = folder_path_of(run, key, 0);
    if (path && !run.sync.holds_folder(*path)) path.reset();
    run.folder_paths.emplace(key, path);
    return path;
}

void queue_for_store(Run& run, const Json& obj) { queue_for_store(run, Json(obj)); }

void queue_for_store(Run& run, Json&& obj) {
    if (auto key = text_of(obj, "objectKey")) run.pending_keys.insert(std::move(*key));
    run.create_object_list.push_back(std::move(obj));
}

void queue_for_store(Run& run, const Json& obj, std::function<void()> records,
                     std::function<void()> disk, std::optional<std::string> old_download_of) {
    queue_for_store(run, obj);
    run.after_store.push_back({std::move(records), std::move(disk), std::move(old_download_of)});
}

void flush_store(Run& run) {
    if (run.create_object_list.empty()) return;
    // Taken out first: a store that fails leaves nothing to store again,
    // and its entries' later steps never run on records not written.
    std::vector<Json> entries = std::move(run.create_object_list);
    run.create_object_list.clear();
    run.pending_keys.clear();
    std::vector<Run::AfterStore> after = std::move(run.after_store);
    run.after_store.clear();
    std::vector<std::string> old_downloads;
    for (const auto& step : after) {
        if (step.old_download_of) old_downloads.push_back(*step.old_download_of);
    }
    // The store takes the entries' values over rather than copying them.
    // The old download rows go in the transaction of the first rows it
    // writes: one commit less than a transaction of their own.
    if (old_downloads.empty()) {
        local_store::store_object_details(run.user_id, std::move(entries), run.tray,
                                          &state().mutex);
    } else {
        local_store::store_object_details(
            run.user_id, std::move(entries), run.tray, &state().mutex, [&](database::DesktopDB&) {
                local_store::clear_modified_download_records(old_downloads);
            });
    }
    clear_json_list(entries);
    if (after.empty()) return;
    // One commit for the rows of every entry, not one each; a failure
    // undoes them all, as a stop right after the store would leave them.
    // Edits alone have none: no transaction is opened for nothing.
    if (std::any_of(after.begin(), after.end(), [](const auto& step) { return !!step.records; })) {
        database::DesktopDB::get_instance()->transaction([&](database::DesktopDB&) {
            for (auto& step : after) {
                if (step.records) step.records();
            }
        });
    }
    for (auto& step : after) {
        if (step.disk) step.disk();
    }
}

std::string short_folder_name(const std::string& folder) {
    std::string name = utils::last_component(folder);
    if (utils::char_length(name) > 15) name = utils::char_prefix(name, 15) + "...";
    return name;
}

void add_activity_row(const Run& run, const std::string& object_key, const std::string& name,
                      const std::string& icon_mime, const std::string& file_path,
                      const std::string& status_prefix, const std::string& folder_for_status) {
    (void)run;
    std::lock_guard lock(state().mutex);
    try {
        auto [glyph, color] = utils::get_file_icon(name, icon_mime);
        Json row = Json::object();
        row["object_key"] = object_key;
        row["file_icon"] = glyph;
        row["file_text"] = "[b]" + utils::escape_markup(name) + "[/b]";
        row["file_path"] = file_path;
        row["status_opacity"] = 1;
        row["status_disabled"] = false;
        row["file_status"] = status_prefix + "[b][color=#2D65CC][ref=<str>]" +
                             utils::escape_markup(short_folder_name(folder_for_status)) +
                             "[/ref][/color][/b]";
        row["file_color"] = Json::array({color[0], color[1], color[2], color[3]});
        ui_bridge::prepend_activity_row(row, 50);
    } catch (...) {
        // The activity list is cosmetic: a failed row never stops the run.
    }
}

std::string status_for_path(const std::string& path) {
    return utils::char_length(path) > local_store::kMaxLocalPathChars ? "I" : "A";
}

void show_page_status() {
    set_widget(tray_ids::syncing_icon, "text", "");
    set_widget(tray_ids::syncing_gif, "opacity", 1);
    set_widget(tray_ids::app_status_header, "text", "Syncing ...");
    set_widget(tray_ids::app_status_msg, "text", "Collecting data from cloud");
}

HeaderTexts header_texts(const std::optional<std::string>& first_name,
                         const std::optional<std::string>& last_name,
                         const std::optional<std::string>& email_id) {
    HeaderTexts t;
    if (first_name && last_name) {
        const std::string first = capitalised(utils::char_prefix(*first_name, 15));
        const std::string last = capitalised(utils::char_prefix(*last_name, 15));
        if (utils::char_length(*first_name) + utils::char_length(*last_name) >= 19) {
            t.name = first;
        } else {
            t.name = first.empty() ? last : (last.empty() ? first : first + " " + last);
        }
        // An empty name part gives no letter; the badge is never malformed.
        t.initials = upper(utils::char_prefix(*first_name, 1) + utils::char_prefix(*last_name, 1));
    } else if (first_name) {
        t.name = capitalised(utils::char_prefix(*first_name, 15));
        t.initials = upper(utils::char_prefix(*first_name, 2));
    }
    if (email_id) {
        t.email = utils::char_length(*email_id) >= 25
                      ? ascii_lower(utils::char_prefix(*email_id, 22)) + "..."
                      : ascii_lower(*email_id);
    }
    return t;
}

void refresh_profile_header(const Run& run) {
    auto [code, answer] = login::orvacloud_user_profile(run.user_id);
    if (code != ReturnCode::success || !answer) return;
    Json profile = parse_json(answer->body);
    if (!profile.is_object()) {
        logger::logger().error("The profile answer is not a JSON object", &log_params);
        return;
    }
    local_store::update_profile_details(run.user_id, profile);
    const auto email_id = opt_field(profile, "emailId");
    const auto first_name = opt_field(profile, "firstName");
    const auto last_name = opt_field(profile, "lastName");
    const auto pic_url = opt_field(profile, "profilePhotoPath");
    const HeaderTexts t = header_texts(first_name, last_name, email_id);
    if (first_name && run.tray) {
        set_widget(tray_ids::user_name, "text", utils::escape_markup(t.name));
    } else {
        info("Error:: first name is none");
    }
    const std::string initials = (first_name && run.tray) ? t.initials : "";
    if (email_id && run.tray)
        set_widget(tray_ids::user_email, "text", utils::escape_markup(t.email));
    if (!pic_url || pic_url->empty()) return;
    const fs::path pic = profile_pic_path();
    std::error_code ec;
    fs::create_directories(pic.parent_path(), ec);
    download::download_profile_pic(run.user_id, *pic_url, pic);
    const bool shown =
        fs::is_regular_file(pic, ec) && fs::file_size(pic, ec) > 0 && !ec && looks_like_image(pic);
    if (!run.tray) return;
    if (shown) {
        set_widget(tray_ids::user_initials, "text", "");
        set_widget(screen_ids::kScreenItself, "profile_pic", "");
        set_widget(screen_ids::kScreenItself, "profile_pic", pic.string());
    } else {
        set_widget(tray_ids::user_initials, "text", utils::escape_markup(initials));
    }
}

namespace {

// The store as the end-of-run passes last left it.  A run that finds it so
// (nothing stored, queued or downloaded since, by anyone) skips the passes:
// each walks the whole tree and would find what it found before.
struct PassesSeen {
    std::uint64_t db = 0;
    std::uint64_t stamp = 0;
    bool selective = false;
    std::string root_folder_key;
    // What the disk check reads of the user's row: the root files choice and
    // the sync folder.
    bool root_files = false;
    std::optional<std::string> folder;
    bool operator==(const PassesSeen&) const = default;
};
// Guards g_passes_seen and g_record_taken_from: the end of a session reads
// them from another thread than the runs'.
std::mutex g_passes_mutex;
std::optional<PassesSeen> g_passes_seen;
// The database object whose kept record of the passes was taken.
std::optional<std::uint64_t> g_record_taken_from;
// The database object and the store's change stamp (queue_pass_stamp) at
// which this process last kept the record while running: the record stands
// until that stamp moves.
std::optional<std::pair<std::uint64_t, std::uint64_t>> g_running_record;
// Set while g_running_record is the record taken at the start and left
// standing: the text of the folder pass it holds ("" for none).  The record
// stands for this process only while its settled folder pass is that one;
// a pass that found the folders otherwise is kept anew.
std::optional<std::string> g_standing_folders;
// The last state record a run stored, with the database object it went
// to: the same state again is not stored a second time there.
std::optional<std::pair<std::uint64_t, Json>> g_last_state_record;

PassesSeen store_now(const Run& run) {
    auto db = database::DesktopDB::get_instance();
    PassesSeen now;
    now.db = db->serial();
    now.stamp = local_store::queue_pass_stamp();
    now.selective = run.is_selective_sync;
    now.root_folder_key = run.root_folder_key;
    if (run.user_data) {
        now.root_files = run.user_data->sync_root_files;
        now.folder = run.user_data->user_folder_path;
    }
    return now;
}

// A text no earlier session's record holds: it ties a record to the
// caches kept with it.
std::string fresh_mark() {
    std::random_device random;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t word = random();
        for (int k = 0; k < 8; ++k, word >>= 4) out += kDigits[word & 15];
    }
    return out;
}

// What a kept record carries besides the sync mode: the user's settings
// the passes read, and the last folder pass that left nothing to do.
std::string passes_context(const PassesSeen& seen, const std::string& tree_image) {
    Json context = Json::object();
    context["treeImage"] = tree_image;
    context["rootFolderKey"] = seen.root_folder_key;
    context["rootFiles"] = seen.root_files;
    context["folder"] = seen.folder ? Json(*seen.folder) : Json(nullptr);
    std::string text = context.dump();
    // The folder pass last, as the library would write it as the last
    // member: its text is most of the record at a large tree, and the
    // library's own writing of a long string is slow.
    if (const auto folders = local_store::settled_folder_pass(); !folders.empty()) {
        text.pop_back();  // the closing brace
        text += ",\"folderPass\":";
        text += dump_string(folders);
        text += '}';
    }
    return text;
}

std::optional<PassesSeen> passes_of_context(const std::string& text) {
    const Json context = parse_json(text);
    if (!context.is_object()) return std::nullopt;
    const Json key = context.value("rootFolderKey", Json());
    const Json root_files = context.value("rootFiles", Json());
    const Json folder = context.value("folder", Json());
    if (!key.is_string() || !root_files.is_boolean() || !(folder.is_string() || folder.is_null()))
        return std::nullopt;
    PassesSeen seen;
    seen.root_folder_key = key.get<std::string>();
    seen.root_files = root_files.get<bool>();
    if (folder.is_string()) seen.folder = folder.get<std::string>();
    return seen;
}

}  // namespace

void take_passes_record() {
    std::lock_guard lock(g_passes_mutex);
    const std::uint64_t serial = database::DesktopDB::get_instance()->serial();
    if (g_record_taken_from == serial) return;
    g_record_taken_from = serial;
    const auto kept = local_store::take_queue_pass_record();
    const Json context = kept ? parse_json(kept->context) : Json();
    g_standing_folders.reset();
    if (kept && kept->left_standing) {
        // The record is still in the store and says what a record kept now
        // would: the first run keeps none while the store stays as it is.
        g_running_record.emplace(serial, kept->stamp);
        const Json folders = context.is_object() ? context.value("folderPass", Json()) : Json();
        g_standing_folders = folders.is_string() ? folders.get<std::string>() : std::string();
    }
    // No write reached the tree since the record was kept: the caches kept
    // with it are the tree's.
    if (const Json image = context.is_object() ? context.value("treeImage", Json()) : Json();
        image.is_string() && !image.get<std::string>().empty() && !kept->tree_written) {
        local_store::adopt_tree_image(image.get<std::string>(), kept->tree_stamp);
    } else {
        local_store::drop_tree_image();
    }
    if (!kept) return;
    // The folder pass it names found the folders of these rows (files
    // written since leave the folders as they were).
    if (context.is_object() && !kept->folders_written) {
        const Json folders = context.value("folderPass", Json());
        if (folders.is_string())
            local_store::adopt_settled_folder_pass(folders.get<std::string>(), kept->tree_stamp);
    }
    auto seen = passes_of_context(kept->context);
    if (!seen) {
        // The queue's part of the record stands (the pass narrows); the
        // first run does not skip the passes.
        logger::logger().error("The kept record of the end-of-run passes cannot be read",
                               &log_params);
        return;
    }
    info("The store is as the last session's end-of-run passes left it" +
         (kept->unchanged ? std::string()
                          : " but for " + std::to_string(kept->changed_keys) + " changed keys"));
    if (!kept->unchanged || (g_passes_seen && g_passes_seen->db == serial)) return;
    seen->db = serial;
    seen->stamp = kept->stamp;
    seen->selective = kept->is_selective_sync;
    g_passes_seen = std::move(*seen);
}

void forget_passes() {
    std::lock_guard lock(g_passes_mutex);
    g_passes_seen.reset();
    g_record_taken_from.reset();
    g_running_record.reset();
    g_standing_folders.reset();
}

void keep_running_passes_record(bool retake_marks) {
    std::lock_guard lock(g_passes_mutex);
    try {
        const std::uint64_t serial = database::DesktopDB::get_instance()->serial();
        if (!g_passes_seen || g_passes_seen->db != serial) return;
        // The folders the session's writes went to (a file uploaded from
        // the sync folder) are marked again as they are now: a start after a
        // kill then finds their marks standing, not their names to read.
        const bool retaken = retake_marks && local_store::retake_written_folder_marks();
        const std::uint64_t stamp = local_store::queue_pass_stamp();
        if (!retaken && g_running_record && *g_running_record == std::pair{serial, stamp} &&
            (!g_standing_folders || local_store::settled_folder_pass_is(*g_standing_folders))) {
            return;
        }
        g_standing_folders.reset();
        // Tried once per state of the store: one that cannot be kept now
        // (no triggers yet, changes that cannot be told) is not tried again
        // until the store changes.
        g_running_record.emplace(serial, stamp);
        // No tree caches with it: keeping them costs a write of the whole
        // tree, and a start after a kill reads the tree anyway.
        if (const auto kept = local_store::keep_running_queue_pass_record(
                g_passes_seen->selective, passes_context(*g_passes_seen, ""))) {
            g_running_record.emplace(serial, *kept);
            info("The end-of-run passes' record is kept while the session runs");
        }
    } catch (const std::exception& e) {
        // Only what a start after a kill could skip is lost.
        logger::logger().error(
            std::string("The end-of-run passes' record was not kept while running: ") + e.what(),
            &log_params);
    }
}

void keep_passes_record() {
    std::lock_guard lock(g_passes_mutex);
    if (!g_passes_seen || g_passes_seen->db != database::DesktopDB::get_instance()->serial())
        return;
    // The next start finds the folders the session's writes went to as
    // they are now.
    local_store::retake_written_folder_marks();
    // The caches first, then the record that vouches for them: it names
    // them only if no write reached the tree in between, and any write
    // after it removes it.
    const std::string mark = fresh_mark();
    const auto tree_stamp = local_store::keep_tree_image(mark);
    bool image_stands = false;
    if (local_store::keep_queue_pass_record(g_passes_seen->selective,
                                            passes_context(*g_passes_seen, tree_stamp ? mark : ""),
                                            tree_stamp, &image_stands)) {
        info("The end-of-run passes' record is kept for the next start");
    }
    if (image_stands) {
        info("The tree caches are kept for the next start");
    } else {
        local_store::drop_tree_image();
    }
    // Whatever this process runs after this starts over.
    g_passes_seen.reset();
    g_running_record.reset();
    g_standing_folders.reset();
}

EndPasses end_of_run_passes(Run& run) {
    watcher::SeenFolders seen(run.user_id);
    local_store::create_folders(
        run.user_id, run.tray, &state().mutex, local_store::FolderScope::changed_folders,
        [&](const std::string& path) { return seen.holds(path) || made_here_once(path); });
    const Json phase = app_phase::get_app_phase();
    local_store::state().cached_deleted_events.clear();
    const Json first = phase.value("firstInitComp", Json());
    const bool first_init = (first.is_boolean() && first.get<bool>()) ||
                            (first.is_number() && first.get<double>() != 0);
    bool unchanged = false;
    {
        std::lock_guard lock(g_passes_mutex);
        unchanged = g_passes_seen && *g_passes_seen == store_now(run);
    }
    if (unchanged) info("Nothing changed in the store; the end-of-run passes are skipped");
    // The tree caches follow the store: reading nothing when nothing
    // changed, the whole tree when a start has not read it yet.
    if (first_init) local_store::refresh_object_metadata_cache();
    if (first_init && !unchanged) {
        // Each place still to fill takes the first downloaded copy that
        // serves it.
        local_store::queue_changed_downloads(run.is_selective_sync, [&](const database::Row& row) {
            if (row.size() < 4 || row[0].is_null() || row[1].is_null()) return true;
            const fs::path src(row[0].as_text()), dst(row[1].as_text());
            std::error_code ec;
            if (!fs::is_directory(dst.parent_path(), ec) ||
                fs::exists(fs::symlink_status(dst, ec))) {
                return true;
            }
            if (!fs::exists(src, ec)) return false;
            auto out =
                copy_verified(run.sync, src, dst, Content{row[2].opt_int(), row[3].opt_text()});
            if (out.kind == DiskOutcome::Kind::failed && out.error.value() == ENOSPC) {
                utils::disk_full_alert();
                return true;
            }
            return out.kind == DiskOutcome::Kind::done;
        });
    }
    return EndPasses{first_init, unchanged};
}

void note_passes_done(const Run& run, const EndPasses& passes) {
    std::lock_guard lock(g_passes_mutex);
    if (passes.first_init && !initialize::state().selectnsync_clicked) {
        g_passes_seen = store_now(run);
    } else {
        g_passes_seen.reset();
    }
    // Passes that ran may make a record possible where none could be
    // kept before at the same state of the store.
    if (!passes.unchanged) {
        g_running_record.reset();
        g_standing_folders.reset();
    }
}

namespace {

// The tray's counts, then the "App_Current_State" record of them: none when
// it is the one queued last.
std::optional<Json> current_state_record() {
    // A count that fails keeps the value counted last, never a made-up number.
    std::optional<std::int64_t> uploaded;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (auto n = local_store::get_record_count(TableEnum::object_download)) {
            s.total_dwn_events = *n;
        }
        if (auto n = local_store::get_record_count(TableEnum::upload_events)) {
            s.total_upl_events = *n;
        }
        if (auto downloaded = local_store::fetch_download_object_count()) {
            s.already_downloaded_cnt = *downloaded;
            auto again = local_store::fetch_download_object_count();
            s.downloading_cnt = again ? *again - *downloaded : 0;
        }
        if (auto n = local_store::fetch_uploaded_count()) uploaded = *n;
    }
    const auto versions = initialize::get_versions_info();
    auto& device = initialize::device_details();
    Json record = Json::object();
    record["App Version"] = versions.first ? Json(*versions.first) : Json(nullptr);
    record["DB Version"] = versions.second ? Json(*versions.second) : Json(nullptr);
    record["Device Model"] = device.get("model").value_or(Json(nullptr));
    record["Platform"] = device.get("platformType").value_or(Json(nullptr));
    record["Device Key"] = device.get("deviceKey").value_or(Json(nullptr));
    record["Current Screen"] = initialize::app().current_screen();
    record["App Phase"] = state().window_focused ? "Foreground" : "Background";
    record["Download Count"] = state().already_downloaded_cnt.load();
    record["Upload Count"] = uploaded ? Json(*uploaded) : Json(nullptr);
    if (g_last_state_record &&
        g_last_state_record->first == database::DesktopDB::get_instance()->serial() &&
        g_last_state_record->second == record) {
        return std::nullopt;
    }
    return record;
}

// The run's final cursor, and the "App_Current_State" record when there is
// a new one, stored in one commit: a commit syncs the store and its journal,
// and the first run of a session writes both (a later run that changed
// nothing writes neither).
void store_run_end(const std::string& last_synced_time) {
    std::optional<Json> record = current_state_record();
    const auto phase = app_phase::AppPhase::get_instance();
    const auto db = database::DesktopDB::get_instance();
    const std::uint64_t db_serial = db->serial();
    bool queued = false;
    const auto write = [&] {
        app_phase::set_app_phase_of(*phase, app_phase::StateEnum::delta_sync_end, 0,
                                    last_synced_time);
        queued = record && local_store::insert_analytics_data("App_Current_State", *record) ==
                               ReturnCode::success;
    };
    if (!record || phase->db() != db) {
        write();
    } else {
        try {
            db->transaction([&](database::DesktopDB&) { write(); });
        } catch (const std::exception& e) {
            queued = false;
            logger::logger().exception(
                std::string("Exception occurred while storing the end of a delta run: ") + e.what(),
                &log_params);
        }
    }
    if (queued) g_last_state_record.emplace(db_serial, std::move(*record));
}

}  // namespace

void finish_run(Run& run, const std::string& last_synced_time, double started_at) {
    if (initialize::thread_state().suspend) return;
    const EndPasses passes = end_of_run_passes(run);
    store_run_end(last_synced_time);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    info("Total time = " + std::to_string(now - started_at));
    // The disk check runs on every run: other programs fill the disk too.
    if (!initialize::state().selectnsync_clicked) {
        check_disk_space_and_alert(run.is_selective_sync, run.root_folder_key, run.tray,
                                   run.user_data);
    }
    note_passes_done(run, passes);
    // What a kill from here on leaves for the next start.
    keep_running_passes_record();
    info("Delta Sync Complete");
}

// ---- disk changes tried again ------------------------------------------

namespace {

// Beside the user's database in the application folder.
std::optional<fs::path> retries_file(const std::string& user_id) {
    const auto folder = initialize::config_text("appFilesPath");
    if (!folder || !initialize::is_valid_user_id(user_id)) return std::nullopt;
    return fs::path(*folder) / ("disk_retries_" + user_id + ".json");
}

}  // namespace

void save_disk_retries(const std::string& user_id) {
    auto& log = logger::logger();
    const auto file = retries_file(user_id);
    if (!file) {
        log.error("No file can keep the disk changes to try again");
        return;
    }
    Json moves = Json::object(), removals = Json::object();
    {
        std::lock_guard lock(state().retry_mutex);
        for (const auto& [key, obj] : state().deferred_moves) moves[key] = obj;
        for (const auto& [key, obj] : state().removal_retries) removals[key] = obj;
    }
    try {
        if (moves.empty() && removals.empty()) {
            std::error_code ec;
            fs::remove(*file, ec);
            if (ec) log.error("Could not remove " + file->string() + ": " + ec.message());
            return;
        }
        Json all = Json::object();
        all["moves"] = std::move(moves);
        all["removals"] = std::move(removals);
        platform::write_file_atomically(*file, dump_compact(all));
    } catch (const std::exception& e) {
        log.error("Could not keep the disk changes to try again: " + std::string(e.what()));
    }
}

void load_disk_retries(const std::string& user_id) {
    auto& log = logger::logger();
    const auto file = retries_file(user_id);
    std::error_code ec;
    if (!file || !fs::exists(*file, ec)) return;
    try {
        const Json all = Json::parse(platform::read_whole_file(*file), nullptr, false);
        if (!all.is_object()) {
            log.error("The file of disk changes to try again is damaged and is ignored: " +
                      file->string());
            return;
        }
        std::size_t taken = 0;
        const auto take = [&](const char* name, std::map<std::string, Json>& into) {
            const Json& part = all.value(name, Json());
            if (!part.is_object()) return;
            for (const auto& [key, obj] : part.items()) {
                if (obj.is_object() && into.emplace(key, obj).second) ++taken;
            }
        };
        {
            std::lock_guard lock(state().retry_mutex);
            take("moves", state().deferred_moves);
            take("removals", state().removal_retries);
        }
        if (taken) info("Took up " + std::to_string(taken) + " disk changes to try again");
    } catch (const std::exception& e) {
        log.error("Could not read the disk changes to try again: " + std::string(e.what()));
    }
}

}  // namespace orvacloud::sync_engine::delta_detail
