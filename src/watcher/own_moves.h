// Files the client moves itself in the sync folder, following a move or a
// rename made on the service.  The watcher reports such a move like any
// other, possibly long after it (at its next pass, or after a later delta
// run recorded newer content of the file): noted here, its echo is no
// change of the user's.  A change of the file's content made here still
// comes as an event of its own.
#pragma once

#include <string>

namespace orvacloud::watcher {

// Notes that the client moved the file `from` to `to`.
void note_own_move(const std::string& from, const std::string& to);
// Whether the move of the file `from` to `to` is one the client noted;
// the note is used up.
bool take_own_move(const std::string& from, const std::string& to);
// Notes that the client removed the file at `path` itself: the version
// before a newer one recorded from the service, taken off to make way for
// its download.  Its echo is no deletion made here.
void note_own_removal(const std::string& path);
// Whether the removal of the file at `path` is one the client noted; the
// note is used up.
bool take_own_removal(const std::string& path);
// Forgets every note (a new watcher state).
void forget_own_moves();

}  // namespace orvacloud::watcher
