// The context-menu command server: the client's end of the file manager's
// verbs "Move to OrvaCloud", "Private Share" and "Share as Link".  The
// handler program (oc-context-menu) connects to a local socket of the
// user's own (socket_path()) and sends one command message per connection:
//
//   {"cmd": "0xA1", "data": {"objects": ["/a/b.txt"]}, "secret": "..."}
//
// `objects[0]` holds the selected paths joined with ",".  The server answers
// nothing.  Each end checks the other: the server closes at once a
// connection of another user (the peer's credentials of the socket), and the
// sender talks only to a listener of its own user.  A message is served only
// when it carries the secret the client wrote at start to a file readable by
// the user alone (secret_path()), is complete within a size cap and a
// time-out, and names absolute, existing paths of the user's own; anything
// else is dropped, logged at a bounded rate, and the server goes on.
// Connections are read side by side, so an idle or slow one never holds up
// another.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "base/json.h"
#include "command_server/message.h"

namespace orvacloud::command_server {

// The largest message read; a longer one is dropped whole.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024;
// The command codes.
inline constexpr const char* kMove = "0xA0";
inline constexpr const char* kPrivateShare = "0xA1";
inline constexpr const char* kPublicShare = "0xA2";

// The secret's file in the per-user application folder.
std::filesystem::path secret_path();
// The server's socket: "orvacloud/context-menu.sock" in $XDG_RUNTIME_DIR,
// or in the per-user application folder where that is unset.
std::filesystem::path socket_path();
// Connections read at once; a new one beyond them takes the place of the
// one that has waited longest, whose message is dropped.
inline constexpr std::size_t kMaxConnections = 64;

// Why `path` may not be named in a command, or "" when it may: it must be
// absolute, valid UTF-8, exist, be a regular file or a folder (not a link,
// a device or a file of a kernel file system such as /proc), belong to the
// user running the client, and be neither the sync folder nor a folder that
// holds it.
std::string refused_path_reason(const std::string& path, const std::filesystem::path& sync_folder);

// Hands one command to the share or move command by its code; an unknown
// code is logged.  Errors of the commands pass to the caller.
void process_app_interface_commands(const Json& cmd_dict);

class CommandServer {
public:
    struct Options {
        std::filesystem::path socket_file = socket_path();
        std::filesystem::path secret_file = secret_path();
        // The whole message must arrive within this time.
        std::chrono::milliseconds read_timeout = std::chrono::seconds(3);
        std::size_t max_bytes = kMaxMessageBytes;
        // The user whose connections are served (default: the client's).
        uid_t own_uid = ::geteuid();
        // Whether a user is signed in (default: logged_detail.json names one).
        std::function<bool()> signed_in;
        // Serves one checked message (default: process_app_interface_commands).
        std::function<void(const Json&)> handler;
        // The sync folder the paths are checked against (default: the
        // signed-in user's).
        std::function<std::filesystem::path()> sync_folder;
    };

    CommandServer();
    ~CommandServer();
    CommandServer(const CommandServer&) = delete;
    CommandServer& operator=(const CommandServer&) = delete;

    // Writes a fresh secret, binds, listens and starts serving on the thread
    // "context_menu_server".  False (logged) when the socket cannot be set
    // up (another client of the user serves it, or its folder is not the
    // user's alone); the client then runs without context-menu commands.
    bool start(Options options);
    // Stops serving and joins the thread (tests; the client's server runs
    // until the process ends).
    void stop();
    // Messages served, dropped or that failed in their command (tests).
    struct Counts {
        int served = 0;
        int dropped = 0;
        int failed = 0;
    };
    Counts counts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Starts the client's command server once per process (no-op afterwards).
void start_context_menu_server();
// Stops it and removes its socket, as the client quits: the file managers'
// actions then find no socket rather than one nobody listens on.
void stop_context_menu_server();

// The handler program's side: sends one command with the secret read from
// `secret_file`.  False with `error` set when the client cannot be reached,
// the listener is not the user's own (nothing is sent to it), or the command
// cannot be sent (a path holding "," cannot be told apart from two paths,
// and a path that is not UTF-8 cannot be written in the message, so both are
// refused).
// `client_absent`, when given, tells whether it failed because no client
// runs for the user (no secret file, no socket, or nobody listening on it).
bool send_command(const std::string& cmd, const std::vector<std::string>& paths, std::string& error,
                  const std::filesystem::path& socket_file = socket_path(),
                  const std::filesystem::path& secret_file = secret_path(),
                  bool* client_absent = nullptr);

}  // namespace orvacloud::command_server
