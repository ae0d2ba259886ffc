/*
 * Builds the brand-id form once in the constructor and takes the typed number on to the password
 * screen. The button and the Return key both end in submit, which gives the request to
 * run_with_loader; the answer then either fills the error label or pushes "otpwin" with the number
 * as its login_id. Between visits the widgets stay alive, so entering only sets alignment and
 * focus, and leaving empties the field.
 */
#include "ui/screens/orvaid/orvaid_screen.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/sign_in_steps.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/look.h"
#include "ui/kit/sign_in_step.h"
#include "ui/kit/ui_utils.h"
#include "ui/screens/orvaid/ids.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

OrvaIdLoginWindow::OrvaIdLoginWindow() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(utils_ui::look::px(32), utils_ui::look::px(16),
                              utils_ui::look::px(32), utils_ui::look::px(24));
    outer->setSpacing(utils_ui::look::px(12));

    auto* back = new QPushButton(QString::fromUtf8("\xE2\x80\xB9 Back"), this);
    back->setObjectName(orvaid_ids::back_btn);
    utils_ui::style_secondary(back);
    QObject::connect(back, &QPushButton::clicked, this, [this] { back_to_previous(); });
    outer->addWidget(back, 0, Qt::AlignLeft);
    // The spare height is shared 1 to 2 with the stretch at the end, so the form sits above the
    // middle: of 300 spare pixels, 100 go above it and 200 below.
    outer->addStretch(1);

    auto* title = new QLabel("Sign in with your OrvaCloud PC number", this);
    title->setObjectName(orvaid_ids::orvaid_title);
    title->setWordWrap(true);
    title->setAlignment(Qt::AlignCenter);
    utils_ui::style_title(title);
    outer->addWidget(title);
    auto* text = new QLabel("We will send a one-time password to this number.", this);
    text->setObjectName(orvaid_ids::orvaid_text);
    text->setAlignment(Qt::AlignCenter);
    utils_ui::style_text(text);
    outer->addWidget(text);

    orva_id_ = new QLineEdit(this);
    orva_id_->setObjectName(orvaid_ids::orva_id);
    orva_id_->setPlaceholderText("OrvaCloud PC Mobile Number");
    orva_id_->setMaxLength(30);
    orva_id_->setMinimumHeight(42);
    orva_id_->setMaximumWidth(360);
    utils_ui::look::set_text_size(orva_id_, 15);
    // textEdited follows the user's typing and not setText, so an old message disappears with the
    // first correction.
    QObject::connect(orva_id_, &QLineEdit::textEdited, this, [this] { reset(); });
    QObject::connect(orva_id_, &QLineEdit::returnPressed, this, [this] { submit(); });
    outer->addWidget(orva_id_, 0, Qt::AlignCenter);

    error_label_ = new QLabel(this);
    error_label_->setObjectName(orvaid_ids::error_label);
    error_label_->setAlignment(Qt::AlignCenter);
    error_label_->setTextFormat(Qt::RichText);
    utils_ui::look::set_role(error_label_, utils_ui::look::Role::error);
    utils_ui::look::set_text_size(error_label_, 13);
    // The line keeps its height while empty, so the button below does not jump when a message
    // appears.
    error_label_->setMinimumHeight(22);
    outer->addWidget(error_label_);

    submit_btn_ = new QPushButton("Get OTP", this);
    submit_btn_->setObjectName(orvaid_ids::orvaid_btn);
    submit_btn_->setMinimumWidth(220);
    utils_ui::style_primary(submit_btn_);
    QObject::connect(submit_btn_, &QPushButton::clicked, this, [this] { submit(); });
    outer->addWidget(submit_btn_, 0, Qt::AlignCenter);
    outer->addStretch(2);
}

void OrvaIdLoginWindow::on_pre_enter() {
    font_adjuster = utils_ui::size_main_window_for(orvaid_ids::kScreen);
}

void OrvaIdLoginWindow::on_enter() {
    orva_id_->setAlignment(Qt::AlignCenter);
    orva_id_->setFocus(Qt::OtherFocusReason);
}

void OrvaIdLoginWindow::on_leave() { orva_id_->clear(); }

void OrvaIdLoginWindow::back_to_previous() {
    // Without a running root there is nowhere to go, and only the message is cleared.
    if (auto* manager = root::running_root()) manager->push("login");
    reset();
}

void OrvaIdLoginWindow::reset() { error_label_->clear(); }

void OrvaIdLoginWindow::show_message(const std::string& message) {
    utils_ui::set_widget_attribute(error_label_, "text", utils_ui::sign_in_message(message));
}

void OrvaIdLoginWindow::submit() {
    // The number is copied once, so the request and the next screen get the same text even if the
    // field changes or is emptied meanwhile.
    const std::string number = orva_id_->text().toStdString();
    run_with_loader<client::Done>(
        this, [number] { return client::send_brand_id_otp(number); },
        [this, number](client::Result<client::Done> answer) {
            if (!answer) {
                // A failure stays on this screen with the number still in the field, ready to be
                // corrected.
                show_message(answer.error());
                return;
            }
            reset();
            if (auto* manager = root::running_root()) {
                // OtpWindow::on_enter reads "login_id"; no enterprise flag goes along, since it
                // takes that only from the sign-in screen.
                manager->push("otpwin", Json{{"login_id", number}}, "left");
            }
        });
}

}  // namespace orvacloud::main
