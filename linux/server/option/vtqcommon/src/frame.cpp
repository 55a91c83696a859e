// One-shot agent frame: start-up, end, command line, configuration readers,
// resource-table writes and the SIGTERM end (see vtqcommon.h).
#include <errno.h>
#include <fcntl.h>
#include <regex.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vtq_secret.h"
#include "vtqcommon.h"
#include "vtqipc.h"
#include "vtqxml.h"
#ifdef VTQ_RESIDENT_FRAME
#include "vtqresident.h"
#endif

// Runs the life of a one-shot agent process from start-up to exit. InitFunc resets the shared
// globals, installs the signal handling, opens the configuration library and the log, checks the
// arguments and the user, and reads the configuration. Functions that fail leave a text in gshmbuf
// through SetShmbuf, and ExitFunc later publishes it with WriteShmrm under gvtqmodtype and
// gmonname, or not at all while gmonname is empty. SIGTERM sets a flag in the handler, and
// CheckSigterm turns that flag into an orderly exit at chosen points. With VTQ_RESIDENT_FRAME
// defined, just the helpers both frames share are built.
char gmonname[32];
char gvtqmodtype[32];
char gshmbuf[SHMBUF_SIZE];
char ginstallpath[1024];
char glibpath[1024];
char glogdir[1024];
char gmonpid[64];
int gcommandflag = CMDFLAG_MON;
int gwaittime = 0;
const char *gendmark = nullptr;
// Written by the signal handler and read by normal code, hence volatile sig_atomic_t.
volatile sig_atomic_t gsignalflag = 0;
// Is 1 from a successful xmllib_init until the library is ended, so that InitFunc and ExitFunc
// know whether xmllib_term is still due.
int gxmlinitflag = 0;
#ifdef VTQ_RESIDENT_FRAME
int gloadlibflag = FLAG_LOAD_LIBRARY;  // never changed by the resident frame
#else
int gloadlibflag = FLAG_NOT_LOAD_LIBRARY;
#endif
void *gplib = nullptr;
// Optional hook that CheckSigterm runs before ExitFunc, while the log is still open.
void (*gsigcleanup)(void) = nullptr;

namespace {

// Read end first, write end second. Both stay -1 until SetSignal makes the pipe, so the resident
// build keeps -1 here and SigtermFd returns that.
int g_sigpipe[2] = {-1, -1};

// A null source gives an empty string, and a source longer than the buffer is cut but still
// terminated.
void copy_bounded(char *dst, size_t cap, const char *src) {
    std::snprintf(dst, cap, "%s", src ? src : "");
}
#ifndef VTQ_RESIDENT_FRAME

// Does no more than set the flag and write one byte, because few functions may be called inside a
// signal handler. Later SIGTERMs return at once, since the flag is already set.
extern "C" void sigterm_handler(int sig) {
    if (sig != SIGTERM || gsignalflag) return;
    gsignalflag = 1;
    if (g_sigpipe[1] >= 0) {
        // write may change errno, and the interrupted code could be about to read it.
        int saved = errno;
        char b = 1;
        ssize_t r = write(g_sigpipe[1], &b, 1);
        (void)r;
        errno = saved;
    }
}
#endif

}  // namespace

// Replaces the whole text and cuts it to the buffer. Nothing is visible outside the process until
// WriteShmrm copies it.
extern "C" void SetShmbuf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(gshmbuf, sizeof gshmbuf, fmt, ap);
    va_end(ap);
}

// Becomes readable after SIGTERM, so a poll or select on it wakes up even if the signal came just
// before the wait began.
extern "C" int SigtermFd(void) { return g_sigpipe[0]; }

// Counts from an arbitrary start and does not jump when the wall clock is set, so use it for
// differences. For example, 5 s and 250000000 ns give 5250.
extern "C" long long NowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

#ifndef VTQ_RESIDENT_FRAME
// Returns at once when no SIGTERM is pending; otherwise it ends the process and does not come back
// to the caller.
extern "C" void CheckSigterm(void) {
    // Stops a second pass when the cleanup hook or something below ExitFunc reaches CheckSigterm
    // again.
    static bool ending = false;
    if (!gsignalflag || ending) return;
    ending = true;
    VTQ_TRACE(1, "accept SIGTERM signal(%d)", SIGTERM);
    // Has to come before ExitFunc, which publishes whatever gshmbuf holds at that moment.
    SetShmbuf(MSG_SIGTERM, SIGTERM);
    if (gsigcleanup != nullptr) gsigcleanup();
    ExitFunc();
    std::exit(VTQ_RET_INTERNAL);
}

// A pending SIGTERM wins: the process then ends with VTQ_RET_INTERNAL and result is dropped.
extern "C" void FrameExit(int result) {
    CheckSigterm();
    ExitFunc();
    std::exit(result);
}
#endif

#ifndef VTQ_RESIDENT_FRAME
extern "C" int SetSignal(void) {
    VTQ_ENTRY();
    // The pipe is made once and kept on later calls. It is non-blocking so that the handler's
    // write cannot hang, and close-on-exec so that child programs do not inherit it. If it cannot
    // be made, the flag alone reports the signal.
    if (g_sigpipe[0] < 0 && pipe2(g_sigpipe, O_CLOEXEC | O_NONBLOCK) != 0) g_sigpipe[0] = g_sigpipe[1] = -1;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = sigterm_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocking call returns and the flag is seen
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGUSR1, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // The signal mask is inherited from the parent process, so SIGTERM could arrive here blocked
    // and the handler would not run.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    VTQ_EXIT(0);
    return 0;
}
#endif

// Returns 0 for a valid name and 1 for an invalid one. The limit of 31 characters lets the name
// fit gmonname with its terminator.
extern "C" int IsvalidRscname(const char *name) {
    if (name == nullptr || std::strlen(name) >= 32) return 1;
    regex_t re;
    // Blanks and hyphens are allowed inside the name but not at its ends: "db-1" and "a" pass,
    // while "-db", "db " and the empty string fail.
    if (regcomp(&re, "^[a-zA-Z0-9_]$|^[a-zA-Z0-9_]([a-zA-Z0-9 _-]*)[a-zA-Z0-9_]$", REG_EXTENDED | REG_NOSUB) != 0)
        return 1;
    int rc = regexec(&re, name, 0, nullptr, 0) == 0 ? 0 : 1;
    regfree(&re);
    return rc;
}

// Expects the command, then -n, then the monitor name. gmonname is set only when everything is
// accepted, so after a failure during start-up it is still empty and WriteShmrm writes nothing.
extern "C" int CheckArg(int argc, char **argv) {
    VTQ_ENTRY();
    VTQ_TRACE(8, "CheckArg(%d)", argc);
    for (int i = 1; i < argc; ++i) VTQ_TRACE(8, "argv[%d]=%s", i, argv[i]);
    int rc = 0;
    // argc counts the program name, so the shortest accepted call, "prog --monitor -n db1", has 4.
    if (argc <= 3) {
        VTQ_TRACE(1, "parameter number(%d) invalid", argc);
        rc = VTQ_RET_PARAM;
    } else if (std::strcmp(argv[2], "-n") != 0 || IsvalidRscname(argv[3]) != 0) {
        VTQ_TRACE(1, "parameter content invalid");
        rc = VTQ_RET_PARAM;
    } else if (std::strcmp(argv[1], "--monitor") == 0) {
        gcommandflag = CMDFLAG_MON;
    } else if (std::strcmp(argv[1], "--createtable") == 0) {
        gcommandflag = CMDFLAG_CRTTBL;
    } else if (std::strcmp(argv[1], "--deletetable") == 0) {
        gcommandflag = CMDFLAG_DELTBL;
#ifdef VTQ_RESIDENT_FRAME
    } else if (std::strcmp(argv[1], "--checkpoint") == 0) {
        gcommandflag = CMDFLAG_CHECKPOINT;
#endif
    } else if (std::strcmp(argv[1], "--collect") == 0) {
        gcommandflag = CMDFLAG_COLLECT;
        // Stopping at i + 1 < argc means an option in last place without a value is ignored. If an
        // option is repeated, the last value stays. The monitor name cannot be taken for an
        // option, as a valid name does not begin with a hyphen.
        for (int i = 1; i + 1 < argc; ++i) {
            if (std::strcmp(argv[i], "-d") == 0) copy_bounded(glogdir, sizeof glogdir, argv[i + 1]);
            else if (std::strcmp(argv[i], "-p") == 0) copy_bounded(gmonpid, sizeof gmonpid, argv[i + 1]);
        }
    } else {
        VTQ_TRACE(1, "parameter content invalid");
        rc = VTQ_RET_PARAM;
    }
    if (rc == 0) {
        VTQ_TRACE(8, "parameter ok");
        copy_bounded(gmonname, sizeof gmonname, argv[3]);
    } else {
        SetShmbuf(MSG_INVALID_PARAM);
    }
    VTQ_EXIT(rc);
    return rc;
}

extern "C" int CheckUser(void) {
    VTQ_ENTRY();
    int rc = 0;
    // The effective user counts, so a program started set-uid root passes.
    if (geteuid() != 0) {
        VTQ_TRACE(1, "Not root. (uid=%d)", static_cast<int>(geteuid()));
        SetShmbuf(MSG_NOT_SUPERUSER);
        rc = VTQ_RET_INIT;
    }
    VTQ_EXIT(rc);
    return rc;
}

// Fills ginstallpath, or empties it on failure. The "all" policy is loaded only for this lookup
// and unloaded again whether or not the value was found.
extern "C" int GetInstallPath(void) {
    VTQ_ENTRY();
    int rc = xmllib_load_policy("all");
    if (rc != 0) {
        VTQ_TRACE(1, "load policy file(%s) error(ret=%d)", "all", rc);
        VTQ_EXIT(VTQ_RET_INIT);
        return VTQ_RET_INIT;
    }
    int size = sizeof ginstallpath;
    rc = xmllib_get_value("/root/all/path", VTQ_XMLTYPE_STRING, ginstallpath, &size);
    if (rc == VTQ_XMLERR_NOTEXIST_PATH || rc == VTQ_XMLERR_NOT_LOAD) {
        // The "all" policy of a tree that does not name its install path:
        // the install tree the configuration library itself uses.
        rc = xmllib_get_installpath(ginstallpath, sizeof ginstallpath);
    }
    if (rc != 0) {
        ginstallpath[0] = '\0';
        VTQ_TRACE(1, "get default install path error(ret=%d)", rc);
        rc = VTQ_RET_INIT;
    }
    // A failed unload is traced but does not change the result, because the path has already been
    // settled.
    if (int u = xmllib_unload_policy("all"); u != 0) VTQ_TRACE(2, "unload policy file(%s) error(ret=%d)", "all", u);
    VTQ_EXIT(rc);
    return rc;
}

#ifndef VTQ_RESIDENT_FRAME
// The pattern must hold one %s, which receives gmonname. For types other than VTQ_XMLTYPE_STRING,
// value must point to an int, as the trace reads it that way.
extern "C" int GetCfgValue(const char *pattern, int type, void *value, int *size) {
    VTQ_ENTRY();
    char path[1024];
    std::snprintf(path, sizeof path, pattern, gmonname);
    VTQ_TRACE(16, "config value path: %s", path);
    int rc = xmllib_get_value(path, type, value, size);
    size_t plen = std::strlen(pattern);
    // The length test keeps plen - 9 from wrapping below zero. A failed read of a path ending in
    // "/encrypwd" is not traced or reported; the caller gets the library's own code instead of
    // VTQ_RET_INIT.
    bool encrypwd = plen >= 9 && std::strcmp(pattern + plen - 9, "/encrypwd") == 0;
    if (rc != 0) {
        if (!encrypwd) {
            VTQ_TRACE(1, "xmllib_get_value(%s) failed. (ret=%d)", path, rc);
            VTQ_TRACE(1, "path: %s", path);
            SetShmbuf(MSG_GET_CONFIG_ERROR, rc);
            rc = VTQ_RET_INIT;
        }
    } else if (type == VTQ_XMLTYPE_STRING) {
        VTQ_TRACE(8, "%s=%s", path, static_cast<const char *>(value));
    } else {
        VTQ_TRACE(8, "%s=%d", path, *static_cast<int *>(value));
    }
    VTQ_EXIT(rc);
    return rc;
}
#endif

extern "C" void WarnOpenConfig(void) {
    std::string w = vtq::cluster_config_warning();
    if (!w.empty()) VTQ_TRACE(2, "%s", w.c_str());
}

#ifndef VTQ_RESIDENT_FRAME
// Reads the username first and the password only if that worked. The open-configuration warning is
// given only when a password is actually stored.
extern "C" int GetParamUser(const char *type, const char *monitor, char *user, int usersize, char *password,
                            int passwordsize) {
    VTQ_ENTRY();
    char path[1024];
    std::snprintf(path, sizeof path, "/root/monitor/%s@%s/parameters/username", type, monitor);
    int size = usersize;
    int rc = xmllib_get_value(path, VTQ_XMLTYPE_STRING, user, &size);
    if (rc != 0) {
        VTQ_TRACE(1, "read username error(ret=%d)", rc);
    } else {
        VTQ_TRACE(8, "username=%s", user);
        std::snprintf(path, sizeof path, "/root/monitor/%s@%s/parameters/password", type, monitor);
        // size is passed by address and served the username before, so it must be set again to the
        // password buffer's capacity.
        size = passwordsize;
        rc = xmllib_get_value(path, VTQ_XMLTYPE_STRING, password, &size);
        if (rc != 0) VTQ_TRACE(1, "read password error(ret=%d)", rc);
        else if (password[0] != '\0') WarnOpenConfig();
    }
    if (rc != 0) {
        SetShmbuf(MSG_GET_CONFIG_ERROR, rc);
        rc = VTQ_RET_INIT;
    }
    VTQ_EXIT(rc);
    return rc;
}
#endif

extern "C" int GetParamLibpath(const char *type, const char *monitor) {
    VTQ_ENTRY();
    char path[1024];
    std::snprintf(path, sizeof path, "/root/monitor/%s@%s/parameters/libraryfullpath", type, monitor);
    int size = sizeof glibpath;
    int rc = xmllib_get_value(path, VTQ_XMLTYPE_STRING, glibpath, &size);
    if (rc != 0) {
        VTQ_TRACE(1, "read library path error(%d)", rc);
        SetShmbuf(MSG_INTERNAL_ERROR, rc);
        rc = VTQ_RET_INIT;
    }
    VTQ_EXIT(rc);
    return rc;
}

// Returns 1 when the monitor's relation name can be read and 0 on any error, so a failed lookup
// looks the same as an absent monitor.
extern "C" int IsMonExist(const char *type, const char *monitor) {
    VTQ_ENTRY();
    char path[1024];
    std::snprintf(path, sizeof path, "/root/monitor/%s@%s/relation/name", type, monitor);
    char name[32];
    int size = sizeof name;
    int rc = xmllib_get_value(path, VTQ_XMLTYPE_STRING, name, &size);
    int exists = rc == 0 ? 1 : 0;
    if (!exists) VTQ_TRACE(1, "monitor not exist: %s(ret=%d)", monitor, rc);
    VTQ_EXIT(exists);
    return exists;
}

// Publishes gshmbuf for this monitor. After a successful attach, detach runs even if the write
// failed; the write error is traced and the return value is that of detach.
extern "C" int WriteShmrm(void) {
#ifdef VTQ_RESIDENT_FRAME
    if (gconfig.waystart == 1) return WriteShmrmRes();
#endif
    VTQ_ENTRY();
    if (gmonname[0] == '\0') {
        VTQ_TRACE(4, "monitor name empty, not to write information into share memory");
        VTQ_EXIT(0);
        return 0;
    }
    VTQ_TRACE(4, "share memory: %s", gshmbuf);
    int rc = shmrm_attach();
    if (rc != 0) {
        VTQ_TRACE(1, "attach share memory error(%d)", rc);
        VTQ_EXIT(rc);
        return rc;
    }
    if (int w = shmrm_setdescript(nullptr, gvtqmodtype, gmonname, gshmbuf, SHMBUF_SIZE); w != 0)
        VTQ_TRACE(1, "write share memory error(%d)", w);
    rc = shmrm_detach();
    if (rc != 0) VTQ_TRACE(1, "detach share memory error(%d)", rc);
    VTQ_EXIT(rc);
    return rc;
}

// Follows the same attach, write and detach pattern as WriteShmrm, but leaves the message text
// alone.
extern "C" int SetProgressShmrm(int progress) {
    VTQ_ENTRY();
    if (gmonname[0] == '\0') {
        VTQ_TRACE(4, "monitor name empty, not to set monitoring progress into share memory");
        VTQ_EXIT(0);
        return 0;
    }
    int rc = shmrm_attach();
    if (rc != 0) {
        VTQ_TRACE(1, "attach share memory error(%d)", rc);
        VTQ_EXIT(rc);
        return rc;
    }
    if (int w = shmrm_setmonprogress(gvtqmodtype, gmonname, progress); w != 0)
        VTQ_TRACE(1, "setmonprogress(%d) share memory error(ret=%d)", progress, w);
    rc = shmrm_detach();
    if (rc != 0) VTQ_TRACE(1, "detach share memory error(%d)", rc);
    VTQ_EXIT(rc);
    return rc;
}

#ifndef VTQ_RESIDENT_FRAME
// Hooks called near the end of InitFunc and by ExitFunc; these bodies have no work to do and
// report success.
extern "C" int InitLib(void) { return 0; }
extern "C" int TermLib(void) { return 0; }
#endif

#ifndef VTQ_RESIDENT_FRAME
// Once rc is non-zero the remaining start-up steps are skipped, but the releases further down
// still run. The caller gets the code back and still has to end through ExitFunc or FrameExit,
// which publishes the message.
extern "C" int InitFunc(const char *module, int argc, char **argv) {
    // 1. reset
    ghtrace = nullptr;
    gplib = nullptr;
    gxmlinitflag = 0;
    gendmark = nullptr;
    gcommandflag = CMDFLAG_MON;
    glogdetail = 0;
    gloadlibflag = FLAG_NOT_LOAD_LIBRARY;
    gmonname[0] = gmonpid[0] = gshmbuf[0] = glibpath[0] = ginstallpath[0] = glogdir[0] = '\0';
    glogqueue.front = glogqueue.rear = nullptr;
    copy_bounded(gvtqmodtype, sizeof gvtqmodtype, module);

    int rc = 0;
    // policy and config record what was really loaded, so that step 11 releases exactly that, even
    // when a step in between failed.
    bool policy = false;
    // 2.
    SetSignal();
    // 3.
    if (int x = xmllib_init(module); x != 0) {
        SetShmbuf(MSG_INTERNAL_ERROR, x);
        rc = VTQ_RET_INIT;
    } else {
        gxmlinitflag = 1;
    }
    // 4.
    if (rc == 0 && (QebLogOpen(module) != 0 || init_memlog_queue(&glogqueue) != 0)) rc = VTQ_RET_INIT;
    VTQ_ENTRY();
    CheckSigterm();
    // 5.
    if (rc == 0 && (rc = CheckArg(argc, argv)) != 0) VTQ_TRACE(1, "parameter error");
    // 6.
    if (rc == 0 && CheckUser() != 0) {
        VTQ_TRACE(1, "not root user");
        rc = VTQ_RET_INIT;
    }
    CheckSigterm();
    // 7.
    if (rc == 0) {
        if (int x = xmllib_load_policy(module); x != 0) {
            VTQ_TRACE(1, "xmllib_load_policy(%s) failed. (ret=%d)", module, x);
            SetShmbuf(MSG_INTERNAL_ERROR, x);
            rc = VTQ_RET_INIT;
        } else {
            policy = true;
        }
    }
    // 8.
    if (rc == 0 && (rc = GetInstallPath()) != 0) VTQ_TRACE(1, "get default install path error(ret=%d)", rc);
    // 9.
    bool config = false;
    if (rc == 0) {
        if (int x = xmllib_load_config(); x != 0) {
            VTQ_TRACE(1, "load config file error(ret=%d)", x);
            SetShmbuf(MSG_INTERNAL_ERROR, x);
            rc = VTQ_RET_INIT;
        } else {
            config = true;
        }
    }
    CheckSigterm();
    // 10.
    if (rc == 0 && (rc = ReadConfig()) != 0) {
        VTQ_TRACE(1, "read config information error(ret=%d)", rc);
        if (rc == VTQ_RET_PARAM) {
            // Clearing the name keeps ExitFunc from writing a message to shared memory for a
            // monitor whose parameters were rejected.
            gmonname[0] = '\0';
            rc = VTQ_RET_INIT;
        }
    }
    // 11.
    if (config) {
        // From here on the configuration can no longer be read, so SetEnv and InitLib depend on
        // what ReadConfig has stored.
        if (int x = xmllib_unload_config(); x != 0) VTQ_TRACE(2, "unload config file error(ret=%d)", x);
    }
    if (policy) {
        if (int x = xmllib_unload_policy(module); x != 0) VTQ_TRACE(2, "unload policy file(%s) error(ret=%d)", module, x);
    }
    // 12.
    if (rc == 0 && (rc = SetEnv()) != 0) VTQ_TRACE(1, "set enviroment variable error(%d)", rc);
    // 13.
    if (rc == 0) rc = InitLib();
    // 14.
    if (gxmlinitflag) {
        // If ending the library fails, the flag stays set and ExitFunc tries once more.
        if (int x = xmllib_term(); x == 0) gxmlinitflag = 0;
        else VTQ_TRACE(1, "terminate xmllib error(ret=%d)", x);
    }
    CheckSigterm();
    VTQ_EXIT(rc);
    return rc;
}
#endif

#ifndef VTQ_RESIDENT_FRAME
// The order matters: the message is published and the queued detail log written while the log is
// still open, then the log is closed and the queue released last.
extern "C" int ExitFunc(void) {
    VTQ_ENTRY();
    WriteShmrm();
    if (gxmlinitflag) {
        xmllib_term();
        gxmlinitflag = 0;
    }
    if (glogdetail != 0) memlog_write_file(&glogqueue);
    TermLib();
    VTQ_EXIT(0);
    QebLogClose();
    memlog_term(&glogqueue);
    return 0;
}
#endif

#ifndef VTQ_RESIDENT_FRAME
// Returns 1 if message equals the one stored for this monitor and 0 if it is new, in which case it
// replaces the stored one. The sequence A, A, B gives 0, 1, 0. An empty message counts as old, and
// if the file cannot be opened the message counts as new, so the alert goes out.
extern "C" int IsOldError(const char *type, const char *monitor, const char *message) {
    if (message == nullptr || *message == '\0') return 1;
    std::string path = std::string(ginstallpath) + "/log/vtq_" + type + "." + monitor + ".err";
    FILE *fp = std::fopen(path.c_str(), "a+");
    if (fp == nullptr) {
        VTQ_TRACE(1, "open temp file error(%d)", errno);
        return 0;
    }
    char line[1024] = "";
    std::rewind(fp);
    bool have = std::fgets(line, 1023, fp) != nullptr;
    if (have) line[std::strcspn(line, "\n")] = '\0';
    int rc = 0;
    if (have && std::strcmp(line, message) == 0) {
        VTQ_TRACE(4, "old occured(msg: %s)", message);
        rc = 1;
    } else {
        VTQ_TRACE(4, "new error occured.(msg: %s)", message);
        // The file was opened for appending, so after the truncation the text lands at offset 0
        // and the file holds just the latest message.
        if (ftruncate(fileno(fp), 0) == 0) std::fputs(message, fp);
    }
    std::fclose(fp);
    return rc;
}
#endif

// Forgets the stored message, so that the next error counts as new even if it is the same text.
// The path must stay the same as in IsOldError. A missing file is no error.
extern "C" int DelTempFile(const char *type, const char *monitor) {
    std::string path = std::string(ginstallpath) + "/log/vtq_" + type + "." + monitor + ".err";
    unlink(path.c_str());
    VTQ_TRACE(4, "unlink file: %s", path.c_str());
    return 0;
}
