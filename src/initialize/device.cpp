// Device identity: the device record and the installed versions.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "initialize/internal.h"
#include "platform/machine_identity.h"
#include "platform/platform.h"
#include "platform/registry.h"

namespace orvacloud::initialize {

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : text) {
        if (c == sep) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

// Removes line feeds, blanks and carriage returns.
std::string strip_blanks(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c != '\n' && c != ' ' && c != '\r') out += c;
    }
    return out;
}

std::string query_or_throw(const std::string& field) {
    auto v = platform::hardware_query(field);
    if (!v) throw std::runtime_error("hardware query '" + field + "' failed");
    return strip_blanks(*v);
}

// The key from logged_detail.json, or a new time-based UUID.  A file that
// is damaged or has no device_key counts as none.
Json fallback_device_key() {
    auto record = read_logged_detail();
    if (record) {
        auto it = record->find("device_key");
        if (it != record->end() && !it->is_null()) return *it;
    }
    return platform::uuid1();
}

// Output of a shell pipeline, line feeds removed, the part after ": ".
std::string profile_value(const char* pipeline) {
    std::string out;
    if (FILE* p = ::popen(pipeline, "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    std::string flat;
    for (char c : out) {
        if (c != '\n') flat += c;
    }
    auto pos = flat.find(": ");
    if (pos == std::string::npos) throw std::runtime_error("no value in: " + flat);
    auto rest = flat.substr(pos + 2);
    auto next = rest.find(": ");
    return next == std::string::npos ? rest : rest.substr(0, next);
}

// Linux: the DMI data in sysfs names the model and its maker, and the
// product UUID (readable by root only) or the machine id names the device.
// Many machines (virtual ones, containers) have no DMI data: that is no
// fault, and the system's name stands in.
void load_linux_hardware(SharedDict& dd, const platform::OsIdentity& os) {
    dd.set("platformVersion", os.release);
    if (auto name = platform::hardware_query("name"); name && !strip_blanks(*name).empty()) {
        dd.set("model", strip_blanks(*name));
    }
    auto vendor = platform::hardware_query("vendor");
    dd.set("make", vendor && !strip_blanks(*vendor).empty() ? strip_blanks(*vendor) : "xxx");
    if (auto uuid = platform::hardware_query("uuid"); uuid && !strip_blanks(*uuid).empty()) {
        dd.set("deviceKey", strip_blanks(*uuid));
    } else {
        logger::logger().info(
            "No hardware or machine id is readable; a stored or new key names "
            "the device",
            &log_params);
        dd.set("deviceKey", fallback_device_key());
    }
    dd.set("hardwareUUID", *dd.get("deviceKey"));
}

}  // namespace

std::string installed_versions() {
    if (platform::is_darwin()) {
        auto v = config_text("appVersion");
        if (!v) throw std::runtime_error("appVersion is missing from the configuration");
        return *v;
    }
    auto app_id = config_text("appId");
    if (!app_id) throw std::runtime_error("appId is missing from the configuration");
#if defined(_WIN32)
    return platform::registry::read_value(platform::registry::kUninstallKey, *app_id).data;
#else
    // No installer writes the uninstall value on Linux: the shipped
    // configuration's appVersion is the installed version there.  The
    // Windows branch run here reads the registry's stand-in first.
    if (platform::is_win32()) {
        if (auto v = platform::registry::try_read(platform::registry::kUninstallKey, *app_id))
            return *v;
    }
    if (auto v = config_text("appVersion")) return *v;
    throw std::runtime_error("no installed version: neither the registry value " + *app_id +
                             " nor appVersion");
#endif
}

std::vector<long long> version_components(const std::string& version) {
    std::vector<long long> out;
    std::size_t start = 0;
    for (;;) {
        const auto dot = version.find('.', start);
        const std::string part =
            version.substr(start, dot == std::string::npos ? dot : dot - start);
        if (part.empty() || part.size() > 12 ||
            !std::all_of(part.begin(), part.end(),
                         [](unsigned char c) { return std::isdigit(c) != 0; })) {
            throw std::invalid_argument("not a version: \"" + version + "\"");
        }
        out.push_back(std::stoll(part));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

int compare_versions(const std::string& a, const std::string& b) {
    auto x = version_components(a);
    auto y = version_components(b);
    const auto n = std::max(x.size(), y.size());
    x.resize(n, 0);
    y.resize(n, 0);
    if (x < y) return -1;
    return x == y ? 0 : 1;
}

std::filesystem::path installed_version_file() {
    return platform::app_folder() / "installed_version";
}

void load_device_info() {
    auto& dd = device_details();
    if (dd.present("model") && dd.present("deviceName") && dd.present("platformType")) return;

    const auto os = platform::os_identity();
    dd.set("model", os.system + " " + os.release);
    dd.set("deviceName", os.node);
    dd.set("platformType", os.system + os.release);

    try {
        const bool windows = os.system == "Windows" || os.system == "windows";
        const bool linux_standin = os.system == "Linux" && platform::is_win32();
        if (os.system == "Linux" && platform::is_linux()) {
            load_linux_hardware(dd, os);
        } else if (windows || linux_standin) {
            // The kernel's version text is a build description; the release
            // is Linux's version number.
            dd.set("platformVersion", windows ? os.version : os.release);
            try {
                dd.set("model", query_or_throw("name"));
            } catch (const std::exception&) {
                logger::logger().exception("Exception occurred model fetching", &log_params);
            }
            try {
                dd.set("make", query_or_throw("vendor"));
            } catch (const std::exception&) {
                dd.set("make", "xxx");
                logger::logger().exception("Exception occurred make fetching", &log_params);
            }
            try {
                dd.set("deviceKey", query_or_throw("uuid"));
                dd.set("hardwareUUID", *dd.get("deviceKey"));
            } catch (const std::exception&) {
                logger::logger().exception("Exception occurred deviceKey fetching", &log_params);
                Json key = fallback_device_key();
                dd.set("deviceKey", key);
                dd.set("hardwareUUID", key);
            }
        }
        if (os.system == "Darwin" || os.system == "darwin") {
            dd.set("platformVersion", os.release);
            dd.set("model",
                   profile_value("system_profiler SPHardwareDataType | awk '/Model Name/'"));
            dd.set("deviceKey", profile_value("system_profiler SPHardwareDataType | awk '/UUID/'"));
            dd.set("hardwareUUID",
                   profile_value("system_profiler SPHardwareDataType | awk '/Serial/'"));
        }

        auto& vd = version_details();
        try {
            const auto parts = split(installed_versions(), '~');
            vd.set("app_version", parts[0]);
            if (parts.size() < 2) throw std::runtime_error("installed version has no '~' part");
            vd.set("db_version", parts[1]);
        } catch (const std::exception&) {
            logger::logger().exception("Exception occurred fetching app and db version");
        }
        // The user agent is set from whatever versions are held, so a
        // missing version source never leaves it unset.
        dd.set("user_agent", "OCDesktop/ " + vd.text("app_version").value_or(kAppVersion) + " (" +
                                 json_text(dd.get("platformType").value_or("")) + "; " +
                                 json_text(dd.get("platformVersion").value_or("")) + ";)");
        logger::logger().info("device_details = " + dd.snapshot().dump());
    } catch (const std::exception&) {
        logger::logger().exception("Exception occurred during load_device_info", &log_params);
    }
}

}  // namespace orvacloud::initialize
