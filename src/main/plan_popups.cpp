/*
 * Builds the popups for buying storage, leaving a family plan and listing family members' storage.
 * Server calls go through run_in_background: the first function does the request with captured
 * values, the second takes the result and touches the widgets. Leaving a plan continues in
 * after_leave, which fetches a self-care page, writes it to a temporary file and opens it in the
 * browser. Steps that outlast a popup are tied to the running application object instead.
 */
#include "main/plan_popups.h"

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

#include "app_phase.h"
#include "base/logger.h"
#include "initialize/initialize.h"
#include "main/app.h"
#include "main/network_gate.h"
#include "main/ui_thread.h"
#include "orvacloud_services/login.h"
#include "root/root.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "utils.h"
#include "utils_ui/ui_utils.h"

namespace orvacloud::main {

namespace {

// The default is two minutes. The value is read when a page is opened, so a change does not affect
// timers already running.
std::atomic<int> g_page_lifetime_ms{120000};

std::string user_id_now() { return app_phase::get_app_phase().value("userId", ""); }

void push_screen(const std::string& name) {
    if (auto* root = running_root()) root->push(name);
}

// A private folder for the page: the user's runtime folder where there is
// one, else the temporary folder (the file itself is readable by the user
// alone either way).
QString page_folder() {
    // Qt may name a runtime folder that does not exist, or none at all, so both are tested.
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime;
    return QDir::tempPath();
}

// Writes the page and hands it to the browser; false when that failed.
// Throws for an answer that is not a usable self-care page.
bool open_self_care_page(const login::HttpResponse& answer) {
    const Json body = answer.json();
    // The shape is tested first because operator[] on a const object must not be used with a
    // missing key.
    if (!body.is_object() || !body.contains("scHtmlEncPage") ||
        !body["scHtmlEncPage"].is_string()) {
        throw std::runtime_error("the self-care answer holds no page");
    }
    const QByteArray encoded = QByteArray::fromStdString(body["scHtmlEncPage"].get<std::string>());
    // By default Qt skips invalid characters and would return a damaged page; this option makes
    // decoding fail instead.
    auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw std::runtime_error("the self-care page is not Base64 text");
    // The file object lives on the heap because destroying it removes the file from disk, and the
    // browser needs the file after this function returns. The X characters are replaced to make a
    // unique name.
    auto* file = new QTemporaryFile(page_folder() + "/orvacloud-XXXXXX.html");
    if (!file->open()) {
        delete file;
        throw std::runtime_error("cannot write the self-care page");
    }
    // Access is narrowed to the owner before any content is written.
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file->write(*decoded);
    file->flush();
    // Closing completes the content for the browser but leaves the file on disk.
    file->close();
    const QString path = file->fileName();
    // The page carries the user's session: it goes once the browser has had
    // time to load it, and at the latest with the client.
    auto* owner = OrvaCloud::running();
    if (owner != nullptr) {
        file->setParent(owner);
        // The owner is both parent and timer context. Either the timer deletes the file, or the
        // owner does so when it is destroyed and the timer no longer fires, so it is deleted once.
        QTimer::singleShot(g_page_lifetime_ms.load(), owner, [file] { delete file; });
    }
    const bool opened = utils_ui::open_local_file(path);
    // With no owner there is neither parent nor timer, so the object is released here.
    if (owner == nullptr) delete file;
    return opened;
}

}  // namespace

void set_self_care_page_lifetime_ms(int ms) { g_page_lifetime_ms = ms; }

// ---- buy storage ----

BuyStoragePop::BuyStoragePop(std::optional<std::string> path)
    : Popup("BuyStoragePop"), folder_path(std::move(path)) {
    pop_title = add_label("pop_title");
    popup_content = add_label("popup_content");
    add_button("ok_btn", "OK", [this] { on_ok(); });
}

void BuyStoragePop::on_ok() {
    const auto site = initialize::config_text("buyStorageURL");
    // With no address configured, the button just closes the popup.
    if (site) utils_ui::open_url(QString::fromStdString(*site));
    dismiss();
}

// ---- leave the family plan ----

PaidPlanRemoveConfirmPop::PaidPlanRemoveConfirmPop(std::optional<std::string> path)
    : Popup("PaidPlanRemoveConfirmPop"), folder_path(std::move(path)) {
    app = OrvaCloud::running();
    pop_title = add_label("pop_title");
    popup_content = add_label("popup_content");
    popup_content2 = add_label("popup_content2");
    // With this switched on, QLabel would open links itself and not emit linkActivated, so the
    // handler below would not run.
    popup_content2->setOpenExternalLinks(false);
    QObject::connect(popup_content2, &QLabel::linkActivated, this,
                     [](const QString& link) { utils_ui::open_url(link); });
    error_label = add_label("error_label");
    add_button("ok_btn", "OK", [this] { on_ok(); });
    add_button("cancel_btn", "Cancel", [this] { on_cancel(); });
}

void PaidPlanRemoveConfirmPop::on_cancel() { dismiss(); }

void PaidPlanRemoveConfirmPop::start_stop_loader(bool start) {
    if (start) {
        popup = new PopupWindow("Initialization", "Initializing, pls wait..");
        popup->open_popup();
    } else if (popup) {
        popup->close_popup();
    }
}

void PaidPlanRemoveConfirmPop::on_ok() {
    error_label->clear();
    // Read once, so that the request and after_leave work on the same account even if the current
    // user changes meanwhile.
    const std::string user_id = user_id_now();
    start_stop_loader(true);
    run_in_background<ReturnCode>(
        this, [user_id] { return login::leave_family_share(user_id).first; },
        [this, user_id](ReturnCode code) {
            start_stop_loader(false);
            // On failure the popup stays open with the message, and OK can be pressed again; on_ok
            // clears the message first.
            if (code != ReturnCode::success) {
                utils_ui::set_widget_attribute(error_label, "text",
                                               "Something went wrong. Please try again.");
                return;
            }
            // The popup can go first because after_leave uses nothing of it: it gets the id by
            // reference from this closure and runs on the application object.
            dismiss();
            after_leave(user_id);
        });
}

void after_leave(const std::string& user_id) {
    auto* app = OrvaCloud::running();
    if (app == nullptr) return;
    auto* loader = new PopupWindow("Initialization", "Initializing, pls wait..");
    // Becomes null if the loader is destroyed before the answer arrives, which the check before
    // close_popup relies on.
    QPointer<PopupWindow> guard(loader);
    loader->open_popup();
    run_in_background<login::PairResult>(
        app, [user_id] { return login::orvacloud_self_care_redirection(user_id); },
        [guard](login::PairResult result) {
            auto& log = logger::logger();
            try {
                if (result.first == ReturnCode::success && result.second) {
                    open_self_care_page(*result.second);
                } else {
                    log.info("Selfcare redirection failed", &log_params);
                }
                // Runs after a failed redirection as well, but not when opening the page threw an
                // exception.
                QTimer::singleShot(2000, OrvaCloud::running(),
                                   [] { push_screen("orva_cloud_tray"); });
            } catch (const std::exception& e) {
                log.exception(
                    std::string("Exception occurred at after leave while leaving paid plan - ") +
                        e.what(),
                    &log_params);
            }
            // Placed after the try block so that the loader closes on success, failure and
            // exception alike.
            if (guard) guard->close_popup();
        });
}

// ---- family storage ----

std::vector<Json> family_rows(const Json& answer, const Json& pictures,
                              const std::filesystem::path& default_picture) {
    std::vector<Json> rows;
    // An answer of another shape gives an empty list, not an error. This includes the discarded
    // value that on_open passes for a body that is not JSON.
    if (!answer.is_object() || !answer.contains("familyDetails") ||
        !answer["familyDetails"].is_array()) {
        return rows;
    }
    for (const auto& entry : answer["familyDetails"]) {
        if (!entry.is_object()) continue;
        // Asking for a JSON default avoids the exception value() would throw if the member were of
        // another type than the default; a number here gives an empty type and the entry is
        // skipped below.
        const std::string type = entry.value("memberType", Json(nullptr)).is_string()
                                     ? entry["memberType"].get<std::string>()
                                     : std::string();
        if (type != "O" && type != "M") continue;
        // A missing or non-text member reads as empty text, so one incomplete entry does not spoil
        // the list.
        auto text = [&](const char* key) {
            auto it = entry.find(key);
            return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        const std::string email = text("emailId");
        std::string picture = default_picture.string();
        if (pictures.is_object()) {
            // Pictures are looked up by email address; a member without a text entry there keeps
            // the default picture.
            auto it = pictures.find(email);
            if (it != pictures.end() && it->is_string()) picture = it->get<std::string>();
        }
        Json row = Json::object();
        row["member_pic_path"] = picture;
        row["member_name"] = text("firstName") + " " + text("lastName");
        row["data_used"] = utils::get_file_size_string(entry.value("usedSpace", Json(nullptr)));
        rows.push_back(std::move(row));
    }
    return rows;
}

FamilyStoragePop::FamilyStoragePop() : Popup("FamilyStoragePop") {
    add_label("pop_title")->setText("Family storage");
    rv_family_storage = new QListWidget(this);
    rv_family_storage->setObjectName("rv_family_storage");
    layout_->addWidget(rv_family_storage);
    add_button("ok_btn", "Close", [this] { dismiss(); });
}

void FamilyStoragePop::restore_settings_screen() { push_screen("setting_screen"); }

void FamilyStoragePop::network_restore_settings_screen() {
    // Uses the application as context and captures nothing, so it works after the popup is gone.
    QTimer::singleShot(1000, OrvaCloud::running(), [] { push_screen("setting_screen"); });
}

void FamilyStoragePop::on_open() {
    app = OrvaCloud::running();
    struct Outcome {
        // The defaults describe a failure, so members stays failed when the network check skips
        // the request.
        bool reachable = false;
        login::PairResult members{ReturnCode::failure, std::nullopt};
    };
    const std::string user_id = user_id_now();
    run_in_background<Outcome>(
        this,
        [user_id] {
            Outcome o;
            o.reachable = initialize::schedule_network_check_thread();
            if (o.reachable) o.members = login::orvacloud_member_details(user_id);
            return o;
        },
        [this](Outcome o) {
            if (!o.reachable) {
                // The popup is dismissed before the network error is shown. The timers that follow
                // capture nothing of it, and the settings screen is pushed one second after the
                // monitor calls back.
                dismiss();
                show_network_error(5);
                // The 5 is the number also given to show_network_error, so change both together.
                // With a unit of 1000 ms the wait would be 5 seconds.
                QTimer::singleShot(5 * network_retry_unit_ms(), OrvaCloud::running(), [] {
                    monitor_network_thread([] {
                        QTimer::singleShot(1000, OrvaCloud::running(),
                                           [] { push_screen("setting_screen"); });
                    });
                });
                return;
            }
            if (o.members.first != ReturnCode::success || !o.members.second) return;
            // With exceptions off, text that is not JSON gives a discarded value, which
            // family_rows turns into no rows.
            Json body = Json::parse(o.members.second->body, nullptr, false);
            const auto rows =
                family_rows(body, initialize::state().family_members_pics.snapshot(),
                            initialize::ui_ux_path() / "uix" / "member_default_pic.png");
            if (app == nullptr) return;
            app->family_storage_data = rows;
            // Emptied first so that opening the popup again does not list members twice.
            rv_family_storage->clear();
            for (const auto& row : rows) {
                rv_family_storage->addItem(
                    QString::fromStdString(row["member_name"].get<std::string>() + "  " +
                                           row["data_used"].get<std::string>()));
            }
        });
}

}  // namespace orvacloud::main
