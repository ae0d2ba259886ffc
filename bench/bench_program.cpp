// The orvacloud program as a user runs it, measured from outside through
// /proc: the built program started on the X display of the run (run this
// benchmark through tests/desktop/xsession.sh, as scripts/bench.sh does),
// signed in, with the tray panel shown, against a service double of its
// own.  For each size, in a scratch folder of its own:
// - the state is prepared once: the service's drive seeded with a tree
//   (bench/tree_shapes.h), the client signed in to it by one-time password
//   and its store filled by its own delta listing, the files written into
//   the sync folder with the drive's content, then one start of the program
//   that ends after its first delta run (so the watcher's saved state is
//   there, as after any earlier session);
// - one lstat walk of the sync folder (the limit of a start);
// - the measured start: CPU time of the program (its process CPU clock,
//   all threads) from exec to the end of its first delta
//   run, against 2x the walk (at 1,000,000 objects: a smaller tree's start
//   is mostly the program's fixed start and is given without a limit); its
//   peak resident memory (VmHWM) at that point, against 1.5x the idle
//   figure below;
// - the first delta run of the start (nothing changed) against a later
//   scheduled tick of the same process, against 5x (at 1,000,000 objects,
//   like the start); both are the process's CPU clock between the moments
//   the log lines that open and close the run are read, the log followed
//   through inotify as it is written;
// - idle: CPU over 120 s after the first delta run, the scheduled ticks
//   included, against 0.1% of a core; the resident memory (VmRSS) at its
//   end, against 256 MiB at every size and 200 bytes per object above the
//   size of 10,000 objects (at every larger size; not measured, so not
//   within, when the 10,000 size does not run first).  Set the window to
//   900 s (ORVACLOUD_BENCH_IDLE_SECONDS=900) for the 15 minutes a user's
//   client idles through: they include the watcher's first safety poll, 10
//   minutes after the start, and the RSS it leaves;
// - the exit: the peak resident memory of the process from SIGTERM to its
//   end (its VmHWM reset through /proc/<pid>/clear_refs just before the
//   signal, then read until the process is gone), against 1.5x the idle
//   RSS above;
// - the later scheduled tick itself (the least of the window's) against
//   10 ms, at every size;
// - a start after `kill -9` of a session that has just synced a change (a
//   new file in the sync folder, uploaded, the session quiet again): its
//   CPU from exec to the end of its first delta run against 2x the lstat
//   walk plus the self-check's own limit, 1.5x the `sqlite3` program's
//   `PRAGMA quick_check` and `.dump` of a copy of the same store as the
//   kill left it (their CPU as child processes); its first delta run
//   against 5x the later tick above; then, over the 15 minutes after that
//   first run (ORVACLOUD_BENCH_KILL_IDLE_SECONDS, 900), the scheduled check
//   of the store that such a start leaves its new dump to (its CPU between
//   its log's opening and closing lines, against the same 1.5x `sqlite3`),
//   the rest of the window's CPU against 0.1% of a core, and the resident
//   memory at the window's end against 256 MiB;
// - a start after a session killed in a run that stored a row (after a
//   clean exit, a row of the tree written again with the `sqlite3`
//   program, as such a run's committed write leaves the store: the record
//   the session kept while it ran names it), against the same limits;
// - a first start with no kept record (after a clean exit, the store's
//   record of the end-of-run passes deleted with the `sqlite3` program and
//   the tree caches' image removed: what a clean exit leaves and a start
//   reads to skip the passes and the caches' reading), against the same
//   limits.  The rows of these two starts are judged at 1,000,000 objects,
//   like the start above; the tick's row at every size;
// - then a start with no saved state of the disk either (the watcher's
//   file removed too): it reads and hashes every file against its record,
//   since nothing else tells a file edited at the same size while the
//   client was stopped, so its row is printed against the same limit but
//   not judged.
// ORVACLOUD_BENCH_PROGRAM_SIZES (a comma list, default "10000,100000"),
// ORVACLOUD_BENCH_PROGRAM_SHAPE ("mixed", the default, or "flat") and
// ORVACLOUD_BENCH_IDLE_SECONDS (120) set the run; ORVACLOUD_CLIENT names
// another client program to start than the one built beside it, and
// ORVACLOUD_BENCH_PROGRAM_LOGS a folder that keeps each size's program log
// ("<size>.log") when the scratch folder goes.  ORVACLOUD_BENCH_PROGRAM_PERF
// names a folder where `perf record` (on the PATH), attached to the first
// start with no kept record from its fork to the end of its first delta
// run, writes "<size>-bare.data" (its options from
// ORVACLOUD_BENCH_PROGRAM_PERF_ARGS, "-F 999 --call-graph dwarf,16384" by
// default, to which "-p <pid>" is added; that follows only the threads
// there when perf attaches, so name cores instead ("-C 2,3") to see the
// threads made later: the program's pid is then written to
// "<size>-bare.data.pid" for `perf report --pid`), "<size>-written.data"
// of the start after the run killed after it stored a row,
// "<size>-blind.data" of the start with no saved state of the disk either,
// "<size>-clean.data" of the measured start after a clean exit (its first
// run's figures then for the profile alone), and "<size>-check.data"
// of the scheduled check after the kill, from its opening line to its
// closing one.  The attached perf slows the program, so those rows' figures
// are then for the profile alone.  Each
// figure is printed beside its limit, with "within=1" when it holds; a
// figure that could not be measured prints "within=0".
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_phase/app_phase.h"
#include "base/database.h"
#include "base/logger.h"
#include "client/client.h"
#include "initialize/initialize.h"
#include "local_store/local_store.h"
#include "platform/secret_store.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "support/service_double.h"
#include "support/temp_dir.h"
#include "sync_engine/delta.h"
#include "tree_shapes.h"
#include "utils/files.h"

using namespace orvacloud;
using namespace orvacloud::bench;
namespace octest = orvacloud::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kIdleLimitPercent = 0.1;
constexpr double kRssLimitMiB = 256;
constexpr double kBytesPerObjectLimit = 200;
constexpr double kPeakOverIdleLimit = 1.5;
constexpr double kStartOverWalkLimit = 2;
constexpr double kFirstRunOverTickLimit = 5;
constexpr double kTickLimit = 0.010;
// The self-check's own limit, as bench_self_diagnose holds it: 1.5x the
// sqlite3 program's quick_check plus .dump of the same store.
constexpr double kSelfCheckOverSqliteLimit = 1.5;
constexpr auto kPoll = std::chrono::milliseconds(20);

// The sample user of the service double.
constexpr const char* kMobile = "9876543210";

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

void set_env(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

// ---- what /proc says of a process ------------------------------------------

// CPU time of the whole process (every thread, exited ones included), in
// seconds, from its CPU clock: the figure utime + stime of /proc/<pid>/stat
// give, to the nanosecond instead of the clock tick, and with the slice a
// thread is running in counted.
double process_cpu(pid_t pid) {
    clockid_t clock{};
    timespec ts{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
double status_kib(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
    }
    return 0;
}

// CPU seconds of each live thread of a process by its name (threads of one
// name summed), from /proc/<pid>/task/*/stat at the clock tick.
std::map<std::string, double> thread_cpu(pid_t pid) {
    std::map<std::string, double> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return out;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        // Fields 3 to 13 come before utime (14) and stime (15).
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        out[name] += (utime + stime) / tick;
    }
    ::closedir(dir);
    return out;
}

// What each live thread of a process has used so far, by thread id: its
// name, the time it ran in nanoseconds (/proc/<pid>/task/*/schedstat: the
// scheduler's own count, finer than the clock tick of thread_cpu) and its
// minor page faults.
struct ThreadUse {
    std::string name;
    double ns = 0;
    double faults = 0;
};
std::map<long, ThreadUse> thread_runtime(pid_t pid) {
    std::map<long, ThreadUse> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return out;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + e->d_name;
        std::ifstream sched(task + "/schedstat");
        std::ifstream stat(task + "/stat");
        ThreadUse use;
        std::string line;
        if (!(sched >> use.ns) || !std::getline(stat, line)) continue;
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        use.name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        // Fields 3 to 9 come before minflt (10).
        for (int i = 3; i <= 10 && rest >> field; ++i)
            if (i == 10) use.faults = std::stod(field);
        out[std::atol(e->d_name)] = use;
    }
    ::closedir(dir);
    return out;
}

// What each thread (threads of one name summed) used between two readings
// of thread_runtime, most first, as "name 1.23 ms (4 faults), ..."; a
// thread made in between counts whole, and one gone by the second reading
// is named after them ("gone: name"), its time since the first missed.
std::string runtime_by_thread(const std::map<long, ThreadUse>& before,
                              const std::map<long, ThreadUse>& after) {
    std::map<std::string, std::pair<double, double>> by_name;
    for (const auto& [tid, now] : after) {
        const auto was = before.find(tid);
        const bool old = was != before.end();
        const double ran = now.ns - (old ? was->second.ns : 0);
        const double faults = now.faults - (old ? was->second.faults : 0);
        if (ran <= 0) continue;
        by_name[now.name].first += ran;
        by_name[now.name].second += faults;
    }
    std::vector<std::tuple<double, double, std::string>> sorted;
    for (const auto& [name, use] : by_name) sorted.emplace_back(use.first, use.second, name);
    std::sort(sorted.rbegin(), sorted.rend());
    std::string out;
    char part[128];
    for (const auto& [ns, faults, name] : sorted) {
        if (ns < 20000) continue;  // under 0.02 ms
        std::snprintf(part, sizeof part, "%s%s %.2f ms (%.0f faults)", out.empty() ? "" : ", ",
                      name.c_str(), ns / 1e6, faults);
        out += part;
    }
    std::string gone;
    for (const auto& [tid, was] : before)
        if (after.find(tid) == after.end()) gone += (gone.empty() ? "" : " ") + was.name;
    if (!gone.empty()) out += (out.empty() ? "gone: " : "; gone: ") + gone;
    return out;
}

// The lines a file gains, read as they come: a write to the file's folder
// wakes the reader at once, so a line is read within a moment of its
// writing, not at the next poll.
class LogTail {
public:
    // Only what is written after this point counts.
    explicit LogTail(fs::path file) : file_(std::move(file)) {
        std::error_code ec;
        const auto size = fs::file_size(file_, ec);
        if (!ec) offset_ = static_cast<std::streamoff>(size);
        fs::create_directories(file_.parent_path(), ec);
        notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (notify_ < 0 || ::inotify_add_watch(notify_, file_.parent_path().c_str(),
                                               IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
            const std::string why = std::strerror(errno);
            if (notify_ >= 0) ::close(notify_);
            throw std::runtime_error("inotify on " + file_.parent_path().string() + ": " + why);
        }
    }
    ~LogTail() {
        if (notify_ >= 0) ::close(notify_);
    }
    LogTail(const LogTail&) = delete;
    LogTail& operator=(const LogTail&) = delete;
    // Waits until the folder changes or `limit` passes.
    void wait(std::chrono::milliseconds limit) {
        pollfd p{notify_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
            char events[4096];
            while (::read(notify_, events, sizeof events) > 0) {
            }
        }
    }
    std::vector<std::string> new_lines() {
        std::vector<std::string> out;
        std::ifstream in(file_, std::ios::binary);
        if (!in) return out;
        in.seekg(0, std::ios::end);
        const auto size = static_cast<std::streamoff>(in.tellg());
        if (size < offset_) offset_ = 0;  // rotated
        in.seekg(offset_);
        std::string chunk(static_cast<std::size_t>(size - offset_), '\0');
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        partial_ += chunk;
        offset_ = size;
        std::size_t start = 0;
        for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos;
             start = nl + 1) {
            out.push_back(partial_.substr(start, nl - start));
        }
        partial_.erase(0, start);
        return out;
    }

private:
    fs::path file_;
    std::streamoff offset_ = 0;
    std::string partial_;
    int notify_ = -1;
};

// CPU seconds of this thread.
double thread_cpu() {
    rusage ru{};
    ::getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One lstat walk of `root`: the entries it saw.
long long lstat_walk(const std::string& root) {
    long long seen = 0;
    std::vector<std::string> folders{root};
    struct stat st {};
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) continue;
        while (dirent* e = ::readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            std::string path = folder + "/" + e->d_name;
            if (::lstat(path.c_str(), &st) != 0) continue;
            ++seen;
            if (S_ISDIR(st.st_mode)) folders.push_back(std::move(path));
        }
        ::closedir(dir);
    }
    return seen;
}

// ---- the prepared state ------------------------------------------------------

struct Prepared {
    fs::path dir;
    std::string user;
    std::string sync_folder;
    std::int64_t stored = 0;
    std::int64_t ignored = 0;  // items not written: local path too long
    double seed_seconds = 0;   // the double's seed
};

// The shipped configuration pointed at the double, installed where the
// program looks for it (ORVACLOUD_INSTALL_DIR).
void install(const fs::path& install_dir, octest::ServiceDouble& service) {
    const fs::path source = fs::path(ORVACLOUD_SOURCE_DIR) / "resource";
    fs::create_directories(install_dir / "resource");
    for (const char* f : {"screens_win.json", "screens_mac.json"})
        fs::copy_file(source / f, install_dir / "resource" / f);
    fs::copy(source / "uix", install_dir / "resource" / "uix", fs::copy_options::recursive);
    Json config = Json::parse(octest::read_file(source / "config.json"));
    const Json keys = service.service_config();
    for (const auto& [k, v] : keys.items()) config[k] = v;
    config["testNetworkHost3"] = "127.0.0.1";
    config["testNetworkHost4"] = "127.0.0.1";
    config["testNetworkPort"] = service.port();
    octest::write_file(install_dir / "resource" / "config.json", config.dump(4));
}

// The environment of the program (and of this process while it prepares
// the state): every folder the client writes lies under `dir`.
void point_environment(const fs::path& dir) {
    for (const char* sub : {"home", "appdata", "xdg/config", "xdg/data", "xdg/cache", "xdg/state"})
        fs::create_directories(dir / sub);
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    set_env("HOME", dir / "home");
    set_env("LOCALAPPDATA", dir / "appdata");
    set_env("XDG_CONFIG_HOME", dir / "xdg/config");
    set_env("XDG_DATA_HOME", dir / "xdg/data");
    set_env("XDG_CACHE_HOME", dir / "xdg/cache");
    set_env("XDG_STATE_HOME", dir / "xdg/state");
    set_env("XDG_RUNTIME_DIR", dir / "runtime");
    set_env("ORVACLOUD_INSTALL_DIR", dir / "install");
    // The tokens go to the client's file store, never to a keyring of the
    // machine's session.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Seeds the drive, signs the client in and lets it list the drive, then
// writes the files: the state of a client that synced the tree.
Prepared prepare(const fs::path& dir, octest::ServiceDouble& service,
                 const std::vector<TreeItem>& tree) {
    Prepared out;
    out.dir = dir;
    point_environment(dir);
    install(dir / "install", service);

    // The client, as its own start and sign-in leave it.
    platform::use_file_secret_store(true);
    const fs::path app_folder = dir / "appdata" / "OrvaCloud";
    fs::create_directories(app_folder / "temp");
    logger::setup(app_folder);
    initialize::set_installation_folder(dir / "install");
    initialize::set_config_file_path(dir / "install" / "resource" / "config.json");
    Json config = Json::parse(octest::read_file(dir / "install" / "resource" / "config.json"));
    config["appFilesPath"] = app_folder.string();
    config["watcherFilePath"] = app_folder.string();
    config["appFilesBackUpPath"] = (dir / "home" / "OrvaCloud-BackUp").string();
    config["downloadPath"] = (app_folder / "temp").string();
    initialize::set_orvacloud_config(config);
    initialize::device_details().replace(
        Json{{"deviceKey", "bench-device"}, {"user_agent", "OrvaCloud/2.00.21 (Linux)"}});
    database::DesktopDB::set_data_folder(app_folder);
    database::DesktopDB::get_instance_with_version(database::kCurrentDbVersion);
    initialize::insert_version_control_info();
    if (!client::request_otp("", kMobile)) throw std::runtime_error("no one-time password sent");
    auto record = client::verify_otp(service.otp("+91" + std::string(kMobile)), "", kMobile);
    if (!record) throw std::runtime_error("the sign-in failed: " + record.error());
    // The user's own database, as the sign-in opens it.
    database::DesktopDB::set_user_id((*record)["userId"].get<std::string>());
    database::DesktopDB::get_instance_with_version(database::kCurrentDbVersion);
    initialize::insert_version_control_info();
    if (local_store::store_login_details(*record) != ReturnCode::success)
        throw std::runtime_error("the sign-in was not stored");
    out.user = (*record)["userId"].get<std::string>();
    const Json& tokens = (*record)["authToken"];
    initialize::app().set_running(true);
    initialize::app().set_tokens(tokens["accessToken"].get<std::string>(),
                                 tokens["refreshToken"].get<std::string>());
    // The record of the last sign-in, which the program's start reads.
    initialize::update_logged_detail([&](Json& detail) {
        detail["last_logged_user"] = out.user;
        detail["last_logged_type"] = record->value("loginMode", Json(nullptr));
        detail["device_key"] = "bench-device";
        detail["last_user_dc"] = initialize::default_dc_code();
    });
    app_phase::set_user_login_state(app_phase::StateEnum::delta_sync_end, out.user,
                                    tokens["accessToken"], tokens["refreshToken"]);
    auto row = local_store::fetch_user_data(out.user);
    if (!row || !row->has_value()) throw std::runtime_error("no user row");
    out.sync_folder =
        (dir / "home" / utils::sync_folder_name((**row).first_name, out.user)).string();
    fs::create_directories(out.sync_folder);
    local_store::update_selected_folder_path(out.user, (dir / "home").string());
    app_phase::update_first_initialized_state(Json(1));

    // The root folder, as the first listing of a signed-in client stores it.
    const std::string root_key = service.tree(out.user)["rootKey"].get<std::string>();
    local_store::store_object_details(out.user, {Json{{"objectKey", root_key},
                                                      {"objectName", "Root"},
                                                      {"objectType", "FU"},
                                                      {"parentObjectKey", nullptr},
                                                      {"status", "A"}}});

    // The drive, in parts of 50,000 items, each answered with a count (the
    // double writes no state folder: see main).
    constexpr std::size_t kSeedPart = 50000;
    const auto seed0 = Clock::now();
    for (std::size_t start = 0; start < tree.size(); start += kSeedPart) {
        Json items = Json::array();
        for (std::size_t i = start; i < std::min(tree.size(), start + kSeedPart); ++i) {
            const auto& item = tree[i];
            if (item.folder) {
                items.push_back({{"path", item.path}, {"type", "folder"}});
            } else {
                items.push_back({{"path", item.path}, {"type", "file"}, {"content", item.content}});
            }
        }
        const auto answer = service.control(
            "POST", "/__control/tree/seed",
            Json{{"userId", out.user}, {"items", std::move(items)}, {"answer", "count"}}.dump());
        if (answer.first != 200) throw std::runtime_error("the seed failed: " + answer.second);
    }

    out.seed_seconds = std::chrono::duration<double>(Clock::now() - seed0).count();

    // The client's own listing of the whole drive stores every object and
    // queues every file; the files are then written as the downloads would.
    // A file whose local path would be longer than the client allows is
    // stored as ignored ("I") and never downloaded: it is not written
    // either (else the program's first session finds it and uploads it).
    auto rows = local_store::fetch_user_data(out.user);
    sync_engine::fetch_delta_objects(out.user, *rows, std::nullopt, false);
    for (const auto& item : tree) {
        const fs::path path = fs::path(out.sync_folder) / item.path;
        if (utils::char_length(path.string()) > local_store::kMaxLocalPathChars) {
            ++out.ignored;
            continue;
        }
        if (item.folder) {
            fs::create_directories(path);
        } else {
            fs::create_directories(path.parent_path());
            octest::write_file(path, item.content);
        }
    }
    auto db = database::DesktopDB::get_instance();
    db->update_query("UPDATE object_download SET is_downloaded=1");
    out.stored = db->select_query("SELECT count(*) FROM object_metadata WHERE status='A'")
                     .at(0)
                     .at(0)
                     .as_int();
    // The program opens them itself.
    app_phase::AppPhase::close_instance();
    database::DesktopDB::reset();
    return out;
}

// ---- the program -------------------------------------------------------------

class Program {
public:
    explicit Program(const fs::path& dir) : log_(dir / "appdata" / "OrvaCloud" / "oc-desktop.log") {
        const std::string out = (dir / "program-output.txt").string();
        const pid_t bench = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            // A benchmark stopped or killed takes its client with it, rather
            // than leaving it running against a double that is gone.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != bench) ::_exit(127);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            const char* program = std::getenv("ORVACLOUD_CLIENT");
            if (program == nullptr || *program == '\0') program = ORVACLOUD_PROGRAM;
            ::execl(program, "orvacloud", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Program() { stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    LogTail& log() { return log_; }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    // SIGTERM, as a session's end sends it, and the process's peak resident
    // memory (MiB) from the signal to its end: the peak is reset first, then
    // read as often as it can be until the process is gone.  Nothing (NaN)
    // when the peak could not be reset or the process did not end in time.
    double stop_measuring_peak() {
        if (pid_ <= 0) return std::nan("");
        const std::string proc = "/proc/" + std::to_string(pid_);
        bool reset = false;
        {
            std::ofstream clear(proc + "/clear_refs");
            clear << "5" << std::flush;
            reset = static_cast<bool>(clear);
        }
        // After a reset VmHWM starts again from the present VmRSS.
        const double rss = status_kib(pid_, "VmRSS");
        const double hwm = status_kib(pid_, "VmHWM");
        reset = reset && rss > 0 && hwm <= rss * 1.01 + 64;
        double peak = hwm;
        ::kill(pid_, SIGTERM);
        const auto end = Clock::now() + std::chrono::seconds(30);
        bool ended = false;
        while (!ended && Clock::now() < end) {
            // Once its memory is gone the status holds no VmHWM line (0).
            peak = std::max(peak, status_kib(pid_, "VmHWM"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ended = !running();
        }
        stop();
        return reset && ended ? peak / 1024 : std::nan("");
    }
    // SIGTERM, as a session's end sends it; SIGKILL after 30 s.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (running() && Clock::now() < end) std::this_thread::sleep_for(kPoll);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    LogTail log_;
};

bool opens_run(const std::string& line) {
    return line.find("Calling delta sync") != std::string::npos ||
           line.find("Calling manual delta sync") != std::string::npos;
}
bool closes_run(const std::string& line) { return line.find("Total time = ") != std::string::npos; }

// The CPU of a delta run: the process's CPU from the moment its opening
// line is read to the moment its closing line is read.  The first run and
// a later tick are measured alike, the log followed as it is written.  A
// run whose two lines came in one read (the reader was late) is not
// measured (NaN): its figure would be the few lines between them.
class RunClock {
public:
    explicit RunClock(pid_t pid) : pid_(pid) {}
    // Takes a line of the log; the run's CPU when it closes one (NaN when
    // the run could not be measured).
    std::optional<double> line(const std::string& l) {
        if (opens_run(l)) {
            opened_ = process_cpu(pid_);
            opened_threads_ = thread_runtime(pid_);
            opened_in_read_ = read_;
        } else if (closes_run(l) && opened_ >= 0) {
            const double cpu = process_cpu(pid_) - opened_;
            threads_ = runtime_by_thread(opened_threads_, thread_runtime(pid_));
            const bool apart = opened_in_read_ != read_;
            opened_ = -1;
            return apart ? cpu : std::nan("");
        }
        return std::nullopt;
    }
    // The last closed run's time by thread (runtime_by_thread).
    const std::string& threads() const { return threads_; }
    // The lines read so far are handled.
    void read_done() { ++read_; }

private:
    pid_t pid_;
    double opened_ = -1;
    std::map<long, ThreadUse> opened_threads_;
    std::string threads_;
    long long read_ = 0, opened_in_read_ = -1;
};

struct Figures {
    double start_cpu = 0, walk_cpu = 0, start_peak_mib = 0;
    double first_run_cpu = 0, tick_cpu = -1;
    double idle_percent = 0, idle_rss_mib = 0, idle_seconds = 0;
    double exit_peak_mib = std::nan("");
    int ticks = 0, unmeasured_ticks = 0;
    // Where the first run's and the least tick's time went, by thread.
    std::string first_run_threads, tick_threads;
};

// Polls the program until `done` says so or `limit` passes; calls `line`
// for each new line of its log.
template <typename Line, typename Done>
bool follow(Program& p, Clock::duration limit, Line&& line, Done&& done) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (!p.running()) throw std::runtime_error("the program ended");
        for (const auto& l : p.log().new_lines()) line(l);
        if (done()) return true;
        p.log().wait(kPoll);
    }
    return false;
}

// Starts `argv` with its output to /dev/null; its pid, or -1.
pid_t spawn_quiet(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// `perf record` attached to a process until stopped (SIGINT, as its user
// stops it), its output to `data`; nothing when `data` is empty.
class Profile {
public:
    Profile(pid_t target, const std::string& data) {
        if (data.empty()) return;
        std::vector<std::string> argv{"perf", "record", "-o", data};
        std::stringstream options(
            env_or("ORVACLOUD_BENCH_PROGRAM_PERF_ARGS", "-F 999 --call-graph dwarf,16384"));
        bool wide = false;  // cores or the whole system: the program's pid is written beside
        for (std::string o; options >> o;) {
            wide = wide || o == "-a" || o.rfind("-C", 0) == 0 || o.rfind("--cpu", 0) == 0;
            argv.push_back(o);
        }
        if (wide) {
            std::ofstream(data + ".pid") << target << "\n";
        } else {
            // Threads the process makes after perf attaches are not
            // followed: most of a start is missed this way.
            argv.push_back("-p");
            argv.push_back(std::to_string(target));
        }
        pid_ = spawn_quiet(argv);
    }
    ~Profile() { stop(); }
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Starts the program and waits for the end of its first delta run; the
// program is returned running.  With `profile` (a file name) the start is
// recorded by `perf record` up to that point.
std::unique_ptr<Program> start_to_first_run(const fs::path& dir, Figures* f,
                                            const std::string& profile = {}) {
    auto p = std::make_unique<Program>(dir);
    Profile perf(p->pid(), profile);
    RunClock run(p->pid());
    bool closed = false;
    const bool ok = follow(
        *p, std::chrono::minutes(20),
        [&](const std::string& l) {
            if (closed) return;
            if (const auto cpu = run.line(l)) {
                closed = true;
                if (f) {
                    f->first_run_cpu = *cpu;
                    f->first_run_threads = run.threads();
                    f->start_cpu = process_cpu(p->pid());
                    f->start_peak_mib = status_kib(p->pid(), "VmHWM") / 1024;
                }
            }
        },
        [&] {
            run.read_done();
            return closed;
        });
    perf.stop();
    if (!ok) throw std::runtime_error("the program's first delta run did not end in 20 minutes");
    return p;
}

// Where perf writes the profile of one start ("<size>-<name>.data" in
// ORVACLOUD_BENCH_PROGRAM_PERF), or "" when none is asked for.
std::string perf_file(int objects, const char* name) {
    const std::string perf = env_or("ORVACLOUD_BENCH_PROGRAM_PERF", "");
    if (perf.empty()) return {};
    std::error_code ec;
    fs::create_directories(perf, ec);
    return (fs::path(perf) / (std::to_string(objects) + "-" + name + ".data")).string();
}

Figures measure(const Prepared& state, double idle_seconds, int objects) {
    Figures f;
    // The session that leaves the watcher's saved state, as any earlier
    // session does; its own figures are not taken.
    {
        auto p = start_to_first_run(state.dir, nullptr);
        // It ends once it is quiet: 10 s without a line in its log and
        // with less than 2% of a core (what its first session finds to do,
        // such as uploads, is done by then); at most after 60 minutes, and
        // then the run fails, for the measured start would measure that work.
        auto last_line = Clock::now();
        auto window = Clock::now();
        double window_cpu = process_cpu(p->pid());
        const bool quiet = follow(
            *p, std::chrono::minutes(60), [&](const std::string&) { last_line = Clock::now(); },
            [&] {
                const auto now = Clock::now();
                if (now - window < std::chrono::seconds(10)) return false;
                const double cpu = process_cpu(p->pid());
                const double share =
                    (cpu - window_cpu) / std::chrono::duration<double>(now - window).count();
                window = now;
                window_cpu = cpu;
                return share < 0.02 && now - last_line > std::chrono::seconds(10);
            });
        p->stop();
        if (!quiet) throw std::runtime_error("the preparing session was not quiet in 60 minutes");
    }
    // The limit: one lstat walk of the same tree, its caches as warm as the
    // start's.
    lstat_walk(state.sync_folder);
    const double walk0 = thread_cpu();
    lstat_walk(state.sync_folder);
    f.walk_cpu = thread_cpu() - walk0;

    auto p = start_to_first_run(state.dir, &f, perf_file(objects, "clean"));
    const double cpu0 = process_cpu(p->pid());
    const auto t0 = Clock::now();
    RunClock run(p->pid());
    std::vector<double> ticks;
    follow(
        *p,
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idle_seconds)),
        [&](const std::string& l) {
            if (const auto cpu = run.line(l)) {
                if (std::isnan(*cpu)) {
                    ++f.unmeasured_ticks;
                } else {
                    if (ticks.empty() || *cpu < *std::min_element(ticks.begin(), ticks.end()))
                        f.tick_threads = run.threads();
                    ticks.push_back(*cpu);
                }
            }
        },
        [&] {
            run.read_done();
            return false;
        });
    f.idle_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.idle_percent = 100.0 * (process_cpu(p->pid()) - cpu0) / f.idle_seconds;
    f.idle_rss_mib = status_kib(p->pid(), "VmRSS") / 1024;
    f.ticks = static_cast<int>(ticks.size());
    if (!ticks.empty()) f.tick_cpu = *std::min_element(ticks.begin(), ticks.end());
    f.exit_peak_mib = p->stop_measuring_peak();
    return f;
}

// The program's log of the run, copied out of the scratch folder when asked.
void keep_log(const Prepared& state, int objects) {
    const std::string logs = env_or("ORVACLOUD_BENCH_PROGRAM_LOGS", "");
    if (logs.empty()) return;
    std::error_code ec;
    fs::create_directories(logs, ec);
    fs::copy_file(state.dir / "appdata" / "OrvaCloud" / "oc-desktop.log",
                  fs::path(logs) / (std::to_string(objects) + ".log"),
                  fs::copy_options::overwrite_existing, ec);
    if (ec) std::printf("  (the program's log was not kept: %s)\n", ec.message().c_str());
}

std::vector<int> sizes() {
    std::vector<int> out;
    std::stringstream list(env_or("ORVACLOUD_BENCH_PROGRAM_SIZES", "10000,100000"));
    for (std::string item; std::getline(list, item, ',');) {
        if (!item.empty()) out.push_back(std::stoi(item));
    }
    return out;
}

void print(const char* what, double value, const char* limit_text, double limit, bool within) {
    std::printf("  %-42s %12.4f   limit %-22s %10.4f   within=%d\n", what, value, limit_text, limit,
                within ? 1 : 0);
}

// ---- starts after a kill and with no kept record -----------------------------

// Runs `argv` with its output to /dev/null; its CPU seconds (the child's
// rusage), or NaN when it could not run or failed.
double child_cpu(const std::vector<std::string>& argv) {
    const pid_t pid = spawn_quiet(argv);
    if (pid < 0) return std::nan("");
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid) return std::nan("");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nan("");
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The sqlite3 program's `PRAGMA quick_check` plus `.dump` of a copy of the
// user's store (with its write-ahead log, as it lies), CPU seconds; NaN
// when either failed.  A copy: sqlite3's close would checkpoint the log
// the client's start is to find.
double sqlite_check_and_dump(const Prepared& state, const fs::path& scratch) {
    const fs::path folder = state.dir / "appdata" / "OrvaCloud";
    const std::string name = "orvacloud_" + state.user + ".db";
    std::error_code ec;
    fs::remove_all(scratch, ec);
    fs::create_directories(scratch);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path from = folder / (name + suffix);
        if (fs::exists(from, ec)) fs::copy_file(from, scratch / (name + suffix));
    }
    const std::string db = (scratch / name).string();
    const double total =
        child_cpu({"sqlite3", db, "PRAGMA quick_check"}) + child_cpu({"sqlite3", db, ".dump"});
    fs::remove_all(scratch, ec);
    return total;
}

// Waits until the program is quiet: 10 s without a line in its log and
// with less than 2% of a core; false when it is not within `limit`.
bool wait_quiet(Program& p, Clock::duration limit) {
    auto last_line = Clock::now();
    auto window = Clock::now();
    double window_cpu = process_cpu(p.pid());
    return follow(
        p, limit, [&](const std::string&) { last_line = Clock::now(); },
        [&] {
            const auto now = Clock::now();
            if (now - window < std::chrono::seconds(10)) return false;
            const double cpu = process_cpu(p.pid());
            const double share =
                (cpu - window_cpu) / std::chrono::duration<double>(now - window).count();
            window = now;
            window_cpu = cpu;
            return share < 0.02 && now - last_line > std::chrono::seconds(10);
        });
}

struct RestartFigures {
    double sqlite_cpu = std::nan("");  // quick_check plus .dump, after the kill
    double kill_start_cpu = std::nan(""), kill_first_run_cpu = std::nan("");
    // The window after the kill's first run: its seconds, the CPU of the
    // scheduled check in it (the deferred dump's run), the rest of the CPU
    // as a share of a core, and the resident memory at its end.
    double kill_window_seconds = 0, kill_check_cpu = std::nan("");
    double kill_idle_percent = std::nan(""), kill_idle_rss_mib = std::nan("");
    std::string kill_check_threads;  // the check's CPU by thread, most first
    // The start after a session killed in a run that stored a row.
    double written_start_cpu = std::nan(""), written_first_run_cpu = std::nan("");
    double bare_start_cpu = std::nan(""), bare_first_run_cpu = std::nan("");
    // The start with no saved state of the disk either.
    double blind_start_cpu = std::nan(""), blind_first_run_cpu = std::nan("");
    std::string failed;  // why the rest was not measured
};

// The start after a kill found the store written since its last dump: it
// read every page, left the new dump to the scheduled check, which comes
// within ten minutes, and idles otherwise.  Follows the program for the
// window (ORVACLOUD_BENCH_KILL_IDLE_SECONDS, 900 s: the 15 minutes a user's
// client idles through after such a start) from the end of its first run:
// the check's CPU from the moment its opening line is read to the moment
// its closing line is read, and the rest as the idle share of a core.
void follow_after_kill(Program& p, RestartFigures& r, const std::string& profile) {
    const double seconds = std::stod(env_or("ORVACLOUD_BENCH_KILL_IDLE_SECONDS", "900"));
    const double cpu0 = process_cpu(p.pid());
    const auto t0 = Clock::now();
    double check_opened = -1, check_cpu = 0;
    bool checked = false;
    std::map<std::string, double> threads_opened, by_thread;
    std::unique_ptr<Profile> perf;
    follow(
        p, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
        [&](const std::string& l) {
            if (l.find("The scheduled check of database ") == std::string::npos) return;
            if (l.find(" begins") != std::string::npos) {
                check_opened = process_cpu(p.pid());
                threads_opened = thread_cpu(p.pid());
                if (!profile.empty() && !checked)
                    perf = std::make_unique<Profile>(p.pid(), profile);
            } else if (l.find(" ended") != std::string::npos && check_opened >= 0) {
                check_cpu += process_cpu(p.pid()) - check_opened;
                perf.reset();
                for (const auto& [name, cpu] : thread_cpu(p.pid())) {
                    by_thread[name] += cpu - threads_opened[name];
                }
                check_opened = -1;
                checked = true;
            }
        },
        [] { return false; });
    std::vector<std::pair<double, std::string>> order;
    double named = 0;
    for (const auto& [name, cpu] : by_thread) {
        named += cpu;
        if (cpu >= 0.01) order.emplace_back(cpu, name);
    }
    // A timer's thread (the check's own) ends once its run is done, before
    // its threads are read again: its part is what the live ones leave.
    if (checked && check_cpu - named >= 0.01) {
        order.emplace_back(check_cpu - named, "(threads ended since)");
    }
    std::sort(order.rbegin(), order.rend());
    for (const auto& [cpu, name] : order) {
        char figure[32];
        std::snprintf(figure, sizeof figure, " %.2f s", cpu);
        if (!r.kill_check_threads.empty()) r.kill_check_threads += ',';
        r.kill_check_threads += ' ';
        r.kill_check_threads += name;
        r.kill_check_threads += figure;
    }
    r.kill_window_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double total = process_cpu(p.pid()) - cpu0;
    if (checked && check_opened < 0) {
        r.kill_check_cpu = check_cpu;
        r.kill_idle_percent = 100.0 * (total - check_cpu) / r.kill_window_seconds;
    }
    r.kill_idle_rss_mib = status_kib(p.pid(), "VmRSS") / 1024;
}

// The starts that find less than a clean exit leaves: after a kill -9 of a
// session that has just synced a change, after one killed in a run that
// stored a row, and with no kept record.
RestartFigures measure_restarts(const Prepared& state, int objects) {
    RestartFigures r;
    try {
        {
            auto p = start_to_first_run(state.dir, nullptr);
            octest::write_file(fs::path(state.sync_folder) / "synced-before-the-kill.txt",
                               "a change the session syncs before it is killed\n");
            if (!wait_quiet(*p, std::chrono::minutes(20)))
                throw std::runtime_error("the session before the kill was not quiet in 20 minutes");
            ::kill(p->pid(), SIGKILL);
            while (p->running()) std::this_thread::sleep_for(kPoll);
        }
        r.sqlite_cpu = sqlite_check_and_dump(state, state.dir / "sqlite-copy");
        {
            Figures f;
            auto p = start_to_first_run(state.dir, &f);
            r.kill_start_cpu = f.start_cpu;
            r.kill_first_run_cpu = f.first_run_cpu;
            follow_after_kill(*p, r, perf_file(objects, "check"));
            // Its end keeps the records, as a clean exit does.
            if (!wait_quiet(*p, std::chrono::minutes(20)))
                throw std::runtime_error("the start after the kill was not quiet in 20 minutes");
            p->stop();
        }
        const fs::path folder = state.dir / "appdata" / "OrvaCloud";
        const fs::path db = folder / ("orvacloud_" + state.user + ".db");
        std::error_code ec;
        // A start to the end of its first run (recorded by perf as "<size>-
        // <name>.data" when asked), then quiet, then stopped.
        const auto start = [&](const char* name, double& start_cpu, double& first_run_cpu) {
            Figures f;
            auto p = start_to_first_run(state.dir, &f, perf_file(objects, name));
            start_cpu = f.start_cpu;
            first_run_cpu = f.first_run_cpu;
            if (!wait_quiet(*p, std::chrono::minutes(20)))
                throw std::runtime_error(std::string("the start (") + name +
                                         ") was not quiet in 20 minutes");
            p->stop();
        };
        // A session killed in a run after it stored a row: a file's row of
        // the tree written again, in a transaction of its own, as the run's
        // was; a kill leaves no tree caches' image.
        if (std::isnan(child_cpu({"sqlite3", db.string(),
                                  "UPDATE object_metadata SET object_name = object_name WHERE "
                                  "object_key = (SELECT max(object_key) FROM object_metadata "
                                  "WHERE object_type NOT IN ('FR', 'FU'))"})))
            throw std::runtime_error("the row of a killed run could not be written");
        fs::remove(folder / ("orvacloud_" + state.user + ".db.tree"), ec);
        start("written", r.written_start_cpu, r.written_first_run_cpu);
        // No kept record: the store's record of the end-of-run passes (its
        // rows, as a store whose last session ended before keeping one has
        // them) and the tree caches' image go.
        if (std::isnan(child_cpu({"sqlite3", db.string(),
                                  "DELETE FROM queue_pass_record; DELETE FROM queue_pass_keys;"})))
            throw std::runtime_error("the store's record of the passes could not be deleted");
        fs::remove(folder / ("orvacloud_" + state.user + ".db.tree"), ec);
        start("bare", r.bare_start_cpu, r.bare_first_run_cpu);
        // No saved state of the disk either: the watcher's file goes too.
        fs::remove(folder / state.user, ec);
        fs::remove(folder / ("orvacloud_" + state.user + ".db.tree"), ec);
        start("blind", r.blind_start_cpu, r.blind_first_run_cpu);
    } catch (const std::exception& e) {
        r.failed = e.what();
    }
    return r;
}

// The rows of those starts; false when one does not hold (or was not
// measured).  Their goals are set for a tree of a million objects, as the
// start's: on a smaller tree the fixed start of the program outweighs the
// walk and the check, so there the rows are printed but not judged.
bool print_restarts(const RestartFigures& r, const Figures& f, int objects) {
    const bool judged = objects >= 1000000;
    bool all = true;
    if (!r.failed.empty()) std::printf("  (the starts after a kill: %s)\n", r.failed.c_str());
    const double start_limit =
        kStartOverWalkLimit * f.walk_cpu + kSelfCheckOverSqliteLimit * r.sqlite_cpu;
    const double run_limit = kFirstRunOverTickLimit * f.tick_cpu;
    const auto start_row = [&](const char* what, double cpu, bool judge = true) {
        if (std::isnan(cpu) || std::isnan(start_limit) || f.walk_cpu <= 0) {
            std::printf("  %-42s not measured   within=0\n", what);
            if (judge) all = false;
            return;
        }
        const bool within = cpu <= start_limit;
        print(what, cpu, "2x walk+1.5x sqlite3 (s)", start_limit, within);
        if (judged && judge) all = all && within;
    };
    const auto run_row = [&](const char* what, double cpu, bool judge = true) {
        if (std::isnan(cpu) || f.tick_cpu <= 0) {
            std::printf("  %-42s not measured (or no later tick)   within=0\n", what);
            if (judge) all = false;
            return;
        }
        const bool within = cpu <= run_limit;
        print(what, cpu, "5x a later tick (s)", run_limit, within);
        if (judged && judge) all = all && within;
    };
    start_row("start after kill -9, CPU to first run's end", r.kill_start_cpu);
    run_row("its first delta run, s", r.kill_first_run_cpu);
    // The window after the kill's start: the scheduled check against its
    // own limit (and, for scale, as a share of a core over the hour between
    // two such checks), the rest against the idle budget, and the memory
    // the check leaves against the idle limit.
    if (std::isnan(r.kill_check_cpu) || std::isnan(r.sqlite_cpu)) {
        std::printf("  %-42s not measured (no whole check in %.0f s)   within=0\n",
                    "scheduled check after the kill, CPU, s", r.kill_window_seconds);
        std::printf("  %-42s not measured   within=0\n", "idle after the kill less the check, %");
        all = false;
    } else {
        const double limit = kSelfCheckOverSqliteLimit * r.sqlite_cpu;
        const bool within = r.kill_check_cpu <= limit;
        print("scheduled check after the kill, CPU, s", r.kill_check_cpu, "1.5x sqlite3 (s)", limit,
              within);
        if (judged) all = all && within;
        std::printf("  (the check is %.4f%% of a core over an hour)\n",
                    100.0 * r.kill_check_cpu / 3600.0);
        if (!r.kill_check_threads.empty()) {
            std::printf("  (the check's CPU by thread:%s)\n", r.kill_check_threads.c_str());
        }
        const bool idle_within = r.kill_idle_percent <= kIdleLimitPercent;
        print("idle after the kill less the check, %", r.kill_idle_percent, "(% of a core)",
              kIdleLimitPercent, idle_within);
        all = all && idle_within;
    }
    if (std::isnan(r.kill_idle_rss_mib)) {
        std::printf("  %-42s not measured   within=0\n", "RSS at the end of that window, MiB");
        all = false;
    } else {
        const bool within = r.kill_idle_rss_mib > 0 && r.kill_idle_rss_mib <= kRssLimitMiB;
        print("RSS at the end of that window, MiB", r.kill_idle_rss_mib, "(MiB)", kRssLimitMiB,
              within);
        all = all && within;
    }
    std::printf("  (the window after the kill's first run: %.0f s)\n", r.kill_window_seconds);
    start_row("killed in a run that stored a row, CPU, s", r.written_start_cpu);
    run_row("its first delta run, s", r.written_first_run_cpu);
    start_row("first start with no kept record, CPU, s", r.bare_start_cpu);
    run_row("its first delta run, s", r.bare_first_run_cpu);
    std::printf("  (not judged: the start below reads and hashes every file)\n");
    start_row("no saved state of the disk either, CPU, s", r.blind_start_cpu, false);
    run_row("its first delta run, s", r.blind_first_run_cpu, false);
    std::printf("  (sqlite3's quick_check plus .dump of the store after the kill: %.4f s CPU%s)\n",
                r.sqlite_cpu, judged ? "" : "; the rows above are judged at 1,000,000 objects");
    return all;
}

}  // namespace

int main() {
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr,
                     "bench_program starts the client on an X display: run it through "
                     "tests/desktop/xsession.sh\n");
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    const TreeShape shape = env_or("ORVACLOUD_BENCH_PROGRAM_SHAPE", "mixed") == "flat"
                                ? TreeShape::flat
                                : TreeShape::mixed;
    const double idle_seconds = std::stod(env_or("ORVACLOUD_BENCH_IDLE_SECONDS", "120"));
    std::optional<std::pair<int, double>> base;  // objects and idle RSS of the 10k size
    bool all_within = true;
    for (int objects : sizes()) {
        octest::TempDir scratch;
        Figures f;
        RestartFigures restarts;
        Prepared state;
        try {
            octest::ServiceDouble service;
            // No state folder: writing a drive of a million objects takes
            // the double seconds each time, and nothing here restarts it.
            service.settings({{"pageSize", 5000}, {"keepState", false}});
            const auto tree = make_tree(objects, shape);
            const auto p0 = Clock::now();
            state = prepare(scratch.path(), service, tree);
            const double prep = std::chrono::duration<double>(Clock::now() - p0).count();
            std::printf(
                "== the program, %d objects (%s tree; %lld stored active, %lld not written: "
                "local path too long), prepared in %.0f s (the seed %.1f s)\n",
                objects, shape_name(shape), static_cast<long long>(state.stored),
                static_cast<long long>(state.ignored), prep, state.seed_seconds);
            std::fflush(stdout);
            f = measure(state, idle_seconds, objects);
            restarts = measure_restarts(state, objects);
            keep_log(state, objects);
        } catch (const std::exception& e) {
            std::printf("== the program, %d objects: failed: %s\n", objects, e.what());
            all_within = false;
            continue;
        }
        bool within = f.idle_percent <= kIdleLimitPercent;
        print("idle, % of a core", f.idle_percent, "(% of a core)", kIdleLimitPercent, within);
        all_within = all_within && within;
        // The goal of a start is set for a tree of a million objects: on a
        // small tree the fixed start of the program (its libraries, Qt's
        // setup, about 0.4 s) outweighs a walk many times over.
        if (objects >= 1000000) {
            within = f.start_cpu <= kStartOverWalkLimit * f.walk_cpu;
            print("start CPU to first run's end, s", f.start_cpu, "2x lstat walk (s)",
                  kStartOverWalkLimit * f.walk_cpu, within);
            all_within = all_within && within;
        } else {
            std::printf("  %-42s %12.4f   (2x lstat walk %.4f s)\n",
                        "start CPU to first run's end, s", f.start_cpu,
                        kStartOverWalkLimit * f.walk_cpu);
        }
        within = f.start_peak_mib <= kPeakOverIdleLimit * f.idle_rss_mib;
        print("peak RSS during the start, MiB", f.start_peak_mib, "1.5x idle RSS (MiB)",
              kPeakOverIdleLimit * f.idle_rss_mib, within);
        all_within = all_within && within;
        // Judged at a million objects too: on a small tree a later tick is
        // a few milliseconds, and the first run's fixed costs (the first
        // connection to the service, the first statements prepared) are
        // several times that whatever the tree.  Without a measured tick
        // (none came in the window, or every one's lines were read at once)
        // or a measured first run the row cannot hold.
        if (f.tick_cpu <= 0) {
            std::printf(
                "  first delta run after the start, s %.4f: no later tick measured in %.0f s   "
                "within=0\n",
                f.first_run_cpu, f.idle_seconds);
            all_within = false;
        } else if (std::isnan(f.first_run_cpu)) {
            std::printf(
                "  first delta run after the start: not measured (its opening and "
                "closing lines were read at once)   within=0\n");
            all_within = false;
        } else if (objects < 1000000) {
            std::printf("  %-42s %12.4f   (5x a later tick %.4f s)\n",
                        "first delta run after the start, s", f.first_run_cpu,
                        kFirstRunOverTickLimit * f.tick_cpu);
        } else {
            within = f.first_run_cpu <= kFirstRunOverTickLimit * f.tick_cpu;
            print("first delta run after the start, s", f.first_run_cpu, "5x a later tick (s)",
                  kFirstRunOverTickLimit * f.tick_cpu, within);
            all_within = all_within && within;
        }
        if (!f.first_run_threads.empty() || !f.tick_threads.empty())
            std::printf(
                "  (by thread, of the threads still there at each run's closing line: the first "
                "run: %s; the least tick: %s)\n",
                f.first_run_threads.c_str(), f.tick_threads.c_str());
        within = f.idle_rss_mib > 0 && f.idle_rss_mib <= kRssLimitMiB;
        print("idle RSS at the window's end, MiB", f.idle_rss_mib, "(MiB)", kRssLimitMiB, within);
        all_within = all_within && within;
        if (objects == 10000) base = std::make_pair(objects, f.idle_rss_mib);
        if (base && objects > base->first) {
            const double per_object =
                (f.idle_rss_mib - base->second) * kMiB / static_cast<double>(objects - base->first);
            within = per_object <= kBytesPerObjectLimit;
            print("bytes per object above 10k", per_object, "(bytes)", kBytesPerObjectLimit,
                  within);
            all_within = all_within && within;
        } else if (objects > 10000) {
            std::printf(
                "  bytes per object above 10k: not measured (the 10000 size did not run "
                "first)   within=0\n");
            all_within = false;
        }
        if (std::isnan(f.exit_peak_mib)) {
            std::printf(
                "  peak RSS during a SIGTERM exit: not measured (the peak could not be reset, "
                "or the process did not end in 30 s)   within=0\n");
            all_within = false;
        } else {
            within = f.exit_peak_mib <= kPeakOverIdleLimit * f.idle_rss_mib;
            print("peak RSS during a SIGTERM exit, MiB", f.exit_peak_mib, "1.5x idle RSS (MiB)",
                  kPeakOverIdleLimit * f.idle_rss_mib, within);
            all_within = all_within && within;
        }
        if (f.tick_cpu <= 0) {
            std::printf("  later scheduled tick: none measured in %.0f s   within=0\n",
                        f.idle_seconds);
            all_within = false;
        } else {
            within = f.tick_cpu <= kTickLimit;
            print("later scheduled tick (least), s", f.tick_cpu, "(s)", kTickLimit, within);
            all_within = all_within && within;
        }
        all_within = print_restarts(restarts, f, objects) && all_within;
        std::printf(
            "  idle window %.0f s with %d scheduled ticks measured (%d not: their lines were "
            "read at once); lstat walk %.4f s CPU\n",
            f.idle_seconds, f.ticks, f.unmeasured_ticks, f.walk_cpu);
        std::fflush(stdout);
    }
    std::printf("within=%d\n", all_within ? 1 : 0);
    return 0;
}
