/*
 * Builds the sign-in screen and runs its ways in: a one-time password for a typed id, a QR id
 * handed to another screen, and a browser page whose result is polled. Widgets are made once in
 * build and later reached by id through set and place; place_children turns their stored fractions
 * into pixels. Service calls run in loader or pool jobs, and their results are handled back on the
 * screen. poll_ and attempts_ describe the one browser attempt that may be live, which the
 * password and QR ways stop first.
 */
#include "ui/screens/login/login_screen.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/common.h"
#include "base/logger.h"
#include "client/client.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/carousel.h"
#include "ui/kit/look.h"
#include "ui/kit/markup.h"
#include "ui/kit/text_inputs.h"
#include "ui/kit/ui_utils.h"
#include "ui/kit/window_size.h"
#include "ui/popups/popups.h"
#include "ui/screens/login/ids.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

namespace {

namespace lfs = std::filesystem;
namespace lids = login_ids;

logger::Logger& llog() { return logger::logger(); }

constexpr const char* kLoginPersonalHint = "Orva Number or Verified Email";
constexpr const char* kLoginEnterpriseHint = "Registered Enterprise Email";
// Also a marker: login_press compares a failed result with this text to tell a lost connection
// from other failures, so the job and the comparison must use the same constant.
constexpr const char* kLoginNoNetwork = "Internet connectivity lost";
constexpr const char* kLoginSendFailed = "Sending OTP Failed";

// Only "Y" or "y" switches a feature on; a missing key or a value such as "yes" or "1" leaves it
// off.
bool login_switch_on(const char* key) {
    const auto v = client::config_text(key);
    return v && (*v == "Y" || *v == "y");
}

struct LoginProviderTexts {
    const char* name;   // in the log lines
    const char* title;  // in the messages
    LoginMode mode;
};
// Apple leaves the switch by break and takes the final return, which therefore also answers for a
// value outside the enumerators. With no default label, a compiler can warn when a provider is
// added without a case.
LoginProviderTexts provider_texts(client::Provider p) {
    switch (p) {
        case client::Provider::google:
            return {"google", "Google", LoginMode::GOOGLE};
        case client::Provider::facebook:
            return {"facebook", "Facebook", LoginMode::FB};
        case client::Provider::apple:
            break;
    }
    return {"Apple", "Apple", LoginMode::APPLE};
}

// The text of a refusal of a browser sign-in, by the service's code.
std::optional<std::string> login_refusal_text(const std::string& code) {
    static const std::pair<const char*, const char*> texts[] = {
        {"SCLN0192",
         "Email is already used for Google login. Please select Sign in with Google option to "
         "proceed."},
        {"SCLN0193",
         "Email is already used for Facebook login. Please select Sign in with Facebook option "
         "to proceed."},
        {"SCLN0194",
         "Email is already used for Apple login. Please select Sign in with Apple option to "
         "proceed."},
        {"SCLN0195",
         "Email is already used for OTP based Login. Please select the OTP login option to "
         "proceed."},
        {"SCLN0196",
         "Email is already used in OrvaCloud PC account. Please select \"Sign in with OrvaCloud "
         "PC\" option to proceed."},
    };
    // An unknown code gives no text and leaves the choice to the caller: login_press falls back to
    // the service's own message, poll_answer goes on to another round.
    for (const auto& [c, text] : texts)
        if (code == c) return text;
    return std::nullopt;
}

QLabel* login_label(QWidget* parent, const char* id, int px, bool bold = false) {
    auto* l = utils_ui::markup_label(parent, id, px, bold);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

// Without a running root the name is empty and matches no screen, so poll_answer and end_poll then
// show no message.
std::string login_current_screen() {
    auto* root = root::running_root();
    return root != nullptr ? root->current() : std::string();
}

}  // namespace

// Sorts the typed text for login_press. In personal mode "9876543210" is a mobile and "98765" a
// bad one; in enterprise mode the digits test is passed over, so the same ten digits reach the
// e-mail pattern and come out invalid.
LoginIdKind classify_login_id(const QString& id, bool enterprise) {
    // Must come first: all_of is true for an empty range, so in personal mode empty text would
    // otherwise count as digits and be reported as a bad mobile number.
    if (id.isEmpty()) return LoginIdKind::empty;
    const bool digits = std::all_of(id.begin(), id.end(), [](QChar c) { return c.isDigit(); });
    if (!enterprise && digits)
        return id.size() == 10 ? LoginIdKind::mobile : LoginIdKind::bad_mobile;
    static const QRegularExpression email(
        "[a-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\\.[a-z0-9!#$%&'*+/=?^_`{|}~-]+)*@(?:[a-z0-9](?:[a-z0-9-]*"
        "[a-z0-9])?\\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?");
    return email.match(id).hasMatch() ? LoginIdKind::email : LoginIdKind::invalid;
}

// Puts a character in the icon font before the text. The result is markup and the text goes in
// unescaped, so a caller must escape what comes from the service, as login_press does.
std::string login_message(const std::string& text) {
    return "[font=" + client::resource_dir().string() + "/fonts/Vek-icofont.ttf]\xC9\x92 [/font]" +
           text;
}

// The mode property is set before build because build ends in arrange, which asks for the mode
// when it has tabs to mark.
LoginWindow::LoginWindow() {
    setProperty("enterprise_mode", false);
    build();
}

// Closes the popup of a running attempt; timers and pool answers still under way hold a QPointer
// and find it null afterwards.
LoginWindow::~LoginWindow() { abort_browser_sign_in(); }

// Makes the widgets once and gives them the ids by which set, place and the style sheet address
// them. Sizes and positions are stored as hints first; the call to arrange at the end turns them
// into geometry.
void LoginWindow::build() {
    setObjectName(lids::kScreen);
    utils_ui::look::set_role(this, utils_ui::look::Role::page);
    setStyleSheet(utils_ui::look::scaled(
        "#channel_id{border-radius:{16}px;}"
        "#personal_btn,#ent_btn{border-radius:{14}px;font-size:{11}px;}"
        "#orva_id{border-radius:{8}px;padding:{6}px {10}px;font-size:{15}px;}"
        "#otp_btn{border-radius:{10}px;font-size:{15}px;}"
        "#stroke_otp_btn{border-radius:{13}px;}"));
    auto* cloud = login_label(this, lids::cloud_img, 30, true);
    utils_ui::look::set_role(cloud, utils_ui::look::Role::hero);
    cloud->setText(QString::fromUtf8("\xE2\x98\x81  OrvaCloud"));
    cloud->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    auto* channel = new QFrame(this);
    channel->setObjectName(lids::channel_id);
    auto* personal = utils_ui::hand_button(this, lids::personal_btn, "");
    connect(personal, &QPushButton::clicked, this, [this] { personal_click(); });
    auto* ent = utils_ui::hand_button(this, lids::ent_btn, "");
    connect(ent, &QPushButton::clicked, this, [this] { enterprise_click(); });
    auto* stroke = utils_ui::hand_button(this, lids::stroke_otp_btn, "");
    utils_ui::look::set_role(stroke, utils_ui::look::Role::hero_ring);
    utils_ui::look::set_role(personal, utils_ui::look::Role::hero_tab);
    utils_ui::look::set_role(ent, utils_ui::look::Role::hero_tab);
    // The ring is a button without a click handler; without this, Tab or a click could move the
    // focus to it.
    stroke->setFocusPolicy(Qt::NoFocus);
    auto* id_input = new MyTextInput(this);
    id_input->setObjectName(lids::orva_id);
    id_input->setPlaceholderText(kLoginPersonalHint);
    // textEdited reports typing only, not setText, so filling or clearing the box from code does
    // not come back here to wipe a message.
    connect(id_input, &QLineEdit::textEdited, this, [this] { reset(); });
    connect(id_input, &QLineEdit::returnPressed, this, [this] { login_press(); });
    auto* otp = utils_ui::hand_button(this, lids::otp_btn, "Get OTP");
    utils_ui::look::set_role(otp, utils_ui::look::Role::primary);
    connect(otp, &QPushButton::clicked, this, [this] { login_press(); });
    auto* error = login_label(this, lids::error_label, 13);
    utils_ui::look::set_role(error, utils_ui::look::Role::error);
    error->setWordWrap(true);
    // A hidden box that carries the id of the pending QR sign-in: generate_qr_mark fills it and
    // on_pre_enter empties it.
    auto* qr_id = new QLineEdit(this);
    qr_id->setObjectName(lids::qr_unique);
    qr_id->hide();
    auto* qr = utils_ui::hand_button(this, lids::qr_btn, "Sign in with QR code");
    connect(qr, &QPushButton::clicked, this, [this] { generate_qr_mark(); });
    auto* google = utils_ui::hand_button(this, lids::google_btn, "G");
    connect(google, &QPushButton::clicked, this, [this] { google_login(); });
    auto* fb = utils_ui::hand_button(this, lids::fb_btn, "f");
    connect(fb, &QPushButton::clicked, this, [this] { facebook_login(); });
    auto* apple = utils_ui::hand_button(this, lids::apple_btn, QString::fromUtf8("\xEF\xA3\xBF"));
    connect(apple, &QPushButton::clicked, this, [this] { apple_login(); });
    auto* orvaid = utils_ui::hand_button(this, lids::orvaid_btn, "Orva ID");
    connect(orvaid, &QPushButton::clicked, this, [this] { orvaid_press(); });
    utils_ui::look::set_role(qr, utils_ui::look::Role::link);
    utils_ui::look::set_role(orvaid, utils_ui::look::Role::secondary);
    for (auto* social : {google, fb, apple}) {
        utils_ui::look::set_role(social, utils_ui::look::Role::secondary);
    }
    for (const char* l : {lids::google_lbl, lids::fb_lbl, lids::apple_lbl, lids::orvaid_lbl}) {
        login_label(this, l, 11);
    }
    login_label(this, lids::signin_label, 12);
    auto* terms = login_label(this, lids::terms_label, 11);
    terms->setText(
        "By continuing you agree to the <a href=\"tos\">Terms of Service</a> and the "
        "<a href=\"privacy\">Privacy Policy</a>");
    terms->setWordWrap(true);
    // The link targets are marks, not addresses; the real address is read from the configuration
    // at the click. Anything but "tos" opens the privacy policy.
    connect(terms, &QLabel::linkActivated, this, [this](const QString& link) {
        if (link == "tos") {
            orvacloud_terms_of_service();
        } else {
            orvacloud_private_policy();
        }
    });
    // Width and height as fractions of the screen: on a screen of 1000 by 600, the id box with
    // 0.42 and 0.08 is 420 by 48 pixels.
    const std::pair<const char*, Json> sizes[] = {
        {lids::cloud_img, Json::array({1, 0.6})},
        {lids::channel_id, Json::array({0.44, 0.075})},
        {lids::personal_btn, Json::array({0.21, 0.06})},
        {lids::ent_btn, Json::array({0.21, 0.06})},
        {lids::orva_id, Json::array({0.42, 0.08})},
        {lids::otp_btn, Json::array({0.42, 0.1})},
        {lids::stroke_otp_btn, Json::array({0.44, 0.13})},
        {lids::error_label, Json::array({0.46, 0.1})},
        {lids::qr_btn, Json::array({0.4, 0.06})},
        {lids::google_btn, Json::array({0.07, 0.07})},
        {lids::fb_btn, Json::array({0.07, 0.07})},
        {lids::apple_btn, Json::array({0.07, 0.07})},
        {lids::orvaid_btn, Json::array({0.1, 0.07})},
        {lids::signin_label, Json::array({1, 0.05})},
        {lids::terms_label, Json::array({0.8, 0.08})},
    };
    for (const auto& [w, size] : sizes) set(w, "size_hint", size);
    // The terms line and the ring get their positions here; arrange does not set them. Around a
    // button at x 0.3, y 0.4 the ring reaches out 0.01 at each side and 0.015 above and below.
    place(lids::terms_label, Json{{"x", 0.1}, {"y", 0.04}});
    place(lids::stroke_otp_btn, Json{{"x", 0.29}, {"y", 0.385}});
    // Both go behind the other widgets. The heading is lowered last and so lies at the very
    // bottom, where its area, 0.6 of the height, covers none of them.
    stroke->lower();
    cloud->lower();
    arrange();
}

void LoginWindow::set(const char* widget_id, const std::string& attrib, const Json& value) {
    utils_ui::set_widget_attribute(widget(widget_id), attrib, value);
}

// place_children reads the hint, so code that moves widgets runs it after the last place call.
void LoginWindow::place(const char* widget_id, const Json& pos) { set(widget_id, "pos_hint", pos); }

// The heading's distance under the window's top, in part of its height.
constexpr double kHeadingTop = 0.04;

// Places every child that has a position hint: x the left edge, y the
// bottom edge, top the top edge, each a fraction of the screen.
void LoginWindow::place_children() {
    const double w = width();
    const double h = height();
    // Direct children only, since the fractions refer to this screen; a widget nested deeper
    // belongs to its own parent's layout.
    for (auto* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        const Json pos = utils_ui::widget_attribute(child, "pos_hint");
        if (!pos.is_object()) continue;
        const Json size = utils_ui::widget_attribute(child, "size_hint");
        const QSize natural = child->sizeHint();
        const double cw = size.is_array() ? size[0].get<double>() * w : natural.width();
        const double ch = size.is_array() ? size[1].get<double>() * h : natural.height();
        const double x = pos.value("x", 0.0) * w;
        // Hints count upwards from the bottom, Qt downwards from the top. At a height of 500, y
        // 0.4 with a height of 0.1 gives 500 - 200 - 50 = 250, while top 0.6 gives 500 - 300 =
        // 200. If both are present, top wins.
        const double top = pos.contains("top") ? h - pos["top"].get<double>() * h
                                               : h - pos.value("y", 0.0) * h - ch;
        child->setGeometry(int(x), int(top), int(cw), int(ch));
    }
    // The heading stands as far under the window's top, in part of the
    // window's height, at every display size (a margin of fixed pixels put
    // it against the top of a large display's window).
    if (QWidget* heading = widget(lids::cloud_img)) {
        heading->setContentsMargins(0, static_cast<int>(std::lround(kHeadingTop * h)), 0, 0);
    }
}

void LoginWindow::resizeEvent(QResizeEvent* event) {
    root::Screen::resizeEvent(event);
    place_children();
}

// The arrangement made at every entry, in either mode.
void LoginWindow::arrange() {
    set(lids::signin_label, "text", "OR");
    for (const char* l : {lids::orvaid_lbl, lids::google_lbl, lids::fb_lbl, lids::apple_lbl}) {
        set(l, "text", "");
    }
    for (const char* b :
         {lids::google_btn, lids::fb_btn, lids::apple_btn, lids::orvaid_btn, lids::qr_btn}) {
        set(b, "opacity", 0);
        set(b, "disabled", true);
    }
    const bool brand_id = login_switch_on("orvaIdEnable");
    const bool enterprise = login_switch_on("enterpriseEnable");
    place(lids::cloud_img, Json{{"x", 0}, {"y", 0.4}});
    place(lids::channel_id, Json{{"x", 0.28}, {"y", 0.71}});
    place(lids::personal_btn, Json{{"x", 0.283}, {"y", 0.7135}});
    place(lids::ent_btn, Json{{"x", 0.497}, {"y", 0.7135}});
    place(lids::orva_id, Json{{"x", 0.3}, {"y", 0.56}});
    place(lids::error_label, Json{{"x", 0.27}, {"y", 0.205}});
    place(lids::otp_btn, Json{{"x", 0.3}, {"y", 0.4}});
    set(lids::otp_btn, "size_hint", Json::array({0.42, 0.1}));
    place(lids::qr_btn, Json{{"x", 0.304}, {"y", 0.185}});
    place(lids::signin_label, Json{{"x", 0}, {"y", -0.175}});
    // Below the window: none of the other ways it would set apart shows.
    set(lids::signin_label, "opacity", 0);
    place(lids::google_btn, Json{{"x", brand_id ? 0.43 : 0.375}, {"y", 0.14}});
    place(lids::fb_btn, Json{{"x", brand_id ? 0.514 : 0.465}, {"y", 0.14}});
    place(lids::apple_btn, Json{{"x", brand_id ? 0.602 : 0.555}, {"y", 0.14}});
    place(lids::google_lbl, Json{{"x", brand_id ? 0.213 : 0.16}, {"y", 0.12}});
    place(lids::fb_lbl, Json{{"x", brand_id ? 0.3 : 0.25}, {"y", 0.12}});
    place(lids::apple_lbl, Json{{"x", brand_id ? 0.386 : 0.34}, {"y", 0.12}});
    set(lids::channel_id, "background_color",
        enterprise ? Json::array({1, 1, 1, 1}) : Json::array({0, 0, 0, 0}));
    set(lids::personal_btn, "background_color",
        enterprise ? Json::array({0.7, 0.7, 0.7, 0.4}) : Json::array({0, 0, 0, 0}));
    set(lids::ent_btn, "background_color",
        enterprise ? Json::array({0.7, 0.7, 0.7, 0}) : Json::array({0, 0, 0, 0}));
    set(lids::personal_btn, "text", enterprise ? "PERSONAL" : "");
    set(lids::ent_btn, "text", enterprise ? "ENTERPRISE" : "");
    widget(lids::channel_id)->setVisible(enterprise);
    widget(lids::personal_btn)->setVisible(enterprise);
    widget(lids::ent_btn)->setVisible(enterprise);
    // The tab of the mode in view looks selected from the first entry on.
    if (enterprise) select_tab(enterprise_mode());
    // With both switches off, these hints take the place of some set above, so this block has to
    // come after them and before place_children. The message line and the id box are given by
    // their top edge here.
    if (!enterprise && !brand_id) {
        place(lids::cloud_img, Json{{"x", 0}, {"y", 0.35}});
        place(lids::error_label, Json{{"x", 0.1}, {"top", 0.82}});
        place(lids::orva_id, Json{{"x", 0.3}, {"top", 0.6}});
        place(lids::otp_btn, Json{{"x", 0.338}, {"y", 0.35}});
        place(lids::qr_btn, Json{{"x", 0.6}, {"y", 0.35}});
        place(lids::google_btn, Json{{"x", 0.338}, {"y", 0.23}});
        place(lids::fb_btn, Json{{"x", 0.338}, {"y", 0.11}});
        place(lids::apple_btn, Json{{"x", 0.338}, {"y", 0.01}});
    }
    place_children();
}

// ---- lifecycle ----

void LoginWindow::on_pre_enter() {
    const auto [dw, dh] = utils_ui::get_display_settings();
    setProperty("font_adjuster", dh * utils_ui::kFontFactor);
    const auto size = utils_ui::window_size_for(lids::kScreen, {double(dw), double(dh)});
    // The window gets its size now and once more through run_on_ui. That second call may find the
    // screen gone, hence the QPointer; the size is captured by value.
    auto size_window = [size] {
        utils_ui::auto_set_window_top_left(root::main_window(), size.first, size.second,
                                           root::host().scaling_factor);
    };
    size_window();
    QPointer<LoginWindow> self(this);
    run_on_ui([self, size_window] {
        if (self) size_window();
    });
    // A QR sign-in of an earlier visit is forgotten, with the picture an
    // older client kept beside the program.
    set(lids::qr_unique, "text", "");
    const lfs::path old_picture = client::resource_dir() / "uix" / "gen_qrmark.png";
    std::error_code ec;
    // An empty resource folder would turn the picture's path into one relative to the working
    // directory, so nothing is deleted then. The error_code overloads keep a failed check or
    // removal from throwing.
    if (!client::resource_dir().empty() && lfs::exists(old_picture, ec)) {
        lfs::remove(old_picture, ec);
    }
}

void LoginWindow::on_enter() {
    auto* input = static_cast<QLineEdit*>(widget(lids::orva_id));
    input->setAlignment(Qt::AlignHCenter);
    // Typing goes to the id, the one box to fill.
    input->setFocus(Qt::OtherFocusReason);
    QTimer::singleShot(100, this, [this] { auto_show_window(); });
    // Order matters: drop_carousel puts the message line in its usual place, arrange may move it
    // for its layout, and start_carousel then lifts it for enterprise mode.
    drop_carousel();
    arrange();
    if (enterprise_mode()) start_carousel();
    auto* manager = root::running_root();
    // True at most once for this object, and only if no other screen was left to come here. The
    // flag is set whatever the outcome, so a first entry from another screen rules the start-up
    // work out for good.
    const bool first =
        !first_entry_done_ && (manager == nullptr || manager->transition().screen_out.empty());
    first_entry_done_ = true;
    if (first) {
        auto& host = root::host();
        if (host.orvacloud_init && host.orvacloud_init_login) {
            auto work = host.orvacloud_init_login;
            host.orvacloud_init(lids::kScreen, work);
        }
    }
}

void LoginWindow::on_pre_leave() {
    // Only the popup closes here; the attempt itself is stopped in on_leave.
    if (poll_.popup) poll_.popup->dismiss();
}

void LoginWindow::on_leave() {
    auto* input = static_cast<QLineEdit*>(widget(lids::orva_id));
    input->clear();
    input->clearFocus();
    input->setPlaceholderText(kLoginPersonalHint);
    abort_browser_sign_in();
    // The screen entered next (the password screen) still reads the mode.
    QPointer<LoginWindow> self(this);
    run_on_ui([self] {
        if (self) self->personal_click();
    });
}

void LoginWindow::auto_show_window() {
    if (auto* w = root::main_window()) {
        w->show();
        w->raise();
    }
}

QWidget* LoginWindow::carousel() const { return carousel_.data(); }

// The enterprise carousel fills the white band under the sign-in button,
// above the terms line; the message line moves up between the input and
// the button, so none of them covers another or the tab row.
void LoginWindow::start_carousel() {
    place(lids::error_label, Json{{"x", 0.27}, {"y", 0.355}});
    // A second press of the enterprise tab finds the carousel still there, so neither a second
    // widget nor a second timer is made.
    if (!carousel_) {
        carousel_ = new ImageWithLabel(this);
        carousel_->setObjectName("image_with_label");
        utils_ui::set_widget_attribute(carousel_, "size_hint", Json::array({1, 0.23}));
        utils_ui::set_widget_attribute(carousel_, "pos_hint", Json{{"x", 0}, {"y", 0.12}});
        carousel_->show();
        QPointer<ImageWithLabel> c(carousel_);
        QTimer::singleShot(ImageWithLabel::step_ms(), carousel_, [c] {
            if (c) c->switch_image();
        });
    }
    carousel_->lower();
    place_children();
}

void LoginWindow::drop_carousel() {
    if (carousel_) {
        // Gone from the screen now, not only once the event loop deletes it.
        carousel_->hide();
        carousel_->deleteLater();
    }
    // Cleared at once, although the widget lives until the event loop deletes it; start_carousel
    // can then build a new one straight away.
    carousel_ = nullptr;
    place(lids::error_label, Json{{"x", 0.27}, {"y", 0.205}});
    place_children();
}

// ---- modes ----

void LoginWindow::enterprise_click() {
    // The id typed for the other mode and any message are cleared. Buttons that go out of use are
    // disabled as well as made transparent, since a widget with no opacity could still take a
    // press.
    setProperty("enterprise_mode", true);
    set(lids::ent_btn, "background_color", Json::array({0.7, 0.7, 0.7, 0.4}));
    set(lids::personal_btn, "background_color", Json::array({0.7, 0.7, 0.7, 0}));
    for (const char* b : {lids::google_btn, lids::fb_btn, lids::apple_btn, lids::orvaid_btn}) {
        set(b, "disabled", true);
        set(b, "opacity", 0);
    }
    set(lids::orva_id, "text", "");
    static_cast<QLineEdit*>(widget(lids::orva_id))->setPlaceholderText(kLoginEnterpriseHint);
    for (const char* l : {lids::error_label, lids::signin_label, lids::orvaid_lbl, lids::google_lbl,
                          lids::fb_lbl, lids::apple_lbl}) {
        set(l, "text", "");
    }
    set(lids::qr_btn, "opacity", 0);
    set(lids::qr_btn, "disabled", true);
    set(lids::stroke_otp_btn, "opacity", 0);
    set(lids::stroke_otp_btn, "disabled", true);
    start_carousel();
    select_tab(true);
}

// Undoes enterprise_click and is also the reset that on_leave queues. The ring comes back, while
// the QR, brand and social buttons stay switched off, as arrange leaves them.
void LoginWindow::personal_click() {
    setProperty("enterprise_mode", false);
    set(lids::ent_btn, "background_color", Json::array({0.7, 0.7, 0.7, 0}));
    set(lids::personal_btn, "background_color", Json::array({0.7, 0.7, 0.7, 0.4}));
    set(lids::orva_id, "text", "");
    static_cast<QLineEdit*>(widget(lids::orva_id))->setPlaceholderText(kLoginPersonalHint);
    set(lids::error_label, "text", "");
    drop_carousel();
    for (const char* l : {lids::google_lbl, lids::fb_lbl, lids::apple_lbl, lids::orvaid_lbl}) {
        set(l, "text", "");
    }
    for (const char* b : {lids::orvaid_btn, lids::google_btn, lids::fb_btn, lids::apple_btn}) {
        set(b, "disabled", true);
        set(b, "opacity", 0);
    }
    set(lids::signin_label, "text", "OR");
    set(lids::qr_btn, "opacity", 0);
    set(lids::qr_btn, "disabled", true);
    set(lids::stroke_otp_btn, "opacity", 1);
    set(lids::stroke_otp_btn, "disabled", false);
    select_tab(false);
}

void LoginWindow::select_tab(bool enterprise) {
    utils_ui::look::set_state(widget(lids::ent_btn), "selected", enterprise);
    utils_ui::look::set_state(widget(lids::personal_btn), "selected", !enterprise);
}

// ---- the one-time password ----

void LoginWindow::show_message(const std::string& text) {
    set(lids::error_label, "text", text.empty() ? std::string() : login_message(text));
}

void LoginWindow::reset() { show_message(""); }

// Checks the id on the spot, so a malformed one costs no request, then has the password sent from
// a loader job. On success the password screen gets the id and the mode as they were at the press,
// both captured by value.
void LoginWindow::login_press() {
    const QString typed = static_cast<QLineEdit*>(widget(lids::orva_id))->text();
    const std::string id = typed.toStdString();
    const bool enterprise = enterprise_mode();
    // A browser answer arriving later could otherwise complete a second sign-in beside this one.
    abort_browser_sign_in();
    const LoginIdKind kind = classify_login_id(typed, enterprise);
    const char* invalid =
        enterprise ? "Please enter a valid email" : "Invalid  Orva Number / Email";
    if (kind == LoginIdKind::empty || kind == LoginIdKind::invalid) {
        show_message(invalid);
        return;
    }
    if (kind == LoginIdKind::bad_mobile) {
        show_message("Invalid mobile number");
        return;
    }
    const bool mobile = kind == LoginIdKind::mobile;
    run_with_loader<client::ServiceAnswer>(
        this,
        [id, mobile, enterprise]() -> client::Result<client::ServiceAnswer> {
            if (!client::network_reachable()) {
                return client::Result<client::ServiceAnswer>::failed(kLoginNoNetwork);
            }
            // A mobile number goes in the second argument, an e-mail in the first, and the other
            // stays empty. The mode flag can be a plain false for a mobile, because
            // classify_login_id reports one only outside enterprise mode.
            return mobile ? client::send_login_otp("", id, false)
                          : client::send_login_otp(id, "", enterprise);
        },
        [this, id, mobile, enterprise](client::Result<client::ServiceAnswer> r) {
            if (!r) {
                show_message(r.error() == kLoginNoNetwork ? kLoginNoNetwork : kLoginSendFailed);
                return;
            }
            const auto& a = *r;
            const std::string masked = client::masked_login_id(id);
            if (a.answered && a.status == 204) {
                show_message("");
                llog().info((mobile ? "OTP sent successfully on mobile: "
                                    : "OTP sent successfully on email : ") +
                            masked + " ");
                if (auto* manager = root::running_root()) {
                    manager->push("otpwin", Json{{"login_id", id}, {"enterprise_mode", enterprise}},
                                  "left");
                }
                return;
            }
            const auto failed_line = [&] {
                llog().info("Sending OTP failed for login_id: " + masked + " with status code " +
                            std::to_string(a.status) + " ");
            };
            const std::string code = a.code();
            // For an e-mail, SCLN0321 and the codes of the table get a text from here, except
            // SCLN0195 and SCLN0196, which like an unknown code show the service's message.
            // SCLN0192, for example, gives the Google text, SCLN0195 the escaped a.error(). A
            // mobile gets the service's message whatever the code.
            if (a.answered && a.status == 412) {
                std::optional<std::string> text;
                if (!mobile) {
                    if (code == "SCLN0321") {
                        text = "Maximum login attempts exceeded. Please try again later.";
                    } else if (code != "SCLN0195" && code != "SCLN0196") {
                        text = login_refusal_text(code);
                    }
                }
                // The service's own text shows as text, never as markup.
                if (!text) text = client::escape_markup(a.error());
                // An empty message from the service would clear the line and look like success, so
                // the general failure text stands in.
                show_message(text->empty() ? kLoginSendFailed : *text);
                return;
            }
            if (mobile && a.answered && a.status == 400) {
                failed_line();
                if (code == "SCLN0032") show_message("Please use a registered ORVA number.");
                return;
            }
            failed_line();
            show_message(kLoginSendFailed);
        });
}

// ---- QR, brand ID and pages ----

void LoginWindow::generate_qr_mark() {
    // A browser attempt must not finish while the user turns to the QR code. The QR screen is
    // opened only for a 200 whose body holds a non-empty qrUnique string.
    abort_browser_sign_in();
    run_with_loader<client::ServiceAnswer>(
        this,
        []() -> client::Result<client::ServiceAnswer> {
            if (!client::network_reachable()) {
                return client::Result<client::ServiceAnswer>::failed(kLoginNoNetwork);
            }
            return client::request_qr_id();
        },
        [this](client::Result<client::ServiceAnswer> r) {
            if (!r) {
                show_message(kLoginNoNetwork);
                return;
            }
            show_message("");
            const auto& a = *r;
            if (!a.answered || a.status != 200) {
                show_message("QR code generation failed");
                llog().info("QR Code generated failed with status code " +
                            std::to_string(a.status));
                return;
            }
            // value() may only be called on an object, hence the test before it. A body of another
            // kind, or one without the key, gives null, which the next test turns away.
            const Json id = a.body.is_object() ? a.body.value("qrUnique", Json()) : Json();
            if (!id.is_string() || id.get<std::string>().empty()) {
                llog().error("Exception while generation QR Code, ex=the answer has no qrUnique");
                return;
            }
            // The id is a pending sign-in: it is handed to the QR screen,
            // never logged or written to a file.
            llog().info("QR Code generated successfully");
            set(lids::qr_unique, "text", id.get<std::string>());
            if (auto* manager = root::running_root()) {
                manager->push("qrmark", Json{{"qr_unique", id}}, "left");
            }
        });
}

void LoginWindow::orvaid_press() {
    if (auto* manager = root::running_root()) manager->push("orvaid_login");
}

void LoginWindow::orvacloud_terms_of_service() {
    utils_ui::open_url(
        QString::fromStdString(client::config_text("termofServiceURL").value_or("")));
}

void LoginWindow::orvacloud_private_policy() {
    utils_ui::open_url(
        QString::fromStdString(client::config_text("privacyPolicyURL").value_or("")));
}

// ---- browser sign-in ----

void LoginWindow::abort_browser_sign_in() {
    // With no attempt running the call does nothing, so login_press, on_leave and the destructor
    // can make it without asking first.
    if (poll_.social_login_abort) return;
    llog().info("The browser sign-in was stopped");
    poll_.social_login_abort = true;
    ++attempts_;  // a late answer of the stopped attempt is dropped
    if (poll_.popup) poll_.popup->dismiss();
}

// Opens the popup, gets the sign-in address in the pool, then returns to the UI thread to open it
// in the browser and start the polling. Until poll_ takes the popup over, abort_browser_sign_in
// cannot reach it, so each early exit below dismisses it itself.
void LoginWindow::browser_login(client::Provider provider) {
    const LoginProviderTexts t = provider_texts(provider);
    llog().info(std::string("Login via ") + t.name);
    show_message("");
    QPointer<Popup> popup = open_popup_by_name("SocialLoginPop", Json::object());
    struct Start {
        bool network = false;
        std::string uuid;
        std::optional<std::string> url;
    };
    QPointer<LoginWindow> self(this);
    start_in_pool([self, provider, popup] {
        // Shared ownership keeps the findings alive after the pool job returns, until the queued
        // UI step has read them.
        auto start = std::make_shared<Start>();
        start->network = client::network_reachable();
        if (start->network) {
            start->uuid = client::new_sign_in_id();
            start->url = client::browser_sign_in_url(provider, start->uuid);
        }
        run_on_ui([self, provider, popup, start] {
            if (!self) {
                if (popup) popup->dismiss();
                return;
            }
            const LoginProviderTexts t = provider_texts(provider);
            if (!start->network) {
                self->show_message(kLoginNoNetwork);
                if (popup) popup->dismiss();
                return;
            }
            if (!start->url || !utils_ui::open_url(QString::fromStdString(*start->url))) {
                llog().error(std::string("Exception in ") + t.name +
                             " login: the sign-in page could not be opened ");
                if (popup) popup->dismiss();
                return;
            }
            llog().info(std::string("Social login page for ") + t.name + " loaded");
            // An older attempt is stopped only now that the new page has opened, and before poll_
            // is overwritten, because its popup is reached through poll_.
            self->abort_browser_sign_in();
            auto& p = self->poll_;
            p = Poll{};
            p.social_login_abort = false;
            // A number of its own for each attempt. If attempt 4 is running, the stop above makes
            // attempts_ 5 and this makes it 6, so timers and answers that carry 4 no longer match.
            p.attempt = ++self->attempts_;
            p.provider = provider;
            p.provider_id = client::provider_id(provider);
            p.uuid = start->uuid;
            p.popup = popup;
            llog().info("Monitor social login state for provider id = " + p.provider_id.dump());
            const int attempt = p.attempt;
            // The first round starts after the sum of both waits, in milliseconds. The lambda
            // carries the attempt number, so a stopped or replaced attempt is noticed when the
            // timer fires.
            QTimer::singleShot(self->poll_start_ms + self->poll_first_wait_ms, self.data(),
                               [self, attempt] {
                                   if (self) self->monitor_social_login(attempt);
                               });
            llog().info(std::string("Monitor social login started for ") + t.name + " login");
        });
    });
}

// One round of polling: wait the configured interval, ask in the pool and hand the answer to
// poll_answer, which calls this again if the sign-in is still open. The next request thus goes out
// only after the previous answer, one at a time per attempt.
void LoginWindow::monitor_social_login(int attempt) {
    if (poll_.social_login_abort || attempt != poll_.attempt) return;
    const auto max = client::config_number_value("maxSocialPollingCount");
    // With a limit of 3, the third unsuccessful answer brings count to 3. poll_answer then reports
    // "login failed" itself if this screen is shown and the status is not 412; a 412 without a
    // known text, or an answer while another screen is shown, gets here and ends as a timeout.
    // Without a configured limit this test is skipped.
    if (max && poll_.count == static_cast<int>(*max)) {
        llog().info("Social login timed out");
        const LoginProviderTexts t = provider_texts(poll_.provider);
        end_poll(std::string(t.title) + " login timeout", true);
        return;
    }
    const auto interval = client::config_number_value("socialPollingInterval");
    // Without an interval there is no next round: the attempt ends with no message and the window
    // is not raised.
    if (!interval) {
        llog().exception("Exception occurred while monitoring social login");
        end_poll("", false);
        return;
    }
    QPointer<LoginWindow> self(this);
    // Seconds to milliseconds, so 2.5 becomes 2500.
    QTimer::singleShot(static_cast<int>(*interval * 1000), this, [self, attempt] {
        // Tested again because the attempt may have been stopped or replaced during the wait.
        if (!self || self->poll_.social_login_abort || attempt != self->poll_.attempt) return;
        // Copied on the UI thread, so that the pool job does not read poll_, which this thread may
        // change meanwhile.
        const Json provider = self->poll_.provider_id;
        const std::string uuid = self->poll_.uuid;
        start_in_pool([self, attempt, provider, uuid] {
            auto answer = std::make_shared<client::ServiceAnswer>(
                client::poll_browser_sign_in(provider, uuid));
            run_on_ui([self, attempt, answer] {
                if (self) self->poll_answer(attempt, *answer);
            });
        });
    });
}

void LoginWindow::poll_answer(int attempt, const client::ServiceAnswer& a) {
    // An answer of a stopped or replaced attempt is dropped: a sign-in
    // completes at most once, and only for the attempt that is running.
    if (poll_.social_login_abort || attempt != poll_.attempt) {
        llog().info("A browser sign-in answer came after its attempt ended; dropped");
        return;
    }
    const LoginProviderTexts t = provider_texts(poll_.provider);
    if (!a.answered) {
        llog().exception("Exception occurred while monitoring social login");
        end_poll("", false);
        return;
    }
    if (a.status == 200) {
        if (!a.body.is_object()) {
            llog().exception("Exception occurred while monitoring social login");
            end_poll("", false);
            return;
        }
        Json user_details = a.body;
        user_details["loginMode"] = std::string(to_string(t.mode));
        llog().info("Social login successful for provider id = " + poll_.provider_id.dump());
        // Ends the attempt before the hook runs, so if the hook changes the screen, on_leave finds
        // nothing left to stop.
        end_poll("", true);
        if (auto done = root::host().login_success) {
            done(user_details);
        } else {
            llog().error("No sign-in completion is installed");
        }
        return;
    }
    ++poll_.count;
    llog().info("Social login failed with status code " + std::to_string(a.status) + " ");
    const bool shown = login_current_screen() == lids::kScreen;
    if (shown && a.status == 412) {
        if (!a.body.is_object()) {
            llog().exception("Exception occurred while monitoring social login");
            end_poll("", false);
            return;
        }
        // Only a code from the table is final; another 412 is left to the next round.
        if (auto text = login_refusal_text(a.code())) {
            end_poll(*text, true);
            return;
        }
    }
    const auto max = client::config_number_value("maxSocialPollingCount");
    if (shown && max && poll_.count == static_cast<int>(*max) && a.status != 412) {
        end_poll(std::string(t.title) + " login failed", true);
        return;
    }
    monitor_social_login(attempt);
}

// Ends the running attempt with a reason. Unlike abort_browser_sign_in it has no early exit, so
// its callers check first that the attempt is live. Raising the number makes answers still under
// way stale, and the text is shown only while this screen is the current one.
void LoginWindow::end_poll(const std::string& text, bool raise_window) {
    poll_.social_login_abort = true;
    ++attempts_;
    if (poll_.popup) poll_.popup->dismiss();
    if (!text.empty() && login_current_screen() == lids::kScreen) show_message(text);
    if (raise_window) {
        QPointer<LoginWindow> self(this);
        // The browser may still be in front of the app, so the window is shown and raised after a
        // short delay.
        QTimer::singleShot(300, this, [self] {
            if (self) self->auto_show_window();
        });
    }
}

}  // namespace orvacloud::main
