#include "sync_engine/download_worker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "base/logger.h"
#include "base/screen_ids.h"
#include "base/ui_bridge.h"
#include "http_calls/http_calls.h"
#include "local_store/local_store.h"
#include "orvacloud_services/nms_listing.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "sync_engine/delta_internal.h"
#include "sync_engine/disk_ops.h"
#include "sync_engine/helpers.h"
#include "sync_engine/kept_copies.h"
#include "sync_engine/state.h"
#include "sync_engine/tray_status.h"
#include "sync_engine/unsent_changes.h"
#include "utils/alerts.h"
#include "utils/files.h"
#include "watcher/own_moves.h"

namespace orvacloud::sync_engine {

namespace tray_ids = screen_ids::tray;

namespace fs = std::filesystem;

namespace {

void refresh_list() {
    ui_bridge::bridge()->run_on_ui([] { oc_refresh_data(); });
}

std::string download_status_text(common::ObjectStatus status, const std::string& folder) {
    using common::ObjectStatus;
    switch (status) {
        case ObjectStatus::dwn_success: {
            // Long folder names are cut to 15 characters.
            std::string name = utils::last_component(folder);
            if (utils::char_length(name) > 15) name = utils::char_prefix(name, 15) + "...";
            return "Downloaded to [b][color=#2D65CC][ref=<str>]" + utils::escape_markup(name) +
                   "[/ref][/color][/b]";
        }
        case ObjectStatus::dwn_failed:
            return "[color=#EB4453][ref=<str>]Download Failed[/ref][/color]";
        case ObjectStatus::dwn_abort:
            return "[color=#EB4453][ref=<str>]Download aborted[/ref][/color]";
        default:
            return "";
    }
}

// Sets the status text of the download row of `object_key`.
void set_row_status(const std::string& object_key, common::ObjectStatus status) {
    std::lock_guard lock(state().mutex);
    auto& m = ui_bridge::models();
    bool backup;
    {
        std::lock_guard models(m.models_mutex);
        for (auto& row : m.display_data) {
            if (row.value("object_key", Json()) == object_key) {
                row["file_status"] =
                    download_status_text(status, row.value("file_path", Json("")).is_string()
                                                     ? row["file_path"].get<std::string>()
                                                     : std::string());
                break;
            }
        }
        backup = m.backup_mode;
        if (!backup) m.tray_rv_data = m.display_data;
    }
    ui_bridge::bridge()->refresh_activity_list(backup);
}

// Puts or updates the activity row of a file being downloaded.
void show_downloading(const download::DownloadItem& item) {
    const std::string text = "Downloading " +
                             utils::get_file_size_string(static_cast<double>(item.size_in_bytes)) +
                             " file from cloud";
    auto& m = ui_bridge::models();
    {
        std::lock_guard models(m.models_mutex);
        for (auto& row : m.display_data) {
            if (row.value("object_key", Json()) == item.object_key) {
                row["file_status"] = text;
                return;
            }
        }
    }
    auto [glyph, color] = utils::get_file_icon(item.object_name, item.mime_type);
    Json row = Json::object();
    row["object_key"] = item.object_key;
    row["file_icon"] = glyph;
    row["file_text"] = "[b]" + utils::escape_markup(item.object_name) + "[/b]";
    row["file_path"] = item.path;
    row["status_opacity"] = 1;
    row["status_disabled"] = false;
    row["file_status"] = text;
    row["file_color"] = Json::array({color[0], color[1], color[2], color[3]});
    ui_bridge::prepend_activity_row(row, 50);
}

download::DownloadItem item_of(const database::Row& r) {
    download::DownloadItem item;
    item.object_name = r[0].opt_text().value_or("");
    item.object_key = r[1].opt_text().value_or("");
    item.mime_type = r[2].opt_text().value_or("");
    item.path = r[3].opt_text().value_or("");
    item.url = r[4].opt_text().value_or("");
    item.last_downloaded_bytes = r[5].opt_int().value_or(0);
    item.download_priority = r[8].opt_int().value_or(0);
    item.size_in_bytes = r[9].opt_int().value_or(0);
    item.file_hash = r[10].opt_text();
    return item;
}

// Places one downloaded file at the item's place and at every other
// place recorded with the same content.  nullopt: the placement failed and
// the row is retried later with the downloaded file kept.
std::optional<DownloadOutcome> update_file_status(
    const std::string& user_id, const SyncFolder& sync, const SyncFolder& downloads,
    const download::DownloadItem& item, const fs::path& downloaded, bool is_selective_sync) {
    std::error_code ec;
    if (!fs::is_regular_file(downloaded, ec)) return std::nullopt;
    const local_store::NamePath own{item.object_name, item.path};
    std::vector<local_store::NamePath> places;
    if (item.file_hash) {
        std::lock_guard lock(local_store::state().cached_mutex);
        places = local_store::state().caches.metadata_size_hash(
            {item.size_in_bytes, *item.file_hash, is_selective_sync ? 1 : 0});
    }
    if (std::find(places.begin(), places.end(), own) == places.end()) places.push_back(own);
    bool long_path = false;
    bool all_placed = true;
    const Content expected{item.size_in_bytes, item.file_hash};
    std::optional<QueuedLocalChanges> queued;
    for (const auto& place : places) {
        if (!utils::is_safe_component(place.objectName)) {
            all_placed = false;
            continue;
        }
        const std::string target = utils::join_path(place.path, place.objectName);
        if (utils::char_length(target) > local_store::kMaxLocalPathChars ||
            utils::tell_if_any_name_too_long(target)) {
            // Another place the disk refuses is held back on its own row:
            // the item's own place, placed, is no held-back download.
            if (place == own) long_path = true;
            continue;
        }
        const bool occupied = fs::exists(fs::symlink_status(target, ec));
        if (!(place == own) && occupied) {
            // Another object recorded with this content: a file there that
            // differs from it was changed here, and its own row settles it.
            if (!file_matches(target, item.size_in_bytes, item.file_hash)) {
                info("Left the local file " + target +
                     " alone: it differs from its record and waits for its own sync");
            }
            continue;
        }
        // Another place is filled only while its own download waits: a
        // file of it that is gone after it was placed or sent from here
        // was moved or removed by the user, and the watcher reports that.
        if (!(place == own) && local_store::if_download_waiting_at(place.path, place.objectName) !=
                                   common::Presence::yes) {
            continue;
        }
        // The user moved, renamed or removed the folder here (or one above
        // it), and that change is not sent yet: made again at its old place,
        // the folder would stand beside the user's.  The download waits;
        // once the change is sent, the record says where the file goes (or
        // the removal takes it).
        if (!fs::exists(fs::symlink_status(place.path, ec))) {
            if (!queued) queued = read_queued_local_changes();
            if (folder_changed_here(sync, user_id, place.path, *queued) != FolderChangedHere::no) {
                info("The folder of " + target +
                     " was changed here; its download waits until that change is sent");
                all_placed = false;
                continue;
            }
        }
        // Nothing is made through a link on the way: the nearest folder
        // that is there must be a folder of the sync folder itself.
        {
            fs::path there = place.path;
            while (!there.empty() && there != sync.root() &&
                   !fs::exists(fs::symlink_status(there, ec)))
                there = there.parent_path();
            if (there != sync.root() && !sync.holds_folder(there)) {
                info("Not placing " + target + ": a folder on its way is a link");
                all_placed = false;
                continue;
            }
        }
        // The folders made on the way, unseen by the watcher like those a
        // folder pass makes: renamed by the user before its next look, each
        // is reported as a new folder, and taken for the move of its
        // recorded one only by its note.
        std::vector<std::string> made;
        for (fs::path f = place.path;
             !f.empty() && f != sync.root() && !fs::exists(fs::symlink_status(f, ec));
             f = f.parent_path())
            made.push_back(f.string());
        fs::create_directories(fs::path(place.path), ec);
        if (ec.value() == ENOSPC) utils::disk_full_alert();
        if (!ec) {
            for (auto it = made.rbegin(); it != made.rend(); ++it) {
                const fs::path f(*it);
                const auto record = local_store::fetch_object_metadata(
                    true, f.parent_path().string(), f.filename().string());
                if (record && record->is_object() && record->contains("objectKey") &&
                    (*record)["objectKey"].is_string())
                    watcher::note_unseen_item(*it, (*record)["objectKey"].get<std::string>());
            }
        }
        // A copy through a checked temporary file.  A file at the target is
        // replaced only when no local change of it waits in the queues or
        // among the parked events (it is the previous version this client
        // placed); otherwise it is a local edit and is kept under a
        // conflict name.
        std::optional<Content> replaceable;
        if (occupied && local_store::if_event_exists_in_nms(target) == common::Presence::no &&
            local_store::if_event_exists_in_upload(target) == common::Presence::no &&
            local_store::if_event_exists_in_parked(target) == common::Presence::no) {
            // Where the run that recorded the new version noted what the
            // file held then, only that is replaced: a file that holds
            // something else was edited since, and the watcher has not
            // reported it yet.  The edit is moved aside to its conflict
            // name and goes up as new.
            const auto before =
                place == own ? delta_detail::synced_before(item.object_key) : std::nullopt;
            replaceable = before ? *before : Content{};
        } else if (occupied && fs::is_regular_file(fs::symlink_status(target, ec))) {
            // The queued change may be one the delta run kept already as a
            // conflict copy (before the watcher reported it): kept once is
            // enough, and the file takes the new version.
            const auto size = fs::file_size(target, ec);
            auto hash = ec ? std::nullopt : utils::get_file_hash(target);
            if (hash && kept_copy_of(target, size, *hash)) {
                info("The local edit of " + target + " is kept already as a conflict copy");
                replaceable = Content{static_cast<std::int64_t>(size), std::move(hash)};
            } else if (const auto before = delta_detail::synced_before(item.object_key);
                       hash && place == own && before && before->size &&
                       *before->size == static_cast<std::int64_t>(size) && before->hash &&
                       *before->hash == *hash) {
                // The change the queues report left the file as last
                // synced (reported after the run that recorded the newer
                // version): no edit of it is lost.
                info("The local file " + target +
                     " holds the version synced before; the newer version replaces it");
                replaceable = Content{static_cast<std::int64_t>(size), std::move(hash)};
            }
        }
        auto out = copy_verified(sync, downloaded, target, expected, replaceable, &downloads);
        if (out.kind == DiskOutcome::Kind::failed) {
            if (out.error.value() == ENOSPC) utils::disk_full_alert();
            all_placed = false;
        } else if (out.kind == DiskOutcome::Kind::refused) {
            all_placed = false;
        } else if (out.kind == DiskOutcome::Kind::absent && !fs::exists(target, ec)) {
            all_placed = false;  // the downloaded file does not hold the expected content
        } else if (out.kind == DiskOutcome::Kind::done) {
            // The version before, which the client took off to make way for
            // this one, is replaced: the watcher never sees its removal, and
            // the note of it would take a later removal of the user's for
            // the client's own.
            watcher::take_own_removal(target);
            // Placed where the watcher may not have seen a file yet: the
            // user may delete it before the watcher's next look, which
            // would then never report that (see unsent_changes.h).
            if (place == own) watcher::note_unseen_item(target, item.object_key);
            // The file the user moved away from here, whose move is not sent
            // yet, is the version before this one: the record stays with
            // the newer version placed here, and the moved file goes up as
            // a new one.  Decided now, while the file placed here says so:
            // the user may remove or move its folder before the move's
            // turn, and a still newer version may be recorded first.
            if (place == own) {
                try {
                    for (const auto& moved :
                         local_store::queued_moves_from_become_creations(target)) {
                        info("A newer version of " + target + " was placed where the file " +
                             moved + " was moved from; that file goes up as new");
                    }
                    // The user removed the version before: the newer one
                    // stands there now, and the removal is not sent.
                    if (local_store::drop_queued_file_removals(target) > 0) {
                        info("A newer version of " + target +
                             " was placed after the removal of the version before here; the "
                             "removal is not sent");
                    }
                } catch (const std::exception& e) {
                    logger::logger().error(
                        "The queued moves from " + target + " could not be changed: " + e.what(),
                        &log_params);
                }
            }
        }
    }
    if (!all_placed) return std::nullopt;
    delta_detail::forget_synced_before(item.object_key);
    fs::remove(downloaded, ec);
    if (long_path) return DownloadOutcome{0, 5, item.object_key};
    return DownloadOutcome{1, 0, item.object_key};
}

}  // namespace

std::size_t estimate_download_batch_size(const std::vector<std::int64_t>& sizes) {
    std::int64_t total = 0;
    for (auto s : sizes) total += s;
    if (total < kBatchBytes) return sizes.size();
    std::int64_t running = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        running += sizes[i];
        if (running >= kBatchBytes) return i + 1;
    }
    return sizes.size();
}

std::size_t download_batch_size(std::size_t estimate, std::size_t rows_read) {
    if (estimate < 3 && rows_read >= 3) return 3;
    if (estimate > 10) return 10;
    return std::max<std::size_t>(estimate, 1);
}

void update_download_batch_status(const std::string& user_id, bool is_selective_sync,
                                  const fs::path& user_folder,
                                  const download::DownloadBatch& download_batch,
                                  const download::BatchResult& result) {
    try {
        if (result.is_paused) return;
        if (result.is_aborted) {
            if (!download_batch.empty()) {
                set_row_status(download_batch.front().object_key, common::ObjectStatus::dwn_abort);
            }
            return;
        }
        const fs::path download_path(initialize::config_text("downloadPath").value_or(""));
        const SyncFolder sync(user_folder);
        const SyncFolder downloads(download_path);
        std::error_code ec;
        const bool folder_ok = fs::is_directory(user_folder, ec);
        std::vector<local_store::DownloadOutcomeRow> rows;
        const auto& ok = result.object_status_idxs.success;
        for (std::size_t idx = 0; idx < download_batch.size(); ++idx) {
            const auto& item = download_batch[idx];
            const bool success = std::find(ok.begin(), ok.end(), idx) != ok.end();
            std::optional<DownloadOutcome> outcome;
            if (success && folder_ok) {
                try {
                    outcome = update_file_status(user_id, sync, downloads, item,
                                                 download::download_file_path(download_path, item),
                                                 is_selective_sync);
                } catch (const std::exception& e) {
                    logger::logger().exception(
                        std::string("Exception occurred while updating file status- ") + e.what());
                }
            }
            if (!outcome) outcome = DownloadOutcome{0, item.download_priority + 1, item.object_key};
            set_row_status(item.object_key, success ? common::ObjectStatus::dwn_success
                                                    : common::ObjectStatus::dwn_failed);
            {
                auto& s = state();
                std::lock_guard lock(s.mutex);
                if (std::get<0>(*outcome) == 1) {
                    s.failed_downloads.erase(item.object_key);
                } else if (!success) {
                    s.failed_downloads.insert(item.object_key);
                }
            }
            rows.push_back({std::get<0>(*outcome), std::get<1>(*outcome), std::get<2>(*outcome)});
        }
        if (local_store::set_download_outcomes(rows) != ReturnCode::success) {
            throw std::runtime_error("the settled download rows could not be written");
        }
    } catch (const std::exception& e) {
        logger::logger().exception(
            std::string("Exception occurred in updating download batch status ") + e.what());
    }
}

namespace {

// Asks the service again for the download addresses of queued files whose
// stored address leads elsewhere than the service (stored before the
// service moved its download host or came back on another port): each
// such file's folder is listed again, and what the listing gives is
// stored.  A file still without an address of the service's is held back
// until the next sync (it counts as failed, and nothing is fetched from
// the other host).  Each file is asked for once per worker run.
void refresh_foreign_addresses(const std::string& user_id, database::Rows& data,
                               std::set<std::string>& asked) {
    std::map<std::string, std::vector<std::size_t>> by_folder;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const auto& r = data[i];
        if (r.size() < 11) continue;
        const std::string key = r[1].opt_text().value_or("");
        const std::string url = r[4].opt_text().value_or("");
        if (key.empty() || http_calls::is_service_url(url) || !asked.insert(key).second) continue;
        const auto parent = local_store::fetch_parent_key(key);
        if (!parent) continue;
        by_folder[*parent].push_back(i);
    }
    for (const auto& [folder, rows] : by_folder) {
        info("Asking the service again for " + std::to_string(rows.size()) +
             " download addresses that are not the service's");
        std::map<std::string, std::string> fresh;
        auto url = nms::listing_url("nmsSelectiveSyncAPI",
                                    {{"objectKey", folder}, {"type", "F"}, {"limit", "5000"}});
        for (int page = 0; url && page < 100; ++page) {
            const auto [code, body] = nms::orvacloud_initial_sync(user_id, *url);
            if (code != ReturnCode::success) break;
            for (const auto& o : body.value("objects", Json::array())) {
                if (!o.is_object()) continue;
                const Json k = o.value("objectKey", Json()), u = o.value("url", Json());
                if (k.is_string() && u.is_string()) fresh[k.get<std::string>()] = u;
            }
            const Json next = body.value("nextLink", Json());
            url = next.is_string() ? nms::next_page_url(next.get<std::string>()) : std::nullopt;
        }
        for (std::size_t i : rows) {
            auto& r = data[i];
            const std::string key = r[1].opt_text().value_or("");
            const auto it = fresh.find(key);
            if (it == fresh.end() || !http_calls::is_service_url(it->second)) continue;
            if (local_store::set_download_url(key, it->second) == ReturnCode::success) {
                r[4] = database::Value(it->second);
            }
        }
    }
    std::vector<local_store::DownloadOutcomeRow> held;
    std::erase_if(data, [&](const database::Row& r) {
        if (r.size() < 11 || http_calls::is_service_url(r[4].opt_text().value_or(""))) {
            return false;
        }
        const std::string key = r[1].opt_text().value_or("");
        logger::logger().error(
            "No download address of the service is known for " +
                utils::join_path(r[3].opt_text().value_or(""), r[0].opt_text().value_or("")) +
                "; it is tried again at the next sync",
            &log_params);
        held.push_back({0, 5, key});
        // The activity list names the file that did not come down.
        {
            auto& s = state();
            std::lock_guard lock(s.mutex);
            show_downloading(item_of(r));
            s.failed_downloads.insert(key);
        }
        set_row_status(key, common::ObjectStatus::dwn_failed);
        return true;
    });
    if (!held.empty()) local_store::set_download_outcomes(held);
}

// Removes the partial files of the download folder that no queued
// download will resume: a file's partial left by a stopped run once its
// row was settled otherwise (its content placed from another object's
// download, the object gone or changed).  What the queue still needs
// stays, as does anything of the folder that is no partial download.
void remove_unused_partials(const fs::path& download_path) {
    if (download_path.empty()) return;
    std::vector<fs::path> partials;
    std::error_code ec;
    for (fs::directory_iterator it(download_path, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code kind;
        if (name.ends_with(".download") && !it->is_directory(kind)) partials.push_back(it->path());
    }
    if (partials.empty()) return;
    std::vector<std::pair<std::string, std::optional<std::string>>> pending;
    try {
        pending = local_store::pending_download_contents();
    } catch (const std::exception& e) {
        // The queue cannot tell which are needed: nothing is removed.
        logger::logger().error(
            std::string("The files still to download cannot be read: ") + e.what(), &log_params);
        return;
    }
    std::set<fs::path> needed;
    for (const auto& [key, hash] : pending) {
        download::DownloadItem item;
        item.object_key = key;
        item.file_hash = hash;
        try {
            needed.insert(download::download_file_path(download_path, item));
        } catch (const std::invalid_argument&) {
        }
    }
    for (const auto& p : partials) {
        if (needed.count(p)) continue;
        std::error_code rm;
        fs::remove(p, rm);
        if (rm) {
            logger::logger().error(
                "Could not remove the unused partial download " + p.string() + ": " + rm.message(),
                &log_params);
        } else {
            info("Removed the partial download " + p.filename().string() +
                 ": no queued download uses it");
        }
    }
}

}  // namespace

void download_objects(const std::string& user_id, bool is_selective_sync, bool orvacloud_tray) {
    auto& s = state();
    auto& log = logger::logger();
    auto bridge = ui_bridge::bridge();
    const auto finish = [&] {
        if (orvacloud_tray) refresh_list();
        {
            std::lock_guard lock(s.mutex);
            s.downloading_cnt = 0;
        }
        info("Object download thread finishes.");
    };
    try {
        {
            std::lock_guard lock(s.mutex);
            s.downloading_cnt = 0;
        }
        auto holder = local_store::get_root_folder_path(user_id);
        if (!holder || !holder->has_value()) throw std::runtime_error("no sync folder is known");
        const fs::path user_folder(
            utils::join_path(**holder, local_store::sync_folder_name(user_id)));
        const SyncFolder sync(user_folder);
        const fs::path download_path(initialize::config_text("downloadPath").value_or(""));
        sweep_client_temporaries_once(sync);
        remove_unused_partials(download_path);
        auto& flags = initialize::thread_state();
        // Every pending file is tried afresh: what fails again is marked again.
        {
            std::lock_guard lock(s.mutex);
            s.failed_downloads.clear();
        }
        std::set<std::string> asked;
        // Files whose folder the user changed here, that change not sent
        // yet: each waits for a later pass, its attempts kept, and is
        // neither downloaded nor read again by this one.
        std::set<std::string> waiting;
        while (true) {
            if (suspended()) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                info("User logged out finish download thread.");
                break;
            }
            if (flags.network_pause || flags.manual_pause) {
                info("Object download is paused manually.");
                bridge->create_graphics(tray_ids::kScreen, tray_ids::syncing_gif, "opacity", 0);
                std::this_thread::sleep_for(std::chrono::seconds(2));
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            auto read = local_store::fetch_table_records(TableEnum::object_download,
                                                         50 + static_cast<int>(waiting.size()), 0);
            if (!read) throw std::runtime_error("the download queue could not be read");
            database::Rows data = std::move(*read);
            if (!waiting.empty()) {
                std::erase_if(data, [&](const database::Row& r) {
                    return r.size() >= 11 && waiting.count(item_of(r).object_key);
                });
            }
            std::optional<QueuedLocalChanges> queued;
            refresh_foreign_addresses(user_id, data, asked);
            if (data.empty()) {
                bridge->create_graphics(tray_ids::kScreen, tray_ids::app_status_msg, "text",
                                        "Downloading files from cloud completed");
                info("No more data to download");
                break;
            }
            std::vector<std::int64_t> sizes;
            for (const auto& r : data)
                sizes.push_back(r.size() > 9 ? r[9].opt_int().value_or(0) : 0);
            const std::size_t batch_size =
                download_batch_size(estimate_download_batch_size(sizes), data.size());
            std::size_t next = 0;
            bool interrupted = false;
            while (next < data.size() && !interrupted) {
                if (suspended()) break;
                download::DownloadBatch batch;
                {
                    std::lock_guard lock(s.mutex);
                    while (next < data.size() && batch.size() < batch_size) {
                        const auto& r = data[next++];
                        if (r.size() < 11) continue;
                        auto item = item_of(r);
                        const std::string target = utils::join_path(item.path, item.object_name);
                        // A name the file system cannot take (its own or
                        // a folder's above it) is held back as a path too
                        // long is, and the user told.
                        if (utils::tell_if_any_name_too_long(target)) {
                            local_store::set_download_status(true, item.object_key);
                            continue;
                        }
                        if (utils::is_safe_component(item.object_name) &&
                            file_matches(target, item.size_in_bytes, item.file_hash)) {
                            local_store::set_download_status(
                                utils::char_length(target) > local_store::kMaxLocalPathChars,
                                item.object_key);
                            // Its partial file, if a stopped run left one,
                            // serves nothing now.
                            if (!download_path.empty() && !item.object_key.empty()) {
                                std::error_code rm;
                                fs::remove(download::download_file_path(download_path, item), rm);
                            }
                            continue;
                        }
                        std::error_code ec;
                        if (!item.path.empty() && !fs::exists(fs::symlink_status(item.path, ec))) {
                            if (!queued) queued = read_queued_local_changes();
                            if (folder_changed_here(sync, user_id, item.path, *queued) !=
                                FolderChangedHere::no) {
                                info("The folder of " + target +
                                     " was changed here; its download waits until that change "
                                     "is sent");
                                waiting.insert(item.object_key);
                                continue;
                            }
                        }
                        show_downloading(item);
                        batch.insert(batch.begin(), std::move(item));
                    }
                    if (auto n = local_store::fetch_download_object_count()) {
                        s.downloading_cnt = *n - s.already_downloaded_cnt;
                    }
                }
                if (batch.empty()) continue;
                if (orvacloud_tray) refresh_list();
                info("Now downloading batch of " + std::to_string(batch_size));
                auto result = download::download_files_batch(user_id, batch);
                update_download_batch_status(user_id, is_selective_sync, user_folder, batch,
                                             result);
                info("Download batch status updated, batch size " + std::to_string(batch_size));
                if (orvacloud_tray) refresh_list();
                if (result.is_paused || result.is_aborted) {
                    info("Download thread has been interrupted/paused");
                    interrupted = true;
                }
            }
        }
        finish();
    } catch (const std::exception& e) {
        log.exception(std::string("Exception occurred during download_objects: ") + e.what(),
                      &log_params);
        info("Object download thread finishes.");
    }
}

}  // namespace orvacloud::sync_engine
