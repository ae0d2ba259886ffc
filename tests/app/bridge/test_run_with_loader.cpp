// run_with_loader: the loading popup covers the window while the work runs
// off the UI thread, and closes on every path.
#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

#include "app/app.h"
#include "app/app_fixture.h"
#include "ui/bridge/ui_thread.h"
#include "ui/popups/popups.h"

namespace orvacloud::testing {
namespace {

class RunWithLoaderTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        make_app();
    }
    // Counts each open PopupWindow of the window, whatever its kind, so a test must open no other
    // popup. A closed one may still be a child of the window, hence the question to is_open.
    int open_loaders() {
        int n = 0;
        for (auto* p : popups_of<main::PopupWindow>(app_->window())) n += p->is_open() ? 1 : 0;
        return n;
    }
};

TEST_F(RunWithLoaderTest, LoaderShowsWhileTheWorkRunsOffTheUiThread) {
    std::promise<void> release;
    // The work blocks on its own copy of this future, so it cannot end before set_value and the
    // loader is sure to be still needed when counted.
    auto released = release.get_future().share();
    std::atomic<bool> off_ui{false};
    std::optional<int> got;
    auto* owner = new QObject(app_->window());
    main::run_with_loader<int>(
        owner,
        [&, released] {
            off_ui = QThread::currentThread() != QCoreApplication::instance()->thread();
            released.wait();
            return client::Result<int>(7);
        },
        [&](client::Result<int> r) { got = r ? r.value() : -1; });
    // No event has been run since the call: the loader must already be open when run_with_loader
    // returns.
    EXPECT_EQ(open_loaders(), 1);
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return got.has_value(); }));
    EXPECT_EQ(*got, 7);
    EXPECT_TRUE(off_ui);
    drain_events();
    EXPECT_EQ(open_loaders(), 0);
}

TEST_F(RunWithLoaderTest, ThrowingWorkClosesTheLoaderAndHandsOnTheErrorText) {
    std::optional<std::string> error;
    auto* owner = new QObject(app_->window());
    // The return type is spelled out because a body that only throws would give void.
    main::run_with_loader<int>(
        owner, []() -> client::Result<int> { throw std::runtime_error("disk on fire"); },
        [&](client::Result<int> r) { error = r.error(); });
    ASSERT_TRUE(wait_until([&] { return error.has_value(); }));
    // The caller gets the general message, while the text of the exception goes to the log.
    EXPECT_EQ(*error, client::kTryAgain);
    EXPECT_TRUE(logged("disk on fire"));
    drain_events();
    EXPECT_EQ(open_loaders(), 0);
}

TEST_F(RunWithLoaderTest, OwnerGoneMidCallClosesTheLoaderAndSkipsDone) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> finished{false};
    bool done_ran = false;
    auto* owner = new QObject(app_->window());
    main::run_with_loader<int>(
        owner,
        [&, released] {
            released.wait();
            finished = true;
            return client::Result<int>(1);
        },
        [&](client::Result<int>) { done_ran = true; });
    ASSERT_EQ(open_loaders(), 1);
    // The work is still blocked on `released` here, so the closing can only come from the owner's
    // end.
    delete owner;
    drain_events();
    EXPECT_EQ(open_loaders(), 0);  // at once, not when the work ends
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return finished.load(); }));
    // `finished` is set before the work returns, so seeing it is not enough. Waiting for the
    // worker and then draining gives a wrongly posted `done` its chance to run before the check.
    main::wait_for_background_work();
    drain_events();
    EXPECT_FALSE(done_ran);
    EXPECT_EQ(open_loaders(), 0);
}

}  // namespace
}  // namespace orvacloud::testing
