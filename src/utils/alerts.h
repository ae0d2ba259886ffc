// What the core shows the user outside its screens: desktop notifications
// and the upload alert, reached through the UI bridge.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvacloud::utils {

// A desktop notification: "OrvaCloud" and an empty text by default, shown
// for `timeout` seconds with the icon `icon_code` (64 information, 48
// warning, 16 error).  Never fails towards the caller: a failure prints
// "Exception occurred while sending notification" to the standard output.
void orvacloud_notification(const std::string& title = "OrvaCloud", const std::string& message = "",
                            int timeout = 4, int icon_code = 64);

// The service refused an upload because the user's storage is full: every
// upload is held back (`suspend_upload`) and the user hears of it once per
// hold, in a desktop notification, however many uploads meet the refusal.
// The hold ends when the delta run finds room again and clears the flag.
void hold_uploads_for_full_storage();
// The same hold, for an upload the user is waiting on (a file saved in
// place, sent at once by the change processor): the user hears of every
// such refusal, also within a hold.
void hold_uploads_and_tell_of_full_storage();

// An item (file or folder, by its full path) that can never sync because of
// `reason`: the user is told once per item in a desktop notification that
// names it; later calls for the same item say nothing.  Returns whether it
// told now.
bool tell_cannot_sync(const std::string& item_path, const std::string& reason);
// Whether the service's `name` of the item at `item_path` (the local path it
// would take) is longer than the file system takes (kMaxNameBytes).  Such
// an item is never placed: the first call for it logs it and tells the
// user, as tell_cannot_sync does; later calls say nothing.
bool tell_if_name_too_long(const std::string& item_path, std::string_view name);
// Whether some name along the local path `item_path` (the item's own or a
// folder's above it) is longer than the file system takes.  The first such
// name is told of as tell_if_name_too_long does: a folder's name once for
// all it holds.
bool tell_if_any_name_too_long(const std::string& item_path);
// Whether the local path `item_path` is longer than `max_chars` characters.
// The shortest part of it that is (the item itself, or the folder above it
// that first is) is logged and told of once, as tell_cannot_sync does.
bool tell_if_path_too_long(const std::string& item_path, std::size_t max_chars);

inline constexpr const char* kUploadAlertTitle = "\xE2\x9A\xA0\xEF\xB8\x8F Unable to Upload Files";
extern const char* const kUploadAlertText;

// The upload alert: a file in the root of the sync folder cannot be
// uploaded while the root's own files are not selected.  Queued to the UI
// thread; returns at once.  Shown at most once an hour after the user
// accepted it (a refusal does not count); accepting pauses syncing while
// the folder picker opens, brought to the front.  Pending downloads stay:
// the folder picker clears them when the user confirms a new selection.
void show_finder_alert(const std::string& user_folder);

// Seconds since the epoch of the last accepted upload alert (0 before the
// first); tests set it and replace the clock.
double last_upload_alert();
void set_last_upload_alert(double seconds);
void set_alert_clock(std::function<double()> now);

}  // namespace orvacloud::utils
