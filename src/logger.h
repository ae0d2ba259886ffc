// The process-wide logger `__logger__` and its size-rotated file handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvacloud::logger {

enum class Level : int { DEBUG = 10, INFO = 20, ERROR = 40 };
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

// Size-rotating file handler: before a record would bring the file to
// `max_bytes`, the file becomes `<name>.1` (older backups shift, the oldest
// beyond `backup_count` is removed) and a new file is started.  A record that
// cannot be written is dropped; the next is tried again.
class RotatingFileHandler : public Handler {
public:
    RotatingFileHandler(std::filesystem::path filename, std::uint64_t max_bytes, int backup_count);
    ~RotatingFileHandler() override;
    const std::filesystem::path& filename() const { return filename_; }
    void close();

protected:
    void emit(const Record& record) override;
    // Called with the lock held; true when the record should go to a new file.
    virtual bool should_rollover(const std::string& line);
    // Called with the lock held.
    virtual void do_rollover();
    void open_stream();
    std::filesystem::path backup_name(int index) const;

    std::mutex mutex_;
    std::filesystem::path filename_;
    std::uint64_t max_bytes_;
    int backup_count_;
    std::ofstream stream_;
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
    void info(std::string_view message, const LogParams* extra = nullptr);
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

// The application's shared objects.  The first call of `logger()` (or of
// `setup()`) runs the set-up: level INFO, the log folder from the platform,
// `oc-desktop.log` appended in UTF-8, rotated at 1048576 bytes to one backup.
inline constexpr std::uint64_t kMaxLogBytes = 1048576;
extern LogParams log_params;
Logger& logger();
std::shared_ptr<RotatingFileHandler> fh();
// Runs the set-up now; with a folder, the log file goes there instead of the
// platform's application folder (tests).  Safe to call again: a later call
// replaces the file handler.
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
