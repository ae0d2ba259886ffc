// The brand-id sign-in screen (orvaid_login): a 10-digit brand-id number,
// to which the service sends a one-time password; the password screen
// follows with {"login_id": the number}.
#pragma once

#include <string>

#include "ui/shell/screen.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace orvacloud::main {

class OrvaIdLoginWindow : public root::Screen {
public:
    OrvaIdLoginWindow();

    void on_pre_enter() override;
    void on_enter() override;
    void on_leave() override;

    // Checks the number and asks for the password (behind the loading popup).
    void submit();
    void back_to_previous();
    void reset();

    double font_adjuster = 0;

private:
    void show_message(const std::string& message);

    QLineEdit* orva_id_;
    QLabel* error_label_;
    QPushButton* submit_btn_;
};

}  // namespace orvacloud::main
