// The screen manager of the main window: screens are created on first use
// from the screens table and switched by name with a slide.
#pragma once

#include <QPointer>
#include <QStackedWidget>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "ui/shell/screen.h"

class QPropertyAnimation;

namespace orvacloud::root {

// The switch in use: slide direction ("left", "right", "up", "down"),
// duration (0: at once), `none` (switch without any transition) and the
// name of the screen that the last switch left.
struct Transition {
    std::string direction = "left";
    int duration_ms = 250;
    bool none = false;
    std::string screen_out;
};

struct HistoryEntry {
    std::string name;
    std::string side;
};

class Root : public QStackedWidget {
public:
    // Reads the screens table (screens_win.json on win32, screens_mac.json
    // elsewhere, in the resource folder) unless a table file is given.
    // Throws when the table cannot be read or is not a JSON object.
    explicit Root(QWidget* parent = nullptr, const std::filesystem::path& table = {});
    ~Root() override;

    static std::filesystem::path default_table_path();

    // Makes sure a screen of that name is added; throws std::runtime_error
    // for a name the table lacks or a class the client does not know.
    void load_screen(const std::string& screen_name);
    // Removes an added screen; failures are logged.  The screen shown stays
    // (a screen left and entered again before its deferred unload ran).
    void unload_screen(Screen* screen);
    // Removes every added screen but popup, folder_picker, setting_screen
    // and orva_cloud_tray.
    void unload_all_screens();

    // Loads the screen if needed and switches to it, sliding from `side`.
    // A failure to load changes neither the direction nor the screen.
    void push(const std::string& screen_name, const std::string& side = "left");
    // The same, handing `args` to the screen (Screen::args) before its
    // on_pre_enter.  The screen shown, pushed with other non-empty args, is
    // left and entered again with them (its leave hooks, then its enter
    // hooks); pushed without args or with the same ones, nothing runs.
    void push(const std::string& screen_name, const Json& args, const std::string& side);
    void push_replacement(const std::string& screen_name, const std::string& side = "left");
    void pop();
    // The window's key handler: Escape goes back and is consumed.
    bool handle_keyboard(int key);

    bool has_screen(const std::string& name) const;
    Screen* get_screen(const std::string& name) const;
    std::string current() const;
    Screen* current_screen() const;
    std::vector<std::string> screen_names() const;
    Transition& transition() { return transition_; }
    const Json& screens_data() const { return screens_data_; }

    // Navigation entries shared by every screen manager.
    static std::vector<HistoryEntry>& history();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void switch_to(Screen* in);
    void re_enter(Screen* screen, const Json& args);
    void finish_switch();

    Json screens_data_;
    Transition transition_;
    QPointer<QPropertyAnimation> animation_;
    QPointer<Screen> entering_;
    QPointer<Screen> leaving_;
    // A screen has been entered (the first screen added becomes the stack's
    // current widget without being entered).
    bool entered_ = false;
};

}  // namespace orvacloud::root
