/*
 * Answers questions about the computer from uname, sysfs and the machine-id files, and makes
 * time-based UUIDs. A hardware query goes first to the override, if one is set, and only then to
 * the files. The override and the UUID generator's state each have their own mutex, so calls from
 * several threads are serialised.
 */
#include <openssl/rand.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "platform/machine_identity.h"

namespace orvacloud::platform {

namespace {

std::mutex g_override_mutex;
std::function<std::optional<std::string>(const std::string&)> g_override;

// Trailing blanks are cut, and a line left empty counts as no answer, which lets callers go on to
// their next source.
std::optional<std::string> read_first_line(const char* path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
}

// Puts dashes into the 32 characters as 8-4-4-4-12: "0123456789abcdef0123456789abcdef" becomes
// "01234567-89ab-cdef-0123-456789abcdef". Only the length is checked.
std::optional<std::string> machine_id_as_uuid() {
    auto id = read_first_line("/etc/machine-id");
    if (!id) id = read_first_line("/var/lib/dbus/machine-id");
    if (!id || id->size() != 32) return std::nullopt;
    return id->substr(0, 8) + "-" + id->substr(8, 4) + "-" + id->substr(12, 4) + "-" +
           id->substr(16, 4) + "-" + id->substr(20);
}

}  // namespace

OsIdentity os_identity() {
    struct utsname u {};
    ::uname(&u);
    return OsIdentity{u.sysname, u.nodename, u.release, u.version};
}

void set_hardware_query_override(std::function<std::optional<std::string>(const std::string&)> fn) {
    std::lock_guard lock(g_override_mutex);
    g_override = std::move(fn);
}

std::optional<std::string> hardware_query(const std::string& field) {
    {
        std::lock_guard lock(g_override_mutex);
        // Runs with the mutex held, so the override must not call hardware_query or
        // set_hardware_query_override itself.
        if (g_override) return g_override(field);
    }
    if (field == "name") return read_first_line("/sys/class/dmi/id/product_name");
    if (field == "vendor") return read_first_line("/sys/class/dmi/id/sys_vendor");
    if (field == "uuid") {
        if (auto u = read_first_line("/sys/class/dmi/id/product_uuid")) return u;
        return machine_id_as_uuid();
    }
    return std::nullopt;
}

std::string uuid1() {
    // 100-ns intervals since 1582-10-15, the UUID epoch.
    static std::mutex mutex;
    static std::uint64_t last = 0;
    static std::uint16_t clock_seq = 0;
    static unsigned char node[6] = {0};
    static bool init = false;
    std::lock_guard lock(mutex);
    if (!init) {
        unsigned char r[8];
        if (RAND_bytes(r, sizeof r) != 1) {
            auto t = std::chrono::steady_clock::now().time_since_epoch().count();
            for (int i = 0; i < 8; ++i) r[i] = static_cast<unsigned char>(t >> (i * 8));
        }
        // Keeps 14 bits, leaving the top two free for the variant set below.
        clock_seq = static_cast<std::uint16_t>((r[0] << 8 | r[1]) & 0x3fff);
        for (int i = 0; i < 6; ++i) node[i] = r[2 + i];
        node[0] |= 0x01;  // multicast bit: a random node, not a MAC address
        init = true;
    }
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::uint64_t ts =
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100) +
        0x01B21DD213814000ULL;
    // Two calls within one 100-ns tick, or a clock set back, would repeat a timestamp; counting on
    // from the last one keeps them rising within the process.
    if (ts <= last) ts = last + 1;
    last = ts;
    std::uint32_t time_low = static_cast<std::uint32_t>(ts & 0xffffffffULL);
    std::uint16_t time_mid = static_cast<std::uint16_t>((ts >> 32) & 0xffff);
    // The top four bits give way to version 1: 0x01ee becomes 0x11ee.
    std::uint16_t time_hi = static_cast<std::uint16_t>(((ts >> 48) & 0x0fff) | 0x1000);
    // Sets the variant bits to binary 10, so the group starts with 8, 9, a or b.
    std::uint16_t seq = static_cast<std::uint16_t>(clock_seq | 0x8000);
    char buf[37];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%02x%02x%02x%02x%02x%02x", time_low,
                  time_mid, time_hi, seq, node[0], node[1], node[2], node[3], node[4], node[5]);
    return buf;
}

}  // namespace orvacloud::platform
