// vtqwitnesshb: witness heartbeat agent, started without arguments by the
// cluster service that watches it.
#include "witnesshb.h"

int main() { return witnesshb_main(); }
