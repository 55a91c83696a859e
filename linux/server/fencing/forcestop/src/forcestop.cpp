// vtqforcestop: the fencing command. Checks that the configured method can
// reach its target (monitor), forces a failed server down (stop) or
// confirms that it is down (wait); reports through its exit code, its trace
// log, events and, after a failed stop or wait, lines on standard error.
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "cs_dir.h"
#include "cs_hostname.h"
#include "forcestop.h"
#include "rc_blk.h"
#include "rc_utillog.h"
#include "vtqcloud.h"
#include "vtqlog.h"
#include "vtqredfish.h"
#include "vtqtelem.h"
#include "vtqxml.h"

namespace {

// Clock ticks per second, by which forcestop_command_retry turns the timeout into ticks. It stays
// at 100 until forcestop_get_tck stores the system's rate, so that must run before the first retry
// loop.
long forcestop_tckconf = 100;

void forcestop_get_tck() {
    long t = sysconf(_SC_CLK_TCK);
    // sysconf gives -1 on failure. A zero or negative rate would spoil the time limit worked out
    // from it, so 100 is used instead.
    if (t <= 0) {
        // Saved first, because the trace call may itself change errno.
        int err = errno;
        forcestop_tckconf = 100;
        FST_TRACE(1, "sysconf(_SC_CLK_TCK) failed(errno:%d) -> use %d", err, 100);
        return;
    }
    forcestop_tckconf = t;
    FST_TRACE(8, "sysconf(_SC_CLK_TCK) -> %d", static_cast<int>(t));
}

// Lines of the shared child helper go to this command's trace log.
void util_log(int level, int line, const char *func, const char *text) {
    trace(level, "forcestop_cmd", line, func, "%s", text);
}

// The match is exact and case-sensitive, unlike the option words in main, which are compared
// without regard to case.
bool is_type(const FORCESTOP_INFO &info, const char *t) { return std::strcmp(info.type, t) == 0; }
bool is_cloud(const FORCESTOP_INFO &info) { return is_type(info, "aws") || is_type(info, "azure") || is_type(info, "oci"); }
// A bmc target has two routes: scheme 0 runs a script, scheme 1 goes through the redfish functions
// in this process. Only the second needs redfish_init and redfish_term, and main skips the
// running-process check for it.
bool is_redfish(const FORCESTOP_INFO &info) { return is_type(info, "bmc") && info.bmc.scheme == 1; }

// Builds the command line and hands it to forcestop_exec_cmd, whose result is returned. fmt must
// hold two %s when word is given and one when word is null: "%s %s" with "/opt/a.sh" and "x" gives
// "/opt/a.sh x".
int run_script(const char *fmt, const char *path, const char *word, int mode, const char *target,
               const char *envs) {
    char args[1056];
    int n = word != nullptr ? std::snprintf(args, sizeof args, fmt, path, word)
                            : std::snprintf(args, sizeof args, fmt, path);
    // snprintf returns the length the full text needs, so 1056 or more means it was cut (1055
    // characters plus the NUL fit). A cut line could run another path or lose its mode word, so
    // nothing is run and 99 is returned.
    if (n < 0 || static_cast<size_t>(n) >= sizeof args) {
        FST_TRACE(1, "command too long. (%d)", n);
        return 99;
    }
    FST_TRACE(8, "args = %s", args);
    return forcestop_exec_cmd(args, mode, target, envs);
}

}  // namespace

// Picks the name by which the fenced machine is known: the server name for bmc, vcenter and
// custom, the instance id for aws and oci, the VM name for azure. It needs info->type already
// filled in. An unknown type gives 2 and leaves target untouched.
extern "C" int forcestop_get_target(const char *servname, FORCESTOP_INFO *info, char *target) {
    const char *t = nullptr;
    if (is_type(*info, "bmc") || is_type(*info, "vcenter") || is_type(*info, "custom"))
        t = servname;
    else if (is_type(*info, "aws"))
        t = info->aws.insid;
    else if (is_type(*info, "azure"))
        t = info->azure.az_info.vm_name;
    else if (is_type(*info, "oci"))
        t = info->oci.insid;
    if (t == nullptr) {
        FST_TRACE(1, "forcestop type(%s) not found.", info->type);
        return 2;
    }
    // The size is fixed here, not passed in, so the caller's buffer must hold at least 256 bytes,
    // as main's does.
    std::snprintf(target, 256, "%s", t);
    return 0;
}

// Makes one attempt by the configured method. The method's own error code goes only to the trace;
// the caller gets 0, 11 for a failed script or redfish call, 22 for a failed cloud call, or 2 when
// no method fits the type, scheme and mode.
extern "C" int forcestop_command_exec(int mode, const char *target, const char *envs, FORCESTOP_INFO *info) {
    int ret = 0;
    if (is_type(*info, "bmc")) {
        const FORCESTOP_BMC_INFO &b = info->bmc;
        if (b.scheme == 0) {
            ret = run_script("%s %s", b.scriptpath, info->modeopt, mode, target, envs);
            if (ret != 0) {
                FST_TRACE(1, "forcestop_exec_cmd() failed(%#x).", static_cast<unsigned>(ret));
                FST_TRACE(4, "scheme:%d,ip:%s,user:%s", b.scheme, b.ip, b.user);
                return 11;
            }
            return 0;
        }
        if (b.scheme == 1) {
            FST_TRACE(8, "Execute redfish. mode:%d,scheme:%d,ip:%s,user:%s", mode, b.scheme, b.ip, b.user);
            // Runs in this process, so redfish_init must have succeeded first;
            // forcestop_command_retry sees to that.
            ret = forcestop_exec_redfish(mode, info);
            if (ret != 0) {
                FST_TRACE(1, "forcestop_exec_redfish() failed(%#x).", static_cast<unsigned>(ret));
                FST_TRACE(4, "scheme:%d,ip:%s,user:%s", b.scheme, b.ip, b.user);
                return 11;
            }
            return 0;
        }
        FST_TRACE(1, "bmc scheme(%d) not found.", b.scheme);
        return 2;
    }
    if (is_type(*info, "vcenter")) {
        const FORCESTOP_VCENTER_INFO &v = info->vcenter;
        ret = run_script("%s %s", v.scriptpath, info->modeopt, mode, target, envs);
        if (ret != 0) {
            FST_TRACE(1, "forcestop_exec_cmd() failed(%#x).", static_cast<unsigned>(ret));
            FST_TRACE(4, "host:%s,user:%s,dcenter:%s,vmname:%s,vCLI:%s", v.host, v.user, v.datacenter, v.vmname,
                      v.cmdpath);
            return 11;
        }
        return 0;
    }
    if (is_type(*info, "aws")) {
        const FORCESTOP_AWS_INFO &a = info->aws;
        // The cloud calls take the mode stored in the settings, not this function's mode argument,
        // and they use neither target nor envs. vtqcloud_init must have succeeded before.
        ret = vtqcloud_aws_forcestop(a.insid, a.region, 0, 1, a.mode);
        if (ret != 0) {
            FST_TRACE(1, "vtqcloud_aws_forcestop() failed(%#x).", static_cast<unsigned>(ret));
            FST_TRACE(4, "insid:%s,region:%s,force:%d", a.insid, a.region, a.force);
            return 22;
        }
        return 0;
    }
    if (is_type(*info, "azure")) {
        const VTQCLOUD_AZURE_INFO &z = info->azure.az_info;
        ret = vtqcloud_azure_forcestop(&z, 0, 1, info->azure.mode);
        if (ret != 0) {
            FST_TRACE(1, "vtqcloud_azure_forcestop() failed(%#x).", static_cast<unsigned>(ret));
            FST_TRACE(4, "user_uri:%s,tenant_id:%s,cert_file:%s,rsc_grp:%s,vm_name:%s", z.user_uri, z.tenant_id,
                      z.cert_file, z.rsc_grp, z.vm_name);
            return 22;
        }
        return 0;
    }
    if (is_type(*info, "oci")) {
        const FORCESTOP_OCI_INFO &o = info->oci;
        ret = vtqcloud_oci_forcestop(o.insid, o.region, 0, 1, o.mode);
        if (ret != 0) {
            FST_TRACE(1, "vtqcloud_oci_forcestop() failed(%#x).", static_cast<unsigned>(ret));
            FST_TRACE(4, "insid:%s,region:%s", o.insid, o.region);
            return 22;
        }
        return 0;
    }
    // A custom script gets no mode word on its command line and is not run for wait. In wait mode
    // control falls through to the end and returns 2.
    if (is_type(*info, "custom") && mode != FORCESTOP_MODE_WAIT) {
        ret = run_script("%s", info->custom.scriptpath, nullptr, mode, target, envs);
        if (ret != 0) {
            FST_TRACE(1, "forcestop_exec_cmd() failed(%#x).", static_cast<unsigned>(ret));
            FST_TRACE(4, "scriptpath:%s", info->custom.scriptpath);
            return 11;
        }
        return 0;
    }
    FST_TRACE(1, "forcestop type(%s) not found.", info->type);
    return 2;
}

// Repeats forcestop_command_exec for stop and wait, about a second apart, until it succeeds or the
// time limit has passed; monitor gets a single try. It also brackets the tries with the set-up and
// clean-up of the library the type needs. ret holds the code of the latest call, while result
// alone carries the outcome, so a failed clean-up is traced but never changes what is returned.
extern "C" int forcestop_command_retry(int mode, const char *target, const char *envs, FORCESTOP_INFO *info) {
    int result = 0;
    clock_t starttime = xmllib_times(nullptr);
    // The limit in ticks: a timeout of 30 at 100 ticks per second gives 3000. A negative timeout
    // counts as 0.
    unsigned long waitetime = info->timeout >= 0 ? static_cast<unsigned long>(info->timeout) *
                                                       static_cast<unsigned long>(forcestop_tckconf)
                                                 : 0;
    bool redfish = is_redfish(*info);
    bool cloud = is_cloud(*info);
    bool stopwait = mode == FORCESTOP_MODE_STOP || mode == FORCESTOP_MODE_WAIT;
    int ret = 0;
    // The && keeps each library from being started for a type that doesn't use it. If the start
    // fails, no command is tried and the telemetry steps are skipped as well.
    if (redfish && (ret = redfish_init("forcestop")) != 0) {
        FST_TRACE(1, "redfish_init() failed. (%#x)", static_cast<unsigned>(ret));
        result = 23;
    } else if (cloud && (ret = vtqcloud_init()) != 0) {
        FST_TRACE(1, "vtqcloud_init() failed. (%#x)", static_cast<unsigned>(ret));
        result = 22;
    } else {
        // Telemetry is only an aid to diagnosis, so a failure here is traced and the fencing goes
        // on.
        if (stopwait && (ret = telem_ecap_init(info->telemlogrscname)) != 0)
            FST_TRACE(1, "telem_ecap_init() failed. (%#x)", static_cast<unsigned>(ret));
        FST_TRACE(4, "Execute the command.(type:%s,modeopt:%s,action:%s,timeout:%d)", info->type, info->modeopt,
                  info->action, info->timeout);
        for (;;) {
            // Each try works on its own copy, so whatever a try changes in the settings cannot
            // reach the next one. The copy is wiped with explicit_bzero, which the compiler may
            // not drop as a dead store.
            FORCESTOP_INFO copy = *info;
            ret = forcestop_command_exec(mode, target, envs, &copy);
            explicit_bzero(&copy, sizeof copy);
            if (ret == 0) {
                FST_TRACE(8, "Command succeeded.");
                result = 0;
                break;
            }
            FST_TRACE(8, "forcestop_command_exec() failed. (mode:%d,ret:%#x)", mode, static_cast<unsigned>(ret));
            // Monitor passes on the code of its only try, so 2, 11 or 22 can become the exit code.
            if (!stopwait) {
                result = ret;
                break;
            }
            clock_t nowtime = xmllib_times(nullptr);
            // Unsigned subtraction stays right when the tick counter wraps: a start 50 ticks
            // before the wrap and a now 50 ticks after it give 100.
            unsigned long difftime = static_cast<unsigned long>(nowtime) - static_cast<unsigned long>(starttime);
            // The clock is read only after a failed try, so a running try is not cut short and a
            // late success still counts. With a limit of 3000, a failure at exactly 3000 is
            // retried and one at 3001 ends the loop. A timeout of 0 still allows a second try if
            // the first fails within the same tick.
            if (difftime > waitetime) {
                FST_TRACE(1, "forcestop_command_exec() timeout. (waite:%u,start:%u,now:%u,diff:%u)",
                          static_cast<unsigned>(waitetime), static_cast<unsigned>(starttime),
                          static_cast<unsigned>(nowtime), static_cast<unsigned>(difftime));
                // Replaces the last try's own code, which is found only in the trace.
                result = 12;
                break;
            }
            sleep(1);
        }
        if (stopwait) {
            // Must come before cs_rmdir below, which removes this same directory. Nothing is
            // collected after a success.
            if (result != 0 && (ret = telem_ecap_collect_directory(info->telemlogdir)) != 0)
                FST_TRACE(1, "telem_ecap_collect_directory() failed. (%#x)", static_cast<unsigned>(ret));
            if ((ret = telem_ecap_term()) != 0)
                FST_TRACE(1, "telem_ecap_term() failed. (%#x)", static_cast<unsigned>(ret));
        }
        void *h = nullptr;
        // Without a handle the directory is still removed, with a null handle passed on.
        if ((ret = tracehandle(&h)) != 0) {
            FST_TRACE(2, "tracehandle() failed. (err=%#x)", static_cast<unsigned>(ret));
            h = nullptr;
        }
        if ((ret = cs_rmdir(info->telemlogdir, h)) != 0)
            FST_TRACE(1, "cs_rmdir() failed. (%#x)", static_cast<unsigned>(ret));
        if (cloud && (ret = vtqcloud_term()) != 0)
            FST_TRACE(1, "vtqcloud_term() failed. (%#x)", static_cast<unsigned>(ret));
    }
    // Stands outside the branches above, so it also runs when redfish_init failed; vtqcloud_term
    // runs only after a successful vtqcloud_init.
    if (redfish && (ret = redfish_term()) != 0) FST_TRACE(1, "redfish_term() failed. (%#x)", static_cast<unsigned>(ret));
    return result;
}

namespace {

// The lines for the caller's event capture after a failed stop or wait.
void write_stderr_lines(int eid, const FORCESTOP_INFO &info, const char *target, const char *envs) {
    // Room for the 23 characters of an event time and the NUL. It stays empty when there is no
    // trace handle, and the line is then "ECAPTIME=".
    char ecaptime[24] = {0};
    void *h = nullptr;
    // Reads the time of the last event logged, so the failure event must be sent before this
    // function is called.
    if (tracehandle(&h) == 0) log_get_lastevttime(h, ecaptime);
    std::string out;
    out += "ECAPTIME=" + std::string(ecaptime) + "\n";
    out += "ECAPID=" + std::to_string(eid) + "\n";
    out += "VTQ_FORCESTOPENV=" + std::string(info.type) + "\n";
    if (is_cloud(info)) out += "VTQ_CLOUD_TARGET=" + std::string(target) + "\n";
    if (envs != nullptr) {
        // Passes on only the entries that begin with VTQ_; others in the block are left out.
        for (char *s = blkstrhead(const_cast<char *>(envs)); s != nullptr; s = blkstrnext(s)) {
            if (std::strncmp(s, "VTQ_", 4) != 0) continue;
            // The password lines keep their names but lose their values, so no password reaches
            // standard error. A new secret variable needs a branch of its own here, since the last
            // branch copies entries whole.
            if (std::strncmp(s, "VTQ_BMC_PASSWORD=", 17) == 0)
                out += "VTQ_BMC_PASSWORD=\n";
            else if (std::strncmp(s, "VTQ_VCENTER_PASSWORD=", 21) == 0)
                out += "VTQ_VCENTER_PASSWORD=\n";
            else
                out += std::string(s) + "\n";
        }
    }
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

// Reads the value after the option at argv[i]. On success i moves on to the value, so the caller's
// loop steps past it; on failure i and dst are unchanged.
bool take_value(int argc, char **argv, int &i, char *dst, size_t size) {
    // A following word that begins with '-' counts as a missing value, so "-n -s srv" is refused
    // at -n.
    if (i + 1 >= argc || argv[i + 1][0] == '-') return false;
    if (std::strlen(argv[i + 1]) >= size) return false;  // never cut a name: it could name another server
    std::snprintf(dst, size, "%s", argv[i + 1]);
    ++i;
    return true;
}

}  // namespace

// Each failure sets result and jumps to closing, which reports it and cleans up, so result becomes
// the exit code. The variables closing uses are set up here, before the first jump.
int main(int argc, char **argv) {
    static FORCESTOP_INFO info;
    char fstname[32] = {0};
    char srvname[256] = {0};
    char hostname[256] = {0};
    char target[256] = {0};
    char *envs = nullptr;
    pid_t pid = 0;
    // Stays -1 until the first option is recognised, so a failure before that sends no event and
    // only traces "No operating mode."
    int mode = -1;
    int result = 0;
    std::memset(&info, 0, sizeof info);

    FORCESTOPCMN_OPT opt = {"forcestop", "/root/forcestop/log/level", "/root/forcestop/log/size"};
    int ret = forcestopcmn_init(&opt);
    // Remembered so that closing detaches and terminates only what was begun.
    bool started = ret == 0;
    if (!started) {
        result = 99;
        goto closing;
    }
    rc_common_set_log(util_log);
    forcestopcmn_shmnm_attach();
    forcestop_get_tck();

    ret = cs_gethostname(hostname, sizeof hostname, CS_FLAG_ON, nullptr);
    if (ret != CS_RET_SUCCESS) {
        FST_TRACE(1, "cs_gethostname() failed. (ret=%d)", ret);
        result = 99;
        goto closing;
    }

    // More than three arguments are needed; monitor mode, whose command
    // line is "--monitor -n <fst>", gets by with three.
    if (argc < 4 || (argc == 4 && strcasecmp(argv[1], "--monitor") != 0)) {
        FST_TRACE(1, "Invalid option. (argc=%d)", argc);
        result = 7;
        goto closing;
    }
    if (strcasecmp(argv[1], "--monitor") == 0) {
        mode = FORCESTOP_MODE_MONITOR;
        std::snprintf(info.modeopt, sizeof info.modeopt, "%s", FORCESTOP_MODEWORD_MONITOR);
        // Monitor checks the local server's own settings, which is why -s is refused for it
        // further down.
        std::snprintf(srvname, sizeof srvname, "%s", hostname);
    } else if (strcasecmp(argv[1], "--stop") == 0) {
        mode = FORCESTOP_MODE_STOP;
        std::snprintf(info.modeopt, sizeof info.modeopt, "%s", FORCESTOP_MODEWORD_STOP);
    } else if (strcasecmp(argv[1], "--wait") == 0) {
        mode = FORCESTOP_MODE_WAIT;
        std::snprintf(info.modeopt, sizeof info.modeopt, "%s", FORCESTOP_MODEWORD_WAIT);
    } else {
        FST_TRACE(1, "Invalid option.");
        result = 7;
        goto closing;
    }
    for (int i = 2; i < argc; ++i) {
        if (strcasecmp(argv[i], "-n") == 0) {
            if (!take_value(argc, argv, i, fstname, sizeof fstname)) {
                FST_TRACE(1, "Invalid option. (-n ?)");
                result = 7;
                goto closing;
            }
        } else if (strcasecmp(argv[i], "-s") == 0) {
            if (mode == FORCESTOP_MODE_MONITOR || !take_value(argc, argv, i, srvname, sizeof srvname)) {
                FST_TRACE(1, "Invalid option. (-s ?)");
                result = 7;
                goto closing;
            }
        } else {
            // An unknown word is traced and skipped, not refused. Its value is not skipped with
            // it, so "-x foo" gives two trace lines.
            FST_TRACE(2, "Invalid option. (argv[i] : %s)", argv[i]);
        }
    }
    // Catches a missing -n, and a stop or wait without -s, such as "--stop -n f1 -x y", which has
    // enough arguments to pass the count above.
    if (fstname[0] == '\0' || srvname[0] == '\0') {
        FST_TRACE(1, "Invalid option.");
        result = 7;
        goto closing;
    }

    FST_TRACE(4, "mode:%d fst:%s, srv:%s", mode, fstname, srvname);
    tracetell(fstname);
    // Not fatal by itself; the run ends only if reading the settings below fails.
    if ((ret = xmllib_reload_config()) != 0) FST_TRACE(1, "xmllib_reload_config() failed(%#x).", ret);

    if ((ret = forcestop_get_defprop(&info)) != 0) {
        FST_TRACE(1, "forcestop_xml_get_config(%p) failed. (ret=%d)", static_cast<void *>(&info), ret);
        result = 99;
        goto closing;
    }
    FST_TRACE(8, "forcestop_xml_get_config(%p) succeeded.", static_cast<void *>(&info));
    if ((ret = get_prop_forcestop(mode, srvname, hostname, &info)) != 0) {
        FST_TRACE(1, "get_prop_forcestop() failed(%#x).", ret);
        result = 2;
        goto closing;
    }
    if ((ret = forcestop_get_target(srvname, &info, target)) != 0) {
        FST_TRACE(1, "get_target_forcestop() failed(%#x).", ret);
        result = 2;
        goto closing;
    }
    // 21 means that a command for this target is still running; other results let the run go on. A
    // stop or wait first sends an event naming the process, then goes to closing with 8, where the
    // general failure event follows.
    if (!is_redfish(info) && forcestop_exec_check_proc_run(mode, target, &pid) == 21) {
        FST_TRACE(1, "Process is Running(%d).", static_cast<int>(pid));
        if (mode == FORCESTOP_MODE_STOP)
            tracemess_ccci(FORCESTOP_EVENT_LEVEL, FORCESTOP_MSG_FORCESTOP_RUNNING, __FILE__, __LINE__, __func__,
                           "%s%s%s%d", srvname, info.type, info.action, static_cast<int>(pid));
        else if (mode == FORCESTOP_MODE_WAIT)
            tracemess_ccci(FORCESTOP_EVENT_LEVEL, FORCESTOP_MSG_STOP_CHECK_RUNNING, __FILE__, __LINE__, __func__,
                           "%s%s%s%d", srvname, info.type, info.action, static_cast<int>(pid));
        result = 8;
        goto closing;
    }
    if ((ret = forcestop_telem_set_filepath(mode, &info)) != 0) {
        FST_TRACE(1, "forcestop_telem_set_filepath() failed(%#x).", ret);
        result = 1;
        goto closing;
    }
    // The block belongs to main from here on and is released at closing. On earlier exits envs is
    // still null, which write_stderr_lines allows for.
    if ((ret = forcestop_alloc_envblk_fsttype(&info, &envs)) != 0) {
        FST_TRACE(1, "forcestop_alloc_envblk_fsttype() failed(%#x).", ret);
        result = 5;
        goto closing;
    }
    if ((ret = forcestop_command_retry(mode, target, envs, &info)) != 0) {
        FST_TRACE(1, "forcestop_command_retry() failed(%#x).", ret);
        // Passed through unchanged, so 12 (time limit), 22 and 23 can reach the caller as exit
        // codes.
        result = ret;
    }

closing:
    if (mode == FORCESTOP_MODE_STOP) {
        if (result == 0) {
            FST_TRACE(4, "force stop server %s success!", srvname);
            tracemess_ccc(FORCESTOP_EVENT_LEVEL, FORCESTOP_MSG_REQUEST, __FILE__, __LINE__, __func__, "%s%s%s",
                          srvname, info.type, info.action);
        } else {
            FST_TRACE(1, "force stop server %s failed!(%d)", srvname, result);
            tracemess_ccc(FORCESTOP_EVENT_LEVEL, FORCESTOP_MSG_FAIL_REQUEST, __FILE__, __LINE__, __func__,
                          "%s%s%s", srvname, info.type, info.action);
            // Comes after the event, whose time it reads back. A failure before the settings were
            // read reports an empty type.
            if (forcestop_ecap_use != 0) write_stderr_lines(FORCESTOP_MSG_FAIL_REQUEST, info, target, envs);
        }
    } else if (mode == FORCESTOP_MODE_WAIT) {
        if (result == 0) {
            FST_TRACE(4, "wait force stop server %s success!", srvname);
            tracemess_ccc(FORCESTOP_EVENT_LEVEL, FORCESTOP_MSG_COMPLETE, __FILE__, __LINE__, __func__, "%s%s%s",
                          srvname, info.type, info.action);
        } else {
            FST_TRACE(1, "wait force stop server %s failed!(%d)", srvname, result);
            tracemess_ccc(FORCESTOP_EVENT_LEVEL, FORCESTOP_MSG_FAIL_STOP, __FILE__, __LINE__, __func__, "%s%s%s",
                          srvname, info.type, info.action);
            // Same order as for stop: the event first, then the lines that carry its time and id.
            if (forcestop_ecap_use != 0) write_stderr_lines(FORCESTOP_MSG_FAIL_STOP, info, target, envs);
        }
    } else if (mode == FORCESTOP_MODE_MONITOR) {
        if (result == 0)
            FST_TRACE(4, "do monitor %s success!", srvname);
        else
            FST_TRACE(1, "do monitor %s failed!(%d)", srvname, result);
    } else {
        FST_TRACE(1, "No operating mode.");
    }
    forcestop_free_envblk(envs);
    // Must follow the events and the standard error lines, which still read info.
    explicit_bzero(&info, sizeof info);
    FST_TRACE(8, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(result));
    if (started) {
        // Comes last, after the final trace line, and undoes the start in reverse: first the
        // attach, then the init.
        forcestopcmn_shmnm_detach();
        forcestopcmn_term();
    }
    return result;
}
