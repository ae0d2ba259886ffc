/*
 * Tells whether an item is hidden by the first character of its last path component, after
 * checking that the item exists.
 */
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/file_attributes.h"

namespace orvacloud::platform {

bool is_hidden(const std::string& path) {
    struct stat st {};
    // Examines a symbolic link itself, so a dangling link can still be tested.
    if (::lstat(path.c_str(), &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    }
    std::string::size_type end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    // For "/a/.b//" end is 5 and start 3, so the name is ".b". For "/" start equals end, and the
    // answer is false.
    std::string::size_type start = path.rfind('/', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return end > start && path[start] == '.';
}

}  // namespace orvacloud::platform
