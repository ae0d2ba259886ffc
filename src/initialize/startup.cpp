// The start-up sequence: single instance, configuration paths, data
// folders, the last signed-in user, install and upgrade handling and the
// first database self-diagnosis.
#include <cstdlib>
#include <fstream>

#include "base/database.h"
#include "http_calls/http_calls.h"
#include "initialize/internal.h"
#include "local_store/records.h"
#include "platform/atomic_file.h"
#include "platform/instance_lock.h"
#include "platform/platform.h"
#include "platform/process_list.h"

namespace orvacloud::initialize {

namespace detail {
Json read_config_with_recovery(const std::filesystem::path& path);
std::mutex& config_writer_mutex();
void write_config_file_locked(const std::filesystem::path& path, const Json& object);
}  // namespace detail

namespace {

std::mutex g_mutex;
std::function<void(int)> g_exit;
platform::InstanceLock g_instance_lock;

void exit_process(int status) {
    std::function<void(int)> fn;
    {
        std::lock_guard lock(g_mutex);
        fn = g_exit;
    }
    if (fn) {
        fn(status);
    } else {
        std::exit(status);
    }
}

std::filesystem::path home_folder() {
    return std::filesystem::path(platform::env("HOME").value_or(""));
}

std::filesystem::path backup_folder() {
    if (platform::is_darwin()) {
        return home_folder() / "Library" / "Application Support" / "OrvaCloud-BackUp";
    }
    return platform::local_app_data() / "OrvaCloud-BackUp";
}

std::string app_field(const Json& config) {
    const std::string v = config.at("appVersion").get<std::string>();
    return v.substr(0, v.find('~'));
}

Json read_json_file(const std::filesystem::path& p) {
    return Json::parse(platform::read_whole_file(p));
}

// The user's copy of the configuration (macOS): created from the installed
// one, replaced when the installed app version differs.
void refresh_user_config(InstallType& install_type) {
    std::error_code ec;
    std::filesystem::create_directories(platform::app_folder(), ec);
    const auto installed = installed_config_path();
    const auto copy = config_file_path();
    if (!std::filesystem::exists(installed, ec)) return;
    if (std::filesystem::exists(copy, ec)) {
        if (app_field(read_json_file(installed)) != app_field(read_json_file(copy))) {
            install_type = {"upgrade"};
            std::filesystem::remove(copy);
        }
    }
    if (!std::filesystem::exists(copy, ec)) {
        std::filesystem::create_directories(copy.parent_path(), ec);
        std::filesystem::copy_file(installed, copy);
    }
}

// Whether the application folder holds a user's database.
bool has_user_database() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(platform::app_folder(), ec)) {
        const std::string n = e.path().filename().string();
        if (n.size() > 3 && n[0] != '.' && n.ends_with(".db")) return true;
    }
    return false;
}

// Linux: the installed version pair recorded by the last start that
// finished its install or upgrade handling, against the one installed now.
// Another one recorded is an upgrade, the same one neither ("none").  None
// recorded is a new install, unless a database is there: an earlier
// version that kept no record wrote it, and the upgrade brings it up to
// date.
InstallType linux_install_type() {
    const auto file = installed_version_file();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return {has_user_database() ? "upgrade" : "new"};
    std::string recorded;
    try {
        recorded = platform::read_whole_file(file);
    } catch (const std::exception& e) {
        logger::logger().error(
            fill("The recorded installed version cannot be read: {}", {e.what()}));
        return {"none"};
    }
    while (!recorded.empty() &&
           (recorded.back() == '\n' || recorded.back() == '\r' || recorded.back() == ' ')) {
        recorded.pop_back();
    }
    std::string installed;
    try {
        installed = installed_versions();
    } catch (const std::exception& e) {
        logger::logger().error(fill("The installed version is unknown: {}", {e.what()}));
        return {"none"};
    }
    if (recorded == installed) return {"none"};
    logger::logger().info(fill("Installed version {} follows {}", {installed, recorded}));
    return {"upgrade"};
}

// True when this process may go on.  The instance lock decides, so two
// clients starting at the same moment cannot both give way; only when it is
// refused are the processes of the same user with the same image name
// looked up, to log what holds it.
bool single_instance_check(const std::string& app_name) {
    bool locked = false;
    {
        std::lock_guard lock(g_mutex);
        locked = g_instance_lock.try_lock(platform::app_folder() / "orvacloud.lock");
    }
    if (locked) return true;
    const std::string login = platform::current_login_name();
    for (const auto& p : platform::list_processes()) {
        if (!p.owner || !p.name) continue;  // access refused, or gone
        std::string owner = *p.owner;
        if (auto pos = owner.rfind('\\'); pos != std::string::npos) owner = owner.substr(pos + 1);
        if (owner == login && *p.name == app_name) {
            logger::logger().info(fill("Process {} already found running", {*p.name}));
        }
    }
    logger::logger().info("App already running");
    return false;
}

}  // namespace

namespace detail {
void reset_startup_state() {
    std::lock_guard lock(g_mutex);
    g_exit = nullptr;
    g_instance_lock.release();
}
}  // namespace detail

void set_exit_function(std::function<void(int)> fn) {
    std::lock_guard lock(g_mutex);
    g_exit = std::move(fn);
}

void reset_state() {
    reset_shared_state();
    detail::reset_startup_state();
    http_calls::set_network_check(nullptr);
}

void release_instance_lock() {
    std::lock_guard lock(g_mutex);
    g_instance_lock.release();
}

std::optional<std::string> desktop_initialize(AppContext& app) {
    auto& log = logger::logger();
    std::optional<std::string> result;
    InstallType install_type{"new"};

    if (platform::is_darwin()) refresh_user_config(install_type);
    // A request that loses its connection runs the network check, which
    // pauses the workers until the network is back.
    http_calls::set_network_check([] { return schedule_network_check_thread(); });
    // The certificate setting is read now: one that cannot be loaded fails
    // every request, and the log says so from the start.
    (void)http_calls::ssl_setting();

    const auto config_path = config_file_path();
    log.info("application_path = " + application_path().string());
    log.info("config file path: " + app_path().string());
    log.info("__path__ config secret file path: " + (app_path() / "initialize").string());

    // Read once: a damaged file is recovered (and logged) here, and the
    // rewrite below starts from what was read.
    Json config = detail::read_config_with_recovery(config_path);
    {
        const std::string app_name = config.at("appName").get<std::string>();
        if (!platform::is_darwin() && !single_instance_check(app_name)) {
            exit_process(0);
            return std::nullopt;
        }
    }

    {
        std::lock_guard writer(detail::config_writer_mutex());
        const auto app_folder = platform::app_folder();
        if (platform::is_darwin()) {
            config["defaultRootFolderPath"] = "/Users/" + platform::current_login_name();
        } else {
            config["defaultRootFolderPath"] = home_folder().string();
        }
        config["watcherFilePath"] = app_folder.string();
        config["appFilesPath"] = app_folder.string();
        config["appFilesBackUpPath"] = backup_folder().string();
        config["downloadPath"] =
            (std::filesystem::path(config["appFilesPath"].get<std::string>()) / "temp").string();
        detail::write_config_file_locked(config_path, config);
        merge_orvacloud_config(config);
    }

    const std::filesystem::path app_files = config_text("appFilesPath").value_or("");
    const std::filesystem::path backup_files = config_text("appFilesBackUpPath").value_or("");
    std::filesystem::create_directories(app_files);
    // The backup's file names carry the user id: the folder is the user's
    // alone, as the application folder is, also when an earlier run made it
    // open to others.
    std::filesystem::create_directories(backup_files);
    if (!backup_files.empty()) {
        std::error_code ec;
        std::filesystem::permissions(backup_files, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
        if (ec) {
            log.error("The backup folder " + backup_files.string() +
                      " could not be made private: " + ec.message());
        }
    }
    install_damaged_database_rule();
    database::DesktopDB::set_data_folder(app_files);

    // The last signed-in user.  A file that is damaged, or lacks the keys
    // every writer puts there, counts as no file.
    if (auto record = read_logged_detail()) {
        if (!record->contains("last_logged_user") || !record->contains("last_logged_type")) {
            log.error(
                "logged_detail.json lacks last_logged_user or last_logged_type and is ignored");
        } else {
            const Json& user = (*record)["last_logged_user"];
            if (!user.is_null()) {
                const std::string id = json_text(user);
                if (is_valid_user_id(id)) {
                    result = id;
                } else {
                    log.error(
                        "logged_detail.json names a user id that cannot name a file; ignored");
                }
            }
            auto dc = record->find("last_user_dc");
            app.set_userDCCode(dc == record->end() || dc->is_null() ? default_dc_code()
                                                                    : json_text(*dc));
            state().set_last_logged_type((*record)["last_logged_type"]);
        }
    }

    if (platform::is_linux()) install_type = linux_install_type();
    update_schema_on_app_upgrade(install_type);

    if (result) {
        database::DesktopDB::set_user_id(*result);
        const auto db_file = app_files / ("orvacloud_" + *result + ".db");
        const auto db_backup_file = backup_files / ("orvacloud_" + *result + ".bkp");
        bool usable = true;
        try {
            schedule_self_diagnose(db_file, db_backup_file);
        } catch (const DatabaseUnrecoverable&) {
            // Logged where it was found; the client cannot start on the file.
            throw;
        } catch (const std::exception& e) {
            usable = false;
            log.exception(fill("Database self-diagnosis failed at start: {}", {e.what()}),
                          &log_params);
        }
        // A database written by an older version may still hold tokens in
        // the clear: move them into the secret store before anything reads.
        // A file the check could not vouch for is left untouched.
        std::error_code ec;
        if (usable && std::filesystem::exists(db_file, ec))
            local_store::migrate_clear_text_tokens();
    }
    return result;
}

}  // namespace orvacloud::initialize
