// File stand-in of the secret store: one JSON file readable by the user
// alone in the application folder, written through a temporary file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <atomic>
#include <mutex>
#include <sstream>

#include "json.h"
#include "platform/platform.h"
#include "platform/secret_store.h"

namespace orvacloud::platform {

namespace {

std::mutex g_file_mutex;

std::filesystem::path secrets_file() { return app_folder() / "secrets.json"; }

Json read_all() {
    std::ifstream in(secrets_file(), std::ios::binary);
    if (!in) return Json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    Json j = Json::parse(ss.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Json::object();
    return j;
}

bool write_all(const Json& j) {
    auto file = secrets_file();
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    auto tmp = file;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);
    std::string text = j.dump();
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) {
            ::close(fd);
            std::filesystem::remove(tmp, ec);
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    bool ok = ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        std::filesystem::remove(tmp, ec);
        return false;
    }
    std::filesystem::rename(tmp, file, ec);
    return !ec;
}

}  // namespace

bool file_store_tokens(const std::string& user_id, const Tokens& tokens) {
    std::lock_guard lock(g_file_mutex);
    Json all = read_all();
    all[user_id] = Json{{"access_token", tokens.access_token},
                        {"refresh_token", tokens.refresh_token}};
    return write_all(all);
}

std::optional<Tokens> file_load_tokens(const std::string& user_id) {
    std::lock_guard lock(g_file_mutex);
    Json all = read_all();
    auto it = all.find(user_id);
    if (it == all.end() || !it->is_object()) return std::nullopt;
    Tokens t;
    t.access_token = it->value("access_token", "");
    t.refresh_token = it->value("refresh_token", "");
    return t;
}

bool file_clear_tokens(const std::string& user_id) {
    std::lock_guard lock(g_file_mutex);
    Json all = read_all();
    if (!all.contains(user_id)) return true;
    all.erase(user_id);
    return write_all(all);
}

namespace {
std::atomic<bool> g_force_file{true};
}

void use_file_secret_store(bool on) { g_force_file = on; }

bool store_tokens(const std::string& user_id, const Tokens& tokens) {
    return file_store_tokens(user_id, tokens);
}
std::optional<Tokens> load_tokens(const std::string& user_id) {
    return file_load_tokens(user_id);
}
bool clear_tokens(const std::string& user_id) { return file_clear_tokens(user_id); }

}  // namespace orvacloud::platform
