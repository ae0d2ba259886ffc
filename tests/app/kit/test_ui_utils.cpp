// The UI utilities: widget updates from any thread, the notification queue
// and the tray banners, the disk-full flow, window sizes per display.
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWidget>
#include <thread>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/entry.h"
#include "base/logger.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "support/notice_bus.h"
#include "support/temp_dir.h"
#include "ui/bridge/graphics.h"
#include "ui/kit/banners.h"
#include "ui/kit/ui_utils.h"
#include "ui/kit/window_size.h"
#include "ui/screens/orva_cloud_tray/tray_model.h"
#include "ui/shell/root.h"
#include "utils/files.h"

namespace orvacloud::testing {
namespace {

using utils_ui::Notification;
using utils_ui::NotificationQueue;
using utils_ui::widget_attribute;

// The banner widgets of the tray panel, by id.
class TrayStandIn : public root::Screen {
public:
    // The object names are what the tests and the updates look widgets up by, and the kind of
    // widget matters too: shown() casts to QLabel, so the text ids must be labels. The constructor
    // ends with the banner closed.
    TrayStandIn() {
        auto* layout = new QVBoxLayout(this);
        for (const char* id : {"pop_title", "popup_content", "app_status_msg"}) {
            auto* l = new QLabel(this);
            l->setObjectName(id);
            layout->addWidget(l);
        }
        for (const char* id : {"btn_1", "btn_2", "cross_btn", "pause_resume_toggle"}) {
            auto* b = new QPushButton(this);
            b->setObjectName(id);
            layout->addWidget(b);
        }
        for (const char* id : {"tray_info_pop", "rv_box", "sync_complete_layout"}) {
            auto* w = new QWidget(this);
            w->setObjectName(id);
            layout->addWidget(w);
        }
        // The closed state is both disabled and fully transparent. The tests that expect no banner
        // read "disabled" back as true, so they need this starting value to be set here.
        utils_ui::set_widget_attribute(widget("tray_info_pop"), "disabled", true);
        utils_ui::set_widget_attribute(widget("tray_info_pop"), "opacity", 0);
    }
};

class UiUtilsTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        root::register_screen_class("OrvaCloudTray",
                                    [] { return std::make_unique<TrayStandIn>(); });
        make_app();
    }
    // The pause flag lives in shared thread state, not in the app. The disk-full test sets it to
    // true, and the test without a tray expects false, so it is put back here.
    void TearDown() override {
        root::unregister_screen_class("OrvaCloudTray");
        initialize::thread_state().manual_pause = false;
        AppTest::TearDown();
    }
    root::Root& root() { return *app_->root(); }
    // Asking for the tray loads it. A test that needs the tray to be absent must use has_screen()
    // and keep away from this method, attr() and shown(), which both come through here. Tests also
    // hold the returned pointer across later calls, so a second load has to give the same screen.
    root::Screen* tray() {
        root().load_screen("orva_cloud_tray");
        return root().get_screen("orva_cloud_tray");
    }
    // The value comes back as Json, so one helper serves booleans, numbers, strings and lists such
    // as a size_hint of [0.36, 0.18].
    Json attr(const char* id, const char* attrib) {
        return widget_attribute(tray()->widget(id), attrib);
    }
    // The plain text a rich-text label shows.
    std::string shown(const char* id) {
        // The cast gives null for anything but a label, and the result is used unchecked, so the
        // id must name one of the three labels. Going through a document drops the tags and
        // decodes entities, which lets tests compare words and not HTML.
        auto* label = qobject_cast<QLabel*>(tray()->widget(id));
        QTextDocument doc;
        doc.setHtml(label->text());
        return doc.toPlainText().toStdString();
    }
};

// ---- notification queue ----

TEST(NotificationQueue, SmallestPriorityFirstAndEqualPrioritiesInArrivalOrder) {
    // On an empty queue both top() and pop() return an empty result and do not fail. The popping
    // loop below uses that as its end.
    NotificationQueue q;
    EXPECT_FALSE(q.top());
    EXPECT_FALSE(q.pop());
    // Neither arrival order nor its reverse gives the expected result: "Disk Full" is pushed
    // fourth and "d2" last, yet both have priority 1 and must come out first, in that order.
    const std::vector<std::pair<std::string, int>> pushed = {
        {"Upload", 4}, {"Pause", 2}, {"u2", 4}, {"Disk Full", 1}, {"Extension", 3},
        {"u3", 4},     {"p2", 2},    {"u4", 4}, {"d2", 1}};
    for (const auto& [m, p] : pushed) q.push({m, p, "", ""});
    EXPECT_EQ(q.top()->message, "Disk Full");
    EXPECT_EQ(q.size(), pushed.size());  // top does not remove
    // Popping until nothing is left also checks the count, since a lost or doubled entry would
    // change the length of this list.
    std::vector<std::string> order;
    while (auto n = q.pop()) order.push_back(n->message);
    EXPECT_EQ(order, (std::vector<std::string>{"Disk Full", "d2", "Pause", "p2", "Extension",
                                               "Upload", "u2", "u3", "u4"}));
}

// Four producers push 500 entries each while a reader looks at the head. All have the same
// priority, so arrival order alone decides, and the entries of one producer must stay in the order
// it pushed them, however the threads interleave.
TEST(NotificationQueue, ProducersOnManyThreadsLoseNothingAndKeepTheirOwnOrder) {
    NotificationQueue q;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        // The producer's number is captured by value because the loop variable changes while the
        // thread runs; the queue is shared by reference.
        producers.emplace_back([&q, t] {
            // The message carries the producer's number and the title carries the running number,
            // so the check can tell whose entry it is and which one should follow.
            for (int i = 0; i < 500; ++i) q.push({std::to_string(t), 4, std::to_string(i), ""});
        });
    }
    // The values read are thrown away. This thread is here so that top() runs at the same time as
    // the pushes.
    std::thread reader([&q] {
        for (int i = 0; i < 2000; ++i) (void)q.top();
    });
    // All pushes must be over before drain(), or entries still on their way would look lost.
    for (auto& p : producers) p.join();
    reader.join();
    // Holds, per producer, the running number expected next. After entries 0 and 1 of producer 2,
    // next[2] is 2; an entry missing or out of order makes the comparison fail at that point.
    std::vector<int> next(4, 0);
    for (const auto& n : q.drain()) {
        const int t = std::stoi(n.message);
        EXPECT_EQ(std::stoi(n.notification_title), next[t]++);
    }
    EXPECT_EQ(next, std::vector<int>(4, 500));
    EXPECT_TRUE(q.empty());
}

// ---- create_graphics ----

TEST_F(UiUtilsTest, WidgetUpdatesRunLaterInCallOrderAndLoadTheScreen) {
    // With the screen already there, the later check that an update loads it would prove nothing.
    ASSERT_FALSE(root().has_screen("orva_cloud_tray"));
    utils_ui::create_graphics(&root(), "orva_cloud_tray", "app_status_msg", "text", "first");
    utils_ui::create_graphics(&root(), "orva_cloud_tray", "app_status_msg", "text", "second");
    // An empty widget id aims the update at the screen itself, so the picture's path ends up as a
    // property of the tray screen.
    utils_ui::create_graphics(&root(), "orva_cloud_tray", "", "profile_pic", "/p/pic.png");
    // Deferred also on the UI thread: nothing changed yet.
    EXPECT_FALSE(root().has_screen("orva_cloud_tray"));
    // Runs the three waiting updates. The first one loads the screen, and the two texts go to the
    // same label, so "second" remains only if they ran in call order.
    drain_events();
    ASSERT_TRUE(root().has_screen("orva_cloud_tray"));
    EXPECT_EQ(shown("app_status_msg"), "second");
    EXPECT_EQ(tray()->property("profile_pic").toString().toStdString(), "/p/pic.png");

    std::thread worker([this] {
        for (int i = 0; i < 20; ++i) {
            utils_ui::create_graphics(&root(), "orva_cloud_tray", "app_status_msg", "text",
                                      std::to_string(i));
        }
    });
    // After the join all 20 updates have been requested from the worker, and the UI thread still
    // has to carry them out. The label can settle on "19" only if the last request is also applied
    // last.
    worker.join();
    ASSERT_TRUE(wait_until([this] { return shown("app_status_msg") == "19"; }));
}

// A desktop notification never brings up an icon without a picture: the
// application's own, or the tray panel's once it has one.
TEST_F(UiUtilsTest, NotificationsCarryTheApplicationsPictureOrThePanelsIcon) {
    EXPECT_FALSE(utils_ui::notification_icon().isNull());
    // A plain red picture makes the source recognisable: one pixel from the middle tells the
    // panel's icon from the application's.
    QPixmap red(16, 16);
    red.fill(Qt::red);
    auto* panel_icon = new QSystemTrayIcon(QIcon(red), app_->window());
    utils_ui::set_notification_tray_icon(panel_icon);
    EXPECT_EQ(utils_ui::notification_icon().pixmap(16, 16).toImage().pixelColor(8, 8),
              QColor(Qt::red));
    // The icon is destroyed while it is still the registered one. The next call must notice that
    // and return the application's picture, not reach for the deleted object.
    delete panel_icon;
    EXPECT_FALSE(utils_ui::notification_icon().isNull());
}

// On Linux a notification goes to the desktop's notification service, once,
// with the application's name; where no service runs on the session bus,
// the tray icon's message shows it instead.
TEST_F(UiUtilsTest, NotificationsGoToTheDesktopsServiceElseToTheTrayIcon) {
    if (!NoticeBus::usable_here()) GTEST_SKIP() << NoticeBus::kNotUsableHere;
    // With no notification hook set, the call takes its real path to the session bus or to the
    // tray icon, which is what this test watches.
    utils_ui::set_notification_hook(nullptr);
    std::vector<std::string> tray_messages;
    // Records what would have been shown by the tray icon. The hook refers to the local vector, so
    // it has to be removed before the test returns.
    utils_ui::set_tray_message_hook([&](const QString& title, const QString& text) {
        tray_messages.push_back(title.toStdString() + ": " + text.toStdString());
    });
    // The pointer from getenv() may go stale once setenv() changes the variable, so the text is
    // copied first. Afterwards the pointer only tells whether the variable was set at all.
    const char* old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved_bus = old_bus ? old_bus : "";
    for (const bool service : {true, false}) {
        SCOPED_TRACE(service ? "with a notification service" : "without one");
        // The folder is declared before the bus that runs in it, so at the end of each pass the
        // bus is destroyed first and its folder after it.
        TempDir folder;
        NoticeBus bus(folder / "run", service);
        ASSERT_TRUE(bus.ready()) << bus.error();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        // Both passes share this vector, and the second one compares its whole contents.
        tray_messages.clear();
        utils_ui::orvacloud_notification("Public Share", "The link was sent by e-mail", 4, 64);
        if (service) {
            const auto got = bus.wait_for(1);
            // Exactly one: a notification sent twice, or sent to the service and to the tray icon
            // as well, fails here or at the check for an empty list of tray messages.
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].app_name, "OrvaCloud");
            EXPECT_EQ(got[0].title, "Public Share");
            EXPECT_EQ(got[0].body, "The link was sent by e-mail");
            // The application's icon, in a picture format the desktop's
            // services read (an .ico of PNG images they do not).
            QImageReader icon(QString::fromStdString(got[0].icon));
            EXPECT_EQ(icon.format(), "png") << got[0].icon;
            EXPECT_GE(icon.size().width(), 48) << got[0].icon;
            EXPECT_TRUE(tray_messages.empty());
        } else {
            // The opposite case: nothing reaches the bus, and the tray icon gets title and text
            // exactly once.
            EXPECT_TRUE(bus.received().empty());
            EXPECT_EQ(tray_messages,
                      std::vector<std::string>{"Public Share: The link was sent by e-mail"});
        }
    }
    // An unset variable is not the same as an empty one, so the two cases are restored
    // differently.
    if (old_bus) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    utils_ui::set_tray_message_hook(nullptr);
}

TEST_F(UiUtilsTest, AFailedWidgetUpdateIsLoggedAndChangesNothing) {
    // The tray must exist first, so that the second update fails for its missing widget and not
    // for a missing screen.
    tray();
    utils_ui::create_graphics(&root(), "no_such_screen", "x", "text", "v");
    utils_ui::create_graphics(&root(), "orva_cloud_tray", "no_such_widget", "text", "v");
    drain_events();
    EXPECT_TRUE(logged("Error occurred during update graphics - no screen named no_such_screen"));
    EXPECT_TRUE(
        logged("Error occurred during update graphics - screen orva_cloud_tray has no "
               "widget no_such_widget"));
    // An unknown widget id must not be treated like an empty one, which would write the value to
    // the screen itself.
    EXPECT_FALSE(tray()->property("text").isValid());
    EXPECT_FALSE(root().has_screen("no_such_screen"));
}

// ---- banners ----

TEST_F(UiUtilsTest, TheMostUrgentBannerShowsFirstAndTheNextAfterItIsClosed) {
    // The queue belongs to the shared tray model, so the size checks in these tests count on it
    // being empty when they start. Showing a banner reads the head of the queue and leaves it
    // there; closing the banner is what removes it.
    auto* t = tray();
    auto& q = main::tray_model().notification_queue;
    utils_ui::show_pop_notification(t, q);  // empty queue: nothing
    drain_events();
    EXPECT_EQ(attr("tray_info_pop", "disabled"), true);

    // The less urgent entry goes in first, so the pause banner can win only by its priority.
    q.push({"Upload", 4, "", ""});
    q.push({"Pause", 2, "my own title", "my own text"});
    utils_ui::show_pop_notification(t, q);
    EXPECT_EQ(shown("pop_title"), "");  // the banner follows at the next turn
    drain_events();
    EXPECT_EQ(attr("tray_info_pop", "disabled"), false);
    EXPECT_EQ(attr("tray_info_pop", "opacity"), 1.0);
    EXPECT_EQ(shown("pop_title"), "Syncing Paused");  // fixed texts, not the entry's
    // Its line break reads as a space: the banner wraps at its own width,
    // with no word left alone before the break.
    EXPECT_EQ(shown("popup_content"),
              "Your files aren\u2019t syncing. Click Resume Syncing to ensure everything is up "
              "to date.");
    EXPECT_EQ(attr("btn_1", "text"), "Resume Syncing");
    // The button's size belongs to the kind of banner: 0.36 by 0.18 here, but 0.32 by 0.16 for the
    // upload banner below.
    EXPECT_EQ(attr("btn_1", "size_hint"), Json::parse("[0.36, 0.18]"));
    EXPECT_EQ(attr("btn_2", "text"), "");
    EXPECT_EQ(attr("rv_box", "size_hint"), Json::parse("[1, 0.45]"));
    EXPECT_EQ(attr("popup_content", "pos_hint"), Json::parse(R"({"x": 0.1, "y": 0.4})"));
    EXPECT_EQ(t->property("is_oc_alert").toBool(), true);
    EXPECT_EQ(attr("pause_resume_toggle", "text"), utils_ui::resume_toggle_text());
    // Both entries are still queued, so asking again without a pop would show the same banner.
    EXPECT_EQ(q.size(), 2u);

    q.pop();  // the user closed it
    utils_ui::show_pop_notification(t, q);
    drain_events();
    EXPECT_EQ(shown("pop_title"), "Upload files easily to OrvaCloud");
    EXPECT_EQ(attr("btn_1", "text"), "Try Now");
    EXPECT_EQ(attr("btn_1", "size_hint"), Json::parse("[0.32, 0.16]"));

    // Takes out the upload entry and leaves the queue empty, so the extension banner appears as
    // the sole entry although its priority is 3.
    q.pop();
    q.push({"Extension", 3, "", ""});
    utils_ui::show_pop_notification(t, q);
    drain_events();
    EXPECT_EQ(shown("pop_title"), "Enable OrvaCloud Extension");
    EXPECT_EQ(attr("popup_content", "pos_hint"), Json::parse(R"({"x": 0.1, "y": 0.43})"));
    EXPECT_EQ(attr("btn_1", "text"), "Enable Now");
}

// An entry with priority 1 is at the head, so the upload entry behind it is not shown in its
// place, and neither is removed. The disk-full banner comes from its own flow, tested further
// down.
TEST_F(UiUtilsTest, ADiskFullHeadShowsNoBannerAndStaysQueued) {
    auto* t = tray();
    main::tray_model().notification_queue.push({"Disk Full", 1, "", ""});
    main::tray_model().notification_queue.push({"Upload", 4, "", ""});
    utils_ui::show_pop_notification(t, main::tray_model().notification_queue);
    drain_events();
    EXPECT_EQ(attr("tray_info_pop", "disabled"), true);
    EXPECT_EQ(shown("pop_title"), "");
    EXPECT_EQ(main::tray_model().notification_queue.size(), 2u);
}

TEST_F(UiUtilsTest, ABannerFromAWorkerThreadChangesWidgetsOnlyOnTheUiThread) {
    // The screen is loaded here, on the UI thread, so the worker gets a finished widget and does
    // not build one.
    auto* t = tray();
    main::tray_model().notification_queue.push({"Pause", 2, "", ""});
    std::thread worker(
        [&] { utils_ui::show_pop_notification(t, main::tray_model().notification_queue); });
    worker.join();
    EXPECT_EQ(attr("btn_1", "text"), "");  // nothing changed on the worker
    drain_events();
    EXPECT_EQ(attr("btn_1", "text"), "Resume Syncing");
    EXPECT_EQ(shown("pop_title"), "Syncing Paused");
}

TEST_F(UiUtilsTest, TheSyncCompleteMessageMovesBelowTheBannerOnlyWhenVisible) {
    auto* t = tray();
    for (double opacity : {0.0, 1.0}) {
        auto* done = t->widget("sync_complete_layout");
        // An invalid value removes the dynamic property, so each pass starts without a position
        // and the check sees only what this pass has set.
        done->setProperty("pos_hint", QVariant());
        utils_ui::set_widget_attribute(done, "opacity", opacity);
        // The banner is set up directly, without the queue. Whether the sync-complete message
        // moves depends on its opacity alone: at 0 it gets no position, at 1 it moves to y -0.2.
        utils_ui::set_oc_pop(t, "title", "content");
        drain_events();
        if (opacity == 1.0) {
            EXPECT_EQ(attr("sync_complete_layout", "pos_hint"), Json::parse(R"({"y": -0.2})"));
        } else {
            EXPECT_FALSE(done->property("pos_hint").isValid());
        }
    }
}

// ---- disk full ----

TEST_F(UiUtilsTest, DiskFullWithTheTrayPausesBehindABannerThatCannotBeClosed) {
    // Having the tray loaded is what selects the banner. Without it the same flow asks with a
    // native warning, as the next test shows.
    tray();
    int alerts = 0;
    utils_ui::set_native_warning_hook([&](const QString&, const QString&) {
        ++alerts;
        return true;
    });
    // A waiting entry shows that the disk-full banner bypasses the queue: it is shown although
    // "Upload" is at the head, and the queue still holds one entry afterwards.
    main::tray_model().notification_queue.push({"Upload", 4, "", ""});
    // From a worker, as the download and the delta run call it.
    std::thread worker([] { utils::disk_full_alert(); });
    worker.join();
    // The title is the first sign that the flow reached the UI thread. The drain after it lets the
    // remaining updates finish before they are checked.
    ASSERT_TRUE(wait_until([&] { return shown("pop_title") != ""; }));
    drain_events();
    EXPECT_TRUE(initialize::thread_state().manual_pause);
    EXPECT_EQ(shown("pop_title"), "Sync paused due to insufficient disk space");
    EXPECT_EQ(shown("popup_content"),
              "Your computer doesn't have any disk space for syncing, so we\u2019ve paused it to "
              "prevent any issues.");
    EXPECT_EQ(attr("btn_1", "text"), "Learn More");
    EXPECT_EQ(attr("btn_2", "text"), "[ref=]Manage disk space[/ref]");
    // The close button is both dead and invisible, and the resume toggle is disabled too, so the
    // tray offers neither way out of the pause.
    EXPECT_EQ(attr("cross_btn", "disabled"), true);
    EXPECT_EQ(attr("cross_btn", "opacity"), 0.0);
    EXPECT_EQ(attr("pause_resume_toggle", "disabled"), true);
    EXPECT_EQ(attr("pause_resume_toggle", "text"), utils_ui::resume_toggle_text());
    EXPECT_EQ(alerts, 0);
    EXPECT_EQ(exits_, 0);
    EXPECT_EQ(main::tray_model().notification_queue.size(), 1u);  // no entry of its own
}

TEST_F(UiUtilsTest, DiskFullWithoutTheTrayAsksAndEndsTheClientOnOk) {
    // The refusal comes first because exits_ adds up over both passes: 0 after the refusal, then 1
    // after the consent. In the other order the refusal would find a 1.
    for (bool ok : {false, true}) {
        int alerts = 0;
        utils_ui::set_native_warning_hook([&](const QString& title, const QString&) {
            EXPECT_EQ(title, "Unable to Sync Files");
            ++alerts;
            return ok;
        });
        main::disk_full_flow();
        EXPECT_EQ(alerts, 1);
        EXPECT_EQ(exits_, ok ? 1 : 0);
        EXPECT_FALSE(initialize::thread_state().manual_pause);
        // Asking must not load the tray as a side effect. For the same reason this test avoids the
        // helpers that would load it.
        EXPECT_FALSE(root().has_screen("orva_cloud_tray"));
    }
}

// ---- window sizes ----

TEST(WindowSize, AspectClassRoundsTheExactQuotientHalfToEven) {
    // 1280 / 1024 is exactly 1.25 and goes to the even digit, 1.2, where rounding halves up would
    // give 1.3. The class is compared as text with one decimal.
    const std::vector<std::tuple<double, double, std::string>> cases = {
        {1920, 1080, "1.8"}, {1280, 1024, "1.2"}, {1320, 800, "1.6"}, {1024, 768, "1.3"},
        {2560, 1080, "2.4"}, {1440, 900, "1.6"},  {1680, 1120, "1.5"}};
    for (const auto& [w, h, cls] : cases) EXPECT_EQ(utils_ui::aspect_class(w, h), cls) << w;
}

TEST(WindowSize, FactorsFollowTheScreenAndTheAspectClass) {
    struct Case {
        const char* screen;
        std::pair<double, double> display;
        std::pair<double, double> size;
    };
    // Each size is the display times two factors picked by screen and aspect class. The settings
    // screen at 1920 x 1080 (1.8) takes 0.68 and 0.7, giving 1305.6 x 756; at 1280 x 1024 (1.2) it
    // takes 0.9 and 0.75, giving 1152 x 768. An unlisted class such as 2.4 uses the login factors
    // 0.45 and 0.58, as 1.8 does.
    const std::vector<Case> cases = {
        {"setting_screen", {1920, 1080}, {1305.6, 756}},
        {"orva_cloud_tray", {1920, 1080}, {355.2, 540}},
        {"login", {1920, 1080}, {864, 626.4}},
        {"setting_screen", {1280, 800}, {960, 600}},
        {"folder_picker", {1440, 900}, {936, 675}},
        {"setting_screen", {1280, 1024}, {1152, 768}},
        {"setting_screen", {1024, 768}, {921.6, 576}},
        {"folder_picker", {1280, 1024}, {896, 768}},
        {"login", {2560, 1080}, {1152, 626.4}},  // 2.4 is "other", not 2.1
        {"login", {2520, 1200}, {1008, 720}},    // 2.1
        {"login", {1680, 1120}, {756, 593.6}},   // 1.5
        {"peershare", {1280, 1024}, {345.6, 471.04}},
        {"openlink", {1920, 1080}, {518.4, 496.8}},
        {"popup", {1920, 1080}, {576, 324}},
        {"updatewin", {1920, 1080}, {576, 270}},
    };
    for (const auto& c : cases) {
        const auto [w, h] = utils_ui::window_size_for(c.screen, c.display);
        // The factors have no exact binary form, so the products are compared with a tiny
        // tolerance.
        EXPECT_NEAR(w, c.size.first, 1e-9) << c.screen << " " << c.display.first;
        EXPECT_NEAR(h, c.size.second, 1e-9) << c.screen << " " << c.display.first;
    }
}

// The free space is halved and the display's origin added, with all values in window units. At
// scaling 1.25, 1920 pixels are 1536 units and the window 768, so left is (1536 - 768) / 2 = 384.
// For the second display, left is 1920 + 320 = 2240 and top is 200 + 256 = 456.
TEST(WindowSize, TheWindowIsCentredOnTheDisplayIncludingItsOrigin) {
    // 960 x 540 pixels at scaling 1.25 on a 1920 x 1080 display.
    EXPECT_EQ(utils_ui::centred_top_left({0, 0}, {1536, 864}, {768, 432}),
              std::make_pair(384.0, 216.0));
    // A display that does not start at the top: the window stays on it.
    EXPECT_EQ(utils_ui::centred_top_left({1920, 200}, {1280, 1024}, {640, 512}),
              std::make_pair(2240.0, 456.0));
}

TEST_F(UiUtilsTest, PlacingTheWindowSizesItInWindowUnitsAndLogsTheDisplay) {
    QWidget window;
    // Set beforehand so that the later check sees placing the window take the flag away.
    window.setWindowFlag(Qt::FramelessWindowHint);
    const auto [pw, ph] = utils_ui::get_display_settings();
    // The size is given in pixels and divided by the scaling of 2. On a display 1920 wide, 960
    // pixels become a window 480 units wide, a quarter of the display.
    utils_ui::auto_set_window_top_left(&window, pw / 2.0, ph / 2.0, 2.0);
    EXPECT_EQ(window.width(), std::lround(pw / 4.0));
    EXPECT_EQ(window.height(), std::lround(ph / 4.0));
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(logged("Main display resolution-"));
}

TEST(OpenUrl, OnlyHttpsOrPlainHttpToALoopbackAddressReachesTheBrowser) {
    std::vector<QString> opened;
    // Stands in for a browser that accepts what it is given, so a false result from open_url() can
    // only come from its own check.
    utils_ui::set_browser_hook([&](const QString& url) {
        opened.push_back(url);
        return true;
    });
    // The refused 127 names show that the start of the host is not enough: it must be a loopback
    // address as a whole, or localhost. The port and the path play no part.
    const std::pair<const char*, bool> cases[] = {
        {"https://orvacloud.example/help", true},
        {"http://127.0.0.1:8080/cb", true},
        {"http://127.3.4.5/cb", true},
        {"http://localhost:9/cb", true},
        {"http://[::1]:9/cb", true},
        {"http://127.evil.example/", false},
        {"http://127.0.0.1.evil.example/", false},
        {"http://orvacloud.example/", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
    };
    for (const auto& [url, taken] : cases) {
        SCOPED_TRACE(url);
        opened.clear();
        // The result and the call must agree: a refused address returns false and also never
        // reaches the hook.
        EXPECT_EQ(utils_ui::open_url(url), taken);
        EXPECT_EQ(opened.size(), taken ? 1u : 0u);
    }
    utils_ui::set_browser_hook(nullptr);
}

}  // namespace
}  // namespace orvacloud::testing

namespace orvacloud::testing {
namespace {

// A Qt message handler is a plain function pointer, so the lambda below cannot capture anything
// and needs a variable outside the test to collect into.
QStringList g_painter_warnings;

// A banner made visible over a button that was hidden by opacity: both
// carry an opacity, and painting them warns of nothing and draws the
// button.
TEST(WidgetOpacity, NestedOpacitiesPaintWithoutPainterWarnings) {
    QWidget banner;
    banner.resize(200, 80);
    auto* button = new QPushButton("Close", &banner);
    button->setGeometry(10, 10, 80, 30);
    // The opacities are set in the order the tray does it: the parent is hidden, the child gets
    // its own value, then the parent is shown. Neither value may overwrite the other.
    utils_ui::set_widget_attribute(&banner, "opacity", 0);
    utils_ui::set_widget_attribute(button, "opacity", 0.5);
    utils_ui::set_widget_attribute(&banner, "opacity", 1);
    EXPECT_EQ(utils_ui::widget_attribute(&banner, "opacity"), 1.0);
    EXPECT_EQ(utils_ui::widget_attribute(button, "opacity"), 0.5);
    // Goes to fully opaque and back, so the painting below also covers an opacity that was set
    // again after it had been 1.
    utils_ui::set_widget_attribute(button, "opacity", 1);
    EXPECT_EQ(utils_ui::widget_attribute(button, "opacity"), 1.0);
    utils_ui::set_widget_attribute(button, "opacity", 0.5);

    g_painter_warnings.clear();
    // The handler is in place just for the painting and the old one is kept for putting back.
    // Messages that do not mention a painter are dropped in the meantime.
    auto previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            if (text.contains("Painter") || text.contains("painter")) g_painter_warnings << text;
        });
    banner.show();
    // Grabbing paints the banner and its child at once, so possible warnings are collected before
    // the handler is changed back.
    const QImage shot = banner.grab().toImage();
    qInstallMessageHandler(previous);
    EXPECT_TRUE(g_painter_warnings.isEmpty()) << g_painter_warnings.join("\n").toStdString();
    EXPECT_FALSE(shot.isNull());
}

}  // namespace
}  // namespace orvacloud::testing
