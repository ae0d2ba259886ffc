// The shared modal popups: the loading popup, the folder picker and backup
// confirmations, the sign-in and share notices, the discard question.
// Popups are created by class name (open_popup_by_name) or directly, live
// over the main window and delete themselves once dismissed.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace orvacloud::main {

class Popup : public QDialog {
public:
    explicit Popup(const std::string& class_name);
    // Opens the popup over the main window (on_open first).
    void open_popup();
    // Closes it for good: timers stop, on_dismiss runs, the object is
    // deleted later.  A second call does nothing.
    void dismiss();
    bool dismissed() const { return dismissed_; }
    // The window title: the text of the popup's title label, else a title
    // of its own class.
    QString title_text() const;
    // Sizes the popup to its content within the window it belongs to and
    // centres it there.
    void fit_to_window();

    double font_adjuster = 0;

protected:
    virtual void on_open() {}
    // Inside its window, a popup without a title text shows its title as
    // a heading (a window of its own had it in its frame).
    void show_title();
    virtual void on_dismiss() {}
    void reject() override { dismiss(); }
    QLabel* add_label(const char* id, bool rich = true);
    // A button of the popup's button row; the ones that step back are
    // secondary and come first, the others primary.
    QPushButton* add_button(const char* id, const QString& text, std::function<void()> action);
    // The content above the button row.
    QVBoxLayout* layout_ = nullptr;

private:
    QHBoxLayout* buttons_ = nullptr;
    bool dismissed_ = false;
};

// The modal loading popup: an animated bar over the whole window, no
// title, not dismissable by the user.  The title and text it is given are
// not shown.  One instance serves one loading phase: once closed (also
// when it was never opened) it does not open again.
class PopupWindow : public QDialog {
public:
    PopupWindow(const std::string& popup_title, const std::string& popup_text);
    void open_popup();
    // Dismisses it when open; a second call is harmless.
    void close_popup();
    bool is_open() const { return open_; }
    double font_adjuster = 0;

protected:
    void reject() override {}

private:
    bool open_ = false;
    bool spent_ = false;
};

// A confirmation of the backup picker: `on_ok` drops the rows of
// `folder_path` from backup_data (nothing without a path).
class BackupPop : public Popup {
public:
    explicit BackupPop(std::optional<std::string> folder_path = std::nullopt);
    void on_ok();
    std::optional<std::string> folder_path;
    QLabel* pop_title;
    QLabel* popup_content;
};

// "Remove folder from backup": OK keeps the folder, Cancel drops it.
class BackupRemoveConfirmPop : public Popup {
public:
    explicit BackupRemoveConfirmPop(std::optional<std::string> folder_path = std::nullopt);
    void on_ok();
    void on_cancel();
    std::optional<std::string> folder_path;
    QLabel* pop_title;
    QLabel* popup_content;
};

// Continue without the root files of the cloud root.
class RootFilesConfirmPop : public Popup {
public:
    explicit RootFilesConfirmPop(std::function<void()> callback);
    void on_ok();
    void on_cancel();
    std::function<void()> callback;
};

// Sync everything instead of the selected folders.
class ConfirmSyncPop : public Popup {
public:
    ConfirmSyncPop();
    void on_ok();
    void on_cancel();
    QLabel* popup_content;
};

// Covers the sign-in screen while a browser sign-in runs.
class SocialLoginPop : public Popup {
public:
    SocialLoginPop();
    std::string noti_message;

protected:
    void on_open() override;
};

// The outcome of a share; closes itself after 3 s and shows the tray panel.
class PvtSharePop : public Popup {
public:
    PvtSharePop();
    void on_ok();
    std::string noti_message;
    QLabel* share_message;
    QTimer* close_timer;

protected:
    void on_open() override;
};

// Drop unsaved recipient changes of the peer share screen?
class DiscardPop : public Popup {
public:
    DiscardPop();
    void discard();
};

// The size of a popup whose layout asks for `hint` (at least `minimum`) over
// a window of `window` size: between a readable width and the window's,
// as high as its content needs at that width (`height_for_width`, -1 when
// the content's height does not depend on it), never higher than the window.
QSize popup_size(QSize hint, QSize minimum, QSize window,
                 const std::function<int(int)>& height_for_width);

// The rows of `rows` whose folder_path differs from `folder_path`, in order.
std::vector<Json> without_folder(const std::vector<Json>& rows, const std::string& folder_path);

// Creates a popup by class name with arguments (`folder_path` where the
// class takes one), opens it and returns it; nullptr for an unknown name.
Popup* open_popup_by_name(const std::string& class_name, const Json& args);
// Dismisses every open popup of that class.
void close_popups_by_name(const std::string& class_name);
void register_popup_classes();
// The class names open_popup_by_name knows, in order.
std::vector<std::string> popup_class_names();

}  // namespace orvacloud::main
