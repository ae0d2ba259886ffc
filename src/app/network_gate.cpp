#include "app/network_gate.h"

#include <QTimer>
#include <atomic>

#include "app/app.h"
#include "app/lifecycle.h"
#include "base/logger.h"
#include "initialize/initialize.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/ui_utils.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

namespace {

std::atomic<int> g_fail_count{0};
std::atomic<int> g_unit_ms{5000};

void set_popup_text(const std::string& id, const std::string& text) {
    if (auto* root = running_root()) {
        if (auto* popup = root->get_screen("popup")) {
            utils_ui::set_widget_attribute(popup->widget(id), "text", text);
        }
    }
}

}  // namespace

int network_fail_count() { return g_fail_count; }
void set_network_fail_count(int count) { g_fail_count = count; }
int network_retry_unit_ms() { return g_unit_ms; }
void set_network_retry_unit_ms(int ms) { g_unit_ms = ms; }

bool probe_network() {
    return initialize::monitor_network_connectivity(
        initialize::config_text("testNetworkHost3"), initialize::config_text("testNetworkHost4"),
        initialize::config_number("testNetworkTimeout"));
}

void show_network_error(int seconds) {
    auto* root = running_root();
    if (root == nullptr) return;
    root->push("popup");
    set_popup_text("popup_title", "Network Error");
    set_popup_text("popup_text",
                   "No internet available, Retrying in " + std::to_string(seconds) + " secs");
}

void monitor_network_thread(std::function<void()> network_restore_callback) {
    auto* app = OrvaCloud::running();
    if (app == nullptr) return;
    auto& log = logger::logger();
    log.info("Start monitor_network_thread", &log_params);
    run_in_background<bool>(
        app, [] { return probe_network(); },
        [network_restore_callback](bool reachable) {
            auto& log = logger::logger();
            auto* root = running_root();
            if (reachable) {
                log.info("Network connectivity restored, calling the restore step", &log_params);
                if (network_restore_callback) network_restore_callback();
                if (root != nullptr && !root->transition().screen_out.empty() &&
                    root->current() == "popup") {
                    root->push(root->transition().screen_out);
                }
                log.info("End monitor_network_thread", &log_params);
                return;
            }
            if (root != nullptr) root->push("popup");
            set_popup_text("popup_title", "Network Error");
            if (g_fail_count >= 8) {
                g_fail_count = 0;
                log.info("Exit app as network in not reachable", &log_params);
                set_popup_text("popup_text", "No internet available, Closing app");
                QTimer::singleShot(2000, OrvaCloud::running(), [] { exit_app(); });
                return;
            }
            const int count = ++g_fail_count;
            log.info("network_fail_count = " + std::to_string(count), &log_params);
            set_popup_text("popup_text", "No internet available, Retrying in " +
                                             std::to_string(count * 5) + " secs");
            QTimer::singleShot(
                count * network_retry_unit_ms(), OrvaCloud::running(),
                [network_restore_callback] { monitor_network_thread(network_restore_callback); });
        });
}

}  // namespace orvacloud::main
