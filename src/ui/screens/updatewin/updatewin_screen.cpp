#include "ui/screens/updatewin/updatewin_screen.h"

#include <QDynamicPropertyChangeEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/logger.h"
#include "client/client.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/ui_utils.h"
#include "ui/kit/window_size.h"
#include "ui/screens/updatewin/ids.h"
#include "ui/shell/host.h"

namespace orvacloud::main {

namespace {

namespace uw_ids = updatewin_ids;

QLabel* message_label(const char* id, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setObjectName(id);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

}  // namespace

NotificationWin::NotificationWin() {
    setStyleSheet(
        "QLabel#updatewin_title { font-size: 17px; font-weight: bold; color: #0C5273; }"
        "QLabel#error_label { color: #EB3224; }"
        "QPushButton { border: 1px solid #0178AD; color: #0178AD; border-radius: 4px;"
        " padding: 6px 18px; background: white; }"
        "QPushButton#updatewin_btn2, QPushButton#updatewin_btn3 { background: #0178AD;"
        " color: white; font-weight: bold; }");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 14, 20, 14);
    layout->setSpacing(8);
    updatewin_title = message_label(uw_ids::updatewin_title, this);
    layout->addWidget(updatewin_title);
    updatewin_msg1 = message_label(uw_ids::updatewin_msg1, this);
    layout->addWidget(updatewin_msg1);
    updatewin_msg2 = message_label(uw_ids::updatewin_msg2, this);
    layout->addWidget(updatewin_msg2);
    auto* row1 = new QWidget(this);
    row1->setObjectName(uw_ids::noti_layout1);
    auto* progress_row = new QVBoxLayout(row1);
    progress_row->setContentsMargins(0, 0, 0, 0);
    updatewin_progress = new QProgressBar(row1);
    updatewin_progress->setObjectName(uw_ids::updatewin_progress);
    updatewin_progress->setTextVisible(false);
    updatewin_progress->setVisible(false);
    progress_row->addWidget(updatewin_progress);
    updatewin_msg3 = message_label(uw_ids::updatewin_msg3, row1);
    progress_row->addWidget(updatewin_msg3);
    layout->addWidget(row1);
    error_label = message_label(uw_ids::error_label, this);
    error_label->setTextFormat(Qt::PlainText);
    layout->addWidget(error_label);
    layout->addStretch(1);
    download_url = new QLabel(this);
    download_url->setObjectName(uw_ids::download_url);
    download_url->setTextFormat(Qt::PlainText);
    download_url->setVisible(false);
    auto* row2 = new QWidget(this);
    row2->setObjectName(uw_ids::noti_layout2);
    auto* buttons = new QHBoxLayout(row2);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch(1);
    updatewin_btn1 = new QPushButton(row2);
    updatewin_btn1->setObjectName(uw_ids::updatewin_btn1);
    updatewin_btn2 = new QPushButton(row2);
    updatewin_btn2->setObjectName(uw_ids::updatewin_btn2);
    updatewin_btn3 = new QPushButton(row2);
    updatewin_btn3->setObjectName(uw_ids::updatewin_btn3);
    int n = 1;
    for (QPushButton* b : {updatewin_btn1, updatewin_btn2, updatewin_btn3}) {
        b->setCursor(Qt::PointingHandCursor);
        b->setVisible(false);
        b->installEventFilter(this);
        buttons->addWidget(b);
        QObject::connect(b, &QPushButton::clicked, this, [this, n] { press(n); });
        ++n;
    }
    updatewin_progress->installEventFilter(this);
    buttons->addStretch(1);
    layout->addWidget(row2);
}

void NotificationWin::on_pre_enter() { utils_ui::place_window_for("updatewin", this); }

void NotificationWin::on_leave() { error_label->clear(); }

bool NotificationWin::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::DynamicPropertyChange) {
        const QByteArray name = static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName();
        auto* widget = qobject_cast<QWidget*>(watched);
        const QVariant value = watched->property(name.constData());
        if (widget == nullptr || !value.isValid()) return false;
        const int button = widget == updatewin_btn1   ? 1
                           : widget == updatewin_btn2 ? 2
                           : widget == updatewin_btn3 ? 3
                                                      : 0;
        if (name == "removed" && value.toBool()) {
            widget->setVisible(false);
            if (button != 0) actions_[button - 1].clear();
        } else if (name == "on_press" && button != 0) {
            actions_[button - 1] = value.toString().toStdString();
            widget->setVisible(true);
        } else if (name == "off_press" && button != 0) {
            if (actions_[button - 1] == value.toString().toStdString()) {
                actions_[button - 1].clear();
            }
        }
        // Forget the value, so the same one set again is seen again.
        watched->setProperty(name.constData(), QVariant());
    }
    return root::Screen::eventFilter(watched, event);
}

void NotificationWin::press(int button) {
    const std::string action = actions_.at(button - 1);
    if (action == "cancel_app_update") {
        cancel_app_update();
    } else if (action == "quit") {
        quit();
    } else if (action == "logout") {
        logout();
    } else if (action == "update_orvacloud") {
        update_orvacloud();
    } else if (!action.empty()) {
        logger::logger().warning("Unknown action of the update window: " + action);
    }
}

void NotificationWin::cancel_app_update() {
    auto* manager = root::running_root();
    if (manager == nullptr) return;
    const std::string back = manager->transition().screen_out;
    manager->push(back.empty() || back == "updatewin" ? "orva_cloud_tray" : back);
}

void NotificationWin::quit() { root::exit_app(); }

void NotificationWin::logout() {
    error_label->clear();
    client::logout();
}

void NotificationWin::update_orvacloud() {
    std::string page;
    if (client::is_darwin()) {
        const auto id = client::config_text("appleAppId");
        if (id && !id->empty()) page = "https://apps.apple.com/app/id" + *id;
    } else {
        page = client::config_text("appDownloadURL").value_or("");
    }
    if (page.empty() || !utils_ui::open_url(QString::fromStdString(page))) {
        error_label->setText("The download page could not be opened. Please try again.");
        return;
    }
    updatewin_msg3->setText("The download page is open in your browser.");
}

}  // namespace orvacloud::main
