// The orvacloud program: runs the client.
#include "main/entry.h"

int main() { return orvacloud::main::orvacloud_main(); }
