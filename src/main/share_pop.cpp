/*
 * Runs the dialog that collects e-mail addresses and sends them a share link. The addresses live
 * in the application's open_link_email_data, not in the dialog; the list widget is rebuilt from it
 * after a change. Typed text passes through the event filter into validate_email_input, which
 * checks it and adds it to that list. Sending shows a loading window, takes the key from the link
 * held by the "openlink" screen and calls the service in the background. Success clears the
 * addresses and opens PvtSharePop, while failure leaves them in place with an error.
 */
#include "main/share_pop.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <algorithm>

#include "app_phase.h"
#include "base/logger.h"
#include "initialize/initialize.h"
#include "local_store/local_store.h"
#include "main/app.h"
#include "main/contracts.h"
#include "main/ui_thread.h"
#include "orvacloud_services/nms.h"
#include "root/root.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "utils_ui/markup.h"
#include "utils_ui/ui_utils.h"

namespace orvacloud::main {

namespace {

const char* kHint = "Press enter to add email";
const char* kInvalid = "Invalid/Incomplete Email Id";
const char* kNothing = "Please Enter Email Id";
const char* kNoLink = "Create the link before sending it";

// "[color=C][font=<resource>/fonts/Vek-icofont.ttf]ɒ [/font]TEXT[/color]"
std::string notice(const std::string& colour, const std::string& text) {
    const std::string font = initialize::ui_ux_path().string() + "/fonts/Vek-icofont.ttf";
    // The two escaped bytes are the UTF-8 form of the icon character. The space after them also
    // ends the hex escape, which would otherwise swallow any hex digit that followed.
    return utils_ui::markup_fill("[color=" + colour + "][font={}]\xC9\x92 [/font]{}[/color]",
                                 {font, text});
}

std::string trimmed(const QString& text) { return text.trimmed().toStdString(); }

bool same_address(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

bool listed(const std::vector<Json>& chips, const std::string& address) {
    return std::any_of(chips.begin(), chips.end(), [&](const Json& c) {
        return same_address(c.value("emailId", ""), address);
    });
}

}  // namespace

bool is_valid_email(const std::string& text) {
    static const QRegularExpression pattern(
        "^[A-Z0-9._%+-]+@[A-Z0-9](?:[A-Z0-9-]*[A-Z0-9])?(?:\\.[A-Z0-9](?:[A-Z0-9-]*[A-Z0-9])?)*"
        "\\.[A-Z]{2,7}$",
        QRegularExpression::CaseInsensitiveOption);
    const QString t = QString::fromStdString(text).trimmed();
    if (t.isEmpty() || t.startsWith('.') || t.contains("..")) return false;
    return pattern.match(t).hasMatch() && !t.section('@', 0, 0).endsWith('.');
}

std::string share_key_of(const std::string& share_url) {
    // Cuts at the first '=', so "page?k=ab=" gives "ab=". Without '=' the result is empty, which
    // sharepop_send treats as having no link.
    auto eq = share_url.find('=');
    return eq == std::string::npos ? std::string() : share_url.substr(eq + 1);
}

SharePop::SharePop() : Popup("SharePop") {
    link_email = new QLineEdit(this);
    link_email->setObjectName("link_email");
    link_email->setPlaceholderText("Enter e-mail address");
    layout_->addWidget(link_email);
    sharepop_error_label = add_label("sharepop_error_label");
    rv_email_storage = new QListWidget(this);
    rv_email_storage->setObjectName("rv_email_storage");
    layout_->addWidget(rv_email_storage);
    auto* remove = add_button("remove_btn", "Remove selected", [this] {
        if (auto* item = rv_email_storage->currentItem())
            remove_content(item->text().toStdString());
    });
    remove->setFlat(true);
    sharepop_button = add_button("sharepop_button", "Send", [this] { sharepop_button_press(); });
    sharepop_button->setEnabled(false);
    // The filter sees keys before the line edit does, so a separator can finish an address instead
    // of being typed into it.
    link_email->installEventFilter(this);
}

void SharePop::on_open() {
    app = OrvaCloud::running();
    const auto [width, height] = utils_ui::get_display_settings();
    // Rounded to one decimal so that the comparison with 1.6 works: 1920x1200 gives 16.0 / 10 =
    // 1.6, and 1920x1080 gives 18.0 / 10 = 1.8.
    const double ratio = height > 0 ? std::round(10.0 * width / height) / 10.0 : 0;
    // At 1920x1200 the share is 0.1 and the field at least 60 pixels high; at 1920x1080 it is
    // 0.115, and 62.1 is cut to 62.
    const double share = ratio == 1.6 ? 0.1 : (width > 1440 && width <= 1920 ? 0.115 : 0.13);
    link_email->setMinimumHeight(static_cast<int>(share * std::max(height, 1) * 0.5));
    refresh_chips();
}

void SharePop::on_dismiss() { link_email->clear(); }

void SharePop::refresh_chips() {
    // Cleared before the check on app, so the list is empty rather than stale when no application
    // is known.
    rv_email_storage->clear();
    if (app == nullptr) return;
    for (const auto& chip : app->open_link_email_data) {
        rv_email_storage->addItem(QString::fromStdString(chip.value("emailId", "")));
    }
}

void SharePop::show_error(const char* text) {
    utils_ui::set_widget_attribute(sharepop_error_label, "text", notice("#EB3224", text));
}

void SharePop::close_loader() {
    if (popup) popup->close_popup();
}

// Turns the finishing keys into the character codes validate_email_input expects: 13 for Enter, 32
// for space, 44 for comma and 59 for semicolon. Returning true swallows the key.
bool SharePop::eventFilter(QObject* watched, QEvent* event) {
    if (watched == link_email) {
        if (event->type() == QEvent::FocusIn) on_focus(true);
        if (event->type() == QEvent::FocusOut) on_focus(false);
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            int code = 0;
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
                code = 13;
            else if (key->key() == Qt::Key_Space)
                code = 32;
            else if (key->key() == Qt::Key_Comma)
                code = 44;
            else if (key->key() == Qt::Key_Semicolon)
                code = 59;
            if (code != 0 && validate_email_input(code)) return true;
            // Enter is swallowed even when validation returned false for a duplicate, so it does
            // not travel on to the dialog.
            if (code == 13) return true;
        }
    }
    return Popup::eventFilter(watched, event);
}

void SharePop::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Handles Enter when the focus is elsewhere in the dialog; passing it to the base class
        // would let QDialog apply its own Enter handling.
        validate_email_input(13);
        return;
    }
    Popup::keyPressEvent(event);
}

// Adds the typed address to the list. Enter counts with or without focus, the separators only
// while the field has it. True means the key is used up, which includes empty and invalid text; an
// invalid address stays in the field to be corrected.
bool SharePop::validate_email_input(int key) {
    const bool focused = link_email->hasFocus();
    if (!(key == 13 || (focused && (key == 32 || key == 44 || key == 59)))) return false;
    const std::string text = trimmed(link_email->text());
    if (text.empty()) return true;
    if (!is_valid_email(text)) {
        show_error(kInvalid);
        return true;
    }
    if (focused) link_email->clearFocus();
    // Called directly as well, because without focus there is no FocusOut event to clear the old
    // hint or error.
    on_focus(false);
    if (app == nullptr) app = OrvaCloud::running();
    if (app == nullptr) return true;
    if (listed(app->open_link_email_data, text)) {
        link_email->clear();
        return false;
    }
    // New addresses go to the front so that the latest one shows at the top.
    app->open_link_email_data.insert(app->open_link_email_data.begin(), Json{{"emailId", text}});
    refresh_chips();
    link_email->clear();
    sharepop_button->setEnabled(true);
    utils_ui::set_widget_attribute(sharepop_button, "opacity", 1);
    return true;
}

void SharePop::on_focus(bool value) {
    if (value) {
        utils_ui::set_widget_attribute(sharepop_error_label, "text", notice("#00000", kHint));
    } else {
        sharepop_error_label->clear();
    }
}

void SharePop::sharepop_button_press() {
    popup = new PopupWindow("Initialization", "Initializing, pls wait..");
    // Opened before sending starts, so the failing checks that report an error in sharepop_send
    // must also close it.
    popup->open_popup();
    sharepop_send();
}

void SharePop::sharepop_send() {
    sharepop_error_label->clear();
    if (app == nullptr) app = OrvaCloud::running();
    if (app == nullptr) return;
    if (app->open_link_email_data.empty()) {
        show_error(kNothing);
        close_loader();
        return;
    }
    // An address still in the field is sent too, without a press of Enter first. Invalid text
    // stops the whole send, and a duplicate is not added again.
    const std::string typed = trimmed(link_email->text());
    if (!typed.empty()) {
        if (!is_valid_email(typed)) {
            show_error(kInvalid);
            close_loader();
            return;
        }
        link_email->clearFocus();
        if (!listed(app->open_link_email_data, typed)) {
            app->open_link_email_data.push_back(Json{{"emailId", typed}});
        }
        refresh_chips();
        link_email->clear();
    }
    const Json record = app_phase::get_app_phase();
    const std::string user_id = record.value("userId", "");
    auto* root = app->root();
    // Null when there is no root, no such screen or a screen of another type. The key is then
    // empty, so the return below also protects the later use of link.
    auto* link = dynamic_cast<OpenLinkContract*>(root ? root->get_screen("openlink") : nullptr);
    const std::string share_key = link ? share_key_of(link->share_key) : std::string();
    if (share_key.empty()) {
        // Without a link there is nothing to e-mail: the service is not asked.
        logger::logger().info("Share key is None");
        show_error(kNoLink);
        close_loader();
        return;
    }
    // Copied now because the answer arrives later, when the screen may already show another
    // object.
    const Json obj_details = link->obj_details;
    Json recipients = Json::array();
    for (const auto& chip : app->open_link_email_data) {
        recipients.push_back(Json{{"emailId", chip.value("emailId", "")}});
    }
    const Json recipient_data{{"recipients", recipients}, {"shareKey", share_key}};
    // Disabled until the answer arrives, so a second press cannot send the same mail twice.
    sharepop_button->setEnabled(false);
    // The work lambda captures only copies, so it touches neither widgets nor the shared address
    // list from the background.
    run_in_background<ReturnCode>(
        this,
        [user_id, recipient_data] {
            return nms::orvacloud_ulinks_email_share(user_id, recipient_data).first;
        },
        [this, obj_details](ReturnCode code) {
            sharepop_button->setEnabled(true);
            const bool sent = code == ReturnCode::success;
            // For type "FE" and name "a.txt" a success reads "File a.txt shared successfully via
            // OrvaCloud."; other types start with "Folder ".
            const std::string noti_msg =
                std::string(obj_details.value("objectType", "") == "FE" ? "File " : "Folder ") +
                obj_details.value("objectName", "") +
                (sent ? " shared successfully via OrvaCloud." : " share failed.");
            close_loader();
            if (!sent) {
                // The addresses stay for another try.
                utils_ui::set_widget_attribute(sharepop_error_label, "text",
                                               notice("#EB3224", noti_msg));
                return;
            }
            local_store::insert_analytics_data("User_ShareLink_Emailed",
                                               initialize::analytics_event_data());
            if (app != nullptr) app->open_link_email_data.clear();
            // The popup is hidden here but not yet deleted, so the remaining lines can run, and
            // on_dismiss clears the input field.
            dismiss();
            open_popup_by_name("PvtSharePop", Json{{"noti_message", noti_msg}});
            utils_ui::orvacloud_notification("Public Share", QString::fromStdString(noti_msg));
        });
}

// Removes by exact text, which works because the value comes from the list item that refresh_chips
// filled with the same string.
void SharePop::remove_content(const std::string& del_value) {
    app = OrvaCloud::running();
    if (app == nullptr) return;
    std::vector<Json> kept;
    for (const auto& chip : app->open_link_email_data) {
        if (chip.value("emailId", "") != del_value) kept.push_back(chip);
    }
    app->open_link_email_data = std::move(kept);
    refresh_chips();
}

}  // namespace orvacloud::main
