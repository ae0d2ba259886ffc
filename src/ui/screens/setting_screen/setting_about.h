// The settings window's about tab (setting_about): the version, the terms
// of service and privacy pages, and the software update check with its
// status line.  UI thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include "ui/popups/popups.h"

class QLabel;

namespace orvacloud::main {

// Says that this build is current (or that the service could not tell).
class AppUpdatePop : public Popup {
public:
    AppUpdatePop();
    QLabel* pop_title;
    QLabel* popup_content;
};

class SettingAbout : public QWidget {
public:
    explicit SettingAbout(QWidget* parent = nullptr);

    void orvacloud_terms_of_service();
    void orvacloud_private_policy();
    // The reachability probe, then the update check behind the loader: a
    // later version shows the update window, none the AppUpdatePop, no
    // network the status line.
    void orvacloud_software_update();
    // Leaving the tab: the popup goes and the status line empties.
    void on_leave();

    AppUpdatePop* popup() const { return popup_; }

private:
    void open_page(const char* key);

    QLabel* update_label_ = nullptr;
    QPointer<AppUpdatePop> popup_;
};

}  // namespace orvacloud::main
