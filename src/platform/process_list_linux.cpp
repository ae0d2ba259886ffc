/*
 * Builds the process list from the numbered folders in /proc, taking the owner from each folder's
 * status and the name from the files inside. A process may end at any moment during the walk, so
 * each lookup can fail by itself and leaves its field empty while the entry stays in the list. The
 * two functions for the current process ask the system directly instead of searching the list.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/process_list.h"

namespace orvacloud::platform {

namespace {

std::optional<std::string> user_name(uid_t uid) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &result) == 0 && result) {
        return std::string(result->pw_name);
    }
    // An unknown account or a failed lookup gives the number as text, "1000" for uid 1000, so the
    // result is never nullopt.
    return std::to_string(uid);
}

// Image name: the file name of the executable, else argv[0], else comm
// (which the kernel cuts at 15 characters).
std::optional<std::string> image_name(const std::filesystem::path& dir) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(dir / "exe", ec);
    if (!ec && !exe.empty()) {
        std::string n = exe.filename().string();
        const std::string deleted = " (deleted)";
        // The kernel adds this suffix once the executable is removed or replaced: "orvacloud
        // (deleted)" is cut back to "orvacloud".
        if (n.size() > deleted.size() && n.ends_with(deleted)) n.resize(n.size() - deleted.size());
        return n;
    }
    std::ifstream cmd(dir / "cmdline", std::ios::binary);
    std::string argv0;
    // Arguments are separated by NUL bytes, so this reads the first one only.
    if (cmd && std::getline(cmd, argv0, '\0') && !argv0.empty()) {
        return std::filesystem::path(argv0).filename().string();
    }
    std::ifstream comm(dir / "comm");
    std::string c;
    if (comm && std::getline(comm, c) && !c.empty()) return c;
    return std::nullopt;
}

}  // namespace

std::vector<ProcessInfo> list_processes() {
    std::vector<ProcessInfo> out;
    // Most processes belong to a few users: each is looked up once.
    std::map<uid_t, std::optional<std::string>> owners;
    std::error_code ec;
    // With `ec` a failed step ends the loop instead of throwing, and the processes found so far
    // are returned.
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string n = it->path().filename().string();
        // Only all-digit names are processes; this also keeps stoi from meeting other text.
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
        ProcessInfo p;
        p.pid = std::stoi(n);
        struct stat st {};
        if (::stat(it->path().c_str(), &st) == 0) {
            auto known = owners.find(st.st_uid);
            if (known == owners.end())
                known = owners.emplace(st.st_uid, user_name(st.st_uid)).first;
            p.owner = known->second;
        }
        p.name = image_name(it->path());
        out.push_back(std::move(p));
    }
    return out;
}

// Goes by the effective user, which is the one whose rights the process has.
std::string current_login_name() {
    if (auto u = user_name(::geteuid())) return *u;
    return {};
}

std::string current_image_name() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.filename().string();
}

}  // namespace orvacloud::platform
