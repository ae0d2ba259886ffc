// Systems without a notifier of their own here (Windows and macOS are not
// built from this tree): no notifier, so the observer polls every watched
// folder.  A Windows build would watch each root with ReadDirectoryChangesW
// (recursive, one overlapped read per root, FILE_NOTIFY_CHANGE_FILE_NAME |
// DIR_NAME | SIZE | LAST_WRITE | ATTRIBUTES) and report each record's folder
// and name; a macOS build would open one FSEvents stream per root with
// kFSEventStreamCreateFlagFileEvents and report each event's folder and name.
#include "platform/fs_notify.h"

namespace orvacloud::platform {

std::unique_ptr<FsNotifier> make_fs_notifier() { return nullptr; }

bool notifications_reliable(const std::string&) { return true; }

}  // namespace orvacloud::platform
