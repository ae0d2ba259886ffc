// The object tree of the store: the mirror of the cloud tree and the
// download queue.
#pragma once

namespace orvacloud::local_store {}
