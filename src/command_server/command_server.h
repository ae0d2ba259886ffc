// The context-menu command server: the client's end of the file manager's
// verbs "Move to OrvaCloud", "Private Share" and "Share as Link".  The
// handler program (oc-context-menu) connects to 127.0.0.1:8498 and sends one
// command message per connection:
//
//   {"cmd": "0xA1", "data": {"objects": ["/a/b.txt"]}, "secret": "..."}
//
// `objects[0]` holds the selected paths joined with ",".  The server answers
// nothing.  It serves a message only when it carries the secret the client
// wrote at start to a file readable by the user alone (secret_path()), is
// complete within a size cap and a time-out, and names absolute, existing
// paths of the user's own; anything else is logged and dropped, and the
// server goes on with the next connection.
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

#include "base/json.h"
#include "command_server/message.h"

namespace orvacloud::command_server {

inline constexpr std::uint16_t kPort = 8498;
// The port the client serves and the handler program sends to: kPort, or
// ORVACLOUD_CONTEXT_MENU_PORT when it holds a port number (a second client
// on the same machine, such as a test's).
std::uint16_t context_menu_port();
// The largest message read; a longer one is dropped whole.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024;
// The command codes.
inline constexpr const char* kMove = "0xA0";
inline constexpr const char* kPrivateShare = "0xA1";
inline constexpr const char* kPublicShare = "0xA2";

// The secret's file in the per-user application folder.
std::filesystem::path secret_path();

// Why `path` may not be named in a command, or "" when it may: it must be
// absolute, exist, belong to the user running the client, and be neither the
// sync folder nor a folder that holds it.
std::string refused_path_reason(const std::string& path, const std::filesystem::path& sync_folder);

// Hands one command to the share or move command by its code; an unknown
// code is logged.  Errors of the commands pass to the caller.
void process_app_interface_commands(const Json& cmd_dict);

class CommandServer {
public:
    struct Options {
        std::uint16_t port = context_menu_port();  // 0: any free port (tests)
        std::filesystem::path secret_file = secret_path();
        // The whole message must arrive within this time.
        std::chrono::milliseconds read_timeout = std::chrono::seconds(3);
        std::size_t max_bytes = kMaxMessageBytes;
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
    // up; the client then runs without context-menu commands.
    bool start(Options options);
    // Stops serving and joins the thread (tests; the client's server runs
    // until the process ends).
    void stop();
    // The bound port.
    std::uint16_t port() const;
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

// The handler program's side: sends one command with the secret read from
// `secret_file`.  False with `error` set when the client cannot be reached or
// the command cannot be sent (a path holding "," cannot be told apart from
// two paths, so it is refused).
bool send_command(const std::string& cmd, const std::vector<std::string>& paths, std::string& error,
                  std::uint16_t port = context_menu_port(),
                  const std::filesystem::path& secret_file = secret_path());

}  // namespace orvacloud::command_server
