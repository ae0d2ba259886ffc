/*
 * Builds the preferences tab from four like rows (backup, Finder extension, start at login, Select
 * & Sync) and keeps them in step with the platform and the configuration. Each time the tab is
 * shown, showEvent runs on_pre_enter and then on_enter, which sets the toggle and queues
 * load_settings_account_screen to order and show the rows. Changes that take time go through
 * run_with_loader, and their failures come back to the error label under the rows.
 * select_and_sync_from stands apart from the tab, taking an owner and a failure callback, so it
 * does not depend on SettingAccount.
 */
#include "ui/screens/setting_screen/setting_account.h"
#include "ui/kit/look.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "base/logger.h"
#include "client/onboarding.h"
#include "client/settings_prefs.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/ui_utils.h"
#include "ui/screens/setting_screen/ids.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

namespace {

namespace sids = setting_ids;

// A title is bold and stays on one line; the other text wraps and takes the body role. Plain text
// matters for titles such as "Select & Sync", which are shown as written.
QLabel* row_label(QWidget* parent, const char* id, const QString& text, bool title) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(id);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(!title);
    if (title) {
        QFont f = label->font();
        f.setBold(true);
        label->setFont(f);
    } else {
        utils_ui::look::set_role(label, utils_ui::look::Role::body);
    }
    return label;
}

QPushButton* row_button(QWidget* parent, const char* id, const QString& text) {
    auto* b = utils_ui::look::button(parent, id, text, utils_ui::look::Role::secondary);
    b->setMinimumWidth(utils_ui::look::px(120));
    return b;
}

}  // namespace

SettingAccount::SettingAccount(QWidget* parent) : QWidget(parent) {
    setObjectName(sids::setting_account);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(utils_ui::look::px(4), utils_ui::look::px(12), utils_ui::look::px(4),
                              utils_ui::look::px(4));
    outer->setSpacing(0);
    // The rows get a layout of their own inside the outer one, so place() can count positions from
    // 0 without regard to the error label and the stretch below.
    rows_ = new QVBoxLayout();
    rows_->setSpacing(utils_ui::look::px(18));
    outer->addLayout(rows_);

    // One row: title and text on the left, the control on the right.
    auto make_row = [this](const char* title_id, const QString& title, const char* text_id,
                           const QString& text, QWidget* control, QWidget* icon = nullptr) {
        // The control and the icon are created as children of the tab and move into the row's box
        // here, so hiding the box hides them too. The Row only points at the widgets; Qt's parent
        // chain owns them.
        Row row;
        row.box = new QWidget(this);
        auto* h = new QHBoxLayout(row.box);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(utils_ui::look::px(16));
        auto* words = new QVBoxLayout();
        words->setSpacing(utils_ui::look::px(4));
        auto* title_line = new QHBoxLayout();
        auto* title_label = row_label(row.box, title_id, title, true);
        title_line->addWidget(title_label);
        if (icon != nullptr) {
            icon->setParent(row.box);
            title_line->addWidget(icon);
        }
        title_line->addStretch(1);
        words->addLayout(title_line);
        auto* text_label = row_label(row.box, text_id, text, false);
        words->addWidget(text_label);
        // The words take all spare width, which pushes the control to the right edge.
        h->addLayout(words, 1);
        control->setParent(row.box);
        h->addWidget(control, 0, Qt::AlignVCenter);
        // parts lists what show_row fades; control is also named separately because it alone is
        // enabled and disabled.
        row.parts = {title_label, text_label, control};
        if (icon != nullptr) row.parts.push_back(icon);
        row.control = control;
        rows_->addWidget(row.box);
        return row;
    };

    toggle_startup = row_button(this, sids::toggle_startup, "Off");
    toggle_startup->setCheckable(true);
    // Replaces the 120 px minimum from row_button, as "On" and "Off" need less room.
    toggle_startup->setMinimumWidth(utils_ui::look::px(72));
    utils_ui::look::set_role(toggle_startup, utils_ui::look::Role::toggle);
    // toggled also fires when code changes the state, so it only updates the caption. Storing the
    // setting hangs on clicked; tied to toggled, each setChecked made with signals on would store
    // the value again.
    connect(toggle_startup, &QPushButton::toggled, this,
            [this](bool on) { toggle_startup->setText(on ? "On" : "Off"); });
    // A click of the user, not a state the tab sets.
    connect(toggle_startup, &QPushButton::clicked, this, [this] { toggle_click(); });

    auto* backup_button = row_button(this, sids::backup_button, "Backup Folders");
    connect(backup_button, &QPushButton::clicked, this, [this] { open_backup_src(); });
    auto* finder_button = row_button(this, sids::finder_ext_button, "Open Settings");
    connect(finder_button, &QPushButton::clicked, this, [this] { open_settings(); });
    auto* finder_icon = new QPushButton(this);
    finder_icon->setObjectName(sids::finder_ext_icon);
    finder_icon->setCursor(Qt::PointingHandCursor);
    finder_icon->setText("?");
    finder_icon->setToolTip("About the Finder extension");
    finder_icon->setFixedSize(utils_ui::look::px(24), utils_ui::look::px(24));
    utils_ui::look::set_role(finder_icon, utils_ui::look::Role::icon);
    connect(finder_icon, &QPushButton::clicked, this, [this] { open_extpop(); });
    // In a button's text a single & marks a shortcut letter, so && is needed to draw one. The
    // row's title is a label and takes it once.
    select_n_sync = row_button(this, sids::select_n_sync, "Select && Sync");
    connect(select_n_sync, &QPushButton::clicked, this, [this] { select_n_sync_press(); });

    backup_row_ = make_row(sids::backup_title, "Backup", sids::backup_content,
                           "Back up folders of this computer to OrvaCloud.", backup_button);
    finder_row_ =
        make_row(sids::finder_ext_title, "Finder Extension", sids::finder_ext_content,
                 "Show the sync status of your files in Finder.", finder_button, finder_icon);
    startup_row_ = make_row(sids::oc_startup_title, "Start at Login", sids::oc_startup_label,
                            "Start OrvaCloud when you sign in to this computer.", toggle_startup);
    // This row is added last and is never passed to place(), so it stays below the other three in
    // every arrangement.
    sync_row_ = make_row(sids::select_n_sync_title, "Select & Sync", sids::select_n_sync_content,
                         "Choose again which folders sync to this computer.", select_n_sync);

    error_ = new QLabel(this);
    error_->setObjectName(sids::prefs_error);
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    utils_ui::look::set_role(error_, utils_ui::look::Role::error);
    outer->addSpacing(utils_ui::look::px(12));
    outer->addWidget(error_);
    outer->addStretch(1);

    // What the layout gives before any entry: the Finder extension on
    // macOS only, start at login elsewhere.
    const bool darwin = client::is_darwin();
    // The two rows exclude each other: macOS starts with the Finder row, other systems with start
    // at login.
    show_row(finder_row_, darwin);
    show_row(startup_row_, !darwin);
}

void SettingAccount::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Shown as the current tab (not the window coming back): an entry.
    if (!event->spontaneous()) {
        // The order matters: on_pre_enter reads the stored start-at-login state that on_enter then
        // puts on the toggle.
        on_pre_enter();
        on_enter();
    }
}

void SettingAccount::on_pre_enter() { open_at_start_ = client::open_at_start(); }

void SettingAccount::on_enter() {
    QPointer<SettingAccount> self(this);
    // A zero delay lets the show event finish before rows are moved or hidden. With the tab as
    // context object, the call is dropped if the tab is destroyed first.
    QTimer::singleShot(0, this, [self] {
        if (self) self->load_settings_account_screen();
    });
    if (!client::is_darwin()) {
        // With signals blocked, the toggled handler that writes the caption does not run, so the
        // caption is set by hand below.
        const QSignalBlocker quiet(toggle_startup);
        toggle_startup->setChecked(open_at_start_);
        toggle_startup->setText(open_at_start_ ? "On" : "Off");
    }
}

// Opacity and the disabled state are set on the widgets, and the box is hidden as well so that the
// row takes up no space. Showing a row also enables its control, which matters for a toggle that
// is waiting for a result.
void SettingAccount::show_row(const Row& row, bool shown) {
    for (auto* part : row.parts) utils_ui::set_widget_attribute(part, "opacity", shown ? 1 : 0);
    utils_ui::set_widget_attribute(row.control, "disabled", !shown);
    row.box->setVisible(shown);
}

void SettingAccount::place(const std::vector<const Row*>& order) {
    int at = 0;
    for (const Row* row : order) {
        // removeWidget takes the box out of the layout but neither deletes it nor changes its
        // parent. From backup, Finder, startup, sync, the order {finder, backup, startup} moves
        // Finder to 0, backup to 1 and startup to 2, and sync ends at 3. Rows not listed slide
        // down behind the listed ones.
        rows_->removeWidget(row->box);
        rows_->insertWidget(at++, row->box);
    }
}

void SettingAccount::load_settings_account_screen() {
    // Only the exact value "N" turns the backup row off; a missing key becomes "" and leaves it
    // on.
    const bool no_backup = client::config_text("backupEnable").value_or("") == "N";
    if (no_backup) {
        if (client::is_darwin()) {
            place({&finder_row_, &backup_row_, &startup_row_});
            show_row(finder_row_, true);
            show_row(startup_row_, false);
        } else {
            place({&startup_row_, &backup_row_, &finder_row_});
            // show_row is not used here because it would also write the control's disabled state,
            // and so could wake a toggle that toggle_click has made inert.
            for (auto* part : startup_row_.parts) {
                utils_ui::set_widget_attribute(part, "opacity", 1);
            }
            startup_row_.box->setVisible(true);
            show_row(finder_row_, false);
        }
        show_row(backup_row_, false);
        return;
    }
    // Puts the order back in case an earlier entry used a no-backup arrangement. The Finder and
    // startup rows need no call, since their visibility depends on the platform alone.
    place({&backup_row_, &finder_row_, &startup_row_});
    show_row(backup_row_, true);
}

void SettingAccount::show_error(const std::string& text) {
    error_->setText(QString::fromStdString(text));
}

void SettingAccount::toggle_click() {
    // The state is taken here, on the UI thread; the toggle stays inert
    // until the change is applied, so changes never overlap.
    const bool on = toggle_startup->isChecked();
    toggle_startup->setEnabled(false);
    show_error("");
    run_with_loader<bool>(
        this, [on] { return client::set_start_at_login(on); },
        [this, on](client::Result<bool> stored) {
            toggle_startup->setEnabled(true);
            // On success the toggle follows the value that came back, not the one asked for. On
            // failure it returns to the state before the click: switched from off to on, on is
            // true, so now becomes false.
            const bool now = stored.ok() ? *stored : !on;
            // Signals are blocked for the correction, so the caption is again set directly.
            const QSignalBlocker quiet(toggle_startup);
            toggle_startup->setChecked(now);
            toggle_startup->setText(now ? "On" : "Off");
            if (!stored.ok()) show_error(stored.error());
        });
}

void SettingAccount::select_n_sync_press() {
    show_error("");
    QPointer<SettingAccount> self(this);
    // The callback may run after the tab is gone, so it holds a QPointer and does nothing once
    // that is null.
    select_and_sync_from(this, [self](const std::string& text) {
        if (self) self->show_error(text);
    });
}

void SettingAccount::open_backup_src() {
    // Without a running root there is nowhere to push the screen, and the click has no effect.
    if (auto* root = running_root()) root->push("backup_picker");
}

void SettingAccount::open_extpop() {
    auto* pop = new ExtInfoPop();
    pop->open_popup();
}

void SettingAccount::open_settings() {
    // The path below exists on macOS only, so the check also covers a call that does not come from
    // the hidden row's button.
    if (!client::is_darwin()) return;
    QDesktopServices::openUrl(
        QUrl::fromLocalFile("/System/Library/PreferencePanes/Extensions.prefPane"));
}

ExtInfoPop::ExtInfoPop() : Popup("ExtInfoPop") {
    auto* title = add_label("ext_title", false);
    title->setText("Finder Extension");
    auto* text = add_label("ext_content", false);
    text->setText(
        "Turn on the OrvaCloud extension under Extensions in System Settings to see the sync "
        "status of your files in Finder.");
    add_button("ok_btn", "OK", [this] { dismiss(); });
}

// Runs the change behind the loader and then takes one of three ways: success opens the folder
// picker, a lost network goes to the host's hook, and any other error goes to failed. A caller
// therefore does not hear about a lost network through its callback.
void select_and_sync_from(QWidget* owner, std::function<void(const std::string&)> failed) {
    run_with_loader<client::Done>(
        owner, [] { return client::select_and_sync(); },
        [failed = std::move(failed)](client::Result<client::Done> done) {
            auto* root = running_root();
            // The answer can arrive when no root is running any more; then nothing is opened and
            // failed is not called.
            if (root == nullptr) return;
            if (done.ok()) {
                // Set before the push, so the value is in place when the change to the folder
                // picker starts.
                root->transition().duration_ms = 400;
                root->push("folder_picker");
                return;
            }
            if (done.error() == client::kNoNetwork) {
                // The hook is optional, so it is copied and tested before the call. The callback
                // given to it reopens the settings window.
                if (auto lost = root::host().network_lost) {
                    lost("network_restore_selectnsync", [] {
                        // The timer hangs on the main window and not on the owner, which may be
                        // gone by then. The root is looked up again when the second has passed,
                        // since it may have ended meanwhile.
                        QTimer::singleShot(1000, root::main_window(), [] {
                            if (auto* r = running_root()) r->push(setting_ids::kScreen);
                        });
                    });
                }
                return;
            }
            // An empty std::function throws when called, so a caller may pass none and the error
            // is then dropped.
            if (failed) failed(done.error());
        });
}

}  // namespace orvacloud::main
