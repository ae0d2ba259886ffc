// File-backed stand-in for HKEY_CURRENT_USER: one JSON object in the
// application folder, {"<key>": {"<value name>": {"type": ..., "data": ...}}}.
// Key names compare case-insensitively, as the registry's do.  A key exists
// when it is stored itself or a key below it is stored.
#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/platform.h"
#include "platform/registry.h"

namespace orvacloud::platform::registry {

namespace {

// Ordered, so the file keeps the order in which keys were written.
using Json = nlohmann::ordered_json;

// Guards g_fault_hook and each load, change and save of the store as one step. It is not
// recursive: functions named *_locked expect the caller to hold it, and try_read and open_key take
// no lock because the functions they call do.
std::mutex g_mutex;
FaultHook g_fault_hook;

// Keys that every user hive has.
constexpr std::array<const char*, 5> kHiveKeys{
    "Software\\Classes",
    "Software\\Classes\\CLSID",
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer",
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop",
    "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
};

// Folds ASCII letters only, so "RUN" and "Run" compare equal, while the bytes of a UTF-8 letter
// beyond ASCII stay as they are.
std::string fold(const std::string& s) {
    std::string out = s;
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Json load_locked();

Json* find_key(Json& root, const std::string& key);

// Adds the hive keys to the loaded copy; they reach the file with the next save. A hive key
// removed by delete_key is therefore back, empty, on the next load.
Json with_hive(Json root) {
    for (const char* k : kHiveKeys) {
        // The lookup ignores case, so a hive key stored in another spelling is kept and not added
        // twice.
        if (find_key(root, k) == nullptr) root[k] = Json::object();
    }
    return root;
}

// Called with g_mutex held, so a hook must not call back into this registry. An exception from it
// passes through to the caller before anything is saved.
void check_fault(const char* operation, const std::string& key, const std::string& name) {
    if (g_fault_hook) g_fault_hook(operation, key, name);
}

// Reads the file anew on each call and keeps nothing in memory between calls. A missing file is an
// empty store, but an unreadable or damaged one throws, so that no later save replaces its
// contents with an almost empty object.
Json load_locked() {
    auto path = store_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return with_hive(Json::object());
    std::string text;
    try {
        text = read_whole_file(path);
    } catch (const std::exception& e) {
        throw RegistryError("cannot read the registry store " + path.string() + ": " + e.what());
    }
    try {
        Json j = Json::parse(text);
        // This error is not a Json::exception, so it passes the handler below with its own
        // message.
        if (!j.is_object()) throw RegistryError("registry store is not an object");
        return with_hive(std::move(j));
    } catch (const Json::exception& e) {
        throw RegistryError(std::string("registry store is damaged: ") + e.what());
    }
}

void save_locked(const Json& j) {
    std::error_code ec;
    // The error code is ignored on purpose: if the folder is really missing, the write below fails
    // and reports it.
    std::filesystem::create_directories(store_path().parent_path(), ec);
    try {
        // dump throws on text that is not valid UTF-8, so it stays inside the try and becomes a
        // RegistryError too.
        write_file_atomically(store_path(), j.dump(4));
    } catch (const std::exception& e) {
        throw RegistryError(std::string("cannot write the registry store: ") + e.what());
    }
}

// The returned pointer leads into `root`. It is valid only while `root` lives and no key is added
// or removed, since ordered_json keeps its members in a vector.
Json* find_key(Json& root, const std::string& key) {
    std::string k = fold(key);
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (fold(it.key()) == k && it.value().is_object()) return &it.value();
    }
    return nullptr;
}

bool has_subkeys(Json& root, const std::string& key) {
    // The trailing backslash keeps siblings out: "Software\Classes" matches
    // "Software\Classes\CLSID" but not "Software\ClassesOld".
    const std::string prefix = fold(key) + "\\";
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (fold(it.key()).rfind(prefix, 0) == 0) return true;
    }
    return false;
}

bool exists_locked(Json& root, const std::string& key) {
    return find_key(root, key) != nullptr || has_subkeys(root, key);
}

Json* find_value(Json& key_obj, const std::string& name) {
    std::string n = fold(name);
    for (auto it = key_obj.begin(); it != key_obj.end(); ++it) {
        if (fold(it.key()) == n) return &it.value();
    }
    return nullptr;
}

}  // namespace

std::filesystem::path store_path() { return app_folder() / "registry.json"; }

RegValue read_value(const std::string& key, const std::string& name) {
    std::lock_guard lock(g_mutex);
    Json root = load_locked();
    Json* k = find_key(root, key);
    if (!k) throw RegistryError("registry key not found: " + key);
    Json* v = find_value(*k, name);
    if (!v || !v->is_object())
        throw RegistryError("registry value not found: " + key + "\\" + name);
    RegValue out;
    const Json& data = (*v)["data"];
    // A REG_DWORD is stored as a JSON number, so it comes back as decimal text: set_dword with 16
    // reads as "16".
    out.data = data.is_string() ? data.get<std::string>() : data.dump();
    out.type = v->value("type", std::string("REG_SZ"));
    return out;
}

// Each RegistryError becomes nullopt, so a damaged store looks the same here as a missing value.
std::optional<std::string> try_read(const std::string& key, const std::string& name) {
    try {
        return read_value(key, name).data;
    } catch (const RegistryError&) {
        return std::nullopt;
    }
}

bool key_exists(const std::string& key) {
    std::lock_guard lock(g_mutex);
    Json root = load_locked();
    return exists_locked(root, key);
}

void open_key(const std::string& key) {
    if (!key_exists(key)) throw RegistryError("registry key not found: " + key);
}

bool value_exists(const std::string& key, const std::string& name) {
    std::lock_guard lock(g_mutex);
    Json root = load_locked();
    Json* k = find_key(root, key);
    return k != nullptr && find_value(*k, name) != nullptr;
}

namespace {

// The hook runs before the load, so a failure it injects leaves the file untouched.
void set_locked(const std::string& key, const std::string& name, Json value) {
    check_fault("set_value", key, name);
    Json root = load_locked();
    Json* k = find_key(root, key);
    if (!k) {
        // A key that exists only through a subkey has no object of its own to hold values. With
        // just "A\B" stored, setting a value on "A" first stores "A".
        if (!has_subkeys(root, key)) throw RegistryError("registry key not found: " + key);
        root[key] = Json::object();
        // Looked up again because the insertion may have moved the members of `root`.
        k = find_key(root, key);
    }
    // An existing value is overwritten in place, so it keeps its first spelling and its position
    // in the file.
    Json* v = find_value(*k, name);
    if (v) {
        *v = value;
    } else {
        (*k)[name] = value;
    }
    save_locked(root);
}

}  // namespace

void set_value(const std::string& key, const std::string& name, const std::string& data,
               const std::string& type) {
    std::lock_guard lock(g_mutex);
    set_locked(key, name, Json::object({{"type", type}, {"data", data}}));
}

void set_dword(const std::string& key, const std::string& name, std::uint32_t data) {
    std::lock_guard lock(g_mutex);
    set_locked(key, name, Json::object({{"type", "REG_DWORD"}, {"data", data}}));
}

void delete_value(const std::string& key, const std::string& name) {
    std::lock_guard lock(g_mutex);
    check_fault("delete_value", key, name);
    Json root = load_locked();
    Json* k = find_key(root, key);
    if (!k) throw RegistryError("registry key not found: " + key);
    std::string n = fold(name);
    for (auto it = k->begin(); it != k->end(); ++it) {
        if (fold(it.key()) == n) {
            // Erasing invalidates the iterator, so the loop must end here.
            k->erase(it.key());
            save_locked(root);
            return;
        }
    }
    throw RegistryError("registry value not found: " + key + "\\" + name);
}

bool create_key(const std::string& key) {
    std::lock_guard lock(g_mutex);
    Json root = load_locked();
    // An existing key, even one that exists only through a subkey, is just opened: no hook call
    // and no write.
    if (exists_locked(root, key)) return false;
    check_fault("create_key", key, "");
    // Only the key itself is stored. Creating "A\B\C" makes "A" and "A\B" exist as well, through
    // the subkey rule in exists_locked.
    root[key] = Json::object();
    save_locked(root);
    return true;
}

void delete_key(const std::string& key) {
    std::lock_guard lock(g_mutex);
    check_fault("delete_key", key, "");
    Json root = load_locked();
    if (!exists_locked(root, key)) throw RegistryError("registry key not found: " + key);
    // Once this check has passed, the key can only exist by its own entry, so the loop below finds
    // it.
    if (has_subkeys(root, key)) throw RegistryError("registry key has subkeys: " + key);
    const std::string k = fold(key);
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (fold(it.key()) == k) {
            root.erase(it.key());
            break;
        }
    }
    save_locked(root);
}

void set_fault_hook(FaultHook hook) {
    std::lock_guard lock(g_mutex);
    g_fault_hook = std::move(hook);
}

}  // namespace orvacloud::platform::registry
