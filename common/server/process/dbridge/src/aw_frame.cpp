// Log bridge: start-up, take-down and the configuration readers.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aw_bridge.h"
#include "aw_mask.h"
#include "aw_thread.h"
#include "vtqapicl.h"
#include "vtqxml.h"

extern "C" {

// The parent check. Besides the policies "all" and "monp" it loads the
// cluster configuration for the time of the check: the install path and the
// process monitor's path are configuration keys here (a policy holds only
// defaults), and every reader resolves a key the same way, configuration
// first, then the policies.
int awl_checkmonp(void) {
    // The check opens its own session of the XML library and closes it through end(), apart from
    // the one aw_init() opens later for the running process.
    int r = xmllib_init("dbridge");
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "xmllib_init() failed(ret:%d)", r);
        return AW_ERR_XMLINIT;
    }
    // A configuration that can't be loaded is logged but does not end the check: the two reads
    // below can still find defaults in the policies. conf records the outcome so that end()
    // unloads only what was loaded.
    bool conf = (r = xmllib_load_config()) == 0;
    if (!conf) AW_LOG(AW_LOG_ERR, "xmllib_load_config() failed(ret:%d)", r);
    // Closes in reverse order of opening. A failure here is logged and does not change the answer,
    // because result is passed by value while r is reused for the closing calls.
    auto end = [&](int result) {
        if (conf && (r = xmllib_unload_config()) != 0) AW_LOG(AW_LOG_ERR, "xmllib_unload_config() failed(ret:%d)", r);
        if ((r = xmllib_term()) != 0) AW_LOG(AW_LOG_ERR, "xmllib_term() failed(ret:%d)", r);
        return result;
    };
    if ((r = xmllib_load_policy("all")) != 0) {
        AW_LOG(AW_LOG_ERR, "xmllib_load_policy(all) failed(ret:%d)", r);
        return end(AW_ERR_LOADPOL);
    }
    char ins[AW_PATH_SIZE] = {}, monp[AW_PATH_SIZE] = {};
    int size = sizeof ins;
    if ((r = xmllib_get_value("/root/all/path", VTQ_XMLTYPE_STRING, ins, &size)) != 0) {
        AW_LOG(AW_LOG_ERR, "xmllib_get_value(%s) = %d", "/root/all/path", r);
        xmllib_unload_policy("all");
        return end(AW_ERR_GETVALUE);
    }
    if ((r = xmllib_unload_policy("all")) != 0) AW_LOG(AW_LOG_ERR, "xmllib_unload_policy(all) failed(ret:%d)", r);
    if ((r = xmllib_load_policy("monp")) != 0) {
        AW_LOG(AW_LOG_ERR, "xmllib_load_policy(monp) failed(ret:%d)", r);
        return end(AW_ERR_LOADPOL);
    }
    // size is handed over by address, so it is set again to the capacity of the new buffer instead
    // of relying on what the first read left in it.
    size = sizeof monp;
    if ((r = xmllib_get_value("/root/monp/path", VTQ_XMLTYPE_STRING, monp, &size)) != 0) {
        AW_LOG(AW_LOG_ERR, "xmllib_get_value(%s) = %d", "/root/monp/path", r);
        xmllib_unload_policy("monp");
        return end(AW_ERR_GETVALUE);
    }
    if ((r = xmllib_unload_policy("monp")) != 0) AW_LOG(AW_LOG_ERR, "xmllib_unload_policy(monp) failed(ret:%d)", r);
    // Both strings now sit in local buffers, so the library can be closed before the comparison.
    // The return value is not needed, since the verdict is still open.
    end(0);
    // With "/opt/x" and "bin/m" the expected path is "/opt/x/bin/m"; the slash is added here,
    // whatever the two values hold.
    std::string expected = std::string(ins) + "/" + monp;
    char link[AW_PATH_SIZE] = {};
    std::string proc = "/proc/" + std::to_string(getppid()) + "/exe";
    // readlink() does not terminate its result, so one byte is kept back for the zero. A failure
    // is turned into an empty link, which can't equal expected, as that holds at least the slash;
    // an unreadable parent is therefore refused.
    ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
    if (n < 0) n = 0;
    link[n] = '\0';
    // The comparison is by text. The kernel reports the resolved path of the executable, so an
    // install path that runs through a symbolic link does not match.
    if (expected != link) {
        AW_LOG(AW_LOG_ERR, "parent:%s,monp:%s", link, expected.c_str());
        return AW_ERR_MONPCHILD;
    }
    return 0;
}

// Only a value that can be read and is not zero stops the start-up. A key that can't be read
// counts as a real configuration, which is why that case is logged at detail level and returns 0.
int aw_check_dummyconf(void) {
    int v = 0, size = sizeof v;
    int r = xmllib_get_value("/root/dummyconf", VTQ_XMLTYPE_INT, &v, &size);
    if (r != 0) {
        AW_LOG(AW_LOG_DETAIL, "xmllib_get_value(%s) failed(ret:%d)", "/root/dummyconf", r);
        return 0;
    }
    if (v != 0) {
        AW_LOG(AW_LOG_ERR, "dummy configuration");
        return AW_ERR_DUMMYCONF;
    }
    return 0;
}

// On entry *size must hold the capacity of buffer in bytes; it goes straight to the library. The
// configuration or the policy has to be loaded already.
int aw_get_inspath(char *buffer, int *size) {
    if (buffer == nullptr || size == nullptr) return AW_ERR_OTHER;
    int r = xmllib_get_value("/root/all/path", VTQ_XMLTYPE_STRING, buffer, size);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "xmllib_get_value(%s) = %d", "/root/all/path", r);
        return AW_ERR_GETVALUE;
    }
    AW_LOG(AW_LOG_INFO, "install path: %s", buffer);
    return 0;
}

int aw_get_srvnum(int *count) {
    if (count == nullptr) return AW_ERR_OTHER;
    // A null buffer with size 0 asks only for the space needed. The one good answer is therefore
    // the "not enough size" code with a positive size; plain success is treated as a failure too.
    // Names come in fixed slots, so 3 * AW_NAME_SIZE bytes mean three servers.
    int size = 0;
    int r = xmllib_enum_value("/root/server", nullptr, &size);
    if (r != VTQ_XMLERR_NOTENOUGH_SIZE || size <= 0) {
        AW_LOG(AW_LOG_ERR, "xmllib_enum_value(%s) failed(ret:%d)", "/root/server", r);
        return AW_ERR_GETVALUE;
    }
    *count = size / AW_NAME_SIZE;
    return 0;
}

// Returns the priority, or -1 for every kind of failure. Callers test for a negative result, so a
// negative priority in the configuration is refused in the same way.
int aw_get_nodepri(const char *name) {
    // The name becomes part of a key, so it must pass the library's name check before the path is
    // built.
    if (name == nullptr || xmllib_check_name(name) != 0) return -1;
    char key[AW_PATH_SIZE];
    // A cut key could name a different entry, so truncation counts as a failure.
    if (snprintf(key, sizeof key, "/root/server@%s/priority", name) >= static_cast<int>(sizeof key)) return -1;
    int v = 0, size = sizeof v;
    if (xmllib_get_value(key, VTQ_XMLTYPE_INT, &v, &size) != 0) return -1;
    return v;
}

// Sorts the servers by priority: a server of priority p goes to slots[p]. Names b (priority 1) and
// a (priority 0) end up as slots[0] = a and slots[1] = b. The caller must pass zeroed slots,
// because an empty first byte marks a free one. size is in bytes, not in slots. After a failure
// the slots filled so far keep their names.
int aw_get_srvnames(char (*slots)[AW_NAME_SIZE], int size) {
    if (slots == nullptr) return AW_ERR_OTHER;
    char *buf = nullptr;
    int bsize = 0;
    int r = aw_alloc_xmlenumvalue("/root/server", &buf, &bsize);
    // Only an allocation failure keeps its own code; the rest are reported as a failed read.
    if (r != 0) return r == AW_ERR_ALLOC ? AW_ERR_ALLOC : AW_ERR_GETVALUE;
    int n = bsize / AW_NAME_SIZE;
    int count = size / AW_NAME_SIZE;
    r = 0;
    for (int i = 0; i < n; ++i) {
        const char *name = buf + static_cast<size_t>(i) * AW_NAME_SIZE;
        int pri = aw_get_nodepri(name);
        if (pri < 0) {
            AW_LOG(AW_LOG_ERR, "aw_get_nodepri(%s) failed", name);
            r = AW_ERR_GETVALUE;
            break;
        }
        // The test against n keeps the numbering dense: n servers with different priorities below
        // n fill the slots 0 to n - 1 without a gap. The test against count keeps the write inside
        // the caller's array.
        if (pri >= n || pri >= count) {
            AW_LOG(AW_LOG_ERR, "invalid priority(%d) for server(%s)", pri, name);
            r = AW_ERR_GETVALUE;
            break;
        }
        if (slots[pri][0] != '\0') {
            // two servers of one priority would leave one of them out of every talk
            AW_LOG(AW_LOG_ERR, "invalid priority(%d) for server(%s)", pri, name);
            r = AW_ERR_GETVALUE;
            break;
        }
        std::memcpy(slots[pri], name, AW_NAME_SIZE);
        slots[pri][AW_NAME_SIZE - 1] = '\0';
    }
    // The errors in the loop use break and not return so that they pass through here and the name
    // list is released.
    aw_global_free_wrap(buf);
    return r;
}

// Returns a pointer into slots, not a copy, so it is valid only as long as that array. The loop
// runs on after a match so that every server is logged; if several slots matched, the last would
// be returned.
char *aw_find_selfname(char (*slots)[AW_NAME_SIZE], int count) {
    char host[AW_NAME_SIZE] = {};
    if (slots == nullptr || aw_gethostname_wrap(host, sizeof host) != 0) return nullptr;
    char *self = nullptr;
    for (int i = 0; i < count; ++i) {
        if (aw_cmphostname_wrap(slots[i], host) == 0) {
            AW_LOG(AW_LOG_INFO, "server[%d]: %s (self)", i, slots[i]);
            self = slots[i];
        } else {
            AW_LOG(AW_LOG_INFO, "server[%d]: %s", i, slots[i]);
        }
    }
    if (self == nullptr) AW_LOG(AW_LOG_ERR, "self server name not found(%s)", host);
    return self;
}

// Shared reader for strings that must not be empty: an empty value fails just as an unreadable key
// does. buffer may already have been written to when an error is returned. size is copied to sz
// because the library takes it by address.
static int get_string(const char *key, char *buffer, int size, const char *empty_text, const char *what) {
    if (buffer == nullptr) return AW_ERR_OTHER;
    int sz = size;
    int r = xmllib_get_value(key, VTQ_XMLTYPE_STRING, buffer, &sz);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "xmllib_get_value(%s) failed(ret:%d)", key, r);
        return AW_ERR_GETVALUE;
    }
    if (buffer[0] == '\0') {
        AW_LOG(AW_LOG_ERR, "%s", empty_text);
        return AW_ERR_GETVALUE;
    }
    AW_LOG(AW_LOG_INFO, "%s: %s", what, buffer);
    return 0;
}

int aw_get_clusterid(char *buffer, int size) {
    return get_string("/root/cluster/uuid", buffer, size, "clusterid is empty.", "clusterid");
}

int aw_get_userid(char *buffer, int size) {
    return get_string("/root/dbridge/report/userid", buffer, size, "userid is empty.", "userid");
}

int aw_get_msgtimeout(int *seconds) {
    // An unreadable key is an error, but a readable value below 1 is replaced: 0 and -5 both
    // become 30, while 1 is kept. *seconds is written only on success.
    if (seconds == nullptr) return AW_ERR_OTHER;
    int v = 0, size = sizeof v;
    int r = xmllib_get_value("/root/dbridge/recording/timeout", VTQ_XMLTYPE_INT, &v, &size);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "xmllib_get_value(%s) failed(ret:%d)", "/root/dbridge/recording/timeout", r);
        return AW_ERR_GETVALUE;
    }
    if (v < 1) {
        AW_LOG(AW_LOG_WARN, "invalid msgtimeout(%d). set to default(%d).", v, 30);
        v = 30;
    }
    *seconds = v;
    AW_LOG(AW_LOG_INFO, "msgtimeout: %d", v);
    return 0;
}

int aw_get_reginfo(AW_REGFILE_INFO *reginfo) {
    if (reginfo == nullptr) return AW_ERR_OTHER;
    // The number is read into a plain int and checked before it is cast to the enumeration. type
    // is stored last, so it stays as it was on failure, while path may already have been
    // overwritten.
    int v = 0, size = sizeof v;
    int r = xmllib_get_value("/root/dbridge/registration/type", VTQ_XMLTYPE_INT, &v, &size);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "xmllib_get_value(%s) failed(ret:%d)", "/root/dbridge/registration/type", r);
        return AW_ERR_GETVALUE;
    }
    if (v != AW_REGTYPE_CLOUDAGENT && v != AW_REGTYPE_LOCAL) {
        AW_LOG(AW_LOG_ERR, "invalid regtype(%d).", v);
        return AW_ERR_GETVALUE;
    }
    // size held the length of the integer until now and must be set to the capacity of path before
    // the string is read.
    size = sizeof reginfo->path;
    r = xmllib_get_value("/root/dbridge/registration/location", VTQ_XMLTYPE_STRING, reginfo->path, &size);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "xmllib_get_value(%s) failed(ret:%d)", "/root/dbridge/registration/location", r);
        return AW_ERR_GETVALUE;
    }
    if (reginfo->path[0] == '\0') {
        AW_LOG(AW_LOG_ERR, "path is empty.");
        return AW_ERR_GETVALUE;
    }
    reginfo->type = static_cast<AW_REGTYPE>(v);
    AW_LOG(AW_LOG_INFO, "regtype: %d, regpath: %s", v, reginfo->path);
    return 0;
}

// Takes the address of the handle so that it can be cleared: a second call then finds null and
// returns. With take_down the stop is requested whatever the thread's state; without it, as in
// undo(), a thread that already stands still is not stopped again. Failures are logged, and the
// handle is cleared in spite of them.
static void free_thread(AW_THREAD_T **h, bool take_down) {
    if (*h == nullptr) return;
    if (take_down || aw_thread_stat(*h) != AW_THREAD_STOP) {
        int r = aw_thread_stop(*h);
        if (r != 0) AW_LOG(AW_LOG_ERR, "aw_thread_stop() failed(ret:%d)", r);
    }
    int r = aw_thread_handle_term(*h);
    if (r != 0) AW_LOG(AW_LOG_ERR, "aw_thread_handle_term() failed(ret:%d)", r);
    *h = nullptr;
}

// selfname points into srvnames, so the two have to be cleared together; srvnum goes to 0 so that
// loops over the servers end at once.
static void free_servers(void) {
    aw_global_free_wrap(gContext.srvnames);
    gContext.srvnames = nullptr;
    gContext.selfname = nullptr;
    gContext.srvnum = 0;
}

// Takes back the start-up stages from step down to 1, the last one first. When aw_open_userlog()
// fails, step is still 7: the state file is closed, the stages below it follow, and the user log
// is left alone. A failing stage is logged and the rest still run. The numbers must agree with
// those that aw_init() assigns.
static void undo(int step) {
    int r;
    if (step >= 15) free_thread(&gContext.collect_thread_handle, false);
    if (step >= 14) free_thread(&gContext.watch_thread_handle, false);
    if (step >= 13) free_thread(&gContext.event_thread_handle, false);
    if (step >= 12 && (r = aw_trncl_term()) != 0) AW_LOG(AW_LOG_ERR, "aw_trncl_term() failed(ret:%d)", r);
    if (step >= 11 && (r = aw_apisv_term()) != 0) AW_LOG(AW_LOG_ERR, "aw_apisv_term() failed(ret:%d)", r);
    if (step >= 10 && (r = apicl_term("dbridge")) != 0) AW_LOG(AW_LOG_ERR, "apicl_term() failed(ret:0x%08x)", r);
    if (step >= 9 && (r = aw_mask_term()) != 0) AW_LOG(AW_LOG_ERR, "aw_mask_term() failed(ret:%d)", r);
    if (step >= 8) aw_close_userlog();
    if (step >= 7) aw_close_state_file();
    if (step >= 6) aw_free_internal_data();
    if (step >= 5) free_servers();
    if (step >= 4 && (r = aw_thread_global_mutex_term()) != 0) AW_LOG(AW_LOG_ERR, "aw_thread_global_mutex_term() failed(ret:%d)", r);
    if (step >= 3 && (r = xmllib_unload_config()) != 0) AW_LOG(AW_LOG_ERR, "xmllib_unload_config() failed(ret:%d)", r);
    if (step >= 2 && (r = xmllib_unload_policy("dbridge")) != 0) AW_LOG(AW_LOG_ERR, "xmllib_unload_policy() failed(ret:%d)", r);
    if (step >= 1 && (r = xmllib_term()) != 0) AW_LOG(AW_LOG_ERR, "xmllib_term() failed(ret:%d)", r);
}

// Each stage raises step only after it has succeeded, so step always names the last stage that
// undo() has to take back. A new stage needs its number both here and in undo().
int aw_init(void) {
    int step = 0, r = 0;
    gContext.leaderpri = -1;
    // step is captured by reference, so fail() sees its value at the moment of the failure and not
    // the 0 it had here.
    auto fail = [&](int result) {
        undo(step);
        return result;
    };
    if ((r = xmllib_init("dbridge")) != 0) {
        AW_LOG(AW_LOG_ERR, "xmllib_init() failed(ret:%d)", r);
        return fail(AW_ERR_XMLINIT);
    }
    step = 1;
    if ((r = xmllib_load_policy("dbridge")) != 0) {
        AW_LOG(AW_LOG_ERR, "xmllib_load_policy() failed(ret:%d)", r);
        return fail(AW_ERR_LOADPOL);
    }
    step = 2;
    if ((r = xmllib_load_config()) != 0) {
        AW_LOG(AW_LOG_ERR, "xmllib_load_config() failed(ret:%d)", r);
        return fail(AW_ERR_LOADCONF);
    }
    step = 3;
    // The log is restarted only after policy and configuration are loaded, so aw_loginit() runs
    // with both at hand.
    AW_LOG(AW_LOG_DETAIL, "logging re-initialize");
    aw_logterm();
    aw_loginit();
    AW_LOG(AW_LOG_INFO, "dbridge starting");
    if ((r = aw_check_dummyconf()) != 0) return fail(r);
    if ((r = aw_thread_global_mutex_init()) != 0) {
        AW_LOG(AW_LOG_ERR, "aw_thread_global_mutex_init() failed(ret:%d)", r);
        return fail(AW_ERR_OTHER);
    }
    step = 4;
    int size = sizeof gContext.inspath;
    if ((r = aw_get_inspath(gContext.inspath, &size)) != 0) return fail(r);
    int n = 0;
    if ((r = aw_get_srvnum(&n)) != 0) return fail(r);
    // calloc() is needed for its zeroes: aw_get_srvnames() takes an empty slot as free and would
    // see a collision in leftover bytes.
    gContext.srvnames = static_cast<char (*)[AW_NAME_SIZE]>(calloc(static_cast<size_t>(n), AW_NAME_SIZE));
    if (gContext.srvnames == nullptr) {
        AW_LOG(AW_LOG_ERR, "aw_global_alloc_wrap(%d) failed", n * AW_NAME_SIZE);
        return fail(AW_ERR_ALLOC);
    }
    gContext.srvnum = n;
    // From here on undo() frees the server table, also when filling it fails half-way.
    step = 5;
    if ((r = aw_get_srvnames(gContext.srvnames, n * AW_NAME_SIZE)) != 0) return fail(r);
    gContext.selfname = aw_find_selfname(gContext.srvnames, n);
    if (gContext.selfname == nullptr) {
        AW_LOG(AW_LOG_ERR, "aw_find_selfname() failed");
        return fail(AW_ERR_OTHER);
    }
    // selfname lies in a slot chosen by its priority, and this key was already read when the slots
    // were filled. selfpri therefore equals the index of selfname in srvnames.
    gContext.selfpri = aw_get_nodepri(gContext.selfname);
    if ((r = aw_get_clusterid(gContext.clusterid, sizeof gContext.clusterid)) != 0) return fail(r);
    if ((r = aw_get_userid(gContext.userid, sizeof gContext.userid)) != 0) return fail(r);
    if ((r = aw_get_msgtimeout(&gContext.msgtimeout)) != 0) return fail(r);
    if ((r = aw_get_reginfo(&gContext.reginfo)) != 0) return fail(r);
    if ((r = aw_alloc_internal_data()) != 0) {
        AW_LOG(AW_LOG_ERR, "aw_alloc_internal_data() failed(ret:%d)", r);
        return fail(r);
    }
    step = 6;
    if ((r = aw_open_state_file()) != 0) {
        AW_LOG(AW_LOG_ERR, "aw_open_state_file() failed(ret:%d)", r);
        return fail(r);
    }
    step = 7;
    if ((r = aw_open_userlog()) != 0) {
        AW_LOG(AW_LOG_ERR, "aw_open_userlog() failed(ret:%d)", r);
        return fail(r);
    }
    step = 8;
    // Must come after the server names are in place: the dictionary numbers the servers in slot
    // order and reads their devices from the configuration, which is still loaded.
    if ((r = aw_mask_init()) != 0) {
        AW_LOG(AW_LOG_ERR, "aw_mask_init() failed(ret:%d)", r);
        return fail(r);
    }
    step = 9;
    // The API client's own lines (peer connections of the bridge talks and
    // of the transfer client that go out from unprivileged ports) belong in
    // this log.
    apicl_set_logfn([](int level, const char *text) { AW_LOG(level, "%s", text); });
    // The log function is set before this call so that it is in place for lines written during the
    // initialization as well.
    if ((r = apicl_init("dbridge")) != 0) {
        AW_LOG(AW_LOG_ERR, "apicl_init() failed(ret:0x%08x)", r);
        return fail(AW_ERR_APICL);
    }
    step = 10;
    if ((r = aw_apisv_init()) != 0) {
        AW_LOG(AW_LOG_ERR, "aw_apisv_init() failed(ret:%d)", r);
        return fail(r);
    }
    step = 11;
    if ((r = aw_trncl_init()) != 0) {
        AW_LOG(AW_LOG_ERR, "aw_trncl_init() failed(ret:%d)", r);
        return fail(r);
    }
    step = 12;
    // The order has to match stages 13, 14 and 15 of undo(). If the second handle fails, step is
    // 13 and only the event thread's handle is freed.
    AW_THREAD_T **handles[3] = {&gContext.event_thread_handle, &gContext.watch_thread_handle, &gContext.collect_thread_handle};
    for (auto *h : handles) {
        if ((r = aw_thread_handle_init(h)) != 0) {
            AW_LOG(AW_LOG_ERR, "aw_thread_handle_init() failed(ret:%d)", r);
            return fail(AW_ERR_OTHER);
        }
        ++step;
    }
    if (aw_set_thread_callbacks(gContext.event_thread_handle) != 0 || aw_set_thread_callbacks(gContext.watch_thread_handle) != 0)
        return fail(AW_ERR_OTHER);
    // The state is set before either thread runs. Failing to set it is only a warning and does not
    // stop the start-up.
    if ((r = aw_set_state(AW_STATE_INITIALIZING)) != 0) AW_LOG(AW_LOG_WARN, "aw_set_state() failed(ret:%d)", r);
    // The threads start last, when all the stages are complete. If the second start fails,
    // undo(15) finds the first thread not stopped and stops it before the resources below it go
    // away. The collection thread only gets its handle here and is not started.
    if ((r = aw_thread_start(gContext.event_thread_handle, aw_event_thread, nullptr)) != 0) {
        AW_LOG(AW_LOG_ERR, "aw_thread_start(event) failed(ret:%d)", r);
        return fail(AW_ERR_OTHER);
    }
    if ((r = aw_thread_start(gContext.watch_thread_handle, aw_watch_thread, nullptr)) != 0) {
        AW_LOG(AW_LOG_ERR, "aw_thread_start(watch) failed(ret:%d)", r);
        return fail(AW_ERR_OTHER);
    }
    AW_LOG(AW_LOG_INFO, "dbridge initialized");
    return 0;
}

// SIGUSR1 must be blocked before this is called, in every thread of the process; otherwise its
// default action would end the process instead of completing the wait.
int awl_waitusr1(void) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    AW_LOG(AW_LOG_INFO, "sigwaitinfo() wait SIGUSR1");
    for (;;) {
        siginfo_t si{};
        int sig = sigwaitinfo(&set, &si);
        // A handler for some other signal can interrupt the wait. That is no failure, so the wait
        // begins again.
        if (sig < 0 && errno == EINTR) {
            AW_LOG(AW_LOG_DETAIL, "sigwaitinfo() interrupted, retry");
            continue;
        }
        if (sig < 0) {
            AW_LOG(AW_LOG_ERR, "sigwaitinfo() failed (errno=%d)", errno);
            return AW_ERR_OTHER;
        }
        AW_LOG(AW_LOG_INFO, "sigwaitinfo() success (sig=%d)", sig);
        return 0;
    }
}

int aw_term(void) {
    AW_LOG(AW_LOG_INFO, "dbridge shutting down");
    // The threads go first, so that none of them is at work while the script, the connection and
    // the shared data are taken down.
    free_thread(&gContext.event_thread_handle, true);
    free_thread(&gContext.watch_thread_handle, true);
    free_thread(&gContext.collect_thread_handle, true);
    int r;
    if ((r = aw_kill_script()) != 0) AW_LOG(AW_LOG_ERR, "aw_kill_script() failed(ret:%d)", r);
    // the take-down ends a collection without its clean-up; close what it left
    if ((r = aw_trncl_disconnect()) != 0) AW_LOG(AW_LOG_ERR, "aw_trncl_disconnect() failed(ret:%d)", r);
    // The thread handles are already gone, so the undo starts at 12, below the three thread
    // stages. Errors on the way are only logged, and the function returns 0.
    undo(12);
    return 0;
}

}  // extern "C"
