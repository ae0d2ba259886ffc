// The base of every screen of the main window, and the fixed registry of
// screen classes that the screens table may name.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "base/json.h"

namespace orvacloud::root {

// A screen: a page of the main window with four hooks that the screen
// manager runs around a switch.  Widgets a screen exposes carry their id as
// Qt objectName.
class Screen : public QWidget {
public:
    explicit Screen(QWidget* parent = nullptr);
    const std::string& name() const { return name_; }
    void set_name(std::string name);

    // The screen is about to be shown / has been shown.
    virtual void on_pre_enter() {}
    virtual void on_enter() {}
    // Another screen is about to replace it / has replaced it.
    virtual void on_pre_leave() {}
    virtual void on_leave() {}

    // The child widget of that id (objectName), or nullptr.
    QWidget* widget(const std::string& id) const;

    // What the last switch to this screen handed it (an empty object when
    // nothing); set before on_pre_enter.  Screens pass data this way, never
    // by reaching into one another.
    const Json& args() const { return args_; }
    void set_args(Json args) { args_ = std::move(args); }

private:
    std::string name_;
    Json args_ = Json::object();
};

// The page a screen class shows until the issue that builds it lands.
class PendingScreen : public Screen {
public:
    explicit PendingScreen(const std::string& class_name);
    const std::string& class_name() const { return class_name_; }

private:
    std::string class_name_;
};

using ScreenFactory = std::function<std::unique_ptr<Screen>()>;

// Registers (or replaces) the factory of a screen class.
void register_screen_class(const std::string& class_name, ScreenFactory factory);
// Forgets a registration; a class the client knows falls back to its
// pending page (tests).
void unregister_screen_class(const std::string& class_name);
// A new screen of the class: the registered factory, else the pending page
// of a screen class the client knows but has not built yet.  Throws
// std::runtime_error for a class the client does not know.
std::unique_ptr<Screen> make_screen(const std::string& class_name);

}  // namespace orvacloud::root
