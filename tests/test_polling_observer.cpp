#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_notify.h"
#include "polling/observer.h"
#include "support/event_recorder.h"
#include "support/temp_dir.h"

using namespace orvacloud;
using namespace orvacloud::polling;
using namespace std::chrono_literals;
using orvacloud::testing::created;
using orvacloud::testing::deleted;
using orvacloud::testing::EventRecorder;
using orvacloud::testing::modified;
using orvacloud::testing::moved;
using orvacloud::testing::TempDir;
using orvacloud::testing::write_file;
namespace fs = std::filesystem;

namespace {

enum class Mode { notifications, polling };

ObserverOptions options_for(Mode mode) {
    ObserverOptions o;
    o.fallback_interval = 20ms;
    o.fallback_cpu_share = 1.0;
    if (mode == Mode::polling) o.make_notifier = [] { return nullptr; };
    return o;
}

// The real notifier, refusing every folder beyond the first `limit` as the
// system does when its watch limit is reached.
class LimitedNotifier : public platform::FsNotifier {
public:
    explicit LimitedNotifier(std::size_t limit)
        : inner_(platform::make_fs_notifier()), limit_(limit) {}
    AddResult add_watch(const std::string& dir) override {
        std::lock_guard lock(mutex_);
        if (!added_.count(dir) && added_.size() >= limit_) return AddResult::limit;
        auto r = inner_->add_watch(dir);
        if (r == AddResult::ok) added_.insert(dir);
        return r;
    }
    void remove_watch(const std::string& dir) override {
        std::lock_guard lock(mutex_);
        added_.erase(dir);
        inner_->remove_watch(dir);
    }
    std::size_t watch_count() const override { return inner_->watch_count(); }
    Batch wait(std::chrono::milliseconds timeout) override { return inner_->wait(timeout); }
    void wake() override { inner_->wake(); }

private:
    std::unique_ptr<platform::FsNotifier> inner_;
    std::size_t limit_;
    std::mutex mutex_;
    std::set<std::string> added_;
};

class ObserverTest : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        root_ = (tmp_.path() / "root").string();
        fs::create_directories(root_);
    }
    void TearDown() override {
        if (observer_) {
            observer_->stop(false);
            observer_->join();
        }
    }
    std::string at(const std::string& rel) const { return root_ + "/" + rel; }
    void start(ObserverOptions o) {
        observer_ = std::make_unique<PollingObserver>(std::move(o));
        watch_ = observer_->schedule(recorder_, root_);
        observer_->start();
    }
    void start() { start(options_for(GetParam())); }

    TempDir tmp_;
    std::string root_;
    std::shared_ptr<EventRecorder> recorder_ = std::make_shared<EventRecorder>();
    std::unique_ptr<PollingObserver> observer_;
    WatchPtr watch_;
};

}  // namespace

// The observer tells a time once every change made before it has reached
// the handler, and keeps telling while nothing changes; its stop's last look
// tells one too.
TEST_P(ObserverTest, TellsWhenWhatChangedBeforeATimeIsDelivered) {
    using Clock = std::chrono::steady_clock;
    struct Told {
        Clock::time_point through;
        bool file_delivered;
    };
    std::mutex mutex;
    std::condition_variable told_cv;
    std::vector<Told> told;
    const std::string file = at("new.txt");
    ObserverOptions o = options_for(GetParam());
    o.caught_up_every = 20ms;
    o.caught_up = [&](Clock::time_point through) {
        const bool delivered = !EventRecorder::about(recorder_->events(), file).empty();
        std::lock_guard lock(mutex);
        told.push_back({through, delivered});
        told_cv.notify_all();
    };
    start(std::move(o));
    const auto told_after = [&](Clock::time_point t) -> std::optional<Told> {
        std::unique_lock lock(mutex);
        std::optional<Told> first;
        told_cv.wait_for(lock, 10s, [&] {
            for (const auto& e : told) {
                if (e.through > t) {
                    first = e;
                    return true;
                }
            }
            return false;
        });
        return first;
    };
    ASSERT_TRUE(told_after(Clock::now()));  // nothing changes: told still

    const auto made = Clock::now();
    write_file(file, "x");
    const auto after = told_after(made);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->file_delivered);
    {
        std::lock_guard lock(mutex);
        for (const auto& e : told) {
            if (!e.file_delivered) EXPECT_LE(e.through, made);
        }
    }

    const auto last = Clock::now();
    observer_->stop(true);
    observer_->join();
    std::lock_guard lock(mutex);
    EXPECT_GE(told.back().through, last);
    observer_.reset();
}

TEST_P(ObserverTest, ChangesOfFilesAndFoldersReachTheHandler) {
    write_file(at("a.txt"), "1");
    write_file(at("d/inner.txt"), "1");
    start();
    EXPECT_EQ(observer_->uses_notifications(watch_), GetParam() == Mode::notifications);

    write_file(at("new.txt"), "x");
    ASSERT_TRUE(recorder_->wait_for(created(at("new.txt"))));
    write_file(at("a.txt"), "12345");
    ASSERT_TRUE(recorder_->wait_for(modified(at("a.txt"))));
    write_file(at("nd/f"), "1");
    ASSERT_TRUE(recorder_->wait_for(created(at("nd"), true)));
    ASSERT_TRUE(recorder_->wait_for(created(at("nd/f"))));
    // A file written in the new folder afterwards: the folder is watched.
    write_file(at("nd/later"), "1");
    ASSERT_TRUE(recorder_->wait_for(created(at("nd/later"))));
    fs::rename(at("d"), at("m"));
    ASSERT_TRUE(recorder_->wait_for(moved(at("d"), at("m"), true)));
    fs::rename(at("new.txt"), at("renamed.txt"));
    ASSERT_TRUE(recorder_->wait_for(moved(at("new.txt"), at("renamed.txt"))));
    // Out of the tree in one step: a removal entry by entry could be seen
    // half done by a poll between two of its steps.
    fs::rename(at("m"), (tmp_.path() / "m-out").string());
    fs::remove_all(tmp_.path() / "m-out");
    ASSERT_TRUE(recorder_->wait_for(deleted(at("m"), true)));
    fs::remove(at("a.txt"));
    ASSERT_TRUE(recorder_->wait_for(deleted(at("a.txt"))));

    auto all = recorder_->events();
    EXPECT_TRUE(EventRecorder::about(all, at("d/inner.txt")).empty());
    EXPECT_TRUE(EventRecorder::about(all, at("m/inner.txt")).empty())
        << "what moved or went with its folder has no event of its own";
}

TEST_P(ObserverTest, EditorSaveThroughATemporaryFileIsAModification) {
    write_file(at("doc.txt"), "old");
    start();
    write_file(at(".doc.txt.swp"), "new content");
    fs::rename(at(".doc.txt.swp"), at("doc.txt"));
    ASSERT_TRUE(recorder_->wait_for(modified(at("doc.txt"))));
    for (const auto& e : EventRecorder::about(recorder_->events(), at("doc.txt"))) {
        EXPECT_EQ(e.kind, EventKind::modified) << e.src_path << " " << e.dest_path;
    }
}

TEST_P(ObserverTest, StopLooksOnceMoreBeforeItEnds) {
    start();
    write_file(at("last.txt"), "1");
    observer_->stop(true);
    observer_->join();
    EXPECT_TRUE(EventRecorder::contains(recorder_->events(), created(at("last.txt"))));
    EXPECT_FALSE(observer_->is_running());
}

TEST_P(ObserverTest, WatchedFolderRemovedIsOneDeletionAndItsReturnIsSeen) {
    write_file(at("sub/f"), "1");
    start();
    // The folder leaves in one step: a poll in the middle of a removal file by
    // file rightly reports the files it already saw gone.
    const fs::path away = tmp_.path() / "away";
    fs::rename(root_, away);
    fs::remove_all(away);
    ASSERT_TRUE(recorder_->wait_for(deleted(root_, true)));
    auto all = recorder_->events();
    EXPECT_EQ(all.size(), 1u) << "nothing below the removed folder is reported";

    write_file(at("back.txt"), "1");
    ASSERT_TRUE(recorder_->wait_for(created(root_, true), 30s));
    ASSERT_TRUE(recorder_->wait_for(created(at("back.txt"))));
}

TEST_P(ObserverTest, HandlerMayStopTheObserverItRunsIn) {
    struct Stopper : EventRecorder {
        PollingObserver* observer = nullptr;
        void on_deleted(const Event& e) override {
            EventRecorder::on_deleted(e);
            observer->stop(false);
        }
    };
    auto stopper = std::make_shared<Stopper>();
    write_file(at("x"), "1");
    observer_ = std::make_unique<PollingObserver>(options_for(GetParam()));
    stopper->observer = observer_.get();
    observer_->schedule(stopper, root_);
    observer_->start();
    fs::remove(at("x"));
    ASSERT_TRUE(stopper->wait_for(deleted(at("x"))));
    auto joined = std::async(std::launch::async, [this] { observer_->join(); });
    ASSERT_EQ(joined.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(observer_->is_running());
}

TEST_P(ObserverTest, FailingHandlerDoesNotEndDelivery) {
    struct Failing : EventRecorder {
        bool failed = false;
        void on_created(const Event& e) override {
            EventRecorder::on_created(e);
            if (!failed) {
                failed = true;
                throw std::runtime_error("refused");
            }
        }
    };
    auto failing = std::make_shared<Failing>();
    observer_ = std::make_unique<PollingObserver>(options_for(GetParam()));
    observer_->schedule(failing, root_);
    observer_->start();
    write_file(at("one"), "1");
    ASSERT_TRUE(failing->wait_for(created(at("one"))));
    write_file(at("two"), "1");
    ASSERT_TRUE(failing->wait_for(created(at("two"))));
}

INSTANTIATE_TEST_SUITE_P(Modes, ObserverTest, ::testing::Values(Mode::notifications, Mode::polling),
                         [](const auto& info) {
                             return info.param == Mode::notifications ? "Notifications" : "Polling";
                         });

// A notifier that takes every watch and reports nothing: only the safety
// polls see changes.
class DeafNotifier : public platform::FsNotifier {
public:
    AddResult add_watch(const std::string&) override {
        ++watches_;
        return AddResult::ok;
    }
    void remove_watch(const std::string&) override { --watches_; }
    std::size_t watch_count() const override { return watches_; }
    Batch wait(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return woken_; });
        woken_ = false;
        return {};
    }
    void wake() override {
        std::lock_guard lock(mutex_);
        woken_ = true;
        cv_.notify_all();
    }

private:
    std::atomic<std::size_t> watches_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
};

// The safety polls of a large tree are spread out so that they take at
// most their share of a core: after one, the next comes only once its walk
// stretched to that share has passed.
TEST(ObserverSafetyPolls, AreStretchedToTheirShareOfACore) {
    for (const bool stretched : {false, true}) {
        SCOPED_TRACE(stretched ? "a walk stretched far beyond the interval" : "the interval");
        TempDir tmp;
        const std::string root = (tmp.path() / "root").string();
        fs::create_directories(root);
        for (int i = 0; i < 50; ++i) write_file(root + "/f" + std::to_string(i), "x");
        ObserverOptions o;
        o.safety_interval = 20ms;
        // A walk of at least a microsecond stretched to a billionth of a
        // core is more than a quarter of an hour.
        o.safety_cpu_share = stretched ? 1e-9 : 1.0;
        o.make_notifier = [] { return std::make_unique<DeafNotifier>(); };
        auto recorder = std::make_shared<EventRecorder>();
        PollingObserver observer(o);
        observer.schedule(recorder, root);
        observer.start();
        write_file(root + "/first", "1");
        // The first safety poll comes at the interval either way.
        EXPECT_TRUE(recorder->wait_for(created(root + "/first")));
        write_file(root + "/second", "2");
        if (stretched) {
            std::this_thread::sleep_for(500ms);
            EXPECT_TRUE(EventRecorder::about(recorder->events(), root + "/second").empty());
        } else {
            EXPECT_TRUE(recorder->wait_for(created(root + "/second")));
        }
        observer.stop(false);
        observer.join();
    }
}

// A safety poll of a folder followed through notifications compares the
// record with the disk folder by folder, in place: what the notifications
// missed anywhere in the tree is delivered once, as the changes they are.
TEST(ObserverSafetyPolls, FindWhatNotificationsMissedFolderByFolder) {
    TempDir tmp;
    const std::string root = (tmp.path() / "root").string();
    auto at = [&](const std::string& rel) { return root + "/" + rel; };
    write_file(at("a/b/c/f1"), "1");
    write_file(at("a/b/stay"), "1");
    write_file(at("x/y/h"), "1");
    write_file(at("x/y/k"), "1");
    write_file(at("x/z/inner"), "1");
    ObserverOptions o;
    o.safety_interval = 20ms;
    o.safety_cpu_share = 1.0;
    o.safety_slice = 0ms;  // one folder a slice
    o.make_notifier = [] { return std::make_unique<DeafNotifier>(); };
    auto recorder = std::make_shared<EventRecorder>();
    PollingObserver observer(o);
    observer.schedule(recorder, root);
    observer.start();

    // Whatever is made comes before whatever is removed: a file made after
    // a removal may take the removed one's inode, and then reads as a move.
    write_file(at("a/b/c/f1"), "12345");
    write_file(at("a/b/new"), "n");
    fs::rename(at("x/y/k"), at("x/y/k2"));
    fs::remove(at("x/y/h"));
    fs::remove_all(at("x/z"));
    ASSERT_TRUE(recorder->wait_for(modified(at("a/b/c/f1"))));
    ASSERT_TRUE(recorder->wait_for(created(at("a/b/new"))));
    ASSERT_TRUE(recorder->wait_for(deleted(at("x/y/h"))));
    ASSERT_TRUE(recorder->wait_for(moved(at("x/y/k"), at("x/y/k2"))));
    ASSERT_TRUE(recorder->wait_for(deleted(at("x/z"), true)));
    // Later polls find the record as the disk is: nothing is told twice,
    // and what did not change is never told.
    std::this_thread::sleep_for(300ms);
    const auto all = recorder->events();
    for (const char* rel : {"a/b/c/f1", "a/b/new", "x/y/h", "x/y/k2"}) {
        EXPECT_EQ(EventRecorder::about(all, at(rel)).size(), 1u) << rel;
    }
    EXPECT_TRUE(EventRecorder::about(all, at("a/b/stay")).empty());
    observer.stop(false);
    observer.join();
}

// A safety poll goes in slices spread to its share of a core: with a slice
// of one folder and a tiny share, the root is compared at once and the
// folder below it only much later.
TEST(ObserverSafetyPolls, RunInSlicesSpreadToTheirShare) {
    TempDir tmp;
    const std::string root = (tmp.path() / "root").string();
    write_file(root + "/d/old", "1");
    ObserverOptions o;
    o.safety_interval = 20ms;
    o.safety_cpu_share = 1e-9;
    o.safety_slice = 0ms;
    o.make_notifier = [] { return std::make_unique<DeafNotifier>(); };
    auto recorder = std::make_shared<EventRecorder>();
    PollingObserver observer(o);
    observer.schedule(recorder, root);
    observer.start();
    write_file(root + "/d/deep", "2");
    write_file(root + "/first", "1");
    EXPECT_TRUE(recorder->wait_for(created(root + "/first")));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(EventRecorder::about(recorder->events(), root + "/d/deep").empty());
    observer.stop(false);
    observer.join();
}

TEST(ObserverWatchLimit, FolderBeyondTheLimitIsPolledAndStillSeen) {
    TempDir tmp;
    const std::string root = (tmp.path() / "root").string();
    for (const char* d : {"a", "b", "c", "a/x"}) fs::create_directories(fs::path(root) / d);
    LimitedNotifier* notifier = nullptr;
    ObserverOptions o = options_for(Mode::notifications);
    o.make_notifier = [&notifier] {
        auto n = std::make_unique<LimitedNotifier>(2);
        notifier = n.get();
        return n;
    };
    auto recorder = std::make_shared<EventRecorder>();
    PollingObserver observer(o);
    auto watch = observer.schedule(recorder, root);
    observer.start();
    EXPECT_FALSE(observer.uses_notifications(watch));
    ASSERT_NE(notifier, nullptr);
    EXPECT_EQ(notifier->watch_count(), 0u) << "the partial set of watches is given back";

    write_file(fs::path(root) / "a" / "x" / "deep.txt", "1");
    EXPECT_TRUE(recorder->wait_for(created(root + "/a/x/deep.txt")));
    observer.stop(false);
    observer.join();
}
