// Images that find their board through the board protocol (the host
// platform installs one) link no board of their own.
#include "boot/kernel/Board.h"

VESPERINE_BOARD_PROTOCOL *const gVesperineLinkedBoard = nullptr;
