// File attributes the watcher tests.
#pragma once

#include <string>

namespace orvacloud::platform {

// Whether the item at `path` is hidden.  Windows: the FILE_ATTRIBUTE_HIDDEN
// bit of GetFileAttributesW.  Elsewhere (the stand-in of the Windows branch)
// the convention of the system: a name that starts with ".".  Throws
// std::system_error when the item cannot be read (for one, it no longer
// exists).
bool is_hidden(const std::string& path);

}  // namespace orvacloud::platform
