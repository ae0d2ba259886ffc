// oc-context-menu: the program the file manager starts for the verbs "Move
// to OrvaCloud", "Private Share" and "Share as Link".  Its command line is
//
//   oc-context-menu ITEM... SYNC_FOLDER VERSION PLATFORM PLATFORM_VERSION CMD
//
// (the verb's registered line with one or more selected items first).  It
// sends the command to the running client and ends; exit status 0 when the
// client took the message, 1 when it could not be sent, 2 on a wrong
// command line.  What it does and every error go to its own log,
// oc-context-menu.log in the application folder, and errors to stderr too.
// When no client runs, the user is told so by a desktop notification: the
// menu entries stay in the file managers after the client has ended, and
// the selected items are left where they are.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "command_server/command_server.h"
#include "context_menu_handler/logger.h"
#include "platform/desktop_notice.h"
#include "shared_state/config.h"

namespace {

namespace cm = orvacloud::command_server;

// The program's logger, or none when its file cannot be opened (the
// command is still sent).
orvacloud::logger::Logger* program_logger() {
    try {
        return &orvacloud::shell_menu_logger::logger();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "oc-context-menu: no log file: %s\n", e.what());
        return nullptr;
    }
}

// Tells the user, on the desktop, that the client must run for the menu's
// commands; logged either way.
void tell_client_absent(orvacloud::logger::Logger* log) {
    orvacloud::platform::DesktopNotice notice;
    notice.app_name = "OrvaCloud";
    notice.title = "OrvaCloud is not running";
    notice.body = "Start OrvaCloud, then choose the command again. Nothing was moved or shared.";
    try {
        notice.icon_path = (orvacloud::initialize::ui_ux_path() / "uix" / "orvacloud.png").string();
    } catch (const std::exception&) {
        // The service's own icon.
    }
    std::string error;
    const bool shown = orvacloud::platform::send_desktop_notice(notice, error);
    if (log) {
        log->info(shown ? "Told the user that OrvaCloud is not running"
                        : "Could not tell the user that OrvaCloud is not running: " + error);
    }
}

int fail(orvacloud::logger::Logger* log, int status, const std::string& text) {
    std::fprintf(stderr, "oc-context-menu: %s\n", text.c_str());
    if (log) log->error(text);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    auto* log = program_logger();
    // At least one item and the five fixed arguments after it.
    if (argc < 7) {
        return fail(log, 2,
                    "usage: oc-context-menu ITEM... SYNC_FOLDER VERSION PLATFORM "
                    "PLATFORM_VERSION CMD");
    }
    const std::string cmd = argv[argc - 1];
    if (cmd != cm::kMove && cmd != cm::kPrivateShare && cmd != cm::kPublicShare) {
        return fail(log, 2, "unknown command " + cmd);
    }
    std::vector<std::string> items(argv + 1, argv + argc - 5);
    std::string error;
    bool client_absent = false;
    if (!cm::send_command(cmd, items, error, cm::socket_path(), cm::secret_path(),
                          &client_absent)) {
        const int status = fail(log, 1, "the command " + cmd + " was not sent: " + error);
        if (client_absent) tell_client_absent(log);
        return status;
    }
    if (log) {
        log->info("Sent the command " + cmd + " for " + std::to_string(items.size()) +
                  (items.size() == 1 ? " item" : " items"));
    }
    return 0;
}
