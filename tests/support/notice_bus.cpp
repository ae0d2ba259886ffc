/*
 * Starts a private dbus-daemon as a child process and, on request, a thread that owns the desktop
 * notification name on it. A Notify call reaches on_call on that thread, which hands the texts to
 * record(), and wait_for() wakes the test once enough have arrived. The constructor returns only
 * when the bus and service are up or error_ says why not. mutex_ and changed_ cover both the
 * notices and the start-up hand-over of loop_ and service_up_. The destructor ends the service
 * thread before the daemon.
 */
#include "support/notice_bus.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace orvacloud::testing {

namespace fs = std::filesystem;

namespace {

// GDBus checks a call's arguments against these types before on_call runs, so the format string
// given to g_variant_get there must match them: "susssasa{sv}i".
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "</interface></node>";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
    if (g_strcmp0(method, "Notify") != 0) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "not served here");
        return;
    }
    const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    gint32 timeout = 0;
    // The "&s" strings still belong to args and must not be freed; the Notice copies them. The two
    // iterators are new objects and are freed below.
    g_variant_get(args, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &title, &body, &actions,
                  &hints, &timeout);
    static_cast<NoticeBus*>(self)->record({app, icon, title, body});
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
}

}  // namespace

NoticeBus::NoticeBus(const fs::path& folder, bool with_service) : folder_(folder) {
    fs::create_directories(folder_);
    const fs::path config = folder_ / "bus.conf";
    {
        // The block closes the stream, so the whole configuration is on disk before the daemon is
        // forked to read it.
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\""
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type>"
               "<listen>unix:path="
            << (folder_ / "bus").string()
            << "</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow receive_sender=\"*\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
               "</policy></busconfig>\n";
    }
    const std::string config_arg = "--config-file=" + config.string();
    daemon_ = ::fork();
    if (daemon_ == 0) {
        // What the bus says of itself goes to its folder, not the test's output.
        const int log = ::open((folder_ / "bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // If the log cannot be opened, the daemon still starts and writes to the test's output.
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        ::execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile",
                 "--nosyslog", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (daemon_ < 0) {
        error_ = "dbus-daemon could not be started";
        return;
    }
    // The socket's file comes with its bind, a moment before the daemon
    // listens on it: a connection is what tells the bus is up.
    const auto accepts = [this] {
        const std::string path = (folder_ / "bus").string();
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        // A path as long as sun_path would leave no room for the closing NUL, which comes from the
        // zeroed struct as copy() adds none.
        if (path.size() >= sizeof(at.sun_path)) return false;
        path.copy(at.sun_path, path.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0;
        ::close(fd);
        return ok;
    };
    // Up to 400 tries 25 ms apart give the daemon about 10 seconds.
    for (int i = 0; i < 400 && !accepts(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!accepts()) {
        error_ = "the private bus did not come up";
        return;
    }
    if (!with_service) return;
    service_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    // serve() sets loop_ even when the service failed, so a failure ends this wait at once;
    // service_up_ then tells the two cases apart.
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return loop_ != nullptr; });
    if (!service_up_) error_ = "the notification service did not come up";
}

NoticeBus::~NoticeBus() {
    // Joinable only when the constructor got as far as starting the service thread.
    if (service_.joinable()) {
        // The loop is quit from its own context, whether or not it runs yet.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [this] { return loop_ != nullptr; });
        auto* loop = static_cast<GMainLoop*>(loop_);
        lock.unlock();
        // A direct g_main_loop_quit before g_main_loop_run would be lost, because run marks the
        // loop as running again. Queued on the loop's context, the quit is handled once the loop
        // runs.
        if (loop != nullptr) {
            g_main_context_invoke(
                g_main_loop_get_context(loop),
                [](gpointer l) {
                    g_main_loop_quit(static_cast<GMainLoop*>(l));
                    return G_SOURCE_REMOVE;
                },
                loop);
        }
        service_.join();
    }
    // The check matters because daemon_ is -1 after a failed fork, and kill with -1 signals every
    // process the user may signal. The waitpid reaps the child, so no zombie is left.
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
    }
}

std::string NoticeBus::address() const { return "unix:path=" + (folder_ / "bus").string(); }

void NoticeBus::record(Notice notice) {
    std::lock_guard lock(mutex_);
    notices_.push_back(std::move(notice));
    changed_.notify_all();
}

std::vector<NoticeBus::Notice> NoticeBus::wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // A time-out is not reported: the caller gets whatever has arrived and must check the size
    // itself.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return notices_.size() >= count; });
    return notices_;
}

std::vector<NoticeBus::Notice> NoticeBus::received() {
    std::lock_guard lock(mutex_);
    return notices_;
}

void NoticeBus::serve() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers calls in the context that is the thread's default when the object is
    // registered. Pushing this one first makes on_call run in this thread's loop.
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GError* e = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    bool up = false;
    if (bus != nullptr) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        const guint id =
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
        // The name is requested after the object is registered, so a client that sees the name
        // owned finds Notify already served.
        GVariant* owned = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (owned != nullptr) {
            guint32 reply = 0;
            g_variant_get(owned, "(u)", &reply);
            // Both are needed: a registered object that can answer, and the name by which clients
            // find it.
            up = id != 0 && reply == 1;  // the primary owner
            g_variant_unref(owned);
        }
        g_dbus_node_info_unref(node);
    }
    if (e != nullptr) g_error_free(e);
    {
        // Both fields change under one lock, so a waiter that sees loop_ also sees the final
        // service_up_. This happens even without a connection, since the destructor needs a loop
        // to quit.
        std::lock_guard lock(mutex_);
        service_up_ = up;
        loop_ = loop;
        changed_.notify_all();
    }
    g_main_loop_run(loop);
    // Reached only after the destructor's quit, while the daemon still runs, so the connection
    // closes against a live bus.
    if (bus != nullptr) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

}  // namespace orvacloud::testing
