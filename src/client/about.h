// The settings window's about tab: the pages it opens, the version line
// and the software update check.  Blocking where they call the service
// (run them through run_with_loader), never throwing, Qt-free.
#pragma once

#include <optional>
#include <string>

#include "client/client.h"

namespace orvacloud::client {

// What a software update check found.
enum class UpdateCheck {
    no_network,    // the service's hosts did not answer: nothing was asked
    update_shown,  // a later version: the update window is on screen
    no_update,     // this build is current, or the service gave no answer
};
// The reachability probe, then the app update check, which shows the
// update window itself when a later version is offered (and arms its
// periodic timer again).
Result<UpdateCheck> software_update();

// "Version 2.00.21": the installed version.
std::string version_line();

}  // namespace orvacloud::client
