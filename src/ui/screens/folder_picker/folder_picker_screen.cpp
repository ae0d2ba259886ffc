/*
 * Lets the user choose between syncing everything and ticking top-level folders, then stores that
 * choice and moves on to the tray panel. Clicks on the boxes go to the rules object, and refresh
 * copies its state into the check boxes, the Continue button, the shared model and a freshly built
 * row list, so the rules hold the state and the widgets show it. Client calls go through
 * run_with_loader, whose last function handles the result. The model carries the ticked keys from
 * one visit to the next and lets the popups call back into the live screen.
 */
#include "ui/screens/folder_picker/folder_picker_screen.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimer>
#include <QVBoxLayout>

#include "client/folder_picker.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/look.h"
#include "ui/kit/markup.h"
#include "ui/kit/sign_in_step.h"
#include "ui/kit/ui_utils.h"
#include "ui/popups/popups.h"
#include "ui/screens/folder_picker/folder_picker_model.h"
#include "ui/screens/folder_picker/ids.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

namespace fp_ids = folder_picker_ids;

namespace {

std::string everything_label(const std::string& size) {
    return "Sync everything (Will consume " + size + " of your computer)";
}

std::string picker_icon_font() {
    return (client::resource_dir() / "fonts" / "Vek-icofont.ttf").string();
}

}  // namespace

std::string folder_location_markup(const std::string& path, char separator,
                                   const std::string& icon_font) {
    std::vector<std::string> parts;
    std::string part;
    // Splitting keeps empty parts: "/data/docs" gives "", "data" and "docs", and an empty path
    // gives one empty part, so parts always has an entry.
    for (char c : path) {
        if (c == separator) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    const int n = static_cast<int>(parts.size());
    std::size_t chars = 0;
    // Counts characters rather than bytes by skipping UTF-8 continuation bytes, which have the
    // form 10xxxxxx; "é" is two bytes but adds 1.
    for (unsigned char c : path) chars += (c & 0xC0) != 0x80 ? 1 : 0;
    const bool long_path = chars > 115;
    std::string text = "Folder Location :  ";
    const std::string glyph =
        "[color=fdda0d][font=" + utils_ui::escape_markup(icon_font) + "]{ [/font][/color]";
    for (int i = 0; i < n; ++i) {
        // With ten parts and more than 115 characters, indexes 0 to 3 and 7 to 9 are written, and
        // the dots added at index 4 stand for the hidden 4 to 6.
        if (!long_path || i < 4 || i > n - 4) {
            text += glyph + utils_ui::escape_markup(parts[i]);
            if (i < n - 1) text += " > ";
        }
        if (long_path && i == 4 && n != 5) text += " .....  ";
    }
    return text;
}

SelectFoldersWin::SelectFoldersWin() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(utils_ui::look::px(32), utils_ui::look::px(20),
                              utils_ui::look::px(32), utils_ui::look::px(20));
    outer->setSpacing(utils_ui::look::px(10));

    auto* title = new QLabel("Choose what to sync to this computer", this);
    title->setObjectName(fp_ids::title);
    title->setWordWrap(true);
    utils_ui::style_title(title, 20);
    outer->addWidget(title);
    location_ = new QLabel(this);
    location_->setObjectName(fp_ids::folder_loc_label);
    location_->setTextFormat(Qt::RichText);
    utils_ui::style_text(location_, 13);
    outer->addWidget(location_);

    // The label reads as the text of the box before it, like the check
    // boxes below: no gap of the row's own (align_sync_label sizes the box).
    auto* all_row = new QHBoxLayout();
    all_row->setSpacing(0);
    sync_all_ = new QCheckBox(this);
    sync_all_->setObjectName(fp_ids::sync_all);
    all_row->addWidget(sync_all_);
    sync_label1_ = new QLabel("Sync everything in OrvaCloud", this);
    sync_label1_->setObjectName(fp_ids::sync_label1);
    sync_label1_->setWordWrap(true);
    // The check boxes' colour.
    utils_ui::look::set_role(sync_label1_, utils_ui::look::Role::heading);
    all_row->addWidget(sync_label1_, 1);
    outer->addLayout(all_row);
    sync_selective_ = new QCheckBox("Choose the folders to sync", this);
    sync_selective_->setObjectName(fp_ids::sync_selective);
    outer->addWidget(sync_selective_);

    select_all_ = new QCheckBox("Select all", this);
    select_all_->setObjectName(fp_ids::select_all);
    outer->addWidget(select_all_);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(fp_ids::rv_folders);
    scroll->setWidgetResizable(true);
    utils_ui::look::set_role(scroll, utils_ui::look::Role::card);
    list_ = new QWidget(scroll);
    list_->setObjectName(fp_ids::box);
    list_layout_ = new QVBoxLayout(list_);
    list_layout_->setContentsMargins(utils_ui::look::px(12), utils_ui::look::px(8),
                                     utils_ui::look::px(12), utils_ui::look::px(8));
    list_layout_->setSpacing(utils_ui::look::px(2));
    scroll->setWidget(list_);
    outer->addWidget(scroll, 1);

    alert_ = new QLabel(this);
    alert_->setObjectName(fp_ids::alert_msg);
    utils_ui::look::set_role(alert_, utils_ui::look::Role::error);
    utils_ui::look::set_text_size(alert_, 13);
    alert_->setWordWrap(true);
    outer->addWidget(alert_);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    skip_ = new QPushButton("Skip", this);
    skip_->setObjectName(fp_ids::folderwin_skip);
    utils_ui::style_secondary(skip_);
    // Skip stays off until on_enter knows which screen came before.
    skip_->setEnabled(false);
    buttons->addWidget(skip_);
    cont_ = new QPushButton("Continue", this);
    cont_->setObjectName(fp_ids::cont_btn);
    cont_->setMinimumWidth(160);
    utils_ui::style_primary(cont_);
    // Continue stays off until the folder list has loaded and refresh copies cont_enabled.
    cont_->setEnabled(false);
    buttons->addWidget(cont_);
    outer->addLayout(buttons);

    // clicked is used rather than toggled because it fires for user clicks and not for setChecked,
    // so refresh can set the boxes without running these handlers.
    QObject::connect(sync_all_, &QCheckBox::clicked, this, [this] { open_confirm_pop(); });
    QObject::connect(sync_selective_, &QCheckBox::clicked, this, [this](bool checked) {
        rules_.sync_selective_click(checked);
        refresh();
    });
    QObject::connect(select_all_, &QCheckBox::clicked, this, [this](bool checked) {
        rules_.select_all = checked;
        rules_.select_all_click(checked);
        refresh();
    });
    QObject::connect(cont_, &QPushButton::clicked, this, [this] { on_continue(); });
    QObject::connect(skip_, &QPushButton::clicked, this, [this] { on_skip(); });

    // What the popups and the window's close rule reach, while this exists.
    auto& model = folder_picker_model();
    model.on_skip = [this] { on_skip(); };
    model.sync_everything_click = [this](bool value) {
        rules_.sync_everything_click(value);
        refresh();
    };
}

SelectFoldersWin::~SelectFoldersWin() {
    // The hooks capture this screen's pointer, so they are emptied before the object is gone; a
    // caller then finds an empty function instead of a dangling pointer.
    auto& model = folder_picker_model();
    model.on_skip = nullptr;
    model.sync_everything_click = nullptr;
}

void SelectFoldersWin::on_pre_enter() {
    font_adjuster = utils_ui::size_main_window_for(fp_ids::kScreen);
    auto& model = folder_picker_model();
    // The ticks that refresh mirrored into the model become last_selections, which
    // sync_selective_click restores. The model is then emptied, and refresh fills it again after
    // loading. Keys that are not strings are dropped.
    rules_.last_selections.clear();
    for (const auto& key : model.curr_folder_picker) {
        if (key.is_string()) rules_.last_selections.push_back(key.get<std::string>());
    }
    model.curr_folder_picker.clear();
    const std::string parent = client::stored_sync_parent();
    utils_ui::set_widget_attribute(
        location_, "text",
        folder_location_markup(parent, client::path_separator(), picker_icon_font()));
    total_size = client::local_total_size();
}

void SelectFoldersWin::on_enter() {
    auto* manager = root::running_root();
    const std::string before = manager != nullptr ? manager->transition().screen_out : "";
    // Skip keeps the stored choice, so its button is enabled only when the user came from the
    // settings or the tray panel; in other cases a choice has to be made here.
    skip_->setEnabled(before == "setting_screen" || before == "orva_cloud_tray");
    if (before.empty()) {
        // The first screen of this run: the signed-in jobs start once the
        // network answers.
        if (auto init = root::host().orvacloud_init) {
            init("orvacloud_init_folder_picker", [] {
                // The hook is looked up when the network answers, not now, so whichever function
                // is set at that moment runs, if any.
                if (auto jobs = root::host().orvacloud_init_folder_picker) jobs();
            });
        }
    }
    align_sync_label();
    load_screen_data();
}

void SelectFoldersWin::align_sync_label() {
    // Where the style puts a check box's text, and in its font.
    sync_selective_->ensurePolished();
    QStyleOptionButton option;
    option.initFrom(sync_selective_);
    option.text = sync_selective_->text();
    const QRect text = sync_selective_->style()->subElementRect(QStyle::SE_CheckBoxContents,
                                                                &option, sync_selective_);
    // The box column is as wide as the text offset in the neighbouring check box, so both texts
    // start at the same x; the minimum width keeps the indicator from being cut off.
    sync_all_->setFixedWidth(std::max(text.left(), sync_all_->minimumSizeHint().width()));
    sync_label1_->setFont(sync_selective_->font());
}

namespace {

// Shows the picker again, and with it a new load.
void restore_folder_picker() {
    if (auto* m = root::running_root()) m->push("folder_picker");
}

// The network answers again after the load found none: the picker comes
// back a second later.
void network_restore_folder_picker() {
    // The main window is the timer's context because the picker that met the failure may be
    // unloaded by then; these are free functions for the same reason.
    QTimer::singleShot(1000, root::main_window(), restore_folder_picker);
}

}  // namespace

void SelectFoldersWin::load_screen_data() {
    utils_ui::set_widget_attribute(sync_label1_, "text",
                                   utils_ui::escape_markup(everything_label(total_size)));
    run_with_loader<client::FolderList>(
        this, [] { return client::load_folder_list(); },
        [this](client::Result<client::FolderList> list) {
            if (!list) {
                // Without a network the load ends here with no rows set; the restore function
                // pushes the picker again once the network is back, which loads anew.
                if (list.error() == client::kNoNetwork) {
                    if (auto lost = root::host().network_lost) {
                        lost("network_restore_folder_picker", network_restore_folder_picker);
                    }
                    return;
                }
                // Any other failure ends the run: the popup screen shows the reason, and the app
                // exits after 4 seconds. The timer hangs on the main window, since pushing the
                // popup can unload this screen and would cancel a timer tied to it.
                auto* manager = root::running_root();
                if (manager == nullptr) return;
                manager->push("popup");
                if (auto* popup = manager->get_screen("popup")) {
                    utils_ui::set_widget_attribute(popup->widget("popup_title"), "text",
                                                   "Folder Selection Error");
                    utils_ui::set_widget_attribute(popup->widget("popup_text"), "text",
                                                   utils_ui::escape_markup(list.error()));
                }
                manager->transition().duration_ms = 0;
                QTimer::singleShot(4000, root::main_window(), [] { root::exit_app(); });
                return;
            }
            total_size = list->total_size;
            utils_ui::set_widget_attribute(sync_label1_, "text",
                                           utils_ui::escape_markup(everything_label(total_size)));
            if (!list->disk_alert.empty())
                alert_->setText(QString::fromStdString(list->disk_alert));
            rules_.rows = list->rows;
            rules_.total_root_folders = list->total_root_folders;
            // Keys already in the selection are skipped, since select_row erases only one
            // occurrence and a duplicate would leave the folder ticked.
            for (const auto& key : list->preselected) {
                if (!rules_.is_selected(key)) rules_.selection.push_back(key);
            }
            // Comes after the selection is filled because it asks if_all_unselected when it sets
            // cont_enabled.
            rules_.set_sync_type(list->is_selective_sync);
            refresh();
        });
}

void SelectFoldersWin::refresh() {
    {
        // The blockers live only in this scope: setChecked would otherwise emit toggled signals
        // while the boxes are being brought in line with the rules.
        const QSignalBlocker a(sync_all_), s(sync_selective_), all(select_all_);
        sync_all_->setChecked(rules_.sync_all);
        sync_selective_->setChecked(rules_.sync_selective);
        select_all_->setChecked(rules_.select_all);
        select_all_->setEnabled(rules_.sync_selective);
    }
    cont_->setEnabled(rules_.cont_enabled);
    auto& model = folder_picker_model();
    model.curr_folder_picker.clear();
    for (const auto& key : rules_.selection) model.curr_folder_picker.push_back(key);
    rebuild_list();
}

void SelectFoldersWin::rebuild_list() {
    // takeAt hands over the layout item but does not delete its widget, so both are released
    // separately; the stretch at the end has no widget and only its item is deleted.
    while (auto* item = list_layout_->takeAt(0)) {
        if (auto* w = item->widget()) {
            // Out of the screen at once; deleted once no click of it runs.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    // Rows past total_root_folders are not shown, and the second test guards against a count
    // larger than the list.
    for (int i = 0; i < rules_.total_root_folders && i < static_cast<int>(rules_.rows.size());
         ++i) {
        const Json& row = rules_.rows[i];
        const std::string key = row.value("object_key", std::string());
        auto* line = new QWidget(list_);
        auto* h = new QHBoxLayout(line);
        h->setContentsMargins(0, utils_ui::look::px(4), 0, utils_ui::look::px(4));
        auto* box =
            new QCheckBox(QString::fromStdString(row.value("folder_name", std::string())), line);
        box->setObjectName(QString("row_%1").arg(i));
        box->setProperty("object_key", QString::fromStdString(key));
        box->setChecked(rules_.is_selected(key));
        // A row without the field counts as disabled.
        box->setEnabled(!row.value("is_disabled", true));
        QObject::connect(box, &QCheckBox::clicked, this, [this, key](bool checked) {
            rules_.select_row(key, checked);
            // The list is rebuilt after the click has finished.
            QTimer::singleShot(0, this, [this] { refresh(); });
        });
        h->addWidget(box, 1);
        auto* date =
            new QLabel(QString::fromStdString(row.value("folder_date", std::string())), line);
        utils_ui::look::set_role(date, utils_ui::look::Role::hint);
        utils_ui::look::set_text_size(date, 12);
        h->addWidget(date);
        list_layout_->addWidget(line);
    }
    list_layout_->addStretch(1);
}

void SelectFoldersWin::open_confirm_pop() {
    // The click has already flipped the box, so an unticked box here means the user tried to clear
    // it, and refresh restores it from the rules.
    if (!sync_all_->isChecked()) {
        refresh();  // the box is unticked only by choosing a selection
        return;
    }
    if (!rules_.needs_confirmation()) {
        rules_.sync_everything_click(true);
        refresh();
        return;
    }
    refresh();  // the boxes stay until the answer
    // The popup's answer comes back through the model's sync_everything_click; on false the rules
    // stay as they are, and the refresh above has already undone the tick.
    auto* pop = new ConfirmSyncPop();
    utils_ui::set_widget_attribute(
        pop->popup_content, "text",
        utils_ui::escape_markup("Are you sure you want to sync all your files from OrvaCloud to\n"
                                "your computer? This will consume " +
                                total_size + " of disk space."));
    pop->open_popup();
    if (auto* window = root::main_window()) window->raise();
}

void SelectFoldersWin::on_continue() {
    auto& model = folder_picker_model();
    const bool sync_all = rules_.sync_all;
    if (!sync_all) {
        if (rules_.if_all_unselected()) return;
        const std::string files_key = client::root_files_key(client::user_id());
        // Leaving out the root files needs a yes first. The popup's callback runs on_continue
        // again, and popup_cont has to be true by then to get past this test; self guards against
        // the screen being gone when the answer comes.
        if (!rules_.is_selected(files_key) && !model.popup_cont) {
            QPointer<SelectFoldersWin> self(this);
            auto* pop = new RootFilesConfirmPop([self] {
                if (self) self->on_continue();
            });
            pop->open_popup();
            return;
        }
    }
    // A copy for the work, so that clicks made while it runs do not change what is stored.
    const std::vector<std::string> selection = rules_.selection;
    run_with_loader<client::Done>(
        this, [sync_all, selection] { return client::save_folder_choice(sync_all, selection); },
        [this](client::Result<client::Done> saved) {
            // Reset on success and on failure, so the next Continue without the root files asks
            // again.
            folder_picker_model().popup_cont = false;
            if (!saved) {
                // Nothing was stored: the user stays on the picker.
                alert_->setText(QString::fromStdString(saved.error()));
                return;
            }
            leave_for_tray();
        });
}

void SelectFoldersWin::on_skip() {
    run_with_loader<client::Done>(
        this, [] { return client::skip_folder_choice(); },
        [this](client::Result<client::Done> done) {
            if (!done) {
                alert_->setText(QString::fromStdString(done.error()));
                return;
            }
            leave_for_tray();
        });
}

void SelectFoldersWin::leave_for_tray() {
    if (auto* manager = root::running_root()) manager->push("orva_cloud_tray");
}

void SelectFoldersWin::on_pre_leave() {
    utils_ui::set_widget_attribute(sync_label1_, "text", "Sync everything in OrvaCloud");
    // Both popups act on this screen when answered, so they must not outlast it.
    close_popups_by_name("RootFilesConfirmPop");
    close_popups_by_name("ConfirmSyncPop");
}

void SelectFoldersWin::on_leave() {
    // A new object for every visit.
    QPointer<SelectFoldersWin> self(this);
    // The unload waits for the event loop, so the object is not destroyed inside its own on_leave.
    // By then the screen may be gone or current again, and both cases are skipped.
    QTimer::singleShot(0, root::main_window(), [self] {
        auto* manager = root::running_root();
        if (self && manager != nullptr && manager->current_screen() != self) {
            manager->unload_screen(self);
        }
    });
}

}  // namespace orvacloud::main
