/*
 * Turns the argument list into the option record, checking the time-out text on the way. The
 * reader changes only the fields an argument speaks for, so the caller must pass a cleared record.
 * It stops at the first unusable argument, and what was stored before that stays in the record
 * beside the invalid mode.
 */
#include "bwctrl_opt.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "trace.h"
#include "vtqlog.h"

#define BWCTRL_TRACE(level, ...) trace((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

extern "C" int cknum_int(char *parg, int *pnum) {
    if (parg == nullptr || parg[0] == '\0') {
        BWCTRL_TRACE(LOG_LEVEL_ERR, "Invalid Parameter.(code:%d)", BWCTRL_CKNUM_PARAM);
        return BWCTRL_CKNUM_PARAM;
    }
    // The length limit also bounds the value: four characters reach at most 9999 in decimal and
    // 255 ("0xff") in hexadecimal, so the later cast to int loses nothing.
    if (std::strlen(parg) > 4) {
        BWCTRL_TRACE(LOG_LEVEL_ERR, "Invalid number.(code:%d)", BWCTRL_CKNUM_LONG);
        return BWCTRL_CKNUM_LONG;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(parg, &end, 0);
    // end shows how far the number went. "10s" stops at the s, and "09" stops after the 0 because
    // 9 is no octal digit; both are refused.
    if (end == parg || *end != '\0' || errno != 0) {
        BWCTRL_TRACE(LOG_LEVEL_ERR, "Invalid Parameter.(code:%d)", BWCTRL_CKNUM_PARAM);
        return BWCTRL_CKNUM_PARAM;
    }
    // strtoul takes a sign: "-1" reads as the largest value less 0, which is
    // negative read as signed.
    if (static_cast<long>(v) < 0) {
        BWCTRL_TRACE(LOG_LEVEL_ERR, "Invalid number.(code:%d)", BWCTRL_CKNUM_LONG);
        return BWCTRL_CKNUM_LONG;
    }
    *pnum = static_cast<int>(v);
    return 0;
}

extern "C" void bwctrl_checkopt(int argc, char **argv, BWCTRL_OPT *opt) {
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strcasecmp(a, "-h") == 0 || strcasecmp(a, "--help") == 0) {
            BWCTRL_TRACE(LOG_LEVEL_INFO, "option -h : put usage.");
            opt->mode = BWCTRL_MODE_USAGE;
        } else if (strcasecmp(a, "-c") == 0 || strcasecmp(a, "--cancel") == 0) {
            BWCTRL_TRACE(LOG_LEVEL_INFO, "option -c : cancel waiting for cluster synchronization.");
            opt->mode = BWCTRL_MODE_CANCEL;
        } else if (strcasecmp(a, "-w") == 0 || strcasecmp(a, "--wait") == 0) {
            int t = 0;
            // The missing value is tested first, so argv is not read past its last argument.
            if (i + 1 >= argc || cknum_int(argv[i + 1], &t) != 0) {
                opt->mode = BWCTRL_MODE_INVALID;
                return;
            }
            opt->timeout = t;
            // Skips the value, which would otherwise be read as an option.
            ++i;
        } else if (strcasecmp(a, "--np") == 0) {
            BWCTRL_TRACE(LOG_LEVEL_INFO, "option --np : network partition resolution settings.");
            opt->mode = BWCTRL_MODE_NP;
            if (i + 1 >= argc) {
                opt->npresolve = BWCTRL_NP_SHOW;
                continue;
            }
            // The next argument is taken as the value whatever it looks like, so "--np -c" is
            // invalid rather than two options.
            const char *v = argv[++i];
            if (strcasecmp(v, "on") == 0) {
                opt->npresolve = BWCTRL_NP_ON;
            } else if (strcasecmp(v, "off") == 0) {
                opt->npresolve = BWCTRL_NP_OFF;
            } else {
                opt->mode = BWCTRL_MODE_INVALID;
                return;
            }
            BWCTRL_TRACE(LOG_LEVEL_INFO, "set:%s", v);
        } else {
            BWCTRL_TRACE(LOG_LEVEL_ERR, "Invalid option.");
            opt->mode = BWCTRL_MODE_INVALID;
            return;
        }
    }
}
