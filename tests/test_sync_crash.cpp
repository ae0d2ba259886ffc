// Crash safety: a delta run, a download and an upload in a child process
// killed with SIGKILL (at random moments, and at each disk operation of a
// delta run), then started again, end with both trees equal, no temporary
// file of the client in the sync folder, rows that match the disk and a
// sound database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "app_phase/app_phase.h"
#include "local_store/local_store.h"
#include "local_store/tree_detail.h"
#include "support/whole_sync.h"
#include "sync_engine/delta.h"
#include "sync_engine/disk_ops.h"
#include "sync_engine/download_worker.h"
#include "sync_engine/state.h"
#include "upload_event_worker/worker.h"
#include "watcher/watcher.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using database::DesktopDB;

class Crash : public WholeSyncTest {
protected:
    // What a new process starts with: nothing of the last one in memory,
    // the database opened again.
    void restart() {
        DesktopDB::get_instance()->close_connection();
        app_phase::AppPhase::close_instance();
        local_store::reset_state();
        sync_engine::reset_state();
        watcher::reset_state();
        ASSERT_TRUE(local_store::load_app_tokens(user_));
    }

    // Adds two files on the service, then runs a delta run in a child that
    // is killed when the run reaches its second entry (the first one
    // stored), and starts again.
    void add_two_and_kill_the_run_at_the_second(const std::string& first,
                                                const std::string& first_text,
                                                const std::string& second,
                                                const std::string& second_text) {
        double_->change(user_, {{"op", "add"}, {"path", first}, {"content", first_text}});
        double_->change(user_, {{"op", "add"}, {"path", second}, {"content", second_text}});
        kill_the_run_at_the_second();
    }
    // The next delta run, in a child killed when the run reaches its second
    // entry; then a new process.
    void kill_the_run_at_the_second() {
        in_child(
            [&] {
                sync_engine::set_delta_hooks({nullptr, [](std::size_t entry) {
                                                  if (entry == 1) raise(SIGKILL);
                                              }});
                run_delta();
            },
            std::nullopt);
        restart();
    }

    // Runs `step` in a child process.  With `kill_after`, the child is
    // killed with SIGKILL then unless it ended before.  True when the child
    // ended by itself (not killed, by the parent or by a hook of its own).
    bool in_child(const std::function<void()>& step,
                  std::optional<std::chrono::microseconds> kill_after) {
        restart();
        const pid_t pid = fork();
        if (pid == 0) {
            try {
                step();
            } catch (...) {
                _exit(3);
            }
            _exit(0);
        }
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            return true;
        }
        const auto until = std::chrono::steady_clock::now() + kill_after.value_or(60s);
        int status = 0;
        while (std::chrono::steady_clock::now() < until) {
            if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status);
            std::this_thread::sleep_for(200us);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }

    // Kills `step` at random moments, at most `trials` times and for about
    // `budget` in all, then lets it run to its end; the delays grow from
    // nothing to `longest`.
    void kill_at_random(const std::function<void()>& step, int trials,
                        std::chrono::milliseconds longest, std::chrono::seconds budget,
                        std::optional<unsigned> seed = std::nullopt) {
        std::mt19937 rng(seed.value_or(std::random_device{}()));
        const auto end = std::chrono::steady_clock::now() + budget;
        int kills = 0;
        for (int t = 0; t < trials && std::chrono::steady_clock::now() < end; ++t) {
            const auto bound = longest.count() * 1000 * (t + 1) / trials;
            std::uniform_int_distribution<long long> pick(0, bound);
            if (in_child(step, std::chrono::microseconds(pick(rng)))) break;
            ++kills;
        }
        RecordProperty("kills", kills);
        restart();
        step();
    }

    // Lines of the client's log holding `text`.
    int lines_with(const std::string& text) {
        int n = 0;
        for (const auto& line : log_lines()) n += line.find(text) != std::string::npos;
        return n;
    }
    // Downloads queued for the items named `name`.
    std::int64_t queued(const std::string& name) {
        return rows_of(
            "SELECT count(*) FROM object_download d JOIN object_metadata m ON "
            "m.object_key = d.object_key WHERE m.object_name = '" +
            name + "'");
    }

    void expect_settled() {
        EXPECT_EQ(differences(), std::vector<std::string>{});
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
        EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
        auto check = DesktopDB::get_instance()->select_query("PRAGMA integrity_check");
        ASSERT_FALSE(check.empty());
        EXPECT_EQ(check[0][0].as_text(), "ok");
    }

    // Remote renames and moves of files and folders, an edit and a removal.
    void remote_changes() {
        double_->change(user_, {{"op", "rename"}, {"path", "A"}, {"name", "A2"}});
        double_->change(user_, {{"op", "move"}, {"path", "B/b1.txt"}, {"to", "C"}});
        double_->change(user_, {{"op", "move"}, {"path", "C/Deep"}, {"to", "A2"}});
        double_->change(user_, {{"op", "rename"}, {"path", "c.txt"}, {"name", "c2.txt"}});
        double_->change(user_, {{"op", "move"}, {"path", "B"}, {"to", "A2/Deep"}});
        double_->change(user_, {{"op", "modify"}, {"path", "C/c1.txt"}, {"content", "new c1"}});
        double_->change(user_, {{"op", "trash"}, {"path", "E"}});
        double_->change(user_, {{"op", "add"}, {"path", "F/n.txt"}, {"content", "november"}});
    }

    // Active file records that differ from the service's object of their
    // key (missing there, another place, size or content), one line each.
    std::vector<std::string> service_mismatches() {
        std::map<std::string, Json> objects;
        const Json tree = double_->tree(user_);
        for (const auto& o : tree["objects"]) objects[o.value("objectKey", "")] = o;
        std::vector<std::string> out;
        const auto rows = DesktopDB::get_instance()->select_query(
            "SELECT object_key, path, object_name, size_in_bytes, file_hash FROM object_metadata "
            "WHERE status='A' AND object_type='FE'");
        for (const auto& r : rows) {
            const std::string place =
                r[1].opt_text().value_or("") + "/" + r[2].opt_text().value_or("");
            const auto it = objects.find(r[0].as_text());
            if (it == objects.end()) {
                out.push_back("not on the service: " + place);
                continue;
            }
            const Json& o = it->second;
            if (sync_root().string() + "/" + o.value("path", "") != place) {
                out.push_back("elsewhere on the service: " + place);
            } else if (o.value("sizeInBytes", Json()) != Json(r[3].opt_int().value_or(-1)) ||
                       o.value("hash", Json()) != Json(r[4].opt_text().value_or(""))) {
                out.push_back("another version on the service: " + place);
            }
        }
        return out;
    }

    // Files of either side whose name marks a kept conflict copy.
    std::vector<std::string> conflict_copies() {
        std::vector<std::string> out;
        const Json tree = double_->tree(user_);
        for (const auto& o : tree["objects"]) {
            const std::string path = o.value("path", "");
            if (path.find("(conflict") != std::string::npos) out.push_back("service: " + path);
        }
        for (const auto& e : fs::recursive_directory_iterator(sync_root())) {
            const std::string name = e.path().filename().string();
            if (name.find("(conflict") != std::string::npos) out.push_back(e.path().string());
        }
        return out;
    }

    static Json tree_of_folders() {
        Json items = Json::array();
        for (const char* folder : {"A", "B", "C", "C/Deep", "E"}) {
            for (int i = 0; i < 4; ++i) {
                const std::string name = std::string(folder) + "/" +
                                         std::string(1, static_cast<char>('a' + i)) +
                                         std::to_string(i) + ".txt";
                items.push_back(
                    {{"path", name}, {"type", "file"}, {"content", "content of " + name}});
            }
        }
        items.push_back({{"path", "B/b1.txt"}, {"type", "file"}, {"content", "bravo one"}});
        items.push_back({{"path", "C/c1.txt"}, {"type", "file"}, {"content", "charlie one"}});
        items.push_back({{"path", "c.txt"}, {"type", "file"}, {"content", "charlie"}});
        return items;
    }
};

// A delta run killed at each of its disk moves in turn: the records never
// run ahead of the disk, and the next run brings both in step.
TEST_F(Crash, DeltaRunKilledAtEachDiskMove) {
    synced(tree_of_folders());
    remote_changes();
    double_->settings({{"pageSize", 3}});
    for (int n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        const bool ended = in_child(
            [&] {
                auto moves = std::make_shared<std::atomic<int>>(0);
                sync_engine::set_disk_fault([moves, n](std::string_view op, const fs::path&) {
                    if (op == "move" && ++*moves == n) raise(SIGKILL);
                    return std::optional<std::error_code>();
                });
                run_delta();
            },
            std::nullopt);
        if (ended) break;
    }
    restart();
    sync_down();
    expect_settled();
}

// Folder renames and moves of whole trees, each round killed at the next
// of its disk operations (before and after each move and removal) from a
// fresh change of the service, until a round ends by itself: the next run
// after every kill leaves the disk and the records in step with the
// service, with no conflict copy.
TEST_F(Crash, DeltaRunKilledAtEveryDiskOperationOfFolderMovesAndRenames) {
    synced(Json::array({{{"path", "R0/r.txt"}, {"type", "file"}, {"content", "romeo"}},
                        {{"path", "R0/Sub/Deep/d.txt"}, {"type", "file"}, {"content", "delta"}},
                        {{"path", "R0/Empty/Inner"}, {"type", "folder"}},
                        {{"path", "S/M/m.txt"}, {"type", "file"}, {"content", "mike"}},
                        {{"path", "S/M/Sub/Deep/k.txt"}, {"type", "file"}, {"content", "kilo"}},
                        {{"path", "T/t.txt"}, {"type", "file"}, {"content", "tango"}}}));
    double_->settings({{"pageSize", 3}});
    bool ended = false;
    for (int n = 1; n <= 20 && !ended; ++n) {
        SCOPED_TRACE(n);
        const std::string from = "R" + std::to_string(n - 1);
        const std::string to = "R" + std::to_string(n);
        const bool in_s = n % 2 == 1;
        // A new file first: the page replayed after a kill stores it
        // again, and that store makes the recorded folders missing on disk.
        double_->change(
            user_,
            {{"op", "add"}, {"path", "N/n" + std::to_string(n) + ".txt"}, {"content", "november"}});
        double_->change(user_, {{"op", "rename"}, {"path", from}, {"name", to}});
        double_->change(user_,
                        {{"op", "move"}, {"path", in_s ? "S/M" : "T/M"}, {"to", in_s ? "T" : "S"}});
        ended = in_child(
            [&] {
                auto ops = std::make_shared<std::atomic<int>>(0);
                sync_engine::set_disk_fault([ops, n](std::string_view, const fs::path&) {
                    if (++*ops == n) raise(SIGKILL);
                    return std::optional<std::error_code>();
                });
                run_delta();
            },
            std::nullopt);
        restart();
        sync_down();
        expect_settled();
        EXPECT_EQ(read_file(at(to + "/Sub/Deep/d.txt")), "delta");
        EXPECT_EQ(read_file(at((in_s ? "T" : "S") + std::string("/M/Sub/Deep/k.txt"))), "kilo");
        if (HasFailure()) break;
    }
    EXPECT_TRUE(ended);
}

// Edits made on the service, stored together after the disk changes of
// each (the local edits kept as conflict copies), with the run killed at
// each of its disk operations in turn, from a fresh round of edits on both
// sides: the next runs bring every new version, and every local edit is
// still there, here and on the service.
TEST_F(Crash, DeltaRunOfEditsKilledAtEachDiskOperation) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "D/b.txt"}, {"type", "file"}, {"content", "bravo"}},
                        {{"path", "D/c.txt"}, {"type", "file"}, {"content", "charlie"}}}));
    const auto holding = [&](const std::string& content) {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(sync_root())) {
            if (e.is_regular_file() && read_file(e.path()) == content)
                out.push_back(fs::relative(e.path(), sync_root()).string());
        }
        return out;
    };
    bool ended = false;
    for (int n = 1; n <= 8 && !ended; ++n) {
        SCOPED_TRACE(n);
        const std::string round = std::to_string(n);
        for (const char* name : {"a", "b", "c"}) {
            double_->change(user_, {{"op", "modify"},
                                    {"path", std::string("D/") + name + ".txt"},
                                    {"content", std::string(name) + ", theirs " + round}});
        }
        write_file(at("D/a.txt"), "a, mine " + round);
        write_file(at("D/c.txt"), "c, mine " + round);
        ended = in_child(
            [&] {
                auto ops = std::make_shared<std::atomic<int>>(0);
                sync_engine::set_disk_fault([ops, n](std::string_view, const fs::path&) {
                    if (++*ops == n) raise(SIGKILL);
                    return std::optional<std::error_code>();
                });
                run_delta();
            },
            std::nullopt);
        restart();
        sync_down();
        sync_up();
        expect_settled();
        for (const char* name : {"a", "b", "c"}) {
            EXPECT_EQ(read_file(at(std::string("D/") + name + ".txt")),
                      std::string(name) + ", theirs " + round);
        }
        for (const char* name : {"a", "c"}) {
            const std::string mine = std::string(name) + ", mine " + round;
            const auto kept = holding(mine);
            ASSERT_FALSE(kept.empty()) << mine;
            for (const auto& path : kept) EXPECT_EQ(double_->content(user_, path), mine);
        }
        if (HasFailure()) break;
    }
    EXPECT_TRUE(ended);
}

// A delta run killed just after a move took place on disk, before its
// records followed: the next run finds the item already at its target
// (with, for a folder, an empty one made again at the old place from the
// old record) and only brings the records in step, with no conflict copy.
// Each case: the name the move gives the item, and where it lands.
class CrashAfterMove : public Crash,
                       public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(CrashAfterMove, NextRunOnlyBringsTheRecordsInStep) {
    const std::string name = GetParam().first;
    synced(tree_of_folders());
    remote_changes();
    double_->settings({{"pageSize", 3}});
    in_child(
        [&] {
            sync_engine::set_disk_fault([name](std::string_view op, const fs::path& to) {
                if (op == "moved" && to.filename() == name) raise(SIGKILL);
                return std::optional<std::error_code>();
            });
            run_delta();
        },
        std::nullopt);
    ASSERT_TRUE(fs::exists(at(GetParam().second)));
    restart();
    sync_down();
    expect_settled();
}

INSTANTIATE_TEST_SUITE_P(Moves, CrashAfterMove,
                         ::testing::Values(std::pair{"Deep", "A2/Deep"},
                                           std::pair{"b1 (1).txt", "C/b1 (1).txt"},
                                           std::pair{"A2", "A2"}, std::pair{"c2.txt", "c2.txt"}));

// A move that also renames (B/b1.txt into C, where b1.txt is taken: the
// service names it "b1 (1).txt") whose records are cut short after the new
// path and before the new name: the next run neither renames the other
// C/b1.txt nor keeps a conflict copy.  The trigger stands in for the cut.
TEST_F(Crash, DeltaRunCutShortBetweenTheRecordsOfAMove) {
    synced(tree_of_folders());
    remote_changes();
    double_->settings({{"pageSize", 3}});
    DesktopDB::get_instance()->execute_script(
        "CREATE TRIGGER cut_short BEFORE UPDATE OF object_name ON object_metadata "
        "WHEN NEW.object_name = 'b1 (1).txt' BEGIN SELECT RAISE(ABORT, 'cut short'); END");
    in_child([&] { run_delta(); }, std::nullopt);
    restart();
    DesktopDB::get_instance()->execute_script("DROP TRIGGER cut_short");
    sync_down();
    expect_settled();
    EXPECT_EQ(read_file(at("C/b1 (1).txt")), "bravo one");
}

// A delta run killed after it stored a file's new version, before the
// page was passed and the download placed it: the run that lists the change
// again takes the local file for the previous version, not for an edit.
TEST_F(Crash, DeltaRunKilledAfterStoringAnEditedFile) {
    synced(tree_of_folders());
    remote_changes();
    double_->settings({{"pageSize", 20}});
    in_child(
        [&] {
            sync_engine::set_delta_hooks({nullptr, [](std::size_t) {
                                              const auto rows =
                                                  DesktopDB::get_instance()->select_query(
                                                      "SELECT size_in_bytes FROM object_metadata "
                                                      "WHERE object_name='c1.txt'");
                                              if (!rows.empty() && rows[0][0].as_int() == 6)
                                                  raise(SIGKILL);
                                          }});
            run_delta();
        },
        std::nullopt);
    ASSERT_EQ(read_file(at("C/c1.txt")), "charlie one");
    restart();
    sync_down();
    expect_settled();
    EXPECT_EQ(read_file(at("C/c1.txt")), "new c1");
}

// The end-of-run passes over a restart: a session's end keeps a record of
// its last passes, and the first run of the next start skips them when
// nothing changed since.  Rows stored after the record was kept (by a run
// still under way at the end) or by a session killed before its passes
// leave no record standing: the passes run and the files land.
TEST_F(Crash, FirstRunAfterARestartSkipsThePassesOnlyWhenNothingChanged) {
    const std::string skipped = "the end-of-run passes are skipped";
    auto skips = [&] {
        int n = 0;
        for (const auto& line : log_lines()) n += line.find(skipped) != std::string::npos;
        return n;
    };
    auto stored = [&](const std::string& name) {
        return rows_of("SELECT count(*) FROM object_metadata WHERE status='A' AND object_name='" +
                       name + "'");
    };
    synced(tree_of_folders());
    sync_down();
    sync_engine::keep_passes_for_next_start();
    restart();
    sync_down();
    EXPECT_EQ(skips(), 1) << "a clean restart with nothing changed";
    expect_settled();

    // A run still under way when the session's end kept its record stores
    // a new file and stops before its passes.
    sync_engine::keep_passes_for_next_start();
    double_->settings({{"pageSize", 1}});
    double_->change(user_, {{"op", "add"}, {"path", "n1.txt"}, {"content", "november one"}});
    double_->change(user_, {{"op", "add"}, {"path", "n2.txt"}, {"content", "november two"}});
    sync_engine::set_delta_hooks({nullptr, [](std::size_t entry) {
                                      if (entry == 1) throw std::runtime_error("stopped");
                                  }});
    EXPECT_THROW(run_delta(), std::runtime_error);
    sync_engine::set_delta_hooks({});
    ASSERT_EQ(stored("n1.txt"), 1);
    ASSERT_EQ(queued("n1.txt"), 0);
    restart();
    sync_down();
    EXPECT_EQ(skips(), 1);
    expect_settled();
    EXPECT_EQ(read_file(at("n1.txt")), "november one");

    // A session killed after its listing stored a new file, before its
    // passes.
    sync_engine::keep_passes_for_next_start();
    restart();
    add_two_and_kill_the_run_at_the_second("n3.txt", "november three", "n4.txt", "november four");
    ASSERT_EQ(stored("n3.txt"), 1);
    ASSERT_EQ(queued("n3.txt"), 0);
    sync_down();
    EXPECT_EQ(skips(), 1);
    expect_settled();
    EXPECT_EQ(read_file(at("n3.txt")), "november three");
}

// The start passes what the last session left un-passed before its first
// delta run: a session killed after its listing stored a folder, before its
// passes, leaves the folder to make; one killed after it stored a file
// leaves the file to queue.  The start makes and queues them, and the first
// run then lists the rest.  After a clean end with nothing changed the
// start passes nothing, and neither does the first run.
TEST_F(Crash, TheStartPassesWhatAKilledSessionLeftBeforeItsFirstRun) {
    const std::string at_start = "The end-of-run passes ran at the start";
    const std::string skipped = "the end-of-run passes are skipped";
    synced(tree_of_folders());
    sync_down();
    sync_engine::keep_passes_for_next_start();
    restart();

    // Killed at the file after a new folder: the folder's row is stored (a
    // page each).
    double_->settings({{"pageSize", 1}});
    double_->change(user_, {{"op", "add"}, {"path", "H"}, {"type", "folder"}});
    double_->change(user_, {{"op", "add"}, {"path", "n9.txt"}, {"content", "november nine"}});
    kill_the_run_at_the_second();
    ASSERT_EQ(rows_of("SELECT count(*) FROM object_metadata WHERE object_name='H'"), 1);
    // As if killed before the folder was made.
    std::filesystem::remove(at("H"));
    sync_engine::run_start_passes(user_);
    EXPECT_EQ(lines_with(at_start), 1);
    EXPECT_TRUE(std::filesystem::is_directory(at("H")));
    sync_down();
    expect_settled();
    EXPECT_TRUE(std::filesystem::is_directory(at("H")));
    EXPECT_EQ(read_file(at("n9.txt")), "november nine");

    // Killed at the second file: the first one's row is stored, its
    // download not queued.
    sync_engine::keep_passes_while_running();
    add_two_and_kill_the_run_at_the_second("n10.txt", "november ten", "n11.txt", "november eleven");
    ASSERT_EQ(queued("n10.txt"), 0);
    sync_engine::run_start_passes(user_);
    EXPECT_EQ(lines_with(at_start), 2);
    EXPECT_EQ(queued("n10.txt"), 1) << "queued by the start, before any run";
    sync_down();
    expect_settled();
    EXPECT_EQ(read_file(at("n10.txt")), "november ten");
    EXPECT_EQ(read_file(at("n11.txt")), "november eleven");

    // A clean end, nothing changed since the last run's passes (a run after
    // the downloads): neither the start nor the first run passes anything.
    sync_down();
    sync_engine::keep_passes_for_next_start();
    restart();
    const int skips = lines_with(skipped);
    sync_engine::run_start_passes(user_);
    sync_down();
    EXPECT_EQ(lines_with(at_start), 2);
    EXPECT_EQ(lines_with(skipped), skips + 2);
    expect_settled();
}

// The record a session keeps while it runs, for a start after a kill: it
// names the rows written since the last run's passes (by a run stopped
// before its own passes, by an upload, by a run killed after the record was
// kept), so the first run after the kill narrows its passes to them, and
// what they hold lands: the new files are queued and downloaded, the upload
// is not fetched back, a folder whose row was stored is made.
TEST_F(Crash, ARecordKeptWhileRunningNamesWhatTheNextStartAfterAKillMustPass) {
    const std::string narrowed = "end-of-run passes left it but for";
    const std::string taken = "The store is as the last session's end-of-run passes left it";
    synced(tree_of_folders());
    sync_down();
    // A session's end leaves the record's triggers in the store, as any
    // earlier session of a running client did.
    sync_engine::keep_passes_for_next_start();
    restart();
    sync_down();

    // A run stores a new folder, a file in it and a file beside it, and
    // stops before its passes; the record is kept then (the supervisor
    // keeps it while no run is under way), and the session is killed.
    double_->settings({{"pageSize", 1}});
    double_->change(user_, {{"op", "add"}, {"path", "G/g1.txt"}, {"content", "golf one"}});
    double_->change(user_, {{"op", "add"}, {"path", "n5.txt"}, {"content", "november five"}});
    double_->change(user_, {{"op", "add"}, {"path", "n6.txt"}, {"content", "november six"}});
    sync_engine::set_delta_hooks({nullptr, [](std::size_t entry) {
                                      if (entry == 3) throw std::runtime_error("stopped");
                                  }});
    EXPECT_THROW(run_delta(), std::runtime_error);
    sync_engine::set_delta_hooks({});
    ASSERT_EQ(rows_of("SELECT count(*) FROM object_metadata WHERE object_name='n5.txt'"), 1);
    ASSERT_EQ(queued("g1.txt") + queued("n5.txt"), 0);
    sync_engine::keep_passes_while_running();
    restart();
    sync_down();
    EXPECT_EQ(lines_with(narrowed), 1) << "the first run after the kill narrows its passes";
    expect_settled();
    EXPECT_EQ(read_file(at("G/g1.txt")), "golf one");
    EXPECT_EQ(read_file(at("n5.txt")), "november five");
    EXPECT_EQ(read_file(at("n6.txt")), "november six");

    // A file made here and uploaded after the last run's passes; the record
    // kept then names it, and the run after the kill lists it back.
    sync_engine::keep_passes_while_running();
    write_file(at("C/up.txt"), "uploaded before the kill");
    sync_up();
    ASSERT_EQ(rows_of("SELECT count(*) FROM object_metadata WHERE object_name='up.txt'"), 1);
    sync_engine::keep_passes_while_running();
    restart();
    sync_down();
    EXPECT_EQ(lines_with(narrowed), 2);
    expect_settled();
    EXPECT_EQ(read_file(at("C/up.txt")), "uploaded before the kill");
    EXPECT_EQ(conflict_copies(), std::vector<std::string>{});

    // Killed after its run stored a row, before the passes: the row's
    // write is named in the record kept before it.
    sync_engine::keep_passes_while_running();
    add_two_and_kill_the_run_at_the_second("n7.txt", "november seven", "n8.txt", "november eight");
    ASSERT_EQ(rows_of("SELECT count(*) FROM object_metadata WHERE object_name='n7.txt'"), 1);
    ASSERT_EQ(queued("n7.txt"), 0);
    sync_down();
    EXPECT_EQ(lines_with(narrowed), 3) << "the record stood after the kill, naming the row";
    expect_settled();
    EXPECT_EQ(read_file(at("n7.txt")), "november seven");
    EXPECT_EQ(read_file(at("n8.txt")), "november eight");

    // The same with a folder's row, in a folder that held none: the folder
    // pass kept with the record does not know it, and the next start passes
    // over every folder.
    sync_engine::keep_passes_while_running();
    double_->change(user_, {{"op", "add"}, {"path", "A/Late"}, {"type", "folder"}});
    double_->change(user_, {{"op", "add"}, {"path", "n9.txt"}, {"content", "november nine"}});
    kill_the_run_at_the_second();
    ASSERT_EQ(rows_of("SELECT count(*) FROM object_metadata WHERE object_name='Late'"), 1);
    // As if killed before the folder was made.
    fs::remove(at("A/Late"));
    sync_down();
    EXPECT_EQ(lines_with(narrowed), 4);
    EXPECT_TRUE(fs::is_directory(at("A/Late")));
    EXPECT_EQ(read_file(at("n9.txt")), "november nine");
    expect_settled();
}

// The record kept while running carries the last whole folder pass across
// writes of files' rows (an upload): the first run after a kill, which
// lists the upload back, passes only over the folders it places (and the
// marks of that pass), and makes the new ones.  A folder's row written
// since that pass keeps the pass out of the record: a folder whose row was
// stored by a session killed before a pass made it is made by the next
// start, which passes over every folder.
TEST_F(Crash, AFolderPassKeptWhileRunningStandsAcrossFilesRowsOnly) {
    synced(tree_of_folders());
    sync_down();
    const auto new_process = [&] {
        restart();
        local_store::detail::set_folder_clock_tick(std::chrono::nanoseconds(0));
    };
    sync_engine::keep_passes_for_next_start();
    new_process();
    sync_down();
    local_store::create_folders(user_);
    ASSERT_FALSE(local_store::settled_folder_pass().empty());

    write_file(at("C/up.txt"), "uploaded before the kill");
    sync_up();
    ASSERT_EQ(rows_of("SELECT count(*) FROM object_metadata WHERE object_name='up.txt'"), 1);
    EXPECT_FALSE(local_store::settled_folder_pass().empty()) << "a file's row changes no folder";
    sync_engine::keep_passes_while_running();
    new_process();
    double_->change(user_, {{"op", "add"}, {"path", "C/Deep/New"}, {"type", "folder"}});
    double_->change(user_, {{"op", "add"}, {"path", "C/Deep/New/n.txt"}, {"content", "new one"}});
    sync_down();
    EXPECT_TRUE(fs::is_directory(at("C/Deep/New")));
    EXPECT_EQ(read_file(at("C/Deep/New/n.txt")), "new one");
    EXPECT_EQ(read_file(at("C/up.txt")), "uploaded before the kill");
    expect_settled();

    // A folder placed in a folder that held none at the last whole pass (so
    // no look at the folders that pass marked sees it missing), its row
    // stored and the session killed before a pass made it.
    local_store::create_folders(user_);
    ASSERT_FALSE(local_store::settled_folder_pass().empty());
    double_->change(user_, {{"op", "add"}, {"path", "C/Deep/New/Late"}, {"type", "folder"}});
    sync_down();
    EXPECT_TRUE(local_store::settled_folder_pass().empty()) << "a folder's row was written";
    sync_engine::keep_passes_while_running();
    fs::remove(at("C/Deep/New/Late"));
    new_process();
    sync_down();
    EXPECT_TRUE(fs::is_directory(at("C/Deep/New/Late")));
    expect_settled();
    local_store::detail::set_folder_clock_tick(std::nullopt);
}

// The folder pass over a restart: the kept record carries what the last
// pass found of the folders, so the first run of the next start looks only
// at the folders that hold synced ones, as a later run would; a folder
// removed while the client was off changes what its parent holds, and the
// first run looks at every folder again, but leaves the removed one gone:
// the watcher saw it here, and reports its removal.
TEST_F(Crash, FirstRunAfterARestartLooksAtEveryFolderOnlyWhenOneChanged) {
    synced(tree_of_folders());
    sync_down();
    // A new process knows nothing of the folders it did not look at yet;
    // every folder's times are trusted, whenever they were set.
    const auto new_process = [&] {
        restart();
        local_store::detail::set_folder_clock_tick(std::chrono::nanoseconds(0));
    };
    const auto looks_of_first_run = [&](bool kept) {
        if (kept) sync_engine::keep_passes_for_next_start();
        new_process();
        const auto before = local_store::detail::folder_disk_looks();
        sync_down();
        return local_store::detail::folder_disk_looks() - before;
    };
    const auto whole = looks_of_first_run(false);
    const auto narrowed = looks_of_first_run(true);
    EXPECT_LT(narrowed, whole);
    // The folders holding synced folders: the sync folder's own, the sync
    // folder and C.
    EXPECT_LE(narrowed, 3u);
    expect_settled();

    sync_engine::keep_passes_for_next_start();
    new_process();
    fs::remove_all(at("C/Deep"));
    const auto before = local_store::detail::folder_disk_looks();
    sync_down();
    EXPECT_GT(local_store::detail::folder_disk_looks() - before, narrowed);
    EXPECT_FALSE(fs::exists(at("C/Deep")));
    local_store::detail::set_folder_clock_tick(std::nullopt);
}

// The kept folder pass stands in for a start's first pass only while
// nothing it depended on changed: the tree's folder rows, the sync mode and
// the folders that hold synced folders.  A file's row changes no folder.
TEST_F(Crash, AKeptFolderPassStandsOnlyForUnchangedFolderRowsSettingsAndFolders) {
    synced(tree_of_folders());
    sync_down();
    auto db = [] { return DesktopDB::get_instance(); };
    const auto setting = [&](const std::string& column, const std::string& value) {
        db()->update_query("UPDATE users SET " + column + "=? WHERE user_id=?", {value, user_});
    };
    struct Case {
        const char* what;
        std::function<void()> change, undo;
        bool passes_again;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, [] {}, false},
        {"a file's row written",
         [&] {
             db()->update_query(
                 "UPDATE object_metadata SET modified_date=modified_date WHERE "
                 "object_name='c1.txt'");
         },
         [] {}, false},
        {"a folder's row written",
         [&] {
             db()->update_query(
                 "UPDATE object_metadata SET modified_date=modified_date WHERE "
                 "object_name='Deep'");
         },
         [] {}, true},
        {"selective sync", [&] { setting("is_selective_sync", "1"); },
         [&] { setting("is_selective_sync", "0"); }, true},
        {"a synced folder removed", [&] { fs::remove_all(at("C/Deep")); }, [] {}, true},
        {"a file added beside synced folders", [&] { write_file(at("C/beside.txt"), "b"); },
         [&] { fs::remove(at("C/beside.txt")); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Folders the case made a moment ago are trusted as they are: the
        // pass settles whatever the load.
        local_store::detail::set_folder_clock_tick(std::chrono::nanoseconds(0));
        local_store::create_folders(user_);
        const std::string kept = local_store::settled_folder_pass();
        ASSERT_FALSE(kept.empty());
        restart();
        local_store::detail::set_folder_clock_tick(std::chrono::nanoseconds(0));
        local_store::adopt_settled_folder_pass(
            kept, db()->change_stamp({database::TableEnum::object_metadata}));
        c.change();
        const auto before = local_store::detail::folder_disk_looks();
        local_store::create_folders(user_);
        const auto looks = local_store::detail::folder_disk_looks() - before;
        // The kept pass stood: only the folders holding synced folders
        // were looked at (the sync folder's own, the sync folder and C), and
        // it stays the last pass.  A pass that ran looked at more folders,
        // or found what it depends on changed.
        const bool stood = looks <= 3u && local_store::settled_folder_pass() == kept;
        EXPECT_EQ(stood, !c.passes_again) << looks << " looks";
        // Whichever pass ran, a whole pass after it finds nothing to do.
        const auto folders_on_disk = [&] {
            std::set<std::string> out;
            for (const auto& e : fs::recursive_directory_iterator(at("")))
                if (e.is_directory()) out.insert(e.path().string());
            return out;
        };
        const auto after_pass = folders_on_disk();
        restart();
        local_store::detail::set_folder_clock_tick(std::chrono::nanoseconds(0));
        local_store::create_folders(user_);
        EXPECT_EQ(folders_on_disk(), after_pass);
        c.undo();
        EXPECT_TRUE(fs::is_directory(at("C/Deep")));
    }
    local_store::detail::set_folder_clock_tick(std::nullopt);
}

// The runs after a start while nothing changed look at no folder on disk,
// with or without a kept folder map.  A folder the user removes meanwhile
// stays removed, and the record of the folder pass that the session's end
// keeps after such runs does not stand for it: the next start looks at
// every folder again, and still leaves it removed (the watcher saw it
// here).  A folder the service adds later is made.
TEST_F(Crash, RunsWithNothingChangedLookAtNoFolderYetAChangedOneIsSeenAtTheNextStart) {
    synced(tree_of_folders());
    sync_down();
    const auto new_process = [&] {
        restart();
        local_store::detail::set_folder_clock_tick(std::chrono::nanoseconds(0));
    };
    const auto looks_of_run = [&] {
        const auto before = local_store::detail::folder_disk_looks();
        sync_down();
        return local_store::detail::folder_disk_looks() - before;
    };
    new_process();
    sync_down();  // a whole pass that finds every folder
    sync_engine::keep_passes_for_next_start();
    new_process();
    const auto first = looks_of_run();
    EXPECT_GT(first, 0u) << "the start's first run looks at the folders holding synced ones";
    EXPECT_LE(first, 3u);
    EXPECT_EQ(looks_of_run(), 0u) << "no folder map kept";
    EXPECT_EQ(looks_of_run(), 0u) << "no folder map kept";
    local_store::create_folders(user_);  // a whole pass: the map is kept
    EXPECT_EQ(looks_of_run(), 0u) << "the folder map kept";

    fs::remove_all(at("C/Deep"));
    sync_down();
    EXPECT_FALSE(fs::exists(at("C/Deep")));
    sync_engine::keep_passes_for_next_start();
    new_process();
    EXPECT_GT(looks_of_run(), first) << "the kept record no longer stands for C";
    EXPECT_FALSE(fs::exists(at("C/Deep")));
    EXPECT_EQ(looks_of_run(), 0u);

    double_->change(user_, {{"op", "add"}, {"path", "C/New"}, {"type", "folder"}});
    sync_down();
    EXPECT_TRUE(fs::is_directory(at("C/New")));
    EXPECT_FALSE(fs::exists(at("C/Deep")));
    local_store::detail::set_folder_clock_tick(std::nullopt);
}

// The tree caches over a restart: a session's end keeps them beside the
// store with its record, and the next start takes them back instead of
// reading the tree, only while the record stood (no write to the tree
// since) and the file is whole and theirs.  Either way the caches equal a
// whole read, the file is gone after the start, and the runs that follow
// settle both sides.
TEST_F(Crash, ARestartTakesBackTheKeptTreeCachesOnlyWhileTheRecordStood) {
    synced(tree_of_folders());
    sync_down();
    const auto image = [] {
        auto file = DesktopDB::get_instance()->file_path();
        file += ".tree";
        return file;
    };
    const auto logged = [&](const std::string& text) {
        int n = 0;
        for (const auto& line : log_lines()) n += line.find(text) != std::string::npos;
        return n;
    };
    const std::string taken = "The tree caches are as the last session kept them";
    struct Case {
        const char* what;
        std::function<void()> after_restart;
        bool taken_back;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, true},
        {"a row of the tree written",
         [] {
             DesktopDB::get_instance()->update_query(
                 "UPDATE object_metadata SET size_in_bytes=size_in_bytes+1 WHERE "
                 "object_name='c1.txt'");
         },
         false},
        {"the file damaged",
         [&] {
             std::fstream f(image(), std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(static_cast<std::streamoff>(fs::file_size(image()) / 2));
             f.put('\x5a');
         },
         false},
        {"the file of an earlier session",
         [&] {
             // Another session runs and keeps its own.
             const auto earlier = fs::path(image()).concat(".earlier");
             fs::copy_file(image(), earlier);
             sync_down();
             sync_engine::keep_passes_for_next_start();
             ASSERT_TRUE(fs::exists(image()));
             restart();
             fs::rename(earlier, image());
         },
         false},
        {"no file", [&] { fs::remove(image()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sync_down();
        sync_engine::keep_passes_for_next_start();
        ASSERT_TRUE(fs::is_regular_file(image()));
        EXPECT_EQ(fs::status(image()).permissions() & fs::perms::group_read, fs::perms::none);
        restart();
        c.after_restart();
        const int before = logged(taken);
        sync_engine::take_kept_passes();
        EXPECT_EQ(logged(taken) - before, c.taken_back ? 1 : 0);
        EXPECT_FALSE(fs::exists(image()));
        ASSERT_TRUE(local_store::refresh_object_metadata_cache());
        auto& caches = local_store::state().caches;
        const auto held = caches.tree_copy();
        ASSERT_EQ(local_store::cache_object_metadata(), ReturnCode::success);
        EXPECT_EQ(held, caches.tree_copy());
        EXPECT_FALSE(held.first.empty());
        // Both sides change; the runs after the start settle them.
        fs::remove(at("C/c1.txt"));
        write_file(at("B/new.txt"), std::string("new ") + c.what);
        double_->change(user_, {{"op", "add"}, {"path", "A/added.txt"}, {"content", c.what}});
        sync_both();
        expect_settled();
        EXPECT_EQ(read_file(at("A/added.txt")), c.what);
        EXPECT_EQ(read_file(at("B/new.txt")), std::string("new ") + c.what);
        EXPECT_FALSE(fs::exists(at("C/c1.txt")));
        double_->change(user_, {{"op", "add"}, {"path", "C/c1.txt"}, {"content", "c1 again"}});
        sync_both();
    }

    // The caches are kept first, then the record: a write to the tree in
    // between leaves a record that does not vouch for them.
    for (const bool write_between : {false, true}) {
        SCOPED_TRACE(write_between ? "a write between" : "nothing between");
        sync_down();
        const auto stamp = local_store::keep_tree_image("between");
        ASSERT_TRUE(stamp);
        if (write_between) {
            DesktopDB::get_instance()->update_query(
                "UPDATE object_metadata SET modified_date=modified_date WHERE rowid=(SELECT "
                "min(rowid) FROM object_metadata)");
        }
        bool stands = write_between;
        ASSERT_TRUE(local_store::keep_queue_pass_record(false, "{}", stamp, &stands));
        EXPECT_EQ(stands, !write_between);
    }

    // A file that cannot be written (a folder holds its name): nothing is
    // kept, and the failure is no stamp to vouch with.
    fs::remove(image());
    fs::create_directories(fs::path(image()) / "in the way");
    const int failed = logged("The tree caches were not kept for the next start");
    EXPECT_FALSE(local_store::keep_tree_image("blocked"));
    EXPECT_EQ(logged("The tree caches were not kept for the next start"), failed + 1);
    fs::remove_all(image());
}

// Edits listed from the service reach the tree caches without a read of
// their places (the stored row takes the place of the old one).  What the
// caches then hold is what a session's end keeps for the next start, so it
// must be what a whole read gives; and a session killed after such a run
// keeps nothing, so the next start reads the tree and the edits still land.
TEST_F(Crash, EditsTakenIntoTheTreeCachesInPlaceOutlastARestartAndAKill) {
    synced(tree_of_folders());
    sync_down();
    const auto logged = [&](const std::string& text) {
        int n = 0;
        for (const auto& line : log_lines()) n += line.find(text) != std::string::npos;
        return n;
    };
    const auto expect_caches_as_read_whole = [] {
        auto& caches = local_store::state().caches;
        const auto held = caches.tree_copy();
        ASSERT_EQ(local_store::cache_object_metadata(), ReturnCode::success);
        EXPECT_EQ(held, caches.tree_copy());
        EXPECT_FALSE(held.first.empty());
    };
    const int in_place = logged("in place of the rows they replaced");
    double_->change(user_, {{"op", "modify"}, {"path", "A/a0.txt"}, {"content", "alpha two"}});
    double_->change(user_, {{"op", "modify"}, {"path", "C/c1.txt"}, {"content", "charlie two"}});
    sync_down();
    EXPECT_GT(logged("in place of the rows they replaced"), in_place);
    EXPECT_EQ(read_file(at("A/a0.txt")), "alpha two");

    // A session's end keeps them; the next start takes them back.
    sync_engine::keep_passes_for_next_start();
    restart();
    const int taken = logged("The tree caches are as the last session kept them");
    sync_engine::take_kept_passes();
    EXPECT_EQ(logged("The tree caches are as the last session kept them"), taken + 1);
    ASSERT_TRUE(local_store::refresh_object_metadata_cache());
    expect_caches_as_read_whole();

    // A run of edits killed once its passes are done: nothing kept.
    double_->change(user_, {{"op", "modify"}, {"path", "A/a0.txt"}, {"content", "alpha three"}});
    in_child(
        [&] {
            run_delta();
            raise(SIGKILL);
        },
        std::nullopt);
    restart();
    sync_engine::take_kept_passes();
    EXPECT_EQ(logged("The tree caches are as the last session kept them"), taken + 1);
    sync_down();
    expect_settled();
    EXPECT_EQ(read_file(at("A/a0.txt")), "alpha three");
    EXPECT_EQ(read_file(at("C/c1.txt")), "charlie two");
    expect_caches_as_read_whole();
}

TEST_F(Crash, DeltaRunKilledAtRandomMoments) {
    synced(tree_of_folders());
    remote_changes();
    double_->settings({{"pageSize", 3}});
    kill_at_random([&] { sync_down(); }, 25, 600ms, 12s);
    expect_settled();
}

TEST_F(Crash, DownloadKilledAtRandomMoments) {
    Json items = Json::array();
    for (int i = 0; i < 12; ++i) {
        items.push_back({{"path", "D" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin"},
                         {"type", "file"},
                         {"size", 200000 + 1000 * i}});
    }
    items.push_back({{"path", "Big/large.bin"}, {"type", "file"}, {"size", 12 * 1048576}});
    double_->seed(user_, items);
    synced(Json::array());
    // Every file as a delta run queues it: recorded, not on disk yet.
    const Json tree = double_->tree(user_);
    for (const auto& o : tree["objects"]) {
        if (o["objectType"] == "FE") fs::remove(at(o["path"].get<std::string>()));
    }
    database::DesktopDB::get_instance()->update_query(
        "UPDATE object_download SET is_downloaded=0, download_priority=0");
    kill_at_random([&] { sync_engine::download_objects(user_, false, false); }, 25, 1500ms, 15s);
    expect_settled();
}

// Killed after the service stored an edit and before the client recorded
// it: the service's new version is the client's own upload.  Edited again
// before the restart or not, and whether the restart's upload step or its
// delta run comes first, the service ends with the file as it is here,
// under its name, with no conflict copy on either side.
TEST_F(Crash, EditStoredByTheServiceJustBeforeAKillIsNoOneElsesEdit) {
#if defined(__SANITIZE_THREAD__)
    // The child must live until the kill after its upload, and the thread
    // checker ends a forked child of a threaded process at its first thread.
    GTEST_SKIP() << "the thread checker ends a forked child that starts threads";
#endif
    Json items = Json::array();
    for (const char* dir : {"D", "E"}) {
        const std::string d = dir;
        items.push_back({{"path", d + "/twice.txt"}, {"type", "file"}, {"content", "first"}});
        items.push_back({{"path", d + "/once.txt"}, {"type", "file"}, {"content", "first"}});
        items.push_back({{"path", d + "/big.bin"}, {"type", "file"}, {"size", 6 * 1048576}});
    }
    synced(items);
    struct Case {
        const char* path;
        std::string edit;
        std::optional<std::string> edited_again;
        bool delta_first;
    };
    const Case cases[] = {
        {"D/twice.txt", "edited here", std::string("edited here again, while stopped"), false},
        {"D/once.txt", "edited here only once", std::nullopt, false},
        {"D/big.bin", std::string(6 * 1048576 + 3, 'e'), std::string(6 * 1048576 + 9, 'f'), false},
        {"E/twice.txt", "edited here", std::string("edited here again, while stopped"), true},
        {"E/once.txt", "edited here only once", std::nullopt, true},
        {"E/big.bin", std::string(6 * 1048576 + 3, 'e'), std::string(6 * 1048576 + 9, 'f'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.delta_first ? ", delta run first" : ""));
        write_file(at(c.path), c.edit);
        const bool ended = in_child(
            [this] {
                upload_event_worker::set_after_upload([](const std::string&) { raise(SIGKILL); });
                sync_up();
            },
            std::nullopt);
        ASSERT_FALSE(ended);
        ASSERT_EQ(double_->content(user_, c.path), c.edit);
        if (c.edited_again) write_file(at(c.path), *c.edited_again);
        restart();
        if (c.delta_first) {
            sync_down();
            EXPECT_EQ(conflict_copies(), std::vector<std::string>{});
            EXPECT_TRUE(read_file(at(c.path)) == c.edited_again.value_or(c.edit));
        }
        sync_up();
        EXPECT_EQ(service_mismatches(), std::vector<std::string>{});
        sync_down();
        sync_up();
        const std::string expected = c.edited_again.value_or(c.edit);
        EXPECT_EQ(read_file(at(c.path)), expected);
        EXPECT_EQ(double_->content(user_, c.path), expected);
        EXPECT_EQ(conflict_copies(), std::vector<std::string>{});
        expect_settled();
    }
}

// A download of two large files of the same content (each in ranged parts)
// killed at random moments: whatever partial file a kill leaves in the
// download folder is resumed or removed by a later run, never kept.  A few
// rounds run here; ORVACLOUD_DOWNLOAD_KILLS sets how many (the seed is
// fixed).
TEST_F(Crash, RangedDownloadOfTwoEqualFilesKilledLeavesNoPartialFile) {
    double_->seed(
        user_, Json::array({{{"path", "One/same.bin"}, {"type", "file"}, {"size", 11 * 1048576}},
                            {{"path", "Two/same.bin"}, {"type", "file"}, {"size", 11 * 1048576}}}));
    synced(Json::array());
    const fs::path downloads = app_files() / "temp";
    int rounds = 6;
    if (const char* n = std::getenv("ORVACLOUD_DOWNLOAD_KILLS")) rounds = std::max(1, std::atoi(n));
    std::mt19937 rng(2);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        for (const char* path : {"One/same.bin", "Two/same.bin"}) fs::remove(at(path));
        database::DesktopDB::get_instance()->update_query(
            "UPDATE object_download SET is_downloaded=0, download_priority=0");
        std::uniform_int_distribution<long long> pick(5, 400);
        in_child([&] { sync_engine::download_objects(user_, false, false); },
                 std::chrono::milliseconds(pick(rng)));
        restart();
        // A start sweeps what a kill left in the sync folder (once per
        // process, which these rounds share).
        sync_engine::sweep_client_temporaries(sync_engine::SyncFolder(sync_root()));
        sync_engine::download_objects(user_, false, false);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(downloads)) left.push_back(e.path().string());
        EXPECT_EQ(left, std::vector<std::string>{});
        expect_settled();
    }
}

// Kills at random moments of upload runs, each round with fresh local
// changes of every kind the upload worker sends (new files, an edit of a
// known file, a file sent in chunks): after the restart's own upload step
// no record differs from the disk or from the service.  A few rounds run
// here; ORVACLOUD_UPLOAD_KILLS sets how many (the seed is fixed).
TEST_F(Crash, UploadKilledAtRandomMomentsLeavesRecordsInStepWithDiskAndService) {
    int rounds = 6;
    if (const char* n = std::getenv("ORVACLOUD_UPLOAD_KILLS")) rounds = std::max(1, std::atoi(n));
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    std::mt19937 rng(53);
    int kills = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const std::string r = std::to_string(round);
        write_file(at("D/a.txt"), "alpha, edit " + r);
        for (int i = 0; i < 3; ++i)
            write_file(at("Up/R" + r + "/n" + std::to_string(i) + ".txt"), "new " + r);
        if (round % 4 == 0)
            write_file(at("Up/R" + r + "/big.bin"), std::string(6 * 1048576 + round, 'b'));
        std::uniform_int_distribution<long long> pick(0, 900000);
        if (!in_child([&] { sync_up(); }, std::chrono::microseconds(pick(rng)))) ++kills;
        restart();
        sync_up();
        EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
        EXPECT_EQ(service_mismatches(), std::vector<std::string>{});
        // The delta run that follows, as in a running client: the
        // service's echo of what went up is no one else's change.
        sync_down();
        EXPECT_EQ(conflict_copies(), std::vector<std::string>{});
        if (HasFailure()) break;
    }
    RecordProperty("kills", kills);
    sync_up();
    expect_settled();
}

TEST_F(Crash, UploadKilledAtRandomMoments) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    for (int i = 0; i < 8; ++i) {
        write_file(at("Up/n" + std::to_string(i) + ".txt"), "new file " + std::to_string(i));
    }
    write_file(at("D/a.txt"), "alpha edited here");
    write_file(at("Up/Sub/big.bin"), std::string(6 * 1048576, 'b'));
    kill_at_random([&] { sync_up(); }, 25, 1500ms, 15s);
    sync_down();
    sync_up();
    expect_settled();
}

}  // namespace
}  // namespace orvacloud::testing
