/*
 * Turns class names from the screens table into pages through a registry of factories guarded by
 * one mutex. make_screen prefers a registered factory, falls back to a placeholder page for a
 * listed class, and throws for other names. A factory must therefore be registered before its
 * screen is first loaded, or the placeholder is what gets built.
 */
#include "ui/shell/screen.h"

#include <QLabel>
#include <QVBoxLayout>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace orvacloud::root {

namespace {

// Screen classes that the screens tables name and that later work builds.
const std::set<std::string>& known_classes() {
    static const std::set<std::string> classes = {
        "LoginWindow", "OtpWindow",        "QRWindow",         "OrvaIdLoginWindow", "OrvaCloudTray",
        "SettingWin",  "SelectFoldersWin", "BackupFoldersWin", "RootLocation",      "TriviaWin1",
        "TriviaWin2",  "TriviaWin3",       "FaultWin",         "NotificationWin",   "PeerShare",
        "OpenLink",    "MessageScreen"};
    return classes;
}

std::mutex g_mutex;
std::map<std::string, ScreenFactory>& factories() {
    static std::map<std::string, ScreenFactory> f;
    return f;
}

}  // namespace

Screen::Screen(QWidget* parent) : QWidget(parent) {}

void Screen::set_name(std::string name) {
    name_ = std::move(name);
    // The name doubles as the Qt objectName, so style sheets and findChild can address the page by
    // it.
    setObjectName(QString::fromStdString(name_));
}

QWidget* Screen::widget(const std::string& id) const {
    return findChild<QWidget*>(QString::fromStdString(id));
}

PendingScreen::PendingScreen(const std::string& class_name) : class_name_(class_name) {
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QString::fromStdString(class_name + " is not yet available"), this);
    label->setObjectName("pending_text");
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    layout->addWidget(label);
}

void register_screen_class(const std::string& class_name, ScreenFactory factory) {
    std::lock_guard lock(g_mutex);
    factories()[class_name] = std::move(factory);
}

void unregister_screen_class(const std::string& class_name) {
    std::lock_guard lock(g_mutex);
    factories().erase(class_name);
}

std::unique_ptr<Screen> make_screen(const std::string& class_name) {
    // The factory is copied under the lock and called after its release, so building a screen may
    // itself register or create classes without deadlocking on g_mutex.
    ScreenFactory factory;
    {
        std::lock_guard lock(g_mutex);
        auto it = factories().find(class_name);
        if (it != factories().end()) factory = it->second;
    }
    if (factory) return factory();
    if (known_classes().count(class_name)) return std::make_unique<PendingScreen>(class_name);
    throw std::runtime_error("unknown screen class " + class_name);
}

}  // namespace orvacloud::root
