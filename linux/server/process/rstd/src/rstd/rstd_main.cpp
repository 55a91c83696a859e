// vtqrstd: start-up in a fixed order, readiness to the parent, the main loop
// (serve the loopback connection, check the front end) and the shutdown.
#include <malloc.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "rstd.h"
#include "rstd_map.h"
#include "trace.h"
#include "vtqtelem.h"

extern int telem_init_flg;
int rstd_stop_signal();

namespace {

bool debug_mode = false;

void set_signals() {
    for (int sig = 1; sig <= 30; ++sig) {
        switch (sig) {
        case SIGILL: case SIGABRT: case SIGFPE: case SIGKILL: case SIGSEGV:
        case SIGTERM: case SIGCHLD: case SIGCONT: case SIGSTOP:
            signal(sig, SIG_DFL);
            break;
        default:
            signal(sig, SIG_IGN);
            break;
        }
    }
    // No SA_RESTART: a stop signal ends the one-second waits at once.
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = usr1_recv;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = usr2_recv;
    sigaction(SIGUSR2, &sa, nullptr);
    // A mask is inherited across exec: a parent that blocked the stop
    // signals would otherwise leave the daemon unstoppable.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

[[noreturn]] void finish(int exit_code) {
    int ret = rstd_term();
    if (ret != 0) RSTD_TRACE(1, "rstd_term failed(%#x).", ret);
    RSTD_TRACE(4, "<=");
    // An operation worker that still runs may use the trace and the
    // process's objects to its last moment: no clean-up under it.
    if (api_ope_cls_flg.load() != 0) std::_Exit(exit_code);
    traceclose();
    std::exit(exit_code);
}

}  // namespace

int main(int argc, char **argv) {
    // Every query gathers into zeroed enumeration buffers of the table limits
    // (hundreds of KiB each, one per group) on a thread of its own. With
    // malloc's moving threshold those came from the thread's heap, which was
    // grown, zeroed byte by byte and trimmed again on every request; a fixed
    // threshold keeps such blocks in fresh zero pages of their own, of which
    // only the pages the reply fills are ever touched.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    traceopen("rstd", 4, 5000000, nullptr);
    RSTD_TRACE(4, "=>");

    set_signals();
    RSTD_TRACE(8, "signal handler(SIGUSR1/SIGUSR2) add success.");

    if (argc >= 2) {
        for (int i = 0; i < argc; ++i)
            if (strcasecmp(argv[i], "--gdb") == 0) {
                RSTD_TRACE(8, "vtqrstd debug mode.");
                debug_mode = true;
            }
    }

    int ret = rstd_load_xml();
    if (ret != 0) {
        RSTD_TRACE(1, "rstd_load_xml() failed(ret=%d).", ret);
        finish(RSTD_EXIT_LOAD_XML);
    }
    ret = rstd_readconf();
    if (ret == RSTD_ERROR_NOTCREATEDCLUSTER) {
        RSTD_TRACE(4, "Cluster has not created.");
        finish(RSTD_EXIT_SUCCESS);
    }
    if (ret != 0) {
        RSTD_TRACE(1, "rstd_readconf() failed(ret=%d).", ret);
        finish(RSTD_EXIT_READ_CONF);
    }
    VTQRSTD_INFO *info = rstd_getinfo();
    RSTD_TRACE(8, "rstd_getinfo() success(pinfo:0x%08x).",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(info)));
    traceclose();
    traceopen("rstd", info->loglevel, info->logsize, nullptr);
    RSTD_TRACE(4, "=>");

    if ((ret = rstd_api_init()) != 0) {
        RSTD_TRACE2(1, "rstd_api_init() failed(%d).", ret);
        finish(RSTD_EXIT_SUCCESS);
    }
    RSTD_TRACE2(16, "rstd_api_init() success.");

    if ((ret = telem_init("rstd")) != 0) {
        RSTD_TRACE2(1, "telem_init() failed(ret=%d).", ret);
        finish(RSTD_EXIT_SUCCESS);
    }
    telem_init_flg = 1;
    RSTD_TRACE2(16, "telem_init() success.");

    if (info->usedflg != 1) {
        RSTD_TRACE(4, "rstd unused(usedflg:%d).", info->usedflg);
        finish(RSTD_EXIT_SUCCESS);
    }

    if ((ret = rstd_cmdinfo_init()) != 0) {
        RSTD_TRACE2(1, "rstd_cmdinfo_init() failed(%d).", ret);
        finish(RSTD_EXIT_SUCCESS);
    }
    RSTD_TRACE2(16, "rstd_cmdinfo_init() success.");

    // Query worker of the read-only requests (cluster map and metrics).
    rstd_workers.get_clsinfo = rstd_get_clsinfo_thread;
    // Command runners, backup/restore and their status queries.
    rstd_workers.ope_cls_exec = rstd_ope_cls_exec_thread;
    rstd_workers.ope_cmd = rstd_ope_cmd_thread;
    rstd_workers.get_cmdinfo = rstd_get_cmdinfo_thread;

    if ((ret = rstd_create_lstnsocket()) != 0) {
        RSTD_TRACE(1, "rstd_create_lstnsocket failed(%#x).", ret);
        finish(RSTD_EXIT_LISTEN_SOCK);
    }

    // Cluster operations: the detached worker and the check made before one
    // is accepted.
    rstd_workers.ope_cls = rstd_ope_cls_thread;
    rstd_ope_cls_accept_check = rstd_ope_cls_check;

    int exit_code = RSTD_EXIT_SUCCESS;
    if (rstd_http_health_chk() == 1) {
        RSTD_TRACE(8, "http/https server is still running.");
        rstd_http_set_skip(1);
    } else if (rstd_exec_http_server() != 0) {
        RSTD_TRACE(1, "rstd_exec_http_server exec retry over(%d).", exit_code);
        finish(RSTD_EXIT_EXEC_HTTP);
    } else {
        RSTD_TRACE(8, "rstd_exec_http_server() success.");
    }

    // readiness to the parent; never to init, nor to 0 (a parent outside our
    // pid namespace, where kill() would hit our whole process group)
    if (pid_t parent = getppid(); !debug_mode && parent > 1) {
        kill(parent, SIGUSR1);
        RSTD_TRACE(8, "kill(SIGUSR1) successed.");
    }

    for (;;) {
        if (rstd_stop_requested()) {
            RSTD_TRACE(8, rstd_stop_signal() == SIGUSR2 ? "recv signal(USR2):rstd stopped."
                                                         : "recv signal(USR1):rstd stopped.");
            RSTD_TRACE2(4, "rstd recv user1/user2 signal stop end.");
            finish(RSTD_EXIT_SUCCESS);
        }
        int r = rstd_conn_accept();
        if (r == RSTD_ERROR_ALLOC || r == RSTD_ERROR_SOCK) {
            RSTD_TRACE(1, "rstd_select_wait failed(%#x).", r);
            finish(RSTD_EXIT_ERROR_ACCEPT_SOCK);
        }
        if (r == RSTD_ERROR_SOCK_SELECT_TO) RSTD_TRACE(8, "rstd_select_wait timeout.");
        int mon = rstd_http_server_monitor();
        if (mon == 0 || mon == RSTD_ERROR_HTTP_MON_SKIP) continue;
        RSTD_TRACE(1, "http_server_monitor failed(%#x).", mon);
        if (rstd_exec_http_server() != 0) {
            exit_code = RSTD_EXIT_EXEC_HTTP;
            RSTD_TRACE(1, "rstd_exec_http_server exec retry over(%d).", exit_code);
            finish(exit_code);
        }
        RSTD_TRACE(8, "rstd_exec_http_server() success.");
    }
}
