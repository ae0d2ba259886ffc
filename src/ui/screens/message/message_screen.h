// The shared message screen `popup`: a title, a text, an image and a quit
// button that other parts fill before switching to it.
#pragma once

#include "ui/shell/screen.h"

namespace orvacloud::main {

class MessageScreen : public root::Screen {
public:
    MessageScreen();
};

}  // namespace orvacloud::main
