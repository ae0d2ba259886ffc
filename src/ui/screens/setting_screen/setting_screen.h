// The settings window (setting_screen): the profile header with the plan
// button, the web portal links, and the tabs (storage, about,
// preferences) in an inner stack.  Built anew on every visit.
#pragma once

#include <QPointer>
#include <QWidget>

#include "client/settings.h"
#include "ui/shell/screen.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace orvacloud::main {

class Popup;
class SettingAbout;
class SettingSelective;

class SettingWin : public root::Screen {
public:
    SettingWin();

    void on_pre_enter() override;
    void on_enter() override;
    void on_pre_leave() override;
    void on_leave() override;

    // false: the buy notice; true: the family-plan notice.
    void show_popup(bool manage = true);
    void buy_manage_storage();
    // The purchase checks and the self-care page of both buy and manage
    // controls: `control` stays disabled while the page is asked for;
    // `buy_plan` gives the analytics "Plan".
    void manage_storage_from(QWidget* control, bool buy_plan);
    void open_faq();
    void orvacloud_view_trash();
    void add_view_members_online();
    void go_back();

    const Json& profile_details() const { return account_.profile; }

private:
    void load_settings_data();
    void fill_header();

    client::SettingsAccount account_;
    QStackedWidget* ssm_ = nullptr;
    SettingSelective* storage_ = nullptr;
    SettingAbout* about_ = nullptr;
    QPointer<Popup> buy_pop_;
};

}  // namespace orvacloud::main
