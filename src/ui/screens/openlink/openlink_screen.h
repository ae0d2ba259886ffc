// The public link screen `openlink`: a link name, an optional password and
// expiry (for plans that have them), creating or updating the link and
// copying it, e-mailing it, and buying storage.  Entered with the item's
// record as args (or {"obj_details": record}).
#pragma once

#include <QDate>
#include <QPointer>
#include <optional>
#include <string>

#include "base/json.h"
#include "ui/shell/screen.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace orvacloud::utils_ui {
class CalendarPopup;
}

namespace orvacloud::main {

// What the user's plan opens on the link screen.
struct LinkGate {
    bool access_area_shown = false;  // the password and expiry area
    bool premium_notice = false;     // "Available for premium users only"
    bool controls_enabled = false;   // password and expiry usable
};
// From the users answer, the stored enterprise information and the brand
// id's provider id of the configuration.
LinkGate link_gate(const Json& profile, const Json& oc_ent_info,
                   const std::optional<std::string>& brand_provider_id);

// Link names: 2 to 32 ASCII letters or digits; passwords: 6 to 10.
bool valid_link_name(const std::string& text);
bool valid_link_password(const std::string& text);

// The expiry the screen sends for the text of its date field: 23:59:59
// local time of a day written "dd MMM yyyy" that is today or later, in
// milliseconds since the epoch; nullopt for the placeholder, an invalid
// date or a day already past.
std::optional<long long> link_expiry_ms(const std::string& field_text, const QDate& today);

class OpenLink : public root::Screen {
public:
    OpenLink();

    void on_pre_enter() override;
    void on_enter() override;
    void on_leave() override;

    void validate_link_input();
    void validate_password_input();
    // Creates the link (first time in a visit) or updates it, then copies
    // it to the clipboard, or with `copy_to_clipboard` false opens the
    // e-mail popup.
    void copy_link(bool copy_to_clipboard = true);
    void clear_error_label();
    void clicked_anim(const std::string& text);
    void show_calendar();
    // Opens the self-care page to buy storage or change the plan.
    void call_buy_manage_storage(const std::string& storage_details_title);

    QLabel* link_title;
    QLineEdit* link_name_input;
    QLabel* open_link_content;
    QFrame* access_control_layout;
    QLabel* access_control_lbl;
    QCheckBox* link_pass_toggle;
    QLabel* link_password_icon;
    QLabel* link_password_text;
    QLineEdit* link_pass_input;
    QLabel* link_pass_content;
    QLabel* link_expiry_icon;
    QLabel* link_expiry_text;
    QLabel* link_expiry_date;
    QPushButton* openlink_date_button;
    QLabel* openlink_buystorage;
    QLabel* share_error_lbl;
    QPushButton* copy_link_btn;
    QPushButton* send_email_btn;
    QPointer<utils_ui::CalendarPopup> date_picker;

    // The default link name of this visit (ddMMyyHHmmss).
    std::string dt_string;

    // Delays (tests shorten them): the error line's life, the "Copied" look.
    static void set_delays_ms(int error_ms, int copied_ms);

private:
    void show_error(const std::string& text);
    void after_link(bool copy_to_clipboard);
    void set_buttons(bool enabled);
    int visit_ = 0;
    QTimer* error_timer_;
};

}  // namespace orvacloud::main
