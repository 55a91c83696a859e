// vtqarpw's entry (the agent is arpw.cpp).
#include "arpw.h"

int main(int argc, char **argv) { return arpw_main(argc, argv); }
