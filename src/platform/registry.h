// The part of the Windows registry the client uses: values under
// HKEY_CURRENT_USER.  Where there is no registry (Linux), a file-backed store
// in the application folder (`registry.json`) stands in, with the same
// rules: a key that does not exist is never created by a read, a set or a
// delete, and a missing key or value is an error.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvacloud::platform::registry {

// A missing key or value, or a store that cannot be read or written.
class RegistryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kEnvironmentKey = "Environment";
inline constexpr const char* kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

struct RegValue {
    std::string data;
    std::string type;  // "REG_SZ", "REG_EXPAND_SZ", ...
};

// The data of value `name` ("" is the key's default value) under `key`.
// Throws RegistryError when the key or the value does not exist.
RegValue read_value(const std::string& key, const std::string& name);
// nullopt instead of an error.
std::optional<std::string> try_read(const std::string& key, const std::string& name);
bool key_exists(const std::string& key);

// Sets a value of an existing key; throws RegistryError when the key is
// missing.
void set_value(const std::string& key, const std::string& name, const std::string& data,
               const std::string& type = "REG_SZ");
// Deletes a value; throws RegistryError when the key or the value is missing.
void delete_value(const std::string& key, const std::string& name);

// Creates a key.  The client itself never creates keys;
// installers and tests do.
void create_key(const std::string& key);

// Where the file-backed store lives (the application folder).
std::filesystem::path store_path();

}  // namespace orvacloud::platform::registry
