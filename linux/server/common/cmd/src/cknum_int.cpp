// cknum_int under its customary name, alone in this object: the linker
// pulls it from the library only for a program that has no cknum_int of its
// own, so such a program links cleanly (see cmdlib.h).
#include "cmdlib.h"

extern "C" int cknum_int(char *parg, int *pnum) { return cmd_cknum_int(parg, pnum); }
