// The part of the Windows registry the client uses: keys and values under
// HKEY_CURRENT_USER.  Where there is no registry (Linux), a file-backed store
// in the application folder (`registry.json`) stands in, with the same
// rules: a key that does not exist is never created by a read, a set or a
// delete, a missing key or value is an error, a key with subkeys cannot be
// deleted, and the keys every user hive has (Software\Classes and its
// CLSID, Explorer's Desktop key, the Run key) are always there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// Sets a REG_DWORD value of an existing key.
void set_dword(const std::string& key, const std::string& name, std::uint32_t data);

// Creates a key, or opens it when it exists (missing keys above it are
// created too).  True when the key itself was created by this call.
bool create_key(const std::string& key);
// Throws RegistryError when the key does not exist (an open of the key).
void open_key(const std::string& key);
// Deletes a key and its values; throws RegistryError when it is missing or
// still has subkeys.
void delete_key(const std::string& key);
// Whether the value exists under an existing key.
bool value_exists(const std::string& key, const std::string& name);

// Tests inject failures: the hook runs before every change of the store
// ("create_key", "set_value", "delete_key", "delete_value") and may throw
// RegistryError.  nullptr removes it.
using FaultHook = std::function<void(const std::string& operation, const std::string& key,
                                     const std::string& name)>;
void set_fault_hook(FaultHook hook);

// Where the file-backed store lives (the application folder).
std::filesystem::path store_path();

}  // namespace orvacloud::platform::registry
