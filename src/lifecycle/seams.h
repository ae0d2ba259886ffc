// The slots through which a module of the core reaches code above it, and
// the one place that fills the slots the core serves itself.
//
// Slots that break a real dependency (an empty one is logged as an error
// when it is used):
//   slot                                      filled by             with
//   sync_engine::set_after_init_failed        install_core_seams    lifecycle::after_init_failed
//   sync_engine::set_process_upload_events,   the application       the queue workers
//     set_process_backup_events               (queue_workers)
//   login::set_sign_out_hooks                 the application       lifecycle::logout (refresh)
//   lifecycle::set_lifecycle_hooks            the application       its notification queue,
//                                                                   screens, shell entries
//   utils::set_disk_full_alert                the application       the disk-full flow
//   share::set_screen_hooks                   the application       the current screen, the
//                                                                   share screens, the file manager
//   http_calls::set_network_check             the start-up          the network probe
//   database::DesktopDB::set_damaged_file_handler
//                                             the start-up          the restore from the backup
//
// Slots with a working default that tests replace: sync_engine's
// set_fault_handler, set_process_nms_events, set_delta_hooks,
// set_guard_free_space and set_disk_fault; change_event_handler's
// set_sleep and set_finder_alert; upload's set_clock, download's
// set_transfer_timeouts and set_free_space_query, http_calls' set_timeouts,
// the upload workers' set_retry_delay, initialize's set_exit_function and
// platform's set_hardware_query_override.
#pragma once

#include <chrono>

namespace orvacloud::lifecycle {

// Fills the slots above whose filler is the core itself; the application
// calls it once at start.  clear_core_seams empties them again (tests,
// the application's end).
// `init_error_shown`: how long the first listing's failure shows before
// the client ends.
void install_core_seams(std::chrono::milliseconds init_error_shown = std::chrono::seconds(3));
void clear_core_seams();

}  // namespace orvacloud::lifecycle
