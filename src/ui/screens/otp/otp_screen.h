// The one-time-password screen (otpwin): the six digits sent to a phone
// number, an e-mail address or a brand id, their check by the service and
// a new password on request.
//
// Entered with the args {"login_id": the id the password went to,
// "enterprise_mode": the sign-in screen's enterprise flag}; which screen
// sent it (login or orvaid_login) is the screen the switch left.  A
// successful check hands the answer to the client's sign-in completion.
#pragma once

#include <QPointer>
#include <string>

#include "ui/shell/screen.h"

class QLabel;
class QPushButton;

namespace orvacloud::main {

class NumericInput;
class CountDownLbl;

class OtpWindow : public root::Screen {
public:
    OtpWindow();

    void on_pre_enter() override;
    void on_enter() override;
    void on_leave() override;

    // Back to the screen that sent the password.
    void back_to_previous();
    void reset();
    // The check of the typed password, and a new password (each behind the
    // loading popup).
    void login_via_otp();
    void resend_otp();

    std::string last_screen;
    bool enterprise_mode = false;
    double font_adjuster = 0;

private:
    void show_message(const std::string& message);
    void show_notice(const std::string& message);
    bool from_brand_id() const { return last_screen == "orvaid_login"; }

    QLabel* title_;
    QLabel* header_;
    QLabel* lbl_;
    QLabel* img_;
    QLabel* login_id_;
    QLabel* error_label_;
    NumericInput* boxes_[6];
    QPushButton* login_btn_;
    QPushButton* resend_btn_;
    CountDownLbl* countdown_;
};

}  // namespace orvacloud::main
