/*
 * Drives three dialogs about a user's storage plan and the steps that follow leaving a family
 * plan. Service calls go through run_with_loader or run_in_background, each given one lambda that
 * does the work and another that takes the result and updates the widgets. A successful leave
 * closes its dialog and calls after_leave, which is tied to the main window instead. That fetches
 * a page, has open_self_care_page write it to a short-lived file for the browser, and pushes the
 * tray screen two seconds later. The family list is fetched on opening and also stored in the
 * settings model.
 */
#include "ui/popups/plan_popups.h"

#include <QByteArray>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>

#include "base/logger.h"
#include "client/client.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/ui_utils.h"
#include "ui/screens/setting_screen/setting_model.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

namespace {

// Read once when a page is opened, so a later change affects only pages opened after it. The
// default of 120000 ms keeps a page for two minutes.
std::atomic<int> g_page_lifetime_ms{120000};

void push_screen(const std::string& name) {
    if (auto* root = running_root()) root->push(name);
}

// A private folder for the page: the user's runtime folder where there is
// one, else the temporary folder (the file itself is readable by the user
// alone either way).
QString page_folder() {
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime;
    return QDir::tempPath();
}

}  // namespace

// Writes the page and hands it to the browser; false when that failed.
// Throws when the page cannot be written.
bool open_self_care_page(const std::string& page) {
    auto* file = new QTemporaryFile(page_folder() + "/orvacloud-XXXXXX.html");
    if (!file->open()) {
        delete file;
        throw std::runtime_error("cannot write the self-care page");
    }
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file->write(page.data(), static_cast<qint64>(page.size()));
    file->flush();
    file->close();
    const QString path = file->fileName();
    // The page carries the user's session: it goes once the browser has had
    // time to load it, and at the latest with the client.
    QObject* owner = root::main_window();
    // QTemporaryFile removes its file from disk when the object is deleted. As a child of the main
    // window it is deleted with that window at the latest. The window is also the timer's context,
    // so if it goes first the lambda never runs and the object is not deleted twice.
    if (owner != nullptr) {
        file->setParent(owner);
        QTimer::singleShot(g_page_lifetime_ms.load(), owner, [file] { delete file; });
    }
    const bool opened = utils_ui::open_local_file(path);
    if (owner == nullptr) delete file;
    return opened;
}

void set_self_care_page_lifetime_ms(int ms) { g_page_lifetime_ms = ms; }

// ---- buy storage ----

BuyStoragePop::BuyStoragePop(std::optional<std::string> path)
    : Popup("BuyStoragePop"), folder_path(std::move(path)) {
    pop_title = add_label("pop_title");
    popup_content = add_label("popup_content");
    add_button("ok_btn", "OK", [this] { on_ok(); });
}

void BuyStoragePop::on_ok() {
    const auto site = client::config_text("buyStorageURL");
    // Without a configured address nothing is opened, and the popup still closes.
    if (site) utils_ui::open_url(QString::fromStdString(*site));
    dismiss();
}

// ---- leave the family plan ----

PaidPlanRemoveConfirmPop::PaidPlanRemoveConfirmPop(std::optional<std::string> path)
    : Popup("PaidPlanRemoveConfirmPop"), folder_path(std::move(path)) {
    pop_title = add_label("pop_title");
    popup_content = add_label("popup_content");
    popup_content2 = add_label("popup_content2");
    // Links in this label are not left to Qt; each click reaches open_url through linkActivated.
    popup_content2->setOpenExternalLinks(false);
    QObject::connect(popup_content2, &QLabel::linkActivated, this,
                     [](const QString& link) { utils_ui::open_url(link); });
    error_label = add_label("error_label");
    add_button("ok_btn", "OK", [this] { on_ok(); });
    add_button("cancel_btn", "Cancel", [this] { on_cancel(); });
}

void PaidPlanRemoveConfirmPop::on_cancel() { dismiss(); }

void PaidPlanRemoveConfirmPop::on_ok() {
    // Clears the message of an earlier failed attempt, so it does not stand beside the loader of
    // the new one.
    error_label->clear();
    run_with_loader<client::Done>(
        this, [] { return client::leave_family_plan(); },
        [this](client::Result<client::Done> left) {
            if (!left) {
                utils_ui::set_widget_attribute(error_label, "text", left.error());
                return;
            }
            // Only success gets here; a failure leaves the popup open with its error, and OK can
            // be pressed again. The popup deletes itself after dismiss, so the follow-up is a free
            // function that holds no pointer to it.
            dismiss();
            after_leave();
        });
}

void after_leave() {
    QObject* owner = root::main_window();
    if (owner == nullptr) return;
    run_with_loader<std::string>(
        owner, [] { return client::self_care_page(); },
        [](client::Result<std::string> page) {
            auto& log = logger::logger();
            try {
                if (page) {
                    open_self_care_page(*page);
                } else {
                    log.info("Selfcare redirection failed", &log_params);
                }
                // Reached whether or not a page came back, so a failed fetch still leads to the
                // tray. An exception from writing the page skips this line and is only logged.
                QTimer::singleShot(2000, root::main_window(),
                                   [] { push_screen("orva_cloud_tray"); });
            } catch (const std::exception& e) {
                log.exception(
                    std::string("Exception occurred at after leave while leaving paid plan - ") +
                        e.what(),
                    &log_params);
            }
        });
}

// ---- family storage ----

FamilyStoragePop::FamilyStoragePop() : Popup("FamilyStoragePop") {
    add_label("pop_title")->setText("Family storage");
    rv_family_storage = new QListWidget(this);
    rv_family_storage->setObjectName("rv_family_storage");
    layout_->addWidget(rv_family_storage);
    add_button("ok_btn", "Close", [this] { dismiss(); });
}

void FamilyStoragePop::restore_settings_screen() { push_screen("setting_screen"); }

void FamilyStoragePop::network_restore_settings_screen() {
    QTimer::singleShot(1000, root::main_window(), [] { push_screen("setting_screen"); });
}

void FamilyStoragePop::on_open() {
    struct Outcome {
        // Starts as unreachable with a failed result, so members holds a defined value even when
        // the service is never asked.
        bool reachable = false;
        client::Result<std::vector<Json>> members =
            client::Result<std::vector<Json>>::failed(client::kTryAgain);
    };
    run_in_background<std::shared_ptr<Outcome>>(
        this,
        [] {
            auto o = std::make_shared<Outcome>();
            o->reachable = client::network_reachable();
            if (o->reachable) o->members = client::family_members();
            return o;
        },
        [this](std::shared_ptr<Outcome> o) {
            if (!o) return;
            if (!o->reachable) {
                dismiss();
                if (auto lost = root::host().network_lost) {
                    // The callback captures nothing, because this popup has been dismissed and may
                    // be deleted by the time it runs. It finds the main window again at that
                    // moment.
                    lost("network_restore_settings_screen", [] {
                        QTimer::singleShot(1000, root::main_window(),
                                           [] { push_screen("setting_screen"); });
                    });
                }
                return;
            }
            // A failed fetch leaves the list and the stored family data as they were.
            if (!o->members) return;
            const auto& rows = *o->members;
            setting_model().family_storage_data = rows;
            rv_family_storage->clear();
            for (const auto& row : rows) {
                // Both fields must be strings. A row with member_name "A" and data_used "2 GB" is
                // listed as "A  2 GB".
                rv_family_storage->addItem(
                    QString::fromStdString(row["member_name"].get<std::string>() + "  " +
                                           row["data_used"].get<std::string>()));
            }
        });
}

}  // namespace orvacloud::main
