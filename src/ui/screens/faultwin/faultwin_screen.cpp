/*
 * Tells the user that the sync folder is gone and offers Resync or Logout. The constructor builds
 * the widgets; on_enter fills in the folder path once the client call delivers it, and starts the
 * signed-in background work when no screen came before. visit_ goes up on each entry, and both
 * client calls remember its value so that an answer from an earlier visit does not write text into
 * a later one. A successful resync changes nothing here beyond enabling its button again.
 */
#include "ui/screens/faultwin/faultwin_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "client/client.h"
#include "client/onboarding.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/look.h"
#include "ui/kit/window_size.h"
#include "ui/screens/faultwin/ids.h"
#include "ui/shell/host.h"

namespace orvacloud::main {

namespace {
namespace fw_ids = faultwin_ids;

// The signed-in work this screen starts, once the network answers, when it
// is the first screen of a run: the device-settings job, the app update
// check (after a while, so that its window does not cover this screen at
// once) and the analytics upload.
void start_fault_win_work() {
    if (root::host().orvacloud_init_fault_win) root::host().orvacloud_init_fault_win();
}
}  // namespace

std::string missing_folder_message(const std::string& path) {
    return "The OrvaCloud folder at :-\n\"" + path +
           "\" has been moved or deleted.\n\n- If it was moved, restore it to the original "
           "location and click \"Resync\".\n- If deleted, click \"Resync\" and select the "
           "OrvaCloud folder\n  location again.";
}

FaultWin::FaultWin() {
    using utils_ui::look::px;
    setStyleSheet(
        utils_ui::look::scaled("QLabel#faultwin_title { font-size: {14}px; font-weight: bold; }"
                               "QLabel#faultwin_text { font-size: {11}px; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(px(14), px(10), px(14), px(10));
    layout->setSpacing(px(6));
    faultwin_title = new QLabel("OrvaCloud folder missing", this);
    faultwin_title->setObjectName(fw_ids::faultwin_title);
    faultwin_title->setWordWrap(true);
    utils_ui::look::set_role(faultwin_title, utils_ui::look::Role::title);
    layout->addWidget(faultwin_title);
    faultwin_text = new QLabel(this);
    faultwin_text->setObjectName(fw_ids::faultwin_text);
    // A folder path may hold characters that read as markup, so Qt must not guess the format and
    // render it as rich text.
    faultwin_text->setTextFormat(Qt::PlainText);
    faultwin_text->setWordWrap(true);
    faultwin_text->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    // The message scrolls where the window is too small to hold it.
    auto* scroll = new QScrollArea(this);
    // The label follows the width of the viewport, so its lines wrap there; with the horizontal
    // bar off, only the height can overflow.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(faultwin_text);
    layout->addWidget(scroll, 1);
    faultwin_error = new QLabel(this);
    faultwin_error->setObjectName(fw_ids::faultwin_error);
    faultwin_error->setTextFormat(Qt::PlainText);
    faultwin_error->setWordWrap(true);
    utils_ui::look::set_role(faultwin_error, utils_ui::look::Role::error);
    layout->addWidget(faultwin_error);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    logout_err = new QPushButton("Logout", this);
    logout_err->setObjectName(fw_ids::logout_err);
    logout_err->setCursor(Qt::PointingHandCursor);
    utils_ui::look::set_role(logout_err, utils_ui::look::Role::secondary);
    buttons->addWidget(logout_err);
    resync_err = new QPushButton("Resync", this);
    resync_err->setObjectName(fw_ids::resync_err);
    resync_err->setCursor(Qt::PointingHandCursor);
    utils_ui::look::set_role(resync_err, utils_ui::look::Role::primary);
    buttons->addWidget(resync_err);
    layout->addLayout(buttons);
    QObject::connect(resync_err, &QPushButton::clicked, this, [this] { on_resync(); });
    QObject::connect(logout_err, &QPushButton::clicked, this, [this] { on_clicked(); });
}

void FaultWin::on_pre_enter() { utils_ui::place_window_for("faultwin", this); }

void FaultWin::on_enter() {
    // The value is captured below and compared when the folder path arrives: if the screen was
    // entered again meanwhile, 1 no longer equals 2 and the older answer is dropped.
    const int visit = ++visit_;
    faultwin_error->clear();
    resync_err->setEnabled(true);
    auto* manager = root::running_root();
    // The first screen since the start begins the signed-in background work.
    if (manager != nullptr && manager->transition().screen_out.empty()) {
        // An empty screen_out means that no screen came before this one in the run, so a later
        // entry from another screen does not start the work again.
        auto& host = root::host();
        if (host.orvacloud_init) {
            host.orvacloud_init("faultwin", start_fault_win_work);
        }
    }
    run_with_loader<std::string>(
        this, [] { return client::expected_sync_folder(); },
        [this, visit](client::Result<std::string> folder) {
            if (visit != visit_) return;
            // When the path cannot be read, the words "your OrvaCloud folder" take its place
            // between the quotes, so the message still gives its instructions.
            faultwin_text->setText(QString::fromStdString(
                missing_folder_message(folder ? *folder : std::string("your OrvaCloud folder"))));
        });
}

void FaultWin::on_resync() {
    faultwin_error->clear();
    resync_err->setEnabled(false);
    // The differences are copied so that the work owns its data and does not reach into the screen
    // while it runs.
    const Json delta = args();
    const int visit = visit_;
    run_with_loader<client::Done>(
        this, [delta] { return client::resync(delta); },
        [this, visit](client::Result<client::Done> done) {
            // The button comes back before the checks that follow, since success, failure and an
            // outdated visit all pass here and none may leave it disabled.
            resync_err->setEnabled(true);
            if (visit != visit_ || done) return;
            faultwin_error->setText(QString::fromStdString(done.error()));
        });
}

void FaultWin::on_clicked() { client::confirm_logout(); }

}  // namespace orvacloud::main
