/*
 * Keeps each user's drive in memory: objects as JSON by key, indexes by parent and by name, a
 * change log, uploads, shares and links. Calls from outside take `mutex_` and fetch the drive,
 * which is created on first use; the private helpers expect the lock to be held. A change ticks
 * the drive's clock, alters the object and logs a copy, which `delta` serves later. `save` only
 * marks a drive; a background thread writes the marked ones as JSON files, which `load` reads at
 * the start. File bytes lie in a content folder or, while no state is kept, partly in memory.
 */
#include "storage.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string_view>

#include "double.h"
#include "md5.h"

namespace orvacloud::service_double {

namespace fs = std::filesystem;

namespace {

// Used when a request gives a limit of 0; `page_size_` can still lower it.
constexpr std::size_t kDefaultPage = 5000;
// Per drive. When one more listing is made, the oldest goes.
constexpr std::size_t kListingsKept = 32;
// Both the name `backup_root` gives the top backup folder and the first path part by which
// `resolve` recognizes the backup area.
constexpr const char* kBackupTop = "My Backup";

// Wall time, which can stand still or jump back; `tick` makes an increasing clock of it.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Absent, null and non-text members all read as "". The walks up the tree rely on this: a top
// folder's null `parentObjectKey` becomes the empty key that ends the loop.
std::string text(const Json& j, const char* key) {
    auto it = j.find(key);
    return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

long long number(const Json& j, const char* key, long long fallback) {
    auto it = j.find(key);
    return (it != j.end() && it->is_number()) ? it->get<long long>() : fallback;
}

// A text member without a copy ("" when absent): the listings of a large
// drive read these for every object.
std::string_view text_view(const Json& j, const char* key) {
    // The view points into the JSON value, so it must not be kept past a change of that member.
    auto it = j.find(key);
    return (it != j.end() && it->is_string()) ? std::string_view(it->get_ref<const std::string&>())
                                              : std::string_view();
}

// "FU" is the root folder of a drive, "FR" a folder below it and "BR" a folder of the backup area.
// Files are "FE", or "BE" in the backup area.
bool is_folder_type(std::string_view type) { return type == "FU" || type == "FR" || type == "BR"; }
bool is_folder(const Json& o) { return is_folder_type(text_view(o, "objectType")); }
bool is_backup(const Json& o) {
    const std::string_view t = text_view(o, "objectType");
    return t == "BR" || t == "BE";
}
// "A" is active, "T" in the trash and "D" deleted. Objects of the last two states stay in the
// maps, so lookups have to check for this.
bool is_active(const Json& o) { return text_view(o, "status") == "A"; }

// File name of a user id in the state folder: letters, digits and "-_."
// stay, everything else is written as %XX.
std::string safe_file_name(const std::string& id) {
    // A dot is escaped too, so ".." becomes "%2E%2E" and cannot climb out of the folder. As "%"
    // itself is escaped, two ids never share a name: "a/b" gives "a%2Fb" and "a%2Fb" gives
    // "a%252Fb". The lone "%" is left for the empty id.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : id) {
        if (std::isalnum(c) || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out.empty() ? "%" : out;
}

std::pair<std::string, std::string> mime_of(const std::string& name) {
    static const std::map<std::string, std::string> types = {
        {"txt", "text/plain"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"json", "application/json"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"mp4", "video/mp4"},
        {"mov", "video/quicktime"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    };
    auto dot = name.rfind('.');
    std::string type = "application/octet-stream";
    // A dot in first place starts no extension, so ".png" stays "application/octet-stream".
    if (dot != std::string::npos && dot > 0) {
        auto it = types.find(lowercase(name.substr(dot + 1)));
        if (it != types.end()) type = it->second;
    }
    // The second value is the part after the slash: "text/plain" gives "plain".
    return {type, type.substr(type.find('/') + 1)};
}

std::string random_key(const char* prefix) { return prefix + Double::random_hex(10); }

// Creates the missing folders and replaces an old file, so callers need not prepare the target. A
// failed write throws.
void write_bytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Empty parts vanish: "/a//b/" gives "a" and "b". Both "" and "/" give no parts, which `resolve`
// takes as the root folder.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '/') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// The bytes a seed or change item asks for.
std::string item_content(const Json& item) {
    // The first member present wins, in the order `contentBase64`, `size`, `content`. A `size`
    // asks for generated bytes, so a large file needs no large request.
    if (item.contains("contentBase64")) {
        return Double::base64_decode(text(item, "contentBase64"));
    }
    if (item.contains("size")) return Storage::pattern(number(item, "size", 0));
    return text(item, "content");
}

// An explicit type decides; without one, an item is a file only if it says something about its
// bytes.
bool wants_file(const Json& item) {
    const std::string type = text(item, "type");
    if (!type.empty()) return type != "folder";
    return item.contains("content") || item.contains("contentBase64") || item.contains("size");
}

}  // namespace

// The folder must exist before `load` lists it. Loading is finished before the thread starts, so
// it needs no lock.
Storage::Storage(fs::path dir, AccountLookup accounts)
    : dir_(std::move(dir)), accounts_(std::move(accounts)) {
    fs::create_directories(dir_ / "drives");
    load();
    writer_ = std::thread([this] { writer(); });
}

// The flag is set under the lock so that the writer cannot miss it between its test and its wait.
// The writer leaves without a last write, so `write_changed` runs here after the join and saves
// what changed since.
Storage::~Storage() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
    write_changed();
}

void Storage::set_base_url(const std::string& base_url) {
    std::lock_guard lock(mutex_);
    base_url_ = base_url;
}

// `present` reads the member directly instead of calling this, as it already runs under the lock.
std::string Storage::base_url() const {
    std::lock_guard lock(mutex_);
    return base_url_;
}

// 0 sets no limit of its own; any other size caps what the requests ask for.
void Storage::set_page_size(std::size_t size) {
    std::lock_guard lock(mutex_);
    page_size_ = size;
}

// ---- static helpers ----

std::string Storage::pattern(long long size) {
    // Byte i depends only on i, so a test can compute the expected content itself: the first bytes
    // are 7, 138 and 13. The `i / 251` term keeps the pattern from repeating every 256 bytes: byte
    // 256 is 8, not 7. A negative size gives no bytes.
    std::string out(static_cast<std::size_t>(std::max(0LL, size)), '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char>((i * 131 + i / 251 + 7) % 256);
    }
    return out;
}

std::string Storage::md5_hex(const std::string& bytes) { return md5_of(bytes); }

// Refuses names that would break a path or that Windows does not take, among them any with a
// trailing dot. The bytes are read as unsigned, so those of UTF-8 characters above 0x7F are not
// mistaken for control characters.
bool Storage::valid_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.back() == '.') return false;
    for (unsigned char c : name) {
        if (c < 0x20 ||
            std::string_view("/\\<>:*|\"?").find(static_cast<char>(c)) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// ---- drives ----

Storage::Drive& Storage::drive(const std::string& user) {
    // The reference stays good when other drives are added, since the map holds pointers to them.
    auto it = drives_.find(user);
    if (it != drives_.end()) return *it->second;
    auto account = accounts_(user);
    if (!account) throw Refusal(404, "NMSUS0404", "Unknown user");
    auto d = std::make_unique<Drive>();
    d->user_id = user;
    d->root_key = text(*account, "rootFolderKey");
    if (d->root_key.empty()) d->root_key = "root-" + user;
    // The fallback is 5 * 1024^3 bytes.
    d->allocated = number(*account, "allocatedSpace", 5368709120LL);
    d->clock = now_ms();
    Json root = new_object(*d, "Root", "FU", "");
    // Replaces the random key that `new_object` gave, and does so before `attach`, which files the
    // object under this member. The root's creation is not logged, so a delta does not report it.
    root["objectKey"] = d->root_key;
    attach(*d, std::move(root));
    // Taken before the pointer moves into the map; the drive itself stays at its address.
    Drive& ref = *d;
    drives_[user] = std::move(d);
    save(ref);
    return ref;
}

// Finds objects of any status; a caller that needs an active one checks that itself.
Json& Storage::object(Drive& d, const std::string& key) {
    auto it = d.objects.find(key);
    if (it == d.objects.end()) throw Refusal(404, codes::kNotFound, "Object not found");
    return it->second;
}

// The check for anything used as a parent: it must exist, be active and be a folder. With `backup`
// false a backup folder is refused as well. All these cases give the same 404.
Json& Storage::folder(Drive& d, const std::string& key, bool backup) {
    auto it = d.objects.find(key);
    if (it == d.objects.end() || !is_active(it->second) || !is_folder(it->second) ||
        (!backup && is_backup(it->second))) {
        throw Refusal(404, codes::kNotFound, "Folder not found");
    }
    return it->second;
}

const Json* Storage::child(const Drive& d, const std::string& parent,
                           const std::string& name) const {
    // Several objects can share a parent and a name, such as a trashed file and the active one
    // that took its place. Only an active one is returned, so a name is free again once its object
    // is trashed.
    auto it = d.named.find(name_key(parent, name));
    if (it == d.named.end()) return nullptr;
    for (const auto& k : it->second) {
        const Json& o = d.objects.at(k);
        if (is_active(o)) return &o;
    }
    return nullptr;
}

// Collects the names upwards and joins them in reverse. The root folder's own name is left out:
// `b.txt` in folder `a` gives "a/b.txt", and the root gives "". The top backup folder has no
// parent and contributes its name, so backup paths start with it.
std::string Storage::path_of(const Drive& d, const std::string& key) const {
    std::vector<std::string> names;
    std::string at = key;
    while (!at.empty()) {
        const Json& o = d.objects.at(at);
        if (text(o, "objectType") == "FU") break;
        names.push_back(text(o, "objectName"));
        at = text(o, "parentObjectKey");
    }
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!out.empty()) out += '/';
        out += *it;
    }
    return out;
}

std::string Storage::resolve(Drive& d, const std::string& path) {
    auto parts = split_path(path);
    std::string at = d.root_key;
    std::size_t i = 0;
    // A path starting with the backup name leads into that area, not to a drive folder. Top
    // folders are in no index, so the backup one is found by its type and its null parent.
    if (!parts.empty() && parts[0] == kBackupTop) {
        at.clear();
        for (const auto& [k, o] : d.objects) {
            if (text(o, "objectType") == "BR" && o["parentObjectKey"].is_null()) at = k;
        }
        if (at.empty()) throw Refusal(404, codes::kNotFound, "No such path: " + path);
        i = 1;
    }
    // `child` returns active objects only, so a path through the trash is not found. With no parts
    // left, the start folder itself is the answer.
    for (; i < parts.size(); ++i) {
        const Json* c = child(d, at, parts[i]);
        if (!c) throw Refusal(404, codes::kNotFound, "No such path: " + path);
        at = text(*c, "objectKey");
    }
    return at;
}

std::string Storage::key_of(Drive& d, const Json& request) {
    std::string key = text(request, "objectKey");
    if (!key.empty()) {
        // Called for its 404 only: a given key must exist. It wins over a `path` in the same
        // request.
        object(d, key);
        return key;
    }
    if (!request.contains("path")) throw Refusal(400, codes::kBadRequest, "path or objectKey");
    return resolve(d, text(request, "path"));
}

// Creates the folders missing on the way to the last part, which is handed back in `leaf` and not
// created. "a/b/c.txt" returns the key of `b` with `leaf` "c.txt". An existing file in the place
// of a folder is refused.
std::string Storage::ensure_folders(Drive& d, const std::string& path, std::string* leaf) {
    auto parts = split_path(path);
    if (parts.empty()) throw Refusal(400, codes::kBadRequest, "empty path");
    *leaf = parts.back();
    parts.pop_back();
    std::string at = d.root_key;
    for (const auto& name : parts) {
        const Json* c = child(d, at, name);
        if (c && !is_folder(*c)) throw Refusal(400, codes::kBadRequest, name + " is a file");
        at = c ? text(*c, "objectKey") : text(do_create_folder(d, at, name, true), "objectKey");
    }
    return at;
}

std::vector<std::string> Storage::subtree(const Drive& d, const std::string& key,
                                          bool folders_only) const {
    // Breadth first, in the list that is being filled: the object itself comes first and a parent
    // always precedes its children. The index loop is needed because `push_back` may move the
    // list. Objects of any status are included.
    std::vector<std::string> out{key};
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto it = d.children.find(out[i]);
        if (it == d.children.end()) continue;
        for (const auto& k : it->second) {
            if (!folders_only || is_folder(d.objects.at(k))) out.push_back(k);
        }
    }
    return out;
}

long long Storage::used(const Drive& d) const {
    // Every change of a size or a status ticks the clock and logs the
    // object, so the sum holds while both stay (a listing of a large drive
    // asks for it on every page).
    const std::pair<long long, std::size_t> at{d.clock, d.log.size()};
    if (d.used_at == at) return d.used_memo;
    long long total = 0;
    for (const auto& [k, o] : d.objects) {
        // Files in the trash still take space; deleted ones do not.
        const std::string_view s = text_view(o, "status");
        if (!is_folder(o) && (s == "A" || s == "T")) total += number(o, "sizeInBytes", 0);
    }
    // The sum is only a cache, so it may be stored in a drive passed as const; the callers hold
    // the lock.
    auto& memo = const_cast<Drive&>(d);
    memo.used_memo = total;
    memo.used_at = at;
    return total;
}

// Each tick is later than the one before, even when the wall clock stands still or goes back: with
// the clock at 1000 and the time at 990, the result is 1001. `delta` searches the log by date and
// needs this order.
long long Storage::tick(Drive& d) {
    d.clock = std::max(now_ms(), d.clock + 1);
    return d.clock;
}

void Storage::log_change(Drive& d, const Json& object) {
    // The entry holds a copy of the object as it is now. Later changes add entries and leave this
    // one as it was.
    d.log.push_back(Json{{"date", number(object, "lastUpdatedDate", d.clock)}, {"object", object}});
}

// Only builds the object. The caller has to `attach` it, and to log it if clients should hear of
// it. The parent, if given, must already be in the drive.
Json Storage::new_object(Drive& d, const std::string& name, const std::string& type,
                         const std::string& parent_key) {
    const long long now = tick(d);
    Json o = Json::object();
    o["objectKey"] = random_key("ob");
    // Ids grow with each object; `load` sorts by them to restore the order of creation.
    o["objectId"] = d.next_id++;
    o["objectName"] = name;
    o["objectType"] = type;
    if (parent_key.empty()) {
        o["parentObjectKey"] = nullptr;
        o["parentObjectType"] = nullptr;
        o["parentObjectId"] = nullptr;
    } else {
        const Json& p = d.objects.at(parent_key);
        o["parentObjectKey"] = parent_key;
        o["parentObjectType"] = p["objectType"];
        o["parentObjectId"] = p["objectId"];
    }
    o["status"] = "A";
    o["sizeInBytes"] = 0;
    o["hash"] = nullptr;
    if (is_folder_type(type)) {
        o["mimeType"] = "folder";
        o["mimeSubType"] = nullptr;
    } else {
        auto [mime, sub] = mime_of(name);
        o["mimeType"] = mime;
        o["mimeSubType"] = sub;
    }
    o["version"] = 1;
    o["sourceName"] = (type == "BR" || type == "BE") ? "BACKUP" : "DRIVE";
    o["objectOwnerUserId"] = d.user_id;
    o["storageId"] = "double";
    for (const char* flag : {"isHidden", "isLocked", "isReadonly", "isRestricted", "isPinned",
                             "isFavorite", "isInheritedShare", "isBoardFile"}) {
        o[flag] = false;
    }
    o["shareKey"] = nullptr;
    for (const char* date :
         {"createdDate", "fileCreatedDate", "lastModifiedDate", "lastUpdatedDate"}) {
        o[date] = now;
    }
    for (const char* absent : {"imageTranscodeUrl", "playbackUrl", "latitude", "longitude"}) {
        o[absent] = nullptr;
    }
    // A copy holds its members at their number, not at the capacity the
    // insertions grew to: half the memory of a drive of a million objects.
    const Json exact = o;
    return exact;
}

void Storage::attach(Drive& d, Json object) {
    // The three members are read before the object is moved into the map, as nothing can be read
    // from it afterwards.
    const std::string key = text(object, "objectKey");
    const std::string parent = text(object, "parentObjectKey");
    const std::string name = text(object, "objectName");
    d.objects[key] = std::move(object);
    // An object without a parent enters neither index, so the top folders have to be found by key
    // or by a search through all objects.
    if (!parent.empty()) {
        d.children[parent].push_back(key);
        d.named[name_key(parent, name)].push_back(key);
    }
}

// Names accepted by `valid_name` contain no slash, so the last one separates parent and name, and
// two different pairs cannot give the same text.
std::string Storage::name_key(const std::string& parent, const std::string& name) {
    return parent + '/' + name;
}

// Takes only this key from the list, since others may share the name. It needs the old parent and
// name, so it has to run before these are changed in the object. Empty lists are dropped to keep
// the index from growing with names long gone.
void Storage::unname(Drive& d, const std::string& parent, const std::string& name,
                     const std::string& key) {
    auto it = d.named.find(name_key(parent, name));
    if (it == d.named.end()) return;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), key), list.end());
    if (list.empty()) d.named.erase(it);
}

void Storage::detach(Drive& d, const std::string& key) {
    // The old parent is read from the object, so this must run before `parentObjectKey` is
    // overwritten. The object itself and the name index stay untouched.
    const std::string parent = text(d.objects.at(key), "parentObjectKey");
    auto it = d.children.find(parent);
    if (it == d.children.end()) return;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), key), list.end());
}

std::string Storage::unique_name(const Drive& d, const std::string& parent, const std::string& name,
                                 const std::string& self) const {
    // The object's own entry does not count, so an item can keep its name or have only its case or
    // folder changed.
    auto taken = [&](const std::string& n) {
        const Json* c = child(d, parent, n);
        return c && text(*c, "objectKey") != self;
    };
    if (!taken(name)) return name;
    std::string stem = name, ext;
    auto dot = name.rfind('.');
    const Json* me = d.objects.count(self) ? &d.objects.at(self) : nullptr;
    // The number goes before the extension: with "a.txt" and "a (1).txt" taken, the result is "a
    // (2).txt". A folder known by `self` has no extension, so "v1.2" becomes "v1.2 (1)", and a
    // leading dot starts none either.
    if (dot != std::string::npos && dot > 0 && !(me && is_folder(*me))) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    for (int n = 1;; ++n) {
        std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
        if (!taken(candidate)) return candidate;
    }
}

void Storage::check_quota(const Drive& d, long long add, const char* quota_code) const {
    // A null code marks a control call, which may overfill the drive. Client calls may fill it to
    // the last byte, and replacing a file by one of the same size or smaller passes even on a
    // drive that is over its quota.
    if (quota_code && add > 0 && used(d) + add > d.allocated) {
        throw Refusal(412, quota_code, "User storage is full");
    }
}

// Works on a copy: `url` is made for each answer and not stored in the object, so a drive loaded
// from disk gets the URLs of the present base.
Json Storage::present(const Json& object) const {
    Json o = object;
    if (!is_folder(o)) {
        o["url"] = base_url_ + "download/files/" + text(o, "objectKey");
    } else {
        o["url"] = nullptr;
    }
    return o;
}

fs::path Storage::content_file(const Drive& d, const std::string& key) const {
    return dir_ / "content" / safe_file_name(d.user_id) / safe_file_name(key);
}

// Lies under the same state folder as the contents, so that `place_content` can normally rename
// the file instead of copying it.
fs::path Storage::temp_file(const Drive& d) const {
    return dir_ / "uploads" / safe_file_name(d.user_id) / (Double::random_hex(8) + ".tmp");
}

// ---- listings ----

Storage::Page Storage::list(const std::string& user, const ListingQuery& q) {
    std::lock_guard lock(mutex_);
    Drive& d = drive(user);
    std::size_t size = q.limit == 0 ? kDefaultPage : q.limit;
    if (page_size_ > 0) size = std::min(size, page_size_);
    if (q.page < 1) throw Refusal(400, codes::kBadRequest, "page must be 1 or more");

    // A page with a known id is cut from the stored snapshot, so objects added or removed
    // meanwhile do not shift the pages.
    auto found = q.listing.empty() ? d.listings.end() : d.listings.find(q.listing);
    std::string id = q.listing;
    // An id that is unknown, because it was pushed out or the service was restarted, is built
    // again from the present state under the same id, so the client can go on.
    if (found == d.listings.end()) {
        const std::string start = q.key.empty() ? d.root_key : q.key;
        // Called for its check only: the start must be an active folder outside the backup area.
        folder(d, start, false);
        Listing listing;
        // The drive's clock at the time of the snapshot. Later changes get later dates, so a delta
        // that starts here brings exactly those.
        listing.cursor = d.clock;
        std::vector<std::string> keys;
        // These kinds take the direct children only. The others walk the whole subtree, in which
        // the start folder itself is included.
        if (q.kind == ListingQuery::Kind::root_files ||
            (q.files && q.kind == ListingQuery::Kind::selective)) {
            keys = d.children[start];
        } else {
            // The subtree walk stops at folders that are not active.
            keys = {start};
            // The list grows while it is walked, hence the index.
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (!is_active(d.objects.at(keys[i])) || !is_folder(d.objects.at(keys[i])))
                    continue;
                for (const auto& k : d.children[keys[i]]) keys.push_back(k);
            }
        }
        for (const auto& k : keys) {
            const Json& o = d.objects.at(k);
            // The last test drops folders when files are asked for and files when folders are.
            if (!is_active(o) || is_backup(o) || is_folder(o) == q.files) continue;
            listing.objects.push_back(present(o));
        }
        if (id.empty()) id = Double::random_hex(8);
        d.listings[id] = std::move(listing);
        d.listing_order.push_back(id);
        // The listing just added is the last in the order, so it survives; the 33rd pushes out the
        // first.
        while (d.listing_order.size() > kListingsKept) {
            d.listings.erase(d.listing_order.front());
            d.listing_order.pop_front();
        }
        found = d.listings.find(id);
    }
    const Listing& listing = found->second;
    Page page;
    // Pages count from 1: page 3 of size 2 starts at index 4. A page past the end is empty and not
    // an error.
    const std::size_t from = static_cast<std::size_t>(q.page - 1) * size;
    for (std::size_t i = from; i < listing.objects.size() && i < from + size; ++i) {
        page.objects.push_back(listing.objects[i]);
    }
    page.more = from + size < listing.objects.size();
    page.listing = id;
    // The same date on all pages of a listing, while the used space below is that of the moment.
    page.last_sync_date = listing.cursor;
    page.used = used(d);
    page.allocated = d.allocated;
    return page;
}

Storage::Page Storage::delta(const std::string& user, long long since, int page_no,
                             std::size_t limit) {
    std::lock_guard lock(mutex_);
    Drive& d = drive(user);
    std::size_t size = limit == 0 ? kDefaultPage : limit;
    if (page_size_ > 0) size = std::min(size, page_size_);
    if (page_no < 1) throw Refusal(400, codes::kBadRequest, "page must be 1 or more");
    // The first entry later than `since`; one of the same date is left out, as the client already
    // has it. The binary search needs the log in the order of its dates, which `tick` provides.
    auto first =
        std::upper_bound(d.log.begin(), d.log.end(), since,
                         [](long long s, const Json& e) { return s < e["date"].get<long long>(); });
    // Pointers into the log, good only while the lock is held. The backup entries are dropped
    // before the pages are cut, so that they leave no gaps in a page.
    std::vector<const Json*> entries;
    for (auto it = first; it != d.log.end(); ++it) {
        if (!is_backup((*it)["object"])) entries.push_back(&*it);
    }
    Page page;
    const std::size_t from = static_cast<std::size_t>(page_no - 1) * size;
    // The date handed out is that of the last entry on the page. With entries of 90, 105 and 110,
    // `since` 100 and pages of one, the first page returns 105 and the second 110. An empty page
    // returns `since` unchanged, or the clock when the client started from 0.
    long long last = since > 0 ? since : d.clock;
    for (std::size_t i = from; i < entries.size() && i < from + size; ++i) {
        page.objects.push_back(present((*entries[i])["object"]));
        last = (*entries[i])["date"].get<long long>();
    }
    page.more = from + size < entries.size();
    page.last_sync_date = last;
    page.used = used(d);
    page.allocated = d.allocated;
    return page;
}

Storage::Page Storage::root_folders(const std::string& user) {
    std::lock_guard lock(mutex_);
    Drive& d = drive(user);
    Page page;
    for (const auto& k : d.children[d.root_key]) {
        const Json& o = d.objects.at(k);
        // Active folders directly below the root; files there are skipped, and the result is not
        // cut into pages.
        if (is_active(o) && text(o, "objectType") == "FR") page.objects.push_back(present(o));
    }
    page.last_sync_date = d.clock;
    page.used = used(d);
    page.allocated = d.allocated;
    return page;
}

// ---- drive operations ----

Json Storage::create_folder(const std::string& user, const std::string& parent_key,
                            const std::string& name) {
    return with_drive(user, [&](Drive& d) { return do_create_folder(d, parent_key, name, false); });
}

Json Storage::do_create_folder(Drive& d, const std::string& parent_key, const std::string& name,
                               bool control) {
    // With `backup` false, a folder of the backup area cannot be the parent here; `backup_folder`
    // serves that area.
    const Json& parent = folder(d, parent_key, false);
    // Control calls skip the name check, so a test can seed names that a client could not create.
    if (!control && !valid_name(name)) {
        throw Refusal(400, codes::kInvalidName, "Invalid folder name");
    }
    // A file of that name is in the way as well. Trashed items are not, as `child` passes them
    // over.
    if (child(d, parent_key, name)) {
        throw Refusal(400, codes::kFolderExists, "An item of that name exists in the folder");
    }
    Json o = new_object(d, name, text(parent, "objectType") == "BR" ? "BR" : "FR", parent_key);
    log_change(d, o);
    attach(d, o);
    return present(o);
}

Json Storage::store_file(const std::string& user, const std::string& parent_key,
                         const std::string& name, const std::string& content,
                         const std::string& device_key, const char* quota_code) {
    std::lock_guard lock(mutex_);
    Drive& d = drive(user);
    // The bytes go to a temporary file first, which `place_content` renames into place. If it
    // refuses, the file is removed here and the refusal goes on to the caller; the error code
    // keeps a failing removal from replacing it.
    fs::path tmp = temp_file(d);
    write_bytes(tmp, content);
    try {
        Json o = place_content(d, parent_key, name, tmp, static_cast<long long>(content.size()),
                               md5_hex(content), device_key, quota_code);
        save(d);
        return o;
    } catch (...) {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw;
    }
}

// The common end of single and chunked uploads, seeds and modifications. The content comes as the
// file `source`, which is used up, or as `bytes`, which stay in memory while `source` is ignored.
// A null `quota_code` marks a control call, for which neither the name nor the quota is checked.
Json Storage::place_content(Drive& d, const std::string& parent_key, const std::string& name,
                            const fs::path& source, long long size, const std::string& hash,
                            const std::string& device_key, const char* quota_code,
                            const std::string* bytes) {
    const Json& parent = folder(d, parent_key, true);
    const bool backup = text(parent, "objectType") == "BR";
    if (quota_code && !valid_name(name)) throw Refusal(400, codes::kInvalidName, "Invalid name");
    const Json* existing = child(d, parent_key, name);
    if (existing && is_folder(*existing)) {
        throw Refusal(400, codes::kFolderExists, "A folder of that name exists in the folder");
    }
    std::error_code ec;
    // The same content again changes nothing: no new version, no log entry, and the temporary file
    // is removed.
    if (existing && text(*existing, "hash") == hash &&
        number(*existing, "sizeInBytes", -1) == size) {
        if (!bytes) fs::remove(source, ec);
        return present(*existing);
    }
    // Only the growth counts: replacing 100 bytes by 150 asks for 50.
    check_quota(d, size - (existing ? number(*existing, "sizeInBytes", 0) : 0), quota_code);
    std::string key;
    if (existing) {
        // A replaced file keeps its key, id and creation date; only its version goes up and its
        // dates move on.
        key = text(*existing, "objectKey");
        Json& o = d.objects.at(key);
        const long long now = tick(d);
        o["version"] = number(o, "version", 1) + 1;
        o["lastModifiedDate"] = now;
        o["lastUpdatedDate"] = now;
    } else {
        Json o = new_object(d, name, backup ? "BE" : "FE", parent_key);
        if (backup) o["deviceKey"] = device_key;
        key = text(o, "objectKey");
        attach(d, std::move(o));
    }
    // Looked up again because a new object was moved into the map by `attach`.
    Json& o = d.objects.at(key);
    o["sizeInBytes"] = size;
    o["hash"] = hash;
    fs::path target = content_file(d, key);
    // The content lives in one place, either in `held` or on disk. Whichever copy the old version
    // left in the other place is removed, or a later read could return it.
    if (bytes) {
        if (existing) fs::remove(target, ec);
        d.held[key] = *bytes;
    } else {
        d.held.erase(key);
        fs::create_directories(target.parent_path());
        // A rename fails between file systems; copying and removing then gives the same result.
        fs::rename(source, target, ec);
        if (ec) {
            fs::copy_file(source, target, fs::copy_options::overwrite_existing);
            fs::remove(source, ec);
        }
    }
    // Logged last, so that the entry carries the new size and hash.
    log_change(d, o);
    return present(o);
}

Json Storage::move(const std::string& user, const std::string& key, const std::string& parent_key,
                   const std::string& name) {
    return with_drive(user, [&](Drive& d) { return do_move(d, key, parent_key, name); });
}

Json Storage::do_move(Drive& d, const std::string& key, const std::string& parent_key,
                      const std::string& name) {
    Json& o = object(d, key);
    if (!is_active(o)) throw Refusal(404, codes::kNotFound, "Object not found");
    // The root and the top backup folder have no parent to be moved from.
    if (text(o, "objectType") == "FU" || o["parentObjectKey"].is_null()) {
        throw Refusal(400, codes::kBadRequest, "A top folder cannot be moved");
    }
    const Json& parent = folder(d, parent_key, true);
    // Moves stay within the drive or within the backup area, since the object types differ between
    // them.
    if (is_backup(o) != is_backup(parent)) {
        throw Refusal(400, codes::kBadRequest, "Objects stay in their area");
    }
    // Climbs from the new parent to the top. Meeting the moved object on the way means that the
    // target is the object itself or lies below it, and the move would cut the branch off from the
    // tree.
    for (std::string at = parent_key; !at.empty(); at = text(d.objects.at(at), "parentObjectKey")) {
        if (at == key) throw Refusal(400, codes::kBadRequest, "A folder cannot go into itself");
    }
    if (!valid_name(name)) throw Refusal(400, codes::kInvalidName, "Invalid name");
    // Nothing to change, so the clock does not tick and no entry is logged.
    if (text(o, "parentObjectKey") == parent_key && text(o, "objectName") == name) {
        return present(o);
    }
    // A clash in the target folder is solved by numbering the name, not refused, so the answer can
    // carry another name than the request.
    const std::string final_name = unique_name(d, parent_key, name, key);
    // Must come before the members change, since the old index entry is found by the old parent
    // and name.
    unname(d, text(o, "parentObjectKey"), text(o, "objectName"), key);
    d.named[name_key(parent_key, final_name)].push_back(key);
    // A plain rename leaves the children lists alone.
    if (text(o, "parentObjectKey") != parent_key) {
        detach(d, key);
        o["parentObjectKey"] = parent_key;
        o["parentObjectType"] = parent["objectType"];
        o["parentObjectId"] = parent["objectId"];
        d.children[parent_key].push_back(key);
    }
    o["objectName"] = final_name;
    o["lastUpdatedDate"] = tick(d);
    // `path_of` reads the name and the parent, so both must be set by now.
    if (o.contains("cloudPath")) o["cloudPath"] = "/" + path_of(d, key);
    log_change(d, o);
    return present(o);
}

Json Storage::trash(const std::string& user, const std::string& key) {
    return with_drive(user, [&](Drive& d) { return do_trash(d, key); });
}

Json Storage::do_trash(Drive& d, const std::string& key) {
    Json& o = object(d, key);
    if (text(o, "objectType") == "FU" || o["parentObjectKey"].is_null()) {
        throw Refusal(400, codes::kBadRequest, "A top folder cannot be trashed");
    }
    if (!is_active(o)) return present(o);  // already in the trash or gone
    // One date for the whole subtree. Only the top object is logged, so a client has to take the
    // rest of the branch along with it.
    const long long now = tick(d);
    for (const auto& k : subtree(d, key, false)) {
        Json& x = d.objects.at(k);
        // Parts that were trashed or deleted earlier keep their status and date.
        if (!is_active(x)) continue;
        x["status"] = "T";
        x["lastUpdatedDate"] = now;
    }
    log_change(d, o);
    return present(o);
}

// Takes active and trashed objects alike. The objects stay in the maps with status "D", while
// their bytes are removed from disk and memory; a file that is not there is no error. As with the
// trash, only the top object is logged.
Json Storage::do_delete(Drive& d, const std::string& key) {
    Json& o = object(d, key);
    if (text(o, "objectType") == "FU") throw Refusal(400, codes::kBadRequest, "root");
    const long long now = tick(d);
    for (const auto& k : subtree(d, key, false)) {
        Json& x = d.objects.at(k);
        x["status"] = "D";
        x["lastUpdatedDate"] = now;
        std::error_code ec;
        fs::remove(content_file(d, k), ec);
        d.held.erase(k);
    }
    log_change(d, o);
    return present(o);
}

Json Storage::do_add(Drive& d, const Json& item) {
    std::string leaf;
    const std::string parent = ensure_folders(d, text(item, "path"), &leaf);
    Json added;
    if (!wants_file(item)) {
        // Seeding a folder that exists returns it as it is, without a log entry and without
        // applying `fields`.
        const Json* existing = child(d, parent, leaf);
        if (existing && is_folder(*existing)) return present(*existing);
        added = do_create_folder(d, parent, leaf, true);
    } else {
        const std::string bytes = item_content(item);
        // With state kept, the bytes go to disk at once; without it, `place_content` gets them
        // directly and holds them in memory.
        if (keep_state_) {
            fs::path tmp = temp_file(d);
            write_bytes(tmp, bytes);
            added = place_content(d, parent, leaf, tmp, static_cast<long long>(bytes.size()),
                                  md5_hex(bytes), text(item, "deviceKey"), nullptr);
        } else {
            // A seed of a million files writes none of them until asked.
            added = place_content(d, parent, leaf, fs::path(), static_cast<long long>(bytes.size()),
                                  md5_hex(bytes), text(item, "deviceKey"), nullptr, &bytes);
        }
    }
    // "fields" set further members of the new object (dates, flags, ...),
    // also in its change-log entry; the tree's own members stay.
    const Json fields = item.value("fields", Json::object());
    if (fields.is_object() && !fields.empty()) {
        const std::string key = text(added, "objectKey");
        Json& o = d.objects.at(key);
        for (const auto& [k, v] : fields.items()) {
            // The tree and its indexes are built on these members, so an item cannot override
            // them.
            if (k == "objectKey" || k == "objectType" || k == "parentObjectKey" || k == "status") {
                continue;
            }
            o[k] = v;
        }
        // Content that was already there logs nothing, so the last entry may belong to another
        // object, which must keep its own state.
        if (!d.log.empty() && text(d.log.back()["object"], "objectKey") == key) {
            d.log.back()["object"] = o;
        }
        added = present(o);
    }
    return added;
}

// ---- chunked uploads ----

Storage::Initiated Storage::initiate(const std::string& user, const std::string& name,
                                     long long size, const std::optional<std::string>& hash,
                                     const std::string& folder_key, const std::string& device_key) {
    std::lock_guard lock(mutex_);
    Drive& d = drive(user);
    if (size < 0) throw Refusal(400, codes::kBadRequest, "size must not be negative");
    folder(d, folder_key, true);
    if (!valid_name(name)) throw Refusal(400, codes::kInvalidName, "Invalid name");
    const Json* existing = child(d, folder_key, name);
    if (existing && is_folder(*existing)) {
        throw Refusal(400, codes::kFolderExists, "A folder of that name exists in the folder");
    }
    Initiated out;
    // Without a hash nothing proves that the content is the same, so the client has to send it.
    if (existing && hash && lowercase(*hash) == text(*existing, "hash") &&
        number(*existing, "sizeInBytes", -1) == size) {
        out.complete = true;
        out.object = present(*existing);
        return out;
    }
    // Checked before any byte is sent; `place_content` checks again at the end, as the drive may
    // have filled up in the meantime.
    check_quota(d, size - (existing ? number(*existing, "sizeInBytes", 0) : 0),
                codes::kQuotaChunked);
    for (const auto& [id, u] : d.uploads) {
        // The same folder, name, size and hash mean the same file, so an interrupted upload goes
        // on at its offset. Two announcements without a hash match as well.
        if (u.folder_key == folder_key && u.name == name && u.size == size && u.hash == hash) {
            out.offset = u.offset;
            out.transaction = id;
            return out;
        }
    }
    Upload u;
    u.id = random_key("tx");
    u.folder_key = folder_key;
    u.name = name;
    u.hash = hash;
    u.size = size;
    u.device_key = device_key;
    // Transactions are not part of the saved state; after a restart the client has to initiate
    // again.
    u.part = dir_ / "uploads" / safe_file_name(d.user_id) / (u.id + ".part");
    write_bytes(u.part, "");
    out.transaction = u.id;
    d.uploads[u.id] = std::move(u);
    return out;
}

std::pair<int, Json> Storage::chunk(const std::string& user, const std::string& transaction,
                                    long long offset, const std::string& md5_hex_text,
                                    const std::string& bytes) {
    std::lock_guard lock(mutex_);
    Drive& d = drive(user);
    auto it = d.uploads.find(transaction);
    if (it == d.uploads.end()) throw Refusal(404, codes::kUnknownUpload, "No such transaction");
    Upload& u = it->second;
    // Chunks must arrive in order and without gaps. A chunk sent twice, say after a lost answer,
    // gets 409 together with the offset at which to go on.
    if (offset != u.offset) {
        throw Refusal(409, codes::kWrongOffset, "Unexpected offset", Json{{"offset", u.offset}});
    }
    if (lowercase(md5_hex_text) != md5_hex(bytes)) {
        throw Refusal(400, codes::kChunkHash, "Content-MD5 does not match the chunk");
    }
    // Checked before the write, so the part file cannot outgrow the announced size.
    if (u.offset + static_cast<long long>(bytes.size()) > u.size) {
        throw Refusal(400, codes::kFileSize, "Chunk goes past the announced size");
    }
    {
        // The block closes the stream, so that the bytes are in the file before its MD5 is
        // computed further down.
        std::ofstream out(u.part, std::ios::binary | std::ios::app);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write the upload");
    }
    // Only moved on after a successful write. For a size of 10, six bytes at offset 0 answer 200
    // with offset 6, and four bytes at offset 6 complete the file. A file of size 0 is completed
    // by one empty chunk.
    u.offset += static_cast<long long>(bytes.size());
    if (u.offset < u.size) {
        return {200, Json{{"offset", u.offset}, {"transactionId", u.id}}};
    }
    // A copy, because the erase destroys what `u` refers to. The transaction ends here whatever
    // follows: after a wrong hash the client has to start a new one.
    const Upload done = u;
    d.uploads.erase(it);
    std::error_code ec;
    const std::string whole = md5_of_file(done.part);
    if (done.hash && lowercase(*done.hash) != whole) {
        fs::remove(done.part, ec);
        throw Refusal(400, codes::kFileHash, "MD5 of the file does not match its hash");
    }
    try {
        // Renames the part file into place, so it needs removing only when this throws.
        Json o = place_content(d, done.folder_key, done.name, done.part, done.size, whole,
                               done.device_key, codes::kQuotaChunked);
        save(d);
        return {201, o};
    } catch (...) {
        fs::remove(done.part, ec);
        throw;
    }
}

// ---- backup area ----

Json Storage::backup_root(const std::string& user, const std::string& name,
                          const std::string& parent_path, const std::string& device_key) {
    // Finds or creates three levels: the top backup folder, one folder per device and, in it, the
    // folder for the local one. Calling it again with the same arguments returns the same three
    // objects.
    std::lock_guard lock(mutex_);
    Drive& d = drive(user);
    if (!valid_name(name)) throw Refusal(400, codes::kInvalidName, "Invalid folder name");
    std::string top;
    for (const auto& [k, o] : d.objects) {
        if (text(o, "objectType") == "BR" && o["parentObjectKey"].is_null()) top = k;
    }
    // Creates one backup folder and logs it. `cloudPath` is filled in after `attach`, since
    // `path_of` climbs through the objects stored in the drive.
    auto make = [&](const std::string& folder_name, const std::string& parent) {
        Json o = new_object(d, folder_name, "BR", parent);
        o["deviceKey"] = device_key;
        o["cloudPath"] = nullptr;
        std::string key = text(o, "objectKey");
        attach(d, std::move(o));
        Json& stored = d.objects.at(key);
        stored["cloudPath"] = "/" + path_of(d, key);
        log_change(d, stored);
        return key;
    };
    if (top.empty()) top = make(kBackupTop, "");
    const std::string device_name = device_key.empty() ? "Desktop" : device_key;
    const Json* dev = child(d, top, device_name);
    const std::string device_folder = dev ? text(*dev, "objectKey") : make(device_name, top);
    std::string key;
    // The match is by the local folder's name and path, not by the backup folder's own name, which
    // may have been numbered.
    for (const auto& k : d.children[device_folder]) {
        const Json& o = d.objects.at(k);
        if (is_active(o) && text(o, "sourceObjectName") == name &&
            text(o, "sourcePath") == parent_path) {
            key = k;
        }
    }
    if (key.empty()) {
        // Two local folders of one name get two backup folders.
        key = make(unique_name(d, device_folder, name, ""), device_folder);
        // These two members are what a later call compares to find this folder again.
        d.objects.at(key)["sourceObjectName"] = name;
        d.objects.at(key)["sourcePath"] = parent_path;
    }
    save(d);
    return Json::array({present(d.objects.at(top)), present(d.objects.at(device_folder)),
                        present(d.objects.at(key))});
}

Json Storage::backup_folder(const std::string& user, const std::string& parent_key,
                            const std::string& name) {
    std::lock_guard lock(mutex_);
    Drive& d = drive(user);
    const Json& parent = folder(d, parent_key, true);
    // `folder` lets drive folders through as well; this limits the call to the backup area.
    if (text(parent, "objectType") != "BR")
        throw Refusal(404, codes::kNotFound, "Not a backup folder");
    if (!valid_name(name)) throw Refusal(400, codes::kInvalidName, "Invalid folder name");
    // Asking again for an existing folder returns it, where `do_create_folder` would refuse.
    if (const Json* existing = child(d, parent_key, name)) {
        if (!is_folder(*existing)) {
            throw Refusal(400, codes::kFolderExists, "A file of that name exists in the folder");
        }
        return present(*existing);
    }
    Json o = new_object(d, name, "BR", parent_key);
    // A new folder takes over the device of its parent, or null if the parent has none.
    o["deviceKey"] = parent.value("deviceKey", Json());
    const std::string key = text(o, "objectKey");
    attach(d, std::move(o));
    Json& stored = d.objects.at(key);
    stored["cloudPath"] = "/" + path_of(d, key);
    log_change(d, stored);
    save(d);
    return present(stored);
}

// ---- downloads ----

Storage::FileData Storage::file_of(const std::string& user, const std::string& key) {
    std::lock_guard lock(mutex_);
    Drive& d = drive(user);
    auto it = d.objects.find(key);
    if (it == d.objects.end() || is_folder(it->second) || !is_active(it->second)) {
        throw Refusal(404, codes::kNotFound, "File not found");
    }
    // The download route reads a file, so content still held in memory has to be written out
    // first.
    write_held(d, key);
    return FileData{present(it->second), content_file(d, key),
                    number(it->second, "sizeInBytes", 0)};
}

// Moves held bytes to the content folder, and does nothing if there are none. They are erased only
// after the write, so a failed one loses nothing.
void Storage::write_held(Drive& d, const std::string& key) {
    auto held = d.held.find(key);
    if (held == d.held.end()) return;
    write_bytes(content_file(d, key), held->second);
    d.held.erase(held);
}

// Returns trashed and deleted objects too, with their status.
Json Storage::object_of(const std::string& user, const std::string& key) {
    std::lock_guard lock(mutex_);
    Drive& d = drive(user);
    return present(object(d, key));
}

// ---- shares ----

Json Storage::share(const std::string& user, const Json& payload, bool update) {
    return with_drive(user, [&](Drive& d) {
        std::string share_key = text(payload, "shareKey");
        // An update needs a share key and a creation must not have one; either mistake is refused.
        if (update != !share_key.empty()) {
            throw Refusal(400, codes::kBadRequest, update ? "shareKey missing" : "shareKey given");
        }
        Json share;
        if (update) {
            if (!d.shares.contains(share_key))
                throw Refusal(404, codes::kNotFound, "No such share");
            // A copy: the changes are stored only after all recipients have passed, so a refused
            // one leaves the old share as it was.
            share = d.shares[share_key];
        } else {
            const std::string key = text(payload, "objectKey");
            const Json& o = object(d, key);
            if (!is_active(o) || is_backup(o) || text(o, "objectType") == "FU") {
                throw Refusal(404, codes::kNotFound, "Object not found");
            }
            share_key = random_key("sh");
            share = Json{{"objectKey", key}, {"shareRecipients", Json::array()}};
        }
        share["shareMessage"] = payload.value("shareMessage", Json(""));
        share["shareType"] = payload.value("shareType", Json("R"));
        Json& recipients = share["shareRecipients"];
        if (!payload.contains("shareRecipients") || !payload["shareRecipients"].is_array()) {
            throw Refusal(400, codes::kBadRequest, "shareRecipients must be a list");
        }
        for (const auto& change : payload["shareRecipients"]) {
            const std::string id = text(change, "recipientId");
            const std::string op = text(change, "operation");
            const std::string role = text(change, "recipientRole");
            // "A" adds, "U" updates and "R" removes; the first two need the role "V" or "E".
            if (id.empty() || (op != "A" && op != "U" && op != "R") ||
                (op != "R" && role != "V" && role != "E")) {
                throw Refusal(400, codes::kBadRequest, "bad recipient change for " + id);
            }
            auto at = std::find_if(recipients.begin(), recipients.end(),
                                   [&](const Json& r) { return text(r, "recipientId") == id; });
            // Removing someone who is not on the list is no error. Adding someone who is only sets
            // the role, so a recipient never appears twice; updating an unknown one gives 404.
            if (op == "R") {
                if (at != recipients.end()) recipients.erase(at);
            } else if (at != recipients.end()) {
                (*at)["recipientRole"] = role;
            } else if (op == "A") {
                recipients.push_back(Json{{"recipientId", id},
                                          {"recipientKey", random_key("rk")},
                                          {"recipientRole", role}});
            } else {
                throw Refusal(404, codes::kNotFound, "No such recipient: " + id);
            }
        }
        d.shares[share_key] = share;
        Json& o = d.objects.at(text(share, "objectKey"));
        // The object changes only when it gets a new share key. Later changes of the recipients
        // are not logged, so the delta does not show them.
        if (text(o, "shareKey") != share_key) {
            o["shareKey"] = share_key;
            o["lastUpdatedDate"] = tick(d);
            log_change(d, o);
        }
        return Json{{"shareKey", share_key}, {"shareRecipients", recipients}};
    });
}

std::optional<Json> Storage::share_recipients(const std::string& user,
                                              const std::string& share_key) {
    std::lock_guard lock(mutex_);
    Drive& d = drive(user);
    // No value means an unknown share, which differs from a share with an empty list.
    if (!d.shares.contains(share_key)) return std::nullopt;
    return d.shares[share_key]["shareRecipients"];
}

std::string Storage::create_link(const std::string& user, const Json& request) {
    const Json made = with_drive(user, [&](Drive& d) {
        const Json objects = request.value("objects", Json::array());
        // Only the first object is linked. An empty list gives an empty key, which `object`
        // answers with 404.
        const std::string key =
            objects.is_array() && !objects.empty() ? text(objects[0], "objectKey") : "";
        const Json& o = object(d, key);
        if (!is_active(o) || is_backup(o)) throw Refusal(404, codes::kNotFound, "Object not found");
        const std::string link = random_key("ln");
        // Only the fact that there is a password is stored, not the password.
        d.links[link] = Json{{"objectKey", key},
                             {"shareName", request.value("shareName", Json(""))},
                             {"shareType", request.value("shareType", Json("L"))},
                             {"hasPassword", request.contains("password")},
                             {"expiryDate", request.value("expiryDate", Json())}};
        // The key is wrapped in an object here and taken out again below.
        return Json{{"key", link}};
    });
    return text(made, "key");
}

Json Storage::update_link(const std::string& user, const std::string& link_key,
                          const Json& request) {
    return with_drive(user, [&](Drive& d) {
        if (!d.links.contains(link_key)) throw Refusal(404, codes::kNotFound, "No such link");
        Json& link = d.links[link_key];
        // The flags are compared as the text "true"; a JSON boolean reads as "" and changes
        // nothing. A set flag without its value clears: no `password` turns the protection off,
        // and no `expiryDate` makes the expiry null.
        if (text(request, "isChangePassword") == "true") {
            link["hasPassword"] = request.contains("password");
        }
        if (text(request, "isSetExpiry") == "true") {
            link["expiryDate"] = request.value("expiryDate", Json());
        }
        return link;
    });
}

Json Storage::shares(const std::string& user) {
    std::lock_guard lock(mutex_);
    Drive& d = drive(user);
    return Json{{"shares", d.shares}, {"links", d.links}};
}

// ---- control ----

Json Storage::seed(const std::string& user, const Json& items, bool replace, bool count_only) {
    std::size_t added = 0, objects = 0;
    {
        // The block ends the lock before `tree`, which takes it again itself.
        std::lock_guard lock(mutex_);
        Drive& d = drive(user);
        if (replace) {
            // Copied before the maps are cleared and put back afterwards, so the root keeps its
            // key. The clock and the object ids run on, and shares and links stay.
            Json root = d.objects.at(d.root_key);
            d.objects.clear();
            d.children.clear();
            d.named.clear();
            d.held.clear();
            d.log.clear();
            d.uploads.clear();
            d.listings.clear();
            d.listing_order.clear();
            std::error_code ec;
            fs::remove_all(dir_ / "content" / safe_file_name(d.user_id), ec);
            attach(d, std::move(root));
        }
        if (!items.is_array()) throw Refusal(400, codes::kBadRequest, "items must be a list");
        for (const auto& item : items) {
            do_add(d, item);
            ++added;
        }
        save(d);
        // Spares a large seed an answer that lists the whole drive. `objects` counts what the
        // drive holds, the root and the folders made on the way included.
        if (count_only) {
            objects = d.objects.size();
        }
    }
    if (count_only) return Json{{"added", added}, {"objects", objects}};
    return tree(user, "drive", false);
}

Json Storage::change(const std::string& user, const Json& request) {
    std::lock_guard lock(mutex_);
    Drive& d = drive(user);
    const std::string op = text(request, "op");
    Json out;
    if (op == "add") {
        out = do_add(d, request);
    } else if (op == "modify") {
        const std::string key = key_of(d, request);
        const Json& o = d.objects.at(key);
        if (is_folder(o) || !is_active(o)) throw Refusal(400, codes::kBadRequest, "not a file");
        const std::string bytes = item_content(request);
        fs::path tmp = temp_file(d);
        write_bytes(tmp, bytes);
        // A modification takes the same way as an upload, so version, dates and log entry change
        // alike, but with neither name nor quota check. The device key is passed along though an
        // existing file keeps its own.
        out = place_content(d, text(o, "parentObjectKey"), text(o, "objectName"), tmp,
                            static_cast<long long>(bytes.size()), md5_hex(bytes),
                            text(o, "deviceKey"), nullptr);
    } else if (op == "rename" || op == "move") {
        const std::string key = key_of(d, request);
        const Json& o = d.objects.at(key);
        std::string parent = text(o, "parentObjectKey");
        if (op == "move") {
            // A `parentKey` wins over `to`, which is the path of the target folder, not of the
            // object.
            parent = request.contains("parentKey") ? text(request, "parentKey")
                                                   : resolve(d, text(request, "to"));
        }
        // A move without `name` keeps the old one; `do_move` still numbers it if the target folder
        // has it already.
        std::string name = request.contains("name") ? text(request, "name") : text(o, "objectName");
        out = do_move(d, key, parent, name);
    } else if (op == "trash") {
        out = do_trash(d, key_of(d, request));
    } else if (op == "delete") {
        out = do_delete(d, key_of(d, request));
    } else {
        throw Refusal(400, codes::kBadRequest, "unknown op: " + op);
    }
    // Reached only when the operation went through; a refused one leaves by its exception.
    save(d);
    return out;
}

Json Storage::tree(const std::string& user, const std::string& area, bool all_statuses) {
    std::lock_guard lock(mutex_);
    Drive& d = drive(user);
    std::vector<std::string> tops;
    // "drive" and "backup" select one area, and any other text selects both.
    if (area != "backup") tops.push_back(d.root_key);
    if (area != "drive") {
        for (const auto& [k, o] : d.objects) {
            if (text(o, "objectType") == "BR" && o["parentObjectKey"].is_null()) tops.push_back(k);
        }
    }
    Json objects = Json::array();
    for (const auto& top : tops) {
        // The walk goes through inactive folders as well; the status is judged per object.
        for (const auto& k : subtree(d, top, false)) {
            const Json& o = d.objects.at(k);
            if (!all_statuses && !is_active(o)) continue;
            Json entry = Json{{"path", path_of(d, k)}};
            const Json shown = present(o);
            for (const auto& [field, value] : shown.items()) entry[field] = value;
            objects.push_back(std::move(entry));
        }
    }
    return Json{{"userId", user},          {"rootKey", d.root_key},
                {"usedSpace", used(d)},    {"allocatedSpace", d.allocated},
                {"lastSyncDate", d.clock}, {"objects", objects}};
}

std::optional<std::string> Storage::content(const std::string& user,
                                            const std::string& path_or_key) {
    std::lock_guard lock(mutex_);
    Drive& d = drive(user);
    // An existing key wins over a path of the same text.
    std::string key = d.objects.count(path_or_key) ? path_or_key : resolve(d, path_or_key);
    const Json& o = d.objects.at(key);
    if (is_folder(o)) return std::nullopt;
    // Read from memory without writing the file, unlike a download.
    if (auto held = d.held.find(key); held != d.held.end()) return held->second;
    std::ifstream in(content_file(d, key), std::ios::binary);
    // A file without stored content reads as empty; no value is returned only for folders.
    if (!in) return std::string();
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void Storage::set_quota(const std::string& user, long long allocated) {
    std::lock_guard lock(mutex_);
    Drive& d = drive(user);
    // May lie below the space already used: nothing is removed, but client calls that need more
    // space are refused from then on.
    d.allocated = allocated;
    save(d);
}

Storage::Space Storage::space(const std::string& user) {
    static const std::set<std::string> photos = {"jpg",  "jpeg", "png", "gif",
                                                 "heic", "bmp",  "webp"};
    static const std::set<std::string> videos = {"mp4", "mov", "mkv", "avi", "webm", "3gp"};
    static const std::set<std::string> audios = {"mp3", "wav", "aac", "flac", "ogg", "m4a"};
    std::lock_guard lock(mutex_);
    Drive& d = drive(user);
    Space space{used(d), d.allocated};
    for (const auto& [k, o] : d.objects) {
        const std::string s = text(o, "status");
        // The same files as in `used`, the trash included, so the four kinds add up to the used
        // space.
        if (is_folder(o) || (s != "A" && s != "T")) continue;
        const long long size = number(o, "sizeInBytes", 0);
        const std::string name = text(o, "objectName");
        const auto dot = name.rfind('.');
        // A name without a dot has no extension and counts as a document, as does any extension
        // outside the three sets. Unlike in `mime_of`, a leading dot counts, so ".png" is a photo.
        std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
        for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (photos.count(ext)) {
            space.photo += size;
        } else if (videos.count(ext)) {
            space.video += size;
        } else if (audios.count(ext)) {
            space.audio += size;
        } else {
            space.document += size;
        }
    }
    return space;
}

void Storage::put_picture(const std::string& name, const std::string& bytes, bool is_public) {
    std::lock_guard lock(mutex_);
    // A second picture of the same name replaces the first. Pictures are not part of the saved
    // state.
    pictures_[name] = Picture{bytes, is_public};
}

std::optional<Storage::Picture> Storage::picture(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = pictures_.find(name);
    if (it == pictures_.end()) return std::nullopt;
    // no
    return it->second;
}

// ---- state folder ----

void Storage::save(const Drive& d) {
    // Marks the drive for the writer thread and writes nothing itself. The caller holds the lock.
    // However often a drive changes between two writes, it is written once.
    if (keep_state_) changed_.insert(d.user_id);
}

void Storage::set_keep_state(bool keep) {
    std::lock_guard lock(mutex_);
    keep_state_ = keep;
    // Changes not yet written are forgotten; files written earlier stay where they are.
    if (!keep) {
        changed_.clear();
        return;
    }
    for (auto& [user, d] : drives_) {
        // The keys are collected first because `write_held` erases from the map that the loop
        // would be walking.
        std::vector<std::string> keys;
        for (const auto& [key, bytes] : d->held) keys.push_back(key);
        for (const auto& key : keys) write_held(*d, key);
        // Marks each drive, since changes made while no state was kept were not recorded.
        changed_.insert(user);
    }
}

void Storage::writer() {
    // At least kSaveInterval between writes, and ten times as long as the
    // last write took: a drive of a million objects takes seconds to write,
    // under the lock the routes wait on.
    constexpr auto kSaveInterval = std::chrono::milliseconds(500);
    auto pause = std::chrono::steady_clock::duration(kSaveInterval);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Wakes early only for the end; otherwise the whole pause passes, and the changes made in
        // it are written together.
        wake_.wait_for(lock, pause, [this] { return stopping_; });
        if (stopping_) break;
        // `write_changed` takes the lock itself, so it must be free here.
        lock.unlock();
        const auto t0 = std::chrono::steady_clock::now();
        write_changed();
        // A write of 20 ms keeps the pause at 500 ms, one of 200 ms stretches it to 2 seconds.
        pause = std::max<std::chrono::steady_clock::duration>(
            kSaveInterval, 10 * (std::chrono::steady_clock::now() - t0));
        lock.lock();
    }
}

void Storage::write_changed() {
    // Held to the end, so that two writers cannot overlap and put an older state over a newer one.
    std::lock_guard writing(write_mutex_);
    std::vector<std::pair<std::string, std::string>> files;  // user, text
    {
        // The routes wait only while the texts are built; the slow writing to disk happens after
        // this block.
        std::lock_guard lock(mutex_);
        for (const auto& user : changed_) {
            auto it = drives_.find(user);
            if (it == drives_.end()) continue;
            const Drive& d = *it->second;
            Json objects = Json::array();
            for (const auto& [k, o] : d.objects) objects.push_back(o);
            Json s{{"userId", d.user_id}, {"rootKey", d.root_key}, {"allocated", d.allocated},
                   {"clock", d.clock},    {"nextId", d.next_id},   {"objects", objects},
                   {"log", d.log},        {"shares", d.shares},    {"links", d.links}};
            // Bytes that are not valid UTF-8 are replaced, where the default would throw and lose
            // the whole drive's text.
            files.emplace_back(user, s.dump(-1, ' ', false, Json::error_handler_t::replace));
        }
        // Cleared under the same lock as the texts were made, so a change that comes during the
        // writing marks its drive anew.
        changed_.clear();
    }
    for (const auto& [user, text_of_drive] : files) {
        const fs::path file = dir_ / "drives" / (safe_file_name(user) + ".json");
        // The text goes to a second file that then takes the place of the first, so an interrupted
        // write leaves the old state readable.
        const fs::path tmp = file.string() + ".tmp";
        try {
            write_bytes(tmp, text_of_drive);
            fs::rename(tmp, file);
        } catch (const std::exception& e) {
            // A failure is reported and the remaining drives are still written; an exception
            // leaving the writer thread would end the program.
            std::cerr << "cannot write the drive of " << user << ": " << e.what() << std::endl;
        }
    }
}

void Storage::load() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_ / "drives", ec)) {
        // Skips the ".tmp" files that an interrupted write may have left.
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        Json s = Json::parse(ss.str(), nullptr, false);
        // A file that does not parse is passed over, so one damaged drive does not keep the others
        // from loading.
        if (s.is_discarded() || !s.is_object()) continue;
        auto d = std::make_unique<Drive>();
        d->user_id = text(s, "userId");
        d->root_key = text(s, "rootKey");
        d->allocated = number(s, "allocated", 0);
        d->clock = number(s, "clock", now_ms());
        d->next_id = number(s, "nextId", 1);
        std::vector<Json> objects;
        for (const auto& o : s.value("objects", Json::array())) objects.push_back(o);
        // `attach` appends to the children lists, so the objects go in by id, that is, in the
        // order of their creation, and the listings come out in it.
        std::sort(objects.begin(), objects.end(), [](const Json& a, const Json& b) {
            return number(a, "objectId", 0) < number(b, "objectId", 0);
        });
        // Only the objects are in the file; the indexes by parent and by name are rebuilt here.
        for (auto& o : objects) attach(*d, std::move(o));
        for (const auto& e : s.value("log", Json::array())) d->log.push_back(e);
        d->shares = s.value("shares", Json::object());
        d->links = s.value("links", Json::object());
        // A drive without its user or its root folder is of no use, as the lookups start from the
        // root. It is left out, and `drive` makes a new one on the user's first call.
        if (d->user_id.empty() || !d->objects.count(d->root_key)) continue;
        drives_[d->user_id] = std::move(d);
    }
}

}  // namespace orvacloud::service_double
