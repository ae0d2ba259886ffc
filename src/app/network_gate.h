// The network gate with retry: probes the service's hosts off the UI
// thread; while they cannot be reached it shows "Network Error" on the
// message screen and tries again after the failure count times 5 s, and it
// closes the client at the ninth failure in a row.  Gates are kept by the
// name of their work: asking again for a work whose gate still waits
// replaces that work's callback instead of starting a second gate, and
// each work counts its own failures.
#pragma once

#include <functional>
#include <string>

namespace orvacloud::main {

// Failed checks in a row of the gate of `work`.
int network_fail_count(const std::string& work);
void set_network_fail_count(const std::string& work, int count);

// Runs `network_restore_callback` on the UI thread once the network is
// reachable.  UI thread.
void monitor_network_thread(const std::string& work,
                            std::function<void()> network_restore_callback);
// Whether the gate of `work` is waiting (probing or between retries).
bool network_gate_waiting(const std::string& work);

// Shows "Network Error" with "No internet available, Retrying in N secs".
void show_network_error(int seconds);

// Milliseconds per failure count between retries (5000; tests shorten it).
int network_retry_unit_ms();
void set_network_retry_unit_ms(int ms);

// The probe of the configured hosts (testNetworkHost3, testNetworkHost4,
// testNetworkTimeout).  Blocking: call it off the UI thread.
bool probe_network();
// Replaces the probe of the gates, which learns the work it probes for
// (tests; nullptr restores the configured hosts).
void set_network_probe(std::function<bool(const std::string& work)> probe);

// Forgets every gate (tests).
void reset_network_gates();

}  // namespace orvacloud::main
