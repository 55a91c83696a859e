// vtqrstauth: one REST login check per run; the exit code is the answer
// (10, 11, 12 valid; 90 login failed; 91 address refused; 99 error).
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rstauth.h"
#include "trace.h"
#include "vtqlog.h"

namespace {

// The run up to the decision; answers the exit code. *abandoned is set when
// the worker outlived its time limit and still runs.
int rstauth_run(int argc, char **argv, RSTAUTH_CONFIG &cfg, RSTAUTH_INPUT &in, bool *abandoned) {
    bool debug = argc > 1 && strcasecmp(argv[1], "--gdb") == 0;
    if (debug) {
        RSTAUTH_TRACE(LOG_LEVEL_INFO, "rstauth debug mode.");
        if (rstauth_debug_input(argc, argv, &in) != 0) return RSTAUTH_EXIT_ERROR;
    }
    if (getuid() != 0) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "getuid() failed(errno=%d).", errno);
        return RSTAUTH_EXIT_ERROR;
    }
    umask(077);

    int ret = rstauth_xml_init();
    if (ret != 0) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "rstauth_xml_init() failed(ret=%d).", ret);
        return RSTAUTH_EXIT_ERROR;
    }
    ret = rstauth_xml_getinfo(&cfg);
    if (ret != 0) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "rstauth_xml_getinfo() failed(ret=%d).", ret);
        return RSTAUTH_EXIT_ERROR;
    }
    if (!debug) {
        ret = rstauth_stdin(stdin, cfg.rstauthto, &in);
        if (ret != 0) {
            RSTAUTH_TRACE(LOG_LEVEL_ERR, "rstauth_stdin() failed(ret=%d).", ret);
            return RSTAUTH_EXIT_ERROR;
        }
    }
    // A line end after the address is no part of it (IPv6 text would not
    // convert with it).
    rstauth_chomp(in.clientipaddr);

    int ip_permissions = 1;
    ret = rstauth_check_address(&cfg, in.clientipaddr, &ip_permissions);
    if (ret != 0) return ret;

    int status = RSTAUTH_USER_FAILED;
    ret = rstauth_run_worker(&cfg, in.b64_data, &status);
    if (ret != 0) {
        *abandoned = true;
        return ret;
    }
    if (status == RSTAUTH_USER_FAILED) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "rstauth_login_user() faild(%d).", status);
        return RSTAUTH_EXIT_LOGIN;
    }
    RSTAUTH_TRACE(LOG_LEVEL_INFO, "user check status tmp(%d).", status);
    return rstauth_decide(cfg.security_check, ip_permissions, cfg.loginuser.use, status);
}

}  // namespace

int main(int argc, char **argv) {
    traceopen(RSTAUTH_TYPE, LOG_LEVEL_INFO, 1000000, nullptr);
    RSTAUTH_TRACE(LOG_LEVEL_INFO, "<<< ENTER >>>");
    int code = RSTAUTH_EXIT_ERROR;
    bool abandoned = false;
    {
        RSTAUTH_CONFIG cfg;
        RSTAUTH_INPUT in;
        code = rstauth_run(argc, argv, cfg, in, &abandoned);
        if (!in.b64_data.empty()) explicit_bzero(in.b64_data.data(), in.b64_data.size());
        if (abandoned) {
            // The worker still runs and writes through the trace handle and
            // the libraries: nothing is torn down under it.
            RSTAUTH_TRACE(LOG_LEVEL_INFO, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(code));
            std::fflush(nullptr);
            _exit(code);
        }
    }
    rstauth_xml_term();
    RSTAUTH_TRACE(LOG_LEVEL_INFO, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(code));
    traceclose();
    return code;
}
