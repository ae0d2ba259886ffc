// The private share screen `peershare`: the owner line, the members of the
// item's share with their roles, recipients added by e-mail address, a
// message and one save of every change.  Entered with the item's record
// as args (or {"obj_details": record}).
#pragma once

#include <QPointer>
#include <optional>
#include <string>

#include "ui/shell/screen.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace orvacloud::main {

struct MemberRow;

// One row of the member list: picture, name, role menu and removal.  Its
// actions change the screen's model through the screen.
class Share_for_Recycle : public QWidget {
public:
    Share_for_Recycle(const MemberRow& row, QWidget* parent);
    QLabel* member_pic;
    QLabel* member_name;
    QPushButton* role_button;
    QPushButton* remove_button;
};

class PeerShare : public root::Screen {
public:
    PeerShare();

    void on_pre_enter() override;
    void on_enter() override;
    void on_leave() override;

    // A key of the window or the address field: Enter (13) always, space
    // (32), semicolon (59) and comma (44) while the field has the focus.
    // true when the key was taken, false when the directory refused the
    // address, nullopt when the key is not one of these or the address is
    // already listed.
    std::optional<bool> validate_input(int key);
    void on_focus(bool value);
    // Role change ("Can View" or "Can Edit") and removal of a row.
    void update_text(const std::string& caption, const std::string& row_id);
    void remove_content(const std::string& row_id);
    // Saves every change in one call behind the loading popup.
    void on_save();
    // Redraws the member list from the model.
    void refresh_from_data();

    QLabel* share_title;
    QLabel* owned_by_sharelabel;
    QLabel* share_label;
    QLabel* share_error_label;
    QPushButton* share_save_button;
    QLineEdit* textfield;
    QPlainTextEdit* share_message;
    QListWidget* rv_ShareView;

    // The last save's result text.
    std::string noti_message;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Asks the service who the share's user and members are, and shows
    // them (the rows of the members in `share_data`).
    void load_members_data();
    void add_address(const std::string& text);
    void show_notice(const char* colour_tag, const std::string& text);
    void set_count();
    void set_save_button();
    // Every visit gets a number; answers of an earlier visit are dropped.
    int visit_ = 0;
    // The signed-in user's enterprise information (null when none).
    Json oc_ent_info_;
    bool user_known_ = false;
};

// "Owned by" name: the e-mail address where a name is missing, else "first
// last"; a name longer than 24 characters becomes its first 16,
// capitalised, and "...".
std::string owner_display_name(const std::optional<std::string>& first,
                               const std::optional<std::string>& last,
                               const std::optional<std::string>& email);
// Whether `text` as a whole is an e-mail address the screen takes.
bool is_share_address(const std::string& text);

}  // namespace orvacloud::main
