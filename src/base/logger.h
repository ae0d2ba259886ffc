// The process-wide logger `__logger__` and its size-rotated file handler.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvacloud::logger {

enum class Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };
std::string_view level_name(Level level);
// "Info", "Debug", "Error" (exact case); nullopt for anything else.
std::optional<Level> level_from_text(std::string_view text);

// The shared extra record fields.  Only `userid` exists; reads and writes are
// atomic so a record carries either the old or the new id.
class LogParams {
public:
    std::string userid() const;
    void set_userid(std::string id);

private:
    mutable std::mutex mutex_;
    std::string userid_;
};

// One log record, as handed to filters and handlers.
struct Record {
    std::string logger_name;
    Level level = Level::INFO;
    std::string message;
    std::optional<std::string> userid;  // from the call's extra fields
    std::chrono::system_clock::time_point created;
    std::string trace;  // description of the error being handled, for `exception`
};

// "[%(asctime)-15s] [%(levelname)s] [%(userid)s] [%(message)s] " plus the
// trace lines of an `exception` record (without the final line end).
std::string format_record(const Record& record);
// Local time "YYYY-MM-DD HH:MM:SS,mmm".
std::string format_asctime(std::chrono::system_clock::time_point t);

class Handler {
public:
    virtual ~Handler() = default;
    void set_level(Level level) { level_ = level; }
    Level level() const { return level_; }
    void handle(const Record& record);

protected:
    virtual void emit(const Record& record) = 0;

private:
    Level level_ = Level::DEBUG;
};

// Size-rotating file handler: before a record would bring a non-empty file
// to `max_bytes` (0: never), the file becomes `<name>.1` (older backups shift
// up, the one beyond `backup_count` is dropped) and a new file is started.
// With `backup_count` 0, or when the file cannot be renamed, the file is
// reopened and keeps growing: a rollover never truncates a log.  A record
// that cannot be written is dropped; the next is tried again.
//
// `mode` "w" empties the file when it is first opened ("a", the default,
// appends); with `delay` the file is opened at the first record.
class RotatingFileHandler : public Handler {
public:
    RotatingFileHandler(std::filesystem::path filename, std::uint64_t max_bytes, int backup_count,
                        std::string mode = "a", bool delay = false);
    ~RotatingFileHandler() override;
    const std::filesystem::path& filename() const { return filename_; }
    void close();
    std::filesystem::path backup_name(int index) const;

protected:
    void emit(const Record& record) override;
    // Called with the lock held; true when the record should go to a new file.
    virtual bool should_rollover(const std::string& line);
    // Called with the lock held.
    virtual void do_rollover();
    void open_stream();

    std::mutex mutex_;
    std::filesystem::path filename_;
    std::uint64_t max_bytes_;
    int backup_count_;
    bool delay_;
    bool truncate_first_open_;
    std::ofstream stream_;
    std::uint64_t size_ = 0;  // bytes in the open file
};

// A file handler that rolls its file over when a time limit or a size limit
// is reached, whichever comes first, always into numbered backups as the
// size-rotating handler does (no file name carries a date).
//
// `when` is the unit of `interval`: "S", "M", "H", "D", "MIDNIGHT" or "W0".."W6"
// (weekly, 0 = Monday), case-insensitive.  `utc` makes the rollover times
// follow UTC instead of local time.  `clock` gives the current time in whole
// seconds since the epoch (the system clock when empty).
class EnhancedRotatingFileHandler : public RotatingFileHandler {
public:
    using Clock = std::function<std::int64_t()>;

    explicit EnhancedRotatingFileHandler(std::filesystem::path filename, std::string mode = "a",
                                         std::uint64_t max_bytes = 0, int backup_count = 0,
                                         std::optional<std::string> encoding = std::nullopt,
                                         bool delay = false, std::string when = "h",
                                         int interval = 1, bool utc = false, Clock clock = {});

    // The next time-based rollover after `current_time`, counted on the clock
    // of the rollover times (for "MIDNIGHT" and the weekly units: the next
    // wall-clock midnight, before any daylight-saving correction).
    std::int64_t compute_rollover(std::int64_t current_time) const;
    // The first rollover time after `current_time`, corrected by an hour
    // when daylight-saving time starts or ends before a local midnight.
    std::int64_t next_rollover_after(std::int64_t current_time) const;
    std::int64_t rollover_at() const;
    // Interval length in seconds and the unit in upper case.
    std::int64_t interval() const { return interval_; }
    const std::string& when() const { return when_; }
    bool utc() const { return utc_; }

protected:
    // Time test first; the size test only when the time test is false.
    bool should_rollover(const std::string& line) override;
    // Moves `rollover_at` to the first boundary after now, then rolls over.
    void do_rollover() override;

private:
    bool is_daily_or_weekly() const { return when_ == "MIDNIGHT" || when_.starts_with('W'); }
    bool dst_in_force(std::int64_t t) const;

    Clock clock_;
    std::string when_;
    std::int64_t interval_ = 0;
    int day_of_week_ = 0;  // 0 = Monday, for the weekly units
    bool utc_;
    std::optional<std::string> encoding_;
    std::atomic<std::int64_t> rollover_at_{0};
};

// Writes formatted records to a string list; used by tests and diagnostics.
class MemoryHandler : public Handler {
public:
    std::vector<std::string> lines() const;
    void clear();

protected:
    void emit(const Record& record) override;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    void set_level(Level level);
    Level level() const;
    void add_handler(std::shared_ptr<Handler> handler);
    void remove_handler(const std::shared_ptr<Handler>& handler);
    bool has_handler(const std::shared_ptr<Handler>& handler) const;

    // The message is already formatted by the caller.  `extra` is the shared
    // `log_params` or nothing (then the record's user id is empty).
    void debug(std::string_view message, const LogParams* extra = nullptr);
    // A debug line whose text `make_text` builds only when debug lines are
    // written (for texts that cost something to build).
    template <typename MakeText>
    requires std::invocable<MakeText&>
    void debug(MakeText&& make_text, const LogParams* extra = nullptr) {
        if (enabled_for(Level::DEBUG)) debug(std::string_view(make_text()), extra);
    }
    // Whether a line at `level` would be written.
    bool enabled_for(Level level) const;
    void info(std::string_view message, const LogParams* extra = nullptr);
    void warning(std::string_view message, const LogParams* extra = nullptr);
    void error(std::string_view message, const LogParams* extra = nullptr);
    // Like `error`, followed by the description of the exception being
    // handled (call it inside a catch block).
    void exception(std::string_view message, const LogParams* extra = nullptr);

private:
    void log(Level level, std::string_view message, const LogParams* extra, std::string trace);

    std::string name_;
    mutable std::mutex mutex_;
    Level level_ = Level::INFO;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// Named process-wide loggers: one name, one logger.
Logger& get_logger(const std::string& name);

inline constexpr std::uint64_t kMaxLogBytes = 1048576;

// The set-up of one program's logging: the named logger at the fixed level
// "Info", with one size-rotated UTF-8 file (1048576 bytes, one backup) in a
// folder, opened for appending during the set-up.  The set-up catches
// nothing: a folder or file that cannot be made fails the caller.
class FileLogSetup {
public:
    FileLogSetup(std::string logger_name, std::string file_name,
                 std::function<std::filesystem::path()> default_folder);

    // The logger; the first call runs the set-up with the default folder.
    Logger& logger();
    std::shared_ptr<RotatingFileHandler> fh();
    // Runs the set-up now; with a folder the file goes there (tests).  A
    // later call replaces the file handler, unless it was detached.
    void setup(std::optional<std::filesystem::path> folder = std::nullopt);
    std::filesystem::path log_filename();
    // Detaches the file handler for good: no later set-up attaches one again.
    void detach_file_handler();

private:
    void setup_locked(const std::optional<std::filesystem::path>& folder);

    std::string logger_name_;
    std::string file_name_;
    std::function<std::filesystem::path()> default_folder_;
    std::mutex mutex_;
    std::shared_ptr<RotatingFileHandler> fh_;
    std::filesystem::path log_filename_;
    bool done_ = false;
    bool detached_ = false;
};

// The application's shared objects.  The first call of `logger()` (or of
// `setup()`) runs the set-up: logger "__logger__", `oc-desktop.log` in the
// per-user application folder.
extern LogParams log_params;
Logger& logger();
std::shared_ptr<RotatingFileHandler> fh();
void setup(std::optional<std::filesystem::path> folder = std::nullopt);
std::filesystem::path log_filename();
// Detaches `fh` for good (full disk).
void detach_file_handler();

// Text of the exception being handled, or "" outside a handler.
std::string current_exception_text();

}  // namespace orvacloud::logger

namespace orvacloud {
using logger::log_params;
}
