// oc-context-menu: the program the file manager starts for the verbs "Move
// to OrvaCloud", "Private Share" and "Share as Link".  Its command line is
//
//   oc-context-menu ITEM... SYNC_FOLDER VERSION PLATFORM PLATFORM_VERSION CMD
//
// (the verb's registered line with one or more selected items first).  It
// sends the command to the running client and ends; exit status 0 when the
// client took the message, 1 when it could not be sent, 2 on a wrong
// command line.
#include <cstdio>
#include <string>
#include <vector>

#include "command_server/command_server.h"

int main(int argc, char** argv) {
    // At least one item and the five fixed arguments after it.
    if (argc < 7) {
        std::fprintf(stderr,
                     "usage: oc-context-menu ITEM... SYNC_FOLDER VERSION PLATFORM "
                     "PLATFORM_VERSION CMD\n");
        return 2;
    }
    const std::string cmd = argv[argc - 1];
    if (cmd != orvacloud::command_server::kMove &&
        cmd != orvacloud::command_server::kPrivateShare &&
        cmd != orvacloud::command_server::kPublicShare) {
        std::fprintf(stderr, "oc-context-menu: unknown command %s\n", cmd.c_str());
        return 2;
    }
    std::vector<std::string> items(argv + 1, argv + argc - 5);
    std::string error;
    if (!orvacloud::command_server::send_command(cmd, items, error)) {
        std::fprintf(stderr, "oc-context-menu: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
