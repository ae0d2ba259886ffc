// Hands the upload and backup workers to the supervisor: fills their
// entries of the sync engine's worker table.  The application calls
// register_queue_workers() once at start and clear_queue_workers() when it
// goes away.
#pragma once

namespace orvacloud::queue_workers {

void register_queue_workers();
void clear_queue_workers();

}  // namespace orvacloud::queue_workers
