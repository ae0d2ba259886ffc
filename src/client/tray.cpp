/*
 * Does the work behind the tray: it gathers the header's data, starts the background jobs and
 * serves requests such as a sync, the free space or the web link. Many calls run inside guarded,
 * which logs an escaping exception and hands back a fallback. The account comes from the app phase
 * record: its user id leads to the stored user row and to the sync folder's path. start_tray_work
 * ties the parts together, from the shell integration over the scheduled jobs and the metadata
 * fetch to the supervisor. The tray_loaded flag lives in the sync engine's state, not here.
 */
#include "client/tray.h"

#include <exception>
#include <filesystem>
#include <functional>

#include "app_phase/app_phase.h"
#include "base/logger.h"
#include "initialize/initialize.h"
#include "lifecycle/analytics.h"
#include "lifecycle/app_update.h"
#include "local_store/local_store.h"
#include "local_store/tree.h"
#include "orvacloud_services/login.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "sync_engine/initial.h"
#include "sync_engine/schedule.h"
#include "sync_engine/state.h"
#include "sync_engine/supervisor.h"
#include "utils/files.h"
#include "utils/shell.h"

namespace orvacloud::client {

namespace {

namespace fs = std::filesystem;

logger::Logger& tray_log() { return logger::logger(); }

// Runs `call`; an escaping error is logged with `what` and gives `fallback`.
template <typename T>
T guarded(const char* what, T fallback, const std::function<T()>& call) {
    // The caller builds `fallback` before this try begins, so it should be something that does not
    // throw. T is spelled out at the calls because a lambda gives the compiler nothing to deduce
    // it from through std::function.
    try {
        return call();
    } catch (const std::exception& e) {
        tray_log().exception(std::string("Exception occurred in ") + what + ": " + e.what(),
                             &log_params);
    } catch (...) {
        tray_log().exception(std::string("Exception occurred in ") + what, &log_params);
    }
    // Reached only after one of the catches has logged.
    return fallback;
}

// Gives "" when the record has no id or holds one that is not a string; callers pass that on, so a
// signed-out state shows up later as a missing user row.
std::string recorded_user_id() {
    const Json record = app_phase::get_app_phase();
    auto it = record.find("userId");
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The user's stored row; nullopt (logged) when it cannot be read or there
// is none.
std::optional<local_store::UserData> user_row(const std::string& user_id) {
    // Two levels of optional: the outer one is empty when the read failed, the inner one when the
    // table has no such user. The log tells them apart, the caller gets nullopt for both.
    const auto rows = local_store::fetch_user_data(user_id);
    if (!rows) {
        tray_log().error("The user row of " + user_id + " could not be read", &log_params);
        return std::nullopt;
    }
    if (!*rows) {
        tray_log().error("There is no user row for " + user_id, &log_params);
        return std::nullopt;
    }
    return **rows;
}

// Null, false, 0, "" and empty lists or objects count as false. Strings are judged by length
// alone, so "0" and "false" are true.
bool truthy_value(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return !v.empty();
}

// Lets a blank column count as absent, so the header has one way to say that a name is missing.
std::optional<std::string> non_empty(const std::optional<std::string>& s) {
    return s && !s->empty() ? s : std::nullopt;
}

// The ring colour from the service's users answer.
std::array<double, 4> ring_colour(const Json& profile) {
    // Numbers are turned into their JSON text, so a provider id sent as 7 can match a configured
    // "7".
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = profile.find(key);
        if (it == profile.end() || it->is_null()) return std::nullopt;
        return it->is_string() ? it->get<std::string>() : it->dump();
    };
    // Compared as optionals, so an absent userType is simply not "PA" and takes the pale ring.
    std::array<double, 4> ring = text("userType") == std::optional<std::string>("PA")
                                     ? std::array<double, 4>{0, 0.47, 0.68, 1}
                                     : std::array<double, 4>{0, 0, 0, 0.16};
    const auto purchase = text("allowStoragePurchase");
    const bool no_purchase =
        purchase && (*purchase == "D" || *purchase == "d" || *purchase == "N" || *purchase == "n");
    const auto provider = text("authProviderId");
    const auto brand_id = initialize::config_text("orvaIdAuthProviderId");
    // Runs after the account type and overrides it: a "PA" account with allowStoragePurchase "N"
    // ends with the pale ring. Both provider ids must be present, since two empty optionals would
    // otherwise compare equal.
    if (no_purchase || (provider && brand_id && *provider == *brand_id)) {
        ring = {0, 0, 0, 0.16};
    }
    return ring;
}

// Joins both versions with "~", so "5.1" and "2" give "5.1~2". Throws when either is missing, so
// call it inside a try, as add_context_n_navigation_pane does.
std::string versions_text() {
    const auto v = initialize::get_versions_info();
    if (!v.first || !v.second) throw std::runtime_error("the version record cannot be read");
    return *v.first + "~" + *v.second;
}

}  // namespace

Result<TrayHeader> tray_header() {
    return guarded<Result<TrayHeader>>(
        "the tray header", Result<TrayHeader>::failed(kTryAgain), [] {
            TrayHeader h;
            h.user_id = recorded_user_id();
            const auto row = user_row(h.user_id);
            // The stored row is required, the service's answer is not: when that request fails,
            // the header is still built from the row.
            if (!row) return Result<TrayHeader>::failed(kTryAgain);
            h.first_name = non_empty(row->first_name);
            h.last_name = non_empty(row->last_name);
            h.email = non_empty(row->email_id);
            const auto answer = login::orvacloud_users(h.user_id);
            // A failed request leaves a null Json, which the is_object test below handles in the
            // same way as an unreadable body; the ring is then all zeros.
            Json profile = answer.first == ReturnCode::success && answer.second
                               ? parse_json(answer.second->body)
                               : Json();
            if (profile.is_object()) {
                h.ring = ring_colour(profile);
                auto it = profile.find("emailId");
                // The service's address replaces the stored one only when it holds text, so an
                // empty answer cannot blank a known address.
                if (it != profile.end() && it->is_string() && !it->get<std::string>().empty()) {
                    h.email = it->get<std::string>();
                }
            } else {
                h.ring = {0, 0, 0, 0};
            }
            if (auto folder = sync_folder()) {
                const fs::path picture = platform::is_darwin() ? fs::path(*sync_folder_parent()) /
                                                                     "OrvaCloud" / "profile.png"
                                                               : fs::path(*folder) / "profile.png";
                std::error_code ec;
                // The order counts. On an error file_size returns the largest possible value,
                // which passes the > 0 test, so ec must be looked at after it. The image check
                // comes last and sees only an existing file with content.
                if (fs::is_regular_file(picture, ec) && fs::file_size(picture, ec) > 0 && !ec &&
                    utils::is_valid_image(picture)) {
                    h.picture = picture.string();
                }
            }
            return Result<TrayHeader>(h);
        });
}

// Brings the desktop's shell entries, or on macOS the logged-in record, in line with this client
// and its sync folder. Without a user row or a parent folder it leaves them alone, and exceptions
// end here in the log, so start_tray_work carries on regardless.
void add_context_n_navigation_pane() {
    auto& log = tray_log();
    try {
        const std::string user_id = recorded_user_id();
        const auto row = user_row(user_id);
        if (!row) return;
        const auto parent = local_store::get_selected_folder_path(user_id);
        if (platform::is_win32()) {
            const std::string key = "Software\\Classes\\*\\shell\\OrvaPeerShare";
            bool register_again = false;
            try {
                // The value itself is not used; the read is there so that an exception from it
                // leads to a new registration.
                platform::registry::read_value(key, "");
                const auto icon = platform::registry::read_value(key, "Icon");
                // The icon entry is compared with the running program's path, so a client started
                // from another folder registers itself again.
                register_again = icon.data != platform::executable_path().string();
            } catch (const std::exception& e) {
                log.exception(
                    std::string("Exception occurred reading OrvaMove key Error:: ") + e.what(),
                    &log_params);
                register_again = true;
            }
            if (!register_again || !parent) return;
            const std::string root =
                utils::join_path(*parent, utils::sync_folder_name(row->first_name, user_id));
            const auto values = utils::shell_values(versions_text());
            if (!values) return;
            utils::register_shell_integration(root, *values);
        } else if (platform::is_linux()) {
            // Actions that are missing, or start another program or another
            // sync folder than this client's, are written again.
            if (!parent) return;
            const std::string root =
                utils::join_path(*parent, utils::sync_folder_name(row->first_name, user_id));
            const auto values = utils::shell_values(versions_text());
            // Nothing is written when the entries already match, so repeated starts leave them as
            // they are.
            if (!values || utils::shell_integration_current(root, *values)) return;
            utils::register_shell_integration(root, *values);
        } else if (platform::is_darwin()) {
            if (!parent) return;
            auto record = initialize::read_logged_detail();
            // The record is read, three fields are replaced and the whole is written back, which
            // keeps its other fields. If the read or versions_text fails, the exception skips the
            // write.
            if (!record) throw std::runtime_error("logged_detail.json cannot be read");
            (*record)["root_folder_path"] = utils::join_path(*parent, "OrvaCloud");
            (*record)["version_info"] = versions_text();
            (*record)["app_name"] = initialize::config_text("appName").value_or("");
            initialize::write_logged_detail(*record);
        }
    } catch (const std::exception& e) {
        log.exception(e.what(), &log_params);
    }
}

// Success means the work was started, not that it finished. The shell entries and the two
// scheduled jobs come before the user row is checked, so they have been started even when this
// answers kTryAgain, and a repeated call goes through them again.
Result<Done> start_tray_work() {
    return guarded<Result<Done>>("the tray start", Result<Done>::failed(kTryAgain), [] {
        add_context_n_navigation_pane();
        initialize::schedule_app_settings();
        lifecycle::schedule_app_update();
        const Json last_state = app_phase::get_app_phase();
        const std::string user_id = recorded_user_id();
        const auto row = user_row(user_id);
        if (!row || !row->root_folder_key) return Result<Done>::failed(kTryAgain);
        const bool selective = row->is_selective_sync;
        const std::string root_key = *row->root_folder_key;
        // Once the first initialisation is recorded as complete, the fetch gets an empty list;
        // before that it gets the root key, plus the chosen top-level folders under selective
        // sync.
        std::optional<std::vector<std::string>> selected_objects = std::vector<std::string>{};
        std::vector<std::string> new_recs;
        // A record without firstInitComp yields null, which counts as false, so a new account
        // takes this branch.
        if (!truthy_value(last_state.value("firstInitComp", Json(nullptr)))) {
            selected_objects = std::vector<std::string>{root_key};
            if (selective) {
                const auto rows = local_store::get_selected_root_folders(root_key);
                if (!rows) {
                    tray_log().error("The chosen top-level folders could not be read", &log_params);
                    return Result<Done>::failed(kTryAgain);
                }
                // Only the first column is used; empty rows and values that are not text are
                // skipped.
                for (const auto& r : *rows) {
                    if (!r.empty() && r[0].is_text()) new_recs.push_back(r[0].as_text());
                }
            }
        }
        // A fetch still running (a start repeated after a network retry)
        // is left to finish; a second one would list into the same tables.
        if (initialize::thread_ids().is_alive("metadata")) {
            tray_log().info("The metadata fetch still runs; no second one is started", &log_params);
        } else {
            sync_engine::start_fetch_metadata(selective, selected_objects, new_recs);
        }
        lifecycle::schedule_send_analytics();
        // Its result is not looked at: a supervisor that does not start is no reason to fail the
        // tray start. It is also called when a running fetch was left alone above.
        start_supervisor();
        return Result<Done>(Done{});
    });
}

// A missing flag and a record that cannot be read both give false.
bool backup_enabled() {
    return guarded<bool>("the backup flag", false, [] {
        return truthy_value(app_phase::get_app_phase().value("backUpEnable", Json(nullptr)));
    });
}

bool start_supervisor() {
    return guarded<bool>("the supervisor start", false,
                         [] { return sync_engine::start_monitor_thread(); });
}

bool network_check() {
    return guarded<bool>("the network check", false,
                         [] { return initialize::schedule_network_check_thread(); });
}

// The flag sits in the sync engine's state, so engine code can read it without calling into the
// client.
void set_tray_loaded(bool loaded) { sync_engine::state().tray_loaded = loaded; }

bool tray_loaded() { return sync_engine::state().tray_loaded; }

Result<Done> start_manual_delta_sync() {
    return guarded<Result<Done>>("the sync on request", Result<Done>::failed(kTryAgain), [] {
        const std::string user_id = recorded_user_id();
        // Checked before the thread is started, so being offline is reported at once as
        // kNoNetwork.
        if (!network_check()) return Result<Done>::failed(kNoNetwork);
        // The id is captured by value because the thread outlives this call. start refuses while a
        // thread of the same name still runs, and that becomes the "already in progress" message.
        const bool started = initialize::thread_ids().start(
            "manual_delta_sync", [user_id] { sync_engine::manual_delta_sync(user_id, true); });
        if (!started) {
            tray_log().info("A sync on request still runs; no second one is started", &log_params);
            return Result<Done>::failed("A sync is already in progress.");
        }
        return Result<Done>(Done{});
    });
}

std::optional<std::uint64_t> sync_drive_free_bytes() {
    return guarded<std::optional<std::uint64_t>>(
        "the free space query", std::nullopt, []() -> std::optional<std::uint64_t> {
            const auto parent = sync_folder_parent();
            // An unknown parent folder is passed on as an empty path instead of ending the query
            // here; nullopt comes back only when no storage information is found.
            const auto info = utils::get_storage_info(parent ? fs::path(*parent) : fs::path());
            if (!info) return std::nullopt;
            return info->free;
        });
}

void record_option_clicked(const std::string& option) {
    // The bool carries no meaning: guarded needs a type it can return, so void would not do. A
    // failure to record the click is logged and goes no further.
    guarded<bool>("the option event", false, [&] {
        Json data = initialize::analytics_event_data();
        data["Option"] = option;
        local_store::insert_analytics_data("User_Option_Clicked", data);
        return true;
    });
}

std::string public_web_site() {
    return initialize::config_text("publicWebURL").value_or("https://www.orvacloud.com/");
}

std::string web_portal_link() {
    // The public site is both the fallback for an exception and the ordinary answer when no
    // one-time link is obtained, so the caller has an address to open either way.
    return guarded<std::string>("the web portal link", public_web_site(), [] {
        const auto answer = login::orvacloud_nonce(recorded_user_id(), "allfiles");
        // Only status 201 is read as a link. Other statuses, or no answer, go straight to the
        // public site without a log line.
        if (answer && answer->status_code == 201) {
            const Json body = parse_json(answer->body);
            // The url must be a string that begins with https; rfind with position 0 tests just
            // the start of the text. A body that is no object ends up at the same error line.
            auto it = body.is_object() ? body.find("url") : body.end();
            if (it != body.end() && it->is_string() &&
                it->get<std::string>().rfind("https://", 0) == 0) {
                return it->get<std::string>();
            }
            tray_log().error("The one-time link answer holds no https address", &log_params);
        }
        return public_web_site();
    });
}

std::optional<std::string> sync_folder_parent() {
    return guarded<std::optional<std::string>>(
        "the sync folder's parent", std::nullopt, []() -> std::optional<std::string> {
            const auto parent = local_store::get_root_folder_path(recorded_user_id());
            // As in user_row, the outer optional stands for a failed read and the inner one for no
            // stored path; callers see nullopt for both.
            if (!parent || !*parent) return std::nullopt;
            return **parent;
        });
}

std::optional<std::string> sync_folder() {
    return guarded<std::optional<std::string>>(
        "the sync folder", std::nullopt, []() -> std::optional<std::string> {
            const std::string user_id = recorded_user_id();
            const auto row = user_row(user_id);
            const auto parent = sync_folder_parent();
            if (!row || !parent) return std::nullopt;
            // Built from the parent, the first name and the user id exactly as
            // add_context_n_navigation_pane builds the root it registers on Windows and Linux.
            // Change both together, or the shell entries will point to another folder than the one
            // used here.
            return utils::join_path(*parent, utils::sync_folder_name(row->first_name, user_id));
        });
}

}  // namespace orvacloud::client
