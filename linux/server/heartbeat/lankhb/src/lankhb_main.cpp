// vtqlankhb: started without arguments by the cluster service (arguments are ignored).
#include "lankhb.h"

int main() { return lankhb_main(); }
