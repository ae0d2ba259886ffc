/*
 * Shows where the sync folder will be made, lets the user pick another place and makes the folder
 * on Continue. The constructor builds the widgets; on_enter resets them and asks the client for
 * the default parent folder, which lands in selected_path. The change button goes through
 * open_file_browser to file_chooser, which overwrites the same field, and on_clicked hands it to
 * the client and opens the next page on success. visit_ and chooser_pending_ keep late answers and
 * double presses out.
 */
#include "ui/screens/home_loc/home_loc_screen.h"

#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "base/logger.h"
#include "client/client.h"
#include "client/onboarding.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/illustration.h"
#include "ui/kit/look.h"
#include "ui/kit/window_size.h"
#include "ui/screens/home_loc/ids.h"
#include "ui/shell/host.h"

namespace orvacloud::main {

namespace {

namespace hl_ids = home_loc_ids;

const char* kLocationPrefix = "OrvaCloud Folder Location :  ";

// The chooser lives in a function-local static, built at first use and so independent of the start
// order of other statics. An empty function means the system's dialog.
RootLocation::FolderChooser& folder_chooser() {
    static RootLocation::FolderChooser chooser;
    return chooser;
}

// The signed-in work this screen starts, once the network answers, when it
// is the first screen of a run: the device-settings job, the app update
// check and the analytics upload.
void start_home_loc_work() {
    if (root::host().orvacloud_init_home_loc) root::host().orvacloud_init_home_loc();
}

}  // namespace

// Walks the path from separator to separator. "C:\Users\ann" split at a backslash gives "C: >
// Users > ann" after the prefix; "/home/ann" split at a slash begins with an empty part, so the
// prefix is followed by " > home > ann".
std::string location_label(const std::string& path, char separator) {
    std::string out = kLocationPrefix;
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const auto at = path.find(separator, start);
        if (!first) out += " > ";
        out += path.substr(start, at == std::string::npos ? std::string::npos : at - start);
        first = false;
        // Tested after the append, so the last part, or a path with no separator in it, is still
        // written. An empty path yields the bare prefix.
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return out;
}

void RootLocation::set_folder_chooser(FolderChooser chooser) {
    folder_chooser() = std::move(chooser);
}

RootLocation::RootLocation() {
    using utils_ui::look::px;
    using utils_ui::look::Role;
    // The picture on the left, the choice on the right.
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(px(28), px(28), px(28), px(28));
    layout->setSpacing(px(28));
    layout->addWidget(new utils_ui::Illustration(utils_ui::Illustration::Scene::location, this), 5);
    utils_ui::side_by_side_when_wide(this, layout);
    auto* column = new QVBoxLayout();
    column->setSpacing(px(12));
    layout->addLayout(column, 6);
    column->addStretch(1);
    home_loc_title = utils_ui::look::label(this, hl_ids::home_loc_title,
                                           "Choose where your OrvaCloud folder lives", Role::title);
    home_loc_title->setWordWrap(true);
    column->addWidget(home_loc_title);
    auto* intro = utils_ui::look::label(
        this, "home_loc_intro",
        "A folder named after you is made in this location; everything in it stays in step "
        "with your OrvaCloud drive.",
        Role::body);
    column->addWidget(intro);
    column->addSpacing(px(4));
    auto* card = new QFrame(this);
    card->setObjectName("home_loc_card");
    utils_ui::look::set_role(card, Role::banner);
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(px(12), px(10), px(12), px(10));
    card_layout->setSpacing(px(6));
    home_loc_path = new QLabel(kLocationPrefix, card);
    home_loc_path->setObjectName(hl_ids::home_loc_path);
    // Folder names may hold characters such as < or &; plain text keeps QLabel from taking the
    // path for rich text.
    home_loc_path->setTextFormat(Qt::PlainText);
    home_loc_path->setWordWrap(true);
    card_layout->addWidget(home_loc_path);
    change_loc = utils_ui::look::button(card, hl_ids::change_loc, "Change Location", Role::link);
    card_layout->addWidget(change_loc, 0, Qt::AlignLeft);
    column->addWidget(card);
    home_loc_error = utils_ui::look::label(this, hl_ids::home_loc_error, "", Role::error);
    home_loc_error->setTextFormat(Qt::PlainText);
    column->addWidget(home_loc_error);
    // This stretch and the one above the title share the spare height, which centres the text
    // block and leaves the button at the bottom.
    column->addStretch(1);
    home_loc_continue =
        utils_ui::look::button(this, hl_ids::home_loc_continue, "Continue", Role::primary);
    home_loc_continue->setMinimumWidth(px(160));
    column->addWidget(home_loc_continue, 0, Qt::AlignRight);
    QObject::connect(home_loc_continue, &QPushButton::clicked, this, [this] { on_clicked(); });
    QObject::connect(change_loc, &QPushButton::clicked, this, [this] { open_file_browser(); });
}

void RootLocation::on_pre_enter() { utils_ui::place_window_for("home_loc", this); }

void RootLocation::show_path() {
    home_loc_path->setText(QString::fromStdString(
        client::is_darwin() ? kLocationPrefix
                            : location_label(selected_path, client::path_separator())));
}

void RootLocation::on_enter() {
    // Each entry takes a new number. If the user leaves during visit 1 and comes back, visit_ is 2
    // and the late answer of visit 1 is dropped rather than written over the new state.
    const int visit = ++visit_;
    auto* manager = root::running_root();
    if (manager != nullptr) {
        // A tray panel that fails to load is only logged; the user can still choose a folder.
        try {
            manager->load_screen("orva_cloud_tray");
        } catch (const std::exception& e) {
            logger::logger().error(std::string("The tray panel could not be made: ") + e.what());
        }
    }
    home_loc_error->clear();
    selected_path.clear();
    home_loc_path->setText(kLocationPrefix);
    // On macOS a folder must be picked first (the sandbox needs its grant).
    home_loc_continue->setEnabled(!client::is_darwin());
    run_with_loader<std::string>(
        this, [] { return client::sync_parent_folder(); },
        [this, visit](client::Result<std::string> parent) {
            if (visit != visit_) return;
            if (!parent) {
                home_loc_error->setText(QString::fromStdString(parent.error()));
                return;
            }
            selected_path = *parent;
            show_path();
        });
    // The first screen since the start begins the signed-in background work.
    if (manager != nullptr && manager->transition().screen_out.empty()) {
        auto& host = root::host();
        if (host.orvacloud_init) {
            host.orvacloud_init("home_loc", start_home_loc_work);
        }
    }
}

void RootLocation::open_file_browser() {
    if (chooser_pending_) return;
    chooser_pending_ = true;
    // Off until the chooser is done, so that Continue cannot make a folder at the old path while
    // another is being picked.
    home_loc_continue->setEnabled(false);
    // A zero timer lets the click handler return before the modal dialog starts its own event
    // loop.
    QTimer::singleShot(0, this, [this] { file_chooser(); });
}

void RootLocation::file_chooser() {
    const QString start = QString::fromStdString(selected_path);
    QString chosen;
    try {
        const QString title = "Select OrvaCloud Folder Location";
        chosen = folder_chooser()
                     ? folder_chooser()(title, start)
                     : QFileDialog::getExistingDirectory(root::main_window(), title, start);
    } catch (const std::exception& e) {
        logger::logger().exception(std::string("Error while changing root folder path: ") +
                                   e.what());
    }
    // Reached after a caught exception too, with chosen empty, so a failed dialog counts as a
    // cancel and the change button works again.
    chooser_pending_ = false;
    logger::logger().info("Folder chosen: " + chosen.toStdString());
    home_loc_continue->setEnabled(!chosen.isEmpty() || !selected_path.empty());
    if (chosen.isEmpty()) return;
    if (auto* window = root::main_window()) {
        window->show();
        window->raise();
    }
    // cleanPath drops doubled and trailing slashes and resolves "..", then the separators turn
    // native: on Windows "C:/Users//ann/" becomes "C:\Users\ann".
    selected_path = QDir::toNativeSeparators(QDir::cleanPath(chosen)).toStdString();
    home_loc_error->clear();
    show_path();
}

void RootLocation::on_clicked() {
    home_loc_error->clear();
    if (selected_path.empty()) {
        home_loc_error->setText("Choose a location for your OrvaCloud folder first.");
        return;
    }
    // The job gets its own copy, so it does not read the screen's field while it runs.
    const std::string parent = selected_path;
    home_loc_continue->setEnabled(false);
    run_with_loader<std::string>(
        this, [parent] { return client::create_sync_folder(parent); },
        [this](client::Result<std::string> folder) {
            // Back on after a failure as well, so that the user can try again or change the
            // location.
            home_loc_continue->setEnabled(true);
            if (!folder) {
                logger::logger().info("Error on home loc on continue: " + folder.error());
                home_loc_error->setText(QString::fromStdString(folder.error()));
                return;
            }
            if (auto* manager = root::running_root()) manager->push("trivia1");
        });
}

}  // namespace orvacloud::main
