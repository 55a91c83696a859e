// vtqalttrace: exports the cluster's alert log.
#include "alttrace.h"

int main(int argc, char **argv) { return alttrace_main(argc, argv); }
