/*
 * Routes requests such as process exit, sign-out and the re-sync comparison to a replaceable hook,
 * or to a default when none is installed. The hooks sit in one shared struct guarded by one mutex.
 * Each request copies its hook under the lock and calls the copy after releasing it. Installing an
 * empty function brings the default back.
 */
#include "app/lifecycle.h"

#include <cstdlib>
#include <mutex>

#include "base/logger.h"
#include "command_server/command_server.h"
#include "initialize/initialize.h"
#include "lifecycle/logout.h"
#include "lifecycle/resync.h"
#include "lifecycle/shutdown.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "ui/bridge/ui_thread.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

namespace {

// Kept together so that assigning a fresh Seams resets everything at once, the clean-up flag to
// false included.
struct Seams {
    std::function<void()> exit;
    std::function<void(int)> end;
    bool clean_up = false;
    std::function<void()> logout;
    std::function<void()> splash;
    std::function<void(root::Root*)> context_menu;
    std::function<ResyncDelta(const std::string&, const std::string&)> delta;
};

std::mutex g_mutex;
// Callers hold g_mutex while they use the returned reference.
Seams& seams() {
    static Seams s;
    return s;
}

// Returns a copy, so the hook runs without the lock. The mutex is not recursive: a hook that
// called a setter or another request with the lock held would deadlock.
template <typename F>
F take(F Seams::*member) {
    std::lock_guard lock(g_mutex);
    return seams().*member;
}

}  // namespace

void exit_app() {
    if (auto handler = take(&Seams::exit)) {
        handler();
        return;
    }
    // Copied out for the same reason: the shutdown must not run with the lock held.
    bool clean_up = false;
    {
        std::lock_guard lock(g_mutex);
        clean_up = seams().clean_up;
    }
    // The process ends by a signal that runs no destructor: the command
    // server's socket goes first.
    command_server::stop_context_menu_server();
    lifecycle::exit_client(clean_up);
}

void set_exit_handler(std::function<void()> handler) {
    std::lock_guard lock(g_mutex);
    seams().exit = std::move(handler);
}

void set_clean_up_on_exit(bool clean_up) {
    std::lock_guard lock(g_mutex);
    seams().clean_up = clean_up;
}

void end_process(int code) {
    if (auto fn = take(&Seams::end)) {
        fn(code);
        return;
    }
    std::exit(code);
}

void set_end_process(std::function<void(int)> fn) {
    std::lock_guard lock(g_mutex);
    seams().end = std::move(fn);
}

void request_logout() {
    if (auto handler = take(&Seams::logout)) {
        handler();
        return;
    }
    run_on_ui([] {
        logger::logger().info("Signed out after a refused token refresh", &log_params);
        // The root is looked up when the task runs, not when it is queued, because it may be gone
        // by then.
        if (auto* r = running_root()) r->push("login");
    });
}

void set_logout_handler(std::function<void()> handler) {
    std::lock_guard lock(g_mutex);
    seams().logout = std::move(handler);
}

void splash_close() {
    if (auto fn = take(&Seams::splash)) fn();
}

void set_splash_close(std::function<void()> fn) {
    std::lock_guard lock(g_mutex);
    seams().splash = std::move(fn);
}

void start_context_menu_server(root::Root* root) {
    if (auto fn = take(&Seams::context_menu)) fn(root);
}

void set_context_menu_server(std::function<void(root::Root*)> fn) {
    std::lock_guard lock(g_mutex);
    seams().context_menu = std::move(fn);
}

ResyncDelta get_delta_for_resync(const std::string& user_id, const std::string& root_folder) {
    if (auto fn = take(&Seams::delta)) return fn(user_id, root_folder);
    ResyncDelta out;
    auto d = lifecycle::get_delta_for_resync(user_id, root_folder);
    if (!d) {
        // The lists stay empty on failure, so empty() alone would look like a folder in step;
        // callers need to check failed first.
        out.failed = true;
        return out;
    }
    // Converts the engine's result into JSON: files become objects from path to size, folders
    // become arrays.
    for (const auto& [path, size] : d->dwn_data) out.dwn_data[path] = size;
    for (const auto& [path, size] : d->upl_data) out.upl_data[path] = size;
    for (const auto& f : d->dwn_folders) out.dwn_folders.push_back(f);
    for (const auto& f : d->upl_folders) out.upl_folders.push_back(f);
    return out;
}

void set_delta_for_resync(std::function<ResyncDelta(const std::string&, const std::string&)> fn) {
    std::lock_guard lock(g_mutex);
    seams().delta = std::move(fn);
}

void reset_lifecycle_seams() {
    std::lock_guard lock(g_mutex);
    seams() = Seams{};
}

}  // namespace orvacloud::main
