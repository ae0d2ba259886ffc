/*
 * Builds the about tab and carries out its three actions. The two link buttons both end in
 * open_page, which takes an address from the configuration and opens it. The update button runs
 * the check through run_with_loader, and the answer goes either to the status line or to a popup.
 * The tab remembers that popup so that on_leave can close it.
 */
#include "ui/screens/setting_screen/setting_about.h"
#include "ui/kit/look.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/logger.h"
#include "client/about.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/ui_utils.h"
#include "ui/screens/setting_screen/ids.h"

namespace orvacloud::main {

namespace {

namespace about_ids = setting_ids;

}  // namespace

AppUpdatePop::AppUpdatePop() : Popup("AppUpdatePop") {
    pop_title = add_label("pop_title");
    pop_title->setText("<b>OrvaCloud is up to date</b>");
    popup_content = add_label("popup_content", false);
    popup_content->setText("You have the latest version of OrvaCloud.");
    add_button("ok_btn", "OK", [this] { dismiss(); });
}

SettingAbout::SettingAbout(QWidget* parent) : QWidget(parent) {
    setObjectName(about_ids::setting_about);
    auto* a = new QVBoxLayout(this);
    a->setSpacing(utils_ui::look::px(10));
    auto* title = new QLabel("OrvaCloud", this);
    // Works on a copy of the label's font, so the family stays the same and only weight and size
    // change.
    QFont big = title->font();
    big.setBold(true);
    big.setPixelSize(utils_ui::look::px(18));
    title->setFont(big);
    a->addWidget(title);
    auto* version = new QLabel(QString::fromStdString(client::version_line()), this);
    version->setObjectName(about_ids::version_label);
    // Plain text keeps any markup characters in the version line from being read as rich text.
    version->setTextFormat(Qt::PlainText);
    a->addWidget(version);
    auto* terms = utils_ui::hand_button(this, about_ids::terms_btn, "Terms of Service");
    utils_ui::look::set_role(terms, utils_ui::look::Role::link);
    connect(terms, &QPushButton::clicked, this, [this] { orvacloud_terms_of_service(); });
    auto* privacy = utils_ui::hand_button(this, about_ids::privacy_btn, "Privacy Policy");
    utils_ui::look::set_role(privacy, utils_ui::look::Role::link);
    connect(privacy, &QPushButton::clicked, this, [this] { orvacloud_private_policy(); });
    auto* pages = new QHBoxLayout();
    pages->addWidget(terms);
    pages->addWidget(privacy);
    // The stretch takes the spare width, which keeps the two links together on the left.
    pages->addStretch(1);
    a->addLayout(pages);
    auto* update = utils_ui::hand_button(this, about_ids::software_update_btn, "Check for Updates");
    utils_ui::look::set_role(update, utils_ui::look::Role::secondary);
    connect(update, &QPushButton::clicked, this, [this] { orvacloud_software_update(); });
    a->addWidget(update, 0, Qt::AlignLeft);
    update_label_ = new QLabel(this);
    update_label_->setObjectName(about_ids::update_label);
    update_label_->setTextFormat(Qt::PlainText);
    utils_ui::look::set_role(update_label_, utils_ui::look::Role::error);
    a->addWidget(update_label_);
    a->addStretch(1);
}

void SettingAbout::open_page(const char* key) {
    // The tests run left to right: a missing key stops before the value is read, and an empty one
    // before anything is opened. Each of these failures, and a refused open, ends in the same
    // warning, which names the key and not the address.
    const auto url = client::config_text(key);
    if (!url || url->empty() || !utils_ui::open_url(QString::fromStdString(*url))) {
        logger::logger().warning(std::string("The page of ") + key + " could not be opened");
    }
}

void SettingAbout::orvacloud_terms_of_service() { open_page("termofServiceURL"); }

void SettingAbout::orvacloud_private_policy() { open_page("privacyPolicyURL"); }

void SettingAbout::orvacloud_software_update() {
    // The first callable only asks the client and touches no widget; the second gets the result
    // and may change the tab.
    run_with_loader<client::UpdateCheck>(
        this, [] { return client::software_update(); },
        [this](client::Result<client::UpdateCheck> found) {
            // ok() comes first because the value may be read only from a successful result.
            if (found.ok() && *found == client::UpdateCheck::no_network) {
                update_label_->setText("* Internet connectivity is lost.");
                return;
            }
            // The update window is already up at this point, so the tab just drops an older "no
            // network" line.
            if (found.ok() && *found == client::UpdateCheck::update_shown) {
                update_label_->clear();
                return;
            }
            auto* pop = new AppUpdatePop();
            // popup_ is a QPointer and turns null by itself once the popup is deleted, so on_leave
            // never calls into a dead one.
            popup_ = pop;
            pop->open_popup();
        });
}

void SettingAbout::on_leave() {
    if (popup_) popup_->dismiss();
    update_label_->clear();
}

}  // namespace orvacloud::main
