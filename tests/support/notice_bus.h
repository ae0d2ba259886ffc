// A private session bus (Debian's dbus-daemon) in a test's folder, with a
// desktop notification service of our own on it that records what it is
// sent.  The bus's socket is FOLDER/bus, where a client finds it through
// XDG_RUNTIME_DIR=FOLDER as well as through address().
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvacloud::testing {

class NoticeBus {
public:
    struct Notice {
        std::string app_name, icon, title, body;
    };

    // `with_service`: a notification service owns its name on the bus.
    NoticeBus(const std::filesystem::path& folder, bool with_service);

    // Whether the bus's tests can run in this build: under ThreadSanitizer
    // they cannot, as GLib's bus threads hand memory over under GLib's own
    // locks, which wait on futexes ThreadSanitizer does not see, so every
    // hand-over shows as a race inside GLib.  The client's side of a
    // notification is one call on one thread.
    static bool usable_here() {
#if defined(__SANITIZE_THREAD__)
        return false;
#else
        return true;
#endif
    }
    static constexpr const char* kNotUsableHere =
        "GLib's bus threads lock with futexes ThreadSanitizer cannot see";
    ~NoticeBus();
    NoticeBus(const NoticeBus&) = delete;
    NoticeBus& operator=(const NoticeBus&) = delete;

    // False (with the reason in error()) when the bus or the service did not
    // come up.
    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::string address() const;

    // Waits (at most about 20 s) until `count` notices have arrived, then
    // returns every notice received so far.
    std::vector<Notice> wait_for(std::size_t count);
    std::vector<Notice> received();

    // Public for the bus's callbacks.
    void record(Notice notice);

private:
    void serve();

    std::filesystem::path folder_;
    pid_t daemon_ = -1;
    std::string error_;
    std::thread service_;
    void* loop_ = nullptr;  // the service thread's GMainLoop
    std::mutex mutex_;
    std::condition_variable changed_;
    bool service_up_ = false;
    std::vector<Notice> notices_;
};

}  // namespace orvacloud::testing
