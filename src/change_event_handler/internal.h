// What the parts of the change processor share: the values of one run and
// of one pass, the queue hand-overs, lookups that fail loudly, and the tray
// activity row.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/common.h"
#include "base/json.h"
#include "http_calls/http_calls.h"

namespace orvacloud::watcher {
class SeenFolders;
}

namespace orvacloud::change_event_handler::detail {

// Values fixed for one run of the worker.
struct Run {
    std::string user_id;
    std::string first_name;
    std::mutex* mutex = nullptr;
    std::string user_folder;
    bool is_selective_sync = false;
    bool sync_root_files = false;
};

// The head row and what is derived from it.  Branches may rewrite
// `event_id`, `src_path` and `dest_path`.
struct Pass {
    std::int64_t nms_id = 0;
    std::int64_t event_id = 0;
    bool is_dir = false;
    std::string src_path;
    std::optional<std::string> dest_path;
    // Set when the pass sent the row to the tail of the queue.
    mutable bool requeued = false;

    std::string nms_obj_key() const { return "nms_" + std::to_string(nms_id); }
    std::string src_folder() const;
    std::string src_name() const;
    // Throws when the row has no destination.
    const std::string& dest() const;
    std::string dest_folder() const;
    std::string dest_name() const;
    // "{nms_id}::{event_id}::{src_path}" and the same with "::{dest_path}".
    std::string prefix() const;
    std::string prefix4() const;
};

// How a pass ends.
enum class Flow {
    next,     // take the next head row
    go_on,    // (gate) continue with the dispatch
    end_run,  // end the worker
};

// A lookup of the store that could not answer; ends the pass as an error.
class StoreFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- lookups ----

// The active record (empty object when none); throws StoreFailure.
Json record_at(bool is_dir, const std::string& folder, const std::string& name);
// The record of the folder `folder_path` (looked up by its parent and name).
Json folder_record(const std::string& folder_path);
bool is_deleted(bool is_dir, const std::string& folder, const std::string& name);
bool create_queued(const std::string& src_path);
bool upload_queued(const std::string& src_path);
// Whether a newer version of a file is recorded and its download waits.
bool download_waiting(const std::string& object_key);
// Whether the download of a newer version recorded for a file was given up
// after failed tries (a later run brings the version the service has then).
bool download_given_up(const std::string& object_key);
// The same for any file in the folder `folder_key`, at any depth.
bool download_waiting_below(const std::string& folder_key);
// Whether a queued move, still waiting (for the folder it goes into),
// takes a recorded item to `p.src_path`: the item this event is about is
// not recorded there until that move is done.
bool arrives_by_queued_move(const Pass& p);
// A recorded file moved away and back before the change processor took the
// move: the watcher still holds it at the place it was moved to, and its
// next report of the file starts there.  Notes that place for the file's
// object, with the device and number the watcher holds there; taking the
// note uses it up (see queue_moves_back_unreported for a note no report
// takes).
void note_moved_back(const std::string& watcher_path, const std::string& object_key,
                     std::uint64_t dev, std::uint64_t ino);
std::optional<std::string> take_moved_back(const std::string& watcher_path);
// The recorded place of the file noted so at `place`, when that very file
// stands at `place` again while nothing stands at its recorded place (the
// user moved it there once more before the watcher looked; saved on the
// way through a temporary file, it stands there under another number while
// the watcher still holds the noted one); the note is then spent.
std::optional<std::string> take_moved_back_again(const std::string& user_id,
                                                 const std::string& place);
// The recorded files noted so at places below `folder`, their notes spent.
std::vector<std::string> take_moved_back_below(const std::string& folder);
// A folder the watcher reports moved from `from` to `to`: its next report of
// a file in it starts at the new place, and so do the notes below it.
void carry_moved_back_below(const std::string& from, const std::string& to);
// The creations of new files parked below the folder `from` (each gone
// from where the watcher saw it) follow the folder's move to `to`: the
// watcher's next look reports such a file under the new name, if at all.
void carry_parked_creations_below(const std::string& from, const std::string& to);
// Whether a record marks the object as part of the selection.
bool selected(const Json& record);
// Text of a record's key ("" when missing or null).
std::string text_of(const Json& record, const char* key);

// ---- the head row ----
// Each writes its rows and deletes the head row in one transaction, and
// throws StoreFailure (nothing changed) when that fails.

// Deletes the head row.
Flow drop(const Pass& p);
// A copy of the event (as the pass holds it now) at the tail.
Flow requeue(const Pass& p);
// Parks the event under `key`.
Flow park(const Pass& p, const std::string& key);
// Whether a change the service was sent should be sent again as it is: no
// answer came (the connection failed or dropped, the answer was cut off),
// or the service answered that it could not serve it now (5xx).
bool service_unavailable(const std::optional<http_calls::HttpResponse>& answer);
// The change stays at the head of the queue and the run ends: what was
// queued after it still comes after it (a removal behind the move that
// names the file, the changes inside a folder behind its creation), and
// the next run tries it first.  (Sent to the tail, it would come after
// them, and a failure read as the row's own would park it.)
Flow keep_for_next_run(const Pass& p, const std::string& what);
// A folder gone from where it was made, whose creation was sent before
// and met no answer: when the service made it, it is recorded there
// (`recorded`), for the changes queued behind (its removal, its move) to
// take it as they would any recorded folder; else it would stay on the
// service, and come down again.  `unknown` when the look at the service
// failed and the creation may wait at the head of the queue for the next
// run.
enum class UnansweredCreation { recorded, not_made, unknown };
UnansweredCreation recorded_unanswered_creation(const Run& run, const Pass& p);
// Hands an event to the upload worker.
Flow hand_to_upload(const Pass& p, std::int64_t event_id, bool is_dir, const std::string& src_path,
                    const std::optional<std::string>& dest_path);
// A file the service does not have, reported moved: it goes up from its
// new place.  Its creation parked at the old place (gone from where the
// watcher saw it) waited for this report, and goes.
Flow hand_moved_creation_to_upload(const Pass& p, const std::string& dest);
// Deletes the head row, the removal of a file the service does not have,
// with the creation parked at its place.
Flow drop_removal_of_new_file(const Pass& p);
// Queues created events, in order, then deletes the head row.
struct NewEvent {
    std::int64_t event_id;
    bool is_dir;
    std::string src_path;
    std::optional<std::string> dest_path;
};
Flow queue_then_drop(const Pass& p, const std::vector<NewEvent>& events);

// Created events for a folder and everything below it: the folder, the
// files directly in it, then each subfolder the same way.  Links are not
// followed and get no rows; a folder that cannot be listed adds nothing.
// A folder below it that a queued move brought there from a folder the
// service has is left to that move.  Given the watcher's `seen`, an item
// below the folder that the watcher has not seen at its place is left to
// the watcher's next report: moved there since its last look (a recorded
// item, whose move it reports next) or made there since (its creation
// comes next).  Created now, a recorded item would stand twice on the
// service.
std::vector<NewEvent> tree_creates(const std::string& user_folder, const std::string& folder_path,
                                   watcher::SeenFolders* seen = nullptr);
// The creations of what lies below the recorded folder `folder_path` (of
// object `folder_key`) on disk with no record of the service's: made here
// after the watcher reported it and before the folder's move or rename,
// its own creation found its folder gone from the old place and was
// dropped.  An item the watcher of `user_id` has not seen at its place is
// left to the watcher's next report.
std::vector<NewEvent> unrecorded_below(const Run& run, const std::string& folder_path,
                                       const std::string& folder_key);

// ---- tray ----

// Adds one activity row under the sync engine's lock: `name` as its text,
// the shortened name of `folder` after `status_prefix`, the glyph of
// `icon_name` for `glyph_type`.  `extra` runs inside the locked section.
// Errors are swallowed.
void add_activity_row(const Run& run, const Pass& p, const std::string& name,
                      const std::string& icon_name, const std::string& folder,
                      const std::string& glyph_type, const std::string& status_prefix,
                      const std::function<void()>& extra = {});

// ---- disk ----

// Whether `path` lies below `folder` (whole components, not the folder itself).
bool below(const std::string& path, const std::string& folder);

bool exists(const std::string& path);
// Whether an item stands at `path` (a link counts, and is never followed),
// reached from the sync folder `root` without a link on the way: what seems
// to lie in a folder swapped for a link is not there.  Outside `root`, as
// exists().
bool stands(const std::string& root, const std::string& path);
// Whether a folder stands at `path`, reached from the sync folder without a
// link on the way (a folder swapped for a link is gone, and so is what
// seems to lie in it); outside the sync folder, a folder that is not a link.
bool folder_stands(const Run& run, const std::string& path);
// Asks about root files that cannot be uploaded (the installed alert).
void finder_alert(const std::string& user_folder);
// Waits `seconds` through the installed wait.
void pause_for(double seconds);
// `name` in `folder` when nothing is there yet, else the first free
// "name (n)" (files: before the extension).
std::string free_path(const std::string& folder, const std::string& name, bool is_dir);
// Renames without ever replacing what is at `to`; logs and returns false
// when the rename fails.
bool rename_in_place(const std::string& from, const std::string& to);
// The safe name with a stand-in for a name of nothing but dots.
std::string repaired_name(const std::string& name);

// ---- branches ----

Flow gate(const Run& run, Pass& p);
Flow move_into_selection(const Run& run, Pass& p);
Flow file_branch(const Run& run, Pass& p);
Flow folder_branch(const Run& run, Pass& p);
Flow pending_upload(const Run& run, Pass& p);
// Whether the file at `path` holds what `record` records (size and content,
// read without following a link below the sync folder).
bool stands_as_recorded(const Run& run, const std::string& path, const Json& record);
Flow trash_branch(const Run& run, Pass& p);
Flow move_branch(const Run& run, Pass& p);
Flow direct_upload(const Run& run, Pass& p);

// The sync root of the user: the folder that holds it joined with the
// user's sync folder name.
std::string user_folder_of(const std::string& user_id);

}  // namespace orvacloud::change_event_handler::detail
