/*
 * These tests drive a file-watching observer that keeps its last known state of a folder in a
 * file, so that changes made while it was stopped can be replayed as events at the next start.
 * Most follow one path: build a tree on disk, run an observer once to write the state, change the
 * tree, then start again and compare the recorded events or the state file. The rest cover when
 * that file may be written or replaced, what happens when it is damaged, and the calls that
 * dispatch events without a start. The real file system is used, so events of a running observer
 * are waited for, while replayed ones are checked as soon as the start returns.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "polling/snapshot.h"
#include "support/event_recorder.h"
#include "support/temp_dir.h"
#include "watcher/observer.h"

using namespace orvacloud;
using namespace std::chrono_literals;
using orvacloud::testing::created;
using orvacloud::testing::deleted;
using orvacloud::testing::EventRecorder;
using orvacloud::testing::modified;
using orvacloud::testing::moved;
using orvacloud::testing::read_file;
using orvacloud::testing::TempDir;
using orvacloud::testing::write_file;
using polling::EventKind;
using watcher::PersistantObserver;
namespace fs = std::filesystem;

namespace {

// Fixture with a watched folder and a state file in a sibling folder. Keeping the state outside
// the watched tree means that saving it causes no events there, and lets tests check that its
// folder holds nothing else.
class PersistentObserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_);
        fs::create_directories(tmp_.path() / "state");
    }
    // Ends an observer that a test left running, without writing state. Some tests have already
    // stopped and joined theirs, so both calls here must also work a second time; a test that
    // resets the pointer skips them.
    void TearDown() override {
        if (observer_) {
            observer_->stop_on_corrupt();
            observer_->join();
        }
    }
    std::string at(const std::string& rel) const { return root_ + "/" + rel; }
    // Builds an observer on the shared state file but does not start it, so the caller chooses
    // between a start and a direct dispatch.
    std::unique_ptr<PersistantObserver> make(std::shared_ptr<EventRecorder> handler) {
        auto o = std::make_unique<PersistantObserver>(file_, -1);
        o->schedule(std::move(handler), root_);
        return o;
    }
    // One run: start (replay), then stop (final state written).
    EventRecorder::Events run_once() {
        // The observer is local to the call, so the state file is all that one run hands to the
        // next. Recorded events are read after the join, when delivery is over.
        auto rec = std::make_shared<EventRecorder>();
        auto o = make(rec);
        o->start();
        o->stop();
        o->join();
        return rec->events();
    }
    // The saved state of the watched folder.
    polling::DirSnapshot saved() const {
        // Reads the file afresh at each call and throws if it has no entry for the watched folder,
        // so a state must have been written first. The snapshot is moved out because the container
        // holding it is local.
        auto all = polling::SnapshotCodec::read(read_file(file_));
        return std::move(all.at(root_));
    }

    // Declaration order matters: both paths are built from the temporary folder, and the observer,
    // declared last, is destroyed before the folder it watches.
    TempDir tmp_;
    std::string root_ = (tmp_.path() / "root").string();
    std::string file_ = (tmp_.path() / "state" / "user").string();
    std::unique_ptr<PersistantObserver> observer_;
};

}  // namespace

TEST(WatcherSortKey, CountsSeparatorsOfTheNormalisedPath) {
    using K = std::pair<std::size_t, std::string>;
    // The key is a pair of separator count and cleaned path. Doubled and trailing slashes do not
    // count, and dot segments are resolved first: "/a/./b/../c" becomes "/a/c" with 2 separators.
    EXPECT_EQ(watcher::sort_key("/a/b/c"), K(3, "/a/b/c"));
    EXPECT_EQ(watcher::sort_key("/a//b/c/"), K(3, "/a/b/c"));
    EXPECT_EQ(watcher::sort_key("/a/./b/../c"), K(2, "/a/c"));
    // The count is compared before the text: "/r/b" has 2 separators and "/r/a/x" has 3, so the
    // shallower path comes first although plain string order would reverse them.
    EXPECT_LT(watcher::sort_key("/r/b"), watcher::sort_key("/r/a/x"));
    EXPECT_LT(watcher::sort_key("/r/a"), watcher::sort_key("/r/b"));
}

TEST_F(PersistentObserverTest, FirstStartReplaysEverythingParentsFirst) {
    write_file(at("f1"), "1");
    write_file(at("x/y/f2"), "1");
    fs::create_directories(at("b"));
    auto events = run_once();
    // With no state file the root itself counts as new. Folders come by depth and then by name,
    // and files follow, so "f1" comes after the deeper folder "x/y".
    EventRecorder::Events want = {created(root_, true),   created(at("b"), true),
                                  created(at("x"), true), created(at("x/y"), true),
                                  created(at("f1")),      created(at("x/y/f2"))};
    EXPECT_EQ(events, want);
    EXPECT_TRUE(fs::exists(file_)) << "stop writes the state";
    EXPECT_TRUE(run_once().empty()) << "nothing changed since the last stop";
}

TEST_F(PersistentObserverTest, ChangesMadeWhileStoppedAreReplayedOnce) {
    write_file(at("keep.txt"), "1");
    write_file(at("edit.txt"), "1");
    write_file(at("saved.txt"), "abc");
    write_file(at("gone.txt"), "1");
    write_file(at("old/inner/f"), "1");
    write_file(at("tree/f"), "1");
    run_once();

    write_file(at("new.txt"), "1");
    write_file(at("newdir/f"), "1");
    write_file(at("edit.txt"), "1234");
    write_file(at(".saved.txt.tmp"), "xyz");  // same size, another file
    // The rename puts a different file under the old name. Both contents are 3 bytes long, so a
    // comparison of sizes alone would miss the change.
    fs::rename(at(".saved.txt.tmp"), at("saved.txt"));
    fs::remove(at("gone.txt"));
    fs::remove_all(at("old"));
    // The folder keeps its identity under the new name, so one move is expected instead of a
    // deletion and a creation.
    fs::rename(at("tree"), at("moved"));

    auto events = run_once();
    auto has = [&](const polling::FileSystemEvent& e) {
        return EventRecorder::contains(events, e);
    };
    EXPECT_TRUE(has(created(at("new.txt"))));
    EXPECT_TRUE(has(created(at("newdir"), true)));
    EXPECT_TRUE(has(created(at("newdir/f"))));
    EXPECT_TRUE(has(modified(at("edit.txt"))));
    EXPECT_TRUE(has(modified(at("saved.txt")))) << "a file replaced while closed is modified";
    EXPECT_TRUE(has(deleted(at("gone.txt"))));
    EXPECT_TRUE(has(deleted(at("old"), true)));
    EXPECT_TRUE(has(moved(at("tree"), at("moved"), true)));
    // A deleted or moved folder stands for its whole content, so nothing below "old", "tree" or
    // "moved" may be named separately. The untouched "keep.txt" must stay silent too.
    for (const char* inner : {"old/inner", "old/inner/f", "tree/f", "moved/f", "keep.txt"}) {
        for (const auto& e : EventRecorder::about(events, at(inner))) {
            ADD_FAILURE() << "no event expected for " << inner << ", got " << e.src_path;
        }
    }
    // The fixed order: folder events before file events, deletions first,
    // and every deletion (named where the item was before any move) before
    // the folders' moves.
    auto index = [&](const polling::FileSystemEvent& e) {
        // An event that is absent yields the size of the list, which would pass as the later one
        // in a comparison. The presence checks above cover each event used below.
        return std::find(events.begin(), events.end(), e) - events.begin();
    };
    EXPECT_LT(index(deleted(at("old"), true)), index(created(at("newdir"), true)));
    EXPECT_LT(index(deleted(at("gone.txt"))), index(moved(at("tree"), at("moved"), true)));
    EXPECT_LT(index(moved(at("tree"), at("moved"), true)), index(modified(at("edit.txt"))));
    EXPECT_LT(index(modified(at("edit.txt"))), index(created(at("new.txt"))));
}

TEST_F(PersistentObserverTest, UnreadableSnapshotMeansAFullReplayAndWatchingStarts) {
    write_file(at("a.txt"), "1");
    write_file(file_, "not a snapshot at all");
    auto rec = std::make_shared<EventRecorder>();
    observer_ = make(rec);
    // Garbage in the state file must not keep the observer from starting; it is handled like a
    // missing state.
    ASSERT_NO_THROW(observer_->start());
    EXPECT_TRUE(EventRecorder::contains(rec->events(), created(at("a.txt"))));
    write_file(at("b.txt"), "1");
    // This file is written after the start, so its event can come only from live watching, not
    // from the replay.
    EXPECT_TRUE(rec->wait_for(created(at("b.txt"))));
}

TEST_F(PersistentObserverTest, SaveReplacesTheFileWholeNeverInPlace) {
    write_file(at("a.txt"), "1");
    run_once();
    const std::string old_content = read_file(file_);
    // The descriptor stays bound to the file as it was before the save. Replacing the name leaves
    // that file alone, whereas writing in place would change what is read through the descriptor
    // below.
    int old_fd = ::open(file_.c_str(), O_RDONLY);
    ASSERT_GE(old_fd, 0);

    auto rec = std::make_shared<EventRecorder>();
    observer_ = make(rec);
    observer_->start();
    write_file(at("b.txt"), "1");
    ASSERT_TRUE(rec->wait_for(created(at("b.txt"))));
    // The recorder sees an event while it is still being delivered, and a save made in that moment
    // may not include it yet. Saving is therefore repeated until the path shows up in the file.
    ASSERT_TRUE(orvacloud::testing::eventually([&] {
        observer_->save();
        return saved().find(at("b.txt")) != nullptr;
    }));
    // The file a reader (or a crash) held before the save is intact.
    std::string held(old_content.size() + 16, '\0');
    auto n = ::pread(old_fd, held.data(), held.size(), 0);
    ::close(old_fd);
    held.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    EXPECT_EQ(held, old_content);
    EXPECT_NO_THROW(polling::SnapshotCodec::read(held));
    for (const auto& e : fs::directory_iterator(tmp_.path() / "state")) {
        EXPECT_EQ(e.path().string(), file_) << "no temporary file is left behind";
    }
}

// A save cut short by a failing write (here the file size limit, as a full
// disk would) leaves the previous file whole and no temporary file behind.
TEST_F(PersistentObserverTest, ASaveCutShortLeavesThePreviousFileWhole) {
    write_file(at("a.txt"), "1");
    run_once();
    const std::string old_content = read_file(file_);
    // Enough entries to push the new state past the 8192-byte limit set below, so that its write
    // has to fail partway.
    for (int i = 0; i < 3000; ++i) {
        write_file(at("many/a-file-with-a-rather-long-name-" + std::to_string(i)), "1");
    }
    // In a child of its own: the limit holds for the whole process.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on each path, which skips destructors and the rest of the
    // test run. Only the parent reports results and cleans up the temporary folder.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The signal is ignored first because its default action would kill the process at the
        // limit. Ignored, it lets the oversized write fail with an error that the observer can
        // report.
        rlimit limit{8192, 8192};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        try {
            auto o = make(std::make_shared<EventRecorder>());
            o->start();
            o->stop();
            o->join();
        } catch (const std::system_error&) {
            ::_exit(0);
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code means something only after a normal exit; a child killed by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: the save did not fail; 2: no limit could be set; 3: another failure";
    EXPECT_EQ(read_file(file_), old_content);
    for (const auto& e : fs::directory_iterator(tmp_.path() / "state")) {
        EXPECT_EQ(e.path().string(), file_) << "no temporary file is left behind";
    }
}

// A start that finds the tree as the file holds it leaves the file alone
// until something changes; a start that finds a change writes it.
TEST_F(PersistentObserverTest, AStartThatFindsNothingChangedDoesNotWriteTheSameStateAgain) {
    write_file(at("a.txt"), "1");
    fs::create_directories(at("docs"));
    write_file(at("docs/b.txt"), "1");
    run_once();
    // Shows whether the file was replaced, which its content cannot show when the same state is
    // written again. A replacement is built beside the old file, so the two have different inode
    // numbers. A failed stat gives 0, which the check below rules out for the first reading.
    auto inode = [&] {
        struct stat st {};
        return ::stat(file_.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto first = inode();
    ASSERT_NE(first, 0u);

    auto rec = std::make_shared<EventRecorder>();
    observer_ = make(rec);
    observer_->start();
    observer_->save();
    EXPECT_EQ(inode(), first) << "nothing changed: the file holds the state already";
    write_file(at("docs/c.txt"), "1");
    ASSERT_TRUE(rec->wait_for(created(at("docs/c.txt"))));
    ASSERT_TRUE(orvacloud::testing::eventually([&] {
        observer_->save();
        return saved().find(at("docs/c.txt")) != nullptr;
    }));
    EXPECT_NE(inode(), first);
    observer_->stop();
    observer_->join();
    observer_.reset();

    // Changed while stopped: the start's state is written at the next save.
    write_file(at("d.txt"), "1");
    // Taken after the previous observer's final write and before the next start, so a different
    // number later can come only from the new observer.
    const auto second = inode();
    observer_ = make(std::make_shared<EventRecorder>());
    observer_->start();
    EXPECT_TRUE(orvacloud::testing::eventually([&] {
        observer_->save();
        return inode() != second;
    }));
    EXPECT_NE(saved().find(at("d.txt")), nullptr);
}

TEST_F(PersistentObserverTest, SaveRecordsOnlyWhatWasDelivered) {
    // A handler that holds the delivery of one path until released.
    struct Holding : EventRecorder {
        std::string held_path;
        std::mutex m;
        std::condition_variable cv;
        bool holding = false, released = false;
        // Blocks the delivering thread inside the handler for the one chosen path. The event
        // reaches the recorder only after the release, and the lock is dropped before that call.
        void on_created(const Event& e) override {
            if (e.src_path == held_path) {
                std::unique_lock lock(m);
                holding = true;
                cv.notify_all();
                cv.wait(lock, [&] { return released; });
            }
            EventRecorder::on_created(e);
        }
    };
    auto rec = std::make_shared<Holding>();
    // Set before the start because the delivering thread reads it without the lock.
    rec->held_path = at("x.txt");
    observer_ = make(rec);
    observer_->start();
    // A save while the first poll is being delivered writes nothing yet.
    ASSERT_TRUE(orvacloud::testing::eventually([&] {
        observer_->save();
        return fs::exists(file_);
    }));

    write_file(at("x.txt"), "1");
    {
        std::unique_lock lock(rec->m);
        // The predicate makes this work even if the handler signalled before the wait began.
        ASSERT_TRUE(rec->cv.wait_for(lock, 20s, [&] { return rec->holding; }));
    }
    // This save has to return while the handler is still blocked: the release comes from this same
    // thread, so waiting for the delivery here would hang.
    observer_->save();
    EXPECT_EQ(saved().find(at("x.txt")), nullptr) << "its event is not delivered yet";
    {
        std::lock_guard lock(rec->m);
        rec->released = true;
    }
    rec->cv.notify_all();
    ASSERT_TRUE(rec->wait_for(created(at("x.txt"))));
    ASSERT_TRUE(orvacloud::testing::eventually([&] {
        observer_->save();
        return saved().find(at("x.txt")) != nullptr;
    }));
}

TEST_F(PersistentObserverTest, StopDeliversTheLastChangesBeforeItWrites) {
    auto rec = std::make_shared<EventRecorder>();
    observer_ = make(rec);
    observer_->start();
    // Nothing waits between this write and the stop, so the stop itself has to find the change,
    // deliver it and include it in the final state.
    write_file(at("last.txt"), "1");
    observer_->stop();
    observer_->join();
    EXPECT_TRUE(EventRecorder::contains(rec->events(), created(at("last.txt"))));
    EXPECT_NE(saved().find(at("last.txt")), nullptr);
    EXPECT_TRUE(run_once().empty()) << "so nothing is lost and nothing is replayed twice";
}

TEST_F(PersistentObserverTest, StopOnCorruptWritesNothing) {
    run_once();
    const std::string before = read_file(file_);
    auto rec = std::make_shared<EventRecorder>();
    observer_ = make(rec);
    observer_->start();
    write_file(at("new.txt"), "1");
    // Once the event is delivered the observer knows a state newer than the file, so an unchanged
    // file below shows that this kind of stop skipped the write.
    ASSERT_TRUE(rec->wait_for(created(at("new.txt"))));
    observer_->stop_on_corrupt();
    observer_->join();
    EXPECT_EQ(read_file(file_), before);
}

TEST_F(PersistentObserverTest, RootFilesDispatchNamesOnlyFilesDirectlyInEachWatch) {
    write_file(at("a.txt"), "1");
    write_file(at("sub/b.txt"), "1");
    auto rec = std::make_shared<EventRecorder>();
    observer_ = make(rec);
    // Called without a start. Neither the folder "sub" nor the file inside it may be named, only
    // the file directly in the root.
    observer_->dispatch_current_snap_root_files();
    EXPECT_EQ(rec->events(), EventRecorder::Events{created(at("a.txt"))});
}

TEST_F(PersistentObserverTest, NewFolderTreeReachesASharedHandlerOnce) {
    auto rec = std::make_shared<EventRecorder>();
    observer_ = make(rec);
    for (const char* b : {"backup1", "backup2"}) {
        fs::create_directories(tmp_.path() / b);
        // The same recorder now serves three watched folders. The new tree lies in just one of
        // them, and its events must not be repeated for each registration.
        observer_->schedule(rec, (tmp_.path() / b).string());
    }
    write_file(at("F/f1"), "1");
    write_file(at("F/x/f2"), "1");
    fs::create_directories(at("F/x/y"));
    fs::create_directories(at("F/b"));
    observer_->dispatch_create_events_4_folder(at("F"));
    EventRecorder::Events want = {created(at("F"), true),   created(at("F/b"), true),
                                  created(at("F/x"), true), created(at("F/x/y"), true),
                                  created(at("F/f1")),      created(at("F/x/f2"))};
    EXPECT_EQ(rec->events(), want);

    // A folder that does not exist raises an error before any event goes out, so the recorded
    // count stays the same.
    EXPECT_THROW(observer_->dispatch_create_events_4_folder(at("none")), std::system_error);
    EXPECT_EQ(rec->events().size(), want.size());
}

// A start hands each watched folder's handlers exactly the events of the
// whole comparison (the saved state against the walk, reduced, created
// folders shallowest first); a folder the file does not name is replayed
// whole.
TEST_F(PersistentObserverTest, AStartDispatchesWhatTheWholeComparisonGives) {
    write_file(at("keep/a.txt"), "1");
    write_file(at("gone/inner/f"), "1");
    write_file(at("gone/rescued.txt"), "1");
    write_file(at("tree/sub/g"), "1");
    write_file(at("edit.txt"), "1");
    write_file(at("kind"), "1");
    run_once();
    const polling::DirSnapshot before = saved();

    // The changes overlap on purpose: a file leaves a folder that is then deleted, a moved folder
    // gains a new file inside, and "kind" turns from a file into a folder at the same path.
    fs::rename(at("gone/rescued.txt"), at("keep/rescued.txt"));
    fs::remove_all(at("gone"));
    fs::rename(at("tree"), at("keep/tree"));
    write_file(at("keep/tree/sub/new"), "1");
    write_file(at("edit.txt"), "12");
    fs::remove(at("kind"));
    write_file(at("kind/now/deep"), "1");
    const std::string second = (tmp_.path() / "second").string();
    write_file(second + "/x/y", "1");
    write_file(second + "/z", "1");

    // Rebuilds the expected events from the snapshot functions: compare, reduce to topmost
    // changes, then sort created folders with the observer's own key. The other lists keep the
    // order the reduction gave them.
    auto expected = [](const polling::DirSnapshot& then, const std::string& root) {
        auto d = polling::reduce_to_top_most(polling::diff(then, polling::DirSnapshot::take(root)));
        std::sort(d.dirs_created.begin(), d.dirs_created.end(),
                  [](const std::string& a, const std::string& b) {
                      return watcher::sort_key(a) < watcher::sort_key(b);
                  });
        return polling::events_of(d);
    };
    const auto want_first = expected(before, root_);
    // An empty snapshot as the earlier state makes everything in the second folder new, matching a
    // folder the state file does not name.
    const auto want_second = expected(polling::DirSnapshot(), second);
    // Guards against two empty lists comparing equal and proving nothing.
    ASSERT_FALSE(want_first.empty());

    auto first = std::make_shared<EventRecorder>();
    auto other = std::make_shared<EventRecorder>();
    // Built directly instead of through the helper because each folder needs its own recorder, to
    // show that events are not mixed between them.
    observer_ = std::make_unique<PersistantObserver>(file_, -1);
    observer_->schedule(first, root_);
    observer_->schedule(other, second);
    observer_->start();
    EXPECT_EQ(first->events(), want_first);
    EXPECT_EQ(other->events(), want_second);
}

// A file damaged anywhere (the size kept) gives the whole replay.
TEST_F(PersistentObserverTest, ADamagedSnapshotMeansAFullReplay) {
    write_file(at("a/b.txt"), "1");
    write_file(at("c.txt"), "1");
    run_once();
    const std::string good = read_file(file_);
    // Damage is tried near the start, in the middle and near the end, each time on a fresh copy of
    // the good content.
    for (std::size_t at_byte : {std::size_t{3}, good.size() / 2, good.size() - 2}) {
        std::string bad = good;
        // Flips a single bit, so the length stays right and only a check of the content can
        // notice.
        bad[at_byte] ^= 0x10;
        write_file(file_, bad);
        auto rec = std::make_shared<EventRecorder>();
        auto o = make(rec);
        o->start();
        o->stop_on_corrupt();
        o->join();
        const auto events = rec->events();
        // The tree has not changed since the good state was written, so an accepted file would
        // give no events; a created root shows that the state was rejected.
        EXPECT_TRUE(EventRecorder::contains(events, created(root_, true))) << at_byte;
        EXPECT_TRUE(EventRecorder::contains(events, created(at("a/b.txt")))) << at_byte;
        EXPECT_TRUE(EventRecorder::contains(events, created(at("c.txt")))) << at_byte;
    }
}
