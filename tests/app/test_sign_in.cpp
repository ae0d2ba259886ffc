// The sign-in completion against the service double: a first and a
// returning user, the data-centre addresses and a sign-in that cannot be
// recorded.
#include "app/app.h"
#include "app/app_fixture.h"
#include "app/sign_in.h"
#include "app_phase/app_phase.h"
#include "base/database.h"
#include "client/client.h"
#include "lifecycle/lifecycle.h"
#include "local_store/local_store.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "sync_engine/schedule.h"
#include "sync_engine/supervisor.h"
#include "ui/kit/ui_utils.h"
#include "ui/screens/orva_cloud_tray/tray_model.h"
#include "ui/shell/root.h"
#include "watcher/watcher.h"

namespace orvacloud::testing {
namespace {

using app_phase::StateEnum;

class FaultWinStub : public root::Screen {};

class SignInTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        app_phase::AppPhase::close_instance();
        database::DesktopDB::reset();
        database::DesktopDB::set_data_folder(app_files());
        start_service_double();
        make_app();
        root::register_screen_class("FaultWin", [] { return std::make_unique<FaultWinStub>(); });
        main::tray_model().notification_queue.drain();
        utils_ui::set_native_warning_hook([this](const QString& title, const QString&) {
            alerts_.push_back(title.toStdString());
            return false;
        });
    }
    void TearDown() override {
        root::unregister_screen_class("FaultWin");
        main::tray_model().notification_queue.drain();
        AppTest::TearDown();
    }

    // The answer of a one-time-password sign-in of asha@example.com, as
    // the password screen hands it on.
    Json sign_in_answer() {
        const std::string email = "asha@example.com";
        EXPECT_TRUE(client::request_otp(email, ""));
        auto answer = client::verify_otp(double_->otp(email), email, "");
        EXPECT_TRUE(answer) << answer.error();
        Json details = answer ? *answer : Json::object();
        details["loginMode"] = "EMAIL";
        return details;
    }
    std::string sign_in() {
        main::on_login_success(app_->root(), sign_in_answer());
        drain_events();
        return app_->root()->current();
    }
    int state() const { return app_phase::get_app_phase()["state"].get<int>(); }
    std::filesystem::path parent() const { return tmp().path() / "home"; }

    std::vector<std::string> alerts_;
};

TEST_F(SignInTest, FirstSignInRecordsTheUserAndAsksWhereToSync) {
    const std::string nms = initialize::config_text("nmsURL").value();
    const std::string trash = initialize::config_text("trashURL").value();
    initialize::app().set_dcUrl_data(Json::array({
        Json{{"dcGroupCode", "Dc1"},
             {"baseURL", "https://dc1.orvacloud.test/storage/"},
             {"nmsURL", "http://dc1.orvacloud.test/nms/"},
             {"faqURL", "https://dc1.orvacloud.test/faq"}},
        Json{{"dcGroupCode", "DC1"}, {"baseURL", "https://second.orvacloud.test/"}},
    }));

    EXPECT_EQ(sign_in(), "home_loc");
    EXPECT_TRUE(alerts_.empty());

    // The first entry of the user's data centre, in any letter case; an
    // address that is not https and a key the entry lacks keep what works.
    EXPECT_EQ(initialize::config_text("baseURL"), "https://dc1.orvacloud.test/storage/");
    EXPECT_EQ(initialize::config_text("nmsURL"), nms);
    EXPECT_EQ(initialize::config_text("trashURL"), trash);
    EXPECT_NE(initialize::config_text("faqURL"), "https://dc1.orvacloud.test/faq");
    const Json file = Json::parse(read_file(initialize::config_file_path()));
    EXPECT_EQ(file["baseURL"], "https://dc1.orvacloud.test/storage/");
    EXPECT_EQ(file["trashURL"], trash);

    EXPECT_EQ(read_file(app_files() / "logged_detail.json"),
              R"({"last_logged_user": "u1001", "last_logged_type": "EMAIL", "device_key": )"
              R"("dev-1", "last_user_dc": "dc1"})");
    EXPECT_EQ(initialize::app().userDCCode(), "dc1");
    EXPECT_EQ(state(), static_cast<int>(StateEnum::initial_logged_in));
    EXPECT_EQ(app_phase::get_app_phase()["userId"], "u1001");
    EXPECT_TRUE(initialize::app().access_token().has_value());
    EXPECT_TRUE(std::filesystem::exists(app_files() / "orvacloud_u1001.db"));
    EXPECT_TRUE(std::filesystem::exists(app_dir() / "OrvaCloud-BackUp" / "orvacloud_u1001.bkp"));
    EXPECT_TRUE(std::filesystem::is_directory(app_files() / "temp"));
    auto hint = main::tray_model().notification_queue.top();
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->message, "Upload");
    EXPECT_EQ(hint->priority, 4);
}

TEST_F(SignInTest, ReturningUserWithTheSyncFolderGoesOnToThePicker) {
    ASSERT_EQ(sign_in(), "home_loc");
    local_store::update_selected_folder_path("u1001", parent().string());
    app_phase::set_app_phase(StateEnum::delta_sync_end);
    std::filesystem::create_directories(parent() / "OC-Asha-1001");
    main::tray_model().notification_queue.drain();

    EXPECT_EQ(sign_in(), "folder_picker");
    EXPECT_EQ(state(), static_cast<int>(StateEnum::logged_in));
    // No first-use hint for a user this machine knows.
    EXPECT_TRUE(main::tray_model().notification_queue.empty());
    EXPECT_TRUE(alerts_.empty());
}

TEST_F(SignInTest, ReturningUserWhoseSyncFolderIsGoneSeesTheFaultWindow) {
    ASSERT_EQ(sign_in(), "home_loc");
    local_store::update_selected_folder_path("u1001", parent().string());
    app_phase::set_app_phase(StateEnum::delta_sync_end);
    std::filesystem::remove(app_files() / "logged_detail.json");

    EXPECT_EQ(sign_in(), "faultwin");
    EXPECT_EQ(state(), static_cast<int>(StateEnum::logged_in));
    auto record = initialize::read_logged_detail();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["last_logged_user"], "u1001");
    EXPECT_EQ(app_->root()->get_screen("faultwin")->args()["delta_dwn_data"], Json::object());
}

// A logout stops the timers of the signed-in work; the next sign-in in the
// same process lets them run again, so the delta chain keeps re-arming and
// remote changes keep coming down.
TEST_F(SignInTest, SignInAfterALogoutRunsTheDeltaChainAgain) {
    ASSERT_EQ(sign_in(), "home_loc");
    const std::vector<std::string> slots = {"network", "delta_sync", "self_diagnose",
                                            "analytics_schd"};
    lifecycle::stop_client_work(slots, std::nullopt);  // what the logout does
    ASSERT_FALSE(sync_engine::reschedule_delta_sync("u1001"));

    ASSERT_EQ(sign_in(), "home_loc");
    EXPECT_FALSE(initialize::thread_state().suspend);
    for (const auto& slot : slots) EXPECT_FALSE(initialize::scheduler_ids().stopped(slot)) << slot;
    initialize::set_config_key("deltaSyncSchedulerTime", 0.05);
    ASSERT_TRUE(sync_engine::reschedule_delta_sync("u1001"));
    // A tick runs and arms the next one.
    EXPECT_TRUE(wait_until([this] { return logged("Calling delta sync"); }));
    EXPECT_TRUE(wait_until([] { return initialize::scheduler_ids().pending("delta_sync"); }));
    initialize::scheduler_ids().stop({"delta_sync"});
}

// The sync folder goes while the client runs: the supervisor hands over,
// the work stops (no timer can be armed, no worker runs) and the user
// sees the fault window in front, with nothing compared yet.
TEST_F(SignInTest, LostSyncFolderStopsTheWorkAndShowsTheFaultWindow) {
    ASSERT_EQ(sign_in(), "home_loc");
    app_->window()->hide();
    watcher::set_user_folder_corrupted(true);
    ASSERT_TRUE(sync_engine::start_monitor_thread());

    ASSERT_TRUE(wait_until([this] { return app_->root()->current() == "faultwin"; }));
    EXPECT_TRUE(initialize::thread_state().suspend);
    EXPECT_FALSE(initialize::scheduler_ids().arm("delta_sync", 60, [] {}));
    EXPECT_FALSE(initialize::thread_ids().is_alive("monitor"));
    EXPECT_FALSE(watcher::is_user_folder_corrupted());
    EXPECT_EQ(app_phase::get_app_phase()["folderState"], 1);
    EXPECT_TRUE(app_->window()->isVisible());
    EXPECT_EQ(app_->root()->get_screen("faultwin")->args()["delta_dwn_data"], Json::object());
    // The database stays open for the re-sync.
    const auto user = local_store::fetch_user_data("u1001");
    EXPECT_TRUE(user && *user);
}

TEST_F(SignInTest, SignInThatCannotBeRecordedIsShownAndNamesNoUser) {
    const std::string before = R"({"last_logged_user":"u2002","last_logged_type":"OTP"})";
    write_file(app_files() / "logged_detail.json", before);
    Json details = sign_in_answer();
    details.erase("authToken");

    main::on_login_success(app_->root(), details);
    ASSERT_TRUE(wait_until([this] { return !alerts_.empty(); }));
    EXPECT_EQ(alerts_.front(), "Sign-in could not be completed");
    EXPECT_EQ(read_file(app_files() / "logged_detail.json"), before);
    EXPECT_NE(app_->root()->current(), "folder_picker");
    EXPECT_TRUE(logged("Exception occurred while completing the sign-in"));
}

}  // namespace
}  // namespace orvacloud::testing
