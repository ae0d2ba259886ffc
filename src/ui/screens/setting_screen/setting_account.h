// The preferences tab of the settings window (setting_account): start at
// login, the backup folders, Select & Sync and, on macOS, the Finder
// extension.  Which rows show, and in which order, follows the
// configuration's `backupEnable` and the system.
#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "ui/popups/popups.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace orvacloud::main {

class SettingAccount : public QWidget {
public:
    explicit SettingAccount(QWidget* parent = nullptr);

    // Before and when the tab shows: the stored start-at-login choice, then
    // the rows laid out and the toggle set from it.
    void on_pre_enter();
    void on_enter();
    void load_settings_account_screen();

    // The start-at-login toggle: the state the user gave it is applied off
    // the UI thread; the toggle then shows what was stored.
    void toggle_click();
    void select_n_sync_press();
    void open_backup_src();
    void open_extpop();
    void open_settings();

    QPushButton* toggle_startup = nullptr;  // checked: start at login
    QPushButton* select_n_sync = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Row {
        QWidget* box;
        std::vector<QWidget*> parts;  // shown or hidden with the row
        QWidget* control;             // made inert while hidden
    };
    void show_row(const Row& row, bool shown);
    void place(const std::vector<const Row*>& order);
    void show_error(const std::string& text);

    QVBoxLayout* rows_ = nullptr;
    Row startup_row_{}, backup_row_{}, finder_row_{}, sync_row_{};
    QLabel* error_ = nullptr;
    bool open_at_start_ = false;
};

// The Finder extension's information popup (macOS).
class ExtInfoPop : public Popup {
public:
    ExtInfoPop();
};

// Select & Sync from a tab of the settings window: behind the loading
// popup, a delta run with syncing paused, then the folder picker for a new
// choice.  Without the network the network error shows and the settings
// window comes back once it returns; another failure goes to `failed`.
void select_and_sync_from(QWidget* owner, std::function<void(const std::string&)> failed);

}  // namespace orvacloud::main
