#include "app/window_map.h"

#include <xcb/xcb.h>

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/logger.h"

namespace orvacloud::main {

namespace {

struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, Free>;

// The checks after a show: 0.25 s, then each twice as late, 16 s in all.
constexpr int kFirstCheckMs = 250;
constexpr int kChecks = 6;
// Maps again at most this often for one show: a window manager that keeps
// unmapping the window means it.
constexpr int kMostRemaps = 3;

xcb_connection_t* x_connection() {
    if (qGuiApp == nullptr) return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->connection() : nullptr;
}

std::optional<uint8_t> map_state(xcb_connection_t* c, xcb_window_t id) {
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr));
    if (!attributes) return std::nullopt;
    return attributes->map_state;
}

// The window manager iconified the window (WM_STATE IconicState): it is
// unmapped on purpose.
bool iconic(xcb_connection_t* c, xcb_window_t id) {
    static constexpr char kName[] = "WM_STATE";
    Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(kName)), kName), nullptr));
    if (!atom || atom->atom == XCB_ATOM_NONE) return false;
    Reply<xcb_get_property_reply_t> state(xcb_get_property_reply(
        c, xcb_get_property(c, 0, id, atom->atom, atom->atom, 0, 2), nullptr));
    if (!state || state->format != 32 || xcb_get_property_value_length(state.get()) < 4) {
        return false;
    }
    uint32_t value = 0;
    std::memcpy(&value, xcb_get_property_value(state.get()), sizeof value);
    return value == 3;  // IconicState
}

}  // namespace

std::optional<bool> x_window_viewable(QWidget* window) {
    xcb_connection_t* c = x_connection();
    if (c == nullptr || window == nullptr || !window->isWindow()) return std::nullopt;
    const auto state = map_state(c, static_cast<xcb_window_t>(window->winId()));
    if (!state) return std::nullopt;
    return *state == XCB_MAP_STATE_VIEWABLE;
}

MapWatch::MapWatch(QWidget* window) : QObject(window), window_(window) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { check(); });
    if (window != nullptr) window->installEventFilter(this);
}

bool MapWatch::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_.data() && event->type() == QEvent::Show) shown();
    return false;
}

void MapWatch::shown() {
    if (x_connection() == nullptr) return;  // not on X: nothing to watch
    step_ = 0;
    remaps_this_show_ = 0;
    timer_.start(kFirstCheckMs);
}

void MapWatch::check() {
    // Hidden or minimised by the client: unmapped as it should be.
    if (!window_ || !window_->isVisible() || window_->isMinimized()) return;
    xcb_connection_t* c = x_connection();
    if (c == nullptr) return;
    const auto id = static_cast<xcb_window_t>(window_->winId());
    const auto state = map_state(c, id);
    if (!state) return;
    // Unviewable is a window mapped inside a frame the window manager hid
    // (another desktop): its own map stands.
    if (*state == XCB_MAP_STATE_UNMAPPED && !iconic(c, id) && remaps_this_show_ < kMostRemaps) {
        ++remaps_this_show_;
        ++remaps_;
        logger::logger().warning(
            "The window is shown but not mapped on the display (the window manager dropped "
            "its map); mapping it again");
        xcb_map_window(c, id);
        xcb_flush(c);
    }
    if (++step_ < kChecks) timer_.start(kFirstCheckMs << step_);
}

}  // namespace orvacloud::main
