// The fixture of the signed-in screens: the service double, a user with
// its row, the registered screens and an application window.
#pragma once

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app_phase/app_phase.h"
#include "base/database.h"
#include "local_store/local_store.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/ui_utils.h"
#include "ui/screens/registry.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {

class SignedInScreenTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        start_service_double(Json{{"peerSharePicsPath", (app_files() / "peerSharePics").string()}});
        database::DesktopDB::get_instance_with_version(database::kCurrentDbVersion);
        sign_in(user_);
        main::register_all_screens();
        make_app();
        app_->window()->show();
        // Another screen first: the share screens are entered from it.
        root().push("popup");
        double_->clear_requests();
    }
    void sign_in(const std::string& user) {
        user_ = user;
        const Json tokens = double_->session(user_, "dev-1");
        Json record{{"userId", user_},
                    {"firstName", first_name_},
                    {"lastName", "Rao"},
                    {"emailId", user_ + "@example.com"},
                    {"authToken",
                     {{"accessToken", tokens["accessToken"]},
                      {"refreshToken", tokens["refreshToken"]},
                      {"expiresIn", tokens["expiresIn"]}}}};
        ASSERT_EQ(local_store::store_login_details(record), ReturnCode::success);
        app_phase::set_user_login_state(app_phase::StateEnum::delta_sync_end, user_,
                                        tokens["accessToken"], tokens["refreshToken"]);
    }
    void set_enterprise(const Json& info) {
        ASSERT_EQ(local_store::update_profile_details(user_, Json{{"ocEntInfo", info}}),
                  ReturnCode::success);
    }
    root::Root& root() { return *app_->root(); }
    // A new window whose screen manager has shown nothing yet, so that the
    // next screen pushed is the first of the run.
    void fresh_window() {
        app_.reset();
        drain_events();
        make_app();
        app_->window()->show();
    }
    // Index of the first log line holding `text`, -1 when none does.
    long line_of(const std::string& text) const {
        const auto lines = log_->lines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
        }
        return -1;
    }
    // Types `text` into `field` and presses `key` in it.
    void type(QLineEdit* field, const std::string& text, Qt::Key key = Qt::Key_Return) {
        field->setText(QString::fromStdString(text));
        QApplication::setActiveWindow(app_->window());
        field->setFocus();
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(field, &press);
    }
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& row : database::DesktopDB::get_instance()->select_query(
                 "SELECT event_name FROM analytics ORDER BY rowid", {})) {
            out.push_back(row[0].as_text());
        }
        return out;
    }
    Json shares() {
        return Json::parse(double_->control("GET", "/__control/shares?userId=" + user_).second);
    }
    // Seeds a file and gives its record as the share command hands it over.
    Json seed_item(const std::string& name) {
        double_->seed(user_, Json::array({{{"path", name}, {"content", "x"}}}));
        const Json o = double_->object_at(user_, name);
        return Json{{"objectName", name},
                    {"objectKey", o["objectKey"]},
                    {"objectType", "FE"},
                    {"shareKey", o["shareKey"]}};
    }

    std::string user_ = "u1001";
    std::string first_name_ = "Asha";
};

}  // namespace orvacloud::testing
