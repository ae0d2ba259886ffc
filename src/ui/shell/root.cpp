/*
 * Switches the pages of a stacked widget by name and builds a page when it is first asked for.
 * push and pop load the target and, unless it is already shown, hand it to switch_to, which runs
 * the pre hooks, raises the page and may start a slide. finish_switch closes the switch with
 * on_enter and on_leave, either when the slide ends or early, when another switch or an unload
 * cuts it short. entering_, leaving_ and animation_ carry the switch from one to the other, and
 * transition_.direction must be set before switch_to reads it.
 */
#include "ui/shell/root.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPropertyAnimation>
#include <fstream>
#include <stdexcept>

#include "base/logger.h"
#include "client/client.h"
#include "ui/bridge/ui_thread.h"

namespace orvacloud::root {

namespace {

Json read_table(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open the screens table " + path.string());
    Json table = Json::parse(in);
    if (!table.is_object()) throw std::runtime_error("the screens table is not a JSON object");
    return table;
}

std::string opposite(const std::string& side) {
    if (side == "left") return "right";
    if (side == "right") return "left";
    if (side == "up") return "down";
    if (side == "down") return "up";
    return {};
}

// Where a screen entering from `side` starts, for a page of `size`.
QPoint start_offset(const std::string& side, const QSize& size) {
    // The side names the direction of travel: on a page 800 wide, "left" starts at x = 800, beyond
    // the right edge, and moves left to 0.
    if (side == "left") return {size.width(), 0};
    if (side == "right") return {-size.width(), 0};
    if (side == "up") return {0, size.height()};
    if (side == "down") return {0, -size.height()};
    return {0, 0};
}

bool kept_loaded(const std::string& name) {
    return name == "popup" || name == "folder_picker" || name == "setting_screen" ||
           name == "orva_cloud_tray";
}

}  // namespace

std::vector<HistoryEntry>& Root::history() {
    static std::vector<HistoryEntry> h;
    return h;
}

std::filesystem::path Root::default_table_path() {
    return client::resource_dir() / (client::is_darwin() ? "screens_mac.json" : "screens_win.json");
}

Root::Root(QWidget* parent, const std::filesystem::path& table)
    : QStackedWidget(parent),
      screens_data_(read_table(table.empty() ? default_table_path() : table)) {
    setObjectName("root");
    // Filtering the whole application lets Escape be seen whichever child widget has the focus.
    qApp->installEventFilter(this);
}

Root::~Root() {
    // qApp is null when the application object went first; there is then no filter to remove.
    if (qApp) qApp->removeEventFilter(this);
}

bool Root::has_screen(const std::string& name) const { return get_screen(name) != nullptr; }

Screen* Root::get_screen(const std::string& name) const {
    for (int i = 0; i < count(); ++i) {
        // The unchecked cast relies on every page of the stack being a Screen, so nothing else may
        // be added to it.
        auto* s = static_cast<Screen*>(widget(i));
        if (s->name() == name) return s;
    }
    return nullptr;
}

std::string Root::current() const {
    auto* s = current_screen();
    return s ? s->name() : std::string();
}

Screen* Root::current_screen() const { return static_cast<Screen*>(currentWidget()); }

std::vector<std::string> Root::screen_names() const {
    std::vector<std::string> names;
    for (int i = 0; i < count(); ++i) names.push_back(static_cast<Screen*>(widget(i))->name());
    return names;
}

void Root::load_screen(const std::string& screen_name) {
    if (has_screen(screen_name)) return;
    auto entry = screens_data_.find(screen_name);
    if (entry == screens_data_.end() || !entry->is_object()) {
        throw std::runtime_error("no screen named " + screen_name + " in the screens table");
    }
    const auto object = entry->find("object");
    if (object == entry->end() || !object->is_string()) {
        throw std::runtime_error("the screens table names no class for " + screen_name);
    }
    std::unique_ptr<Screen> screen = make_screen(object->get<std::string>());
    screen->set_name(screen_name);
    // The stack becomes the parent and owner here. The name is set before that because has_screen
    // and get_screen find a page only by its name.
    addWidget(screen.release());
}

void Root::unload_screen(Screen* screen) {
    try {
        if (screen == nullptr || !has_screen(screen->name())) return;
        // entered_ matters because the first page added becomes current without being entered;
        // such a page may still be removed.
        if (screen == current_screen() && entered_) return;
        // Its pending hooks must run while the page is still in the stack, and the slide must stop
        // before the page it moves goes away.
        if (screen == entering_ || screen == leaving_) finish_switch();
        removeWidget(screen);
        logger::logger().info(screen->name() + " screen removed");
        // Deletion waits for the event loop, so a page may ask for its own unload from one of its
        // handlers and still return through live code.
        screen->deleteLater();
    } catch (const std::exception& e) {
        logger::logger().info(std::string("Exception occurred while unloading screen-") + e.what());
    }
}

void Root::unload_all_screens() {
    // The pages are collected first because removeWidget shifts the indexes that the loop would be
    // counting on.
    std::vector<Screen*> screens;
    for (int i = 0; i < count(); ++i) screens.push_back(static_cast<Screen*>(widget(i)));
    for (Screen* s : screens) {
        if (kept_loaded(s->name())) continue;
        if (s == entering_ || s == leaving_) finish_switch();
        removeWidget(s);
        logger::logger().info(s->name() + " screen removed");
        s->deleteLater();
    }
}

void Root::push(const std::string& screen_name, const std::string& side) {
    push(screen_name, Json::object(), side);
}

void Root::push(const std::string& screen_name, const Json& args, const std::string& side) {
    load_screen(screen_name);
    transition_.direction = side;
    Screen* in = get_screen(screen_name);
    // Without the entered_ test, a first page that addWidget made current would count as shown and
    // never get its enter hooks.
    if (in == current_screen() && entered_) {
        if (!args.empty() && args != in->args()) {
            re_enter(in, args);
        } else {
            // Only the stored args change here, and empty ones replace what an earlier push handed
            // over.
            in->set_args(args);
        }
        return;
    }
    in->set_args(args);
    switch_to(in);
}

// The shown screen with new data (a share command for a second item while
// the share screen shows the first): it leaves what it showed, then enters
// with the new args, without a slide.
void Root::re_enter(Screen* screen, const Json& args) {
    finish_switch();
    // A leave hook may delete the screen; the guard then reads null and the enter hooks are
    // skipped.
    QPointer<Screen> guard(screen);
    screen->on_pre_leave();
    screen->on_leave();
    if (!guard) return;
    screen->set_args(args);
    screen->on_pre_enter();
    screen->on_enter();
}

void Root::push_replacement(const std::string& screen_name, const std::string& side) {
    history().clear();
    push(screen_name, side);
}

void Root::pop() {
    auto& h = history();
    // The last entry is the current page, so going back needs at least two.
    if (h.size() <= 1) return;
    // The side comes from the entry being left, so the slide reverses the one that brought it in:
    // entered with "left", it goes back with "right" and the target starts at minus the page
    // width.
    const std::string side = h.back().side;
    h.pop_back();
    const std::string direction = opposite(side);
    // An entry without a known side leaves the direction as it is.
    if (!direction.empty()) transition_.direction = direction;
    const std::string target = h.back().name;
    load_screen(target);
    Screen* in = get_screen(target);
    if (in != current_screen()) switch_to(in);
}

bool Root::handle_keyboard(int key) {
    // 27 is the character code of Escape, not Qt::Key_Escape; eventFilter translates between the
    // two.
    if (key != 27) return false;
    pop();
    return true;
}

namespace {

// A popup drawn inside the window takes its own Escape: the screen behind
// it stays.
bool in_dialog(QWidget* w) {
    for (QWidget* p = w; p != nullptr && !p->isWindow(); p = p->parentWidget()) {
        if (qobject_cast<QDialog*>(p) != nullptr) return true;
    }
    return false;
}

}  // namespace

bool Root::eventFilter(QObject* watched, QEvent* event) {
    // An application-wide filter sees the UI jobs that workers post before
    // their receiver does.
    main::event_taken_over(event);
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        auto* w = qobject_cast<QWidget*>(watched);
        // Qt can also offer a key press to objects that are not widgets; the cast gives null for
        // them and the event travels on. Widgets of other windows keep their Escape as well.
        if (w != nullptr && w->window() == window() && !in_dialog(w)) {
            return handle_keyboard(27);
        }
    }
    return QStackedWidget::eventFilter(watched, event);
}

void Root::switch_to(Screen* in) {
    // Closes a switch still sliding, so its on_enter and on_leave run before any hook of the new
    // one and each page sees its hooks in order.
    finish_switch();
    // The first screen is entered with no screen going out.
    Screen* out = entered_ && current_screen() != in ? current_screen() : nullptr;
    entered_ = true;
    transition_.screen_out = out ? out->name() : std::string();
    entering_ = in;
    leaving_ = out;
    in->on_pre_enter();
    if (out) out->on_pre_leave();
    setCurrentWidget(in);
    // An invisible stack, a zero duration or a first screen gets no slide; the closing hooks then
    // run before switch_to returns.
    const bool slide =
        out != nullptr && !transition_.none && transition_.duration_ms > 0 && isVisible();
    if (!slide) {
        finish_switch();
        return;
    }
    auto* animation = new QPropertyAnimation(in, "pos", this);
    animation->setDuration(transition_.duration_ms);
    animation->setStartValue(start_offset(transition_.direction, size()));
    animation->setEndValue(QPoint(0, 0));
    animation->setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(animation, &QPropertyAnimation::finished, this, [this] { finish_switch(); });
    animation_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Ends the switch in progress: the entered screen's on_enter, then the left
// screen's on_leave.
void Root::finish_switch() {
    if (animation_) {
        auto* a = animation_.data();
        animation_ = nullptr;
        // Disconnecting before the stop keeps the animation from calling back into this method.
        // Stopping it also deletes it, as it was started with DeleteWhenStopped.
        a->disconnect(this);
        a->stop();
        // A slide cut short leaves the page part way, so it is put in its final place.
        if (entering_) entering_->move(0, 0);
    }
    // The members are cleared before the hooks run, so a hook may push another screen: the nested
    // switch finds nothing pending and no hook runs twice. The local QPointers cover a page that a
    // hook deletes.
    QPointer<Screen> in = entering_;
    QPointer<Screen> out = leaving_;
    entering_ = nullptr;
    leaving_ = nullptr;
    if (in) in->on_enter();
    if (out) out->on_leave();
}

}  // namespace orvacloud::root
