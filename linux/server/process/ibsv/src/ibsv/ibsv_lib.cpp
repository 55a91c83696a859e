// Start and stop of the API server, API client and registry libraries; the
// drain of peer talks at stop; the operating-system name probe.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ibsv.h"
#include "rc_api_dat.h"
#include "rc_trace.h"
#include "vtqapicl.h"
#include "vtqapisv.h"
#include "vtqreg.h"

namespace {

// Cuts a trailing line end and one leading and one trailing double quote.
std::string unquote(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (!s.empty() && s.front() == '"') s.erase(0, 1);
    if (!s.empty() && s.back() == '"') s.pop_back();
    return s;
}

// The value of the first line of /etc/os-release that begins with `key`;
// false when the file cannot be opened or has no such line.
bool os_release_value(const char *key, std::string &out) {
    FILE *fp = std::fopen("/etc/os-release", "r");
    if (fp == nullptr) {
        IBSV_TRACE(1, "fopen(/etc/os-release) failed(errno=%d).", errno);
        return false;
    }
    char line[1024];
    bool found = false;
    const size_t keylen = std::strlen(key);
    while (std::fgets(line, sizeof line, fp) != nullptr) {
        if (std::strncmp(line, key, keylen) == 0) {
            out = unquote(line + keylen);
            found = true;
            break;
        }
    }
    std::fclose(fp);
    return found;
}

// One probe: the first output line of `cmd`, or `fallback`; when the command
// is not found the value of `key` in /etc/os-release. At most size-1 bytes.
void probe(const char *cmd, const char *key, const char *fallback, char *out, size_t size) {
    std::string value = fallback;
    FILE *fp = popen(cmd, "r");
    if (fp == nullptr) {
        IBSV_TRACE(2, "popen failed(errno:%d)->use(%s)", errno, fallback);
    } else {
        char line[256];
        if (std::fgets(line, sizeof line, fp) == nullptr) {
            int err = errno;
            pclose(fp);
            IBSV_TRACE(2, "fgets failed(errno:%d)->use(%s)", err, fallback);
        } else {
            // read the rest so that the command is not stopped by a full pipe
            char rest[256];
            while (std::fgets(rest, sizeof rest, fp) != nullptr) {
            }
            int st = pclose(fp);
            if (st == -1 || WIFSIGNALED(st)) {
                IBSV_TRACE(2, "cmd(%s) failed(ret:%d,errno:%d)->use(%s)", cmd, st, errno, fallback);
            } else if (WEXITSTATUS(st) == 127) {
                IBSV_TRACE(8, "pclose errno:%d", errno);
                std::string rel;
                if (os_release_value(key, rel)) {
                    value = rel;
                    IBSV_TRACE(4, "release(%s)", value.c_str());
                }
            } else if (WEXITSTATUS(st) != 0) {
                IBSV_TRACE(2, "cmd(%s) failed(ret:%d,errno:%d)->use(%s)", cmd, WEXITSTATUS(st), errno, fallback);
            } else {
                value = unquote(line);
                IBSV_TRACE(4, "release(%s)", value.c_str());
            }
        }
    }
    std::snprintf(out, size, "%s", value.c_str());
}

}  // namespace

void ibsv_get_lsbrel(void) {
    probe("lsb_release -d -s 2>&1", "PRETTY_NAME=", "Linux", lsbrel, sizeof lsbrel);
    char release[256];
    probe("lsb_release -r -s 2>&1", "VERSION_ID=", "", release, sizeof release);
}

namespace {

// Starts the API server library in `mode` with the request entry; false
// after the failure is logged.
bool apisv_start(int mode) {
    IBSV_TRACE(4, "libapisv is comming...");
    int ret = apisv_init(rc_api_callback, mode);
    if (ret != 0) {
        IBSV_TRACE(1, "apisv_init() failed(%#x).", ret);
        return false;
    }
    return true;
}

bool apisv_stop() {
    IBSV_TRACE(4, "libapisv is stopping...");
    int ret = apisv_term();
    if (ret != 0) {
        IBSV_TRACE(1, "apisv_term() failed(%#x).", ret);
        return false;
    }
    IBSV_TRACE(4, "libapisv is done");
    return true;
}

}  // namespace

int ibsv_apisv_init(void) {
    if (!apisv_start(CONN_MODE_IB)) return 4;
    // Peers are served only by a server that holds the cluster key; without
    // a usable one the daemon still serves its local clients.
    char why[512] = "";
    if (apisv_peer_key_state(why, sizeof why) != 0)
        IBSV_TRACE(1, "every peer connection will be refused: %s.", why);
    ibsv_get_lsbrel();
    IBSV_TRACE(4, "libapisv is done...");
    return 0;
}

int ibsv_apisv_term(void) { return apisv_stop() ? 0 : 4; }

// The resource-controller mode serves the local socket only, so there is no
// peer key to report.
int rc_api_init(void) {
    if (!apisv_start(CONN_MODE_RC)) return RC_ERROR_API;
    ibsv_get_lsbrel();
    IBSV_TRACE(4, "libapisv is done...");
    return 0;
}

int rc_api_term(void) { return apisv_stop() ? 0 : RC_ERROR_API; }

int ibsv_reg_init(void) {
    IBSV_TRACE(4, "libreg is comming...");
    int ret = reg_init("ibsv");
    if (ret != 0) {
        IBSV_TRACE(1, "reg_init() failed(%#x).", ret);
        return 13;
    }
    IBSV_TRACE(4, "libreg is done");
    return 0;
}

int ibsv_reg_term(void) {
    IBSV_TRACE(4, "libreg is stopping...");
    int ret = reg_term("ibsv");
    if (ret != 0) IBSV_TRACE(1, "reg_term() failed(%#x). ignore.", ret);
    IBSV_TRACE(4, "libreg is done");
    return 0;
}

void ibsv_apicl_drain(void) {
    pthread_mutex_lock(&rc_grpint_api_cl_mutex);
    int wait = ibsv_hb_timeout / 1000;
    if (wait <= 2) wait = 3;
    for (int i = 0; i < wait && rc_grpint_apiclcnt != 0; ++i) {
        if (i == 0) IBSV_TRACE(4, "libapicl is busy...(cnt:%d,wait:%d)", rc_grpint_apiclcnt, wait);
        pthread_mutex_unlock(&rc_grpint_api_cl_mutex);
        sleep(1);
        pthread_mutex_lock(&rc_grpint_api_cl_mutex);
    }
    rc_grpint_apiclflg = 0;  // from now on every new peer talk is refused
    for (int i = 0; i < 3 && rc_grpint_apiclcnt != 0; ++i) {
        if (i == 0) IBSV_TRACE(4, "libapicl is busy...(%d)", rc_grpint_apiclcnt);
        pthread_mutex_unlock(&rc_grpint_api_cl_mutex);
        sleep(1);
        pthread_mutex_lock(&rc_grpint_api_cl_mutex);
    }
    pthread_mutex_unlock(&rc_grpint_api_cl_mutex);
    IBSV_TRACE(4, "libapicl is stopping...");
}

int ibsv_apicl_end(void) {
    if (init[IB_CONN]) ibsv_disconnect_allsrv();
    int ret = apicl_term("ibsv");
    if (ret != 0) {
        IBSV_TRACE(1, "apicl_term failed(%#x).", ret);
        return RC_ERROR_API;
    }
    IBSV_TRACE(4, "libapicl is done");
    return 0;
}

int ibsv_apicl_term(void) {
    ibsv_apicl_drain();
    return ibsv_apicl_end();
}
