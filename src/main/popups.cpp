/*
 * Builds the application's modal dialogs on Qt and controls their life from opening to deletion. A
 * popup can be created by class name from a table of makers, filled from a Json object and then
 * opened, which runs its on_open hook before it is shown. Button handlers call dismiss, which
 * hides the dialog, runs on_dismiss and leaves the deletion to the event loop, so a handler may go
 * on using its own members after that call. The dialogs take the main window as parent, and
 * closing by name searches that window's children. Several handlers also change shared application
 * state, such as the backup rows, or drive the folder picker screen.
 */
#include "main/popups.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <map>

#include "base/logger.h"
#include "main/app.h"
#include "main/contracts.h"
#include "main/plan_popups.h"
#include "main/promotions_pop.h"
#include "main/share_pop.h"
#include "root/root.h"
#include "utils_ui/markup.h"
#include "utils_ui/ui_utils.h"

namespace orvacloud::main {

namespace {

QWidget* main_window() {
    // Null when no application is running; a dialog built then simply has no parent, and
    // close_popups_by_name cannot find it.
    auto* app = OrvaCloud::running();
    return app ? app->window() : nullptr;
}

std::optional<std::string> folder_path_arg(const Json& args) {
    // A missing key and a value that is not a string both give nullopt, which drop_backup_rows
    // later takes as nothing to remove.
    auto it = args.find("folder_path");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

using Maker = std::function<Popup*(const Json&)>;
std::map<std::string, Maker>& makers() {
    // Created on first use, so the table exists whenever the first caller needs it, whatever the
    // order of static initialisation.
    static std::map<std::string, Maker> m;
    return m;
}

}  // namespace

// ---- Popup ----

Popup::Popup(const std::string& class_name) : QDialog(main_window()) {
    setObjectName(QString::fromStdString(class_name));
    setModal(true);
    // Closing must not delete the object, because dismiss schedules the deletion itself with
    // deleteLater.
    setAttribute(Qt::WA_DeleteOnClose, false);
    layout_ = new QVBoxLayout(this);
    font_adjuster = utils_ui::display_font_adjuster();
}

void Popup::open_popup() {
    app = OrvaCloud::running();
    // Runs before show so that a subclass can fill its labels and start its timers before the user
    // sees the dialog.
    on_open();
    show();
    raise();
}

// Ends the popup once; later calls return at the flag. The order matters: timers stop first so
// none fires on a finished popup, and on_dismiss runs while the child widgets still exist. Since
// deleteLater waits for the event loop, the click handler that led here can finish safely on its
// own object.
void Popup::dismiss() {
    if (dismissed_) return;
    dismissed_ = true;
    for (auto* timer : findChildren<QTimer*>()) timer->stop();
    hide();
    on_dismiss();
    deleteLater();
}

QLabel* Popup::add_label(const char* id, bool rich) {
    auto* label = new QLabel(this);
    label->setObjectName(id);
    label->setWordWrap(true);
    // In plain mode Qt shows tags literally instead of guessing from the content whether the text
    // is rich.
    label->setTextFormat(rich ? Qt::RichText : Qt::PlainText);
    layout_->addWidget(label);
    return label;
}

QPushButton* Popup::add_button(const char* id, const QString& text, std::function<void()> action) {
    auto* button = new QPushButton(text, this);
    button->setObjectName(id);
    // Push buttons in a QDialog are auto-default unless told otherwise, so Enter in another field
    // could press one of them. SharePop needs Enter for adding an address.
    button->setAutoDefault(false);
    QObject::connect(button, &QPushButton::clicked, this, [action] { action(); });
    layout_->addWidget(button);
    return button;
}

// ---- PopupWindow ----

PopupWindow::PopupWindow(const std::string&, const std::string&) : QDialog(main_window()) {
    setObjectName("PopupWindow");
    setModal(true);
    setWindowFlag(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    font_adjuster = utils_ui::display_font_adjuster();
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    auto* bar = new QProgressBar(this);
    bar->setObjectName("loading");
    // Equal minimum and maximum make QProgressBar show a busy animation instead of a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    layout->addWidget(bar);
}

void PopupWindow::open_popup() {
    // A window can be opened once only. After close_popup it stays spent, even if it was closed
    // before it was ever shown, because its deletion is already scheduled.
    if (spent_ || open_) return;
    open_ = true;
    // Covers the whole window, so no press reaches the screen below.
    if (QWidget* over = parentWidget()) setGeometry(over->geometry());
    show();
    raise();
}

void PopupWindow::close_popup() {
    if (spent_) return;
    spent_ = true;
    const bool was_open = open_;
    open_ = false;
    if (was_open) hide();
    deleteLater();
}

// ---- folder picker and backup popups ----

std::vector<Json> without_folder(const std::vector<Json>& rows, const std::string& folder_path) {
    std::vector<Json> kept;
    for (const auto& row : rows) {
        auto it = row.find("folder_path");
        // Only an exact string match is dropped: for "/a", each row with "/a" goes while "/a/b"
        // stays. Rows that have no string under this key are kept, and the order of the rest does
        // not change.
        if (it != row.end() && it->is_string() && it->get<std::string>() == folder_path) continue;
        kept.push_back(row);
    }
    return kept;
}

namespace {

void drop_backup_rows(const std::optional<std::string>& folder_path) {
    auto* app = OrvaCloud::running();
    if (app == nullptr || !folder_path) return;
    app->backup_data = without_folder(app->backup_data, *folder_path);
}

FolderPickerContract* picker_of(root::Screen* screen) {
    // The cast gives null both for a null screen and for a screen that is not a folder picker, so
    // callers need just one check.
    return dynamic_cast<FolderPickerContract*>(screen);
}

void set_checked(root::Screen* screen, const char* id, bool on) {
    if (screen) utils_ui::set_widget_attribute(screen->widget(id), "active", on);
}

void set_enabled(root::Screen* screen, const char* id, bool on) {
    // The widget attribute is "disabled", hence the inverted flag.
    if (screen) utils_ui::set_widget_attribute(screen->widget(id), "disabled", !on);
}

}  // namespace

BackupPop::BackupPop(std::optional<std::string> path)
    : Popup("BackupPop"), folder_path(std::move(path)) {
    pop_title = add_label("pop_title");
    popup_content = add_label("popup_content");
    add_button("ok_btn", "OK", [this] { on_ok(); });
}

void BackupPop::on_ok() {
    drop_backup_rows(folder_path);
    dismiss();
}

BackupRemoveConfirmPop::BackupRemoveConfirmPop(std::optional<std::string> path)
    : Popup("BackupRemoveConfirmPop"), folder_path(std::move(path)) {
    pop_title = add_label("pop_title");
    popup_content = add_label("popup_content");
    // The handlers are wired by effect: Keep runs on_ok, which only closes, and Remove runs
    // on_cancel, which drops the rows. Swapping them to match their names would delete what the
    // user chose to keep.
    add_button("keep_btn", "Keep", [this] { on_ok(); });
    add_button("remove_btn", "Remove", [this] { on_cancel(); });
}

void BackupRemoveConfirmPop::on_ok() { dismiss(); }

void BackupRemoveConfirmPop::on_cancel() {
    drop_backup_rows(folder_path);
    dismiss();
}

// Takes a callback, which Json arguments cannot carry, and has no entry in the table of makers;
// the caller builds it directly.
RootFilesConfirmPop::RootFilesConfirmPop(std::function<void()> cb)
    : Popup("RootFilesConfirmPop"), callback(std::move(cb)) {
    app = OrvaCloud::running();
    add_label("popup_content")
        ->setText(
            "Files that lie directly in your OrvaCloud root folder will not be synced. "
            "Continue?");
    add_button("ok_btn", "Continue", [this] { on_ok(); });
    add_button("cancel_btn", "Cancel", [this] { on_cancel(); });
}

void RootFilesConfirmPop::on_ok() {
    auto cb = callback;
    dismiss();
    auto* root = app ? app->root() : nullptr;
    // The flag is set before the callback runs, so the callback already finds it true on the
    // current picker.
    if (auto* picker = picker_of(root ? root->current_screen() : nullptr))
        picker->popup_cont = true;
    if (cb) cb();
}

void RootFilesConfirmPop::on_cancel() {
    dismiss();
    auto* root = app ? app->root() : nullptr;
    if (auto* picker = picker_of(root ? root->current_screen() : nullptr)) {
        // Cancelling also closes the loading window the picker may have up; otherwise that modal
        // window would go on covering the screen.
        if (picker->popup) picker->popup->close_popup();
    }
}

ConfirmSyncPop::ConfirmSyncPop() : Popup("ConfirmSyncPop") {
    popup_content = add_label("popup_content");
    add_button("ok_btn", "Yes", [this] { on_ok(); });
    add_button("cancel_btn", "No", [this] { on_cancel(); });
}

void ConfirmSyncPop::on_ok() {
    auto* running = OrvaCloud::running();
    auto* screen =
        running && running->root() ? running->root()->get_screen("folder_picker") : nullptr;
    set_checked(screen, "sync_all", true);
    set_checked(screen, "sync_selective", false);
    set_enabled(screen, "cont_btn", true);
    if (screen != nullptr) {
        QPointer<root::Screen> guard(screen);
        // The click is put off to the next turn of the event loop, after this popup has been
        // dismissed. With the screen as context the timer is dropped if the screen is destroyed
        // first, and the guard would then read null as well.
        QTimer::singleShot(0, screen, [guard] {
            if (auto* picker = picker_of(guard.data())) picker->sync_everything_click(true);
        });
    }
    dismiss();
}

void ConfirmSyncPop::on_cancel() {
    auto* running = OrvaCloud::running();
    auto* screen =
        running && running->root() ? running->root()->get_screen("folder_picker") : nullptr;
    set_checked(screen, "sync_all", false);
    set_checked(screen, "sync_selective", true);
    // Selective sync can continue only when at least one folder is already picked, so an empty
    // list leaves the button disabled.
    set_enabled(screen, "cont_btn", running != nullptr && !running->curr_folder_picker.empty());
    dismiss();
}

// ---- notices ----

SocialLoginPop::SocialLoginPop() : Popup("SocialLoginPop") {
    add_label("popup_content")
        ->setText("Continue the sign-in in your browser. This window follows once you are done.");
}

void SocialLoginPop::on_open() { app = OrvaCloud::running(); }

PvtSharePop::PvtSharePop() : Popup("PvtSharePop") {
    share_message = add_label("share_message");
    add_button("ok_btn", "OK", [this] { on_ok(); });
    close_timer = new QTimer(this);
    close_timer->setSingleShot(true);
    QObject::connect(close_timer, &QTimer::timeout, this, [this] { on_ok(); });
}

void PvtSharePop::on_open() {
    app = OrvaCloud::running();
    // The message can hold a file or folder name, and escaping keeps brackets in that name from
    // being read as markup.
    utils_ui::set_widget_attribute(share_message, "text", utils_ui::escape_markup(noti_message));
    // After 3000 ms the timer calls the same on_ok as the button, so both ways end in the tray
    // panel.
    close_timer->start(3000);
}

// Once: the timer stops when the popup is dismissed, so a user who closed it
// early is not taken to the tray panel again.
void PvtSharePop::on_ok() {
    // dismiss ignores a repeated call by itself, but the push below would still run without this
    // check.
    if (dismissed()) return;
    dismiss();
    if (app != nullptr && app->root() != nullptr) app->root()->push("orva_cloud_tray");
}

DiscardPop::DiscardPop() : Popup("DiscardPop") {
    add_label("popup_content")->setText("Discard the changes you made to this share?");
    add_button("discard_btn", "Discard", [this] { discard(); });
    add_button("cancel_btn", "Cancel", [this] { dismiss(); });
}

void DiscardPop::discard() {
    dismiss();
    auto* running = OrvaCloud::running();
    if (running != nullptr && running->root() != nullptr) running->root()->push("orva_cloud_tray");
}

// ---- by name ----

namespace {

// The popup that covers the window while a logout runs: the loading
// animation only; it closes when the logout closes it, never by a key.
class LoggingOutPop : public Popup {
public:
    LoggingOutPop() : Popup("LoggingOutPop") {
        setWindowFlag(Qt::FramelessWindowHint);
        auto* bar = new QProgressBar(this);
        bar->setObjectName("loader_img");
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        layout()->addWidget(bar);
    }

protected:
    // QDialog sends Escape and window close requests to reject, so an empty body keeps the popup
    // up. dismiss hides the dialog without going through reject, so closing by name still works.
    void reject() override {}
};

}  // namespace

void register_popup_classes() {
    auto& m = makers();
    // Makes repeated calls harmless: open_popup_by_name calls this every time, and only the first
    // call fills the table.
    if (!m.empty()) return;
    m["BackupPop"] = [](const Json& a) { return new BackupPop(folder_path_arg(a)); };
    m["BackupRemoveConfirmPop"] = [](const Json& a) {
        return new BackupRemoveConfirmPop(folder_path_arg(a));
    };
    m["ConfirmSyncPop"] = [](const Json&) { return new ConfirmSyncPop(); };
    m["SocialLoginPop"] = [](const Json&) { return new SocialLoginPop(); };
    m["PvtSharePop"] = [](const Json& a) {
        auto* p = new PvtSharePop();
        // The message must be set before open_popup, since on_open reads it; without the key it is
        // an empty string.
        p->noti_message = a.value("noti_message", "");
        return p;
    };
    m["DiscardPop"] = [](const Json&) { return new DiscardPop(); };
    m["SharePop"] = [](const Json&) { return new SharePop(); };
    m["BuyStoragePop"] = [](const Json& a) { return new BuyStoragePop(folder_path_arg(a)); };
    m["PaidPlanRemoveConfirmPop"] = [](const Json& a) {
        return new PaidPlanRemoveConfirmPop(folder_path_arg(a));
    };
    m["FamilyStoragePop"] = [](const Json&) { return new FamilyStoragePop(); };
    m["PromotionsPop"] = [](const Json&) { return new PromotionsPop(); };
    m["LoggingOutPop"] = [](const Json&) { return new LoggingOutPop(); };
}

// Returns null for an unknown name. Otherwise the popup deletes itself after dismiss, so a caller
// that keeps the pointer must expect it to become invalid.
Popup* open_popup_by_name(const std::string& class_name, const Json& args) {
    register_popup_classes();
    auto it = makers().find(class_name);
    if (it == makers().end()) {
        logger::logger().info("No popup class named " + class_name);
        return nullptr;
    }
    Popup* popup = it->second(args);
    // These keys double as the object names of the labels, so a popup takes its text from the
    // arguments by naming its labels this way. The check with contains is needed because reading a
    // missing key from a const Json is undefined.
    for (const char* id : {"pop_title", "popup_content", "popup_content2"}) {
        if (args.contains(id)) {
            utils_ui::set_widget_attribute(popup->findChild<QWidget*>(id), "text", args[id]);
        }
    }
    popup->open_popup();
    return popup;
}

void close_popups_by_name(const std::string& class_name) {
    auto* window = main_window();
    if (window == nullptr) return;
    for (auto* d : window->findChildren<QDialog*>(QString::fromStdString(class_name))) {
        // PopupWindow is a QDialog but not a Popup, so the cast skips it. Deletion is deferred,
        // which keeps the pointers in the list valid during the loop.
        if (auto* p = dynamic_cast<Popup*>(d)) p->dismiss();
    }
}

}  // namespace orvacloud::main
