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
#include <random>
#include <thread>

#include "app_phase/app_phase.h"
#include "local_store/local_store.h"
#include "support/whole_sync.h"
#include "sync_engine/delta.h"
#include "sync_engine/disk_ops.h"
#include "sync_engine/download_worker.h"
#include "sync_engine/state.h"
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
                        std::chrono::milliseconds longest, std::chrono::seconds budget) {
        std::mt19937 rng(std::random_device{}());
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
