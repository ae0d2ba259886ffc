// The secret store on Linux: the desktop's Secret Service through libsecret,
// one item per user id holding both tokens.  When no Secret Service answers
// on the session bus (no bus at all, or nobody owns or can start
// "org.freedesktop.secrets"), or a call to it fails, the file stand-in keeps
// the tokens instead.
#include <atomic>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "platform/secret_store.h"
#include "platform/secret_store_file.h"

#ifdef ORVACLOUD_HAVE_LIBSECRET
#include <gio/gio.h>
#include <libsecret/secret.h>
#endif

namespace orvacloud::platform {

namespace {

using Json = nlohmann::json;
using detail::note;

std::atomic<bool> g_force_file{false};

#ifdef ORVACLOUD_HAVE_LIBSECRET

constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr gint kProbeTimeoutMs = 500;

const SecretSchema* token_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.orvacloud.desktop.Tokens";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "user_id";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// One bus call answering a boolean or a list of names; false on any error.
bool bus_says_yes(GDBusConnection* bus, const char* method) {
    GError* error = nullptr;
    bool list = std::string_view(method) == "ListActivatableNames";
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        list ? nullptr : g_variant_new("(s)", kServiceName),
        list ? G_VARIANT_TYPE("(as)") : G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kProbeTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    bool yes = false;
    if (list) {
        GVariant* names = g_variant_get_child_value(reply, 0);
        gsize n = 0;
        const gchar** items = g_variant_get_strv(names, &n);
        for (gsize i = 0; i < n && !yes; ++i) yes = g_strcmp0(items[i], kServiceName) == 0;
        g_free(items);
        g_variant_unref(names);
    } else {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        yes = owned != FALSE;
    }
    g_variant_unref(reply);
    return yes;
}

// Whether a Secret Service answers on the session bus.  Quick: without a
// session bus address nothing is tried (no bus is started on demand), and
// each bus call waits at most half a second.
bool probe_secret_service() {
    if (!env("DBUS_SESSION_BUS_ADDRESS")) return false;
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    bool answers = bus_says_yes(bus, "NameHasOwner") || bus_says_yes(bus, "ListActivatableNames");
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return answers;
}

bool use_secret_service() {
    if (g_force_file) return false;
    static std::once_flag once;
    static bool answers = false;
    std::call_once(once, [] {
        answers = probe_secret_service();
        note(answers ? "Tokens are kept in the Secret Service"
                     : "No Secret Service answers; tokens are kept in a file readable by the "
                       "user alone");
    });
    return answers;
}

// What this process last stored in or read from the Secret Service, so that
// frequent readers of the state record do not cost a bus call each.
struct ServiceCache {
    std::mutex mutex;
    std::map<std::string, std::optional<Tokens>> entries;
};
ServiceCache& service_cache() {
    static ServiceCache cache;
    return cache;
}
void remember(const std::string& user_id, std::optional<Tokens> tokens) {
    std::lock_guard lock(service_cache().mutex);
    service_cache().entries[user_id] = std::move(tokens);
}
void forget(const std::string& user_id) {
    std::lock_guard lock(service_cache().mutex);
    service_cache().entries.erase(user_id);
}
std::optional<std::optional<Tokens>> recall(const std::string& user_id) {
    std::lock_guard lock(service_cache().mutex);
    auto it = service_cache().entries.find(user_id);
    if (it == service_cache().entries.end()) return std::nullopt;
    return it->second;
}

void log_failure(const char* what, GError* error) {
    // The error text of the service names no secret; it goes to the log.
    note(std::string("Secret Service ") + what +
         " failed: " + (error != nullptr ? error->message : "unknown error"));
}

bool service_store(const std::string& user_id, const Tokens& tokens) {
    std::string secret =
        Json{{"access_token", tokens.access_token}, {"refresh_token", tokens.refresh_token}}.dump();
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(
        token_schema(), SECRET_COLLECTION_DEFAULT, "OrvaCloud sign-in tokens", secret.c_str(),
        nullptr, &error, "user_id", user_id.c_str(), static_cast<char*>(nullptr));
    if (!ok) log_failure("store", error);
    g_clear_error(&error);
    return ok != FALSE;
}

// nullopt with `failed` false: nothing stored; with `failed` true: the
// service could not be asked.
std::optional<Tokens> service_load(const std::string& user_id, bool& failed) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(token_schema(), nullptr, &error, "user_id",
                                                user_id.c_str(), static_cast<char*>(nullptr));
    failed = error != nullptr;
    if (failed) log_failure("lookup", error);
    g_clear_error(&error);
    if (secret == nullptr) return std::nullopt;
    Json j = Json::parse(secret, nullptr, false);
    secret_password_free(secret);
    if (!j.is_object()) return std::nullopt;
    Tokens t;
    auto text = [&](const char* key) {
        auto f = j.find(key);
        return (f != j.end() && f->is_string()) ? f->get<std::string>() : std::string();
    };
    t.access_token = text("access_token");
    t.refresh_token = text("refresh_token");
    return t;
}

bool service_clear(const std::string& user_id) {
    GError* error = nullptr;
    secret_password_clear_sync(token_schema(), nullptr, &error, "user_id", user_id.c_str(),
                               static_cast<char*>(nullptr));
    bool ok = error == nullptr;
    if (!ok) log_failure("clear", error);
    g_clear_error(&error);
    return ok;
}

#endif

}  // namespace

void use_file_secret_store(bool on) { g_force_file = on; }

bool store_tokens(const std::string& user_id, const Tokens& tokens, Notes* notes) {
    detail::NoteScope scope(notes);
#ifdef ORVACLOUD_HAVE_LIBSECRET
    if (use_secret_service()) {
        forget(user_id);
        if (service_store(user_id, tokens)) {
            remember(user_id, tokens);
            // Drop a copy the file stand-in may still hold from an earlier failure.
            file_clear_tokens(user_id);
            return true;
        }
    }
#endif
    return file_store_tokens(user_id, tokens);
}

std::optional<Tokens> load_tokens(const std::string& user_id, Notes* notes) {
    detail::NoteScope scope(notes);
#ifdef ORVACLOUD_HAVE_LIBSECRET
    if (use_secret_service()) {
        if (auto known = recall(user_id)) return *known;
        bool failed = false;
        if (auto t = service_load(user_id, failed)) {
            remember(user_id, t);
            return t;
        }
        auto from_file = file_load_tokens(user_id);
        // Tokens the file kept while the service was away move into it.
        if (from_file && !failed && service_store(user_id, *from_file)) {
            file_clear_tokens(user_id);
            remember(user_id, from_file);
        } else if (!from_file && !failed) {
            remember(user_id, std::nullopt);
        }
        return from_file;
    }
#endif
    return file_load_tokens(user_id);
}

bool clear_tokens(const std::string& user_id, Notes* notes) {
    detail::NoteScope scope(notes);
    bool ok = true;
#ifdef ORVACLOUD_HAVE_LIBSECRET
    if (use_secret_service()) {
        forget(user_id);
        ok = service_clear(user_id);
        if (ok) remember(user_id, std::nullopt);
    }
#endif
    return file_clear_tokens(user_id) && ok;
}

}  // namespace orvacloud::platform
