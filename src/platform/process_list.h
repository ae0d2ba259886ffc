// The running processes with their image names and owners (the Windows
// process list; /proc on Linux).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvacloud::platform {

struct ProcessInfo {
    int pid = 0;
    // nullopt where the system refuses access (or the process has ended).
    std::optional<std::string> name;   // image name, e.g. "orvacloud"
    std::optional<std::string> owner;  // user name; on Windows "DOMAIN\\user"
};

std::vector<ProcessInfo> list_processes();
// Login name of the user running this process.
std::string current_login_name();
// Image name of this process.
std::string current_image_name();

}  // namespace orvacloud::platform
