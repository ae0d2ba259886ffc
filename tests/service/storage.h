// The storage side of the service double: one cloud drive per user (the
// object tree, file content in the state folder, the quota), the change log
// that the delta listing pages, open chunked uploads, the backup area and
// profile pictures.  Every operation takes the one lock; refusals leave as
// `Refusal` exceptions that the route wrapper turns into coded answers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvacloud::service_double {

using Json = nlohmann::ordered_json;

// A refusal of the service: HTTP status, JSON `code`, and further members
// of the answer (besides "code" and "error").
struct Refusal : std::runtime_error {
    Refusal(int status, std::string code, const std::string& message, Json extra = Json::object())
        : std::runtime_error(message),
          status(status),
          code(std::move(code)),
          extra(std::move(extra)) {}
    int status;
    std::string code;
    Json extra;
};

// Codes the storage side answers with (besides the client-facing ones of
// the service: "VEKQU1009", "VEKUM0409", "VEKVF0001", "NMSOM0064").
namespace codes {
inline constexpr const char* kNotFound = "NMSOM0404";       // object or folder unknown
inline constexpr const char* kBadRequest = "NMSOM0400";     // malformed or impossible request
inline constexpr const char* kFolderExists = "NMSOM0064";   // folder name taken in the parent
inline constexpr const char* kInvalidName = "VEKVF0001";    // name the service refuses
inline constexpr const char* kQuotaSingle = "VEKQU1009";    // storage full, single upload
inline constexpr const char* kQuotaChunked = "VEKUM0409";   // storage full, chunked upload
inline constexpr const char* kChunkHash = "VEKUP0400";      // Content-MD5 differs from the chunk
inline constexpr const char* kFileHash = "VEKUP0401";       // MD5 of the file differs
inline constexpr const char* kFileSize = "VEKUP0402";       // size differs from the announced
inline constexpr const char* kUnknownUpload = "VEKUP0404";  // no such transaction
inline constexpr const char* kWrongOffset = "VEKUP0409";    // X-Offset is not the expected
}  // namespace codes

class Storage {
public:
    // Gives the account record of a user id (for the root folder key and
    // the allocated space of a new drive), nullopt for unknown users.
    using AccountLookup = std::function<std::optional<Json>(const std::string&)>;

    Storage(std::filesystem::path dir, AccountLookup accounts);
    // Writes what changed since the last write and stops the writer.
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // Base URL of the double ("http://127.0.0.1:PORT/"); file objects carry
    // `url` = base + "download/files/<objectKey>".
    void set_base_url(const std::string& base_url);
    std::string base_url() const;

    // Largest page of every listing (0: the request's `limit` alone).
    void set_page_size(std::size_t size);
    // Whether the drives are written to the state folder (the default);
    // a benchmark's double of a million objects has no use for it.
    void set_keep_state(bool keep);

    // ---- listings ----
    struct ListingQuery {
        enum class Kind { full, selective, root_files };
        Kind kind = Kind::full;
        bool files = false;  // type "F" (else folders, type "W")
        std::string key;     // start folder; empty: the user's root
        std::size_t limit = 5000;
        int page = 1;
        std::string listing;  // snapshot id of an earlier page ("" = new)
    };
    struct Page {
        Json objects = Json::array();
        bool more = false;
        std::string listing;  // snapshot id for the next page
        Json last_sync_date;
        long long used = 0;
        long long allocated = 0;
    };
    Page list(const std::string& user, const ListingQuery& query);
    // Changes after `since` (milliseconds; the drive's dates), page `page`
    // (from 1) of at most `limit` entries.  Backup objects are left out.
    Page delta(const std::string& user, long long since, int page, std::size_t limit);
    // The active folders directly in the user's root, with the used space.
    Page root_folders(const std::string& user);

    // ---- drive operations (what the client asks for) ----
    Json create_folder(const std::string& user, const std::string& parent_key,
                       const std::string& name);
    // Stores `content` as the file `name` in the folder: a new object, or a
    // new version of the active file of that name.  `quota_code` is the
    // refusal code when the quota does not allow it.
    Json store_file(const std::string& user, const std::string& parent_key, const std::string& name,
                    const std::string& content, const std::string& device_key,
                    const char* quota_code);
    // Renames and/or moves an object; a name taken in the target folder is
    // made unique (" (1)", " (2)", ... before the extension).  Returns the
    // object as stored.
    Json move(const std::string& user, const std::string& key, const std::string& parent_key,
              const std::string& name);
    // Puts an object (and everything below it) into the trash.
    Json trash(const std::string& user, const std::string& key);

    // ---- chunked uploads ----
    struct Initiated {
        bool complete = false;  // the service holds this file already
        Json object;            // set when complete
        long long offset = 0;
        std::string transaction;
    };
    Initiated initiate(const std::string& user, const std::string& name, long long size,
                       const std::optional<std::string>& hash, const std::string& folder_key,
                       const std::string& device_key);
    // One chunk: (200, {"offset", "transactionId"}) or (201, the object).
    std::pair<int, Json> chunk(const std::string& user, const std::string& transaction,
                               long long offset, const std::string& md5_hex,
                               const std::string& bytes);

    // ---- backup area ----
    // Creates (or finds) the backup folder `name` for the local parent
    // folder `parent_path` under "My Backup" / <device>; returns the chain
    // of folders, the new one last.
    Json backup_root(const std::string& user, const std::string& name,
                     const std::string& parent_path, const std::string& device_key);
    // A folder inside a backup folder (an existing one of that name is
    // answered as it is).
    Json backup_folder(const std::string& user, const std::string& parent_key,
                       const std::string& name);

    // ---- downloads ----
    struct FileData {
        Json object;
        std::filesystem::path file;
        long long size = 0;
    };
    // An active file of the user; throws a 404 refusal otherwise.
    FileData file_of(const std::string& user, const std::string& key);

    // The object as the service shows it (any status); 404 when unknown.
    Json object_of(const std::string& user, const std::string& key);

    // ---- shares ----
    // Creates (`update` false) or updates (payload "shareKey") a private
    // share from the client's payload {"objectKey", "objectType",
    // "shareMessage", "shareType", "shareRecipients": [{"recipientId",
    // "operation" "A"|"U"|"R", "recipientRole" "V"|"E", "recipientKey"}]};
    // returns {"shareKey", "shareRecipients"}.
    Json share(const std::string& user, const Json& payload, bool update);
    std::optional<Json> share_recipients(const std::string& user, const std::string& share_key);
    // A public link {"objects": [{"objectKey"}], "shareName", "password",
    // "expiryDate"}; returns its key.
    std::string create_link(const std::string& user, const Json& request);
    // {"password", "isChangePassword", "expiryDate", "isSetExpiry"}.
    Json update_link(const std::string& user, const std::string& link_key, const Json& request);
    // Control: every share and link of the user.
    Json shares(const std::string& user);

    // ---- control ----
    // Items: {"path", "type": "folder"|"file", "content" | "contentBase64" |
    // "size"}; `replace` empties the drive first.  Returns the tree, or with
    // `count_only` just {"added": n, "objects": active objects of the drive},
    // which a large tree seeded in parts wants.
    Json seed(const std::string& user, const Json& items, bool replace, bool count_only = false);
    // {"op": "add"|"modify"|"rename"|"move"|"trash"|"delete", "path" |
    // "objectKey", ...}: a change made elsewhere; returns the object.
    Json change(const std::string& user, const Json& request);
    // The tree with each object's "path"; `area` "drive", "backup" or
    // "all"; `all_statuses` keeps trashed and deleted objects.
    Json tree(const std::string& user, const std::string& area, bool all_statuses);
    std::optional<std::string> content(const std::string& user, const std::string& path_or_key);
    void set_quota(const std::string& user, long long allocated);
    struct Space {
        long long used = 0;
        long long allocated = 0;
        // `used` by kind of file, from the name's extension; together they
        // make `used`.
        long long photo = 0;
        long long video = 0;
        long long audio = 0;
        long long document = 0;
    };
    Space space(const std::string& user);

    // Profile pictures: a name (user id, e-mail, ...) -> image bytes.
    void put_picture(const std::string& name, const std::string& bytes, bool is_public);
    struct Picture {
        std::string bytes;
        bool is_public = false;
    };
    std::optional<Picture> picture(const std::string& name) const;

    // Deterministic content of `size` bytes for seeded files.
    static std::string pattern(long long size);
    static std::string md5_hex(const std::string& bytes);
    static bool valid_name(const std::string& name);

private:
    struct Upload {
        std::string id;
        std::string folder_key;
        std::string name;
        std::optional<std::string> hash;
        long long size = 0;
        long long offset = 0;
        std::string device_key;
        std::filesystem::path part;
    };
    struct Listing {
        std::vector<Json> objects;
        Json cursor;
    };
    struct Drive {
        std::string user_id;
        std::string root_key;
        long long allocated = 0;
        long long clock = 0;
        long long next_id = 1;
        std::map<std::string, Json> objects;
        std::map<std::string, std::vector<std::string>> children;
        // The children of each folder by name ("<parent>/<name>", any
        // status, in the order of `children`): finds a name without reading
        // every child of a large folder.
        std::unordered_map<std::string, std::vector<std::string>> named;
        // used() of the drive as it was at (clock, log size).
        long long used_memo = -1;
        std::pair<long long, std::size_t> used_at{-1, 0};
        std::vector<Json> log;  // {"date", "object"}
        // Content of seeded files not written to the state folder yet (the
        // state folder not kept): written when a download or a control
        // read asks for it.
        std::unordered_map<std::string, std::string> held;
        std::map<std::string, Upload> uploads;
        std::map<std::string, Listing> listings;
        std::deque<std::string> listing_order;
        Json shares = Json::object();  // share key -> {"objectKey", ..., "shareRecipients"}
        Json links = Json::object();   // link key -> {"objectKey", "shareName", ...}
    };

    Drive& drive(const std::string& user);
    // Runs `f` on the user's drive under the lock and saves the drive.
    template <class F>
    Json with_drive(const std::string& user, F&& f) {
        std::lock_guard lock(mutex_);
        Drive& d = drive(user);
        Json out = f(d);
        save(d);
        return out;
    }
    Json do_create_folder(Drive& d, const std::string& parent_key, const std::string& name,
                          bool control);
    Json do_move(Drive& d, const std::string& key, const std::string& parent_key,
                 const std::string& name);
    Json do_trash(Drive& d, const std::string& key);
    Json do_delete(Drive& d, const std::string& key);
    Json do_add(Drive& d, const Json& item);
    Json& object(Drive& d, const std::string& key);
    Json& folder(Drive& d, const std::string& key, bool backup);
    const Json* child(const Drive& d, const std::string& parent, const std::string& name) const;
    std::string path_of(const Drive& d, const std::string& key) const;
    std::string resolve(Drive& d, const std::string& path);
    std::string key_of(Drive& d, const Json& request);
    std::string ensure_folders(Drive& d, const std::string& path, std::string* leaf);
    std::vector<std::string> subtree(const Drive& d, const std::string& key,
                                     bool folders_only) const;
    long long used(const Drive& d) const;
    long long tick(Drive& d);
    void log_change(Drive& d, const Json& object);
    Json new_object(Drive& d, const std::string& name, const std::string& type,
                    const std::string& parent_key);
    void attach(Drive& d, Json object);
    void detach(Drive& d, const std::string& key);
    static std::string name_key(const std::string& parent, const std::string& name);
    void unname(Drive& d, const std::string& parent, const std::string& name,
                const std::string& key);
    std::string unique_name(const Drive& d, const std::string& parent, const std::string& name,
                            const std::string& self) const;
    // Moves `source` into the content store as file `name` of the folder
    // (new object or new version).  A null `quota_code` (control routes)
    // skips the quota and name checks.
    // With `bytes` (and `source` empty) the content is held in memory until
    // it is asked for.
    Json place_content(Drive& d, const std::string& parent_key, const std::string& name,
                       const std::filesystem::path& source, long long size, const std::string& hash,
                       const std::string& device_key, const char* quota_code,
                       const std::string* bytes = nullptr);
    // Writes held content of `key` to its file.
    void write_held(Drive& d, const std::string& key);
    std::filesystem::path temp_file(const Drive& d) const;
    void check_quota(const Drive& d, long long add, const char* quota_code) const;
    Json present(const Json& object) const;
    std::filesystem::path content_file(const Drive& d, const std::string& key) const;
    // Marks the drive for the writer, which writes changed drives to the
    // state folder at most every kSaveInterval (a drive's whole state is
    // too large to write after every change).
    void save(const Drive& d);
    void write_changed();
    void writer();
    void load();

    std::filesystem::path dir_;
    AccountLookup accounts_;
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Drive>> drives_;
    std::map<std::string, Picture> pictures_;
    std::string base_url_ = "http://127.0.0.1:8780/";
    std::size_t page_size_ = 0;
    bool keep_state_ = true;

    std::set<std::string> changed_;  // users whose drive awaits the writer
    std::mutex write_mutex_;         // one write at a time
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace orvacloud::service_double
