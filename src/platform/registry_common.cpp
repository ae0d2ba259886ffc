// File-backed stand-in for HKEY_CURRENT_USER: one JSON object in the
// application folder, {"<key>": {"<value name>": {"type": ..., "data": ...}}}.
// Key names compare case-insensitively, as the registry's do.
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/platform.h"
#include "platform/registry.h"

namespace orvacloud::platform::registry {

namespace {

// Ordered, so the file keeps the order in which keys were written.
using Json = nlohmann::ordered_json;

std::mutex g_mutex;

std::string fold(const std::string& s) {
    std::string out = s;
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Json load_locked() {
    auto path = store_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return Json::object();
    std::string text;
    try {
        text = read_whole_file(path);
    } catch (const std::exception& e) {
        throw RegistryError("cannot read the registry store " + path.string() + ": " + e.what());
    }
    try {
        Json j = Json::parse(text);
        if (!j.is_object()) throw RegistryError("registry store is not an object");
        return j;
    } catch (const Json::exception& e) {
        throw RegistryError(std::string("registry store is damaged: ") + e.what());
    }
}

void save_locked(const Json& j) {
    std::error_code ec;
    std::filesystem::create_directories(store_path().parent_path(), ec);
    try {
        write_file_atomically(store_path(), j.dump(4));
    } catch (const std::exception& e) {
        throw RegistryError(std::string("cannot write the registry store: ") + e.what());
    }
}

Json* find_key(Json& root, const std::string& key) {
    std::string k = fold(key);
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (fold(it.key()) == k && it.value().is_object()) return &it.value();
    }
    return nullptr;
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
    out.data = data.is_string() ? data.get<std::string>() : data.dump();
    out.type = v->value("type", std::string("REG_SZ"));
    return out;
}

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
    return find_key(root, key) != nullptr;
}

void set_value(const std::string& key, const std::string& name, const std::string& data,
               const std::string& type) {
    std::lock_guard lock(g_mutex);
    Json root = load_locked();
    Json* k = find_key(root, key);
    if (!k) throw RegistryError("registry key not found: " + key);
    Json* v = find_value(*k, name);
    Json value = Json::object({{"type", type}, {"data", data}});
    if (v) {
        *v = value;
    } else {
        (*k)[name] = value;
    }
    save_locked(root);
}

void delete_value(const std::string& key, const std::string& name) {
    std::lock_guard lock(g_mutex);
    Json root = load_locked();
    Json* k = find_key(root, key);
    if (!k) throw RegistryError("registry key not found: " + key);
    std::string n = fold(name);
    for (auto it = k->begin(); it != k->end(); ++it) {
        if (fold(it.key()) == n) {
            k->erase(it.key());
            save_locked(root);
            return;
        }
    }
    throw RegistryError("registry value not found: " + key + "\\" + name);
}

void create_key(const std::string& key) {
    std::lock_guard lock(g_mutex);
    Json root = load_locked();
    if (find_key(root, key)) return;
    root[key] = Json::object();
    save_locked(root);
}

}  // namespace orvacloud::platform::registry
