// The screen gallery: starts the service double with sample data, signs the
// sample user in through client/, and saves every screen of the screens
// table and every shared popup at the window's normal size as
// <dir>/<name>.png (ORVACLOUD_GALLERY_DIR, default docs/screens).  Screens
// not built yet show their pending page.  Runs offscreen; no display needed.
#include <gtest/gtest.h>

#include <QPixmap>
#include <QPushButton>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app_phase/app_phase.h"
#include "base/database.h"
#include "client/client.h"
#include "client/share.h"
#include "local_store/local_store.h"
#include "ui/bridge/ui_thread.h"
#include "ui/popups/popups.h"
#include "ui/screens/openlink/openlink_model.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;

// An empty variable counts as unset. With ORVACLOUD_GALLERY_DIR=/tmp/g, save(widget, "otpwin")
// writes /tmp/g/otpwin.png; a relative path is taken from the working directory.
fs::path out_dir() {
    const char* dir = std::getenv("ORVACLOUD_GALLERY_DIR");
    return dir != nullptr && *dir != '\0' ? fs::path(dir)
                                          : fs::path(ORVACLOUD_SOURCE_DIR) / "docs" / "screens";
}

// Draws the widget and its children into a pixmap, so nothing has to be visible on a display. The
// caller must drain pending events first, or the picture shows a half-updated state. A failed
// write is printed and returned as false, and does not fail the test by itself.
bool save(QWidget* widget, const std::string& name) {
    const fs::path file = out_dir() / (name + ".png");
    const bool ok = widget->grab().save(QString::fromStdString(file.string()), "PNG");
    std::cout << (ok ? "saved " : "could not save ") << file.string() << std::endl;
    return ok;
}

// Adds nothing to the fixture; the name of its own lets --gtest_filter=Gallery.* pick this run.
class Gallery : public AppTest {};

TEST_F(Gallery, RendersEveryScreenAndSharedPopup) {
    // QPixmap::save does not create missing directories, so the folder has to exist before the
    // first save. One that is already there is fine.
    fs::create_directories(out_dir());
    start_service_double();
    database::DesktopDB::get_instance_with_version(database::kCurrentDbVersion);
    double_->seed(
        "u1001", Json::array({{{"path", "Documents"}, {"type", "folder"}},
                              {{"path", "Photos"}, {"type", "folder"}},
                              {{"path", "Documents/plan.pdf"}, {"type", "file"}, {"size", 2048}}}));

    // The sample user signs in through the facade, as the sign-in screen will.
    ASSERT_TRUE(client::request_otp("", "9876543210"));
    // The code is asked of the double under the number with +91 in front, while the client calls
    // take the bare ten digits.
    auto record = client::verify_otp(double_->otp("+919876543210"), "", "9876543210");
    ASSERT_TRUE(record) << record.error();
    ASSERT_EQ(local_store::store_login_details(*record), ReturnCode::success);
    // A reference into *record, so record must stay alive and unchanged while tokens is used.
    const Json& tokens = (*record)["authToken"];
    app_phase::set_user_login_state(app_phase::StateEnum::delta_sync_end,
                                    (*record)["userId"].get<std::string>(), tokens["accessToken"],
                                    tokens["refreshToken"]);

    // The folder the sync folder lives in, for the folder picker's location.
    local_store::update_selected_folder_path("u1001", "/home/asha");

    auto& app = make_app();
    // Without a transition, a picture taken after a push cannot catch a screen halfway through its
    // slide.
    app.root()->transition().none = true;
    app.show_window();
    // The share screens show a shared file.
    const Json plan = double_->object_at("u1001", "Documents/plan.pdf");
    Json item{{"objectName", "plan.pdf"}, {"objectKey", plan["objectKey"]}, {"objectType", "FE"}};
    client::save_share(Json{{"objectKey", plan["objectKey"]},
                            {"objectType", "FE"},
                            {"shareMessage", ""},
                            {"shareType", "R"},
                            {"shareRecipients", Json::parse(R"([
        {"recipientId": "ravi@corp.example.com", "recipientRole": "V", "operation": "A"},
        {"recipientId": "gita@example.com", "recipientRole": "E", "operation": "A"}])")}});
    // Looked up afresh because plan was copied before save_share ran, so it cannot show what the
    // share added to the object.
    item["shareKey"] = double_->object_at("u1001", "Documents/plan.pdf")["shareKey"];
    int saved = 0;
    // Each key serves both as the screen name to push and as the file name of its picture.
    for (const auto& [name, entry] : app.root()->screens_data().items()) {
        if (!entry.is_object()) continue;
        const bool shares = name == "peershare" || name == "openlink";
        // What the screens that lead to a screen hand it.
        const Json args = shares             ? item
                          : name == "otpwin" ? Json{{"login_id", "asha@example.com"}}
                          : name == "qrmark" ? Json{{"qr_unique", "QR-SAMPLE-0001"}}
                                             : Json::object();
        app.root()->push(name, args, "left");
        // Finished background work can post events, and handling those can start more work, so the
        // pair is repeated. The count is fixed: what a screen would load in a fourth step is not
        // waited for.
        for (int i = 0; i < 3; ++i) {  // a screen may load in steps
            main::wait_for_background_work();
            drain_events();
        }
        saved += save(app.window(), name) ? 1 : 0;
    }
    // The settings window on its preferences tab.
    app.root()->push("setting_screen", Json::object(), "left");
    for (int i = 0; i < 3; ++i) {
        main::wait_for_background_work();
        drain_events();
    }
    if (auto* settings = app.root()->get_screen("setting_screen")) {
        // The cast gives null for a missing widget or one that is not a QPushButton, and then no
        // click is made. The click runs its handlers at once; the drain after it lets queued
        // updates reach the picture.
        if (auto* tab = qobject_cast<QPushButton*>(settings->widget("oc_account"))) tab->click();
        drain_events();
        saved += save(app.window(), "setting_account") ? 1 : 0;
        if (auto* tab = qobject_cast<QPushButton*>(settings->widget("oc_about"))) tab->click();
        drain_events();
        saved += save(app.window(), "setting_about") ? 1 : 0;
    }
    // The storage tab of a family share's owner.
    double_->script("usersAPI", Json::array({{{"status", 200},
                                              {"body",
                                               {{"firstName", "Asha"},
                                                {"lastName", "Rao"},
                                                {"emailId", "asha@example.com"},
                                                {"mobileNumber", "+919876543210"},
                                                {"ocUid", "OC1001"},
                                                {"userType", "PA"},
                                                {"allowStoragePurchase", "Y"},
                                                {"isFamilyMember", "Y"},
                                                {"familyMemberType", "O"},
                                                {"paidPlan", {{"endDate", 1893456000000LL}}},
                                                {"quota",
                                                 {{"totalAllocatedQuota", 107374182400LL},
                                                  {"totalUsedQuota", 32212254720LL},
                                                  {"defaultStorageSpace", 5368709120LL},
                                                  {"totalPromotionalQuota", 1073741824LL},
                                                  {"photoUsage", 10737418240LL},
                                                  {"videoUsage", 8589934592LL},
                                                  {"audioUsage", 2147483648LL},
                                                  {"documentUsage", 4294967296LL},
                                                  {"familyMembersUsedQuota", 6442450944LL},
                                                  {"familyPlanQuota", 107374182400LL}}}}}}}));
    // Settings is already the current screen, so another is pushed in between and the next push
    // enters it again, now with the scripted usersAPI reply in place.
    app.root()->push("popup", Json::object(), "left");
    app.root()->push("setting_screen", Json::object(), "left");
    for (int i = 0; i < 3; ++i) {
        main::wait_for_background_work();
        drain_events();
    }
    // The sample quota adds up: photos 10, video 8, audio 2, documents 4 and family members 6 GiB
    // make the 30 GiB used, out of 100 allocated. Keep the sum right when changing one of them.
    saved += save(app.window(), "setting_family") ? 1 : 0;
    // The model is shared state, filled before the loop so that a popup reading it finds a link
    // and a file.
    main::openlink_model().share_key = "https://l.orvacloud.test/s?k=SAMPLE";
    main::openlink_model().obj_details = Json{{"objectType", "FE"}, {"objectName", "plan.pdf"}};
    app.root()->push("orva_cloud_tray");
    for (const auto& name : main::popup_class_names()) {
        // A popup may be deleted while events are drained; QPointer then turns null, which is why
        // it is tested again before the grab.
        QPointer<main::Popup> popup = main::open_popup_by_name(
            name, Json{{"pop_title", name}, {"noti_message", "File plan.pdf shared."}});
        if (!popup) continue;
        main::wait_for_background_work();
        drain_events();
        if (popup) {
            // The popup is grabbed on its own, so it gets the window's size to match the screen
            // pictures.
            popup->resize(app.window()->size());
            saved += save(popup, name) ? 1 : 0;
            popup->dismiss();
        }
        drain_events();
    }
    // One saved picture is enough to pass; look for "could not save" in the output to find single
    // failures.
    EXPECT_GT(saved, 0);
}

}  // namespace
}  // namespace orvacloud::testing
