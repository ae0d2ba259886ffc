/*
 * Builds the modal dialogs shown over the main window, from the base class and the loading cover
 * to the concrete confirmations and notices. A registry maps class names to makers;
 * open_popup_by_name fills it on first use, creates the dialog, sets the texts passed as arguments
 * and then opens it. Opening runs on_open, embeds the dialog in the window where possible and
 * sizes it last, so text must be in place before that. Closing goes through dismiss, which works
 * once and defers deletion. Dialog choices reach the rest of the program through the shared picker
 * models, the screens and a callback.
 */
#include "ui/popups/popups.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

#include "base/logger.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/look.h"
#include "ui/kit/markup.h"
#include "ui/kit/overlay.h"
#include "ui/kit/ui_utils.h"
#include "ui/popups/plan_popups.h"
#include "ui/popups/promotions_pop.h"
#include "ui/popups/share_pop.h"
#include "ui/screens/backup_picker/backup_picker_model.h"
#include "ui/screens/folder_picker/folder_picker_model.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

namespace {

using root::main_window;
using root::running_root;

// A missing or non-string value counts as no folder, and drop_backup_rows then leaves the rows
// alone.
std::optional<std::string> folder_path_arg(const Json& args) {
    auto it = args.find("folder_path");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

using Maker = std::function<Popup*(const Json&)>;
// Built on first use, so it does not depend on the order in which static objects are initialised.
// The map keeps its keys sorted, which gives popup_class_names its order.
std::map<std::string, Maker>& makers() {
    static std::map<std::string, Maker> m;
    return m;
}

}  // namespace

// ---- Popup ----

namespace {

// The window title of each popup while it has no title text of its own.
QString default_title(const std::string& class_name) {
    static const std::map<std::string, const char*> titles = {
        {"BackupPop", "Backup"},
        {"BackupRemoveConfirmPop", "Remove folder from backup"},
        {"RootFilesConfirmPop", "Files in your OrvaCloud folder"},
        {"ConfirmSyncPop", "Sync everything"},
        {"SocialLoginPop", "Sign in"},
        {"PvtSharePop", "Private Share"},
        {"DiscardPop", "Discard changes"},
        {"SharePop", "Share as Link"},
        {"BuyStoragePop", "Buy storage"},
        {"PaidPlanRemoveConfirmPop", "Manage Subscription"},
        {"FamilyStoragePop", "Family storage"},
        {"PromotionsPop", "Promotional storage"},
        {"LoggingOutPop", "Signing out"},
    };
    auto it = titles.find(class_name);
    return it != titles.end() ? QString(it->second) : QString("OrvaCloud");
}

// Buttons that step back rather than go ahead.
bool is_secondary_action(const char* id) {
    // "remove_btn" counts as stepping back too, so in BackupRemoveConfirmPop Remove sits before
    // Keep and Keep takes the main place. An id not named here, such as "discard_btn", becomes
    // primary.
    const QString name(id);
    return name == "cancel_btn" || name == "remove_btn";
}

}  // namespace

Popup::Popup(const std::string& class_name) : QDialog(main_window()) {
    // The object name is the lookup key: close_popups_by_name searches for it and title_text uses
    // it to find the default title. Renaming the object breaks both.
    setObjectName(QString::fromStdString(class_name));
    setModal(true);
    // Deletion is left to dismiss, which does it later rather than inside the close.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(default_title(class_name));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(utils_ui::look::px(24), utils_ui::look::px(20),
                              utils_ui::look::px(24), utils_ui::look::px(20));
    outer->setSpacing(utils_ui::look::px(16));
    outer->setSizeConstraint(QLayout::SetDefaultConstraint);
    layout_ = new QVBoxLayout();
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(utils_ui::look::px(10));
    outer->addLayout(layout_, 1);
    buttons_ = new QHBoxLayout();
    buttons_->setContentsMargins(0, 0, 0, 0);
    buttons_->setSpacing(utils_ui::look::px(10));
    // The stretch is item 0 of the row and pushes the buttons to the right. add_button inserts at
    // index 1 on the strength of it.
    buttons_->addStretch(1);
    outer->addLayout(buttons_);
    font_adjuster = utils_ui::display_font_adjuster();
}

void Popup::open_popup() {
    // Runs before anything is measured, so text set in on_open counts towards the size. Embedding
    // and the heading also have to come before fit_to_window, which treats an embedded popup
    // differently and measures the finished layout.
    on_open();
    // Part of the window, drawn with it, whenever that window shows.
    if (utils_ui::embed_in_window(this)) show_title();
    fit_to_window();
    show();
    raise();
}

void Popup::show_title() {
    // A window's frame showed the title; inside the window a popup without
    // a title of its own shows it as its heading (a frameless one had none).
    if (windowFlags().testFlag(Qt::FramelessWindowHint)) return;
    auto* title = findChild<QLabel*>("pop_title");
    if (title != nullptr && !title->text().trimmed().isEmpty()) return;
    auto* heading = findChild<QLabel*>("pop_heading");
    // The heading is created once and found again by name, so a repeated call updates its text
    // instead of stacking a second label.
    if (heading == nullptr) {
        heading = new QLabel(this);
        heading->setObjectName("pop_heading");
        heading->setWordWrap(true);
        heading->setTextFormat(Qt::PlainText);
        utils_ui::look::set_role(heading, utils_ui::look::Role::heading);
        layout_->insertWidget(0, heading);
    }
    heading->setText(title_text());
}

QString Popup::title_text() const {
    if (auto* title = findChild<QLabel*>("pop_title")) {
        // The label holds rich text while a window title is plain, so the markup is rendered away
        // and runs of white space are collapsed: "<b>Buy   storage</b>" gives "Buy storage". A
        // title that ends up empty falls back to the class's default.
        QTextDocument doc;
        doc.setHtml(title->text());
        const QString plain = doc.toPlainText().simplified();
        if (!plain.isEmpty()) return plain;
    }
    return default_title(objectName().toStdString());
}

void Popup::fit_to_window() {
    setWindowTitle(title_text());
    QWidget* over = parentWidget();
    const bool inside = utils_ui::embedded(this) && over != nullptr;
    // An embedded popup is placed in the parent's own coordinates, which start at 0,0, while a
    // separate window needs the parent's geometry. With no visible parent the primary screen is
    // used, and without a screen the area stays empty and the popup is sized but not moved.
    QRect area;
    if (inside) {
        area = over->rect();
    } else if (over != nullptr && over->isVisible()) {
        area = over->geometry();
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        area = screen->availableGeometry();
    }
    const QSize fitted = popup_size(sizeHint(), minimumSizeHint(), area.size(),
                                    [this](int w) { return layout()->totalHeightForWidth(w); });
    if (inside) {
        // Not below what its layout needs (a window of its own was held
        // there by the layout), as far as the window it is part of allows.
        utils_ui::centre_in_window(this, fitted.expandedTo(minimumSizeHint()));
        return;
    }
    resize(fitted);
    if (!area.isEmpty()) {
        // Centres by halving the spare room: a 400 wide popup over a 1000 wide window at x 100
        // lands at 100 + 600 / 2 = 400.
        move(area.x() + (area.width() - fitted.width()) / 2,
             area.y() + (area.height() - fitted.height()) / 2);
    }
}

void Popup::dismiss() {
    if (dismissed_) return;
    // Set before hide and on_dismiss, so a dismiss triggered from either returns at once.
    dismissed_ = true;
    // Stops timers at any depth below the popup, so none fires between now and the deletion.
    for (auto* timer : findChildren<QTimer*>()) timer->stop();
    hide();
    on_dismiss();
    // Button handlers call dismiss from inside their own click signal. Deleting later keeps the
    // popup and the button alive until that handler has returned.
    deleteLater();
}

QLabel* Popup::add_label(const char* id, bool rich) {
    auto* label = new QLabel(this);
    // The id is how the label is found later: show_title and title_text look for "pop_title", and
    // open_popup_by_name sets texts by id. It also picks the look below, where "error_label" gets
    // the error role because it contains "error".
    label->setObjectName(id);
    label->setWordWrap(true);
    label->setTextFormat(rich ? Qt::RichText : Qt::PlainText);
    const QString name(id);
    using utils_ui::look::Role;
    utils_ui::look::set_role(label, name == "pop_title"      ? Role::heading
                                    : name.contains("error") ? Role::error
                                                             : Role::body);
    layout_->addWidget(label);
    return label;
}

QPushButton* Popup::add_button(const char* id, const QString& text, std::function<void()> action) {
    using utils_ui::look::Role;
    auto* button = utils_ui::look::button(
        this, id, text, is_secondary_action(id) ? Role::secondary : Role::primary);
    button->setMinimumWidth(utils_ui::look::px(96));
    QObject::connect(button, &QPushButton::clicked, this, [action] { action(); });
    // Stepping back sits before going ahead, the main action at the far end.
    if (is_secondary_action(id)) {
        // Index 1 is just after the stretch, so a secondary button lands left of those already
        // there, even when it is added last.
        buttons_->insertWidget(1, button);
    } else {
        buttons_->addWidget(button);
    }
    return button;
}

QSize popup_size(QSize hint, QSize minimum, QSize window,
                 const std::function<int(int)>& height_for_width) {
    // Wide enough to read, never wider than the window it belongs to.
    const int room = window.isEmpty() ? utils_ui::look::px(520)
                                      : std::max(1, window.width() - 2 * utils_ui::look::px(16));
    int width = std::max({hint.width(), minimum.width(), utils_ui::look::px(360)});
    // The upper limits are applied after the lower ones, so a narrow window wins over the minimum.
    // If px leaves numbers unscaled, a hint of 600 over a window 400 wide gives min(600, 520, 400
    // - 32) = 368.
    width = std::min({width, utils_ui::look::px(520), room});
    int height = height_for_width ? height_for_width(width) : -1;
    // A height of zero or below means the layout has no answer for this width, and the plain hints
    // decide instead.
    if (height <= 0) height = std::max(hint.height(), minimum.height());
    if (!window.isEmpty()) {
        height = std::min(height, std::max(1, window.height() - 2 * utils_ui::look::px(16)));
    }
    return {width, height};
}

// ---- PopupWindow ----

PopupWindow::PopupWindow(const std::string&, const std::string&) : QDialog(main_window()) {
    setObjectName("PopupWindow");
    setModal(true);
    setWindowFlag(Qt::FramelessWindowHint);
    // Opaque: a translucent window is drawn only where a compositor runs,
    // and shows black on a desktop without one.
    font_adjuster = utils_ui::display_font_adjuster();
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    auto* bar = new QProgressBar(this);
    bar->setObjectName("loading");
    // Equal minimum and maximum make QProgressBar show a busy animation instead of a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedWidth(utils_ui::look::px(180));
    layout->addWidget(bar, 0, Qt::AlignCenter);
}

void PopupWindow::open_popup() {
    if (spent_ || open_) return;
    open_ = true;
    // Covers the whole window, so no press reaches the screen below, which
    // shows dimmed under the bar.
    if (utils_ui::embed_in_window(this, true)) {
        // Embedded, it is a child and takes the parent's rect from 0,0; as a window of its own it
        // needs the parent's geometry instead.
        setGeometry(parentWidget()->rect());
    } else if (QWidget* over = parentWidget()) {
        setGeometry(over->geometry());
    }
    show();
    raise();
}

void PopupWindow::close_popup() {
    if (spent_) return;
    // Marked as spent even if it was never opened, so an open_popup that arrives after the close
    // shows nothing.
    spent_ = true;
    const bool was_open = open_;
    open_ = false;
    if (was_open) hide();
    deleteLater();
}

// ---- LoaderHandle (ui/bridge/ui_thread.h) ----

LoaderHandle::LoaderHandle() {
    // Creating a handle shows the loading popup at once. The handle's destructor does not close
    // it; that takes close() or the owner given to close_with.
    auto* popup = new PopupWindow("Initialization", "Initializing, pls wait..");
    popup->open_popup();
    popup_ = popup;
}

LoaderHandle::~LoaderHandle() = default;

void LoaderHandle::close_with(QObject* owner) {
    if (owner == nullptr || !popup_) return;
    QPointer<QObject> popup = popup_;
    // Ties the loader to its owner, so it cannot stay on screen when the owner is destroyed before
    // the work ends. The popup is the connection's context, so the link disappears once the popup
    // is gone. Closing by both routes is harmless because close_popup acts once.
    QObject::connect(owner, &QObject::destroyed, popup_.data(), [popup] {
        if (auto* p = dynamic_cast<PopupWindow*>(popup.data())) p->close_popup();
    });
}

void LoaderHandle::close() {
    // A popup that has already been deleted reads as null here, and the call does nothing.
    if (auto* p = dynamic_cast<PopupWindow*>(popup_.data())) p->close_popup();
}

bool LoaderHandle::is_open() const {
    auto* p = dynamic_cast<PopupWindow*>(popup_.data());
    return p != nullptr && p->is_open();
}

// ---- folder picker and backup popups ----

std::vector<Json> without_folder(const std::vector<Json>& rows, const std::string& folder_path) {
    std::vector<Json> kept;
    for (const auto& row : rows) {
        auto it = row.find("folder_path");
        // The match is on the exact string: "/a" drops "/a" but keeps "/a/b". Rows with no
        // folder_path, or one that is not a string, are kept.
        if (it != row.end() && it->is_string() && it->get<std::string>() == folder_path) continue;
        kept.push_back(row);
    }
    return kept;
}

namespace {

void drop_backup_rows(const std::optional<std::string>& folder_path) {
    if (!folder_path) return;
    auto& model = backup_picker_model();
    model.backup_data = without_folder(model.backup_data, *folder_path);
}

root::Screen* picker_screen() {
    // Null when no root is running. set_checked and set_enabled accept a null screen, so the
    // popups need no check of their own before calling them.
    auto* root = running_root();
    return root != nullptr ? root->get_screen("folder_picker") : nullptr;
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
    add_button("keep_btn", "Keep", [this] { on_ok(); });
    add_button("remove_btn", "Remove", [this] { on_cancel(); });
}

void BackupRemoveConfirmPop::on_ok() { dismiss(); }

void BackupRemoveConfirmPop::on_cancel() {
    // Only the Remove button leads here. Escape goes through reject to dismiss, so the folder
    // stays in the backup.
    drop_backup_rows(folder_path);
    dismiss();
}

RootFilesConfirmPop::RootFilesConfirmPop(std::function<void()> cb)
    : Popup("RootFilesConfirmPop"), callback(std::move(cb)) {
    add_label("popup_content")
        ->setText(
            "Files that lie directly in your OrvaCloud root folder will not be synced. "
            "Continue?");
    add_button("ok_btn", "Continue", [this] { on_ok(); });
    add_button("cancel_btn", "Cancel", [this] { on_cancel(); });
}

void RootFilesConfirmPop::on_ok() {
    // The callback is copied because dismiss schedules this object for deletion, and the copy
    // stays callable even if the callback runs an event loop. popup_cont is set before the call,
    // so the callback already sees the consent.
    auto cb = callback;
    dismiss();
    folder_picker_model().popup_cont = true;
    if (cb) cb();
}

void RootFilesConfirmPop::on_cancel() {
    dismiss();
    auto& model = folder_picker_model();
    // Cancelling also closes the popup the folder picker model points to, if there is one.
    if (model.popup) model.popup->close_popup();
}

ConfirmSyncPop::ConfirmSyncPop() : Popup("ConfirmSyncPop") {
    popup_content = add_label("popup_content");
    add_button("ok_btn", "Yes", [this] { on_ok(); });
    add_button("cancel_btn", "No", [this] { on_cancel(); });
}

void ConfirmSyncPop::on_ok() {
    auto* screen = picker_screen();
    set_checked(screen, "sync_all", true);
    set_checked(screen, "sync_selective", false);
    set_enabled(screen, "cont_btn", true);
    if (screen != nullptr) {
        // The screen's own action, a turn later, while the screen exists.
        QTimer::singleShot(0, screen, [] {
            // The handler is looked up when the timer fires, not when OK was pressed, so one that
            // has been cleared meanwhile is skipped.
            if (auto click = folder_picker_model().sync_everything_click) click(true);
        });
    }
    dismiss();
}

void ConfirmSyncPop::on_cancel() {
    auto* screen = picker_screen();
    set_checked(screen, "sync_all", false);
    set_checked(screen, "sync_selective", true);
    // Going back to selective sync allows Continue only when at least one folder is already
    // picked.
    set_enabled(screen, "cont_btn", !folder_picker_model().curr_folder_picker.empty());
    dismiss();
}

// ---- notices ----

SocialLoginPop::SocialLoginPop() : Popup("SocialLoginPop") {
    add_label("popup_content")
        ->setText("Continue the sign-in in your browser. This window follows once you are done.");
}

void SocialLoginPop::on_open() {}

PvtSharePop::PvtSharePop() : Popup("PvtSharePop") {
    share_message = add_label("share_message");
    add_button("ok_btn", "OK", [this] { on_ok(); });
    // As a child of the popup the timer is among those dismiss stops.
    close_timer = new QTimer(this);
    close_timer->setSingleShot(true);
    QObject::connect(close_timer, &QTimer::timeout, this, [this] { on_ok(); });
}

void PvtSharePop::on_open() {
    // The text is set on opening because the registry's maker assigns noti_message only after the
    // constructor has run. share_message is a rich text label, so the message goes through
    // escape_markup first.
    utils_ui::set_widget_attribute(share_message, "text", utils_ui::escape_markup(noti_message));
    close_timer->start(3000);
}

// Once: the timer stops when the popup is dismissed, so a user who closed it
// early is not taken to the tray panel again.
void PvtSharePop::on_ok() {
    if (dismissed()) return;
    dismiss();
    if (auto* root = running_root()) root->push("orva_cloud_tray");
}

DiscardPop::DiscardPop() : Popup("DiscardPop") {
    add_label("popup_content")->setText("Discard the changes you made to this share?");
    add_button("discard_btn", "Discard", [this] { discard(); });
    add_button("cancel_btn", "Cancel", [this] { dismiss(); });
}

void DiscardPop::discard() {
    dismiss();
    if (auto* root = running_root()) root->push("orva_cloud_tray");
}

// ---- by name ----

namespace {

// The popup that covers the window while a logout runs: the loading
// animation only; it closes when the logout closes it, never by a key.
class LoggingOutPop : public Popup {
public:
    LoggingOutPop() : Popup("LoggingOutPop") {
        // Besides removing the frame, this flag makes show_title return early, so no heading
        // appears above the bar.
        setWindowFlag(Qt::FramelessWindowHint);
        auto* bar = new QProgressBar(this);
        bar->setObjectName("loader_img");
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        layout()->addWidget(bar);
    }

protected:
    // QDialog calls reject for the Escape key. Leaving it empty means the popup goes away through
    // dismiss, for example from close_popups_by_name.
    void reject() override {}
};

}  // namespace

void register_popup_classes() {
    auto& m = makers();
    // The makers are entered once and later calls return here, so every entry point can call this
    // freely.
    if (!m.empty()) return;
    // A new popup class needs an entry here to be opened by name. Its key should equal the name
    // passed to the Popup constructor, since closing by name searches for that one.
    m["BackupPop"] = [](const Json& a) { return new BackupPop(folder_path_arg(a)); };
    m["BackupRemoveConfirmPop"] = [](const Json& a) {
        return new BackupRemoveConfirmPop(folder_path_arg(a));
    };
    m["ConfirmSyncPop"] = [](const Json&) { return new ConfirmSyncPop(); };
    m["SocialLoginPop"] = [](const Json&) { return new SocialLoginPop(); };
    m["PvtSharePop"] = [](const Json& a) {
        auto* p = new PvtSharePop();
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

std::vector<std::string> popup_class_names() {
    // Registers first, so the list is complete even before any popup has been opened.
    register_popup_classes();
    std::vector<std::string> names;
    for (const auto& [name, make] : makers()) names.push_back(name);
    return names;
}

Popup* open_popup_by_name(const std::string& class_name, const Json& args) {
    register_popup_classes();
    auto it = makers().find(class_name);
    if (it == makers().end()) {
        logger::logger().info("No popup class named " + class_name);
        return nullptr;
    }
    // The popup deletes itself after it is dismissed, so a caller must not keep the returned plain
    // pointer beyond that.
    Popup* popup = it->second(args);
    for (const char* id : {"pop_title", "popup_content", "popup_content2"}) {
        // Only texts present in the arguments are set; the others keep what the constructor gave
        // them. This has to precede open_popup, which uses the title and content to choose the
        // heading and the size.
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
        // dismiss only schedules deletion, so the pointers in the found list stay valid throughout
        // the loop. Dialogs that are not a Popup, such as PopupWindow, are passed over.
        if (auto* p = dynamic_cast<Popup*>(d)) p->dismiss();
    }
}

}  // namespace orvacloud::main
