/*
 * Runs the private share screen on top of the shared PeerShareModel. Entering clears the controls
 * and asks the service for the user and the members; the answer fills the model, and the list is
 * drawn from it. Typed addresses, role menus and remove buttons change the model first and then
 * have the widgets redrawn, and a save sends the model's change records in one call. Calls to the
 * service take a copy of visit_ and compare it when the answer comes, so an answer that arrives
 * after the screen was left changes nothing.
 */
#include "ui/screens/peershare/peershare_screen.h"
#include "ui/kit/look.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "base/common.h"
#include "base/logger.h"
#include "client/client.h"
#include "client/share.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/markup.h"
#include "ui/kit/ui_utils.h"
#include "ui/kit/window_size.h"
#include "ui/popups/popups.h"
#include "ui/screens/peershare/ids.h"
#include "ui/screens/peershare/peershare_model.h"
#include "ui/shell/host.h"

namespace orvacloud::main {

namespace {

namespace ps_ids = peershare_ids;

const char* kShareHint = "Press enter to add email";
const char* kShareNotAddress = "Enter valid email id";
const char* kShareNotInDirectory = "Enter valid enterprise user email";
// Opening colour tags of the notices' markup.
const char* kShareRed = "[color=#EB3224]";
// Only the opening tag is kept here because show_notice appends the closing one.
const char* kShareBlack = "[color=#000000]";

std::string share_resource(const char* relative) {
    return (client::resource_dir() / relative).string();
}

// Absent, null and non-string values all come back empty, so callers need to test only for an
// empty string.
std::string share_text_at(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Any role but "V" reads as "Can Edit", which matches load_members_data storing the other roles as
// "E".
std::string role_caption(const std::string& role) { return role == "V" ? "Can View" : "Can Edit"; }

// The member's picture, or a disc with the first letter of its name where
// the picture cannot be read.
QPixmap member_picture_of(const MemberRow& row, int size) {
    // An empty or unreadable path gives a null pixmap, and that is what leads to the drawn disc.
    QPixmap loaded(QString::fromStdString(row.member_pic_path));
    if (!loaded.isNull()) {
        // The shape is kept, so a picture of 100 by 50 at size 28 becomes 28 by 14 and does not
        // fill the square.
        return loaded.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    QPixmap disc(size, size);
    // A new pixmap starts with undefined content; without this fill the corners around the disc
    // would show it.
    disc.fill(Qt::transparent);
    QPainter p(&disc);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(utils_ui::look::kNavy);
    p.setPen(Qt::NoPen);
    p.drawEllipse(0, 0, size, size);
    p.setPen(utils_ui::look::kOnBlue);
    QFont f = p.font();
    f.setPixelSize(size / 2);
    f.setBold(true);
    p.setFont(f);
    const QString name = QString::fromStdString(row.member_name).trimmed();
    p.drawText(disc.rect(), Qt::AlignCenter, name.isEmpty() ? "?" : name.left(1).toUpper());
    return disc;
}

}  // namespace

// Works out the name in three steps: e-mail if a name part is missing, the full name if it is
// short enough, else a cut one. "Maximiliana Featherstonehaugh" has 29 characters, so its first 16
// are kept and it becomes "Maximiliana feat...". A name of exactly 24 characters stays as it is.
std::string owner_display_name(const std::optional<std::string>& first,
                               const std::optional<std::string>& last,
                               const std::optional<std::string>& email) {
    // Only an unset value counts as missing; a first or last name that is set but empty still goes
    // into the joined name.
    if (!first || !last) return email.value_or("");
    QString name = QString::fromStdString(*first + " " + *last);
    // Counting and cutting by code point keeps a character outside the basic plane from being
    // split in half.
    const std::u32string points = name.toStdU32String();
    if (points.size() > 24) {
        const QString cut = QString::fromStdU32String(points.substr(0, 16));
        name = cut.left(1).toUpper() + cut.mid(1).toLower() + "...";
    }
    return name.toStdString();
}

bool is_share_address(const std::string& text) {
    static const QRegularExpression pattern(
        "^\\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,7}\\b$");
    return pattern.match(QString::fromStdString(text)).hasMatch();
}

// ---- a row ----

Share_for_Recycle::Share_for_Recycle(const MemberRow& row, QWidget* parent) : QWidget(parent) {
    setObjectName(ps_ids::Share_for_Recycle);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(utils_ui::look::px(6), utils_ui::look::px(3), utils_ui::look::px(4),
                               utils_ui::look::px(3));
    layout->setSpacing(utils_ui::look::px(8));
    member_pic = new QLabel(this);
    member_pic->setObjectName(ps_ids::member_pic);
    member_pic->setPixmap(member_picture_of(row, utils_ui::look::px(28)));
    // The fixed size keeps the names lined up when a scaled picture is narrower than the square.
    member_pic->setFixedSize(utils_ui::look::px(28), utils_ui::look::px(28));
    layout->addWidget(member_pic);
    // The name above its role: both fit however narrow the window is.
    auto* text = new QVBoxLayout();
    text->setSpacing(0);
    member_name = new QLabel(this);
    member_name->setObjectName(ps_ids::member_name);
    // Names come from outside the program, so plain text keeps any markup in them from being
    // interpreted.
    member_name->setTextFormat(Qt::PlainText);
    member_name->setText(QString::fromStdString(row.member_name));
    // The tooltip gives the address, which tells apart two members who show the same name.
    member_name->setToolTip(QString::fromStdString(row.recipient_id));
    // With the width ignored, a long name is clipped instead of widening the row.
    member_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    text->addWidget(member_name);
    role_button = new QPushButton(QString::fromStdString(role_caption(row.role)), this);
    role_button->setObjectName(ps_ids::role_button);
    role_button->setCursor(Qt::PointingHandCursor);
    utils_ui::look::set_role(role_button, utils_ui::look::Role::link);
    text->addWidget(role_button, 0, Qt::AlignLeft);
    layout->addLayout(text, 1);
    remove_button = new QPushButton("\u2715", this);
    remove_button->setObjectName(ps_ids::remove_button);
    utils_ui::look::set_role(remove_button, utils_ui::look::Role::icon);
    remove_button->setToolTip("Remove");
    remove_button->setFixedWidth(utils_ui::look::px(24));
    remove_button->setCursor(Qt::PointingHandCursor);
    layout->addWidget(remove_button);
}

// ---- the screen ----

PeerShare::PeerShare() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(utils_ui::look::px(16), utils_ui::look::px(12),
                               utils_ui::look::px(16), utils_ui::look::px(12));
    layout->setSpacing(utils_ui::look::px(6));
    share_title = new QLabel(this);
    share_title->setObjectName(ps_ids::share_title);
    utils_ui::look::set_role(share_title, utils_ui::look::Role::heading);
    utils_ui::look::set_text_size(share_title, 15, true);

    // The title contains the item's name, which must appear literally even if it looks like
    // markup.
    share_title->setTextFormat(Qt::PlainText);
    share_title->setWordWrap(true);
    layout->addWidget(share_title);
    owned_by_sharelabel = new QLabel(this);
    owned_by_sharelabel->setObjectName(ps_ids::owned_by_sharelabel);
    owned_by_sharelabel->setTextFormat(Qt::PlainText);
    owned_by_sharelabel->setWordWrap(true);
    layout->addWidget(owned_by_sharelabel);
    textfield = new QLineEdit(this);
    textfield->setObjectName(ps_ids::textfield);
    textfield->setPlaceholderText("Add people by e-mail address");
    // The filter sees keys before the field does, which lets space, comma and semicolon finish an
    // address instead of being typed into it.
    textfield->installEventFilter(this);
    layout->addWidget(textfield);
    share_error_label = new QLabel(this);
    share_error_label->setObjectName(ps_ids::share_error_label);
    // Notices carry colour and font changes, so this label takes rich text while the other labels
    // stay plain.
    share_error_label->setTextFormat(Qt::RichText);
    // The reserved height keeps the widgets below from jumping when a one-line notice comes and
    // goes.
    share_error_label->setMinimumHeight(16);
    share_error_label->setWordWrap(true);
    layout->addWidget(share_error_label);
    share_label = new QLabel(this);
    share_label->setObjectName(ps_ids::share_label);
    share_label->setTextFormat(Qt::PlainText);
    share_label->setWordWrap(true);
    layout->addWidget(share_label);
    rv_ShareView = new QListWidget(this);
    rv_ShareView->setObjectName(ps_ids::rv_ShareView);
    rv_ShareView->setSelectionMode(QAbstractItemView::NoSelection);
    rv_ShareView->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(rv_ShareView, 1);
    share_message = new QPlainTextEdit(this);
    share_message->setObjectName(ps_ids::share_message);
    share_message->setPlaceholderText("Add a message (optional)");
    share_message->setFixedHeight(utils_ui::look::px(48));
    layout->addWidget(share_message);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    share_save_button = new QPushButton("Save", this);
    share_save_button->setObjectName(ps_ids::share_save_button);
    utils_ui::look::set_role(share_save_button, utils_ui::look::Role::primary);
    share_save_button->setCursor(Qt::PointingHandCursor);
    QObject::connect(share_save_button, &QPushButton::clicked, this, [this] { on_save(); });
    buttons->addWidget(share_save_button);
    layout->addLayout(buttons);
}

void PeerShare::on_pre_enter() { utils_ui::place_window_for("peershare", this); }

void PeerShare::on_enter() {
    // The new number also drops answers still on their way from before this visit.
    ++visit_;
    auto& model = peershare_model();
    const Json& a = args();
    // The record may come wrapped in "obj_details" or be the args themselves.
    model.obj_details = a.contains("obj_details") ? a["obj_details"] : a;
    // Later code reads this by key, and Json::value throws on anything but an object, so other
    // kinds are replaced by an empty one.
    if (!model.obj_details.is_object()) model.obj_details = Json::object();
    const std::string name = share_text_at(model.obj_details, "objectName");
    share_title->setText(QString::fromStdString("Share \u201C" + name + "\u201D"));
    owned_by_sharelabel->clear();
    share_error_label->clear();
    share_label->clear();
    user_known_ = false;
    oc_ent_info_ = nullptr;
    // Addresses cannot be checked before the user's enterprise information is known, so the field
    // stays disabled until load_members_data succeeds.
    textfield->setEnabled(false);
    set_save_button();
    refresh_from_data();
    load_members_data();
}

// Fetches user and members in one background step and applies both on return. A failed user call
// fails the whole load, while a failed members call still lets the owner line and the address
// field work.
void PeerShare::load_members_data() {
    const int visit = visit_;
    // The key is copied so that the background step does not read the model, which belongs to the
    // UI thread.
    const std::string share_key = share_text_at(peershare_model().obj_details, "shareKey");
    struct Entry {
        client::ShareUser user;
        // Unset means that the members were not asked for or that the call failed; an empty list
        // is a real answer.
        std::optional<std::vector<Json>> members;
    };
    run_with_loader<Entry>(
        this,
        [share_key]() -> client::Result<Entry> {
            auto user = client::share_user();
            if (!user) return client::Result<Entry>::failed(user.error());
            Entry entry{*user, std::nullopt};
            if (!share_key.empty()) {
                auto members = client::share_members(share_key);
                if (members) entry.members = *members;
            }
            return entry;
        },
        [this, visit, share_key](client::Result<Entry> entry) {
            if (visit != visit_) return;
            if (!entry) {
                show_notice(kShareRed, entry.error());
                // Returning here leaves the address field disabled and user_known_ false, so
                // nothing can be added in this visit.
                return;
            }
            user_known_ = true;
            oc_ent_info_ = entry->user.oc_ent_info;
            textfield->setEnabled(true);
            owned_by_sharelabel->setText(QString::fromStdString(
                "Owned by " + owner_display_name(entry->user.first_name, entry->user.last_name,
                                                 entry->user.email)));
            auto& model = peershare_model();
            // An item without a share key has no share yet, so no members were requested.
            if (share_key.empty()) {
                share_label->setText("Not Shared Yet");
                refresh_from_data();
                return;
            }
            if (!entry->members) return;  // the members call failed: nothing more to show
            const std::string default_pic = share_resource("uix/member_default_pic.png");
            for (const auto& m : *entry->members) {
                const std::string role = share_text_at(m, "recipientRole");
                // The owner already has a line of its own, and a record without a role has nothing
                // to show, so neither becomes a row or is counted.
                if (role.empty() || role == "O") continue;
                MemberRow row;
                const std::string first = share_text_at(m, "firstName");
                row.recipient_id = share_text_at(m, "recipientId");
                row.recipient_key = share_text_at(m, "recipientKey");
                // Without a first name the address is shown, even if a last name is present.
                row.member_name =
                    first.empty() ? row.recipient_id : first + " " + share_text_at(m, "lastName");
                // The model knows two roles only, so everything that is not "V" becomes "E".
                row.role = role == "V" ? "V" : "E";
                row.member_pic_path =
                    m["picture"].is_string() ? m["picture"].get<std::string>() : default_pic;
                model.share_data.push_back(std::move(row));
            }
            refresh_from_data();
            set_count();
        });
}

void PeerShare::on_leave() {
    // Raising the number here makes the answers to calls still running fail their visit check.
    ++visit_;
    // Unsaved changes are dropped with the model, so the next visit starts with no rows and no
    // records.
    peershare_model().reset();
    client::remove_share_pictures();
    textfield->clear();
    share_message->clear();
}

// Rebuilds every row instead of patching single ones, so callers change the model first and must
// not keep pointers to row widgets across this call.
void PeerShare::refresh_from_data() {
    rv_ShareView->clear();
    for (const auto& row : peershare_model().share_data) {
        auto* item = new QListWidgetItem(rv_ShareView);
        auto* widget = new Share_for_Recycle(row, rv_ShareView);
        item->setSizeHint(QSize(0, utils_ui::look::list_row_height(widget, 44)));
        rv_ShareView->setItemWidget(item, widget);
        // The handlers keep the id by value because references into share_data do not outlive a
        // change of the list.
        const std::string id = row.id();
        // Removal waits for the next turn of the event loop: it rebuilds the list, which would
        // otherwise destroy this button while its own click is still being handled.
        QObject::connect(widget->remove_button, &QPushButton::clicked, this, [this, id] {
            QTimer::singleShot(0, this, [this, id] { remove_content(id); });
        });
        // The menu is a child of the button, so it goes away with the row.
        auto* menu = new QMenu(widget->role_button);
        for (const char* caption : {"Can View", "Can Edit"}) {
            QObject::connect(menu->addAction(caption), &QAction::triggered, this,
                             [this, id, caption] { update_text(caption, id); });
        }
        widget->role_button->setMenu(menu);
    }
}

// Counts the rows shown, including recipients added here and not saved yet.
void PeerShare::set_count() {
    share_label->setText(QString::fromStdString(fill(
        "Manage access ({} people added)", {std::to_string(peershare_model().share_data.size())})));
}

void PeerShare::set_save_button() {
    // Changes can cancel out: adding an address and removing it again leaves no record, and the
    // button is disabled once more.
    const bool pending = !peershare_model().share_recipient_data.empty();
    share_save_button->setEnabled(pending);
    utils_ui::set_widget_attribute(share_save_button, "opacity", pending ? 1.0 : 0.9);
}

// The colour tag is joined to the template first; the font path and the text then fill the two {}
// places in that order.
void PeerShare::show_notice(const char* colour_tag, const std::string& text) {
    const std::string font = share_resource("fonts/Vek-icofont.ttf");
    utils_ui::set_widget_attribute(
        share_error_label, "text",
        utils_ui::markup_fill(std::string(colour_tag) + "[font={}]\xC9\x92 [/font]{}[/color]",
                              {font, text}));
}

// Losing the focus wipes whatever notice is shown, errors included, so code that shows an error
// must give up the focus first.
void PeerShare::on_focus(bool value) {
    if (value) {
        show_notice(kShareBlack, kShareHint);
    } else {
        share_error_label->clear();
    }
}

bool PeerShare::eventFilter(QObject* watched, QEvent* event) {
    if (watched == textfield) {
        // Focus events are only watched here; they still go on to the field.
        if (event->type() == QEvent::FocusIn) on_focus(true);
        if (event->type() == QEvent::FocusOut) on_focus(false);
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            // Zero marks a key of no interest; the others are character codes, as validate_input
            // expects.
            int code = 0;
            if (key == Qt::Key_Return || key == Qt::Key_Enter) code = 13;
            if (key == Qt::Key_Space) code = 32;
            if (key == Qt::Key_Comma) code = 44;
            if (key == Qt::Key_Semicolon) code = 59;
            // Returning true swallows the key, so a comma that finishes an address is not typed,
            // and Enter does not travel on to keyPressEvent to be checked twice.
            if (code != 0 && validate_input(code).has_value()) return true;
            if (code == 13) return true;
        }
    }
    return root::Screen::eventFilter(watched, event);
}

// Handles an Enter that the focused widget left unused; validate_input accepts 13 without focus in
// the address field.
void PeerShare::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        validate_input(13);
        return;
    }
    root::Screen::keyPressEvent(event);
}

// The result tells how the key was handled, not whether an address was added: nullopt leaves the
// key to the field, true means it was dealt with here, and false means a directory lookup was
// started whose answer comes later.
std::optional<bool> PeerShare::validate_input(int key) {
    const bool focused = textfield->hasFocus();
    if (!(key == 13 || (focused && (key == 32 || key == 59 || key == 44)))) return std::nullopt;
    // The key is taken but nothing is checked, because it is not yet known which rule applies to
    // this user.
    if (!user_known_) return true;
    const std::string text = textfield->text().toStdString();
    if (text.empty()) return true;
    if (!is_share_address(text)) {
        // clearFocus triggers on_focus(false), which clears the notice, so it has to run before
        // show_notice or the error would vanish at once.
        textfield->clearFocus();
        show_notice(kShareRed, kShareNotAddress);
        return true;
    }
    const bool enterprise = !oc_ent_info_.is_null();
    const std::string ext = enterprise ? share_text_at(oc_ent_info_, "isAllowExtPeerShare") : "";
    // Only "y" or "Y" lets an enterprise user add outside addresses; a missing flag reads as empty
    // and leads to the directory check. Users without enterprise information skip it.
    if (enterprise && ext != "y" && ext != "Y") {
        // The directory answers off the UI thread; the address is added
        // once it is known there.
        textfield->clearFocus();
        const int visit = visit_;
        run_with_loader<bool>(
            this, [text] { return client::directory_has(text); },
            [this, visit, text](client::Result<bool> found) {
                if (visit != visit_) return;
                if (!found) {
                    show_notice(kShareRed, found.error());
                } else if (!*found) {
                    show_notice(kShareRed, kShareNotInDirectory);
                } else if (textfield->text().toStdString() == text) {
                    // The address is added only while the field still holds the text that was
                    // looked up; if it has changed, the answer is dropped without a notice.
                    add_address(text);
                }
            });
        return false;
    }
    textfield->clearFocus();
    add_address(text);
    return true;
}

void PeerShare::add_address(const std::string& text) {
    auto& model = peershare_model();
    const auto added =
        model.add_recipient(text, share_resource("uix/member_default_pic_small.png"));
    // The field is emptied for an address already listed too, although nothing else happens then.
    textfield->clear();
    if (added == PeerShareModel::Added::listed) return;
    // A member brought back after a removal is not reported as a new one.
    if (added == PeerShareModel::Added::added) client::record_event("User_AddPeople_Peershare");
    refresh_from_data();
    set_count();
    set_save_button();
}

void PeerShare::update_text(const std::string& caption, const std::string& row_id) {
    auto& model = peershare_model();
    // Any caption other than "Can View" sets "E", so the menu captions in refresh_from_data must
    // keep this exact text.
    if (model.change_role(row_id, caption == "Can View" ? "V" : "E")) {
        client::record_event("User_Share_PermissionChanged");
    }
    // The list is redrawn even when no new record was made, since the row's role may have changed
    // all the same. The count cannot change here.
    refresh_from_data();
    set_save_button();
}

void PeerShare::remove_content(const std::string& row_id) {
    auto& model = peershare_model();
    // Removal runs after the click, so two quick clicks can queue it twice; the second finds no
    // row and stops.
    if (model.row(row_id) == nullptr) return;
    if (model.remove_member(row_id)) client::record_event("User_Share_PermissionChanged");
    refresh_from_data();
    set_count();
    set_save_button();
}

void PeerShare::on_save() {
    auto& model = peershare_model();
    client::record_event("User_PeerShare_Saved");
    // The copy lets the answer name the item without going back to the model.
    const Json obj = model.obj_details;
    Json payload = Json::object();
    payload["objectKey"] = obj.value("objectKey", Json(""));
    payload["objectType"] = obj.value("objectType", Json(""));
    payload["shareMessage"] = share_message->toPlainText().toStdString();
    payload["shareType"] = "R";
    payload["shareRecipients"] = model.share_recipient_data;
    // The key is sent only for an existing share; a first share goes out without that field.
    if (!share_text_at(obj, "shareKey").empty())
        payload["shareKey"] = share_text_at(obj, "shareKey");
    // Two "R" records count as a pure revocation, while an "R" with a "U" does not. Starting from
    // false for an empty list keeps that case out.
    bool all_removals = !model.share_recipient_data.empty();
    for (const auto& r : model.share_recipient_data) {
        if (share_text_at(r, "operation") != "R") all_removals = false;
    }
    // Disabled while the call runs, so a second click cannot send the same changes again.
    share_save_button->setEnabled(false);
    share_error_label->clear();
    const int visit = visit_;
    run_with_loader<client::Done>(
        this, [payload] { return client::save_share(payload); },
        [this, visit, obj, all_removals](client::Result<client::Done> saved) {
            // After the screen was left, the result is shown neither as a notification nor as a
            // popup.
            if (visit != visit_) return;
            std::string message = (share_text_at(obj, "objectType") == "FE" ? "File " : "Folder ") +
                                  share_text_at(obj, "objectName");
            message += saved ? " shared successfully via OrvaCloud." : " share failed.";
            // Replaces the whole text, since "shared successfully" would be wrong when access was
            // only taken away.
            if (saved && all_removals) message = "Access Revoked for the provided User/s";
            noti_message = message;
            utils_ui::orvacloud_notification("Private Share", QString::fromStdString(message));
            if (!saved) {
                // The changes stay on the screen for another try.
                show_notice(kShareRed, message);
                // The records are still in the model after a failure, so this enables the button
                // again.
                set_save_button();
                return;
            }
            open_popup_by_name("PvtSharePop", Json{{"noti_message", message}});
        });
}

}  // namespace orvacloud::main
