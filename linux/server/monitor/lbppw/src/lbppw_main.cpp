// vtqlbppw: the probe-port monitor agent.
//
//   vtqlbppw --monitor -n <monitor>
//
// Judges the listener vtqlbppp of its target resource from the shared
// record alone: whether the listener's process still runs the expected
// command line, whether its heartbeat tick moved since this monitor's
// previous run (kept as the monitor's alive value), and whether probes keep
// coming (judged by the monitor's mode). The exit code is the monitor's
// result; the status text goes into the resource table under "lbppw".
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lbpp_cmn.h"
#include "rsccmn.h"
#include "tracersc.h"
#include "vtqipc.h"

// A macro rather than a function, so that the file, line and function passed to trace() are those
// of the caller.
#define TR(level, ...) trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// Besides 0, only 4, 5, 105 and 190 leave the program as they are; main() turns any other result
// into kFailed, so the remaining codes are seen in the log or status text alone.
constexpr int kClosed = 4;
constexpr int kTimeoutFail = 5;
constexpr int kTimeoutWarn = 105;
constexpr int kStopped = 7;
constexpr int kFailed = 189;
constexpr int kStartError = 190;
// Also shown in the text when main() cannot look up the target's group, though the exit code is
// then kStartError.
constexpr int kAliveError = 33;
constexpr int kShmRead = 44;

char kType[] = "lbppw";
char kLevelPath[] = "/root/lbppw/log/level";
char kSizePath[] = "/root/lbppw/log/size";

// main() zeroes this before parsing, and parse_options() relies on it: an empty rscname means that
// no -n was given.
struct LBPPW_INFO {
    char rscname[LBPP_NAME_SIZE];
    char targetname[LBPP_NAME_SIZE];
    int mode;
};

// Reads the target and the mode of the monitor named rscname into info. The result is 0 or an
// error code, which main() logs and replaces with kStartError.
int lbppw_xml_get_config(LBPPW_INFO *info, const char *rscname) {
    TR(8, "lbppw_xml_get_config()  ENTRY...");
    if (info == nullptr) {
        TR(1, "Invalid plbppwinfo.");
        rsccmn_shmrm_sprintf("Internal error. (status=%d)", RSCCMN_ERR);
        return RSCCMN_ERR;
    }
    if (rscname == nullptr) {
        TR(1, "Invalid rscname.");
        rsccmn_shmrm_sprintf("Internal error. (status=%d)", RSCCMN_ERR);
        return RSCCMN_ERR;
    }
    static char p_target[] = "/root/monitor/lbppw@%s/target";
    static char p_mode[] = "/root/monitor/lbppw@%s/parameters/mode";
    // The rows hold pointers to this copy and to fields of info, so both must stay in place until
    // the call below returns. A longer name is cut to the buffer size.
    char name[LBPP_NAME_SIZE];
    std::snprintf(name, sizeof name, "%s", rscname);
    RSCCMN_GETCONFIG_PARAM rows[] = {
        {info->targetname, sizeof info->targetname, RSCCMN_VTQTYPE_STRING, p_target, name, nullptr, nullptr},
        {&info->mode, sizeof(int), RSCCMN_VTQTYPE_INT, p_mode, name, nullptr, nullptr},
    };
    // The count must match the number of rows above.
    return rsccmn_xml_get_config(kType, rows, 2);
}

// Runs the checks from the record to the process, the heartbeat and the probes; each relies on the
// ones before it. The first that fails sets the status text and the result and leaves the block by
// break, so a new check must set both as well.
int lbppw_monitor(const LBPPW_INFO &w, const LBPP_INFO &t) {
    TR(8, "lbppw_monitor()  ENTRY...");
    int ret = 0;
    do {
        LBPP_SHM_INFO rec{};
        int r = lbpp_shm_read(t.rscname, &rec);
        if (r != 0) {
            TR(1, "shmrm_getrscfree() failed. (ret=%d)", r);
            rsccmn_shmrm_sprintf("Internal error. (status=%d)", kShmRead);
            ret = kShmRead;
            break;
        }
        TR(4, "vtqlbppp pid = %d", static_cast<int>(rec.pid));
        // Pid 0 in the record means that no listener is registered, which is a closed port and not
        // an internal error.
        if (rec.pid == 0) {
            TR(8, "vtqlbppp is not running.");
            rsccmn_shmrm_sprintf("Port %s is closed.", t.port);
            ret = kClosed;
            break;
        }
        // Pid 1 is the system's first process and negative numbers name no single process, so
        // neither can be the listener.
        if (rec.pid == 1 || rec.pid < 0) {
            TR(1, "Wrong pid (%d)", static_cast<int>(rec.pid));
            rsccmn_shmrm_sprintf("Internal error. (status=%d)", RSCCMN_ERR);
            ret = RSCCMN_ERR;
            break;
        }
        char cmdline[RSCCMN_CMDLINE_SIZE];
        // The pid alone proves little, because the system reuses numbers after a process ends. The
        // command line expected for this target and group is rebuilt here and compared with that
        // of the running process.
        lbpp_listener_cmdline(rsccmn_get_installpath(), t.rscname, t.grpname, cmdline, sizeof cmdline);
        int status = 0;
        r = rsccmn_exists_process(rec.pid, cmdline, RSCCMN_CMDLINE_SIZE, &status);
        if (r != 0) {
            TR(1, "rsccmn_exists_process() failed. (pid=%d,ret=%d)", static_cast<int>(rec.pid), r);
            rsccmn_shmrm_sprintf("Internal error. (status=%d)", r);
            ret = r;
            break;
        }
        if (status == 0) {
            TR(1, "vtqlbppp not found. (pid=%d)", static_cast<int>(rec.pid));
            rsccmn_shmrm_sprintf("Monitoring port %s failed.", t.port);
            ret = kClosed;
            break;
        }
        // The pid now belongs to some other program, so the listener is gone and the result is the
        // same as for a process that was not found.
        if (status == 2) {
            TR(1, "Another process is running. (pid=%d)", static_cast<int>(rec.pid));
            rsccmn_shmrm_sprintf("Monitoring port %s failed.", t.port);
            ret = kClosed;
            break;
        }
        if (status != 1) {
            TR(1, "rsccmn_exists_process() failed. (pid=%d)", static_cast<int>(rec.pid));
            rsccmn_shmrm_sprintf("Monitoring port %s failed.", t.port);
            ret = 6;
            break;
        }
        TR(8, "vtqlbppp is running. (pid=%d)", static_cast<int>(rec.pid));
        clock_t alive = 0;
        r = shmrm_getmonalive(kType, w.rscname, &alive);
        if (r != 0) {
            TR(1, "shmrm_getmonalive() failed. (ret=%d)", r);
            rsccmn_shmrm_sprintf("Internal error. (status=%d)", kAliveError);
            ret = kAliveError;
            break;
        }
        // With 500 stored by the last run, a tick still at 500 means stopped, while 620 is stored
        // and the checks go on. A run that comes before the next heartbeat also reports stopped,
        // so the monitor's interval must be longer than the heartbeat's.
        if (alive == rec.last_modified) {
            TR(1, "tick counts is same.");
            rsccmn_shmrm_sprintf("Monitoring port %s is stopped.", t.port);
            ret = kStopped;
            break;
        }
        // Stored before the probe time-out is judged, so that a time-out result does not make the
        // next run compare with an old tick.
        r = shmrm_setmonalive(kType, w.rscname, rec.last_modified);
        if (r != 0) {
            TR(1, "shmrm_setmonalive() failed. (ret=%d)", r);
            rsccmn_shmrm_sprintf("Internal error. (status=%d)", kAliveError);
            ret = kAliveError;
            break;
        }
        if (rec.listen_timeout == 1) {
            // For the same time-out, mode 0 reports success, 1 gives 105 as a warning and 2 gives
            // 5 as a failure. Any other mode is an internal error.
            switch (w.mode) {
            case 0:
                TR(4, "Mode: No recovery.");
                TR(4, "Listening port timed out, ignored. (port=%s)", t.port);
                rsccmn_shmrm_sprintf("Success.");
                ret = 0;
                break;
            case 1:
                TR(4, "Mode: No recovery. (warning)");
                TR(2, "Listening port timed out. (port=%s)", t.port);
                rsccmn_shmrm_sprintf("Timeout of waiting port %s occurred.", t.port);
                ret = kTimeoutWarn;
                break;
            case 2:
                TR(4, "Mode: Recovery.");
                TR(1, "Listening port timed out. (port=%s)", t.port);
                rsccmn_shmrm_sprintf("Timeout of waiting port %s occurred.", t.port);
                ret = kTimeoutFail;
                break;
            default:
                TR(1, "Invalid mode (%d)", w.mode);
                rsccmn_shmrm_sprintf("Internal error. (status=%d)", RSCCMN_ERR);
                ret = RSCCMN_ERR;
                break;
            }
            // The breaks above leave only the switch; this one leaves the block, so that the
            // success below does not overwrite the result.
            break;
        }
        rsccmn_shmrm_sprintf("Success.");
        ret = 0;
    } while (false);
    TR(8, "return(%d)", ret);
    return ret;
}

// Returns 0 with w->rscname filled, or kStartError. When -n is repeated, the later name replaces
// the earlier one.
int parse_options(int argc, char **argv, LBPPW_INFO *w) {
    if (argc < 3) {
        TR(1, "Invalid option. (argc=%d)", argc);
        return kStartError;
    }
    if (strcasecmp(argv[1], "--monitor") != 0) {
        TR(1, "Invalid option. (argv[1]:%s)", argv[1]);
        return kStartError;
    }
    for (int i = 2; i < argc; ++i) {
        if (strcasecmp(argv[i], "-n") == 0) {
            // If -n is the last argument there is no argv[i + 1] to use, so a null pointer is
            // passed and the name is refused.
            if (!lbpp_take_name(i + 1 < argc ? argv[i + 1] : nullptr, w->rscname)) {
                TR(1, "Invalid option. (-n ?)");
                return kStartError;
            }
            // Steps over the name, which would otherwise be reported as an invalid option.
            ++i;
        } else {
            TR(2, "Invalid option. (argv[i]:%s)", argv[i]);
        }
    }
    // Reached by a line such as "--monitor a b", which is long enough but names no monitor.
    if (w->rscname[0] == '\0') {
        TR(1, "Invalid option.");
        return kStartError;
    }
    return 0;
}

}  // namespace

// Each step runs only while ret is 0, so the first failure skips the rest but still reaches the
// common end, where the text is written, the code mapped and the tables detached.
int main(int argc, char **argv) {
    LBPPW_INFO w{};
    LBPP_INFO t{};
    RSCCMN_OPT opt{kType, kLevelPath, kSizePath};
    int ret = rsccmn_init(&opt) == 0 ? 0 : kStartError;
    bool attached = false;
    if (ret == 0) {
        rsccmn_shmrm_attach();
        // Records that the attach call was made, not that it succeeded; its result is not looked
        // at. After a failed rsccmn_init() it stays false and the table calls at the end are
        // skipped.
        attached = true;
        ret = parse_options(argc, argv, &w);
        if (ret != 0) rsccmn_shmrm_sprintf("Option was invalid.");
    }
    if (ret == 0) {
        TR(4, "rsc:%s", w.rscname);
        tracetell(w.rscname);
        int r = lbppw_xml_get_config(&w, w.rscname);
        if (r != 0) {
            TR(1, "lbppw_xml_get_config() failed. (ret=%d)", r);
            ret = kStartError;
        }
    }
    if (ret == 0) {
        std::snprintf(t.rscname, sizeof t.rscname, "%s", w.targetname);
        // The group is part of the listener's command line, which lbppw_monitor() rebuilds to
        // recognise the process.
        int r = shmrm_getrscgrp(LBPP_TYPE, t.rscname, t.grpname);
        if (r != 0) {
            TR(1, "shmrm_getrscgrp() failed. (ret=%d)", r);
            rsccmn_shmrm_sprintf("Internal error. (status=%d)", kAliveError);
            ret = kStartError;
        }
    }
    if (ret == 0) {
        int r = lbpp_xml_get_config(&t, t.rscname);
        if (r != 0) {
            TR(1, "lbpp_xml_get_config() failed. (ret=%d)", r);
            rsccmn_shmrm_sprintf("Internal error. (status=%d)", r);
            ret = kStartError;
        }
    }
    if (ret == 0) ret = lbppw_monitor(w, t);

    // Has to come before the detach below. It runs after success and failure alike, so the text in
    // the table belongs to this run.
    if (attached) rsccmn_shmrm_setdescript(w.rscname, nullptr);
    if (ret != 0) {
        TR(1, "inner error code: %d", ret);
        // For example, a stopped heartbeat (7) or an unreadable record (44) exits with 189, while
        // a closed port keeps its 4. The line above has already logged the inner code, which would
        // otherwise be lost.
        if (ret != kClosed && ret != kTimeoutFail && ret != kTimeoutWarn && ret != kStartError) ret = kFailed;
    }
    TR(4, "ret(%d)", ret);
    if (attached) rsccmn_shmrm_detach();
    rsccmn_term();
    return ret;
}
