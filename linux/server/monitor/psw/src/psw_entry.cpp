// vtqpsw: the process-name monitor agent (see psw.h).
#include "psw.h"

int main(int argc, char **argv) { return psw_main(argc, argv); }
