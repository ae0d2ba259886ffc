// The orvacloud program: runs the client.
#include <string_view>

#include "app/entry.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--uninstall") {
        return orvacloud::main::remove_desktop_entries();
    }
    return orvacloud::main::orvacloud_main();
}
