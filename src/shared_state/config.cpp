// Paths of the installation and the configuration file: location, format,
// the rewrite protocol and the in-memory configuration map.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/common.h"
#include "base/logger.h"
#include "platform/atomic_file.h"
#include "platform/platform.h"
#include "shared_state/config.h"

#ifndef ORVACLOUD_SOURCE_DIR
#define ORVACLOUD_SOURCE_DIR "."
#endif

namespace orvacloud::initialize {

namespace {

std::mutex g_config_mutex;         // the in-memory map
std::mutex g_config_writer_mutex;  // one writer of the file at a time
std::mutex g_paths_mutex;
std::filesystem::path g_install_override;
std::filesystem::path g_config_override;

// Built on first use and handed out by reference, so callers hold g_config_mutex for as long as
// they use the result.
Json& config_storage() {
    static Json config = Json::object();
    return config;
}

// Throws on unparsable text and also on valid JSON of another kind, such as a list, so callers can
// set keys on the result without checking.
Json parse_config_file(const std::filesystem::path& path) {
    Json j = Json::parse(platform::read_whole_file(path));
    if (!j.is_object()) {
        throw std::runtime_error("the configuration file " + path.string() + " is not an object");
    }
    return j;
}

// Appends to the whole name instead of replacing the extension: config.json becomes
// config.json.bak in the same folder.
std::filesystem::path backup_copy_path(const std::filesystem::path& path) {
    std::filesystem::path p = path;
    p += ".bak";
    return p;
}

// Writes `text` to `path` unless the file already holds exactly that: a
// start that changes nothing costs no rewrite and no syncs to the disk.
void write_when_changed(const std::filesystem::path& path, const std::string& text) {
    try {
        if (platform::read_whole_file(path) == text) return;
    } catch (const std::exception&) {
        // Missing or unreadable: written below.
    }
    // Outside the try, so a failed write reaches the caller instead of being taken for an
    // unreadable old file.
    platform::write_file_atomically(path, text);
}

// The caller holds g_config_writer_mutex. Failure to write the main file throws before the copy is
// touched; failure to write the copy is only logged, because the main file is already in place by
// then.
void write_config_locked(const std::filesystem::path& path, const Json& object) {
    const std::string text = dump_indented(object);
    write_when_changed(path, text);
    // A copy of the last good file, for a start that finds the file damaged.
    try {
        write_when_changed(backup_copy_path(path), text);
    } catch (const std::exception& e) {
        logger::logger().error(
            fill("The last good copy of the configuration file could not be "
                 "written: {}",
                 {e.what()}));
    }
}

}  // namespace

namespace detail {

// The paths lock is released before set_orvacloud_config takes the map's lock, so the two are not
// held together here.
void reset_config_state() {
    {
        std::lock_guard lock(g_paths_mutex);
        g_install_override.clear();
        g_config_override.clear();
    }
    set_orvacloud_config(Json::object());
}

// The configuration file parsed; a damaged file is replaced by the last good
// copy when there is one (logged).  Throws when neither is usable.
Json read_config_with_recovery(const std::filesystem::path& path) {
    try {
        return parse_config_file(path);
    } catch (const std::exception& e) {
        auto copy = backup_copy_path(path);
        std::error_code ec;
        // The error_code overload keeps a failing check from throwing; without a copy, the bare
        // throw passes on the original parse error.
        if (!std::filesystem::exists(copy, ec)) throw;
        logger::logger().error(
            fill("Configuration file {} is damaged ({}); using its last good copy",
                 {path.string(), e.what()}));
        // Only the returned object comes from the copy; the damaged file stays on disk until a
        // caller writes it. An error in the copy itself goes to the caller.
        return parse_config_file(copy);
    }
}

std::mutex& config_writer_mutex() { return g_config_writer_mutex; }

void write_config_file_locked(const std::filesystem::path& path, const Json& object) {
    write_config_locked(path, object);
}

}  // namespace detail

// --- paths -----------------------------------------------------------------

std::filesystem::path app_path() {
    std::error_code ec;
    auto exe = platform::executable_path();
    // Without a known executable path the current directory stands in, and the error_code overload
    // keeps that lookup from throwing.
    if (exe.empty()) return std::filesystem::current_path(ec);
    return exe.parent_path();
}

// Tries four sources in order: the override, the environment variable, the parent of the
// executable's folder, then the source tree fixed at compile time. An empty override or an empty
// variable counts as unset.
std::filesystem::path installation_folder() {
    {
        std::lock_guard lock(g_paths_mutex);
        if (!g_install_override.empty()) return g_install_override;
    }
    if (auto v = platform::env("ORVACLOUD_INSTALL_DIR"); v && !v->empty()) return *v;
    auto parent = app_path().parent_path();
    std::error_code ec;
    // Looks for the file and not just the folder. With the program in /opt/orva/bin, /opt/orva is
    // chosen only if /opt/orva/resource/config.json exists.
    if (std::filesystem::exists(parent / "resource" / "config.json", ec)) return parent;
    return std::filesystem::path(ORVACLOUD_SOURCE_DIR);
}

std::filesystem::path ui_ux_path() { return installation_folder() / "resource"; }

std::filesystem::path application_path() { return app_path(); }

void set_installation_folder(const std::filesystem::path& folder) {
    std::lock_guard lock(g_paths_mutex);
    g_install_override = folder;
}

std::filesystem::path installed_config_path() { return ui_ux_path() / "config.json"; }

// The override is copied out under the paths lock, which must be free again before
// installed_config_path, since installation_folder locks the same non-recursive mutex.
std::filesystem::path config_file_path() {
    {
        std::lock_guard lock(g_paths_mutex);
        if (!g_config_override.empty()) return g_config_override;
    }
    if (platform::is_darwin()) {
        auto home = platform::env("HOME").value_or("");
        return std::filesystem::path(home) / "Library/Application Support/OrvaCloud/config.json";
    }
    return installed_config_path();
}

void set_config_file_path(const std::filesystem::path& path) {
    std::lock_guard lock(g_paths_mutex);
    g_config_override = path;
}

std::filesystem::path get_client_secret_file_path() {
    auto p = app_path() / "client_secrets.json";
    logger::logger().info("client secret file path from init: " + p.string());
    return p;
}

// --- the in-memory map -----------------------------------------------------

Json orvacloud_config() {
    std::lock_guard lock(g_config_mutex);
    // The copy is made before the lock is released, so callers can read or change it without
    // affecting the shared map.
    return config_storage();
}

std::optional<Json> config_value(const std::string& key) {
    std::lock_guard lock(g_config_mutex);
    const Json& c = config_storage();
    // set_orvacloud_config accepts any JSON value, so the map may not be an object; every key then
    // counts as missing.
    if (!c.is_object()) return std::nullopt;
    auto it = c.find(key);
    if (it == c.end()) return std::nullopt;
    // A key that is present with a JSON null gives a filled optional holding null, not nullopt.
    return *it;
}

std::optional<std::string> config_text(const std::string& key) {
    auto v = config_value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<double> config_number(const std::string& key) {
    auto v = config_value(key);
    if (!v) return std::nullopt;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) {
        const std::string s = v->get<std::string>();
        char* end = nullptr;
        double d = std::strtod(s.c_str(), &end);
        // The whole text must be consumed: "12.5" gives 12.5, while "12px" stops at the p and
        // gives nullopt. The empty check is needed because strtod on "" leaves end at the
        // terminator, which would otherwise pass as 0.
        if (!s.empty() && end && *end == '\0') return d;
    }
    return std::nullopt;
}

void set_orvacloud_config(Json config) {
    std::lock_guard lock(g_config_mutex);
    config_storage() = std::move(config);
}

void merge_orvacloud_config(const Json& object) {
    if (!object.is_object()) return;
    // Readers take the same lock, so they see all of a merge or none of it.
    std::lock_guard lock(g_config_mutex);
    Json& c = config_storage();
    if (!c.is_object()) c = Json::object();
    // The merge is shallow: a nested object is replaced whole. Merging {"ui":{"y":2}} into
    // {"ui":{"x":1},"n":3} gives {"ui":{"y":2},"n":3}.
    for (auto it = object.begin(); it != object.end(); ++it) c[it.key()] = it.value();
}

void set_config_key(const std::string& key, Json value) {
    std::lock_guard lock(g_config_mutex);
    if (!config_storage().is_object()) config_storage() = Json::object();
    config_storage()[key] = std::move(value);
}

// --- the file --------------------------------------------------------------

Json rewrite_config_file(const std::function<void(Json&)>& set_keys) {
    std::lock_guard writer(g_config_writer_mutex);
    const auto path = config_file_path();
    // Uses the plain parser, not the recovery copy, so a damaged file makes the rewrite throw
    // before anything is written.
    Json object = parse_config_file(path);
    set_keys(object);
    // The file goes first: if this write throws, the merge below is not reached and memory keeps
    // its old values.
    write_config_locked(path, object);
    merge_orvacloud_config(object);
    return object;
}

void update_config_file() {
    try {
        std::lock_guard writer(g_config_writer_mutex);
        const auto path = config_file_path();
        std::error_code ec;
        // Checked first because the writer treats a missing file as one to be written and would go
        // on to create it.
        if (!std::filesystem::is_regular_file(path, ec)) {
            throw std::runtime_error("the configuration file does not exist: " + path.string());
        }
        // orvacloud_config returns a snapshot and frees the map's lock before the disk work
        // starts, so readers do not wait for the write. Locks are taken in the order writer, then
        // map, as in rewrite_config_file.
        write_config_locked(path, orvacloud_config());
    } catch (const std::exception& e) {
        logger::logger().exception(
            fill("Exception occurred while updating config file-{}", {e.what()}), &log_params);
    }
}

}  // namespace orvacloud::initialize
