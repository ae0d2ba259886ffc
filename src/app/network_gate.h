// The network gate with retry: probes the service's hosts off the UI
// thread; while they cannot be reached it shows "Network Error" on the
// message screen and tries again after the failure count times 5 s.
#pragma once

#include <functional>

namespace orvacloud::main {

// Consecutive failed checks of the gate.
int network_fail_count();
void set_network_fail_count(int count);

// Runs `network_restore_callback` on the UI thread once the network is
// reachable; exits the client after the 8th failed retry.  UI thread.
void monitor_network_thread(std::function<void()> network_restore_callback);

// Shows "Network Error" with "No internet available, Retrying in N secs".
void show_network_error(int seconds);

// Milliseconds per failure count between retries (5000; tests shorten it).
int network_retry_unit_ms();
void set_network_retry_unit_ms(int ms);

// The probe of the configured hosts (testNetworkHost3, testNetworkHost4,
// testNetworkTimeout).  Blocking: call it off the UI thread.
bool probe_network();

}  // namespace orvacloud::main
