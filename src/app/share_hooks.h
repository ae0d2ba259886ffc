// What the context-menu commands need of the application: the current
// screen, the share screens and the file manager.
#pragma once

namespace orvacloud::main {

// Fills the share command's screen hooks (the application's constructor);
// clear_share_hooks empties them again.
void install_share_hooks();
void clear_share_hooks();

}  // namespace orvacloud::main
