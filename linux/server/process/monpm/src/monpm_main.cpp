// vtqmonpm's entry (the watchdog is monpm.cpp).
#include "monpm.h"

int main(int argc, char **argv) { return monpm_main(argc, argv); }
