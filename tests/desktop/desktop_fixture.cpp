/*
 * Drives the client on a real X display and judges what arrives there. X tools run as child
 * processes while Qt's event loop keeps turning, because the client has to answer the display in
 * the meantime; clicks, typing and position checks all go through that one runner. The fixture
 * brings the window to rest, captures it and reports faults found in the picture. A message
 * handler installed around the base set-up and tear-down collects painter warnings, which fail the
 * test at its end.
 */
#include "desktop/desktop_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QStringList>
#include <QWindow>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/app.h"
#include "base/database.h"
#include "desktop/layout_check.h"
#include "desktop/screen_check.h"
#include "local_store/local_store.h"
#include "support/ports.h"
#include "ui/bridge/ui_thread.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {

namespace {

// Runs `program` to its end, with the event loop of this process turning
// meanwhile (the client keeps answering the X server); its output.
std::optional<std::string> run_program(const QString& program, const QStringList& args) {
    // Gives nothing when the program does not start within 10 seconds, runs longer than 30,
    // crashes or returns a code other than 0. Callers can thus take a value as success.
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted(10000)) return std::nullopt;
    const bool ended = wait_until([&] { return process.state() == QProcess::NotRunning; },
                                  std::chrono::seconds(30));
    if (!ended) {
        // Killed and then waited for, so that the process object is not destroyed while its
        // program still runs.
        process.kill();
        process.waitForFinished(5000);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput().toStdString();
}

// Check boxes and radio buttons count as buttons here. Other widgets give an empty string.
QString text_of(QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    return {};
}

}  // namespace

bool x_viewable(QWidget* widget) {
    // Qt's own view comes first and saves a process; after that the X server has the last word.
    if (widget == nullptr || !widget->isVisible()) return false;
    // A widget inside a window is viewable with its window (asking for its
    // own X window would make it native).
    const auto out = run_program("xwininfo", {"-id", QString::number(widget->window()->winId())});
    return out && out->find("Map State: IsViewable") != std::string::npos;
}

// Stops the window manager for the lifetime of the object. When no usable process id is given or
// the signal fails, the object simply holds nothing.
WindowManagerHeld::WindowManagerHeld() {
    const char* pid = std::getenv("ORVACLOUD_WM_PID");
    pid_ = pid != nullptr ? std::atoi(pid) : 0;
    // An unset or unreadable id gives 0. To kill(), 0 means the caller's whole process group and
    // negative ids mean groups or all processes, and 1 is the init process, so none of these may
    // be signalled.
    if (pid_ <= 1) return;
    for (int attempt = 0; attempt < 5 && !held_; ++attempt) {
        if (::kill(pid_, SIGSTOP) != 0) return;
        // A request of another client is answered unless the server is
        // grabbed, which the window manager does while it handles some
        // events.  Then it finishes that first.
        held_ = run_program("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).has_value();
        // No answer came, so the window manager runs again to finish what it was doing, and the
        // next of up to five attempts stops it anew.
        if (!held_) {
            ::kill(pid_, SIGCONT);
            drain_events();
        }
    }
}

WindowManagerHeld::~WindowManagerHeld() { release(); }

// May run twice, by hand and from the destructor: SIGCONT does nothing to a process that is
// already running.
void WindowManagerHeld::release() {
    if (pid_ > 1) ::kill(pid_, SIGCONT);
    held_ = false;
}

std::vector<int> x_frame_extents(QWidget* window) {
    if (window == nullptr) return {};
    // A typical answer is "_NET_FRAME_EXTENTS = 1, 1, 28, 1", which gives {1, 1, 28, 1} in the
    // order left, right, top, bottom. For a window without the property xprop prints no equals
    // sign, and the result stays empty.
    const auto out = run_program(
        "xprop", {"-id", QString::number(window->winId()), "-notype", "_NET_FRAME_EXTENTS"});
    std::vector<int> extents;
    if (!out || out->find('=') == std::string::npos) return extents;
    std::istringstream values(out->substr(out->find('=') + 1));
    std::string value;
    while (std::getline(values, value, ',')) extents.push_back(std::atoi(value.c_str()));
    return extents;
}

// The position is in pixels of the X display, not in Qt's units; callers have to allow for the
// device pixel ratio.
std::optional<QPoint> x_position(QWidget* window) {
    if (window == nullptr) return std::nullopt;
    const auto out = run_program("xwininfo", {"-id", QString::number(window->winId())});
    if (!out) return std::nullopt;
    const auto field = [&](const std::string& name) -> std::optional<int> {
        const auto at = out->find(name);
        if (at == std::string::npos) return std::nullopt;
        // atoi skips the blanks after the label and stops at the line's end, so "Absolute
        // upper-left X:  120" gives 120.
        return std::atoi(out->c_str() + at + name.size());
    };
    const auto x = field("Absolute upper-left X:");
    const auto y = field("Absolute upper-left Y:");
    if (!x || !y) return std::nullopt;
    return QPoint(*x, *y);
}

long long cpu_ticks() {
    std::ifstream in("/proc/self/stat");
    std::string line;
    std::getline(in, line);
    // The fields after the command's name, which ends with the last ')'.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // The text starts at the process state, which is field 3, so the count starts there too.
    // Fields 14 and 15 hold the time spent in user and in kernel mode.
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return utime + stime;
}

// Gives 0 when no socket could be bound. The port is released before the return, so it is free but
// not reserved for the caller.
int free_loopback_port() {
    const int fd = bind_tcp("127.0.0.1", 0, false);
    if (fd < 0) return 0;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

long long ticks_per_second() { return ::sysconf(_SC_CLK_TCK); }

// The arguments go to the program as a list without a shell, so blanks and quotes in a typed text
// need no escaping.
bool xdotool(const std::vector<std::string>& args) {
    QStringList list;
    for (const auto& a : args) list << QString::fromStdString(a);
    return run_program("xdotool", list).has_value();
}

bool wait_for_x_place(QWidget* widget, std::chrono::milliseconds timeout) {
    if (widget == nullptr) return false;
    QWidget* window = widget->window();
    const qreal ratio = window->devicePixelRatioF();
    // X counts device pixels and Qt its own units. At a ratio of 1.5 a window at Qt's x = 101
    // should stand at 152, and 151 to 153 are accepted, which absorbs rounding.
    return wait_until(
        [&] {
            const std::optional<QPoint> at = x_position(window);
            const QPoint qt = window->mapToGlobal(QPoint(0, 0));
            return at && std::abs(at->x() - qRound(qt.x() * ratio)) <= 1 &&
                   std::abs(at->y() - qRound(qt.y() * ratio)) <= 1;
        },
        timeout);
}

namespace {

// The first button press the X server brings to a window, where in the
// window it came (in Qt's units).
class PressSeen : public QObject {
public:
    // Listens on the native window, where presses arrive before Qt hands them to a widget. With no
    // window it stays empty and the click counts as missed.
    explicit PressSeen(QWindow* window) : window_(window) {
        if (window_) window_->installEventFilter(this);
    }
    ~PressSeen() override {
        if (window_) window_->removeEventFilter(this);
    }
    PressSeen(const PressSeen&) = delete;
    PressSeen& operator=(const PressSeen&) = delete;
    const std::optional<QPoint>& at() const { return at_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The first press is kept; a later one does not overwrite it.
        if (watched == window_ && event->type() == QEvent::MouseButtonPress && !at_) {
            at_ = static_cast<QMouseEvent*>(event)->position().toPoint();
        }
        // The press is noted but not swallowed, so the widget still gets its click.
        return false;
    }

private:
    QPointer<QWindow> window_;
    std::optional<QPoint> at_;
};

}  // namespace

bool x_click_at(QWidget* widget, QPoint point) {
    // The event loop turns during the waits below and may delete the widget; the guarded pointer
    // then becomes null and the next attempt gives up.
    QPointer<QWidget> target(widget);
    // The window manager of a busy machine may move the window between two
    // of its events, after it stood where Qt placed it a moment before: the
    // press then meets another place, or another window.  A user sees the
    // miss and clicks again where the button now is.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!target || !target->isVisible()) return false;
        QWidget* window = target->window();
        const qreal ratio = target->devicePixelRatioF();
        // Two forms of one point: inside is relative to the window in Qt's units, to compare with
        // the press that arrives, and at is in display pixels, for xdotool.
        const QPoint inside = target->mapTo(window, point);
        QPoint at = target->mapToGlobal(point) * ratio;
        if (!wait_for_x_place(target)) {
            // Where the display shows it, then, as a user would click.
            if (const auto shown = x_position(window)) at = *shown + inside * ratio;
        }
        // Installed before the click is sent, or a quick press could go by unseen.
        PressSeen seen(window->windowHandle());
        if (!xdotool({"mousemove", "--sync", std::to_string(at.x()), std::to_string(at.y()),
                      "click", "1"})) {
            return false;
        }
        // The press comes through the event loop; one the window manager
        // holds comes once it runs again.
        wait_until([&] { return seen.at().has_value(); }, std::chrono::seconds(10));
        // Allows for rounding between the two units. A press off by one in both directions has a
        // distance of 2 and counts as a hit; one off by two and one has 3 and is tried again.
        if (seen.at() && (*seen.at() - inside).manhattanLength() <= 2) return true;
        // Said on the test's output: a click that misses again fails it.
        std::cerr << "a click at " << at.x() << "," << at.y() << " for " << inside.x() << ","
                  << inside.y() << " of its window came "
                  << (seen.at() ? "to " + std::to_string(seen.at()->x()) + "," +
                                      std::to_string(seen.at()->y())
                                : std::string("nowhere in it"))
                  << "; the window stands at "
                  << (x_position(window) ? std::to_string(x_position(window)->x()) + "," +
                                               std::to_string(x_position(window)->y())
                                         : std::string("no known place"))
                  << " on the display\n";
    }
    return false;
}

bool x_click(QWidget* widget) {
    return widget != nullptr && x_click_at(widget, widget->rect().center());
}

// The keys go to whatever has the keyboard focus on the display, so the field has to be clicked
// first.
bool x_type(const std::string& text) { return xdotool({"type", "--delay", "30", text}); }

// Text for failure messages: one line for each visible descendant, with class, object name, place
// in the root, size and up to 60 characters of its text. The root itself is not listed.
std::string widget_tree(QWidget* root) {
    std::ostringstream out;
    if (root == nullptr) return "(no window)";
    for (auto* w : root->findChildren<QWidget*>()) {
        if (!w->isVisible()) continue;
        const QRect g(w->mapTo(root, QPoint(0, 0)), w->size());
        out << w->metaObject()->className() << " '" << w->objectName().toStdString() << "' "
            << g.x() << "," << g.y() << " " << g.width() << "x" << g.height() << " "
            << text_of(w).left(60).toStdString() << "\n";
    }
    return out.str();
}

namespace {

// What Qt said of painters while a case ran: a widget painted outside its
// own paint event, or two painters on one device.
QStringList g_painter_warnings;
// Kept in a global because Qt takes a plain function as its message handler, which cannot carry
// any state.
QtMessageHandler g_previous_handler = nullptr;

void note_painter_warnings(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (text.startsWith("QPainter::") || text.contains("painted by one painter")) {
        g_painter_warnings << text;
    }
    // Passes on each message, noted or not, so the usual log output stays complete.
    if (g_previous_handler != nullptr) g_previous_handler(type, context, text);
}

}  // namespace

// Finished background work may post events, and their handlers may start new work, so one pass is
// not enough. Three rounds are a fixed bound, not a proof that nothing is left.
void DesktopTest::settle() {
    for (int i = 0; i < 3; ++i) {
        main::wait_for_background_work();
        drain_events();
    }
}

// Takes away what depends on pointer and focus, such as hover colours and a blinking caret, which
// would make two captures of the same screen differ.
void DesktopTest::calm() {
    // Without --sync: that waits for a move, and the pointer may be there.
    EXPECT_TRUE(xdotool({"mousemove", "0", "0"}));
    if (auto* focus = QApplication::focusWidget()) focus->clearFocus();
    settle();
}

QImage DesktopTest::settled_capture(QWidget* window) {
    QImage shot = display_capture(window);
    // Ends once two captures in a row are equal, after at most four in all. A window that keeps
    // changing gives its latest picture rather than a failure.
    for (int i = 0; i < 3; ++i) {
        settle();
        QImage again = display_capture(window);
        const bool same = again == shot;
        shot = std::move(again);
        if (same) break;
    }
    return shot;
}

namespace {

// Saves the picture of a fault among the captures; where it went.
std::string save_fault(const std::string& name, const QImage& shot) {
    const std::string file = save_capture(shot, capture_dir(), name);
    return file.empty() ? "(the picture was not saved)" : "(the picture: " + file + ")";
}

}  // namespace

// Faults are reported without stopping the test, and the picture is saved once for all of them.
// The capture is returned so that a caller can go on with it, for example in
// expect_typing_shows(). Pass calm_first as false to judge a state that hangs on the pointer or
// focus.
QImage DesktopTest::expect_on_screen(const std::string& name, QWidget* window, bool calm_first) {
    if (calm_first) calm();
    const QImage shot = settled_capture(window);
    const auto faults = screen_faults(window, shot);
    if (faults.empty()) return shot;
    const std::string saved = save_fault(name, shot);
    for (const auto& f : faults) ADD_FAILURE() << name << ": " << f << " " << saved;
    return shot;
}

void DesktopTest::expect_typing_shows(const std::string& name, QWidget* window,
                                      const QImage& shot) {
    for (auto* edit : window->findChildren<QLineEdit*>()) {
        // Leaves out fields a user could not type in, and the line edit inside a spin box, which
        // follows the rules of its spin box.
        if (!edit->isVisibleTo(window) || !edit->isVisible() || !edit->isEnabled() ||
            edit->isReadOnly() || qobject_cast<QAbstractSpinBox*>(edit->parentWidget())) {
            continue;
        }
        // The text line in pixels of the capture, cut to the picture. A field scrolled out of view
        // leaves less than 2 by 2 pixels and is skipped.
        const QRect box = device_box(window, text_line(edit, window)) & shot.rect();
        if (box.width() < 2 || box.height() < 2) continue;
        const QString before_text = edit->text();
        const QRgb background = box_contrast(shot, box).background;
        ASSERT_TRUE(x_click(edit)) << name << ": " << widget_name(edit);
        ASSERT_TRUE(x_type("8"));
        const bool typed =
            wait_until([&] { return edit->text() != before_text; }, std::chrono::seconds(10));
        // Removes focus and caret before the capture, so that the pixels that changed come from
        // the character and not from the caret.
        calm();
        const QImage after = settled_capture(window);
        // Put back before any check can skip ahead, so the next field is compared with the same
        // starting picture.
        edit->setText(before_text);
        settle();
        if (!typed) {
            ADD_FAILURE() << name << ": " << widget_name(edit) << " took no typed character";
            continue;
        }
        // 1 means no contrast at all. The strongest contrast among the changed pixels counts,
        // because the soft edges of a character are fainter than its strokes; if no pixel changed,
        // it stays at 1 and the check fails.
        double ratio = 1;
        for (int y = box.top(); y <= box.bottom(); ++y) {
            for (int x = box.left(); x <= box.right(); ++x) {
                if (after.pixel(x, y) != shot.pixel(x, y)) {
                    ratio = std::max(ratio, contrast_ratio(background, after.pixel(x, y)));
                }
            }
        }
        if (ratio < kTextContrast) {
            ADD_FAILURE() << name << ": " << widget_name(edit)
                          << " does not show the typed character: its pixels change with a "
                             "contrast of "
                          << QString::number(ratio, 'f', 2).toStdString() << ":1 against "
                          << QColor(background).name().toStdString() << ", under " << kTextContrast
                          << ":1 " << save_fault(name + "-typed-" + widget_name(edit), after);
        }
    }
}

void DesktopTest::SetUp() {
    // The X tools need real X windows, which other Qt platforms such as offscreen do not provide.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run me through tests/desktop/xsession.sh";
    g_painter_warnings.clear();
    // Installed before the base set-up, so that warnings from there on are counted.
    g_previous_handler = qInstallMessageHandler(note_painter_warnings);
    AppTest::SetUp();
}

// Everything a signed-in start needs, in the order of dependence: the service and the database
// first, then the drive's content, the sign-in and the chosen folder. The folder path is stored
// here, not created.
void DesktopTest::sign_in_with_drive(const Json& drive, const std::string& sync_folder) {
    start_service_double();
    database::DesktopDB::get_instance_with_version(database::kCurrentDbVersion);
    double_->seed("u1001", drive);
    sign_in_sample_user();
    local_store::update_selected_folder_path("u1001", sync_folder);
}

main::OrvaCloud& DesktopTest::show_app() {
    auto& app = make_app();
    // Set before the window is shown, so that no capture catches a screen change half way.
    app.root()->transition().none = true;
    app.show_window();
    return app;
}

void DesktopTest::TearDown() {
    // The client is taken down while the handler is still in place, so painter warnings during
    // closing count too. After that the previous handler returns and the collected warnings are
    // judged.
    AppTest::TearDown();
    qInstallMessageHandler(g_previous_handler);
    g_previous_handler = nullptr;
    EXPECT_TRUE(g_painter_warnings.isEmpty())
        << g_painter_warnings.size()
        << " painter warnings, the first: " << g_painter_warnings.value(0).toStdString();
}

}  // namespace orvacloud::testing
