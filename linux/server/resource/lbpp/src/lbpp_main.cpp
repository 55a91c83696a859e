// vtqlbpp: the probe-port resource agent.
//
//   vtqlbpp --active|--deactive -r <resource> -g <group>
//
// Activation makes sure nothing accepts on the port at 127.0.0.1, zeroes
// the shared record, starts the listener vtqlbppp (which turns itself into
// a daemon) and polls the record until the listener's pid shows up running
// the expected command line. Deactivation sends the listener SIGUSR1 and,
// when it lingers past the counter, SIGKILL. The exit code is the result;
// the status text goes into the resource table under the type "lbpp".
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "lbpp_cmn.h"
#include "rsccmn.h"
#include "tracersc.h"
#include "vtq_proc.h"

// Runs one action on the resource and turns its outcome into an exit code and a status text. The
// options and settings fill one LBPP_INFO, which then goes to either the activation or the
// deactivation. Both find the listener through the pid in the shared record and trust that pid
// only after comparing the process's command line, because the number may meanwhile belong to
// another program. Both also poll once a second with a counter of 80 percent of their configured
// timeout, which leaves part of that time for the other steps.
#define TR(level, ...) trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr int kOptionError = 1;
constexpr int kPortUsed = 5;
constexpr int kStopFailed = 8;
constexpr int kStartFailed = 10;
constexpr int kShmRead = 44;
constexpr int kShmWrite = 45;

char kType[] = "lbpp";
char kLevelPath[] = "/root/lbpp/log/level";
char kSizePath[] = "/root/lbpp/log/size";

void sleep_one_second() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

int start_failed(const LBPP_INFO &info) {
    rsccmn_shmrm_sprintf("Failed to start the port %s control process.", info.port);
    return kStartFailed;
}

// Starts the listener with an argument vector prepared before the fork and
// waits for its first process, which ends once the daemon is forked. An exec
// failure comes back over the helper's close-on-exec pipe at once.
int start_listener(const LBPP_INFO &info, const char *installpath) {
    std::string program = std::string(installpath) + "/bin/" + LBPP_LISTENER;
    TR(8, "Execute command %s -r %s -g %s", program.c_str(), info.rscname, info.grpname);
    vtq::proc::Spec spec;
    // These are the same words that lbpp_listener_cmdline joins with blanks. Change both together,
    // because the polling compares the running process against that text.
    spec.argv = {program, "-r", info.rscname, "-g", info.grpname};
    spec.in = vtq::proc::Io::null;
    spec.out = vtq::proc::Io::null;
    spec.err = vtq::proc::Io::null;
    vtq::proc::Limits limits;
    // The limit is kept at one second or more, so a zero or negative setting still gives the first
    // process time to fork.
    limits.timeout = std::chrono::seconds(info.act_timeout > 0 ? info.act_timeout : 1);
    vtq::proc::Result r = vtq::proc::run(spec, limits);
    if (r.start_error != 0) {
        // The failed step only selects the trace text; the caller gets the same start failure in
        // both cases.
        if (r.failed_step == vtq::proc::Step::fork || r.failed_step == vtq::proc::Step::prepare)
            TR(1, "fork() failed. (pid=%d,%d:%s)", static_cast<int>(r.pid), r.start_error,
               std::strerror(r.start_error));
        else
            TR(1, "execv() failed. (pid=%d,%d:%s)", static_cast<int>(r.pid), r.start_error,
               std::strerror(r.start_error));
        return start_failed(info);
    }
    // A first process that is slow to end is not a failure here. The record decides: the polling
    // that follows still looks for the daemon's pid.
    if (r.timed_out) TR(2, "vtqlbppp parent process did not end in time. (pid=%d)", static_cast<int>(r.pid));
    return 0;
}

int lbpp_start_act(const LBPP_INFO &info) {
    TR(8, "lbpp_start_act()  ENTRY...");
    int ret = 0;
    int opened = 0;
    // A failed check and an occupied port are kept apart: the first gives 10, the second 5. The
    // check has to come before the start, since afterwards the listener itself would accept on the
    // port.
    if (rsccmn_probe_port("127.0.0.1", info.port, 5, &opened) != 0) {
        TR(1, "rsccmn_check_probeport() failed. (ret=%d)", RSCCMN_ERR);
        rsccmn_shmrm_sprintf("Failed to open the port %s.", info.port);
        ret = kStartFailed;
    } else if (opened != 0) {
        TR(1, "The port is already used. (ret=%d)", opened);
        rsccmn_shmrm_sprintf("Port %s is already used.", info.port);
        ret = kPortUsed;
    }
    if (ret != 0) {
        TR(8, "return(%d)", ret);
        return ret;
    }
    // The record may still hold the pid of an earlier run. Zeroing it before the start means that
    // a pid other than 0 seen below was written after this point.
    int r = lbpp_shm_write(info.rscname, 0, 0, 0);
    if (r != 0) {
        TR(1, "shmrm_setrscfree() failed. (ret=%d)", r);
        rsccmn_shmrm_sprintf("Internal error. (status=%d)", kShmWrite);
        TR(8, "return(%d)", kShmWrite);
        return kShmWrite;
    }
    const char *installpath = rsccmn_get_installpath();
    ret = start_listener(info, installpath);
    if (ret != 0) {
        TR(8, "return(%d)", ret);
        return ret;
    }
    char cmdline[RSCCMN_CMDLINE_SIZE];
    lbpp_listener_cmdline(installpath, info.rscname, info.grpname, cmdline, sizeof cmdline);
    // The record is read once more than the counter says. With act_timeout 10 the counter is 8,
    // which gives nine reads with eight one-second sleeps between them; with 1 it is 0 and there
    // is a single read.
    int counter = static_cast<int>(info.act_timeout * 0.8);
    TR(8, "counter(act) = %d", counter);
    for (;;) {
        LBPP_SHM_INFO rec{};
        r = lbpp_shm_read(info.rscname, &rec);
        if (r != 0) {
            TR(1, "shmrm_getrscfree() failed. (ret=%d)", r);
            rsccmn_shmrm_sprintf("Internal error. (status=%d)", kShmRead);
            ret = kShmRead;
            break;
        }
        // Still the zero written above. The listener enters its pid only once it is listening on
        // the port, so a later success also means that the port is open.
        if (rec.pid == 0) {
            TR(8, "vtqlbppp has not started yet.");
        } else if (rec.pid == 1 || rec.pid < 0) {
            TR(1, "Wrong pid (%d)", static_cast<int>(rec.pid));
            ret = start_failed(info);
            break;
        } else {
            int status = 0;
            r = rsccmn_exists_process(rec.pid, cmdline, RSCCMN_CMDLINE_SIZE, &status);
            if (r != 0) {
                TR(1, "rsccmn_exists_process() failed. (pid=%d,ret=%d)", static_cast<int>(rec.pid), r);
                ret = start_failed(info);
                break;
            }
            // Status 1 means that the pid runs with the expected command line, 2 that it runs with
            // a different one, and 0 that there is no such process.
            if (status == 1) {
                TR(8, "vtqlbppp activated. (pid=%d)", static_cast<int>(rec.pid));
                TR(4, "LBPP resource activated.");
                rsccmn_shmrm_sprintf("Success.");
                ret = 0;
                break;
            }
            if (status == 2) {
                TR(1, "Another process is running. (pid=%d)", static_cast<int>(rec.pid));
                ret = start_failed(info);
                break;
            }
            // A missing process does not end the activation at once. The loop goes on until the
            // counter is used up and then reports the start failure.
            TR(8, "process not found. (pid=%d)", static_cast<int>(rec.pid));
        }
        if (counter <= 0) {
            ret = start_failed(info);
            break;
        }
        --counter;
        sleep_one_second();
    }
    TR(8, "return(%d)", ret);
    return ret;
}

int stop_failed(const LBPP_INFO &info) {
    rsccmn_shmrm_sprintf("Failed to stop the port %s control process.", info.port);
    return kStopFailed;
}

int lbpp_start_deact(const LBPP_INFO &info) {
    TR(8, "lbpp_start_deact()  ENTRY...");
    LBPP_SHM_INFO rec{};
    int r = lbpp_shm_read(info.rscname, &rec);
    if (r != 0) {
        TR(1, "shmrm_getrscfree() failed. (ret=%d)", r);
        rsccmn_shmrm_sprintf("Internal error. (status=%d)", kShmRead);
        TR(8, "return(%d)", kShmRead);
        return kShmRead;
    }
    int ret = 0;
    // With no listener recorded there is nothing to stop, and the deactivation succeeds. The test
    // also keeps special values away from kill, where 0 would signal the caller's process group
    // and -1 every process it may signal.
    if (rec.pid <= 1) {
        TR(8, "vtqlbppp is not running. (pid=%d)", static_cast<int>(rec.pid));
    } else {
        char cmdline[RSCCMN_CMDLINE_SIZE];
        lbpp_listener_cmdline(rsccmn_get_installpath(), info.rscname, info.grpname, cmdline, sizeof cmdline);
        // With deact_timeout 10 the counter is 8: SIGUSR1 goes out in the first pass, eight sleeps
        // follow, and a listener still found in the ninth pass gets SIGKILL.
        int counter = static_cast<int>(info.deact_timeout * 0.8);
        TR(8, "counter(deact) = %d", counter);
        bool sent = false;
        for (;;) {
            int status = 0;
            // The check is repeated before each signal, so a listener that has ended in the
            // meantime is noticed and its pid is not signalled again.
            r = rsccmn_exists_process(rec.pid, cmdline, RSCCMN_CMDLINE_SIZE, &status);
            if (r != 0) {
                TR(1, "rsccmn_exists_process() failed. (pid=%d,ret=%d)", static_cast<int>(rec.pid), r);
                ret = stop_failed(info);
                break;
            }
            if (status == 0) {
                TR(8, "vtqlbppp deactivated. (pid=%d)", static_cast<int>(rec.pid));
                break;
            }
            // The pid now belongs to another program, so the listener is gone. That counts as
            // stopped, and the other process gets no signal.
            if (status == 2) {
                TR(2, "Another process is running. (pid=%d)", static_cast<int>(rec.pid));
                break;
            }
            TR(8, "process found. (pid=%d)", static_cast<int>(rec.pid));
            // SIGUSR1 is sent once only; later passes just wait for the process to disappear.
            if (!sent) {
                if (kill(rec.pid, SIGUSR1) != 0) {
                    TR(1, "Sending SIGUSR1 to vtqlbppp failed. (pid=%d)", static_cast<int>(rec.pid));
                    ret = stop_failed(info);
                    break;
                }
                TR(4, "Sent SIGUSR1 to vtqlbppp. (pid=%d)", static_cast<int>(rec.pid));
                sent = true;
            }
            if (counter > 0) {
                --counter;
                sleep_one_second();
                continue;
            }
            if (kill(rec.pid, SIGKILL) != 0) {
                TR(1, "Sending SIGKILL to vtqlbppp failed. (pid=%d)", static_cast<int>(rec.pid));
                ret = stop_failed(info);
                break;
            }
            TR(4, "Sent SIGKILL to vtqlbppp. (pid=%d)", static_cast<int>(rec.pid));
            break;
        }
    }
    // Failures have already set their own status text, so the success text is written only when
    // ret is still 0.
    if (ret == 0) {
        TR(4, "LBPP resource deactivated.");
        rsccmn_shmrm_sprintf("Success.");
    }
    TR(8, "return(%d)", ret);
    return ret;
}

enum class Action { none, active, deactive };

int parse_options(int argc, char **argv, Action *action, LBPP_INFO *info) {
    // The shortest valid call has six words, counting the program: "vtqlbpp --active -r rsc1 -g
    // grp1". Reading the names starts at index 2, behind the action.
    if (argc < 6) {
        TR(1, "Invalid option. (argc=%d)", argc);
        return kOptionError;
    }
    if (strcasecmp(argv[1], "--active") == 0) {
        *action = Action::active;
    } else if (strcasecmp(argv[1], "--deactive") == 0) {
        *action = Action::deactive;
    } else {
        TR(1, "Invalid option.");
        return kOptionError;
    }
    return lbpp_read_names(argc, argv, 2, info) == 0 ? 0 : kOptionError;
}

}  // namespace

int main(int argc, char **argv) {
    // The zeroed structure matters: lbpp_read_names takes an empty first byte as a name that was
    // not given.
    LBPP_INFO info{};
    RSCCMN_OPT opt{kType, kLevelPath, kSizePath};
    int ret = rsccmn_init(&opt);
    bool attached = false;
    if (ret == 0) {
        TR(4, "vtqlbpp(pid=%d) starting.", static_cast<int>(getpid()));
        rsccmn_shmrm_attach();
        attached = true;
        Action action = Action::none;
        ret = parse_options(argc, argv, &action, &info);
        if (ret != 0) {
            rsccmn_shmrm_sprintf("Option was invalid.");
        } else {
            TR(4, "%s rsc:%s, grp:%s", action == Action::active ? "active  " : "deactive", info.rscname,
               info.grpname);
            tracetell(info.rscname);
            ret = lbpp_xml_get_config(&info, info.rscname);
            if (ret != 0) {
                TR(1, "lbpp_xml_get_config(%p) failed. (ret=%d)", static_cast<void *>(&info), ret);
            } else {
                ret = action == Action::active ? lbpp_start_act(info) : lbpp_start_deact(info);
            }
        }
    }
    // Runs after success and failure alike, provided the attach was reached, and has to come
    // before the detach below.
    if (attached) rsccmn_shmrm_setdescript(info.rscname, info.grpname);
    if (ret != 0) {
        TR(1, "inner error code: %d", ret);
        // Codes from 30 to 98 are internal and leave the program as RSCCMN_ERR, for example 44 or
        // 45 for a record that could not be read or written. Codes 1, 5, 8 and 10 pass unchanged.
        // The trace above keeps the inner code.
        if (ret >= 30 && ret <= 98) ret = RSCCMN_ERR;
    }
    if (attached) rsccmn_shmrm_detach();
    TR(4, "return(vtqlbpp:pid=%d,ret=%d)", static_cast<int>(getpid()), ret);
    rsccmn_term();
    return ret;
}
