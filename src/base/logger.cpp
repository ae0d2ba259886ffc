/*
 * Turns log calls into text lines and passes them to handlers that write to a size- or
 * time-bounded file or keep them in memory. A call on a logger passes the logger's level, becomes
 * a record stamped with time and user id, and goes to each attached handler, which applies its own
 * level and formats the line. Named loggers live in one registry. The application's file log is
 * set up at its first use: folder, handler and logger are joined under one lock, and the functions
 * at the end of the namespace all work on that single setup.
 */
#include "base/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <exception>
#include <map>
#include <stdexcept>
#include <system_error>

#include "platform/platform.h"

namespace orvacloud::logger {

// A value outside the four enumerators falls through the switch and reads as "INFO", so the result
// is never empty.
std::string_view level_name(Level level) {
    switch (level) {
        case Level::DEBUG:
            return "DEBUG";
        case Level::INFO:
            return "INFO";
        case Level::WARNING:
            return "WARNING";
        case Level::ERROR:
            return "ERROR";
    }
    return "INFO";
}

// The match is exact, case included: "Info" is known, "INFO" and "info" give nullopt. The names
// from level_name therefore do not read back here.
std::optional<Level> level_from_text(std::string_view text) {
    if (text == "Info") return Level::INFO;
    if (text == "Debug") return Level::DEBUG;
    if (text == "Warning") return Level::WARNING;
    if (text == "Error") return Level::ERROR;
    return std::nullopt;
}

// Returns a copy made under the lock, so a record can take the id while another thread is setting
// a new one.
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
    // The remainder of a time before 1970 is negative; -1 becomes 999, which keeps the field
    // within 0 to 999 and at three digits.
    if (ms < 0) ms += 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char out[80];
    std::snprintf(out, sizeof out, "%s,%03d", buf, static_cast<int>(ms));
    return out;
}

// Gives "[time] [INFO] [u1] [started] ", with the space after the last bracket and no newline; a
// trace follows on a line of its own. A missing user id leaves its brackets empty, so the fields
// keep their places.
std::string format_record(const Record& r) {
    std::string asctime = format_asctime(r.created);
    if (asctime.size() < 15) asctime.resize(15, ' ');
    std::string line;
    // Brackets and spaces take 12 characters and the longest level name 7, so 32 leaves 13 for the
    // user id before the string has to grow; a trace is not counted.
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

// The level test relies on the enumerators' numeric order. Whatever emit throws ends here, so a
// full disk or a failed allocation in one handler neither reaches the code that logs nor keeps the
// record from the handlers after it.
void Handler::handle(const Record& record) {
    if (static_cast<int>(record.level) < static_cast<int>(level_)) return;
    try {
        emit(record);
    } catch (...) {
        // A record that cannot be written is dropped.
    }
}

RotatingFileHandler::RotatingFileHandler(std::filesystem::path filename, std::uint64_t max_bytes,
                                         int backup_count, std::string mode, bool delay)
    : filename_(std::move(filename)),
      max_bytes_(max_bytes),
      backup_count_(backup_count),
      delay_(delay),
      truncate_first_open_(mode.starts_with('w')) {
    // Without delay a file that cannot be opened is reported at construction; with delay the first
    // record opens it, and a failure there just drops the record.
    if (!delay_) {
        open_stream();
        if (!stream_.is_open()) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot open log file " + filename_.string());
        }
    }
}

RotatingFileHandler::~RotatingFileHandler() { close(); }

void RotatingFileHandler::close() {
    std::lock_guard lock(mutex_);
    if (stream_.is_open()) stream_.close();
}

namespace {

// The log holds the user's id and names: it is created for the user alone,
// and an existing one is tightened.
void make_private_file(const std::filesystem::path& file) {
    // The mode given to open counts only for a file it creates, hence the fchmod for one that
    // exists. There is no O_TRUNC, so the contents stay. A failed open is passed over here.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
}

// `dir` and its missing parents; the folder itself for the user alone when
// `tighten` (the application's own folder) or when it is made here.
void make_private_folder(const std::filesystem::path& dir, bool tighten) {
    // Has to be read before the folder is created, since afterwards a new folder could not be told
    // from an old one. Failing to create the folder throws; failing to change its permissions is
    // ignored.
    const bool existed = std::filesystem::exists(dir);
    if (!existed) std::filesystem::create_directories(dir);
    if (tighten || !existed) {
        std::error_code ec;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
    }
}

}  // namespace

// Called with mutex_ held, or from the constructor. The file is created private before the stream
// opens it, because the stream itself would create it with the process's default permissions.
void RotatingFileHandler::open_stream() {
    make_private_file(filename_);
    auto how = std::ios::out | std::ios::binary;
    how |= truncate_first_open_ ? std::ios::trunc : std::ios::app;
    const bool emptied = truncate_first_open_;
    // Truncation applies to the first opening alone. Later ones, after a rollover or a failed
    // write, append, so they cannot wipe records already written.
    truncate_first_open_ = false;
    stream_.open(filename_, how);
    // The size is read once per opening and then kept in step with the
    // writes, so a record costs no look at the file's status.
    std::error_code ec;
    const auto size = emptied ? 0 : std::filesystem::file_size(filename_, ec);
    // On an error file_size returns the largest possible value, which would make the file look
    // full; 0 is taken instead.
    size_ = ec ? 0 : size;
}

std::filesystem::path RotatingFileHandler::backup_name(int index) const {
    return filename_.string() + "." + std::to_string(index);
}

bool RotatingFileHandler::should_rollover(const std::string& line) {
    if (max_bytes_ == 0) return false;
    // size_ is valid only once the file has been opened, so a delayed or closed stream is opened
    // before the comparison. With a bound of 100 and 60 bytes in the file, a line of 40 rolls over
    // and one of 39 does not.
    if (!stream_.is_open()) open_stream();
    // An empty file gains nothing from a rollover (it would only push the
    // last backup out), so an oversized record goes into it as it is.
    return size_ > 0 && size_ + line.size() >= max_bytes_;
}

// Runs under emit's lock, so it closes the stream directly: close() would take the same mutex
// again.
void RotatingFileHandler::do_rollover() {
    if (stream_.is_open()) stream_.close();
    if (backup_count_ > 0) {
        std::error_code ec;
        // Goes from the oldest backup down so that no name is overwritten before it has moved on.
        // With three backups, .2 becomes .3 (replacing the old .3), .1 becomes .2, and then the
        // file itself becomes .1. With one backup the loop does not run.
        for (int i = backup_count_ - 1; i >= 1; --i) {
            auto src = backup_name(i);
            if (std::filesystem::exists(src, ec))
                std::filesystem::rename(src, backup_name(i + 1), ec);
        }
        // When this rename fails the file is simply reopened and grows on.
        std::filesystem::rename(filename_, backup_name(1), ec);
    }
    if (!delay_) open_stream();
}

// The lock covers the rollover test, the rollover and the write, so lines from several threads do
// not mix and size_ stays in step with the file. The newline is added before the test because it
// counts towards the size.
void RotatingFileHandler::emit(const Record& record) {
    std::string line = format_record(record);
    line += '\n';
    std::lock_guard lock(mutex_);
    if (should_rollover(line)) do_rollover();
    // Still closed here when a rollover with delay has just left it so.
    if (!stream_.is_open()) open_stream();
    if (!stream_.is_open()) return;
    stream_.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Hands each line to the system at once, so it is not lost in the stream's buffer if the
    // process ends abruptly, and a write error shows in the check below.
    stream_.flush();
    size_ += line.size();
    if (!stream_) {
        stream_.clear();
        stream_.close();  // reopened at the next record
    }
}

// Returns a copy, so the caller can go through it while other threads keep logging.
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

// Handlers are compared by pointer; adding the same one twice changes nothing, so a record is not
// written twice by it.
void Logger::add_handler(std::shared_ptr<Handler> handler) {
    std::lock_guard lock(mutex_);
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

// The level is tested first, so a refused record costs no copy of the message. The handler list is
// copied under the lock and used outside it: a slow write does not block other threads at this
// logger, and the copied pointers keep a handler alive that is removed meanwhile, though it may
// still receive this record.
void Logger::log(Level level, std::string_view message, const LogParams* extra, std::string trace) {
    std::vector<std::shared_ptr<Handler>> handlers;
    {
        std::lock_guard lock(mutex_);
        if (static_cast<int>(level) < static_cast<int>(level_)) return;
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

bool Logger::enabled_for(Level level) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(level) >= static_cast<int>(level_);
}

void Logger::debug(std::string_view m, const LogParams* e) { log(Level::DEBUG, m, e, {}); }
void Logger::info(std::string_view m, const LogParams* e) { log(Level::INFO, m, e, {}); }
void Logger::warning(std::string_view m, const LogParams* e) { log(Level::WARNING, m, e, {}); }
void Logger::error(std::string_view m, const LogParams* e) { log(Level::ERROR, m, e, {}); }
// Meant for a catch block, where the current exception's text becomes the record's trace: "disk
// full" gives a second line "Traceback: disk full". Outside one, or with an empty text, it is a
// plain error record.
void Logger::exception(std::string_view m, const LogParams* e) {
    std::string text = current_exception_text();
    log(Level::ERROR, m, e, text.empty() ? std::string() : "Traceback: " + text);
}

std::string current_exception_text() {
    auto ex = std::current_exception();
    if (!ex) return {};
    try {
        // An exception_ptr does not show its type, so the exception is thrown again to be caught
        // by type; one not derived from std::exception has no text to offer.
        std::rethrow_exception(ex);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Creates the logger at the first request for a name. Entries are never erased and each logger
// sits in its own allocation, so the returned reference stays valid as the map grows.
Logger& get_logger(const std::string& name) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<Logger>> registry;
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[name];
    if (!slot) slot = std::make_unique<Logger>(name);
    return *slot;
}

EnhancedRotatingFileHandler::EnhancedRotatingFileHandler(std::filesystem::path filename,
                                                         std::string mode, std::uint64_t max_bytes,
                                                         int backup_count,
                                                         std::optional<std::string> encoding,
                                                         bool delay, std::string when, int interval,
                                                         bool utc, Clock clock)
    : RotatingFileHandler(std::move(filename), max_bytes, backup_count, std::move(mode), delay),
      clock_(clock ? std::move(clock) : Clock([] { return std::int64_t{std::time(nullptr)}; })),
      utc_(utc),
      encoding_(std::move(encoding)) {
    // Upper-cased so that "h", "midnight" and "w0" are accepted too.
    for (char c : when) when_ += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::int64_t unit = 0;
    if (when_ == "S") {
        unit = 1;
    } else if (when_ == "M") {
        unit = 60;
    } else if (when_ == "H") {
        unit = 3600;
    } else if (when_ == "D" || when_ == "MIDNIGHT") {
        unit = 86400;
    } else if (when_.starts_with('W')) {
        if (when_.size() != 2 || when_[1] < '0' || when_[1] > '6') {
            throw std::invalid_argument("Invalid day specified for weekly rollover: " + when_);
        }
        // Counts from Monday: "W0" is Monday and "W6" Sunday, the numbering compute_rollover uses.
        day_of_week_ = when_[1] - '0';
        unit = 7 * 86400;
    } else {
        throw std::invalid_argument("Invalid rollover interval specified: " + when_);
    }
    if (interval < 1) throw std::invalid_argument("rollover interval must be at least 1");
    // "H" with an interval of 2 gives 7200 seconds.
    interval_ = unit * interval;
    // The first due time counts from construction, not from the age of a file that already exists.
    rollover_at_ = next_rollover_after(clock_());
}

std::int64_t EnhancedRotatingFileHandler::rollover_at() const { return rollover_at_; }

// A negative tm_isdst, meaning unknown, counts as not in force.
bool EnhancedRotatingFileHandler::dst_in_force(std::int64_t t) const {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm.tm_isdst > 0;
}

// Plain intervals end interval_ seconds after the given time. Daily and weekly ones end at a
// midnight instead, and interval_ plays no part: at 23:59:50 that is 10 seconds away, at exactly
// 00:00:00 a full 86400, so the result lies after the given time.
std::int64_t EnhancedRotatingFileHandler::compute_rollover(std::int64_t current_time) const {
    std::int64_t result = current_time + interval_;
    if (!is_daily_or_weekly()) return result;
    std::time_t tt = static_cast<std::time_t>(current_time);
    std::tm tm{};
    if (utc_) {
        gmtime_r(&tt, &tm);
    } else {
        localtime_r(&tt, &tm);
    }
    // Seconds left until the next midnight by the wall clock.
    std::int64_t r = 86400 - ((tm.tm_hour * 60 + tm.tm_min) * 60 + tm.tm_sec);
    result = current_time + r;
    if (when_.starts_with('W')) {
        // The next midnight starts the day after today; wait from there to
        // the start of the chosen day (a week when that is today).
        int tomorrow = (tm.tm_wday + 6 + 1) % 7;  // 0 = Monday
        // For "W0" on a Wednesday tomorrow is 3 (Thursday) and the wait 4 days, from Thursday's
        // midnight to Monday's. On a Monday tomorrow is 1 and the wait 6, which makes the full
        // week.
        int days_to_wait = (day_of_week_ - tomorrow + 7) % 7;
        result += std::int64_t{days_to_wait} * 86400;
    }
    return result;
}

bool EnhancedRotatingFileHandler::should_rollover(const std::string& line) {
    // Time is tested before size and without regard to it, so a due file is rolled over even when
    // it is empty.
    if (clock_() >= rollover_at_) return true;
    return RotatingFileHandler::should_rollover(line);
}

std::int64_t EnhancedRotatingFileHandler::next_rollover_after(std::int64_t current_time) const {
    const bool dst_now = dst_in_force(current_time);
    std::int64_t new_rollover_at = compute_rollover(current_time);
    while (new_rollover_at <= current_time) new_rollover_at += interval_;
    if (is_daily_or_weekly() && !utc_) {
        // The wall-clock midnight moves by the hour that a change of
        // daylight-saving time adds or takes away before it.
        if (dst_now != dst_in_force(new_rollover_at)) {
            // On the day the clock goes back, 86400 seconds from midnight reach only 23:00, so an
            // hour is added. On the day it goes forward they reach 01:00, so an hour is taken off.
            new_rollover_at += dst_now ? 3600 : -3600;
        }
    }
    return new_rollover_at;
}

void EnhancedRotatingFileHandler::do_rollover() {
    // Counted from now rather than from the missed due time, so a long pause costs one rollover:
    // with an hourly interval due at 3600 and the next record at 10000, the next is due at 13600.
    rollover_at_ = next_rollover_after(clock_());
    RotatingFileHandler::do_rollover();
}

LogParams log_params;

FileLogSetup::FileLogSetup(std::string logger_name, std::string file_name,
                           std::function<std::filesystem::path()> default_folder)
    : logger_name_(std::move(logger_name)),
      file_name_(std::move(file_name)),
      default_folder_(std::move(default_folder)) {}

// The caller holds mutex_. default_folder_ runs under that lock too, so it must not call back into
// this object.
void FileLogSetup::setup_locked(const std::optional<std::filesystem::path>& folder) {
    Logger& lg = get_logger(logger_name_);
    const std::string log_level = "Info";
    auto level = level_from_text(log_level);
    if (level) lg.set_level(*level);
    std::filesystem::path dir = folder ? *folder : default_folder_();
    // A folder named by the caller keeps its permissions if it already exists; the default one is
    // tightened each time.
    make_private_folder(dir, !folder);
    log_filename_ = dir / file_name_;
    // The backup of an earlier run is tightened too.
    const std::filesystem::path backup = log_filename_.string() + ".1";
    if (std::filesystem::exists(backup)) make_private_file(backup);
    auto handler = std::make_shared<RotatingFileHandler>(log_filename_, kMaxLogBytes, 1);
    if (level) handler->set_level(*level);
    // The old handler is removed only once the new one has been built, so if that throws the
    // logger keeps the one it had.
    if (fh_) lg.remove_handler(fh_);
    fh_ = handler;
    // A detachment outlasts later setups: the new handler is opened and returned by fh(), but not
    // attached.
    if (!detached_) lg.add_handler(fh_);
    // Set last, so that after a first setup that threw, the next call to logger() tries again.
    done_ = true;
}

void FileLogSetup::setup(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(mutex_);
    setup_locked(folder);
}

Logger& FileLogSetup::logger() {
    {
        std::lock_guard lock(mutex_);
        if (!done_) setup_locked(std::nullopt);
    }
    return get_logger(logger_name_);
}

std::shared_ptr<RotatingFileHandler> FileLogSetup::fh() {
    // Makes sure the setup has run. It comes before the lock because logger() takes the same
    // mutex.
    logger();
    std::lock_guard lock(mutex_);
    return fh_;
}

std::filesystem::path FileLogSetup::log_filename() {
    logger();
    std::lock_guard lock(mutex_);
    return log_filename_;
}

void FileLogSetup::detach_file_handler() {
    // Setup runs first even here, so the log file is created although its handler is then taken
    // off.
    logger();
    std::lock_guard lock(mutex_);
    detached_ = true;
    if (fh_) get_logger(logger_name_).remove_handler(fh_);
}

namespace {
FileLogSetup& app_logging() {
    // Built at the first call, which C++ makes safe between threads; the log file is not touched
    // until a function of the setup is called.
    static FileLogSetup setup("__logger__", "oc-desktop.log",
                              [] { return platform::app_folder(); });
    return setup;
}
}  // namespace

void setup(std::optional<std::filesystem::path> folder) { app_logging().setup(std::move(folder)); }
Logger& logger() { return app_logging().logger(); }
std::shared_ptr<RotatingFileHandler> fh() { return app_logging().fh(); }
std::filesystem::path log_filename() { return app_logging().log_filename(); }
void detach_file_handler() { app_logging().detach_file_handler(); }

}  // namespace orvacloud::logger
