// The file stand-in of the secret store: one JSON object (user id ->
// tokens) in `secrets.json` of the application folder, readable by the user
// alone and always replaced through a temporary file.  A file that cannot be
// parsed is moved aside (never overwritten) and read as empty; a file that
// exists but cannot be read makes every write fail, so no user's tokens are
// lost by a write that did not see them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace orvacloud::platform {

std::filesystem::path secrets_file();

namespace detail {
// Adds a note for the caller of the public call in progress on this thread
// (dropped when that caller asked for none).
void note(std::string text);
// Collects the notes of the public call in progress on this thread.
class NoteScope {
public:
    explicit NoteScope(Notes* notes);
    ~NoteScope();
    NoteScope(const NoteScope&) = delete;
    NoteScope& operator=(const NoteScope&) = delete;

private:
    Notes* previous_;
};
}  // namespace detail

bool file_store_tokens(const std::string& user_id, const Tokens& tokens);
std::optional<Tokens> file_load_tokens(const std::string& user_id);
bool file_clear_tokens(const std::string& user_id);

}  // namespace orvacloud::platform
