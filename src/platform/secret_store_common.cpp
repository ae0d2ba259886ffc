// File stand-in of the secret store (see secret_store_file.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/platform.h"
#include "platform/secret_store_file.h"

namespace orvacloud::platform {

namespace detail {

namespace {
// One pointer per thread, so calls running at the same time on different threads do not mix their
// notes.
thread_local Notes* t_notes = nullptr;
}

void note(std::string text) {
    if (t_notes) t_notes->push_back(std::move(text));
}

// Remembers the outer scope's target, so nested scopes unwind in order. A scope given nullptr
// drops notes until it ends.
NoteScope::NoteScope(Notes* notes) : previous_(t_notes) { t_notes = notes; }
NoteScope::~NoteScope() { t_notes = previous_; }

}  // namespace detail

namespace {

using Json = nlohmann::json;
using detail::note;

// Held over the whole read, change and write, because each write replaces the file for all users.
// Without it, two threads storing tokens for different users could each write back an object
// lacking the other's entry.
std::mutex g_file_mutex;

// "secrets.json.damaged-20240517T090341" (with a counter when taken).
std::filesystem::path aside_name(const std::filesystem::path& file, int attempt) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
    std::string name = file.filename().string() + ".damaged-" + stamp;
    // The first attempt has no counter; the second ends in "-1", as in
    // "secrets.json.damaged-20240517T090341-1".
    if (attempt > 0) name += "-" + std::to_string(attempt);
    return file.parent_path() / name;
}

// Moves an unreadable secrets file aside; false when it could not be moved.
bool keep_aside(const std::filesystem::path& file) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto target = aside_name(file, attempt);
        std::error_code ec;
        if (rename_no_replace(file, target, ec)) {
            note("The secrets file could not be read; kept aside as " + target.string());
            return true;
        }
        // If the target exists, the name was taken and the next counter is tried. If it does not,
        // the move failed for another reason and a new name would not help.
        if (!std::filesystem::exists(target)) break;
    }
    note("The secrets file could not be read and could not be kept aside: " + file.string());
    return false;
}

// The stored object, or nullopt when the file exists but could not be read
// (then nothing may be written over it).
std::optional<Json> read_all() {
    // The callers write back what they get here, so an empty object means "start afresh" and
    // nullopt means "do not write".
    auto file = secrets_file();
    std::error_code ec;
    auto status = std::filesystem::status(file, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) return Json::object();
    if (status.type() != std::filesystem::file_type::regular) {
        note("The secrets file is not a regular file: " + file.string());
        return std::nullopt;
    }
    std::string text;
    try {
        text = read_whole_file(file);
    } catch (const std::exception& e) {
        note(std::string("The secrets file cannot be read: ") + e.what());
        return std::nullopt;
    }
    // With exceptions switched off, a parse error yields a discarded value, which is tested next.
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        // The damaged file counts as empty only once it has been moved away; otherwise a store
        // would overwrite it.
        if (!keep_aside(file)) return std::nullopt;
        return Json::object();
    }
    return j;
}

bool write_all(const Json& j) {
    auto file = secrets_file();
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // dump is inside the try as well, since it throws on text that is not valid UTF-8.
    try {
        write_file_atomically(file, j.dump(), FileAccess::owner_only);
        return true;
    } catch (const std::exception& e) {
        note(std::string("The secrets file cannot be written: ") + e.what());
        return false;
    }
}

}  // namespace

std::filesystem::path secrets_file() { return app_folder() / "secrets.json"; }

// Changes one entry of the full object, so the tokens of other users are written back unchanged.
bool file_store_tokens(const std::string& user_id, const Tokens& tokens) {
    std::lock_guard lock(g_file_mutex);
    auto all = read_all();
    if (!all) return false;
    (*all)[user_id] =
        Json{{"access_token", tokens.access_token}, {"refresh_token", tokens.refresh_token}};
    return write_all(*all);
}

std::optional<Tokens> file_load_tokens(const std::string& user_id) {
    std::lock_guard lock(g_file_mutex);
    auto all = read_all();
    if (!all) return std::nullopt;
    auto it = all->find(user_id);
    if (it == all->end() || !it->is_object()) return std::nullopt;
    Tokens t;
    // A missing or non-text field becomes an empty string, so a damaged entry can still yield
    // Tokens with one or both members empty.
    auto text = [&](const char* key) {
        auto f = it->find(key);
        return (f != it->end() && f->is_string()) ? f->get<std::string>() : std::string();
    };
    t.access_token = text("access_token");
    t.refresh_token = text("refresh_token");
    return t;
}

bool file_clear_tokens(const std::string& user_id) {
    std::lock_guard lock(g_file_mutex);
    auto all = read_all();
    // The tokens may still be in the unreadable file, so this cannot count as cleared.
    if (!all) return false;
    // Nothing to remove is a success and leaves the file unwritten.
    if (!all->contains(user_id)) return true;
    all->erase(user_id);
    return write_all(*all);
}

}  // namespace orvacloud::platform
