// The orvacloud program: runs the client.
#include "app/entry.h"

int main() { return orvacloud::main::orvacloud_main(); }
