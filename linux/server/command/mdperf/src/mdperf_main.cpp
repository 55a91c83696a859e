// vtqmdperf: the mirror statistics collector. `vtqmdperf --start -n all`
// (or -s) detaches into the background, publishes its pid and runs the
// statistics collection of the mirror libraries until SIGUSR1 ends it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "md_common.h"
#include "vtqmd.h"

// Exit codes of the command line that the collector refuses.
#define MDPERF_EXIT_USAGE 2    // invalid options
#define MDPERF_EXIT_PROGRAM 3  // started under a name outside both families

int main(int argc, char **argv) {
    int result = 0;
    int err = MD_ERR_SUCCESS;
    int started = FALSE;
    PyxSetLang();
    g_rscType = CheckCmdType(argv[0]);
    if (g_rscType == MD_CMDTYPE_OTHER) {
        fprintf(stderr, "%s: unknown command name.\n", argv[0]);
        return MDPERF_EXIT_PROGRAM;
    }
    do {
        if (isRoot() != TRUE) {
            result = -11;
            break;
        }
        umask(077);
        setcore();
        started = DmStart(MD_MODULE_PERF, &err);
        if (argc != 4 || (strcmp(argv[1], "--start") != 0 && strcmp(argv[1], "-s") != 0) ||
            strcmp(argv[2], "-n") != 0 || strcmp(argv[3], "all") != 0) {
            fprintf(stderr, "Invalid option.\nUsage: %s --start -n all\n", argv[0]);
            result = MDPERF_EXIT_USAGE;
            break;
        }
        if (NmpPerfInitialize("all", &err) != TRUE) {
            result = err;
            break;
        }
        if (err == MD_ERR_PERF_NOTARGET) {
            result = 0;
            break;
        }
        if (daemon(1, 0) != 0) {
            result = MD_ERR_INTERNAL;
            break;
        }
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = perf_signal_handler;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, nullptr);
        sa.sa_handler = SIG_IGN;
        for (int s : {SIGALRM, SIGHUP, SIGPIPE, SIGCHLD}) sigaction(s, &sa, nullptr);
        if (NmpPerfCreateThreads(&err) != TRUE) {
            result = err;
            break;
        }
        if (MorlenSetShmPerfPid(getpid(), &err) != TRUE) {
            result = err;
            break;
        }
        NmpPerfWatchThread();
        result = 0;
        MorlenSetShmPerfPid(0, &err);
    } while (false);
    if (started == TRUE) DmStop(&err);
    return result;
}
