// vtqbwctrl's options and its own time-out check. The command does not link
// the command-helper library: its cknum_int (at most 4 characters, results
// 101 and 102) is not the helpers' cknum_int of the same name (10
// characters, results 17 and 18), and both in one program would collide.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define BWCTRL_PATH_SIZE 1024

typedef struct _BWCTRL_OPT {
    int timeout;    // seconds to wait after a cancel; 0 = not given
    int mode;       // BWCTRL_MODE_*
    int npresolve;  // BWCTRL_NP_*
    char instpath[BWCTRL_PATH_SIZE];
} BWCTRL_OPT;

enum {
    BWCTRL_MODE_NONE = 0,
    BWCTRL_MODE_USAGE = 1,
    BWCTRL_MODE_CANCEL = 2,
    BWCTRL_MODE_NP = 3,
    BWCTRL_MODE_INVALID = 4,
};

enum {
    BWCTRL_NP_NONE = 0,
    BWCTRL_NP_ON = 1,
    BWCTRL_NP_OFF = 2,
    BWCTRL_NP_SHOW = 3,
};

enum {
    BWCTRL_CKNUM_LONG = 101,  // more than 4 characters, or negative
    BWCTRL_CKNUM_PARAM = 102, // not a whole number
};

// The time-out text: at most 4 characters, read as an unsigned number
// (decimal, 0x hexadecimal, leading-0 octal) that takes the whole text.
// 0 and *pnum set, or BWCTRL_CKNUM_LONG / BWCTRL_CKNUM_PARAM (*pnum
// untouched). NULL or empty text: BWCTRL_CKNUM_PARAM.
int cknum_int(char *parg, int *pnum);

// Reads the arguments from left to right into opt (mode, npresolve,
// timeout), as described in bwctrl_main.cpp; the last of -h, -c and --np
// decides the mode, an unusable argument makes it BWCTRL_MODE_INVALID and
// ends the reading.
void bwctrl_checkopt(int argc, char **argv, BWCTRL_OPT *opt);

#ifdef __cplusplus
}
#endif
