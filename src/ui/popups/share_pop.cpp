/*
 * Collects e-mail addresses for a public link and sends the link to them. Keys typed in the
 * address field pass through the event filter to validate_email_input, which turns a valid address
 * into a chip at the front of open_link_email_data; the list widget is only a view that
 * refresh_chips rebuilds from that model data. Send also takes in text still left in the field,
 * cuts the share key out of the stored link and hands key and addresses to the client behind a
 * loading popup. A successful send empties the chips and closes the popup, while a failed one
 * keeps both.
 */
#include "ui/popups/share_pop.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <algorithm>

#include "base/logger.h"
#include "client/client.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/look.h"
#include "ui/kit/markup.h"
#include "ui/kit/ui_utils.h"
#include "ui/screens/openlink/openlink_model.h"

namespace orvacloud::main {

namespace {

const char* kHint = "Press enter to add email";
const char* kInvalid = "Invalid/Incomplete Email Id";
const char* kNothing = "Please Enter Email Id";
const char* kNoLink = "Create the link before sending it";

// `colour_tag` + "[font=<resource>/fonts/Vek-icofont.ttf]ɒ [/font]TEXT[/color]", where
// the tag is the markup's opening colour tag ("[color=C]").
std::string notice(const std::string& colour_tag, const std::string& text) {
    // The two {} take the font path and the text in that order. The colour tag becomes part of the
    // pattern itself, so it must not hold a {} of its own.
    const std::string font = client::resource_dir().string() + "/fonts/Vek-icofont.ttf";
    return utils_ui::markup_fill(colour_tag + "[font={}]\xC9\x92 [/font]{}[/color]", {font, text});
}

std::string trimmed(const QString& text) { return text.trimmed().toStdString(); }

bool same_address(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

bool listed(const std::vector<Json>& chips, const std::string& address) {
    // Letter case is ignored, so an address retyped in capitals counts as already listed and does
    // not become a second chip.
    return std::any_of(chips.begin(), chips.end(), [&](const Json& c) {
        return same_address(c.value("emailId", ""), address);
    });
}

}  // namespace

bool is_valid_email(const std::string& text) {
    // Built once and kept for later calls. The last part needs two to seven letters, so a domain
    // "b.co" passes while "b" and "b.c" fail; a domain part may contain hyphens but not begin or
    // end with one.
    static const QRegularExpression pattern(
        "^[A-Z0-9._%+-]+@[A-Z0-9](?:[A-Z0-9-]*[A-Z0-9])?(?:\\.[A-Z0-9](?:[A-Z0-9-]*[A-Z0-9])?)*"
        "\\.[A-Z]{2,7}$",
        QRegularExpression::CaseInsensitiveOption);
    const QString t = QString::fromStdString(text).trimmed();
    // The pattern accepts dots anywhere before the @, so a leading, doubled or trailing dot there
    // has to be refused separately.
    if (t.isEmpty() || t.startsWith('.') || t.contains("..")) return false;
    return pattern.match(t).hasMatch() && !t.section('@', 0, 0).endsWith('.');
}

std::string share_key_of(const std::string& share_url) {
    // Only the first "=" splits: "s?k=ab=c" gives "ab=c". A link that ends in its only "=" gives
    // "", just like one without any.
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
        // The text is copied out of the item before the call, because remove_content rebuilds the
        // list and so deletes the item.
        if (auto* item = rv_email_storage->currentItem())
            remove_content(item->text().toStdString());
    });
    utils_ui::look::set_role(remove, utils_ui::look::Role::link);
    // Its whole text, in the link's own type.
    remove->ensurePolished();
    // The size hint depends on the font the style gives the button, so it is read only after
    // ensurePolished().
    remove->setMinimumWidth(remove->sizeHint().width());
    sharepop_button = add_button("sharepop_button", "Send", [this] { sharepop_button_press(); });
    sharepop_button->setEnabled(false);
    // The popup sees the field's events before the field does, which lets eventFilter keep
    // separator keys out of the text.
    link_email->installEventFilter(this);
}

void SharePop::on_open() {
    const auto [width, height] = utils_ui::get_display_settings();
    // Rounding to one decimal makes the comparison with 1.6 exact. 1920x1200 gives 1.6 and a share
    // of 0.1; 1920x1080 gives 1.8 and, by its width, 0.115, so a minimum height of 62. A height of
    // 0 skips the division.
    const double ratio = height > 0 ? std::round(10.0 * width / height) / 10.0 : 0;
    const double share = ratio == 1.6 ? 0.1 : (width > 1440 && width <= 1920 ? 0.115 : 0.13);
    link_email->setMinimumHeight(static_cast<int>(share * std::max(height, 1) * 0.5));
    refresh_chips();
}

// Only the typed text goes; the chips stay in the model and are shown again by the next on_open.
void SharePop::on_dismiss() { link_email->clear(); }

void SharePop::refresh_chips() {
    // The old items are deleted here, so no pointer to a row may be kept across this call.
    rv_email_storage->clear();
    for (const auto& chip : openlink_model().open_link_email_data) {
        rv_email_storage->addItem(QString::fromStdString(chip.value("emailId", "")));
    }
}

void SharePop::show_error(const char* text) {
    utils_ui::set_widget_attribute(sharepop_error_label, "text", notice("[color=#EB3224]", text));
}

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
            // Enter stops here whatever the check returned; passed on by the field, it would reach
            // keyPressEvent and be checked a second time.
            if (code == 13) return true;
        }
    }
    return Popup::eventFilter(watched, event);
}

void SharePop::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Reached when Enter is pressed outside the field; 13 is the one code validate_email_input
        // accepts without focus there.
        validate_email_input(13);
        return;
    }
    Popup::keyPressEvent(event);
}

bool SharePop::validate_email_input(int key) {
    const bool focused = link_email->hasFocus();
    if (!(key == 13 || (focused && (key == 32 || key == 44 || key == 59)))) return false;
    const std::string text = trimmed(link_email->text());
    // Reporting the key as handled keeps a space or comma from being typed into an empty field.
    if (text.empty()) return true;
    if (!is_valid_email(text)) {
        show_error(kInvalid);
        return true;
    }
    if (focused) link_email->clearFocus();
    // Losing the focus already clears the label through eventFilter; this call covers an Enter
    // pressed while the field had no focus.
    on_focus(false);
    auto& chips = openlink_model().open_link_email_data;
    if (listed(chips, text)) {
        link_email->clear();
        return false;
    }
    // The newest address goes first, so it shows at the top of the list.
    chips.insert(chips.begin(), Json{{"emailId", text}});
    refresh_chips();
    link_email->clear();
    sharepop_button->setEnabled(true);
    utils_ui::set_widget_attribute(sharepop_button, "opacity", 1);
    return true;
}

void SharePop::on_focus(bool value) {
    if (value) {
        utils_ui::set_widget_attribute(sharepop_error_label, "text",
                                       notice("[color=#00000]", kHint));
    } else {
        sharepop_error_label->clear();
    }
}

void SharePop::sharepop_button_press() {
    sharepop_error_label->clear();
    auto& model = openlink_model();
    auto& chips = model.open_link_email_data;
    if (chips.empty()) {
        show_error(kNothing);
        return;
    }
    // Text not yet confirmed with a key is treated as one more address. If it is invalid the whole
    // send stops, so the user can correct it.
    const std::string typed = trimmed(link_email->text());
    if (!typed.empty()) {
        if (!is_valid_email(typed)) {
            show_error(kInvalid);
            return;
        }
        link_email->clearFocus();
        if (!listed(chips, typed)) chips.push_back(Json{{"emailId", typed}});
        refresh_chips();
        link_email->clear();
    }
    // The model's share_key is read as a link here, the key being what follows its first "=".
    const std::string share_key = share_key_of(model.share_key);
    if (share_key.empty()) {
        // Without a link there is nothing to e-mail: the service is not asked.
        logger::logger().info("Share key is None");
        show_error(kNoLink);
        return;
    }
    sharepop_send(share_key);
}

void SharePop::sharepop_send(const std::string& share_key) {
    // Copied so that the final notice names the object this send was started for, even if the
    // model changes in the meantime.
    const Json obj_details = openlink_model().obj_details;
    std::vector<std::string> addresses;
    for (const auto& chip : openlink_model().open_link_email_data) {
        addresses.push_back(chip.value("emailId", ""));
    }
    // Disabled until the answer comes, so a second click cannot send the same mails again.
    sharepop_button->setEnabled(false);
    run_with_loader<client::Done>(
        this, [share_key, addresses] { return client::email_public_link(share_key, addresses); },
        [this, obj_details](client::Result<client::Done> sent) {
            sharepop_button->setEnabled(true);
            // For type "FE" and name "a.txt" a success reads "File a.txt shared successfully via
            // OrvaCloud."; any other type is called a folder.
            const std::string noti_msg =
                std::string(obj_details.value("objectType", "") == "FE" ? "File " : "Folder ") +
                obj_details.value("objectName", "") +
                (sent ? " shared successfully via OrvaCloud." : " share failed.");
            if (!sent) {
                // The addresses stay for another try.
                utils_ui::set_widget_attribute(sharepop_error_label, "text",
                                               notice("[color=#EB3224]", noti_msg));
                return;
            }
            openlink_model().open_link_email_data.clear();
            dismiss();
            // The notice of a public link, titled as its desktop notification.
            if (auto* shown = open_popup_by_name("PvtSharePop", Json{{"noti_message", noti_msg}})) {
                shown->setWindowTitle("Public Share");
            }
            utils_ui::orvacloud_notification("Public Share", QString::fromStdString(noti_msg));
        });
}

void SharePop::remove_content(const std::string& del_value) {
    auto& chips = openlink_model().open_link_email_data;
    std::vector<Json> kept;
    for (const auto& chip : chips) {
        // The comparison is exact, unlike the one in listed(); this works for the Remove button
        // because it passes the row's text, which is the chip's own.
        if (chip.value("emailId", "") != del_value) kept.push_back(chip);
    }
    chips = std::move(kept);
    refresh_chips();
}

}  // namespace orvacloud::main
