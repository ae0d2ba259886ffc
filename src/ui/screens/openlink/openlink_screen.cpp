/*
 * Lets the user name a public link, protect it with a password, give it an expiry date, and then
 * copy it or send it by e-mail. Entering the screen loads the account and its profile, and
 * link_gate decides from them which controls are offered. Both buttons run copy_link, which
 * creates the link on first use and updates it afterwards, then hands over to after_link. The link
 * lives in openlink_model(), while visit_ numbers the visits so that a late answer cannot change a
 * later one. Text changes made by code run the validators too, which matters for the order of
 * steps in on_enter and on_leave.
 */
#include "ui/screens/openlink/openlink_screen.h"
#include "ui/kit/look.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>

#include "base/logger.h"
#include "client/client.h"
#include "client/share.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/calendar.h"
#include "ui/kit/markup.h"
#include "ui/kit/ui_utils.h"
#include "ui/kit/window_size.h"
#include "ui/popups/plan_popups.h"
#include "ui/popups/popups.h"
#include "ui/popups/share_pop.h"
#include "ui/screens/openlink/ids.h"
#include "ui/screens/openlink/openlink_model.h"
#include "ui/shell/host.h"

namespace orvacloud::main {

namespace {

namespace ol_ids = openlink_ids;

// Both delays are read when a timer is started, so set_delays_ms affects the next message or
// caption and not one already counting down.
std::atomic<int> g_error_ms{5000};
std::atomic<int> g_copied_ms{3000};

// This text doubles as the value for no expiry: link_expiry_ms compares the label with it, so the
// label must be reset to exactly this string.
const char* kPlaceholderDate = "DD/MM/YY";
const char* kCopyFailed = "Could not copy link, Please try again.";
const char* kUpdateFailed = "Could not update link, Please try again.";
const char* kPasswordNeeded = "Enter a password of 6 to 10 letters or digits";
const char* kBuyFailed = "Something went wrong, Please try again.";

// A missing key, a null or a number gives an empty string instead of an exception, so callers need
// to test just for empty.
std::string link_text_at(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Both bounds are inclusive and count UTF-8 bytes. That equals the character count for the ASCII
// letters and digits the pattern admits, while an accented letter fails the pattern whatever its
// length.
bool link_rule_holds(const std::string& text, std::size_t least, std::size_t most) {
    static const QRegularExpression letters_digits("^[a-zA-Z0-9]*$");
    return !text.empty() && text.size() >= least && text.size() <= most &&
           letters_digits.match(QString::fromStdString(text)).hasMatch();
}

// The plain text of a label that may hold rich text.
std::string link_label_text(const QLabel* label) {
    // Plain text is returned untouched. Markup goes through a text document, because
    // link_expiry_ms could not parse a date with tags around it.
    const QString t = label->text();
    if (!Qt::mightBeRichText(t)) return t.toStdString();
    QTextDocument doc;
    doc.setHtml(t);
    return doc.toPlainText().trimmed().toStdString();
}

void link_opacity(QWidget* w, double value) { utils_ui::set_widget_attribute(w, "opacity", value); }

// A field's caption in the error colour while its input is refused.
void link_refused(QLabel* label, bool refused) {
    utils_ui::look::set_role(label,
                             refused ? utils_ui::look::Role::error : utils_ui::look::Role::heading);
}

QLabel* link_glyph(const QString& text, const char* id, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(id);
    l->setFixedWidth(utils_ui::look::px(18));
    l->setAlignment(Qt::AlignCenter);
    return l;
}

}  // namespace

// Works out what the access area offers from the plan alone, without touching widgets. A personal
// profile with purchase "N" and no family type hides the area. The same profile with family type
// "M" shows it with working controls. Purchase "Y" with neither family nor matching brand id shows
// it disabled, with the premium notice.
LinkGate link_gate(const Json& profile, const Json& oc_ent_info,
                   const std::optional<std::string>& brand_provider_id) {
    // Any value other than JSON null counts as enterprise, even an empty object.
    const bool enterprise = !oc_ent_info.is_null();
    const Json purchase = profile.value("allowStoragePurchase", Json());
    const std::string purchase_text = purchase.is_string() ? purchase.get<std::string>() : "";
    const bool no_purchase = purchase_text == "D" || purchase_text == "d" || purchase_text == "N" ||
                             purchase_text == "n";
    const std::string family_type = link_text_at(profile, "familyMemberType");
    const bool family =
        family_type == "O" || family_type == "o" || family_type == "M" || family_type == "m";
    // Only a provider id that is there on both sides and equal counts.
    const std::string provider = link_text_at(profile, "authProviderId");
    // Without the tests for empty, a profile lacking an id and an empty setting would compare
    // equal and unlock the controls.
    const bool brand_id = !provider.empty() && brand_provider_id && !brand_provider_id->empty() &&
                          provider == *brand_provider_id;
    LinkGate gate;
    gate.access_area_shown = !(enterprise || (no_purchase && !family));
    // This does not depend on the area being shown: an enterprise family member gets true here
    // although the area stays hidden.
    gate.controls_enabled = family || brand_id;
    gate.premium_notice = gate.access_area_shown && !gate.controls_enabled;
    return gate;
}

bool valid_link_name(const std::string& text) { return link_rule_holds(text, 2, 32); }
bool valid_link_password(const std::string& text) { return link_rule_holds(text, 6, 10); }

// Turns the date label into the last second of that day in local time, as milliseconds since the
// epoch. "05 Mar 2030" becomes 5 March 2030, 23:59:59. No value means that copy_link sends no
// expiry at all.
std::optional<long long> link_expiry_ms(const std::string& field_text, const QDate& today) {
    if (field_text == kPlaceholderDate || field_text.find("Invalid Date") != std::string::npos) {
        return std::nullopt;
    }
    // The C locale keeps month names English whatever the system language, so the label must hold
    // text such as "05 Mar 2030". Other formats give an invalid day and count as no expiry.
    const QDate day = QLocale::c().toDate(QString::fromStdString(field_text), "dd MMM yyyy");
    // Today is still accepted, since the link then runs until the end of the day; yesterday is
    // not.
    if (!day.isValid() || day < today) return std::nullopt;
    return QDateTime(day, QTime(23, 59, 59), Qt::LocalTime).toMSecsSinceEpoch();
}

void OpenLink::set_delays_ms(int error_ms, int copied_ms) {
    g_error_ms = error_ms;
    g_copied_ms = copied_ms;
}

// Builds all widgets first and connects their signals last, so the validators and click handlers
// can rely on every member they use. The children belong to this screen or to the access frame,
// and Qt deletes them with it.
OpenLink::OpenLink() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(utils_ui::look::px(16), utils_ui::look::px(12),
                               utils_ui::look::px(16), utils_ui::look::px(12));
    layout->setSpacing(utils_ui::look::px(6));
    link_title = new QLabel(this);
    link_title->setObjectName(ol_ids::link_title);
    link_title->setTextFormat(Qt::PlainText);
    link_title->setWordWrap(true);
    utils_ui::look::set_role(link_title, utils_ui::look::Role::heading);
    utils_ui::look::set_text_size(link_title, 15, true);
    layout->addWidget(link_title);
    auto* name_caption = new QLabel("Link name", this);
    layout->addWidget(name_caption);
    link_name_input = new QLineEdit(this);
    link_name_input->setObjectName(ol_ids::link_name_input);
    // The field takes more than the rule allows: a name of 33 to 64 characters can be typed, and
    // validate_link_input then marks the caption and disables the buttons.
    link_name_input->setMaxLength(64);
    layout->addWidget(link_name_input);
    open_link_content = new QLabel("2 to 32 letters or digits", this);
    open_link_content->setObjectName(ol_ids::open_link_content);
    layout->addWidget(open_link_content);

    access_control_layout = new QFrame(this);
    access_control_layout->setObjectName(ol_ids::access_control_layout);
    utils_ui::look::set_role(access_control_layout, utils_ui::look::Role::card);
    auto* area = new QGridLayout(access_control_layout);
    area->setContentsMargins(utils_ui::look::px(10), utils_ui::look::px(8), utils_ui::look::px(10),
                             utils_ui::look::px(8));
    area->setHorizontalSpacing(utils_ui::look::px(6));
    area->setVerticalSpacing(utils_ui::look::px(4));
    access_control_lbl = new QLabel("Access control", access_control_layout);
    access_control_lbl->setObjectName(ol_ids::access_control_lbl);
    QFont bold = access_control_lbl->font();
    bold.setBold(true);
    access_control_lbl->setFont(bold);
    area->addWidget(access_control_lbl, 0, 0, 1, 3);
    link_password_icon = link_glyph("\u2731", ol_ids::link_password_icon, access_control_layout);
    area->addWidget(link_password_icon, 1, 0);
    link_password_text = new QLabel("Password", access_control_layout);
    link_password_text->setObjectName(ol_ids::link_password_text);
    area->addWidget(link_password_text, 1, 1);
    link_pass_toggle = new QCheckBox(access_control_layout);
    link_pass_toggle->setObjectName(ol_ids::link_pass_toggle);
    link_pass_toggle->setToolTip("Protect the link with a password");
    area->addWidget(link_pass_toggle, 1, 2, Qt::AlignRight);
    link_pass_input = new QLineEdit(access_control_layout);
    link_pass_input->setObjectName(ol_ids::link_pass_input);
    link_pass_input->setEchoMode(QLineEdit::Password);
    link_pass_input->setPlaceholderText("Password");
    // As with the name, 11 to 32 characters can be typed but are refused by the rule of 6 to 10.
    link_pass_input->setMaxLength(32);
    // Matches the unchecked toggle at the start; from then on the toggled signal keeps the two in
    // step.
    link_pass_input->setEnabled(false);
    area->addWidget(link_pass_input, 2, 1, 1, 2);
    link_pass_content = new QLabel("6 to 10 letters or digits", access_control_layout);
    link_pass_content->setObjectName(ol_ids::link_pass_content);
    area->addWidget(link_pass_content, 3, 1, 1, 2);
    link_expiry_icon = link_glyph("\u25F7", ol_ids::link_expiry_icon, access_control_layout);
    area->addWidget(link_expiry_icon, 4, 0);
    link_expiry_text = new QLabel("Expires on", access_control_layout);
    link_expiry_text->setObjectName(ol_ids::link_expiry_text);
    area->addWidget(link_expiry_text, 4, 1, 1, 2);
    link_expiry_date = new QLabel(kPlaceholderDate, access_control_layout);
    link_expiry_date->setObjectName(ol_ids::link_expiry_date);
    auto* date_row = new QHBoxLayout();
    date_row->addWidget(link_expiry_date, 1);
    openlink_date_button = new QPushButton("Change", access_control_layout);
    openlink_date_button->setObjectName(ol_ids::openlink_date_button);
    openlink_date_button->setCursor(Qt::PointingHandCursor);
    utils_ui::look::set_role(openlink_date_button, utils_ui::look::Role::link);
    date_row->addWidget(openlink_date_button);
    area->addLayout(date_row, 5, 1, 1, 2);
    // The middle column takes the spare width, which keeps the glyphs at the left edge and the
    // toggle at the right.
    area->setColumnStretch(1, 1);
    layout->addWidget(access_control_layout);

    openlink_buystorage = new QLabel(this);
    openlink_buystorage->setObjectName(ol_ids::openlink_buystorage);
    openlink_buystorage->setTextFormat(Qt::RichText);
    openlink_buystorage->setWordWrap(true);
    layout->addWidget(openlink_buystorage);
    share_error_lbl = new QLabel(this);
    share_error_lbl->setObjectName(ol_ids::share_error_lbl);
    share_error_lbl->setTextFormat(Qt::PlainText);
    share_error_lbl->setWordWrap(true);
    link_refused(share_error_lbl, true);
    layout->addWidget(share_error_lbl);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(utils_ui::look::px(8));
    send_email_btn = new QPushButton("E-mail", this);
    send_email_btn->setObjectName(ol_ids::send_email_btn);
    send_email_btn->setCursor(Qt::PointingHandCursor);
    utils_ui::look::set_role(send_email_btn, utils_ui::look::Role::secondary);
    buttons->addWidget(send_email_btn, 1);
    copy_link_btn = new QPushButton("Copy Link", this);
    copy_link_btn->setObjectName(ol_ids::copy_link_btn);
    copy_link_btn->setCursor(Qt::PointingHandCursor);
    utils_ui::look::set_role(copy_link_btn, utils_ui::look::Role::primary);
    buttons->addWidget(copy_link_btn, 1);
    layout->addLayout(buttons);

    error_timer_ = new QTimer(this);
    error_timer_->setSingleShot(true);
    QObject::connect(error_timer_, &QTimer::timeout, this, [this] { clear_error_label(); });
    // textChanged also fires for setText and clear, unlike textEdited, so filling in the default
    // name or clearing the password runs these handlers as well.
    QObject::connect(link_name_input, &QLineEdit::textChanged, this,
                     [this] { validate_link_input(); });
    QObject::connect(link_pass_input, &QLineEdit::textChanged, this,
                     [this] { validate_password_input(); });
    QObject::connect(link_pass_toggle, &QCheckBox::toggled, this,
                     [this](bool on) { link_pass_input->setEnabled(on); });
    // The two buttons differ just in this flag: true ends in the clipboard, false in the e-mail
    // popup.
    QObject::connect(copy_link_btn, &QPushButton::clicked, this, [this] { copy_link(true); });
    QObject::connect(send_email_btn, &QPushButton::clicked, this, [this] { copy_link(false); });
    QObject::connect(openlink_date_button, &QPushButton::clicked, this,
                     [this] { show_calendar(); });
    QObject::connect(openlink_buystorage, &QLabel::linkActivated, this,
                     [this](const QString&) { call_buy_manage_storage("Buy Storage."); });
}

void OpenLink::on_pre_enter() { utils_ui::place_window_for("openlink", this); }

void OpenLink::set_buttons(bool enabled) {
    for (QPushButton* b : {copy_link_btn, send_email_btn}) {
        b->setEnabled(enabled);
        link_opacity(b, enabled ? 1.0 : 0.8);
    }
}

// Starts a visit: takes the item from the arguments, keeps the buttons off, then loads user and
// profile and sets up the controls in the answer. If loading fails, the buttons stay disabled and
// the error stays on the label, as no timer is started for it.
void OpenLink::on_enter() {
    const int visit = ++visit_;
    auto& model = openlink_model();
    const Json& a = args();
    // The item may come wrapped under "obj_details" or be the arguments themselves.
    model.obj_details = a.contains("obj_details") ? a["obj_details"] : a;
    // copy_link calls value() on this item, which throws on anything but an object, so other types
    // are replaced by an empty one.
    if (!model.obj_details.is_object()) model.obj_details = Json::object();
    link_title->setText(QString::fromStdString(
        "Public link for \u201C" + link_text_at(model.obj_details, "objectName") + "\u201D"));
    share_error_lbl->clear();
    set_buttons(false);
    struct Entry {
        client::ShareUser user;
        Json profile;
    };
    // The work function captures nothing and touches no widget; the results reach the screen
    // through the answer function. The first failed request ends the work, so the profile is not
    // asked for without a user.
    run_with_loader<Entry>(
        this,
        []() -> client::Result<Entry> {
            auto user = client::share_user();
            if (!user) return client::Result<Entry>::failed(user.error());
            auto profile = client::link_profile();
            if (!profile) return client::Result<Entry>::failed(profile.error());
            return Entry{*user, *profile};
        },
        [this, visit](client::Result<Entry> entry) {
            // Leaving and entering both raise visit_. A request started in visit 1 that answers
            // after leaving (2) and entering again (3) still carries 1 and is dropped.
            if (visit != visit_) return;
            if (!entry) {
                // Without the account the plan is unknown: nothing is offered.
                share_error_lbl->setText(QString::fromStdString(entry.error()));
                return;
            }
            const LinkGate gate = link_gate(entry->profile, entry->user.oc_ent_info,
                                            client::config_text("orvaIdAuthProviderId"));
            set_buttons(true);
            link_opacity(access_control_layout, gate.access_area_shown ? 1.0 : 0.0);
            link_opacity(access_control_lbl, gate.access_area_shown ? 1.0 : 0.0);
            // Opacity alone would leave a gap; hiding the frame also gives its room in the layout
            // back.
            access_control_layout->setVisible(gate.access_area_shown);
            if (gate.premium_notice) {
                utils_ui::set_widget_attribute(
                    openlink_buystorage, "text",
                    "Available for premium users only. [ref=buy][b][u][color=#0C5273]Buy "
                    "Storage.[/color][/u][/b][/ref]");
            } else {
                openlink_buystorage->clear();
            }
            const QDateTime now = QDateTime::currentDateTime();
            // The default name is the current time as 12 digits, so 5 March 2030, 14:07:09 gives
            // "050330140709". That is within the 2 to 32 allowed, so the validator run by setText
            // leaves the buttons enabled.
            dt_string = now.toString("ddMMyyHHmmss").toStdString();
            link_name_input->setText(QString::fromStdString(dt_string));
            const bool on = gate.controls_enabled;
            openlink_date_button->setEnabled(on);
            link_opacity(openlink_date_button, on ? 1.0 : 0.4);
            link_opacity(link_expiry_icon, on ? 1.0 : 0.4);
            link_opacity(link_expiry_text, on ? 1.0 : 0.5);
            link_opacity(link_expiry_date, on ? 1.0 : 0.5);
            link_opacity(link_password_icon, on ? 1.0 : 0.4);
            link_opacity(link_password_text, on ? 1.0 : 0.5);
            link_opacity(link_pass_toggle, on ? 1.0 : 0.4);
            link_pass_toggle->setEnabled(on);
            // With the controls off the label keeps its placeholder, and the link is created
            // without an expiry. Otherwise six months ahead is proposed, and addMonths falls back
            // to the last day of a shorter month: 31 August gives 28 or 29 February.
            if (on) {
                link_expiry_date->setText(
                    QString::fromStdString(utils_ui::format_day(now.date().addMonths(6))));
            }
        });
}

// Ends the visit and returns the inputs to their starting state. The number is raised first, so
// answers still under way are dropped, and forgetting the link makes the next visit create its
// own.
void OpenLink::on_leave() {
    ++visit_;
    openlink_model().leave();
    share_error_lbl->clear();
    // A countdown left running could wipe a message shown in the next visit.
    error_timer_->stop();
    link_pass_toggle->setChecked(false);
    // Clearing a typed password runs validate_password_input with empty text, which disables the
    // buttons; the next successful on_enter enables them again.
    link_pass_input->clear();
    link_expiry_date->setText(kPlaceholderDate);
}

// Besides judging the name, each change forgets the link already made. The name is sent when a
// link is created and not when it is updated, so a renamed link has to be a new one.
void OpenLink::validate_link_input() {
    const bool ok = valid_link_name(link_name_input->text().toStdString());
    link_refused(open_link_content, !ok);
    set_buttons(ok);
    openlink_model().share_key.clear();
}

void OpenLink::validate_password_input() {
    const std::string text = link_pass_input->text().toStdString();
    const bool ok = valid_link_password(text);
    link_refused(link_pass_content, !ok);
    link_opacity(link_pass_content, ok ? 0.4 : 1.0);
    // A refused text leaves the last valid password in the model. copy_link does not rely on that
    // copy and reads the field again.
    if (ok) openlink_model().password = text;
    set_buttons(ok);
}

// Starting the timer again restarts it, so a second error gets its full time instead of being
// cleared by the first one's countdown.
void OpenLink::show_error(const std::string& text) {
    share_error_lbl->setText(QString::fromStdString(text));
    error_timer_->start(g_error_ms.load());
}

void OpenLink::clear_error_label() { share_error_lbl->clear(); }

// The caption doubles as the state: "Copied" disables the button and any other text enables it.
void OpenLink::clicked_anim(const std::string& text) {
    copy_link_btn->setEnabled(text != "Copied");
    copy_link_btn->setText(QString::fromStdString(text));
}

void OpenLink::show_calendar() {
    // Each click makes a new popup, which frees itself on closing. It is given the date label, and
    // copy_link later reads the expiry from that label's text.
    date_picker = new utils_ui::CalendarPopup(root::running_root(), root::main_window());
    date_picker->setAttribute(Qt::WA_DeleteOnClose);
    date_picker->resize(static_cast<int>(width() * 0.7), static_cast<int>(height() * 0.7));
    date_picker->open(link_expiry_date);
}

// Checks the input, then takes one of three ways: create a link when none is stored, update the
// stored one when there is something to send, or go straight to after_link. Failures show a
// message and leave the stored link as it was.
void OpenLink::copy_link(bool copy_to_clipboard) {
    auto& model = openlink_model();
    share_error_lbl->clear();
    const auto expiry = link_expiry_ms(link_label_text(link_expiry_date), QDate::currentDate());
    std::optional<std::string> password;
    // This check comes before any request, so a refused password neither creates nor changes a
    // link. With the toggle off, text left in the field is ignored.
    if (link_pass_toggle->isChecked()) {
        // A password switched on must be one that passes the rule now.
        const std::string typed = link_pass_input->text().toStdString();
        if (!valid_link_password(typed)) {
            show_error(kPasswordNeeded);
            return;
        }
        password = typed;
    }
    const int visit = visit_;
    if (model.share_key.empty()) {
        Json link_data = Json::object();
        link_data["objects"] =
            Json::array({Json{{"objectKey", model.obj_details.value("objectKey", Json(""))}}});
        link_data["shareName"] = link_name_input->text().toStdString();
        link_data["shareType"] = "L";
        if (password) {
            link_data["password"] = *password;
            client::record_event("User_LinkPassword_Set");
        }
        if (expiry) link_data["expiryDate"] = *expiry;
        // Captured now because the toggle may have moved by the time the answer comes; the model
        // must record what was sent.
        const bool with_password = password.has_value();
        run_with_loader<std::string>(
            this, [link_data] { return client::create_link(link_data); },
            [this, visit, copy_to_clipboard, with_password](client::Result<std::string> url) {
                if (visit != visit_) return;
                if (!url) {
                    show_error(kCopyFailed);
                    return;
                }
                // Stored after success only, so a failed attempt leaves the key empty and the next
                // click tries to create again.
                openlink_model().share_key = *url;
                openlink_model().link_has_password = with_password;
                after_link(copy_to_clipboard);
            });
        return;
    }
    // The link is a bearer secret: the log tells that one exists, never which.
    logger::logger().info("Existing Share Key- (the link's key is not logged)");
    // Collects just what has to be sent. With a protected link, the toggle off and no date, it
    // holds isChangePassword alone, with no password beside it. With an unprotected link and no
    // date it stays empty, and no request is made.
    Json update = Json::object();
    if (password) {
        update["password"] = *password;
        update["isChangePassword"] = "true";
    } else if (model.link_has_password) {
        // The password was switched off after the link was made.
        update["isChangePassword"] = "true";
    }
    // A valid date is sent on every update, changed or not, so copying the same link twice with a
    // date shown still makes a request.
    if (expiry) {
        update["expiryDate"] = *expiry;
        update["isSetExpiry"] = "true";
    }
    if (update.empty()) {
        after_link(copy_to_clipboard);
        return;
    }
    // The model holds the link's address as create_link returned it, whereas the update needs the
    // key taken from it.
    const std::string key = share_key_of(model.share_key);
    const bool with_password = password.has_value();
    run_with_loader<client::Done>(
        this, [key, update] { return client::update_link(key, update); },
        [this, visit, copy_to_clipboard, with_password](client::Result<client::Done> done) {
            if (visit != visit_) return;
            if (!done) {
                show_error(kUpdateFailed);
                return;
            }
            // After a password is switched off this becomes false, so the next copy does not ask
            // for its removal again.
            openlink_model().link_has_password = with_password;
            after_link(copy_to_clipboard);
        });
}

// Final step for new, updated and unchanged links alike. Copying fills the clipboard and returns;
// otherwise the e-mail popup opens, provided there is a link.
void OpenLink::after_link(bool copy_to_clipboard) {
    const std::string share_key = openlink_model().share_key;
    if (copy_to_clipboard && !share_key.empty()) {
        client::record_event("User_PublicLink_Copied");
        QGuiApplication::clipboard()->setText(QString::fromStdString(share_key));
        // The caption changes on the next turn of the event loop and changes back after
        // g_copied_ms, 3000 by default. Passing this as context cancels both calls if the screen
        // is destroyed first.
        QTimer::singleShot(0, this, [this] { clicked_anim("Copied"); });
        QTimer::singleShot(g_copied_ms.load(), this, [this] { clicked_anim("Copy Link"); });
        logger::logger().info("Link copied successfully to Clipboard");
        return;
    }
    logger::logger().info("Link not to be copied to Clipboard");
    client::record_event("User_ShareFrame_Open");
    // The popup gets no arguments; the link stays available in openlink_model().
    if (!copy_to_clipboard && !share_key.empty()) open_popup_by_name("SharePop", Json::object());
}

void OpenLink::call_buy_manage_storage(const std::string& storage_details_title) {
    logger::logger().info("Buy/Manage Storage");
    // The plan name for the event comes from the title: "Buy Storage." gives BuyPlan, and a title
    // without "Buy" gives ChangePlan.
    const std::string plan =
        storage_details_title.find("Buy") != std::string::npos ? "BuyPlan" : "ChangePlan";
    const int visit = visit_;
    run_with_loader<std::string>(
        this, [] { return client::self_care_page(); },
        [this, visit, plan](client::Result<std::string> page) {
            // The page opens even if the user has left the screen meanwhile, but a failure is
            // shown just in the visit that asked. The event is recorded in both cases, and an
            // exception is logged here instead of leaving the callback.
            try {
                if (page) {
                    open_self_care_page(*page);
                } else if (visit == visit_) {
                    show_error(kBuyFailed);
                }
                client::record_event("User_Storage_BuyClicked", Json{{"Plan", plan}}, false);
            } catch (const std::exception& e) {
                logger::logger().exception(
                    std::string("Exception occurred while buy_manage_storage: ") + e.what());
            }
        });
}

}  // namespace orvacloud::main
