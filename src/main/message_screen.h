// The shared message screen `popup`: a title, a text, an image and a quit
// button that other parts fill before switching to it.
#pragma once

#include "root/screen.h"

namespace orvacloud::main {

class MessageScreen : public root::Screen {
public:
    MessageScreen();
};

// Registers MessageScreen with the screen classes.
void register_message_screen();

}  // namespace orvacloud::main
