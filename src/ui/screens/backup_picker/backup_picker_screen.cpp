/*
 * Lets the user choose the folders to back up and switch backup on or off. Entering reads the
 * stored state in the background and merges its folders into backup_data, the shared rows from
 * which the visible list is rebuilt. Adding a folder changes those rows, while the checked state
 * of the toggle button is the only record of the switch; both decide what is dimmed, disabled or
 * replaced by the empty state. Continue saves rows and switch together and moves on to the tray
 * screen, Skip moves on without saving. Leaving clears the rows and then unloads the screen.
 */
#include "ui/screens/backup_picker/backup_picker_screen.h"
#include "ui/kit/look.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>

#include "base/logger.h"
#include "base/ui_bridge.h"
#include "client/backup.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/icon_font.h"
#include "ui/kit/ui_utils.h"
#include "ui/kit/window_size.h"
#include "ui/popups/popups.h"
#include "ui/screens/backup_picker/backup_picker_model.h"
#include "ui/screens/backup_picker/ids.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

namespace bids = backup_picker_ids;

namespace {

constexpr const char* kEmptyText =
    "The folders you select for backup will appear here\n\nClick the 'Add Folder' button to "
    "backup folders from your computer";

// Holds the replacement for the folder dialog. While it is empty, add_backup_folder opens the
// normal dialog, so setting an empty function brings that back.
std::function<QString()>& chooser_slot() {
    static std::function<QString()> chooser;
    return chooser;
}

QString empty_glyph() {
    // The glyph is a single code point without a terminating zero, hence the explicit length of 1
    // below.
    const char32_t glyph = utils_ui::icon_glyph(U'\u00e2');
    return QString::fromUcs4(&glyph, 1);
}

// Continue faded shows in the look's muted colours, which still read; a
// see-through button on the white page did not.
void fade_continue(QWidget* button, bool faded) {
    utils_ui::look::set_state(button, "faded", faded);
}

}  // namespace

void BackupFoldersWin::set_folder_chooser(std::function<QString()> chooser) {
    chooser_slot() = std::move(chooser);
}

BackupFoldersWin::BackupFoldersWin() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(utils_ui::look::px(32), utils_ui::look::px(24),
                              utils_ui::look::px(32), utils_ui::look::px(24));
    outer->setSpacing(utils_ui::look::px(16));

    auto* first = new QWidget(this);
    first->setObjectName(bids::first_layout);
    auto* head = new QHBoxLayout(first);
    head->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout();
    auto* title = new QLabel("Backup folders", first);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPixelSize(utils_ui::look::px(20));
    title->setFont(bold);
    utils_ui::look::set_role(title, utils_ui::look::Role::title);
    texts->addWidget(title);
    auto* sub =
        new QLabel("Choose up to a few folders of this computer to back up to OrvaCloud.", first);
    sub->setWordWrap(true);
    utils_ui::look::set_role(sub, utils_ui::look::Role::body);
    texts->addWidget(sub);
    head->addLayout(texts, 1);
    toggle_ = new QPushButton(first);
    toggle_->setObjectName(bids::toggle_backup);
    toggle_->setCheckable(true);
    toggle_->setMinimumWidth(utils_ui::look::px(110));
    utils_ui::look::set_role(toggle_, utils_ui::look::Role::pill);
    // toggled also fires when code calls setChecked(), so the caption follows the state in either
    // case. clicked fires only for a press, so code that sets the switch must call backup_toggle()
    // itself if it wants the rest of the screen to follow.
    connect(toggle_, &QPushButton::toggled, this,
            [this](bool on) { toggle_->setText(on ? "Backup On" : "Backup Off"); });
    connect(toggle_, &QPushButton::clicked, this, [this] { backup_toggle(); });
    // The button starts unchecked and toggled reports only changes, so the first caption is set by
    // hand.
    toggle_->setText("Backup Off");
    head->addWidget(toggle_, 0, Qt::AlignTop);
    outer->addWidget(first);

    auto* second = new QWidget(this);
    second->setObjectName(bids::second_layout);
    auto* body = new QVBoxLayout(second);
    body->setContentsMargins(0, 0, 0, 0);
    list_ = new QListWidget(second);
    list_->setObjectName(bids::rv_backupfolders);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    body->addWidget(list_, 1);
    // The list area and the empty state have the same stretch, so whichever of them is visible
    // fills the space between header and buttons.
    outer->addWidget(second, 1);

    // The empty state, in the list's place while there is no folder.
    auto* empty_box = new QWidget(this);
    empty_box->setObjectName("empty_state");
    auto* empty = new QVBoxLayout(empty_box);
    empty->addStretch(1);
    auto* image = new QLabel(empty_box);
    image->setObjectName(bids::no_data_image);
    image->setAlignment(Qt::AlignCenter);
    auto* icon = new QLabel(empty_box);
    icon->setObjectName(bids::no_data_icon);
    icon->setAlignment(Qt::AlignCenter);
    QFont glyph_font(utils_ui::icon_font_family());
    glyph_font.setPixelSize(utils_ui::look::px(48));
    icon->setFont(glyph_font);
    auto* label = new QLabel(empty_box);
    label->setObjectName(bids::no_data_label);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    // The text separates its paragraphs with newlines, which plain text format keeps as line
    // breaks.
    label->setTextFormat(Qt::PlainText);
    auto* arrow = new QLabel(empty_box);
    arrow->setObjectName(bids::arrow_image);
    arrow->setAlignment(Qt::AlignCenter);
    empty->addWidget(image);
    empty->addWidget(icon);
    empty->addWidget(label);
    empty->addWidget(arrow);
    empty->addStretch(1);
    outer->addWidget(empty_box, 1);

    auto* buttons = new QHBoxLayout();
    add_ = new QPushButton("Add Folder", this);
    add_->setObjectName(bids::add_folder_btn);
    utils_ui::look::set_role(add_, utils_ui::look::Role::secondary);
    connect(add_, &QPushButton::clicked, this, [this] { add_backup_folder(); });
    auto* skip = new QPushButton("Skip", this);
    skip->setObjectName(bids::skip_btn);
    utils_ui::look::set_role(skip, utils_ui::look::Role::link);
    connect(skip, &QPushButton::clicked, this, [this] { on_skip(); });
    cont_ = new QPushButton("Continue", this);
    cont_->setObjectName(bids::cont_btn);
    utils_ui::look::set_role(cont_, utils_ui::look::Role::primary);
    cont_->setMinimumWidth(utils_ui::look::px(120));
    cont_->setDefault(true);
    connect(cont_, &QPushButton::clicked, this, [this] { continue_press(); });
    buttons->addWidget(add_);
    buttons->addStretch(1);
    buttons->addWidget(skip);
    buttons->addWidget(cont_);
    outer->addLayout(buttons);
}

void BackupFoldersWin::on_pre_enter() {
    double font_adjuster = 0;
    const auto [w, h] = utils_ui::screen_width_height(bids::kScreen, &font_adjuster);
    // Queued so that the window is resized after the current event is done. With this screen as
    // the context, the call is dropped if the screen is destroyed first.
    QTimer::singleShot(0, this, [w = w, h = h] {
        if (auto* window = root::main_window()) {
            utils_ui::auto_set_window_top_left(window, w, h, root::host().scaling_factor);
        }
    });
}

void BackupFoldersWin::on_enter() {
    list_->scrollToTop();
    run_in_background<std::optional<client::BackupState>>(
        this,
        []() -> std::optional<client::BackupState> {
            // The job touches no widget or model; it only returns the state, and the callback
            // applies it. An error is reduced to an empty optional here.
            auto state = client::backup_state();
            if (!state.ok()) return std::nullopt;
            return state.value();
        },
        [this](std::optional<client::BackupState> state) {
            // A read that failed leaves the screen as it is (logged).
            if (!state) {
                logger::logger().warning("The backup picker could not read the stored folders");
                return;
            }
            // sync_folder_ and limit_ feed the refusal check for a new folder, and stored_ is what
            // backup_toggle compares the switch with to see whether there is a change to save.
            sync_folder_ = state->sync_folder;
            limit_ = state->limit;
            stored_ = state->enabled;
            // This changes the caption but does not run backup_toggle(), since no click is
            // involved; update_backup_UI() below sets the rest.
            toggle_->setChecked(state->enabled);
            auto& rows = backup_picker_model().backup_data;
            for (const auto& path : state->folders) {
                // The rows may already hold folders, so a stored path is added only if no row has
                // exactly the same path text.
                const bool listed = std::any_of(rows.begin(), rows.end(), [&](const Json& r) {
                    return r.value("folder_path", "") == path;
                });
                if (listed) continue;
                // The name is the last part of the path: "/home/a/Docs" is listed as "Docs".
                rows.push_back(
                    Json{{"folder_name", std::filesystem::path(path).filename().string()},
                         {"folder_path", path},
                         {"folder_size", ""}});
            }
            // Has to follow both the switch and the rows being set, because it reads the two of
            // them to choose the state.
            update_backup_UI();
            refresh_list();
        });
}

void BackupFoldersWin::on_pre_leave() {
    // The model is a static object that outlives the screen. Clearing it drops unsaved changes, so
    // the next visit starts from the stored folders.
    backup_picker_model().backup_data.clear();
    list_->clear();
    if (delete_pop_) delete_pop_->dismiss();
}

void BackupFoldersWin::on_leave() {
    // The unloading waits for the next turn of the event loop, so the screen is not removed while
    // its own on_leave is still running. The guarded pointer turns null if the screen has gone by
    // then, and the running root is looked up again for the same reason.
    QPointer<root::Screen> self(this);
    if (auto* root = running_root()) {
        QTimer::singleShot(0, root, [self] {
            if (auto* r = running_root(); r != nullptr && self) r->unload_screen(self);
        });
    }
}

bool BackupFoldersWin::switch_on() const { return toggle_->isChecked(); }

void BackupFoldersWin::show_areas() {
    // An area at opacity 0 takes no room, and the empty state shows only
    // while it has its text.
    auto* second = widget(bids::second_layout);
    // A dimmed area (0.3) stays visible and only 0 hides it. Callers must set the opacity and the
    // label text before calling show_areas(), since both are read back here.
    second->setVisible(utils_ui::widget_attribute(second, "opacity").get<double>() > 0);
    widget("empty_state")
        ->setVisible(!static_cast<QLabel*>(widget(bids::no_data_label))->text().isEmpty());
}

void BackupFoldersWin::update_backup_UI() {
    auto set = [this](const char* id, const char* attribute, const Json& value) {
        utils_ui::set_widget_attribute(widget(id), attribute, value);
    };
    // Three cases follow. Without rows the empty state shows whatever the switch says; with rows
    // and the switch off the content is dimmed and locked; with rows and the switch on only the
    // empty state is taken away.
    const bool rows = !backup_picker_model().backup_data.empty();
    if (!rows) {
        set(bids::second_layout, "opacity", 0);
        set(bids::first_layout, "opacity", 1);
        set(bids::rv_backupfolders, "opacity", 0);
        set(bids::rv_backupfolders, "disabled", true);
        fade_continue(widget(bids::cont_btn), true);
        set(bids::cont_btn, "disabled", true);
        set(bids::add_folder_btn, "disabled", false);
        set(bids::no_data_image, "opacity", 0.3);
        set(bids::arrow_image, "opacity", 0.8);
        static_cast<QLabel*>(widget(bids::no_data_icon))->setText(empty_glyph());
        // This text is more than a message: show_areas() shows the empty state exactly when the
        // label is not empty.
        static_cast<QLabel*>(widget(bids::no_data_label))->setText(kEmptyText);
        show_areas();
        return;
    }
    // Add Folder is locked along with the list, so the switch has to be turned on before another
    // folder can be added.
    if (!switch_on()) {
        set(bids::second_layout, "opacity", 0.3);
        set(bids::first_layout, "opacity", 0.3);
        set(bids::rv_backupfolders, "opacity", 0.1);
        set(bids::rv_backupfolders, "disabled", true);
        fade_continue(widget(bids::cont_btn), true);
        set(bids::add_folder_btn, "disabled", true);
    }
    set(bids::no_data_image, "opacity", 0);
    set(bids::arrow_image, "opacity", 0);
    static_cast<QLabel*>(widget(bids::no_data_icon))->setText("");
    static_cast<QLabel*>(widget(bids::no_data_label))->setText("");
    show_areas();
}

void BackupFoldersWin::backup_toggle() {
    auto set = [this](const char* id, const char* attribute, const Json& value) {
        utils_ui::set_widget_attribute(widget(id), attribute, value);
    };
    // The button has already changed its state when clicked arrives, so this is the new value.
    const bool on = switch_on();
    if (on) {
        set(bids::second_layout, "opacity", 1);
        set(bids::first_layout, "opacity", 1);
        set(bids::rv_backupfolders, "opacity", 1);
        set(bids::rv_backupfolders, "disabled", false);
        fade_continue(widget(bids::cont_btn), false);
        set(bids::cont_btn, "disabled", false);
        set(bids::add_folder_btn, "disabled", false);
        set(bids::no_data_image, "opacity", 0);
        set(bids::arrow_image, "opacity", 0);
        static_cast<QLabel*>(widget(bids::no_data_icon))->setText("");
        static_cast<QLabel*>(widget(bids::no_data_label))->setText("");
    } else {
        set(bids::second_layout, "opacity", 0.3);
        set(bids::first_layout, "opacity", 0.3);
        set(bids::rv_backupfolders, "opacity", 0.3);
        set(bids::rv_backupfolders, "disabled", true);
        fade_continue(widget(bids::cont_btn), true);
        set(bids::add_folder_btn, "disabled", true);
        // Overrides the dimming set just above, so it must come after it. With no rows the header
        // returns to full opacity, the list area is hidden and Add Folder works even though the
        // switch is off.
        if (backup_picker_model().backup_data.empty()) {
            set(bids::second_layout, "opacity", 0);
            set(bids::first_layout, "opacity", 1);
            set(bids::add_folder_btn, "disabled", false);
            set(bids::no_data_image, "opacity", 0.3);
            set(bids::arrow_image, "opacity", 0.8);
            static_cast<QLabel*>(widget(bids::no_data_icon))->setText(empty_glyph());
            static_cast<QLabel*>(widget(bids::no_data_label))->setText(kEmptyText);
        }
    }
    // A switch that differs from the stored one can be saved.
    if (stored_ && *stored_ != on) {
        set(bids::cont_btn, "disabled", false);
        fade_continue(widget(bids::cont_btn), false);
    }
    show_areas();
}

void BackupFoldersWin::refresh_list() {
    list_->clear();
    for (const auto& row : backup_picker_model().backup_data) {
        const std::string path = row.value("folder_path", "");
        // Constructing the item with the list as parent also appends it, so no addItem() is
        // needed.
        auto* item = new QListWidgetItem(list_);
        auto* line = new QWidget(list_);
        auto* h = new QHBoxLayout(line);
        h->setContentsMargins(utils_ui::look::px(8), utils_ui::look::px(4), utils_ui::look::px(8),
                              utils_ui::look::px(4));
        auto* texts = new QVBoxLayout();
        auto* name = new QLabel(QString::fromStdString(row.value("folder_name", "")), line);
        // Folder names may contain characters that look like markup; as plain text they are shown
        // literally.
        name->setTextFormat(Qt::PlainText);
        QFont bold = name->font();
        bold.setBold(true);
        name->setFont(bold);
        auto* where = new QLabel(QString::fromStdString(path), line);
        where->setTextFormat(Qt::PlainText);
        texts->addWidget(name);
        texts->addWidget(where);
        h->addLayout(texts, 1);
        auto* remove = new QPushButton("Remove", line);
        remove->setObjectName(bids::remove_btn);
        remove->setProperty("folder_path", QString::fromStdString(path));
        // The path is captured by value, because the row it came from may be gone by the time the
        // button is pressed.
        connect(remove, &QPushButton::clicked, this, [this, path] { remove_backup_folder(path); });
        h->addWidget(remove);
        // The list does not size a row by its widget, so without this hint the two lines of text
        // and the button would be cut off.
        item->setSizeHint(line->sizeHint());
        list_->setItemWidget(item, line);
    }
}

void BackupFoldersWin::raise_window() {
    if (auto* window = root::main_window()) {
        window->raise();
        window->activateWindow();
    }
}

void BackupFoldersWin::show_popup(const std::string& title, const std::string& message) {
    auto* pop = new BackupPop();
    pop->pop_title->setText(QString::fromStdString(title).toHtmlEscaped());
    // Escaping comes before the line breaks are inserted, otherwise the <br> tags would be escaped
    // too: "a<b" and "c" on two lines become "a&lt;b<br>c".
    pop->popup_content->setText(
        QString::fromStdString(message).toHtmlEscaped().replace("\n", "<br>"));
    // Remembered so that on_pre_leave can close a popup that is still open.
    delete_pop_ = pop;
    pop->open_popup();
    raise_window();
}

void BackupFoldersWin::add_backup_folder() {
    try {
        const QString chosen =
            chooser_slot() ? chooser_slot()()
                           : QFileDialog::getExistingDirectory(root::main_window(), "Add Folder");
        // An empty path means the dialog was cancelled; nothing changes except that the window
        // comes back to the front.
        if (chosen.isEmpty()) {
            raise_window();
            return;
        }
        const std::string path = chosen.toStdString();
        std::vector<std::string> listed;
        for (const auto& row : backup_picker_model().backup_data) {
            listed.push_back(row.value("folder_path", ""));
        }
        // The folders already listed, the sync folder and the limit are judged together before the
        // row is added, so a refused folder never enters the model.
        if (auto refusal = client::backup_add_refusal(listed, path, sync_folder_, limit_)) {
            show_popup("Cannot add folder", refusal->message);
            return;
        }
        backup_picker_model().backup_data.push_back(
            Json{{"folder_name", std::filesystem::path(path).filename().string()},
                 {"folder_path", path},
                 {"folder_bookmark", nullptr}});
        refresh_list();
        utils_ui::set_widget_attribute(cont_, "disabled", false);
        // Adding switches backup on and shows the list.
        toggle_->setChecked(true);
        // setChecked() does not emit clicked, so the update is called directly. It must follow
        // setChecked(), because it reads the switch.
        backup_toggle();
        raise_window();
    } catch (const std::exception& e) {
        // Logged here because an exception must not escape from a slot into the Qt event loop. A
        // row already added before the failure stays in the model.
        logger::logger().exception(
            std::string("Error occurred while adding security bookmark to db => ") + e.what());
    }
}

void BackupFoldersWin::remove_backup_folder(const std::string& folder_path) {
    // Nothing is erased by this method itself. The popup receives the path, and its destruction
    // redraws the list whichever answer was given; with this screen as the receiver, the redraw is
    // dropped if the screen goes first.
    auto* pop = new BackupRemoveConfirmPop(folder_path);
    pop->pop_title->setText("Remove folder from backup");
    pop->popup_content->setText(
        QString::fromUtf8("Are you sure you don\u2019t want to backup this folder?"));
    delete_pop_ = pop;
    // The list follows the rows once the answer is given.
    connect(pop, &QObject::destroyed, this, [this] { refresh_list(); });
    pop->open_popup();
}

void BackupFoldersWin::continue_press() {
    std::vector<client::BackupRow> rows;
    for (const auto& row : backup_picker_model().backup_data) {
        client::BackupRow r;
        r.folder_name = row.value("folder_name", "");
        r.folder_path = row.value("folder_path", "");
        // Folders added in this session carry a null bookmark and stored ones carry none at all,
        // so the value is taken only when it is a string.
        if (row.contains("folder_bookmark") && row["folder_bookmark"].is_string()) {
            r.folder_bookmark = row["folder_bookmark"].get<std::string>();
        }
        rows.push_back(std::move(r));
    }
    const bool on = switch_on();
    // The job works on copies of the rows and the switch, so it never reads the UI thread's model
    // while saving.
    run_with_loader<client::BackupSaveOutcome>(
        this, [rows, on] { return client::save_backup_selection(rows, on); },
        [this](client::Result<client::BackupSaveOutcome> result) {
            if (!result.ok()) {
                // A failed save keeps the rows and stays on this screen, so Continue can be
                // pressed again.
                show_popup("Backup Error", result.error());
                return;
            }
            if (result->refused) {
                // The save may also answer with one refused folder. That folder is named to the
                // user and its rows are dropped, while the others remain, so the next Continue
                // sends the selection without it.
                const auto& refused = *result->refused;
                show_popup("Backup Error", "Could not save the backup folder\n" +
                                               refused.folder_name + "\nPlease try again.");
                auto& data = backup_picker_model().backup_data;
                std::erase_if(data, [&](const Json& r) {
                    return r.value("folder_path", "") == refused.folder_path;
                });
                refresh_list();
                return;
            }
            {
                // The inner block releases the mutex before push() runs, so code of the next
                // screen that needs it is not kept waiting by this callback.
                auto& models = ui_bridge::models();
                std::lock_guard lock(models.models_mutex);
                models.backup_mode = true;
            }
            if (auto* root = running_root()) root->push("orva_cloud_tray");
        });
}

void BackupFoldersWin::on_skip() {
    // Neither the rows nor the switch are saved, and backup_mode is left as it was.
    if (auto* root = running_root()) root->push("orva_cloud_tray");
}

}  // namespace orvacloud::main
