// The tree rows the listing ingest writes, handed to the next refresh of the
// tree caches as they are written, so that the refresh does not read them
// again.  Not part of the module's interface.
//
// The caches' refresh follows the tree through a change log of the database
// object.  While the feed is open, an ingest leaves the rows it inserts out
// of that log and hands them here instead; rows it replaces or changes stay
// in the log.  A refresh takes the log first and the handed rows second,
// applies the handed rows first and then reads again what the log names, so
// that a later change to a handed row always wins.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/database.h"
#include "local_store/tree_caches.h"

namespace orvacloud::local_store::detail {

using database::Value;

// Tree rows in the caches' terms, held compactly (a run of rows of one
// folder holds the folder's text once).  The rows of each writer stay in
// a part of their own: rows handed over after others are added without
// moving those.
class FedTreeRows {
public:
    // Adds an active row; false when it cannot be told to the caches as the
    // whole read would find it (its values are not of their columns' types).
    bool add(const Value& name, const Value& folder, const Value& size, const Value& hash,
             const Value& sync, bool file);
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Puts every row into `tree` in the order they were added, as the
    // whole read of the tree would put it.
    void put_into(TreeCaches& tree) const;
    // Calls `each` with every row in the order added: its folder, its name
    // and, for a file, its content (null for a folder).
    void each_row(const std::function<void(std::string_view folder, std::string_view name,
                                           const SizeHashKey* content)>& each) const;
    // Takes the rows of `other` after these.
    void append(FedTreeRows&& other);

private:
    struct Row {
        std::uint32_t folder = 0;  // index into the part's folders
        std::uint32_t name = 0;    // offset in the part's text; the hash follows the name
        std::uint32_t name_length = 0;
        std::uint32_t hash_length = 0;
        std::int64_t size = 0;
        std::int64_t sync = 0;
        bool has_size = false;
        bool has_hash = false;
        bool file = false;
    };
    struct Part {
        std::vector<std::string> folders;
        std::string text;
        std::vector<Row> rows;
    };
    std::vector<Part> parts_;
    std::size_t count_ = 0;
};

// Between the tree caches (which open and close it) and the ingest (which
// hands rows to it).  Thread-safe.  A writer holds the feed from before its
// transaction until it hands its rows over after the commit, so that no
// refresh finds the inserts missing from the log and not handed over yet.
// The feed is taken before the database object's lock, never after it.
class TreeFeed {
public:
    static TreeFeed& instance();

    // The caches' side.  `open` starts taking rows written through the
    // database object `db_serial`, whose log `log_id` then leaves them out;
    // `close` stops and drops what was handed.
    void open(std::uint64_t db_serial, const std::string& log_id);
    void close();
    // The rows handed since the last take; none when rows were lost (held
    // too many, or a write whose outcome is unknown): the caches are then
    // read whole.  Take it after the log.
    std::optional<FedTreeRows> take();

    // The writer's side.
    class Writer {
    public:
        explicit Writer(TreeFeed& feed) : feed_(feed), lock_(feed.mutex_) {}
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;
        // Inside the transaction, before the insert: whether the rows
        // inserted through `db` are handed over; the log then leaves inserts
        // out until `stop_leaving_out`, which also runs on the way out of a
        // failed insert.
        bool start(database::DesktopDB& db);
        void stop_leaving_out(database::DesktopDB& db);
        // After the commit: the rows written.  A writer that ends without
        // handing its rows over after `start` said yes wrote nothing that
        // the caches can trust: the next refresh reads the whole tree.
        void hand_over(FedTreeRows&& rows);

    private:
        TreeFeed& feed_;
        std::unique_lock<std::mutex> lock_;
        bool started_ = false;
        bool muted_ = false;
        bool handed_ = false;
    };

    // More rows than this between two refreshes are not held: the refresh
    // reads the whole tree instead.
    static constexpr std::size_t kMaxRows = 1u << 17;

private:
    std::mutex mutex_;
    bool open_ = false;
    bool lost_ = false;
    std::uint64_t db_serial_ = 0;
    std::string log_id_;
    FedTreeRows rows_;
};

}  // namespace orvacloud::local_store::detail
