// The stand-in of systems without an installer to run: it records the
// start instead of running the program.
#include <mutex>

#include "platform/installer.h"

namespace orvacloud::platform {

namespace {

// Guards the record and both switches below; each function here that touches them takes it.
std::mutex g_starts_mutex;
std::vector<std::vector<std::string>> g_starts;
bool g_refuse = false;
bool g_stand_in = false;

}  // namespace

bool start_installer(const std::filesystem::path& program, const std::vector<std::string>& args,
                     std::string& error) {
    std::error_code ec;
    // With `ec` a missing or unreadable path gives false instead of throwing. This test comes
    // before the refusal switch, so a missing file gets its own message even while refusals are
    // on.
    if (!std::filesystem::is_regular_file(program, ec)) {
        error = "the installer is not a file: " + program.string();
        return false;
    }
    std::lock_guard lock(g_starts_mutex);
    if (g_refuse) {
        error = "the installer could not be started";
        return false;
    }
    std::vector<std::string> start{program.string()};
    start.insert(start.end(), args.begin(), args.end());
    g_starts.push_back(std::move(start));
    return true;
}

bool installers_run_here() {
    std::lock_guard lock(g_starts_mutex);
    return g_stand_in;
}

void use_installer_stand_in(bool on) {
    std::lock_guard lock(g_starts_mutex);
    g_stand_in = on;
}

std::vector<std::vector<std::string>> recorded_installer_starts() {
    std::lock_guard lock(g_starts_mutex);
    return g_starts;
}

// Empties the record only; both switches keep their values.
void clear_recorded_installer_starts() {
    std::lock_guard lock(g_starts_mutex);
    g_starts.clear();
}

void refuse_installer_starts(bool refuse) {
    std::lock_guard lock(g_starts_mutex);
    g_refuse = refuse;
}

}  // namespace orvacloud::platform
