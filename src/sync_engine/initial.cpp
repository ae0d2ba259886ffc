/*
 * Fills the local store from the service's paged listings, then hands over to the delta sync.
 * start_fetch_metadata starts the thread `metadata`, whose body, fetch_metadata, refreshes the
 * cached tree, sees that the watcher runs, tries the listing up to three times and starts the
 * `delta_sync` thread. One try is fetch_initial_objects: for each start key a folder stage, then a
 * file stage for each key the folder stage left on the stack, all working on one Listing. The
 * saved app phase carries the page link and the date between tries and sessions, so a full listing
 * cut short can go on from its link.
 */
#include "sync_engine/initial.h"

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "app_phase/app_phase.h"
#include "base/logger.h"
#include "base/screen_ids.h"
#include "base/ui_bridge.h"
#include "local_store/local_store.h"
#include "orvacloud_services/nms_listing.h"
#include "shared_state/state.h"
#include "sync_engine/delta_internal.h"
#include "sync_engine/disk_ops.h"
#include "sync_engine/helpers.h"
#include "sync_engine/schedule.h"
#include "sync_engine/state.h"
#include "utils/files.h"
#include "watcher/watcher.h"

namespace orvacloud::sync_engine {

namespace tray_ids = screen_ids::tray;

namespace fs = std::filesystem;

namespace {

// Sent as `limit` with the listing addresses built here; text because the query parameters are
// passed as strings.
constexpr const char* kLimit = "5000";

// Logs without the user's log parameters, unlike info() of helpers.h.
void plain(const std::string& text) { logger::logger().info(text); }

// Null, an empty string, zero and false count as not set, so an absent `firstInitComp` and one
// stored as false read alike. Arrays and objects count as set even when empty.
bool is_set(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_boolean()) return v.get<bool>();
    return true;
}

// Guards the handler below, which one thread may set while the metadata thread reads it. A
// function-local static is built at its first use, whichever thread gets there first.
std::mutex& handler_mutex() {
    static std::mutex m;
    return m;
}
// Returns a reference to the one stored handler: hold handler_mutex() for reading it as well as
// for writing it.
std::function<void()>& init_failed_handler() {
    static std::function<void()> h;
    return h;
}

// Runs at each start key and again at each file stage, writing the same values.
void show_progress() {
    auto b = ui_bridge::bridge();
    b->create_graphics(tray_ids::kScreen, tray_ids::syncing_icon, "text", "");
    b->create_graphics(tray_ids::kScreen, tray_ids::syncing_gif, "opacity", 1);
    b->create_graphics(tray_ids::kScreen, tray_ids::app_status_header, "text", "Initializing ...");
    b->create_graphics(tray_ids::kScreen, tray_ids::app_status_msg, "text",
                       "Collecting data from cloud");
}

// Before the first sync's downloads: nothing in the sync folder was placed
// by this client yet, so a file at a listed file's place was put there by
// the user (before or while the listing ran).  Unless it already holds the
// listed content, it is kept under its conflict name and goes up as a new
// file; the download (or the listed folder) then takes the place.  Throws when a file cannot be
// kept, so that no download replaces it.
void keep_local_files_at_listed_places(const SyncFolder& sync, const fs::path& folder,
                                       bool recursive) {
    // symlink_status does not follow links, so a sync folder that is itself a link is not walked.
    // A folder that does not exist yet holds nothing to keep.
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
    // The paths are collected before any is handled: keeping a file gives it another name, and a
    // walk still under way might or might not meet the new entry.
    std::vector<fs::path> files;
    // Links are left out because they are not followed; an entry whose status cannot be read does
    // not count as a regular file and is left out too.
    const auto take = [&](const fs::directory_entry& e) {
        std::error_code sec;
        if (fs::is_regular_file(e.symlink_status(sec))) files.push_back(e.path());
    };
    if (recursive) {
        // On an error the iterator becomes the end iterator, so the loop alone cannot tell a
        // broken walk from a finished one; `ec` keeps the difference for the check below.
        for (fs::recursive_directory_iterator
                 it(folder, fs::directory_options::skip_permission_denied, ec),
             end;
             !ec && it != end; it.increment(ec)) {
            take(*it);
        }
    } else {
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            take(*it);
        }
    }
    // A walk cut short must not pass for a complete one: a file it did not reach could then be
    // replaced by a download.
    if (ec) {
        throw std::runtime_error("the sync folder " + folder.string() +
                                 " could not be read: " + ec.message());
    }
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        if (local_store::is_same_content_copy(name)) continue;
        // Two answers to keep apart: no value means the lookup failed and stops the run, while an
        // empty record means that no file is listed at this place.
        const auto record =
            local_store::fetch_object_metadata(false, file.parent_path().string(), name);
        if (!record) throw std::runtime_error("the record at " + file.string() + " is unknown");
        if (record->empty()) {
            // A listed folder's place: the folder cannot be made over the
            // file, so the file is kept under its conflict name.
            const auto folder_record =
                local_store::fetch_object_metadata(true, file.parent_path().string(), name);
            if (!folder_record) {
                throw std::runtime_error("the record at " + file.string() + " is unknown");
            }
            // With neither a file nor a folder listed here, the file is in nobody's way and stays
            // under its own name.
            if (!folder_record->empty()) delta_detail::keep_unsent_local_file(sync, file.string());
            continue;
        }
        // The size and the hash may be absent or null in a record. They are handed on as nullopt
        // then, since get() on the wrong type would throw.
        const Json& size = record->value("sizeInBytes", Json());
        const Json& hash = record->value("hash", Json());
        if (file_matches(
                file, size.is_number() ? std::optional(size.get<std::int64_t>()) : std::nullopt,
                hash.is_string() ? std::optional(hash.get<std::string>()) : std::nullopt)) {
            continue;
        }
        delta_detail::keep_unsent_local_file(sync, file.string());
    }
}

// One listing under way: its values and its stages.
struct Listing {
    std::string user_id;
    bool selective = false;
    bool listing_from_root = false;  // the start key is the drive's root
    std::string root_key;
    // The value of root_files_key: a start key that stands for the files at the top of the sync
    // folder and not for a listed folder. Both stages compare their key with it.
    std::string rfk;
    fs::path user_folder;
    // Holds a value only while a full listing resumes. The first page fetched clears it, so every
    // later stage builds its own address.
    std::optional<std::string> next_link;
    // Starts as the stored date or the start time of the listing, is replaced by the date of each
    // stage's last page, and is saved with the phase at the end.
    std::string last_synced_time;
    // The keys whose files are listed for the current start key. A full listing puts the root key
    // here once, since one file listing covers the drive; a selective one puts every listed
    // folder's key here.
    std::vector<std::string> stack;

    // Objects whose parent folder is not listed yet are placed by later
    // passes; a pass that places nothing ends the drain, and what is left
    // stays pending (an orphan never spins the listing).
    void drain() {
        // A reference to the store's own list, not a copy: the loop sees what each pass took out,
        // and advance() looks at the same list.
        auto& pending = local_store::state().pending_objects;
        while (!pending.empty() &&
               local_store::process_pending_object_details(user_id, pending).placed > 0) {
        }
        if (!pending.empty()) {
            info("Objects whose parent folder was not listed stay pending: " +
                 std::to_string(pending.size()));
        }
    }

    // Throws when `objects` is not an array; fetch_metadata counts that as a failed attempt and
    // tries again.
    void store(const Json& objects) {
        local_store::store_object_details(user_id, objects.get<std::vector<Json>>(),
                                          state().tray_loaded, &state().mutex);
    }

    // After a page with a next link: the cursor, then the next address.
    std::string advance(const Json& page, const char* log_text) {
        // The caller has checked that `nextLink` is a string and has stored the page's objects
        // already. That order matters: the link saved below must not lead past a page whose
        // objects are not in the store yet.
        const std::string link = page["nextLink"].get<std::string>();
        const auto page_no = nms::page_of_link(link);
        if (!page_no) throw std::runtime_error("a listing page link has no page number");
        const auto date = as_text(page.value("lastSyncDate", Json()));
        plain(log_text + date.value_or("None"));
        // With nothing pending, the link of the next page is saved: if it names page 7, a listing
        // stopped now goes on with page 7.
        if (local_store::state().pending_objects.empty()) {
            app_phase::set_app_phase(app_phase::StateEnum::initial_sync_start, *page_no, date,
                                     link);
        } else {
            // Objects of the pages so far wait in memory for a parent folder
            // listed later: a listing cut short must list them again, so it
            // starts at the first page.
            app_phase::set_app_phase(app_phase::StateEnum::initial_sync_start, 0, date);
        }
        // The link comes from a reply, so it is requested only in the form next_page_url gives
        // back; no value ends the attempt.
        auto url = nms::next_page_url(link);
        if (!url) throw std::runtime_error("a listing page link leaves the service");
        return *url;
    }

    // Called for the last page of a stage. A page without a date leaves the earlier value, and the
    // file stage, coming later, overrides the date of the folder stage.
    void take_date(const Json& page) {
        if (auto d = as_text(page.value("lastSyncDate", Json()))) last_synced_time = *d;
    }

    // Needs `next_link` to hold a value; both callers test it first.
    std::string link_url() {
        auto url = nms::next_page_url(*next_link);
        if (!url) throw std::runtime_error("the stored listing link leaves the service");
        return *url;
    }

    // nullopt: go on; otherwise what the listing returns.
    std::optional<ReturnCode> folder_stage(const std::string& key) {
        // Stores the folders under `key` page by page and leaves on `stack` the keys that the file
        // stage takes next. A resumed listing begins with the stored link instead of a newly built
        // address.
        std::string url;
        if (next_link) {
            url = link_url();
        } else {
            auto u = nms::listing_url(selective ? "nmsSelectiveSyncAPI" : "nmsFullSyncAPI",
                                      {{"objectKey", key}, {"type", "W"}, {"limit", kLimit}});
            if (!u) throw std::runtime_error("the listing address is not configured");
            url = *u;
        }
        while (true) {
            // Success and not failure: fetch_metadata then neither tries again nor arms the
            // `init_failed` handler. The phase stays at initial_sync_start, so the listing is
            // still marked as unfinished.
            if (suspended()) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                info("User logged out finish initial metadata thread.");
                return ReturnCode::success;
            }
            // The files at the top have no folders to list, so the key goes straight to the file
            // stage without a request.
            if (key == rfk) {
                stack.push_back(key);
                return std::nullopt;
            }
            // A stored link with type F shows that the folder pages were done before the listing
            // stopped. `next_link` stays set, and the file stage goes on from it; the root key is
            // pushed because no folder page will do it.
            if (next_link) {
                auto types = nms::query_values(url, "type");
                if (types.size() == 1 && (types[0] == "F" || types[0] == "f")) {
                    if (!selective) stack.push_back(root_key);
                    return std::nullopt;
                }
            }
            auto [code, page] = nms::orvacloud_initial_sync(user_id, url);
            if (code != ReturnCode::success) {
                info("nms initial sync for folders failed, api = " + url);
                return ReturnCode::failure;
            }
            // Cleared only after a page has arrived: from here on `url` leads the loop, and the
            // file stage must build its own address.
            next_link.reset();
            const Json& objects = page["objects"];
            plain("nms number of folders objects = " + std::to_string(objects.size()));
            if (selective) {
                // An object without a text key gets no file listing of its own, but it is still
                // handed to the store below.
                for (const auto& o : objects) {
                    if (o.contains("objectKey") && o["objectKey"].is_string()) {
                        stack.push_back(o["objectKey"].get<std::string>());
                    }
                }
            } else if (stack.empty()) {
                // The test for an empty stack keeps several folder pages from adding the root key
                // several times, which would list all files once per page.
                stack.push_back(root_key);
            }
            store(objects);
            // No next link means the last page. All folders of this key are known now, so objects
            // that waited for a parent get their chance before the files come.
            if (!page.value("nextLink", Json()).is_string()) {
                take_date(page);
                drain();
                return std::nullopt;
            }
            url = advance(page, "last sync date updated from folder ");
        }
    }

    // Stores the files for one key of the stack, then marks what was chosen and gives its parked
    // changes back to the queue. The suspend check returns success for the same reason as in the
    // folder stage.
    std::optional<ReturnCode> file_stage(const std::string& key) {
        show_progress();
        std::string url;
        if (next_link) {
            url = link_url();
        } else {
            // Three kinds of listing: the files directly at the drive's root, the files of one
            // chosen folder, or, without any key, the files of the whole drive.
            std::optional<std::string> u;
            if (key == rfk) {
                u = nms::listing_url("nmsRootFilesSyncAPI",
                                     {{"folderKey", root_key}, {"type", "F"}, {"limit", kLimit}});
            } else if (selective) {
                u = nms::listing_url("nmsSelectiveSyncAPI",
                                     {{"objectKey", key}, {"type", "F"}, {"limit", kLimit}});
            } else {
                u = nms::listing_url("nmsFullSyncAPI", {{"type", "F"}, {"limit", kLimit}});
            }
            if (!u) throw std::runtime_error("the listing address is not configured");
            url = *u;
        }
        // Keeps the last page beyond the loop, because its date is read after all pages are
        // stored.
        Json last;
        while (true) {
            if (suspended()) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                info("User logged out finish initial metadata thread.");
                return ReturnCode::success;
            }
            auto [code, page] = nms::orvacloud_initial_sync(user_id, url);
            if (code != ReturnCode::success) {
                info("nms initial sync for files failed, api = " + url);
                return ReturnCode::failure;
            }
            next_link.reset();
            plain("nms number of files objects initial sync new = " +
                  std::to_string(page["objects"].size()));
            store(page["objects"]);
            if (!page.value("nextLink", Json()).is_string()) {
                last = std::move(page);
                break;
            }
            url = advance(page, "last sync date updated from file ");
        }
        take_date(last);
        drain();
        if (key == rfk) {
            root_files_replay();
        } else if (selective && listing_from_root) {
            // A selective listing from the drive's root reaches every folder,
            // the ones left out too: only the chosen folders are marked (and
            // their parked changes replayed), at the end of the listing.
        } else {
            // A full listing sets no flags here; it goes on to the replay alone.
            if (selective) local_store::update_sync_flag_recursively(key, 1);
            folder_replay(key);
        }
        return std::nullopt;
    }

    // Local change events parked for a folder that is now synced go back
    // to the change queue (read, move and delete in one transaction).
    void folder_replay(const std::string& key) {
        // Errors are logged and go no further, so a failed replay does not turn a finished listing
        // into a failed attempt. A key without a record or a name has no path to replay and is
        // passed over.
        try {
            auto record = local_store::cached_db_object(key);
            if (!record || !record->has_value() || !(*record)->objectName ||
                (*record)->objectName->empty()) {
                return;
            }
            const std::string path = utils::join_path(user_folder.string(), *(*record)->objectName);
            local_store::replay_nms_ignored_events(path);
        } catch (const std::exception& e) {
            logger::logger().exception(
                std::string("Exception occurred during selective sync nms ignored events ") +
                e.what());
        }
    }

    void root_files_replay() {
        // Both steps share one try: when the files cannot be marked as synced, their parked
        // changes are not replayed either. As above, an error does not fail the listing.
        try {
            local_store::update_root_files_sync_status(root_key, 1);
            local_store::replay_nms_ignored_events(user_folder.string());
        } catch (const std::exception& e) {
            logger::logger().exception(
                std::string("Exception occurred during root files nms ignored events ") + e.what());
        }
    }
};

}  // namespace

// Derived from the user id alone, so a key put into a selection earlier compares equal to the one
// computed for the listing.
std::string root_files_key(const std::string& user_id) {
    return "root_file_" + utils::char_suffix(user_id, 4);
}

// Replaces the handler set before. fetch_metadata reads it at the moment the attempts have failed,
// so one set after the thread started still counts.
void set_after_init_failed(std::function<void()> handler) {
    std::lock_guard lock(handler_mutex());
    init_failed_handler() = std::move(handler);
}

// One attempt at the whole listing. It returns failure when a request fails and throws when the
// user's row, the folder or an address cannot be had; fetch_metadata treats both as a reason to
// try again. `selected_objects` are the start keys, `selected_new_recs` the choices to mark as
// synced at the end.
ReturnCode fetch_initial_objects(const std::string& user_id, bool is_selective_sync,
                                 const std::optional<std::vector<std::string>>& selected_objects,
                                 const std::vector<std::string>& selected_new_recs) {
    if (suspended()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        info("User logged out finish fetch initial objects thread.");
        return ReturnCode::success;
    }
    const auto started = std::chrono::system_clock::now();
    const double started_s = std::chrono::duration<double>(started.time_since_epoch()).count();
    if (!state().tray_loaded) plain("OrvaCloud Tray is not loaded");
    if (is_selective_sync && !selected_objects) {
        plain("Selected object list is Null in Selective sync");
        return ReturnCode::failure;
    }
    if (!selected_objects) throw std::invalid_argument("no start keys for the listing");

    Listing l;
    l.user_id = user_id;
    l.selective = is_selective_sync;
    l.rfk = root_files_key(user_id);
    const Json phase = app_phase::get_app_phase();
    // Read before the listing changes the phase and used after it, to decide whether local files
    // must be checked.
    const bool first_sync = !is_set(phase.value("firstInitComp", Json()));
    auto rows = local_store::fetch_user_data(user_id);
    if (!rows || !*rows) throw std::runtime_error("the user's row could not be read");
    l.root_key = (*rows)->root_folder_key.value_or("");
    l.user_folder = sync_folder_of(user_id);

    // The link counts only while the phase is still initial_sync_start. A selective listing does
    // not use it and starts at its first page every time.
    const bool resumable =
        phase.value("state", Json()) == static_cast<int>(app_phase::StateEnum::initial_sync_start);
    if (!is_selective_sync) {
        if (resumable && phase.value("nextLink", Json()).is_string()) {
            l.next_link = phase["nextLink"].get<std::string>();
        }
    } else if (!is_set(phase.value("firstInitComp", Json()))) {
        // A selective listing may start below the drive's root, so a root record without a parent
        // is stored before the first page, for the objects that name the root as their parent.
        Json root = Json::object();
        root["parentObjectKey"] = nullptr;
        root["parentObjectType"] = nullptr;
        root["parentObjectId"] = nullptr;
        root["objectKey"] = l.root_key;
        root["objectType"] = "FU";
        root["objectName"] = "Root";
        for (const char* k : {"isHidden", "isLocked", "isReadonly", "isRestricted", "isPinned",
                              "isFavorite", "isInheritedShare"}) {
            root[k] = false;
        }
        root["version"] = 1;
        root["sourceName"] = "DRIVE";
        root["objectOwnerUserId"] = user_id;
        root["status"] = "A";
        l.store(Json::array({root}));
    }
    // A date already stored is kept, so a second attempt does not move it forward. Otherwise the
    // start time serves, in milliseconds: 12.5 seconds become "12500". It is taken before the
    // first request, so changes made during the listing are later than it.
    const Json stored_date = phase.value("lastSyncDate", Json());
    if (is_set(stored_date)) {
        app_phase::set_app_phase(app_phase::StateEnum::initial_sync_start);
        l.last_synced_time = as_text(stored_date).value_or("");
    } else {
        const auto ms = static_cast<std::int64_t>(started_s * 1000);
        l.last_synced_time = std::to_string(ms);
        app_phase::set_app_phase(app_phase::StateEnum::initial_sync_start, 0, l.last_synced_time);
    }

    for (const std::string& key : *selected_objects) {
        // Reset for every start key, as the stack is; file_stage reads it to tell a listing of the
        // whole drive from one of a chosen folder.
        l.listing_from_root = key == l.root_key;
        l.stack.clear();
        show_progress();
        if (auto rc = l.folder_stage(key)) return *rc;
        plain("total number of folders fetched for object key " + key + " - " +
              std::to_string(l.stack.size()));
        // The loop walks a copy, so its iterators do not depend on what happens to the stack in
        // the meantime.
        const auto stack = l.stack;
        for (const std::string& s : stack) {
            if (auto rc = l.file_stage(s)) return *rc;
        }
    }
    // Leaves before the phase is set to its end state, so a listing stopped here is not recorded
    // as complete.
    if (suspended()) return ReturnCode::success;

    // Comes after the listing, because it compares files with the listed records, and before
    // `firstInitComp` is set: if it throws, the next attempt still counts as a first sync and
    // checks again.
    if (first_sync) {
        const SyncFolder sync(l.user_folder);
        if (!is_selective_sync) {
            keep_local_files_at_listed_places(sync, l.user_folder, true);
        } else {
            // Only the chosen folders (and the files at the top, when
            // chosen) come down.
            std::set<std::string> chosen(selected_new_recs.begin(), selected_new_recs.end());
            // The root key is left out: walking from it would also touch files in folders that
            // were not chosen. The set removes keys that appear in both lists.
            for (const auto& k : *selected_objects) {
                if (k != l.root_key) chosen.insert(k);
            }
            for (const auto& k : chosen) {
                if (k == l.rfk) {
                    // Not recursive: the files at the top were chosen, not the folders beside
                    // them.
                    keep_local_files_at_listed_places(sync, l.user_folder, false);
                    continue;
                }
                auto record = local_store::cached_db_object(k);
                // Without a record, a name and a path there is no place on disk to look at.
                if (!record || !record->has_value() || !(*record)->objectName || !(*record)->path) {
                    continue;
                }
                keep_local_files_at_listed_places(
                    sync, utils::join_path(*(*record)->path, *(*record)->objectName), true);
            }
        }
    }

    // The end state is saved with the last date. Once the next line has set `firstInitComp`, later
    // listings skip the check of local files above.
    app_phase::set_app_phase(app_phase::StateEnum::initial_sync_end, 0, l.last_synced_time);
    app_phase::update_first_initialized_state(Json(true));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::system_clock::now() - started).count();
    plain("Total time for initial sync = " + std::to_string(elapsed));
    info("Initial Sync Complete");
    // For a selective listing from the drive's root this is where the chosen folders are marked,
    // since file_stage leaves them alone in that case.
    for (const std::string& n : selected_new_recs) {
        if (n == l.rfk) {
            l.root_files_replay();
        } else {
            local_store::update_sync_flag_recursively(n, 1);
            l.folder_replay(n);
        }
    }
    return ReturnCode::success;
}

// Returns whether the thread was started. What can fail early, the user's row and the sync folder,
// is settled on the caller's thread, so those errors reach the caller as exceptions.
bool start_fetch_metadata(bool is_selective_sync,
                          const std::optional<std::vector<std::string>>& selected_objects,
                          const std::vector<std::string>& selected_new_recs) {
    const Json phase = app_phase::get_app_phase();
    const std::string user_id = phase.value("userId", Json("")).is_string()
                                    ? phase["userId"].get<std::string>()
                                    : std::string();
    auto rows = local_store::fetch_user_data(user_id);
    if (!rows || !*rows) throw std::runtime_error("the user's row could not be read");
    const fs::path folder = sync_folder_of(user_id);
    if (fs::exists(folder)) {
        info("Download path exists");
    } else {
        fs::create_directories(folder);
    }
    auto& s = state();
    // exchange tests and sets in one step: of two callers at the same moment, one sees false and
    // goes on, and the other sees true and leaves.
    if (s.metadata_running.exchange(true)) {
        info("A metadata fetch is already under way; this one is not started");
        return false;
    }
    // Captures by value: the arguments are references to the caller's objects, which may be gone
    // while the thread still runs.
    const bool started = initialize::thread_ids().start("metadata", [=] {
        fetch_metadata(user_id, is_selective_sync, selected_objects, selected_new_recs);
    });
    if (!started) {
        // fetch_metadata did not run, so its own release of the flag does not happen; left set,
        // the flag would block every later start.
        s.metadata_running = false;
        info("A metadata fetch is already under way; this one is not started");
    }
    return started;
}

void fetch_metadata(const std::string& user_id, bool is_selective_sync,
                    const std::optional<std::vector<std::string>>& selected_objects,
                    const std::vector<std::string>& selected_new_recs) {
    auto& s = state();
    // Clears the flag on every way out, the early return after failed attempts included. The flag
    // was set by start_fetch_metadata before this thread began.
    struct Done {
        State& s;
        ~Done() { s.metadata_running = false; }
    } done{s};
    auto& log = logger::logger();
    try {
        // Taking the last session's record of the end-of-run passes
        // changes the schema, which would make the tree read below stale:
        // it comes first.
        delta_detail::take_passes_record();
        // The tree read whole at a start; later brought up to date from
        // the rows changed since (a read of the whole tree again only when
        // they cannot be told).
        local_store::refresh_object_metadata_cache();
        local_store::cache_backup_objects();
        // With a watcher already there, as on a later fetch in the same process, both the sweep
        // and the start are skipped.
        if (!watcher::observer()) {
            // What an earlier process left of its temporary copies goes
            // before the watcher's walk compares the folder with its saved
            // state (the first delta run and the download worker look
            // again only when this did not run).
            try {
                sweep_client_temporaries_once(SyncFolder(sync_folder_of(user_id)));
            } catch (const std::exception& e) {
                // A failed sweep is logged and the watcher starts all the same.
                log.error(std::string("The sync folder was not swept at the start: ") + e.what(),
                          &log_params);
            }
            std::vector<std::string> backups;
            if (auto rows = local_store::get_backup_details()) {
                for (const auto& r : *rows) {
                    // The third column is used; rows too short to have it, or with null in it, add
                    // nothing.
                    if (r.size() > 2 && !r[2].is_null()) backups.push_back(r[2].as_text());
                }
            }
            watcher::start_orvacloud_watcher(user_id, backups);
            info("OrvaCloud watcher started");
        }
        ReturnCode rc = ReturnCode::failure;
        // Up to three attempts with a second before the second and the third. Each builds a new
        // Listing and reads the phase again, so it can go on from the link that the last one
        // saved.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
            try {
                rc = fetch_initial_objects(user_id, is_selective_sync, selected_objects,
                                           selected_new_recs);
            } catch (const std::exception& e) {
                log.exception(
                    std::string("Exception occurred during the initial listing: ") + e.what(),
                    &log_params);
                // An exception counts as a failed attempt instead of ending the thread.
                rc = ReturnCode::exception;
            }
            if (rc == ReturnCode::success) break;
        }
        if (rc != ReturnCode::success) {
            app_phase::update_first_initialized_state(Json(false));
            std::function<void()> handler;
            {
                // The handler is copied under the lock and used after it is released, so
                // set_after_init_failed is not held up by what follows.
                std::lock_guard lock(handler_mutex());
                handler = init_failed_handler();
            }
            if (!handler) {
                handler = [] {
                    logger::logger().error(
                        "The first listing failed; no handler is installed to end the client");
                };
            }
            // Handed to the scheduler instead of being called from this thread. The return below
            // means that no delta sync starts after a failed listing.
            initialize::scheduler_ids().arm("init_failed", 0.5, handler);
            return;
        }
        // The listing has stored rows since the refresh at the top, and the delta sync should
        // start from a tree that holds them.
        local_store::refresh_object_metadata_cache();
        // One delta chain at a time.
        if (initialize::scheduler_ids().pending("delta_sync") ||
            initialize::thread_ids().is_alive("delta_sync") ||
            !initialize::thread_ids().start("delta_sync", [user_id] {
                // The start passes run only when try_begin_auto grants the turn, and end_auto
                // gives back just that turn. The next delta run is scheduled in either case, so a
                // refused turn does not end the chain.
                auto& s = state();
                if (s.sync.try_begin_auto()) {
                    run_start_passes(user_id, s.tray_loaded);
                    s.sync.end_auto();
                }
                schedule_delta_sync(user_id);
            })) {
            // Reached when a run is waiting in the scheduler, when the thread is alive, or when
            // start() refuses; start() is tried only after the first two are ruled out.
            info("A delta chain runs already; no second one is started");
        }
        if (s.tray_loaded) {
            auto& m = ui_bridge::models();
            bool backup;
            {
                // The lock covers the read alone and is released before the call to the bridge.
                std::lock_guard lock(m.models_mutex);
                backup = m.backup_mode;
            }
            ui_bridge::bridge()->refresh_activity_list(backup);
        }
        info("metadata thread completes");
    } catch (const std::exception& e) {
        // Catches what fails outside the attempts, such as a watcher that cannot start. The thread
        // then ends with a log entry, and the `init_failed` handler is not armed.
        log.exception(std::string("Exception occurred in the metadata thread: ") + e.what(),
                      &log_params);
    }
}

}  // namespace orvacloud::sync_engine
