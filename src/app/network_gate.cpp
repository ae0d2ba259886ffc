/*
 * Holds back named pieces of work until a network probe succeeds. monitor_network_thread stores
 * the callback and starts a chain: run_gate probes in the background, then on_probe either runs
 * the callback or shows the error and schedules the next run_gate after a longer wait. When the
 * retries are used up the client exits. The gates belong to the UI thread and have no lock, while
 * the replaceable probe is read by background work and has its own mutex.
 */
#include "app/network_gate.h"

#include <QTimer>
#include <atomic>
#include <map>
#include <mutex>

#include "app/app.h"
#include "app/lifecycle.h"
#include "base/logger.h"
#include "initialize/initialize.h"
#include "shared_state/config.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/ui_utils.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

// The probe the gates use (the configured hosts unless a test replaced it).
bool gate_probe(const std::string& work);

namespace {

// One gate per work; touched on the UI thread only.
struct Gate {
    int fail_count = 0;
    // True from the start of a chain until it succeeds, gives up or finds no application object,
    // the waits between probes included. It keeps a work from having two chains.
    bool waiting = false;
    std::function<void()> callback;
};
std::map<std::string, Gate>& gates() {
    static std::map<std::string, Gate> g;
    return g;
}

// Length of one wait step; atomic, so it can be changed from another thread. The popup counts 5
// seconds per step whatever this value is.
std::atomic<int> g_unit_ms{5000};
std::mutex g_probe_mutex;
std::function<bool(const std::string&)> g_probe;

void set_popup_text(const std::string& id, const std::string& text) {
    if (auto* root = running_root()) {
        if (auto* popup = root->get_screen("popup")) {
            utils_ui::set_widget_attribute(popup->widget(id), "text", text);
        }
    }
}

void run_gate(const std::string& work);

void on_probe(const std::string& work, bool reachable) {
    auto& log = logger::logger();
    auto* root = running_root();
    Gate& gate = gates()[work];
    if (reachable) {
        // The gate is released before the callback runs, so a callback that asks for the same work
        // again starts a new chain instead of being taken as already waiting.
        gate.waiting = false;
        auto callback = std::move(gate.callback);
        // A moved-from std::function has an unspecified value, so it is emptied explicitly.
        gate.callback = nullptr;
        log.info("Network connectivity restored, calling " + work);
        if (callback) callback();
        // Checked after the callback: if that has already opened another screen, "popup" is no
        // longer current and the user is not pulled back.
        if (root != nullptr && !root->transition().screen_out.empty() &&
            root->current() == "popup") {
            root->push(root->transition().screen_out);
        }
        log.info("End monitor_network_thread");
        return;
    }
    log.info("network_fail_count = " + std::to_string(gate.fail_count));
    if (root != nullptr) root->push("popup");
    set_popup_text("popup_title", "Network Error");
    // From a count of 0, eight failures each schedule a retry, with waits of 5, 10 and so on up to
    // 40 s, 180 s together; the ninth failure ends the client.
    if (gate.fail_count >= 8) {
        gate.fail_count = 0;
        gate.waiting = false;
        log.info("Exit app as network in not reachable");
        set_popup_text("popup_text", "No internet available, Closing app");
        // Two fifths of a step, 2000 ms by default, leaves the closing message readable.
        // Multiplying before dividing keeps the integer result exact.
        QTimer::singleShot(2 * network_retry_unit_ms() / 5, OrvaCloud::running(),
                           [] { exit_app(); });
        return;
    }
    const int count = ++gate.fail_count;
    set_popup_text("popup_text",
                   "No internet available, Retrying in " + std::to_string(count * 5) + " secs");
    // The work name is captured by value because the caller's string may be gone when the timer
    // fires. With the application object as context, its destruction cancels the retry.
    QTimer::singleShot(count * network_retry_unit_ms(), OrvaCloud::running(),
                       [work] { run_gate(work); });
}

void run_gate(const std::string& work) {
    auto* app = OrvaCloud::running();
    // Without an application object the chain ends here; clearing the mark lets a later call start
    // again.
    if (app == nullptr) {
        gates()[work].waiting = false;
        return;
    }
    auto& log = logger::logger();
    log.info("Start monitor_network_thread");
    log.info("testNetworkHost = " + initialize::config_text("testNetworkHost3").value_or("None"));
    log.info("testNetworkHost2 = " + initialize::config_text("testNetworkHost4").value_or("None"));
    run_in_background<bool>(
        app, [work] { return gate_probe(work); },
        [work](bool reachable) { on_probe(work, reachable); });
}

}  // namespace

int network_fail_count(const std::string& work) {
    // Looks up with find, since operator[] would create a gate just by asking.
    auto it = gates().find(work);
    return it == gates().end() ? 0 : it->second.fail_count;
}

void set_network_fail_count(const std::string& work, int count) {
    gates()[work].fail_count = count;
}

bool network_gate_waiting(const std::string& work) {
    auto it = gates().find(work);
    return it != gates().end() && it->second.waiting;
}

int network_retry_unit_ms() { return g_unit_ms; }
void set_network_retry_unit_ms(int ms) { g_unit_ms = ms; }

bool gate_probe(const std::string& work) {
    std::function<bool(const std::string&)> probe;
    {
        // The lock covers only the copy. A probe can take as long as the network timeout, and
        // set_network_probe should not wait for it.
        std::lock_guard lock(g_probe_mutex);
        probe = g_probe;
    }
    return probe ? probe(work) : probe_network();
}

bool probe_network() {
    return initialize::monitor_network_connectivity(
        initialize::config_text("testNetworkHost3"), initialize::config_text("testNetworkHost4"),
        initialize::config_number("testNetworkTimeout"));
}

void set_network_probe(std::function<bool(const std::string&)> probe) {
    std::lock_guard lock(g_probe_mutex);
    g_probe = std::move(probe);
}

void reset_network_gates() { gates().clear(); }

// Only shows the notice: it starts no probe or timer, and the seconds are displayed as given.
void show_network_error(int seconds) {
    auto* root = running_root();
    if (root == nullptr) return;
    root->push("popup");
    set_popup_text("popup_title", "Network Error");
    set_popup_text("popup_text",
                   "No internet available, Retrying in " + std::to_string(seconds) + " secs");
}

void monitor_network_thread(const std::string& work,
                            std::function<void()> network_restore_callback) {
    Gate& gate = gates()[work];
    gate.callback = std::move(network_restore_callback);
    if (gate.waiting) {
        // The waiting gate runs the newest callback; no second chain.
        logger::logger().info("The network gate of " + work + " is already waiting");
        return;
    }
    // Set before run_gate, which clears it again when no application object runs.
    gate.waiting = true;
    run_gate(work);
}

}  // namespace orvacloud::main
