/*
 * Sends one notification over a bus connection that is opened for the call and closed after it.
 * The address is found first, then the connection is made, the bus is asked whether a notification
 * service is there, and only then is the message queued and flushed. The first step that fails
 * fills the error text and ends the call; the smart pointer then releases the connection.
 */
#include "platform/desktop_notice.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

namespace orvacloud::platform {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObject = "/org/freedesktop/Notifications";
// Limit in milliseconds for each question put to the bus itself; the notification is not covered
// by it.
constexpr int kBusCallMs = 2000;

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;

// GLib's errors, taken and freed.
std::string take_error(GError* e, const std::string& fallback) {
    // The error is freed here, so the caller must not use its pointer again. The fallback serves
    // when GLib gave no error or no message.
    if (e == nullptr) return fallback;
    std::string text = e->message != nullptr ? e->message : fallback;
    g_error_free(e);
    return text;
}

// The session bus's address without starting one: the environment's, else
// the bus socket of the user's runtime folder.
std::string session_bus_address() {
    // A variable that is set but empty counts as unset.
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0')
        return a;
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (run == nullptr || *run == '\0') return {};
    const std::string socket = std::string(run) + "/bus";
    struct stat st {};
    // Only an existing socket is accepted, so a missing or ordinary file is reported as no session
    // bus.
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
    // Characters such as a comma separate parts of a D-Bus address and must be escaped within a
    // path. The returned string is ours to free.
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

// A call to the bus itself answering one boolean or one list of names.
GVariant* bus_call(GDBusConnection* bus, const char* method, GVariant* args,
                   const GVariantType* reply, std::string& error) {
    GError* e = nullptr;
    // GLib takes over the floating args and turns a reply of another type into an error. A
    // non-null result belongs to the caller, who must unref it.
    GVariant* out = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        reply, G_DBUS_CALL_FLAGS_NONE, kBusCallMs, nullptr, &e);
    if (out == nullptr) error = take_error(e, std::string("the bus did not answer ") + method);
    return out;
}

// Whether a notification service runs on `bus`, or the bus starts one on
// the first message.
bool service_present(GDBusConnection* bus, std::string& error) {
    GVariant* owned =
        bus_call(bus, "NameHasOwner", g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"), error);
    if (owned == nullptr) return false;
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
    if (has) return true;
    // Nobody owns the name yet, but the bus may know how to start the service when the message
    // arrives.
    GVariant* names = bus_call(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), error);
    if (names == nullptr) return false;
    GVariantIter* it = nullptr;
    // The iterator is newly allocated and needs its own free. The names read through it are
    // borrowed from the reply, so the reply is released after the loop.
    g_variant_get(names, "(as)", &it);
    bool found = false;
    const gchar* name = nullptr;
    while (!found && g_variant_iter_next(it, "&s", &name)) found = g_strcmp0(name, kService) == 0;
    g_variant_iter_free(it);
    g_variant_unref(names);
    if (!found) error = "no notification service runs on the session bus";
    return found;
}

}  // namespace

bool send_desktop_notice(const DesktopNotice& notice, std::string& error) {
    const std::string address = session_bus_address();
    if (address.empty()) {
        error = "no session bus";
        return false;
    }
    GError* e = nullptr;
    Connection bus(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e));
    if (!bus) {
        error = take_error(e, "the session bus cannot be reached");
        return false;
    }
    if (!service_present(bus.get(), error)) return false;

    // The builders need no clearing, because g_variant_new below consumes both. The actions stay
    // empty: the notice has no buttons.
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(notice.urgent ? 2 : 1));
    // The arguments must match the format string in type and order, which the compiler cannot
    // check. The 0 is the id of the notice to replace, meaning none.
    GVariant* args = g_variant_new("(susssasa{sv}i)", notice.app_name.c_str(), 0u,
                                   notice.icon_path.c_str(), notice.title.c_str(),
                                   notice.body.c_str(), &actions, &hints, notice.timeout_ms);
    // No callback: the message goes out marked as wanting no answer, and the
    // flush below waits only until it is written to the bus.
    g_dbus_connection_call(bus.get(), kService, kObject, kService, "Notify", args, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    // The connection succeeded, so e is still null, as GLib requires of an error pointer passed
    // in.
    if (!g_dbus_connection_flush_sync(bus.get(), nullptr, &e)) {
        error = take_error(e, "the notification could not be sent");
        return false;
    }
    // The result is ignored: the message has already been written.
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    return true;
}

}  // namespace orvacloud::platform
