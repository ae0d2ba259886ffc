// Every screen class the client has built, registered with the screen
// manager's registry in one place.  A screen issue adds its class here;
// classes not registered yet show their pending page.
#pragma once

namespace orvacloud::main {

// Registers every built screen class (once is enough; again is harmless).
void register_all_screens();

// Empties every screen's model (the application object goes).
void reset_screen_models();

}  // namespace orvacloud::main
