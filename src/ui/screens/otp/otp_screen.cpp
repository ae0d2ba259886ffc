/*
 * Runs the password step for two ways in, the sign-in screen and the brand-id screen. on_pre_enter
 * notes which screen was left, and that name then decides the look, the way back and the brand-id
 * flag sent to the service. on_enter stores the id in a hidden label, from which both the check
 * and the resend read it, so it must run before either. Both requests go through run_with_loader
 * with copied values, and their answers end in the one message label or, after a good check, in
 * the host's login_success.
 */
#include "ui/screens/otp/otp_screen.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "client/sign_in_steps.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/look.h"
#include "ui/kit/markup.h"
#include "ui/kit/otp_input.h"
#include "ui/kit/sign_in_step.h"
#include "ui/kit/ui_utils.h"
#include "ui/screens/otp/ids.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

namespace {

std::string icon_font_markup(const std::string& glyph) {
    const std::string font = (client::resource_dir() / "fonts" / "Vek-icofont.ttf").string();
    // The path is escaped because a bracket in a folder name would otherwise read as a tag. The
    // glyph goes in as it is, so callers must pass plain characters.
    return "[font=" + utils_ui::escape_markup(font) + "]" + glyph + "[/font]";
}

}  // namespace

OtpWindow::OtpWindow() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(utils_ui::look::px(32), utils_ui::look::px(16),
                              utils_ui::look::px(32), utils_ui::look::px(24));
    outer->setSpacing(utils_ui::look::px(10));

    auto* back = new QPushButton(QString::fromUtf8("\xE2\x80\xB9 Back"), this);
    back->setObjectName(otp_ids::back_btn);
    utils_ui::style_secondary(back);
    QObject::connect(back, &QPushButton::clicked, this, [this] { back_to_previous(); });
    outer->addWidget(back, 0, Qt::AlignLeft);
    outer->addStretch(1);

    lbl_ = new QLabel(this);
    lbl_->setObjectName(otp_ids::otp_lbl);
    lbl_->setAlignment(Qt::AlignCenter);
    QFont glyph_font = lbl_->font();
    glyph_font.setPixelSize(utils_ui::look::px(34));
    lbl_->setFont(glyph_font);
    utils_ui::look::set_role(lbl_, utils_ui::look::Role::accent);
    // The glyph's line in full, whatever the icon font makes of the hint.
    lbl_->setMinimumHeight(QFontMetrics(glyph_font).height());
    outer->addWidget(lbl_);
    img_ = new QLabel(this);
    img_->setObjectName(otp_ids::otp_img);
    img_->setAlignment(Qt::AlignCenter);
    img_->setFont(glyph_font);
    utils_ui::look::set_role(img_, utils_ui::look::Role::accent);
    img_->setMinimumHeight(QFontMetrics(glyph_font).height());
    utils_ui::set_widget_attribute(img_, "text", icon_font_markup("\xC8\xB4"));
    outer->addWidget(img_);

    title_ = new QLabel("OTP VERIFICATION", this);
    title_->setObjectName(otp_ids::otp_title);
    title_->setAlignment(Qt::AlignCenter);
    utils_ui::style_title(title_);
    outer->addWidget(title_);

    header_ = new QLabel(this);
    header_->setObjectName(otp_ids::otp_header);
    header_->setAlignment(Qt::AlignCenter);
    header_->setTextFormat(Qt::RichText);
    utils_ui::style_text(header_);
    outer->addWidget(header_);

    login_id_ = new QLabel(this);
    login_id_->setObjectName(otp_ids::login_id);
    // This label is a store and not part of the layout: on_enter fills it, login_via_otp and
    // resend_otp read it, and on_leave empties it.
    login_id_->setVisible(false);

    auto* row = new QHBoxLayout();
    row->setSpacing(utils_ui::look::px(10));
    row->addStretch(1);
    // The count is tied to boxes_ and otp_ids::otp_boxes, which both hold six; the boxes are made
    // from left to right, the order in which login_via_otp joins them.
    for (int i = 0; i < 6; ++i) {
        auto* box = new NumericInput(this);
        box->setObjectName(otp_ids::otp_boxes[i]);
        box->setFixedSize(utils_ui::look::px(44), utils_ui::look::px(48));
        box->setAlignment(Qt::AlignCenter);
        QFont f = box->font();
        f.setPixelSize(utils_ui::look::px(20));
        box->setFont(f);
        // Return works from any box; with digits still missing, the check moves the focus to the
        // first empty one.
        QObject::connect(box, &QLineEdit::returnPressed, this, [this] { login_via_otp(); });
        boxes_[i] = box;
        row->addWidget(box);
    }
    row->addStretch(1);
    outer->addSpacing(utils_ui::look::px(6));
    outer->addLayout(row);

    error_label_ = new QLabel(this);
    error_label_->setObjectName(otp_ids::error_label);
    error_label_->setAlignment(Qt::AlignCenter);
    error_label_->setTextFormat(Qt::RichText);
    utils_ui::look::set_role(error_label_, utils_ui::look::Role::error);
    utils_ui::look::set_text_size(error_label_, 13);
    error_label_->setMinimumHeight(22);
    outer->addWidget(error_label_);

    login_btn_ = new QPushButton("Verify", this);
    login_btn_->setObjectName(otp_ids::otp_login_btn);
    login_btn_->setMinimumWidth(220);
    utils_ui::style_primary(login_btn_);
    QObject::connect(login_btn_, &QPushButton::clicked, this, [this] { login_via_otp(); });
    outer->addWidget(login_btn_, 0, Qt::AlignCenter);

    // The ring of the countdown and the resend button take turns in one
    // place, centred: the button shows once the ring is gone, and the ring
    // never takes a press meant for the button.
    auto* resend_row = new QGridLayout();
    auto* timer = new QWidget(this);
    timer->setObjectName(otp_ids::otp_timer);
    // The attribute covers the child countdown as well, so presses pass through the whole holder.
    timer->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* timer_layout = new QHBoxLayout(timer);
    timer_layout->setContentsMargins(0, 0, 0, 0);
    countdown_ = new CountDownLbl(timer);
    countdown_->setObjectName(otp_ids::anim_label);
    countdown_->setFixedSize(utils_ui::look::px(28), utils_ui::look::px(28));
    timer_layout->addWidget(countdown_);
    resend_btn_ = new QPushButton("Resend OTP", this);
    resend_btn_->setObjectName(otp_ids::resend_otp_btn);
    utils_ui::style_secondary(resend_btn_);
    QObject::connect(resend_btn_, &QPushButton::clicked, this, [this] { resend_otp(); });
    resend_row->addWidget(resend_btn_, 0, 0, Qt::AlignCenter);
    resend_row->addWidget(timer, 0, 0, Qt::AlignCenter);
    outer->addLayout(resend_row);
    outer->addStretch(2);

    // Until a screen leads here: the look of an entry from the sign-in screen.
    utils_ui::set_widget_attribute(lbl_, "text", icon_font_markup("\xC8\xA8"));
    utils_ui::set_widget_attribute(img_, "opacity", 0);
}

void OtpWindow::on_pre_enter() {
    font_adjuster = utils_ui::size_main_window_for(otp_ids::kScreen);
    auto* manager = root::running_root();
    // Read before anything else because the branches below, on_enter, back_to_previous and
    // from_brand_id depend on it. Without a root it is empty, which matches no branch: the look
    // stays as it was and from_brand_id gives false.
    last_screen = manager != nullptr ? manager->transition().screen_out : std::string();
    if (last_screen == "login") {
        title_->setText("OTP VERIFICATION");
        utils_ui::set_widget_attribute(lbl_, "text", icon_font_markup("\xC8\xA8"));
        lbl_->setVisible(true);
        utils_ui::set_widget_attribute(img_, "opacity", 0);
        // A hidden widget takes no room in the layout, so hiding one glyph label while the other
        // shows leaves no blank row between them.
        img_->setVisible(false);
    } else if (last_screen == "orvaid_login") {
        title_->setText("Verify your mobile number");
        utils_ui::set_widget_attribute(lbl_, "text", "");
        lbl_->setVisible(false);
        utils_ui::set_widget_attribute(img_, "opacity", 1);
        img_->setVisible(true);
    }
}

void OtpWindow::on_enter() {
    boxes_[0]->setFocus(Qt::OtherFocusReason);
    if (last_screen == "login" || last_screen == "orvaid_login") {
        const Json& a = args();
        const std::string id = a.value("login_id", std::string());
        // The header reads its text as markup and so gets the id escaped, while the hidden label
        // keeps it unchanged for the service.
        utils_ui::set_widget_attribute(header_, "text",
                                       "Enter OTP sent on " + utils_ui::escape_markup(id));
        login_id_->setText(QString::fromStdString(id));
        // Only the sign-in screen passes this flag; when it is missing from the args it counts as
        // false.
        if (last_screen == "login")
            enterprise_mode = truthy(a.value("enterprise_mode", Json(false)));
    }
    countdown_->start();
}

void OtpWindow::on_leave() {
    // Leaving stops the countdown and empties the digits and the id, so the next visit starts
    // blank. A request already under way keeps its own copies.
    countdown_->stop();
    for (auto* box : boxes_) box->clear();
    login_id_->clear();
}

void OtpWindow::back_to_previous() {
    auto* manager = root::running_root();
    if (manager != nullptr) {
        // The brand-id way returns to its own form, "login" and "popup" to the sign-in screen. Any
        // other origin pushes nothing, and only the message is cleared.
        if (last_screen == "login" || last_screen == "popup") {
            manager->push("login");
        } else if (last_screen == "orvaid_login") {
            manager->push("orvaid_login");
        }
    }
    reset();
}

void OtpWindow::reset() { error_label_->clear(); }

void OtpWindow::show_message(const std::string& message) {
    // Errors and notices share one label, so each sets its role every time; otherwise an error
    // after a resend would keep the success colour.
    utils_ui::look::set_role(error_label_, utils_ui::look::Role::error);
    utils_ui::set_widget_attribute(error_label_, "text", utils_ui::sign_in_message(message));
}

// Good news reads as such: no error glyph, not in the error colour.
void OtpWindow::show_notice(const std::string& message) {
    utils_ui::look::set_role(error_label_, utils_ui::look::Role::success);
    utils_ui::set_widget_attribute(error_label_, "text", utils_ui::escape_markup(message));
}

// Joins the boxes from first to last and stops at the first empty one before anything is sent.
// With 4, 1, 7, empty, 2, 9 the fourth box gets the focus and the message shows; with 0 in that
// box the service is asked about "417029".
void OtpWindow::login_via_otp() {
    std::string otp;
    for (auto* box : boxes_) {
        if (box->text().isEmpty()) {
            box->setFocus(Qt::OtherFocusReason);
            show_message("Please enter OTP");
            return;
        }
        otp += box->text().toStdString();
    }
    // The job gets copies of the id and both flags and touches no widget, so clearing the boxes or
    // leaving the screen does not alter a check in progress.
    const std::string id = login_id_->text().toStdString();
    const bool brand_id = from_brand_id();
    const bool enterprise = enterprise_mode;
    run_with_loader<Json>(
        this,
        [otp, id, brand_id, enterprise] {
            return client::otp_sign_in(otp, id, brand_id, enterprise);
        },
        [this](client::Result<Json> answer) {
            if (!answer) {
                // The digits stay as typed, refused or not: the user mends
                // the one that is wrong, and the boxes empty when the
                // screen is left.
                show_message(answer.error());
                return;
            }
            // The completion runs on the next turn, after the loader closed.
            Json details = *answer;
            // The details are captured by value because the answer ends with this callback. With
            // the screen as context, the call is dropped if the screen is destroyed first.
            QTimer::singleShot(0, this, [details] {
                // The handler is copied before the call, so it stays alive even if the host's
                // entry is replaced while it runs; an unset handler is skipped.
                if (auto done = root::host().login_success) done(details);
            });
        });
}

// Asks again with the id and flags of this entry, so the new password takes the same way as the
// first. Digits already typed are left in the boxes.
void OtpWindow::resend_otp() {
    const std::string id = login_id_->text().toStdString();
    const bool brand_id = from_brand_id();
    const bool enterprise = enterprise_mode;
    run_with_loader<client::Done>(
        this, [id, brand_id, enterprise] { return client::resend_otp(id, brand_id, enterprise); },
        [this](client::Result<client::Done> answer) {
            if (!answer) {
                // A failed resend shows its error and does not restart the countdown.
                show_message(answer.error());
                return;
            }
            show_notice(client::kOtpResent);
            // Restarted only on success, since only then has a new password gone out.
            countdown_->start();
        });
}

}  // namespace orvacloud::main
