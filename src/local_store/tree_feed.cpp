/*
 * Packs tree rows into shared text buffers and passes them from a writer to whoever next takes
 * from the feed. A row accepted by add becomes offsets into its part's text, and put_into or
 * each_row later cuts the name and hash out again. A writer locks the feed on construction, goes
 * through start, stop_leaving_out and hand_over in that order, and unlocks on destruction. After
 * that, take empties the feed or reports that rows were lost.
 */
#include "local_store/tree_feed.h"

#include "utils/files.h"

namespace orvacloud::local_store::detail {

namespace {

const std::string* text_value(const Value& v) { return std::get_if<std::string>(&v.storage()); }

const std::int64_t* int_value(const Value& v) { return std::get_if<std::int64_t>(&v.storage()); }

bool has_separator(std::string_view text) {
    return text.find_first_of("/\\") != std::string_view::npos;
}

}  // namespace

// The checks all come before the first write to the part, so a refused row leaves the stored rows
// and the count as they were.
bool FedTreeRows::add(const Value& name, const Value& folder, const Value& size, const Value& hash,
                      const Value& sync, bool file) {
    // The columns of text hold text as it was bound; those of integers hold
    // integers.  A value of another type would be stored converted, and
    // the whole read would find it otherwise.
    const std::string* name_text = text_value(name);
    const std::string* folder_text = text_value(folder);
    const std::string* hash_text = text_value(hash);
    const std::int64_t* size_int = int_value(size);
    const std::int64_t* sync_int = int_value(sync);
    if (name_text == nullptr || name_text->empty() || has_separator(*name_text)) return false;
    if (folder_text == nullptr && !folder.is_null()) return false;
    // Emptiness is tested first because size() - 1 would wrap on an empty text and substr would
    // throw. Only the last character matters: "a/b" passes, "a/b/" is refused.
    if (folder_text != nullptr && !folder_text->empty() &&
        has_separator(std::string_view(*folder_text).substr(folder_text->size() - 1))) {
        return false;
    }
    if (size_int == nullptr && !size.is_null()) return false;
    if (hash_text == nullptr && !hash.is_null()) return false;
    if (sync_int == nullptr && !sync.is_null()) return false;
    // Size, hash and sync together form a file's content key, so none may be null; a folder may
    // lack all three.
    if (file && (size_int == nullptr || hash_text == nullptr || sync_int == nullptr)) return false;
    if (parts_.empty()) parts_.emplace_back();
    Part& part = parts_.back();
    // Offsets and lengths are 32-bit. With the text so far and the new bytes each at most
    // 2147483647, their sum is at most 4294967294 and still fits.
    if (name_text->size() + (hash_text ? hash_text->size() : 0) > UINT32_MAX / 2 ||
        part.text.size() > UINT32_MAX / 2) {
        return false;
    }

    const std::string_view folder_view = folder_text ? std::string_view(*folder_text) : "";
    // Only the last folder is compared: rows in folders A, A, B, A store A, B, A and get indexes
    // 0, 0, 1, 2.
    if (part.folders.empty() || part.folders.back() != folder_view)
        part.folders.emplace_back(folder_view);
    Row row;
    row.folder = static_cast<std::uint32_t>(part.folders.size() - 1);
    // Taken before the text grows. In an empty part, "a.txt" with a two-byte hash gets offset 0
    // and length 5; its hash is read from 5 and the next name starts at 7.
    row.name = static_cast<std::uint32_t>(part.text.size());
    row.name_length = static_cast<std::uint32_t>(name_text->size());
    part.text += *name_text;
    if (hash_text) {
        row.has_hash = true;
        row.hash_length = static_cast<std::uint32_t>(hash_text->size());
        part.text += *hash_text;
    }
    if (size_int) {
        row.has_size = true;
        row.size = *size_int;
    }
    row.sync = sync_int ? *sync_int : 0;
    row.file = file;
    part.rows.push_back(row);
    ++count_;
    return true;
}

void FedTreeRows::put_into(TreeCaches& tree) const {
    // One record and one key for every row: their texts keep their room.
    PathRecord record;
    SizeHashKey key;
    for (const Part& part : parts_) {
        const std::string_view text(part.text);
        for (const Row& r : part.rows) {
            const std::string& folder = part.folders[r.folder];
            const std::string_view name = text.substr(r.name, r.name_length);
            const std::string_view hash = text.substr(r.name + r.name_length, r.hash_length);
            // The reused record still holds the previous row's size, which a row without one must
            // not inherit.
            record.sizeInBytes.reset();
            if (r.has_size) record.sizeInBytes = r.size;
            if (r.has_hash) {
                if (!record.hash) record.hash.emplace();
                record.hash->assign(hash);
            } else {
                record.hash.reset();
            }
            // A file is listed first: its path then shares the content.
            if (r.file) {
                std::get<0>(key) = r.size;
                std::get<1>(key).assign(hash);
                std::get<2>(key) = r.sync;
                tree.append_file(key, name, folder);
            }
            tree.put_path(utils::join_path(folder, name), record);
        }
    }
}

void FedTreeRows::each_row(const std::function<void(std::string_view folder, std::string_view name,
                                                    const SizeHashKey* content)>& each) const {
    SizeHashKey key;
    for (const Part& part : parts_) {
        const std::string_view text(part.text);
        for (const Row& r : part.rows) {
            const std::string_view name = text.substr(r.name, r.name_length);
            if (r.file) {
                std::get<0>(key) = r.size;
                std::get<1>(key).assign(text.substr(r.name + r.name_length, r.hash_length));
                std::get<2>(key) = r.sync;
            }
            // The next file overwrites the key, so a callee that needs it after returning must
            // copy it.
            each(part.folders[r.folder], name, r.file ? &key : nullptr);
        }
    }
}

void FedTreeRows::append(FedTreeRows&& other) {
    if (parts_.empty()) {
        *this = std::move(other);
        // Moving only copies the plain count, so other is reset to report zero rows.
        other = FedTreeRows();
        return;
    }
    // Offsets and folder indexes are relative to their own part, so moved parts need no adjusting.
    for (auto& part : other.parts_) parts_.push_back(std::move(part));
    count_ += other.count_;
    other = FedTreeRows();
}

TreeFeed& TreeFeed::instance() {
    static TreeFeed feed;
    return feed;
}

void TreeFeed::open(std::uint64_t db_serial, const std::string& log_id) {
    std::lock_guard lock(mutex_);
    open_ = true;
    lost_ = false;
    db_serial_ = db_serial;
    log_id_ = log_id;
    rows_ = FedTreeRows();
}

void TreeFeed::close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    lost_ = false;
    rows_ = FedTreeRows();
}

std::optional<FedTreeRows> TreeFeed::take() {
    std::lock_guard lock(mutex_);
    // A loss is reported once, then the feed collects afresh. An empty result means no rows were
    // handed over, unlike nullopt.
    if (lost_) {
        lost_ = false;
        rows_ = FedTreeRows();
        return std::nullopt;
    }
    return std::exchange(rows_, FedTreeRows());
}

bool TreeFeed::Writer::start(database::DesktopDB& db) {
    // The constructor already holds the feed's mutex, so these fields are read without locking;
    // the same thread must not call open, close or take while the writer lives.
    if (!feed_.open_ || feed_.db_serial_ != db.serial()) return false;
    if (!db.keep_inserts_in_change_log(feed_.log_id_, false)) return false;
    started_ = muted_ = true;
    return true;
}

void TreeFeed::Writer::stop_leaving_out(database::DesktopDB& db) {
    if (!muted_) return;
    muted_ = false;
    db.keep_inserts_in_change_log(feed_.log_id_, true);
}

void TreeFeed::Writer::hand_over(FedTreeRows&& rows) {
    if (!started_ || handed_) return;
    handed_ = true;
    // Closed meanwhile: the caches are read whole anyway.
    if (!feed_.open_ || feed_.lost_) return;
    // Exactly 131072 rows are still held; 131000 held plus 73 more drops them all, and later
    // writers add nothing until the loss is taken or the feed is reopened.
    if (feed_.rows_.size() + rows.size() > kMaxRows) {
        feed_.lost_ = true;
        feed_.rows_ = FedTreeRows();
        return;
    }
    feed_.rows_.append(std::move(rows));
}

TreeFeed::Writer::~Writer() {
    // Started and not handed over: what the write left is not known here.
    if (started_ && !handed_ && feed_.open_) {
        // The lock is a member, released only after this body, so the loss is recorded before a
        // waiting take can run.
        feed_.lost_ = true;
        feed_.rows_ = FedTreeRows();
    }
}

}  // namespace orvacloud::local_store::detail
