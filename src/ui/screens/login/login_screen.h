// The sign-in screen (login): a one-time password for a mobile number or an
// e-mail address (personal mode) or an enterprise e-mail address
// (enterprise mode); behind it the QR, brand-ID, page links and browser
// sign-in handlers with the poll of the service.
#pragma once

#include <QPointer>
#include <QString>
#include <string>

#include "base/json.h"
#include "client/entrywin.h"
#include "ui/shell/screen.h"

namespace orvacloud::main {

class ImageWithLabel;
class Popup;

// What a typed sign-in id is.
enum class LoginIdKind { empty, mobile, bad_mobile, email, invalid };
// Digits only (any script) in personal mode make a mobile number, which
// must have 10; otherwise an e-mail address is searched for in the text.
LoginIdKind classify_login_id(const QString& id, bool enterprise);

// A message of the screen: the notice glyph of the icon font before `text`.
std::string login_message(const std::string& text);

class LoginWindow : public root::Screen {
public:
    LoginWindow();
    ~LoginWindow() override;

    void on_pre_enter() override;
    void on_enter() override;
    void on_pre_leave() override;
    void on_leave() override;

    // ---- modes ----
    void enterprise_click();
    void personal_click();
    bool enterprise_mode() const { return property("enterprise_mode").toBool(); }

    // ---- the one-time password ----
    void login_press();
    // Clears the message.
    void reset();

    // ---- QR, brand ID and pages ----
    void generate_qr_mark();
    void orvaid_press();
    void orvacloud_terms_of_service();
    void orvacloud_private_policy();

    // ---- browser sign-in ----
    void google_login() { browser_login(client::Provider::google); }
    void facebook_login() { browser_login(client::Provider::facebook); }
    void apple_login() { browser_login(client::Provider::apple); }
    // Stops a running poll: its popup closes and a later answer is dropped.
    void abort_browser_sign_in();
    bool polling() const { return !poll_.social_login_abort; }

    // The waits of a poll before its first request (tests shorten them).
    int poll_start_ms = 1000;
    int poll_first_wait_ms = 3000;
    QWidget* carousel() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Poll {
        // The request to the poll to stop: set from the start and again when
        // the poll ends or is stopped; an answer that finds it set is dropped.
        bool social_login_abort = true;
        int attempt = 0;
        client::Provider provider = client::Provider::google;
        Json provider_id;
        std::string uuid;
        int count = 0;
        QPointer<Popup> popup;
    };

    void build();
    void set(const char* widget_id, const std::string& attrib, const Json& value);
    void place(const char* widget_id, const Json& pos);
    void place_children();
    void arrange();
    // Shows the tab of the mode in view (enterprise or personal) as selected.
    void select_tab(bool enterprise);
    void show_message(const std::string& text);
    void auto_show_window();
    void browser_login(client::Provider provider);
    void monitor_social_login(int attempt);
    void poll_answer(int attempt, const client::ServiceAnswer& answer);
    // Ends the poll: the popup closes; `text` (when given) is shown while the
    // sign-in screen shows; the window comes forward unless aborted.
    void end_poll(const std::string& text, bool raise_window);
    void start_carousel();
    void drop_carousel();

    QPointer<ImageWithLabel> carousel_;
    Poll poll_;
    int attempts_ = 0;
    bool first_entry_done_ = false;
};

}  // namespace orvacloud::main
