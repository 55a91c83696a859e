// vtqvolmgrw's entry (the agent is volmgrw.cpp).
#include "volmgrw.h"

int main(int argc, char **argv) { return volmgrw_main(argc, argv); }
