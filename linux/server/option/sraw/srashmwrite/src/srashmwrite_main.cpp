// vtqsrashmwrite <clear|error|warning> <system|process|diskcap> <monitor>
//
// Reports one finding of a system-resource monitor: its result and status
// text in the resource table. No log, no configuration, no root check; the
// exit code tells the caller whether the write succeeded:
//   0 written, 6 wrong arguments, 30 the table cannot be attached,
//   33 the result cannot be written, 32 the status text cannot be written.
#include <strings.h>

#include <cstring>

#include "vtqipc.h"

namespace {

enum {
    SRASHM_OK = 0,
    SRASHM_ERR_ARG = 6,
    SRASHM_ERR_ATTACH = 30,
    SRASHM_ERR_DESCRIPT = 32,
    SRASHM_ERR_MONRET = 33,
};

enum { CTL_CLEAR = 0, CTL_ERROR = 1, CTL_WARNING = 2 };

constexpr int kTextSize = 128;
constexpr size_t kMonNameMax = 31;

const char kSystemText[] = "Detected an error in monitoring system resource";
const char kProcessText[] = "Detected an error in monitoring process resource";

int run(int argc, char **argv) {
    char wkbuf[kTextSize] = {0};
    char shmbuf[kTextSize] = {0};
    char resmon_name[kMonNameMax + 1] = {0};

    if (argc != 4) return SRASHM_ERR_ARG;

    int ctl;
    if (strcasecmp(argv[1], "clear") == 0)
        ctl = CTL_CLEAR;
    else if (strcasecmp(argv[1], "error") == 0)
        ctl = CTL_ERROR;
    else if (strcasecmp(argv[1], "warning") == 0)
        ctl = CTL_WARNING;
    else
        return SRASHM_ERR_ARG;
    (void)ctl;  // recorded only: warning writes what error writes

    // the kind is compared as written (case matters)
    if (strlen(argv[2]) >= sizeof wkbuf) return SRASHM_ERR_ARG;
    strcpy(wkbuf, argv[2]);
    const char *montype;
    const char *text;
    if (strcmp(wkbuf, "system") == 0 || strcmp(wkbuf, "diskcap") == 0) {
        montype = "sraw";
        text = kSystemText;
    } else if (strcmp(wkbuf, "process") == 0) {
        montype = "psrw";
        text = kProcessText;
    } else {
        return SRASHM_ERR_ARG;
    }

    int monret = 0;
    if (ctl != CTL_CLEAR) {
        snprintf(shmbuf, sizeof shmbuf, "%s", text);
        monret = 11;
    }

    // a name that does not fit the 32-byte field is refused, not cut: a cut
    // name could be another monitor's
    if (strlen(argv[3]) > kMonNameMax) return SRASHM_ERR_ARG;
    strcpy(resmon_name, argv[3]);

    if (shmrm_attach() != 0) return SRASHM_ERR_ATTACH;
    if (shmrm_setmonret(montype, resmon_name, monret) != 0) return SRASHM_ERR_MONRET;
    // clear writes the 128 zero bytes of shmbuf
    if (shmrm_setdescript(nullptr, montype, resmon_name, shmbuf, kTextSize) != 0) return SRASHM_ERR_DESCRIPT;
    return SRASHM_OK;
}

}  // namespace

int main(int argc, char **argv) {
    int ret = run(argc, argv);
    shmrm_detach();  // in every case; harmless when not attached
    return ret;
}
