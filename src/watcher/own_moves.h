// Files the client moves itself in the sync folder, following a move or a
// rename made on the service.  The watcher reports such a move like any
// other, possibly long after it (at its next pass, or after a later delta
// run recorded newer content of the file): noted here, its echo is no
// change of the user's.  A change of the file's content made here still
// comes as an event of its own.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvacloud::watcher {

// Notes that the client moved the file `from` to `to`.
void note_own_move(const std::string& from, const std::string& to);
// Whether the move of the file `from` to `to` is one the client noted;
// the note is used up.
bool take_own_move(const std::string& from, const std::string& to);
// The place the client noted moving the file `from` to, if any; the note
// is used up.
std::optional<std::string> take_own_move_from(const std::string& from);
// The noted moves of files from below the folder `folder`; those notes are
// used up.
std::vector<std::pair<std::string, std::string>> take_own_moves_below(const std::string& folder);
// Notes that the client removed the file at `path` itself: the version
// before a newer one recorded from the service, taken off to make way for
// its download.  Its echo is no deletion made here.
void note_own_removal(const std::string& path);
// Whether the removal of the file at `path` is one the client noted; the
// note is used up.
bool take_own_removal(const std::string& path);
// Items the client made or recorded at a place the watcher had not seen
// at its last look: a folder it made, a file it sent up from where the
// file stood when sent.  The user may remove or rename such an item before
// the watcher's next look, which then never reports its removal.  Noted
// with the item's key until the sync engine finds the watcher has seen it
// (bounded: beyond the bound new items are not noted).
void note_unseen_item(const std::string& path, const std::string& object_key);
// The records of the item at `from` (and of what is below it) moved to
// `to`, following the service: its notes follow.
void move_unseen_items(const std::string& from, const std::string& to);
// Takes every note out (`keep_unseen_items` puts back those still open).
std::map<std::string, std::string> take_unseen_items();
void keep_unseen_items(const std::map<std::string, std::string>& items);
// The key noted for the item at `path`, if any.
std::optional<std::string> unseen_item_key(const std::string& path);
// The nearest noted item at `path` or at a folder above it, if any.
std::optional<std::string> unseen_item_at_or_above(const std::string& path);
// The noted item that is gone from its place and was the item now at
// `path` (the same device and number): made by the client, then renamed or
// moved there by the user before the watcher saw it.
std::optional<std::string> unseen_item_now_at(const std::string& path);
// The noted items gone from their places whose device and number are
// found at one of `paths` (each looked at once): the user moved them
// there and the watcher reported them there as new.
std::set<std::string> unseen_items_found_at(const std::vector<std::string>& paths);
// Forgets every note (a new watcher state).
void forget_own_moves();

// The time before which every change on disk has been reported: what the
// watcher found when it last took in everything that had changed (its
// start's walks, a wait that brought nothing more, its last look when
// stopped).  The start of the clock while no watcher has looked.
std::chrono::steady_clock::time_point caught_up_through();
void note_caught_up(std::chrono::steady_clock::time_point through);
// Notes that an item the watcher reported made was gone again when its
// creation was taken up (moved on or removed since): where it went, the
// watcher's next look tells.
void note_reported_item_gone();
// Whether such an item went since the watcher last caught up.
bool reported_item_gone_since_caught_up();

}  // namespace orvacloud::watcher
