// The listing ingests: service objects become object_metadata rows with
// their local folder, sync flag and long-path status.
#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "app_phase/app_phase.h"
#include "base/logger.h"
#include "local_store/detail.h"
#include "local_store/records.h"
#include "local_store/tree_detail.h"
#include "local_store/tree_feed.h"
#include "utils/alerts.h"
#include "utils/files.h"

namespace orvacloud::local_store {

namespace fs = std::filesystem;

namespace detail {

std::string subtree_keys_sql(std::string_view anchor) {
    return subtree_cte("object_metadata", "child_data", "object_key=" + std::string(anchor)) +
           "SELECT object_key FROM child_data";
}

Value json_value(const Json& record, std::string_view key) {
    if (!record.is_object()) throw StoreError("a service object is not a JSON object");
    auto it = record.find(key);
    if (it == record.end()) return Value();
    return json_to_value(*it);
}

UserSettings read_user_settings(const std::string& user_id) {
    auto user = fetch_user_data(user_id);
    if (!user) throw StoreError("the user row could not be read");
    if (!*user) throw StoreError("no user row for the signed-in user");
    const UserData& u = **user;
    return UserSettings{u.root_folder_key.value_or(""), Value(u.is_selective_sync),
                        Value(u.sync_root_files)};
}

bool first_init_complete() {
    // get_app_phase never fails: its fallback record has the flag 0.
    return truthy(app_phase::get_app_phase().value("firstInitComp", Json()));
}

}  // namespace detail

namespace {

using detail::json_value;

const char* const kInsert31 =
    " INSERT OR REPLACE INTO object_metadata(object_name, object_key, mime_type, mime_sub_type, "
    "object_type, source_name, status, storage_id, readonly, hidden, locked, created_date, "
    "created_date_ms, modified_date, modified_date_ms, parent_key, version, is_folder, "
    "is_board_file, path, url, size_in_bytes, image_transcode_url, play_back_url, "
    "last_updated_date, file_created_date, latitude, longitude, file_hash, share_key, "
    "is_sync_enable) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ";

const char* const kInsert29 =
    "INSERT OR REPLACE INTO object_metadata(object_name, object_key, mime_type, mime_sub_type, "
    "object_type, source_name, status, storage_id, readonly, hidden, locked, created_date, "
    "created_date_ms, modified_date, modified_date_ms, parent_key, version, is_folder, "
    "is_board_file, path, url, size_in_bytes, image_transcode_url, play_back_url, "
    "last_updated_date, file_created_date, latitude, longitude, file_hash) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ";

// The value's text, without a copy; nullptr when it holds no text.
const std::string* text_of(const Value& v) { return std::get_if<std::string>(&v.storage()); }

bool text_is(const Value& v, std::string_view text) {
    const std::string* t = text_of(v);
    return t != nullptr && *t == text;
}

bool is_folder_type(const Value& type) { return text_is(type, "FU") || text_is(type, "FR"); }

bool is_removed(const Value& status) { return text_is(status, "T") || text_is(status, "D"); }

// The keys of a ServerObject that the ingest reads.  The empty key stands
// for the two date columns that a listing never fills.
enum Field : std::size_t {
    kName,
    kKey,
    kMime,
    kMimeSub,
    kType,
    kSource,
    kStatus,
    kStorage,
    kReadonly,
    kHidden,
    kLocked,
    kUndated,
    kCreated,
    kModified,
    kParent,
    kVersion,
    kBoard,
    kUrl,
    kSize,
    kTranscode,
    kPlayback,
    kUpdated,
    kFileCreated,
    kLatitude,
    kLongitude,
    kHash,
    kShare,
    kFieldCount
};

const std::unordered_map<std::string_view, Field>& field_index() {
    static const std::unordered_map<std::string_view, Field> index{
        {"objectName", kName},
        {"objectKey", kKey},
        {"mimeType", kMime},
        {"mimeSubType", kMimeSub},
        {"objectType", kType},
        {"sourceName", kSource},
        {"status", kStatus},
        {"storageId", kStorage},
        {"isReadonly", kReadonly},
        {"isHidden", kHidden},
        {"isLocked", kLocked},
        {"", kUndated},
        {"createdDate", kCreated},
        {"lastModifiedDate", kModified},
        {"parentObjectKey", kParent},
        {"version", kVersion},
        {"isBoardFile", kBoard},
        {"url", kUrl},
        {"sizeInBytes", kSize},
        {"imageTranscodeUrl", kTranscode},
        {"playbackUrl", kPlayback},
        {"lastUpdatedDate", kUpdated},
        {"fileCreatedDate", kFileCreated},
        {"latitude", kLatitude},
        {"longitude", kLongitude},
        {"hash", kHash},
        {"shareKey", kShare},
    };
    return index;
}

// Which field each member of a ServerObject is.  The service writes the
// members of its objects in one order, so the answer for the member at a
// position is remembered and checked against the next object's member at
// that position before the key is looked up.
class FieldReader {
public:
    // The field of the member `key` at `position`; kFieldCount for a key
    // the ingest does not read.
    Field field(std::size_t position, const std::string& key) {
        if (position < seen_.size() && seen_[position].first == key) return seen_[position].second;
        const auto& index = field_index();
        auto f = index.find(std::string_view(key));
        const Field field = f == index.end() ? kFieldCount : f->second;
        if (position >= seen_.size()) seen_.resize(position + 1);
        seen_[position] = {key, field};
        return field;
    }

private:
    std::vector<std::pair<std::string, Field>> seen_;
};

// The fields that decide where an object goes: read at once.  The others
// are only copied (or moved) into a row once the object is placed, so an
// object that waits for its parent costs five values.
constexpr bool is_routing(Field f) {
    return f == kName || f == kKey || f == kType || f == kStatus || f == kParent;
}

// The members of one ServerObject, found in one walk over them (absent or
// null: null; booleans 1/0; objects and arrays as their JSON text).
class Fields {
public:
    // `own` is the same object when its values may be moved out of it.
    Fields(const Json& o, FieldReader& reader, Json* own = nullptr) {
        if (!o.is_object()) throw StoreError("a service object is not a JSON object");
        std::size_t position = 0;
        auto take = [&](auto& object) {
            for (auto it = object.begin(); it != object.end(); ++it, ++position) {
                const Field f = reader.field(position, it.key());
                if (f == kFieldCount) continue;
                src_[f] = &it.value();
                if (is_routing(f)) v_[f] = detail::json_to_value(it.value());
            }
        };
        if (own != nullptr) {
            owned_ = true;
            take(*own);
        } else {
            take(o);
        }
    }

    // A field that decides the object's place.
    const Value& operator[](Field f) const { return v_[f]; }

    // A field's value, copied.
    Value copy(Field f) const {
        if (is_routing(f)) return v_[f];
        return src_[f] == nullptr ? Value() : detail::json_to_value(*src_[f]);
    }

    // A field's value for the row, taken out of this object.
    Value take(Field f) {
        if (is_routing(f)) return std::move(v_[f]);
        const Json* j = src_[f];
        if (j == nullptr) return Value();
        if (owned_ && j->is_string())
            return Value(std::move(const_cast<Json*>(j)->get_ref<std::string&>()));
        return detail::json_to_value(*j);
    }

private:
    std::array<const Json*, kFieldCount> src_{};
    std::array<Value, kFieldCount> v_;
    bool owned_ = false;
};

// Where object_row puts the columns the tree caches are made of.
enum RowColumn : std::size_t {
    kRowName = 0,
    kRowType = 4,
    kRowStatus = 6,
    kRowPath = 19,
    kRowSize = 21,
    kRowHash = 28,
    kRowSyncFlag = 30,
};

// The first 29 columns (through file_hash); the 31-column form adds
// share_key and is_sync_enable, written into `row` (its buffer is kept).
// The values are taken out of `f`.
void object_row(Row& row, Fields&& f, Value name, Value status, Value path,
                bool with_share_and_flag, Value sync_flag) {
    row.clear();
    row.reserve(31);
    const bool is_folder = is_folder_type(f[kType]);
    row.push_back(std::move(name));
    row.push_back(f.take(kKey));
    row.push_back(f.take(kMime));
    row.push_back(f.take(kMimeSub));
    row.push_back(f.take(kType));
    row.push_back(f.take(kSource));
    row.push_back(std::move(status));
    row.push_back(f.take(kStorage));
    row.push_back(f.take(kReadonly));
    row.push_back(f.take(kHidden));
    row.push_back(f.take(kLocked));
    const Value undated = f.copy(kUndated);  // a listing never fills these two
    row.push_back(undated);
    row.push_back(f.take(kCreated));
    row.push_back(undated);
    row.push_back(f.take(kModified));
    row.push_back(f.take(kParent));
    row.push_back(f.take(kVersion));
    row.push_back(Value(is_folder));
    row.push_back(f.take(kBoard));
    row.push_back(std::move(path));
    row.push_back(f.take(kUrl));
    row.push_back(f.take(kSize));
    row.push_back(f.take(kTranscode));
    row.push_back(f.take(kPlayback));
    row.push_back(f.take(kUpdated));
    row.push_back(f.take(kFileCreated));
    row.push_back(f.take(kLatitude));
    row.push_back(f.take(kLongitude));
    row.push_back(f.take(kHash));
    if (with_share_and_flag) {
        row.push_back(f.take(kShare));
        row.push_back(std::move(sync_flag));
    }
}

// Row buffers handed from one slice of rows to the next.  A row of 31
// values is one allocation above the allocator's small sizes, and each such
// allocation made it sweep every small block freed since the last one: made
// once per ingest, the buffers leave only the values' own texts to allocate.
class RowBuffers {
public:
    Row take() {
        if (spare_.empty()) return Row();
        Row row = std::move(spare_.back());
        spare_.pop_back();
        return row;
    }
    void put_back(Row&& row) {
        row.clear();
        spare_.push_back(std::move(row));
    }
    // Takes back the rows of a written slice and empties `rows`.
    void put_back(std::vector<Row>& rows) {
        for (auto& row : rows) put_back(std::move(row));
        rows.clear();
    }

private:
    std::vector<Row> spare_;
};

// Logs and refuses a service name that cannot be one element of a local path.
bool refuse_name(const Fields& f) {
    const Value& name = f[kName];
    if (const std::string* text = text_of(name); text && utils::is_safe_component(*text))
        return false;
    logger::logger().error("Refusing object " + detail::quoted(f[kKey].as_text()) +
                               " from the service: its name " + detail::quoted(name.as_text()) +
                               " cannot be a file or folder name in the sync folder",
                           &log_params);
    return true;
}

// The local folder that holds the sync root, as the root's row records it.
Value root_folder_value(const std::string& user_id) {
    auto folder = get_root_folder_path(user_id);
    return folder.ok() && folder->has_value() ? Value(**folder) : Value();
}

// Places objects under the local folders of a folder map, extending the map
// with the folders it places.
class Placer {
public:
    enum class Outcome { placed, pending, skipped, refused };

    Placer(const detail::UserSettings& user, DirectoryMap& map, bool read_existing_flag)
        : user_(user), map_(map), read_existing_flag_(read_existing_flag) {
        sync_root_ = detail::sync_root_path(map_, user_.root_folder_key);
    }

    const std::optional<fs::path>& sync_root() const { return sync_root_; }
    // Whether a top-level folder keeps the flag of the row stored at its place.
    void read_existing_flag(bool on) { read_existing_flag_ = on; }
    // Keys of the folders placed so far, in placing order.
    const std::vector<std::string>& placed_folders() const { return placed_folders_; }
    // The fields of a ServerObject; `own` as for Fields.
    Fields read(const Json& o, Json* own = nullptr) { return Fields(o, reader_, own); }

    // An object other than the user's root folder.  `row` gets the
    // 31-column row (the values moved out of `f`) when the result is
    // `placed`.
    Outcome place(Fields& f, Row& row) {
        if (is_removed(f[kStatus])) return Outcome::skipped;
        const Value& parent_key = f[kParent];
        if (parent_key.is_null()) {
            // Not the root, yet without a parent: stored without a local place.
            if (refuse_name(f)) return Outcome::refused;
            Value name = f[kName], status = f[kStatus];
            object_row(row, std::move(f), std::move(name), std::move(status), Value(), true,
                       Value());
            return Outcome::placed;
        }
        const Parent* parent = parent_of(parent_key);
        if (parent == nullptr) return Outcome::pending;
        if (refuse_name(f)) return Outcome::refused;
        if (!parent->inside) {
            logger::logger().error("Refusing object " + detail::quoted(f[kKey].as_text()) +
                                       ": its folder lies outside the sync folder",
                                   &log_params);
            return Outcome::refused;
        }
        const std::string& name = *text_of(f[kName]);  // refuse_name let only text through
        const bool is_file = text_is(f[kType], "FE");
        const bool is_folder = text_is(f[kType], "FR");
        Value flag;
        if (parent->is_root) {
            if (is_file && user_.sync_root_files.truthy()) {
                flag = Value(1);
            } else if (read_existing_flag_ && is_folder && user_.is_selective_sync.as_int() == 1) {
                auto existing = fetch_object_details(parent->local_folder, name);
                if (!existing) throw StoreError("the stored folder row could not be read");
                if (existing->contains("is_sync_enable")) {
                    flag = json_value(*existing, "is_sync_enable");
                }
            } else {
                flag = Value(0);
            }
        } else {
            flag = parent->flag;
        }
        // The length of the joined local path, counted without joining it.
        const std::size_t chars =
            parent->chars + (parent->needs_separator ? 1 : 0) + utils::char_length(name);
        Value local_status = chars > kMaxLocalPathChars ? Value("I") : f[kStatus];
        // Kept out of the sync folder: the user hears of it once (of the
        // folder above it that is too long already, when there is one).
        if (chars > kMaxLocalPathChars && (!user_.is_selective_sync.truthy() || flag.truthy())) {
            utils::tell_if_path_too_long(utils::join_path(parent->local_folder, name),
                                         kMaxLocalPathChars);
        }
        Value folder_value(parent->local_folder);
        if (is_folder) {
            DirectoryEntry e;
            e.objectKey = f[kKey].as_text();
            e.parentKey = parent_key;
            e.folderPath = parent->local_folder;
            e.folderName = name;
            e.is_sync_enable = flag;
            inside_[e.objectKey] = true;  // a checked name under a checked folder
            placed_folders_.push_back(e.objectKey);
            // The entry may replace one that the remembered parent came from.
            last_parent_.reset();
            map_.put(std::move(e));
        }
        Value name_value = f.take(kName);
        object_row(row, std::move(f), std::move(name_value), std::move(local_status),
                   std::move(folder_value), true, std::move(flag));
        return Outcome::placed;
    }

private:
    // What placing a child needs of its parent folder.  The last parent is
    // remembered: the objects of a listing come folder by folder.
    struct Parent {
        std::string key;
        std::string local_folder;  // the parent's folder path joined with its name
        std::size_t chars = 0;     // characters of local_folder
        bool needs_separator = false;
        bool is_root = false;
        bool inside = false;  // local_folder lies inside the sync root
        Value flag;           // the parent's is_sync_enable
    };

    // The parent named by `key`, or nullptr while it has no local folder.
    const Parent* parent_of(const Value& key) {
        const std::string* text = text_of(key);
        const std::string key_text = text ? std::string() : key.as_text();
        const std::string& k = text ? *text : key_text;
        if (last_parent_ && last_parent_->key == k) return &*last_parent_;
        const DirectoryEntry* e = map_.find(k);
        if (e == nullptr || !e->folderPath) return nullptr;
        Parent p;
        p.key = k;
        p.local_folder = utils::join_path(*e->folderPath, e->folderName);
        p.chars = utils::char_length(p.local_folder);
        p.needs_separator = utils::join_path(p.local_folder, "").size() > p.local_folder.size();
        p.is_root = e->objectKey == user_.root_folder_key;
        p.inside = inside_sync_root(*e, p.local_folder);
        p.flag = e->is_sync_enable;
        last_parent_ = std::move(p);
        return &*last_parent_;
    }

    bool inside_sync_root(const DirectoryEntry& parent, const std::string& local_folder) {
        auto it = inside_.find(parent.objectKey);
        if (it != inside_.end()) return it->second;
        bool ok = sync_root_ && utils::is_within(*sync_root_, local_folder);
        inside_[parent.objectKey] = ok;
        return ok;
    }

    const detail::UserSettings& user_;
    DirectoryMap& map_;
    bool read_existing_flag_;
    std::optional<fs::path> sync_root_;
    std::unordered_map<std::string, bool> inside_;
    std::vector<std::string> placed_folders_;
    std::optional<Parent> last_parent_;
    FieldReader reader_;
};

// The folder map of the last ingest (kept with the folder map code), kept
// in step with the rows the ingest writes, so that a listing read in many
// pages does not look at every folder again for each page.  It counts as
// in step only while nothing else changed the tree or the user row
// (DesktopDB::change_stamp says so) and the sync root is where it was;
// otherwise it is brought up to date from the changed rows and counts as
// read anew.
using KeptMap = detail::KeptFolders;

constexpr std::initializer_list<TableEnum> kMapTables = {TableEnum::object_metadata,
                                                         TableEnum::users};

// One ingest's use of the folder map: taken from the kept one or read anew,
// written through write() and kept again by finish().
class MapSession {
public:
    explicit MapSession(const std::string& user_id)
        : user_id_(user_id), db_(DesktopDB::get_instance()) {
        kept_ = detail::take_folders(user_id, *db_);
        if (kept_ && kept_->stamp == db_->change_stamp(kMapTables) && root_unmoved()) return;
        const bool passed_whole = kept_ && kept_->full_pass_done;
        db_->transaction([&](DesktopDB& db) {
            kept_ = detail::refresh_folders(user_id, std::move(kept_));
            kept_->stamp = db.change_stamp(kMapTables);
            // A map not brought up to date from the rows changed since a
            // whole pass is passed whole, unless that pass stands.
            if (!passed_whole || !kept_->patched) settled_ = detail::settled_pass_at(db, user_id);
        });
        read_anew_ = true;
        if (passed_whole && kept_->patched) {
            // Brought up to date from the rows changed since a whole pass:
            // only their folders can be missing for a reason that pass did
            // not see.  (What went missing on disk meanwhile is the end of
            // the run's to find: create_folders looks at every folder.)
            for (auto& key : *kept_->patched) {
                patched_.insert(key);
                kept_->retry.push_back(std::move(key));
            }
            kept_->patched.reset();
            return;
        }
        kept_->full_pass_done = false;
        kept_->retry.clear();
    }
    DirectoryMap& map() { return kept_->map; }
    // Whether the folder of `key` is looked at again because its row
    // changed since the last pass (not because that pass failed to make it).
    bool patched(const std::string& key) const { return patched_.count(key) > 0; }
    // The map was read from the database for this call.
    bool read_anew() const { return read_anew_; }
    // The last whole folder pass that stood for the tree when the map was
    // read whole (see detail::settled_pass_at), 0 for none.
    std::uint64_t settled() const { return settled_; }
    KeptMap& kept() { return *kept_; }
    DesktopDB& db() { return *db_; }

    // Writes rows of this ingest.  A change by anyone else since the map was
    // read or last written means the map may be out of step: it is used to
    // the end of this call and brought up to date by the next.
    //
    // The active rows written go to the tree caches as they are written
    // (see tree_feed.h), so that their next refresh does not read them
    // again.
    void write(const std::vector<database::Params>& values) {
        if (values.empty()) return;
        write_rows([&](RowSink& sink) { sink.insert_all(values); });
    }

    // What write_rows hands its producer: rows go to the database a few
    // hundred at a time, within the one transaction, and their buffers come
    // back for the rows that follow, so that a slice of thousands of
    // objects never holds its rows all at once.
    class RowSink {
    public:
        RowSink(DesktopDB& db, bool feeding) : db_(db), feeding_(feeding) {}
        // A row buffer to fill (empty, its room kept).
        Row take() { return buffers_.take(); }
        // A buffer not given to `add`.
        void put_back(Row&& row) { buffers_.put_back(std::move(row)); }
        // Stores `row` (soon: before the transaction ends).
        void add(Row&& row) {
            chunk_.push_back(std::move(row));
            if (chunk_.size() == kChunk) flush();
        }
        // Stores rows that stay the caller's.
        void insert_all(const std::vector<Row>& rows) {
            flush();
            db_.insertmany_query(kInsert31, rows);
            for (const auto& row : rows) feed(row);
            written_ += rows.size();
        }
        void flush() {
            if (chunk_.empty()) return;
            db_.insertmany_query(kInsert31, chunk_);
            for (const auto& row : chunk_) feed(row);
            written_ += chunk_.size();
            buffers_.put_back(chunk_);
        }
        std::size_t written() const { return written_; }
        // The active rows written, unless one of them could not be told to
        // the caches as the whole read would find it.
        std::optional<detail::FedTreeRows> fed() {
            if (!feeding_) return std::nullopt;
            return std::move(fed_);
        }

    private:
        static constexpr std::size_t kChunk = 256;
        void feed(const Row& row) {
            if (!feeding_ || !text_is(row[kRowStatus], "A")) return;
            feeding_ = fed_.add(row[kRowName], row[kRowPath], row[kRowSize], row[kRowHash],
                                row[kRowSyncFlag], text_is(row[kRowType], "FE"));
        }

        DesktopDB& db_;
        bool feeding_;
        detail::FedTreeRows fed_;
        std::vector<Row> chunk_;
        RowBuffers buffers_;
        std::size_t written_ = 0;
    };

    // Runs `produce(sink)` in one transaction; the rows it adds to the sink
    // are written.  Returns how many.
    template <typename Produce>
    std::size_t write_rows(Produce&& produce) {
        detail::TreeFeed::Writer feed(detail::TreeFeed::instance());
        std::optional<RowSink> sink;
        db_->transaction([&](DesktopDB& db) {
            if (db.change_stamp(kMapTables) != kept_->stamp) in_step_ = false;
            sink.emplace(db, feed.start(db));
            try {
                produce(*sink);
                sink->flush();
            } catch (...) {
                feed.stop_leaving_out(db);
                throw;
            }
            feed.stop_leaving_out(db);
            kept_->stamp = db.change_stamp(kMapTables);
        });
        if (auto rows = sink->fed()) feed.hand_over(std::move(*rows));
        return sink->written();
    }

    // Keeps the map for the next ingest; one that may be out of step is
    // brought up to date first by the next.
    void finish() {
        if (!in_step_) kept_->stamp.reset();
        detail::keep_folders(std::move(*kept_));
    }

private:
    bool root_unmoved() {
        auto folder = get_root_folder_path(user_id_);
        const DirectoryEntry* root = nullptr;
        auto user =
            db_->select_query("SELECT root_folder_key from users WHERE user_id = ?", {user_id_});
        if (!user.empty()) root = kept_->map.find(user[0][0].as_text());
        if (root == nullptr || !folder.ok()) return false;
        return root->folderPath == *folder;
    }

    std::string user_id_;
    std::shared_ptr<DesktopDB> db_;
    std::optional<KeptMap> kept_;
    std::unordered_set<std::string> patched_;
    bool read_anew_ = false;
    bool in_step_ = true;
    std::uint64_t settled_ = 0;
};

detail::FolderPass listing_folder_pass(const detail::UserSettings& user, bool first_init,
                                       const std::optional<fs::path>& sync_root) {
    detail::FolderPass pass;
    pass.selective = user.is_selective_sync.truthy();
    pass.first_init = first_init;
    pass.sync_root = sync_root;
    for (const auto& p : state().cached_deleted_events.snapshot())
        if (!p.empty()) pass.skip_below.insert(utils::normalised_path(p));
    // A folder moved or renamed here, whose change is still to reach the
    // service, is not missing: it must not come back under its old name.
    for (const auto& p : get_dirs_moved_or_deleted())
        if (!p.empty()) pass.skip_below.insert(utils::normalised_path(p));
    pass.log_skips = true;
    return pass;
}

// Creates the missing folders: every folder of the map the first time after
// the map was read whole (once the first sync is complete), later only the
// folders placed in this call, those whose rows changed since and those an
// earlier pass must try again.
void folder_pass(MapSession& session, const Placer& placer, const detail::FolderPass& pass,
                 const std::string& root_folder_key) {
    if (!pass.first_init) return;
    KeptMap& kept = session.kept();
    std::vector<const DirectoryEntry*> entries;
    // A map read whole after a start is passed whole once, unless the last
    // whole pass (of this process, or kept from the last session) still
    // stands for the tree as read: it found every folder of that map, and
    // only the folders placed since can be missing.
    const bool whole = !kept.full_pass_done;
    std::unordered_set<std::string> changed;  // folders found changed on disk since that pass
    if (whole && !detail::settled_pass_vouches(session.settled(), pass, root_folder_key, changed)) {
        for (const DirectoryEntry& e : kept.map) entries.push_back(&e);
    } else {
        std::set<std::string> seen;
        for (const auto& keys : {kept.retry, placer.placed_folders()}) {
            for (const auto& key : keys) {
                const DirectoryEntry* e = kept.map.find(key);
                if (e != nullptr && seen.insert(key).second) entries.push_back(e);
            }
        }
        if (!changed.empty()) {
            for (const DirectoryEntry& e : kept.map) {
                if (e.folderPath && changed.count(*e.folderPath) > 0 &&
                    seen.insert(e.objectKey).second)
                    entries.push_back(&e);
            }
        }
        // In the map's order, as a whole pass goes: a folder before those in it.
        std::sort(entries.begin(), entries.end(), std::less<const DirectoryEntry*>());
    }
    // A folder the watcher saw here and that is missing now was removed or
    // renamed by the user, whatever the listing says of it: in a whole pass
    // one no listing stored, in a narrow one a folder whose row changed
    // since or one a listing placed again as it was stored (the echo of the
    // user's own rename of it, listed after the user removed it).  The
    // watcher reports what the user did; making the folder again would
    // undo it.  One an earlier pass failed to make is tried again.
    detail::FolderPass checked = pass;
    std::unordered_set<std::string> retried;
    for (const auto& key : kept.retry) {
        if (!session.patched(key)) retried.insert(key);
    }
    if (seen_here_check()) {
        checked.left_by_user = [&](const DirectoryEntry& entry, const std::string& path) {
            return retried.count(entry.objectKey) == 0 && seen_here_check()(path);
        };
    }
    kept.retry.clear();
    kept.full_pass_done = true;
    detail::run_folder_pass(entries, checked, &kept.retry);
}

// Places the waiting objects that can be placed now: those appended since
// the last look, and the children of `ready` folders and of every folder
// that `placer` placed (in this call before the pass, or during it).  Objects that still have no
// parent are filed under their parent's key.  On failure every taken object goes back.
PendingPassResult place_waiting(MapSession& session, Placer& placer, PendingObjects& list,
                                std::vector<std::string> ready) {
    PendingPassResult result;
    std::vector<PendingObjects::Entry> taken = list.take_fresh();
    std::vector<std::size_t> waiting;  // indexes into `taken`
    try {
        std::vector<database::Params> values;
        RowBuffers buffers;
        auto flush = [&] {
            session.write(values);
            result.placed += values.size();
            buffers.put_back(values);
        };
        std::size_t next_ready = 0;
        std::size_t folders_seen = 0;  // every folder the placer placed frees its children
        for (std::size_t i = 0;; ++i) {
            if (i == taken.size()) {
                // Folders placed since the last look free their children.
                const auto& placed = placer.placed_folders();
                for (; folders_seen < placed.size(); ++folders_seen)
                    ready.push_back(placed[folders_seen]);
                while (next_ready < ready.size() && i == taken.size()) {
                    for (auto& c : list.take_children(ready[next_ready++]))
                        taken.push_back(std::move(c));
                }
                if (i == taken.size()) break;
            }
            Row row = buffers.take();
            Fields f = placer.read(taken[i].object);
            switch (placer.place(f, row)) {
                case Placer::Outcome::placed:
                    values.push_back(std::move(row));
                    if (values.size() == kIngestSlice) flush();
                    break;
                case Placer::Outcome::pending:
                    waiting.push_back(i);
                    buffers.put_back(std::move(row));
                    break;
                default:
                    ++result.dropped;
                    buffers.put_back(std::move(row));
                    break;
            }
        }
        flush();
    } catch (...) {
        list.restore(std::move(taken));
        throw;
    }
    std::vector<PendingObjects::Entry> still;
    still.reserve(waiting.size());
    for (std::size_t i : waiting) still.push_back(std::move(taken[i]));
    list.park(std::move(still));
    result.still_pending = list.size();
    return result;
}

// The parents that waiting objects can go under now that the map was read
// anew (a kept map frees children only through the folders it places).
std::vector<std::string> known_parents(MapSession& session, const PendingObjects& list,
                                       bool map_read_anew) {
    std::vector<std::string> ready;
    if (!map_read_anew) return ready;
    for (auto& key : list.parent_keys()) {
        const DirectoryEntry* e = session.map().find(key);
        if (e != nullptr && e->folderPath) ready.push_back(std::move(key));
    }
    return ready;
}

// `owned` is `objects_list` itself when the caller gave the objects away.
void ingest(const std::string& user_id, const std::vector<Json>& objects_list,
            std::vector<Json>* owned, bool orvacloud_tray, std::mutex* mutex,
            const std::function<void(DesktopDB&)>* before_rows = nullptr) {
    const detail::UserSettings user = detail::read_user_settings(user_id);
    const bool first_init = detail::first_init_complete();
    MapSession session(user_id);
    Placer placer(user, session.map(), true);

    std::vector<Json> set_aside;
    for (std::size_t start = 0; start < objects_list.size();) {
        const std::size_t length = std::min(kIngestSlice, objects_list.size() - start);
        // The slice's rows are placed and written in one transaction.
        const std::size_t written = session.write_rows([&](MapSession::RowSink& sink) {
            if (before_rows && start == 0) (*before_rows)(*DesktopDB::get_instance());
            for (std::size_t i = start; i < start + length; ++i) {
                const Json& o = objects_list[i];
                Fields f = placer.read(o, owned ? &(*owned)[i] : nullptr);
                Row row = sink.take();
                if (text_is(f[kType], "FU")) {
                    if (is_removed(f[kStatus])) {
                        sink.put_back(std::move(row));
                        continue;
                    }
                    Value status = f[kStatus];
                    object_row(row, std::move(f), Value(sync_folder_name(user_id)),
                               std::move(status), root_folder_value(user_id), true, Value(0));
                    sink.add(std::move(row));
                    continue;
                }
                switch (placer.place(f, row)) {
                    case Placer::Outcome::placed:
                        sink.add(std::move(row));
                        break;
                    case Placer::Outcome::pending:
                        set_aside.push_back(owned ? std::move((*owned)[i]) : o);
                        sink.put_back(std::move(row));
                        break;
                    default:
                        sink.put_back(std::move(row));
                        break;
                }
            }
        });
        start += length;
        logger::logger().info("inserting objects into db-" + std::to_string(written));
        if (written < kIngestSlice) logger::logger().info("objects fetched less than 5000");
    }
    // Filed under their parents' keys in one step, after the rows of their
    // slices are written: they were looked at and their parents were not
    // placed, so only a folder placed later frees them.
    PendingObjects& pending = state().pending_objects;
    if (!set_aside.empty()) pending.append_waiting(std::move(set_aside));

    // The pending pass: what waits under the folders placed above, in this
    // call before or after the child (and, when the map was read anew,
    // under any folder it knows), and what others appended.
    if (!pending.empty()) {
        std::vector<std::string> ready = known_parents(session, pending, session.read_anew());
        placer.read_existing_flag(false);
        place_waiting(session, placer, pending, std::move(ready));
    }

    detail::FolderPass pass = listing_folder_pass(user, first_init, placer.sync_root());
    pass.console_line = true;
    pass.tray = orvacloud_tray;
    pass.mutex = mutex;
    folder_pass(session, placer, pass, user.root_folder_key);
    session.finish();
}

}  // namespace

void store_object_details(const std::string& user_id, const std::vector<Json>& objects_list,
                          bool orvacloud_tray, std::mutex* mutex) {
    ingest(user_id, objects_list, nullptr, orvacloud_tray, mutex);
}

void store_object_details(const std::string& user_id, std::vector<Json>&& objects_list,
                          bool orvacloud_tray, std::mutex* mutex) {
    ingest(user_id, objects_list, &objects_list, orvacloud_tray, mutex);
}

void store_object_details(const std::string& user_id, std::vector<Json>&& objects_list,
                          bool orvacloud_tray, std::mutex* mutex,
                          const std::function<void(DesktopDB&)>& before_rows) {
    if (objects_list.empty()) {
        DesktopDB::get_instance()->transaction(before_rows);
        return;
    }
    ingest(user_id, objects_list, &objects_list, orvacloud_tray, mutex, &before_rows);
}

PendingPassResult process_pending_object_details(const std::string& user_id,
                                                 PendingObjects& pending_objects_list) {
    const detail::UserSettings user = detail::read_user_settings(user_id);
    const bool first_init = detail::first_init_complete();
    MapSession session(user_id);
    Placer placer(user, session.map(), false);
    PendingPassResult result = place_waiting(session, placer, pending_objects_list,
                                             known_parents(session, pending_objects_list, true));
    // A folder that cannot be created is logged and left for the next
    // pass: one blocked path must not fail every later listing ingest.
    folder_pass(session, placer, listing_folder_pass(user, first_init, placer.sync_root()),
                user.root_folder_key);
    session.finish();
    if (result.still_pending > 0) {
        logger::logger().info(
            std::to_string(result.still_pending) + " objects still wait for their parent folder",
            &log_params);
    }
    return result;
}

void store_initial_object_details(const std::string& user_id,
                                  const std::vector<Json>& objects_list) {
    std::vector<database::Params> values;
    RowBuffers buffers;
    FieldReader reader;
    for (std::size_t start = 0; start < objects_list.size();) {
        buffers.put_back(values);
        const std::size_t length = std::min(kIngestSlice, objects_list.size() - start);
        for (std::size_t i = start; i < start + length; ++i) {
            Fields f(objects_list[i], reader);
            if (is_removed(f[kStatus])) continue;
            Value status = f[kStatus];
            if (text_is(f[kType], "FU")) {
                values.push_back(buffers.take());
                object_row(values.back(), std::move(f), Value(sync_folder_name(user_id)),
                           std::move(status), root_folder_value(user_id), false, Value());
                continue;
            }
            if (refuse_name(f)) continue;
            Value name = f[kName];
            values.push_back(buffers.take());
            object_row(values.back(), std::move(f), std::move(name), std::move(status), Value(),
                       false, Value());
        }
        start += length;
        DesktopDB::get_instance()->insertmany_query(kInsert29, values);
    }
}

void store_object_record(const Value& is_sync_enable, bool is_dir,
                         const std::optional<std::string>& path,
                         const std::optional<std::string>& hash, const Json& object_details) {
    const Json& o = object_details;
    database::Params p{json_value(o, "objectName"),
                       json_value(o, "objectKey"),
                       json_value(o, "mimeType"),
                       json_value(o, "mimeSubType"),
                       json_value(o, "objectType"),
                       json_value(o, "sourceName"),
                       json_value(o, "status"),
                       json_value(o, "storageId"),
                       json_value(o, "isReadonly"),
                       json_value(o, "isHidden"),
                       json_value(o, "isLocked"),
                       Value(),
                       json_value(o, "createdDate"),
                       Value(),
                       json_value(o, "lastModifiedDate"),
                       json_value(o, "parentObjectKey"),
                       json_value(o, "version"),
                       Value(is_dir),
                       json_value(o, "isBoardFile"),
                       Value(path),
                       json_value(o, "url"),
                       json_value(o, "sizeInBytes"),
                       json_value(o, "imageTranscodeUrl"),
                       json_value(o, "playbackUrl"),
                       json_value(o, "lastUpdatedDate"),
                       json_value(o, "fileCreatedDate"),
                       json_value(o, "latitude"),
                       json_value(o, "longitude"),
                       Value(hash),
                       is_sync_enable};
    DesktopDB::get_instance()->insert_query(
        " INSERT OR REPLACE INTO object_metadata(object_name, object_key, mime_type, "
        "mime_sub_type, object_type, source_name, status, storage_id, readonly, hidden, locked, "
        "created_date, created_date_ms, modified_date, modified_date_ms, parent_key, version, "
        "is_folder, is_board_file, path, url, size_in_bytes, image_transcode_url, play_back_url, "
        "last_updated_date, file_created_date, latitude, longitude, file_hash, is_sync_enable) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ",
        p);
    logger::logger().info("object record inserted for hash: " + hash.value_or("None") + " ",
                          &log_params);
}

}  // namespace orvacloud::local_store
