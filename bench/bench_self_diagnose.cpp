// The timer's run of the database self-check (the read of every page and a
// new dump of a store that changed since the last one) against the sqlite3
// program's own `PRAGMA quick_check` and `.dump` of the same file, measured
// in the same run as process CPU (ours: this process's rusage around the
// run; theirs: the children's rusage).  Also the check a start makes after a
// kill (no record of the kept dump: the whole check and a new dump).
//
// ORVACLOUD_BENCH_SELF_CHECK_OBJECTS (default 100000) sets the number of
// object rows; ORVACLOUD_BENCH_SELF_CHECK_ROUNDS (3) how often each figure
// is taken (the least is kept).  The last line is "within=1" when the
// timer's run costs at most 1.5 times the sqlite3 program's figure.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "initialize/internal.h"

namespace {

namespace fs = std::filesystem;
using orvacloud::database::DesktopDB;
using orvacloud::database::Params;

constexpr double kLimit = 1.5;

long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

double seconds(const timeval& user, const timeval& sys) {
    return static_cast<double>(user.tv_sec + sys.tv_sec) +
           static_cast<double>(user.tv_usec + sys.tv_usec) / 1e6;
}

double self_cpu() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return seconds(ru.ru_utime, ru.ru_stime);
}

// Runs `argv` with its output to /dev/null; its CPU seconds, or a negative
// figure when it could not run or failed.
double child_cpu(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid) return -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return seconds(ru.ru_utime, ru.ru_stime);
}

// A store with the client's schema and `n` object rows shaped like a synced
// photo library's (about 600 bytes of dump each).
void build_store(const fs::path& file, long n) {
    auto d = DesktopDB::get_instance();
    d->insert_query("INSERT INTO users(user_id, first_name) VALUES('u1', 'O''Brien')");
    d->insert_query("INSERT INTO app_phase(id, user_id, state) VALUES(0, 'u1', 3)");
    const std::string sql =
        "INSERT INTO object_metadata(object_name, object_key, mime_type, mime_sub_type, "
        "object_type, device_key, status, storage_id, readonly, hidden, created_date, "
        "created_date_ms, modified_date, modified_date_ms, parent_key, version, is_folder, path, "
        "url, size_in_bytes, file_key, last_updated_date, owner_user_id, href, file_hash, "
        "is_sync_enable) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    std::vector<Params> rows;
    constexpr long kBatch = 50000;
    for (long i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        const bool folder = i % 50 == 0;
        const std::string name = folder ? "Folder " + k : "IMG_" + k + ".jpg";
        const std::string parent = "F" + std::to_string(i / 50 * 50) + "c0ffee";
        const std::string path =
            "/Photos/" + std::to_string(i / 5000) + "/" + std::to_string(i / 50) + "/" + name;
        rows.push_back({name,
                        "K" + k + "deadbeef0123456789",
                        folder ? "" : "image",
                        folder ? "" : "jpeg",
                        folder ? "FR" : "FL",
                        "device-3f2a9c",
                        "A",
                        "storage-01",
                        0,
                        0,
                        "2024-03-01T10:20:30.000Z",
                        1709288430000LL + i,
                        "2024-03-02T11:21:31.000Z",
                        1709378491000LL + i,
                        parent,
                        "1",
                        folder ? 1 : 0,
                        path,
                        "https://files.example.invalid/o/" + k,
                        1000 + i * 7,
                        "FK" + k,
                        "2024-03-02T11:21:31.000Z",
                        "u1",
                        "/v1/objects/K" + k + "deadbeef0123456789",
                        "d41d8cd98f00b204e9800998ecf8427e" + k,
                        1});
        if (static_cast<long>(rows.size()) == kBatch || i + 1 == n) {
            d->insertmany_query(sql, rows);
            rows.clear();
        }
    }
    d->close_connection();
    (void)file;
}

// A write as a sync leaves: the kept dump no longer describes the file.
void touch_store() {
    auto d = DesktopDB::get_instance();
    d->update_query("UPDATE app_phase SET state = 7 - state WHERE id = 0");
}

}  // namespace

int main() {
    using namespace orvacloud;
    bench::prepare_environment();
    const long n = env_number("ORVACLOUD_BENCH_SELF_CHECK_OBJECTS", 100000);
    const long rounds = std::max(1L, env_number("ORVACLOUD_BENCH_SELF_CHECK_ROUNDS", 3));
    const fs::path db = bench::work_dir() / "data" / "store.db";
    const fs::path bkp = bench::work_dir() / "backup" / "store.bkp";
    DesktopDB::set_user_id("u1");
    build_store(db, n);
    std::printf("objects %ld, store %.1f MB\n", n, static_cast<double>(fs::file_size(db)) / 1e6);

    // The first run makes the kept dump.
    initialize::detail::run_self_diagnose(db, bkp, initialize::detail::SelfCheckRun::caller);
    std::printf("dump %.1f MB\n", static_cast<double>(fs::file_size(bkp)) / 1e6);

    double ours = 1e30, after_kill = 1e30, unchanged = 1e30, check = 1e30, dump = 1e30;
    for (long r = 0; r < rounds; ++r) {
        touch_store();
        double t = self_cpu();
        initialize::detail::run_self_diagnose(db, bkp, initialize::detail::SelfCheckRun::timer);
        ours = std::min(ours, self_cpu() - t);

        t = self_cpu();
        initialize::detail::run_self_diagnose(db, bkp, initialize::detail::SelfCheckRun::timer);
        unchanged = std::min(unchanged, self_cpu() - t);

        // A start after a kill: the store written since the last dump, and
        // the access object opened anew.
        touch_store();
        DesktopDB::get_instance()->close_connection();
        t = self_cpu();
        initialize::detail::run_self_diagnose(db, bkp, initialize::detail::SelfCheckRun::caller);
        after_kill = std::min(after_kill, self_cpu() - t);

        const double c = child_cpu({"sqlite3", db.string(), "PRAGMA quick_check"});
        const double d = child_cpu({"sqlite3", db.string(), ".dump"});
        if (c < 0 || d < 0) {
            check = dump = -1;
        } else if (check >= 0) {
            check = std::min(check, c);
            dump = std::min(dump, d);
        }
    }
    initialize::scheduler_ids().stop({"self_diagnose"});

    const bool measured = check > 0 && dump > 0;
    const double theirs = measured ? check + dump : 0;
    const double ratio = measured ? ours / theirs : 0;
    std::printf("sqlite3 quick_check %.3f s, .dump %.3f s, together %.3f s\n", check, dump, theirs);
    std::printf("timer run (check + new dump)      %.3f s CPU\n", ours);
    std::printf("timer run, store unchanged        %.3f s CPU\n", unchanged);
    std::printf("start after a kill                %.3f s CPU (%.2fx sqlite3's quick_check)\n",
                after_kill, check > 0 ? after_kill / check : 0.0);
    std::printf("timer run / sqlite3  %.3f   limit %.2f   within=%d\n", ratio, kLimit,
                measured && ratio <= kLimit ? 1 : 0);
    std::error_code ec;
    fs::remove_all(bench::work_dir(), ec);
    return 0;
}
