// What the client learns about the computer: the operating-system
// identification, the hardware identity (product name, vendor, UUID) and
// time-based UUIDs.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace orvacloud::platform {

struct OsIdentity {
    std::string system;   // "Windows", "Darwin", "Linux"
    std::string node;     // network node name
    std::string release;  // "10", "22.1.0", "6.1.0-13-amd64"
    std::string version;  // "10.0.19045", or the kernel build text
};
OsIdentity os_identity();

// One hardware query by field word: "name" (product name), "vendor" or
// "uuid".  nullopt when the query fails.  On Linux the DMI data in sysfs
// answers; "uuid" falls back on /etc/machine-id when the product UUID is not
// readable.
std::optional<std::string> hardware_query(const std::string& field);
// Replaces the hardware queries (tests); an empty function restores them.
void set_hardware_query_override(std::function<std::optional<std::string>(const std::string&)> fn);

// A new time-based UUID (RFC 4122 version 1) in its 36-character text form.
std::string uuid1();

}  // namespace orvacloud::platform
