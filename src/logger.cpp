/*
 * Turns log calls into text lines and writes them to a rotating file or to memory. A Logger
 * filters by level, builds a Record and passes it to its handlers, which filter again, format it
 * and emit it under their own lock. Named loggers live in a registry until the process ends. The
 * application's logger sets itself up on first use; that set-up state is guarded by g_setup_mutex,
 * which is taken before the registry and logger locks.
 */
#include "logger.h"

#include <ctime>
#include <exception>
#include <map>
#include <system_error>

#include "platform/platform.h"

namespace orvacloud::logger {

std::string_view level_name(Level level) {
    switch (level) {
        case Level::DEBUG: return "DEBUG";
        case Level::INFO: return "INFO";
        case Level::ERROR: return "ERROR";
    }
    return "INFO";
}

std::optional<Level> level_from_text(std::string_view text) {
    if (text == "Info") return Level::INFO;
    if (text == "Debug") return Level::DEBUG;
    if (text == "Error") return Level::ERROR;
    return std::nullopt;
}

std::string LogParams::userid() const {
    std::lock_guard lock(mutex_);
    return userid_;
}

void LogParams::set_userid(std::string id) {
    std::lock_guard lock(mutex_);
    userid_ = std::move(id);
}

std::string format_asctime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto secs = system_clock::to_time_t(t);
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
    // The remainder is negative for times before the epoch; -1 becomes 999, which keeps the field
    // within three digits.
    if (ms < 0) ms += 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char out[80];
    std::snprintf(out, sizeof out, "%s,%03d", buf, static_cast<int>(ms));
    return out;
}

std::string format_record(const Record& r) {
    std::string asctime = format_asctime(r.created);
    // Pads to the minimum width of 15. A usual timestamp has 23 characters and is left as it is.
    if (asctime.size() < 15) asctime.resize(15, ' ');
    std::string line;
    line.reserve(asctime.size() + r.message.size() + 32);
    line += '[';
    line += asctime;
    line += "] [";
    line += level_name(r.level);
    line += "] [";
    line += r.userid.value_or("");
    line += "] [";
    line += r.message;
    line += "] ";
    if (!r.trace.empty()) {
        line += '\n';
        line += r.trace;
    }
    return line;
}

void Handler::handle(const Record& record) {
    // This check comes on top of the logger's own level, so a record has to pass both.
    if (static_cast<int>(record.level) < static_cast<int>(level_)) return;
    try {
        emit(record);
    } catch (...) {
        // A record that cannot be written is dropped.
    }
}

RotatingFileHandler::RotatingFileHandler(std::filesystem::path filename, std::uint64_t max_bytes,
                                         int backup_count)
    : filename_(std::move(filename)), max_bytes_(max_bytes), backup_count_(backup_count) {
    open_stream();
    // Throwing here lets setup_locked fail before it gives up the handler already in use.
    if (!stream_.is_open()) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot open log file " + filename_.string());
    }
}

RotatingFileHandler::~RotatingFileHandler() { close(); }

void RotatingFileHandler::close() {
    std::lock_guard lock(mutex_);
    if (stream_.is_open()) stream_.close();
}

void RotatingFileHandler::open_stream() {
    // Append mode keeps the records of earlier runs. Binary mode writes line ends unchanged, so
    // the bytes on disk match the length used in should_rollover.
    stream_.open(filename_, std::ios::out | std::ios::app | std::ios::binary);
}

std::filesystem::path RotatingFileHandler::backup_name(int index) const {
    return filename_.string() + "." + std::to_string(index);
}

bool RotatingFileHandler::should_rollover(const std::string& line) {
    if (max_bytes_ == 0) return false;
    if (!stream_.is_open()) open_stream();
    std::error_code ec;
    // The size on disk is current because emit flushes after each record. A file that cannot be
    // measured counts as empty.
    auto size = std::filesystem::file_size(filename_, ec);
    if (ec) size = 0;
    // Reaching the limit is enough: with a limit of 1000, a file of 950 bytes and a line of 50
    // roll over, a line of 49 does not.
    return size + line.size() >= max_bytes_;
}

void RotatingFileHandler::do_rollover() {
    if (stream_.is_open()) stream_.close();
    std::error_code ec;
    if (backup_count_ > 0) {
        // Runs from the highest number down so that no backup is overwritten before it has moved.
        // With three backups, .2 becomes .3, then .1 becomes .2, and the old .3 is replaced. With
        // one backup the loop does not run.
        for (int i = backup_count_ - 1; i >= 1; --i) {
            auto src = backup_name(i);
            if (std::filesystem::exists(src, ec)) {
                std::filesystem::rename(src, backup_name(i + 1), ec);
            }
        }
        std::filesystem::rename(filename_, backup_name(1), ec);
    }
    // Truncating gives an empty file even when no backups are kept or the rename failed; otherwise
    // the old size would trigger a rollover at the next record too.
    std::ofstream(filename_, std::ios::out | std::ios::trunc | std::ios::binary).close();
    open_stream();
}

void RotatingFileHandler::emit(const Record& record) {
    std::string line = format_record(record);
    line += '\n';
    std::lock_guard lock(mutex_);
    if (should_rollover(line)) do_rollover();
    // Tries again after an earlier failure had closed the stream. If the file still cannot be
    // opened, this record is dropped.
    if (!stream_.is_open()) open_stream();
    if (!stream_.is_open()) return;
    stream_.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream_.flush();
    if (!stream_) {
        stream_.clear();
        stream_.close();  // reopened at the next record
    }
}

std::vector<std::string> MemoryHandler::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void MemoryHandler::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

void MemoryHandler::emit(const Record& record) {
    std::string line = format_record(record);
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

void Logger::set_level(Level level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

Level Logger::level() const {
    std::lock_guard lock(mutex_);
    return level_;
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
    std::lock_guard lock(mutex_);
    // A handler added twice would write each record twice.
    for (auto& h : handlers_)
        if (h == handler) return;
    handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
    std::lock_guard lock(mutex_);
    std::erase(handlers_, handler);
}

bool Logger::has_handler(const std::shared_ptr<Handler>& handler) const {
    std::lock_guard lock(mutex_);
    for (auto& h : handlers_)
        if (h == handler) return true;
    return false;
}

void Logger::log(Level level, std::string_view message, const LogParams* extra, std::string trace) {
    std::vector<std::shared_ptr<Handler>> handlers;
    {
        std::lock_guard lock(mutex_);
        if (static_cast<int>(level) < static_cast<int>(level_)) return;
        // Handlers run on a copy, outside the lock, so a slow file write does not block other
        // callers of the logger. The shared pointers keep a handler alive if it is removed
        // meanwhile; it may still receive this record.
        handlers = handlers_;
    }
    Record record;
    record.logger_name = name_;
    record.level = level;
    record.message = std::string(message);
    // AppFilter: a record without a user id gets the empty text.
    record.userid = extra ? extra->userid() : std::string();
    record.created = std::chrono::system_clock::now();
    record.trace = std::move(trace);
    for (auto& h : handlers) h->handle(record);
}

void Logger::debug(std::string_view m, const LogParams* e) { log(Level::DEBUG, m, e, {}); }
void Logger::info(std::string_view m, const LogParams* e) { log(Level::INFO, m, e, {}); }
void Logger::error(std::string_view m, const LogParams* e) { log(Level::ERROR, m, e, {}); }
void Logger::exception(std::string_view m, const LogParams* e) {
    std::string text = current_exception_text();
    log(Level::ERROR, m, e, text.empty() ? std::string() : "Traceback: " + text);
}

std::string current_exception_text() {
    auto ex = std::current_exception();
    if (!ex) return {};
    try {
        // Rethrowing is the way to reach the exception's type and text. Outside a handler there is
        // nothing to rethrow, hence the check above.
        std::rethrow_exception(ex);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

Logger& get_logger(const std::string& name) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<Logger>> registry;
    std::lock_guard lock(registry_mutex);
    // The map owns loggers through pointers and drops none, so a returned reference stays valid
    // when more names are added.
    auto& slot = registry[name];
    if (!slot) slot = std::make_unique<Logger>(name);
    return *slot;
}

LogParams log_params;

namespace {
std::mutex g_setup_mutex;
std::shared_ptr<RotatingFileHandler> g_fh;
std::filesystem::path g_log_filename;
bool g_setup_done = false;
bool g_detached = false;

// The caller must hold g_setup_mutex. The code uses get_logger() because logger() would lock that
// mutex a second time.
void setup_locked(const std::optional<std::filesystem::path>& folder) {
    Logger& lg = get_logger("__logger__");
    const std::string log_level = "Info";
    Level level = level_from_text(log_level).value_or(Level::INFO);
    lg.set_level(level);
    std::filesystem::path dir = folder ? *folder : platform::app_folder();
    std::filesystem::create_directories(dir);
    g_log_filename = dir / "oc-desktop.log";
    // Built before the old handler is removed: if the file cannot be opened, the exception leaves
    // the old one attached. On a first set-up g_setup_done then stays false, and the next logger()
    // call tries again.
    auto handler = std::make_shared<RotatingFileHandler>(g_log_filename, kMaxLogBytes, 1);
    handler->set_level(level);
    if (g_fh) lg.remove_handler(g_fh);
    g_fh = handler;
    // After detach_file_handler a new handler is still created and returned by fh(), but it gets
    // no records from the logger.
    if (!g_detached) lg.add_handler(g_fh);
    g_setup_done = true;
}
}  // namespace

void setup(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(g_setup_mutex);
    setup_locked(folder);
}

Logger& logger() {
    {
        std::lock_guard lock(g_setup_mutex);
        if (!g_setup_done) setup_locked(std::nullopt);
    }
    return get_logger("__logger__");
}

std::shared_ptr<RotatingFileHandler> fh() {
    // Ensures the set-up has run. It must come before the lock, which logger() takes itself.
    logger();
    std::lock_guard lock(g_setup_mutex);
    return g_fh;
}

std::filesystem::path log_filename() {
    logger();
    std::lock_guard lock(g_setup_mutex);
    return g_log_filename;
}

void detach_file_handler() {
    auto handler = fh();
    std::lock_guard lock(g_setup_mutex);
    // Remembered so that a later setup() does not attach a file handler again.
    g_detached = true;
    if (handler) get_logger("__logger__").remove_handler(handler);
}

}  // namespace orvacloud::logger
