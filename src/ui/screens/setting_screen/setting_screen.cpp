/*
 * Lays out the settings window once in the constructor, then fills it when the window is entered.
 * on_enter probes the network and calls load_settings_data, which fetches the account and family
 * share in the background and hands them to fill_header and the storage tab. The fetched account
 * stays in account_, where the purchase checks of both plan controls read it, so those checks mean
 * something only after a load. Widgets are found again by their object names. On leaving,
 * on_pre_leave empties the shown data first and on_leave then has the screen unloaded.
 */
#include "ui/screens/setting_screen/setting_screen.h"
#include "ui/kit/look.h"

#include <QButtonGroup>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "base/logger.h"
#include "client/share.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/ui_utils.h"
#include "ui/kit/window_size.h"
#include "ui/popups/plan_popups.h"
#include "ui/popups/popups.h"
#include "ui/screens/setting_screen/ids.h"
#include "ui/screens/setting_screen/setting_about.h"
#include "ui/screens/setting_screen/setting_account.h"
#include "ui/screens/setting_screen/setting_selective.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

namespace sids = setting_ids;

namespace {

const QColor& kPlanBlue = utils_ui::look::kPlanBlue;
const QColor& kFaintRing = utils_ui::look::kFaintRing;

// Plain text format shows names and contacts literally, even when they hold characters that look
// like markup. The object name is what set_text later finds the label by.
QLabel* plain_label(QWidget* parent, const char* id) {
    auto* label = new QLabel(parent);
    label->setObjectName(id);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QPushButton* setting_button(QWidget* parent, const char* id, const QString& text,
                            utils_ui::look::Role role = utils_ui::look::Role::secondary) {
    return utils_ui::look::button(parent, id, text, role);
}

// Only a QLabel is changed and anything else is passed over silently, which is why fill_header
// writes the plan button's text through a QPushButton instead.
void set_text(root::Screen* screen, const char* id, const std::string& text) {
    if (auto* label = qobject_cast<QLabel*>(screen->widget(id))) {
        label->setText(QString::fromStdString(text));
    }
}

// The header ring is 72 a side, so half of it is 36 and the radius of 35.5 stays just under that.
void set_ring(QWidget* ring, const QColor& color) {
    utils_ui::look::set_ring(ring, color, 3, 35.5);
}

// A missing key and a null both read as empty text. A string comes back without quotes and any
// other value as its JSON text, so the number 5 gives "5".
std::string text_of(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : dump_compact(*it);
}

}  // namespace

// ---- the window ----

SettingWin::SettingWin() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(utils_ui::look::px(28), utils_ui::look::px(20),
                              utils_ui::look::px(28), utils_ui::look::px(20));
    outer->setSpacing(utils_ui::look::px(14));

    // The header: picture or initials in a ring, name and contacts, plan.
    auto* header = new QHBoxLayout();
    auto* ring = new QFrame(this);
    ring->setObjectName(sids::ring_widget);
    ring->setFixedSize(utils_ui::look::px(72), utils_ui::look::px(72));
    set_ring(ring, kFaintRing);
    auto* ring_box = new QGridLayout(ring);
    ring_box->setContentsMargins(utils_ui::look::px(4), utils_ui::look::px(4),
                                 utils_ui::look::px(4), utils_ui::look::px(4));
    auto* pic = new QLabel(ring);
    pic->setObjectName(sids::profile_pic);
    pic->setAlignment(Qt::AlignCenter);
    auto* init = plain_label(ring, sids::user_initials);
    init->setAlignment(Qt::AlignCenter);
    QFont big = init->font();
    big.setPixelSize(utils_ui::look::px(24));
    big.setBold(true);
    init->setFont(big);
    // Picture and initials share one grid cell and so lie on top of each other. fill_header must
    // leave one of them empty each time, or both would show.
    ring_box->addWidget(pic, 0, 0);
    ring_box->addWidget(init, 0, 0);
    header->addWidget(ring);
    auto* who = new QVBoxLayout();
    auto* name = plain_label(this, sids::user_name);
    QFont bold = name->font();
    bold.setBold(true);
    bold.setPixelSize(utils_ui::look::px(18));
    name->setFont(bold);
    who->addWidget(name);
    who->addWidget(plain_label(this, sids::user_email));
    who->addWidget(plain_label(this, sids::user_mobile));
    // The stretch gives the spare width to the name column, which pushes the plan column to the
    // right edge.
    header->addLayout(who, 1);
    auto* plan = new QVBoxLayout();
    auto* plan_names = new QHBoxLayout();
    plan_names->addWidget(plain_label(this, sids::premium_title));
    auto* premium_name = plain_label(this, sids::premium_name);
    utils_ui::look::set_role(premium_name, utils_ui::look::Role::accent);
    QFont premium_font = premium_name->font();
    premium_font.setBold(true);
    premium_name->setFont(premium_font);
    plan_names->addWidget(premium_name);
    plan->addLayout(plan_names);
    plan->addWidget(plain_label(this, sids::non_premium));
    // The wording matters beyond display: buy_manage_storage looks for "Plans" in this text to
    // tell buying from managing.
    auto* premium =
        setting_button(this, sids::premium_btn, "View Plans", utils_ui::look::Role::primary);
    connect(premium, &QPushButton::clicked, this, [this] { buy_manage_storage(); });
    plan->addWidget(premium);
    header->addLayout(plan);
    outer->addLayout(header);

    // The tab buttons and the portal links.
    auto* bar = new QHBoxLayout();
    // In button text Qt takes a single ampersand as a shortcut mark, so it is doubled to show one.
    auto* storage_tab =
        setting_button(this, sids::selective_sync, "Account && Storage", utils_ui::look::Role::tab);
    auto* about_tab = setting_button(this, sids::oc_about, "About", utils_ui::look::Role::tab);
    auto* account_tab =
        setting_button(this, sids::oc_account, "Preferences", utils_ui::look::Role::tab);
    // The tab buttons room their texts and show which tab is in view.
    auto* tabs = new QButtonGroup(this);
    // A button group is exclusive by default, so checking one tab unchecks the others, and a click
    // on the checked tab leaves it checked.
    for (auto* tab : {storage_tab, account_tab, about_tab}) {
        tab->setCheckable(true);
        tab->setMinimumWidth(tab->sizeHint().width());
        tabs->addButton(tab);
        bar->addWidget(tab);
    }
    // Storage becomes the stack's first page and so the one in view. The currentChanged handler is
    // connected only after the pages are added, so this first state is set by hand.
    storage_tab->setChecked(true);
    bar->addStretch(1);
    auto* faq = setting_button(this, sids::faq_btn, "Help", utils_ui::look::Role::link);
    connect(faq, &QPushButton::clicked, this, [this] { open_faq(); });
    auto* trash = setting_button(this, sids::trash_btn, "Trash", utils_ui::look::Role::link);
    connect(trash, &QPushButton::clicked, this, [this] { orvacloud_view_trash(); });
    bar->addWidget(faq);
    bar->addWidget(trash);
    outer->addLayout(bar);

    ssm_ = new QStackedWidget(this);
    ssm_->setObjectName(sids::ssm);
    outer->addWidget(ssm_, 1);

    // The storage tab.
    // The storage tab scrolls when its rows do not fit the window.
    storage_ = new SettingSelective();
    auto* storage = new QScrollArea(ssm_);
    // The tab was created without a parent; the scroll area takes ownership of it here and deletes
    // it along with itself.
    storage->setWidget(storage_);
    // The tab follows the width of the viewport, so there is nothing to scroll sideways and the
    // horizontal bar can stay off.
    storage->setWidgetResizable(true);
    storage->setFrameShape(QFrame::NoFrame);
    storage->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The button lives in the tab, but the page request belongs to this window, so the two are
    // joined here. The cast relies on the tab's constructor having already made a QPushButton
    // under this id.
    connect(static_cast<QPushButton*>(storage_->findChild<QWidget*>(sids::add_member_btn)),
            &QPushButton::clicked, this, [this] { add_view_members_online(); });
    // The storage tab's plan arrow: the same checks and page as the plan
    // button, "BuyPlan" when its plan title offers to buy.
    auto* arrow = static_cast<QPushButton*>(storage_->findChild<QWidget*>(sids::manage_arrow));
    connect(arrow, &QPushButton::clicked, this, [this, arrow] {
        // The title is read at the moment of the press because filling the tab can replace it. A
        // title with "Buy" in it asks for "BuyPlan"; any other title, or none, asks for
        // "ChangePlan".
        auto* title = storage_->findChild<QLabel*>(sids::storage_details_title);
        manage_storage_from(arrow, title != nullptr && title->text().contains("Buy"));
    });
    ssm_->addWidget(storage);

    about_ = new SettingAbout(ssm_);
    auto* about = about_;
    ssm_->addWidget(about);
    auto* account = new SettingAccount(ssm_);
    ssm_->addWidget(account);
    // Leaving the about tab dismisses its popup and empties its status.
    connect(ssm_, &QStackedWidget::currentChanged, this,
            [this, storage_tab, about_tab, account_tab, storage, about, account](int) {
                // The page in view decides the checked button, so the buttons also follow a switch
                // made in code, such as the return to page 0 in on_enter. The about tab's on_leave
                // runs on each change to another page, even between the other two, so it must bear
                // being called repeatedly.
                QWidget* shown = ssm_->currentWidget();
                if (shown != about_) about_->on_leave();
                storage_tab->setChecked(shown == storage);
                about_tab->setChecked(shown == about);
                account_tab->setChecked(shown == account);
            });
    // A click only switches the page. The handler above does the rest, and does not run when the
    // page is already in view.
    connect(storage_tab, &QPushButton::clicked, this,
            [this, storage] { ssm_->setCurrentWidget(storage); });
    connect(about_tab, &QPushButton::clicked, this,
            [this, about] { ssm_->setCurrentWidget(about); });
    connect(account_tab, &QPushButton::clicked, this,
            [this, account] { ssm_->setCurrentWidget(account); });

    auto* bottom = new QHBoxLayout();
    bottom->addStretch(1);
    auto* back = setting_button(this, sids::back_btn, "Back");
    connect(back, &QPushButton::clicked, this, [this] { go_back(); });
    bottom->addWidget(back);
    outer->addLayout(bottom);
}

void SettingWin::on_pre_enter() {
    const auto [w, h] = utils_ui::screen_width_height(sids::kScreen);
    // Placement waits for the next turn of the event loop, and the timer is dropped if this screen
    // is destroyed first. The size is copied into new names because C++17 does not let a lambda
    // capture structured bindings directly.
    QTimer::singleShot(0, this, [w = w, h = h] {
        if (auto* window = root::main_window()) {
            utils_ui::auto_set_window_top_left(window, w, h, root::host().scaling_factor);
        }
    });
}

void SettingWin::on_enter() {
    // The view is recorded first, then the network is checked off the UI
    // thread behind the loader.
    run_with_loader<bool>(
        this,
        [] {
            client::record_event("User_Screen_View", Json{{"Screen", "Settings"}});
            return client::Result<bool>(client::network_reachable());
        },
        [this](client::Result<bool> reachable) {
            // A probe that failed and a probe that answered "not reachable" are treated alike:
            // both go to the network gate below.
            if (reachable.ok() && *reachable) {
                // Page 0 is the storage tab, the first one added to the stack.
                ssm_->setCurrentIndex(0);
                load_settings_data();
                return;
            }
            // The network gate owns the retries from here: it shows the
            // network error, probes again and, once the service answers,
            // brings a fresh settings window back.
            if (auto lost = root::host().network_lost) {
                lost("network_restore_settings_screen", [] {
                    // The second of waiting is tied to the main window and captures nothing of
                    // this screen, which may be gone by the time the network returns.
                    QTimer::singleShot(1000, root::main_window(), [] {
                        // If the settings window is already in view, a second push would only
                        // repeat it.
                        if (auto* r = running_root(); r != nullptr && r->current() != sids::kScreen)
                            r->push(sids::kScreen);
                    });
                });
            }
        });
}

void SettingWin::on_pre_leave() {
    logger::logger().info("settings on_pre_leave called");
    // buy_pop_ is a QPointer, so it reads as null once the popup has been deleted and a closed
    // popup is not dismissed again.
    if (buy_pop_) buy_pop_->dismiss();
    for (const char* id : {sids::user_name, sids::user_email, sids::user_mobile}) {
        set_text(this, id, "");
    }
    storage_->on_leave();
    about_->on_leave();
}

void SettingWin::on_leave() {
    logger::logger().info("settings on_leave called");
    // The screen must not be unloaded from inside its own callback, so that waits for the next
    // turn of the event loop. The timer hangs on the root rather than on this screen, and the
    // guarded pointer skips the unload if the screen has been destroyed meanwhile.
    QPointer<root::Screen> self(this);
    if (auto* root = running_root()) {
        QTimer::singleShot(0, root, [self] {
            if (auto* r = running_root(); r != nullptr && self) r->unload_screen(self);
        });
    }
}

void SettingWin::load_settings_data() {
    // Carries both answers to the UI thread in one piece. The family part starts out as a failure,
    // so it never looks like a valid empty share before its request has run.
    struct Loaded {
        client::SettingsAccount account;
        client::Result<client::FamilyView> family =
            client::Result<client::FamilyView>::failed(client::kTryAgain);
    };
    run_with_loader<std::shared_ptr<Loaded>>(
        this,
        []() -> client::Result<std::shared_ptr<Loaded>> {
            // The account comes first because the family request needs its profile. A failed
            // account ends the load, whereas a failed family request travels on inside the result,
            // so the header is still filled and the tab decides what to leave out.
            auto account = client::settings_account();
            if (!account.ok())
                return client::Result<std::shared_ptr<Loaded>>::failed(account.error());
            auto loaded = std::make_shared<Loaded>();
            loaded->account = std::move(account.value());
            loaded->family = client::storage_family(loaded->account.profile);
            return loaded;
        },
        [this](client::Result<std::shared_ptr<Loaded>> loaded) {
            if (!loaded.ok()) {
                if (auto* root = running_root()) root->push("orva_cloud_tray");
                return;
            }
            // Stored before fill_header, which reads the member and not the result.
            account_ = (*loaded)->account;
            fill_header();
            storage_->fill(account_, (*loaded)->family);
        });
}

void SettingWin::fill_header() {
    const auto& a = account_;
    set_text(this, sids::user_name, client::header_name(a.first_name, a.last_name));
    set_text(this, sids::user_email, a.email);
    set_text(this, sids::user_mobile, a.mobile);
    auto* pic = qobject_cast<QLabel*>(widget(sids::profile_pic));
    QPixmap image;
    // An empty path and a file that does not load end the same way, with the initials in place of
    // the picture.
    if (!a.picture.empty() && image.load(QString::fromStdString(a.picture))) {
        // The ring's side of 72 less a margin of 4 on both sides leaves 64 for the picture.
        pic->setPixmap(image.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        set_text(this, sids::user_initials, "");
    } else {
        pic->clear();
        set_text(this, sids::user_initials, client::initials(a.first_name, a.last_name));
    }
    auto* premium = widget(sids::premium_btn);
    set_text(this, sids::premium_name, "PREMIUM");
    if (a.premium) {
        set_text(this, sids::premium_title, "OrvaCloud");
        set_text(this, sids::non_premium, "");
        static_cast<QPushButton*>(premium)->setText("Manage");
        set_ring(widget(sids::ring_widget), kPlanBlue);
    } else {
        set_text(this, sids::premium_title, "Go");
        const std::string price = client::config_text("paidPlansPricing").value_or("");
        // Without a configured price the line stays empty, so no half sentence is shown.
        set_text(this, sids::non_premium, price.empty() ? "" : "Plan Starts at " + price);
        static_cast<QPushButton*>(premium)->setText("View Plans");
        set_ring(widget(sids::ring_widget), kFaintRing);
    }
    // This must come after the premium branch because it overrides it. A premium account that may
    // not buy first gets its plan texts and the blue ring, then loses both here, along with the
    // button.
    if (!a.may_buy) {
        utils_ui::set_widget_attribute(premium, "opacity", 0);
        utils_ui::set_widget_attribute(premium, "disabled", true);
        set_text(this, sids::premium_name, "");
        set_text(this, sids::premium_title, "");
        set_text(this, sids::non_premium, "");
        set_ring(widget(sids::ring_widget), kFaintRing);
    } else {
        // Undoes the hidden state that an earlier fill may have left on the button.
        utils_ui::set_widget_attribute(premium, "opacity", 1);
        utils_ui::set_widget_attribute(premium, "disabled", false);
    }
}

void SettingWin::show_popup(bool manage) {
    // One notice at a time: the previous one goes before its pointer is overwritten. The new one
    // is stored before it opens, so on_pre_leave can dismiss it.
    if (buy_pop_) buy_pop_->dismiss();
    if (!manage) {
        auto* pop = new BuyStoragePop();
        pop->pop_title->setText("Buy Storage");
        pop->popup_content->setText(
            "Current subscriptions are open for Orva SIM customers<br>only. Please check this page "
            "later for updates in our<br>policy");
        buy_pop_ = pop;
        pop->open_popup();
        return;
    }
    auto* pop = new PaidPlanRemoveConfirmPop();
    pop->pop_title->setText("Manage Subscription");
    pop->popup_content->setText(
        "You are part of family storage share<br><br>If you want to buy paid plan you first need "
        "to leave<br>family storage share.<br><br>If your storage consumption is more than your "
        "free<br>storage quota then your account will become read only<br>mode till you "
        "complete the purchase of storage space.<br><br>Your data is safe with "
        "OrvaCloud<sup>*</sup>.");
    // The address is escaped because it lands inside a quoted attribute, which a quotation mark in
    // it would otherwise end early.
    const std::string terms = client::config_text("termofServiceURL").value_or("");
    pop->popup_content2->setText(
        QString("<sup>*</sup><a href=\"%1\">Terms and Conditions apply</a>")
            .arg(QString::fromStdString(terms).toHtmlEscaped()));
    buy_pop_ = pop;
    pop->open_popup();
}

void SettingWin::buy_manage_storage() {
    auto* premium = widget(sids::premium_btn);
    // The button's own text carries the state: "View Plans" contains "Plans" and means buying,
    // "Manage" does not and means changing. Rewording either one in fill_header changes the
    // outcome here.
    manage_storage_from(premium, static_cast<QPushButton*>(premium)->text().contains("Plans"));
}

void SettingWin::manage_storage_from(QWidget* control, bool buy_plan) {
    const Json& profile = account_.profile;
    // The ban on purchases is checked before family membership, so an account to which both apply
    // gets the buy notice. A profile without these fields reads as empty text and passes both
    // checks.
    const std::string purchase = text_of(profile, "allowStoragePurchase");
    if (purchase == "N" || purchase == "n") {
        show_popup(false);
        return;
    }
    const std::string family = text_of(profile, "isFamilyMember");
    const std::string member = text_of(profile, "familyMemberType");
    // Both fields have to match. Someone in a family share whose type is not "M" goes on to the
    // self-care page.
    if ((family == "Y" || family == "y") && (member == "M" || member == "m")) {
        show_popup(true);
        return;
    }
    logger::logger().info("Buy/Manage Storage");
    // Disabled before the call, so a second press does not run it again.
    utils_ui::set_widget_attribute(control, "disabled", true);
    const std::string plan = buy_plan ? "BuyPlan" : "ChangePlan";
    // The answer arrives later, and the control could be destroyed in the meantime, so it is held
    // by a guarded pointer.
    QPointer<QWidget> pressed(control);
    run_with_loader<std::string>(
        this,
        [plan] {
            // The page is requested before the event is recorded, and the event is recorded
            // whether or not the request succeeded.
            auto page = client::self_care_page();
            Json extra{{"Plan", plan}};
            client::record_event("User_Storage_BuyClicked", extra, false);
            return page;
        },
        [pressed](client::Result<std::string> page) {
            // Enabled again before the result is looked at, so a failed request does not leave the
            // control dead.
            utils_ui::set_widget_attribute(pressed, "disabled", false);
            if (!page.ok()) return;
            // An exception must not escape from a callback into Qt's event loop, so it ends in the
            // log.
            try {
                open_self_care_page(*page);
            } catch (const std::exception& e) {
                logger::logger().exception(
                    std::string("Exception occurred while buy_manage_storage ") + e.what());
            }
        });
}

// Runs directly, without the loader the portal links use. The click is recorded even when no
// address is configured and nothing opens.
void SettingWin::open_faq() {
    if (auto url = client::config_text("faqURL")) utils_ui::open_url(QString::fromStdString(*url));
    client::record_event("User_Option_Clicked", Json{{"Option", "FAQ"}});
}

void SettingWin::orvacloud_view_trash() {
    run_with_loader<std::string>(
        this,
        [] {
            // Stored before the service is asked: a failed request keeps it.
            client::record_event("User_Option_Clicked", Json{{"Option", "View Trash"}});
            return client::portal_page("trash");
        },
        [](client::Result<std::string> url) {
            // A failed request opens nothing and shows no message from here.
            if (url.ok()) utils_ui::open_url(QString::fromStdString(*url));
        });
}

void SettingWin::add_view_members_online() {
    run_with_loader<std::string>(
        this,
        [] {
            // Here the request comes before the event, the reverse of the trash link, and the
            // event does not depend on its outcome.
            auto url = client::portal_page("addmember");
            client::record_event("User_FamilyShare_AddClick", Json::object(), false);
            return url;
        },
        [](client::Result<std::string> url) {
            if (url.ok()) utils_ui::open_url(QString::fromStdString(*url));
        });
}

void SettingWin::go_back() {
    // Only the move to the other screen starts here; the clean-up is left to on_pre_leave and
    // on_leave.
    if (auto* root = running_root()) root->push("orva_cloud_tray");
}

}  // namespace orvacloud::main
