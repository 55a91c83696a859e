// Resource-controller routines: cluster termination, cluster-action
// settings, the isolation flag, the server map and the parent check.
#include "rc_ctl.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ibsv.h"
#include "rc_gmint.h"
#include "rc_trace.h"
#include "vtqipc.h"
#include "vtqreg.h"
#include "vtqxml.h"

// The six flags from here to rc_nofailover_svdown are overwritten from the configuration by each
// rc_update_clsaction_params call, so a value stored by other means lasts only until the next
// call. rc_disable_all_clsaction, rc_suspend and rc_fstop_env are only read by the functions
// below. rc_normal_end carries state between calls: rc_term sets it and rc_setregterm reads it.
int rc_norecovery_rscact = 0;
int rc_norecovery_rscdeact = 0;
int rc_rm_norecovery = 0;
int rc_disable_grpautostrt = 0;
int rc_disable_grpautostrt_internal = 0;
int rc_nofailover_svdown = 0;
int rc_disable_all_clsaction = 0;
int rc_normal_end = 0;
int rc_suspend = 0;
char rc_fstop_env[32] = "";
// rc_thread_stacksz is the common helpers' setting (rc_common.h, ibsvutil),
// shared with their thread start.
RC_SRVMAP *rc_srv_map = nullptr;

namespace {

// A macro rather than a function, so that __LINE__ is the line of the trace call. The label is
// passed explicitly because it need not equal the function name: rc_update_clsaction_params logs
// as "rc_update_clsact_prms".
#define RC_TRACE_L(label, level, ...) rc_trace((level), 0, RC_FILE, __LINE__, (label), __VA_ARGS__)

// *value is written only on success; after a failure it keeps what the caller put there. Callers
// that go on after a failure therefore set their own default.
int get_int(const char *path, int *value) {
    int v = 0;
    int size = sizeof v;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &size);
    if (ret == VTQ_XMLERR_SUCCESS) *value = v;
    return ret;
}

int get_string(const char *path, char *buf, int size) {
    // The library takes the size by address, so it gets a local copy and the caller's value stays
    // as it was.
    int s = size;
    return xmllib_get_value(path, VTQ_XMLTYPE_STRING, buf, &s);
}

// Cluster action posted for each termination option.
struct TermAction {
    int opt;
    int action;
};
// The actions don't follow from the option by arithmetic: 4 gives 0x2000004, but 5 gives 0x2000008
// and 51 gives 0x2000013. Options 6 and 7 have no entry, so rc_term refuses them. An action of 0
// can't be used here, because rc_term takes 0 to mean that no entry matched.
constexpr TermAction kTermActions[] = {
    {1, 0x2000001},  {2, 0x2000002},  {3, 0x2000003},  {4, 0x2000004},  {5, 0x2000008},
    {8, 0x200000b},  {9, 0x200000c},  {10, 0x200000d}, {11, 0x200000e}, {12, 0x200000f},
    {13, 0x2000010}, {14, 0x2000011}, {15, 0x2000012}, {51, 0x2000013},
};

// Normal end of a termination (opt2).
constexpr int kTermNormalEnd = 256;

// Cluster-action settings and the flag each one sets.
struct ClsActionSetting {
    const char *path;
    int *flag;
};
// Each path is paired with the address of its flag, so a new setting needs only a row here to be
// read. To count as "disabled" or to obey the override it must also be added to
// rc_check_clsaction_disabled and rc_reload_xml.
const ClsActionSetting kClsActionSettings[] = {
    {"/root/rc/errordetect/rscact/norecovery", &rc_norecovery_rscact},
    {"/root/rc/errordetect/rscdeact/norecovery", &rc_norecovery_rscdeact},
    {"/root/rm/errordetect/norecovery", &rc_rm_norecovery},
    {"/root/rc/autostart/group/disable", &rc_disable_grpautostrt},
    {"/root/rc/autostart/group/disableinternal", &rc_disable_grpautostrt_internal},
    {"/root/rc/svdowndetect/nofailover", &rc_nofailover_svdown},
};

// Event ids of the module's catalogue.
constexpr int kEvtClsActionDisabled = 514;
constexpr int kEvtClsActionEnabled = 515;

}  // namespace

// ---------------------------------------------------------------- termination

int rc_term(int opt, int opt2) {
    const char *label = "rc_term";
    int action = 0;
    for (const auto &t : kTermActions)
        if (t.opt == opt) action = t.action;
    if (action == 0) {
        RC_TRACE_L(label, 1, "parameter failed(%#x).", opt);
        return RC_ERROR_PARAM;
    }
    // The action goes into the table before the notice is raised, so whoever reacts to the notice
    // can already find it. If this post fails, rc_normal_end keeps its earlier value and no notice
    // is raised.
    int ret = shmcm_setaction(action, "all", "rc");
    if (ret != 0) {
        RC_TRACE_L(label, 1, "shmcm_setaction failed(%#x).", ret);
        return RC_ERROR_SHM;
    }
    rc_normal_end = opt2 == kTermNormalEnd ? 1 : 0;
    ret = sem_set_pmnotice();
    // A failure here undoes nothing: the action stays posted and rc_normal_end already has its new
    // value, although the caller gets RC_ERROR_SHM.
    if (ret != 0) {
        RC_TRACE_L(label, 1, "sem_pmnotice failed(%#x).", ret);
        return RC_ERROR_SHM;
    }
    return 0;
}

// ---------------------------------------------------------------- cluster actions

int rc_check_clsaction_disabled(void) {
    // Reduces the flags to exactly 0 or 1, which lets rc_reload_xml compare two results with ==.
    // rc_disable_grpautostrt_internal is not part of the test, so that setting alone never counts
    // as disabled.
    return (rc_norecovery_rscact || rc_norecovery_rscdeact || rc_nofailover_svdown || rc_disable_grpautostrt ||
            rc_rm_norecovery)
               ? 1
               : 0;
}

// Reads each setting separately: one that can't be read is logged and its flag becomes 0, while
// the others still take their configured values. Values are stored as read, not reduced to 0 or 1.
void rc_update_clsaction_params(void) {
    const char *label = "rc_update_clsact_prms";
    for (const auto &s : kClsActionSettings) {
        int v = 0;
        int ret = get_int(s.path, &v);
        if (ret != VTQ_XMLERR_SUCCESS) {
            RC_TRACE_L(label, 1, "xmllib_get_value(%s) failed(ret:%d)", s.path, ret);
            v = 0;
        }
        *s.flag = v;
    }
    RC_TRACE_L(label, 4, "norecovery:rscact=%d,rscdeact=%d", rc_norecovery_rscact, rc_norecovery_rscdeact);
    RC_TRACE_L(label, 4, "norecovery:rm=%d", rc_rm_norecovery);
    RC_TRACE_L(label, 4, "nofailover:svdown=%d", rc_nofailover_svdown);
    RC_TRACE_L(label, 4, "disable:grpautostrt=%d", rc_disable_grpautostrt);
}

int rc_reload_xml(void) {
    const char *label = "rc_reload_xml";
    // Must be taken before the flags are read again, since the update overwrites them in place.
    const int before = rc_check_clsaction_disabled();
    int ret = xmllib_reload_config();
    // A failed reload is only logged. The flags are still read again from whatever the library
    // then holds, and the function returns 0.
    if (ret != VTQ_XMLERR_SUCCESS) RC_TRACE_L(label, 1, "xmllib_reload_config() failed(%#x).", ret);
    rc_update_clsaction_params();
    // The override has to follow the update, which would otherwise replace these ones with the
    // configured values. It sets the five flags that rc_check_clsaction_disabled tests, so the
    // result below is then 1.
    if (rc_disable_all_clsaction) {
        RC_TRACE_L(label, 2, "override cluster operation setting.");
        rc_norecovery_rscact = 1;
        rc_norecovery_rscdeact = 1;
        rc_nofailover_svdown = 1;
        rc_rm_norecovery = 1;
        rc_disable_grpautostrt = 1;
    }
    const int after = rc_check_clsaction_disabled();
    // Only a change of the combined result writes an event. If rc_nofailover_svdown goes from 1 to
    // 0 while rc_rm_norecovery goes from 0 to 1, both results are 1 and no event appears.
    if (after == before) {
        RC_TRACE_L(label, 8, "cluster operation setting is not changed.");
    } else if (after) {
        RC_TRACE_L(label, 4, "cluster operation is set disabled.");
        rc_trace0(LOG_LEVEL_EVENT, kEvtClsActionDisabled, RC_FILE, __LINE__, label, nullptr);
    } else {
        RC_TRACE_L(label, 4, "cluster operation is set enabled.");
        rc_trace0(LOG_LEVEL_EVENT, kEvtClsActionEnabled, RC_FILE, __LINE__, label, nullptr);
    }
    return 0;
}

// ---------------------------------------------------------------- isolation flag

int rc_setregterm(int normal_end) {
    const char *label = "rc_setregterm";
    // While suspended, the registry value stays as it is and the caller still gets 0, so 0 does
    // not prove that a flag was stored.
    if (rc_suspend) return 0;
    // The caller's argument is not enough: the last rc_term must also have been a normal end.
    // rc_setregterm(1) after rc_term(1, 0) stores 0; after rc_term(1, 256) it stores 1.
    int flag = (normal_end && rc_normal_end) ? 1 : 0;

    char fname[1024];
    std::memset(fname, 0, sizeof fname);
    if (get_string("/root/reg/cluster/isolate/file", fname, sizeof fname) != VTQ_XMLERR_SUCCESS) {
        RC_TRACE_L(label, 4, "isolate fname : unknown");
        return RC_ERROR_OTHER;
    }
    RC_TRACE_L(label, 8, "isolate fname : %s", fname);
    int lock = 0;
    if (get_int("/root/reg/cluster/isolate/lock", &lock) != VTQ_XMLERR_SUCCESS) {
        RC_TRACE_L(label, 4, "isolate lock  : unknown(use:0)");
        // The lock setting is optional, unlike the file name: without it the flag is still
        // written, with 0.
        lock = 0;
    } else {
        RC_TRACE_L(label, 8, "isolate lock  : %d", lock);
    }
    int ret = reg_set("cluster", fname, REG_KIND_INT, sizeof flag, &flag, lock);
    if (ret != REG_SUCCESS) RC_TRACE_L(label, 1, "reg_set(%s) failed(%#x).", fname, ret);
    RC_TRACE_L(label, 4, "isolate flag  : %d", flag);
    return 0;
}

// Passing 0 makes the stored flag 0 whatever rc_normal_end holds.
int rc_decide_isolated(void) {
    int ret = rc_setregterm(0);
    if (ret != 0) RC_TRACE_L("rc_decide_isolated", 1, "rc_setregterm(FALSE) failed.");
    return ret;
}

// ---------------------------------------------------------------- server map

int rc_alloc_srvmap(RC_SRVMAP **map) {
    const char *label = "rc_alloc_srvmap";
    if (map == nullptr) return -1;
    const char *path = "/root/server";
    int size = 0;
    int ret = xmllib_enum_value(path, nullptr, &size);
    // With no buffer the call is expected to report "not enough size" and put the needed byte
    // count in size. Another result, success included, leaves no usable size and ends the build.
    if (ret != VTQ_XMLERR_NOTENOUGH_SIZE) {
        RC_TRACE_L(label, 1, "xmllib_enum_value(%s) failed(%#x).", path, ret);
        return -1;
    }
    char *names = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
    if (names == nullptr) {
        RC_TRACE_L(label, 1, "malloc(%d) failed(%d).", size, errno);
        return -1;
    }
    ret = xmllib_enum_value(path, names, &size);
    if (ret != VTQ_XMLERR_SUCCESS) {
        RC_TRACE_L(label, 1, "xmllib_enum_value(%s) failed(%#x).", path, ret);
        std::free(names);
        return -1;
    }
    // The list is made of fixed-width slots, so the byte count divided by the slot width is the
    // number of servers.
    const int num = size / VTQ_XML_ENUM_SLOT;
    // stats is a flexible array member that sizeof(RC_SRVMAP) does not count, so its entries are
    // added here. Map and entries form one block, which is why rc_free_srvmap needs a single free.
    const size_t bytes = sizeof(RC_SRVMAP) + static_cast<size_t>(num) * sizeof(RC_SRVSTAT);
    auto *m = static_cast<RC_SRVMAP *>(std::calloc(1, bytes));
    if (m == nullptr) {
        RC_TRACE_L(label, 1, "calloc(%d) failed(%d).", static_cast<int>(bytes), errno);
        std::free(names);
        return -1;
    }
    m->num = num;
    m->fstopuse = std::strcmp(rc_fstop_env, "disabled") == 0 ? 0 : 1;
    // With forced stop off, fosuppress keeps the 0 from calloc. With it on, a suppression key that
    // can't be read also gives 0 and does not stop the build.
    if (m->fstopuse) {
        char key[128];
        std::snprintf(key, sizeof key, "/root/forcestop/%s/suppression", rc_fstop_env);
        int v = 0;
        ret = get_int(key, &v);
        if (ret != VTQ_XMLERR_SUCCESS) {
            RC_TRACE_L(label, 1, "xmllib_get_value(%s) failed(%#x).", key, ret);
            v = 0;
        }
        m->fosuppress = v;
    }
    for (int i = 0; i < num; ++i) {
        const char *slot = names + static_cast<size_t>(i) * VTQ_XML_ENUM_SLOT;
        char name[RC_SRVNAME_LEN];
        std::snprintf(name, sizeof name, "%.*s", RC_SRVNAME_LEN - 1, slot);
        int id = -1;
        ret = rc_gmint_chgsrvid(name, &id);
        // The id becomes an index into stats, which has num entries: with 3 servers only 0 to 2
        // are accepted. One server without a usable id discards the whole map, so a caller never
        // gets a partly filled one.
        if (ret != 0 || id < 0 || id >= num) {
            RC_TRACE_L(label, 1, "rc_gmint_chgsrvid(%s) failed(%d).", name, ret);
            std::free(m);
            std::free(names);
            return -1;
        }
        // The place comes from the id, not from the order of the list: a server listed first with
        // id 2 goes to stats[2].
        RC_SRVSTAT &e = m->stats[id];
        std::memcpy(e.srvname, name, sizeof e.srvname);
        e.fstopflag = 0;
        e.fstopsend = 0;
        e.fstopret = RC_ERROR_OTHER;
    }
    std::free(names);
    *map = m;
    return 0;
}

// A null map is allowed, as for free. The caller's pointer is not cleared, so rc_srv_map must be
// reset separately if it held this map.
void rc_free_srvmap(RC_SRVMAP *map) { std::free(map); }

// ---------------------------------------------------------------- parent check

int rc_check_exec(void) {
    const char *label = "rc_check_exec";
    char instpath[1024];
    char pmpath[1024];
    std::memset(instpath, 0, sizeof instpath);
    std::memset(pmpath, 0, sizeof pmpath);

    int ret = xmllib_load_policy("all");
    if (ret != VTQ_XMLERR_SUCCESS) {
        RC_TRACE_L(label, 1, "xmllib_load_policy(all) failed(ret:%d)", ret);
        return 0;
    }
    ret = get_string("/root/all/path", instpath, sizeof instpath);
    if (ret != VTQ_XMLERR_SUCCESS) {
        RC_TRACE_L(label, 1, "xmllib_get_value(/root/all/path) failed(ret:%d)", ret);
        // Each exit after a successful load also unloads the policy. The normal path unloads "all"
        // before loading "pm"; the install path has been copied by then.
        xmllib_unload_policy("all");
        return 0;
    }
    ret = xmllib_unload_policy("all");
    if (ret != VTQ_XMLERR_SUCCESS) {
        RC_TRACE_L(label, 1, "xmllib_unload_policy(all) failed(ret:%d)", ret);
        return 0;
    }

    ret = xmllib_load_policy("pm");
    if (ret != VTQ_XMLERR_SUCCESS) {
        RC_TRACE_L(label, 1, "xmllib_load_policy(pm) failed(ret:%d)", ret);
        return 0;
    }
    char key[64];
    std::snprintf(key, sizeof key, "/root/%s/path", "pm");
    ret = get_string(key, pmpath, sizeof pmpath);
    if (ret != VTQ_XMLERR_SUCCESS) {
        RC_TRACE_L(label, 1, "xmllib_get_value(%s) failed(ret:%d)", key, ret);
        xmllib_unload_policy("pm");
        return 0;
    }
    ret = xmllib_unload_policy("pm");
    if (ret != VTQ_XMLERR_SUCCESS) {
        RC_TRACE_L(label, 1, "xmllib_unload_policy(pm) failed(ret:%d)", ret);
        return 0;
    }

    // The configured pm path is relative to the install path: "/opt/x" and "bin/p" give
    // "/opt/x/bin/p".
    const std::string expected = std::string(instpath) + "/" + pmpath;
    const std::string proc = "/proc/" + std::to_string(static_cast<int>(getppid())) + "/exe";
    char link[4096];
    // readlink writes no terminator. One byte is held back so that link[n] stays inside the buffer
    // even when the result fills it.
    ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
    if (n < 0) {
        // an unknown parent is not taken for a foreign one
        RC_TRACE_L(label, 1, "readlink(%s) failed(errno=%d).", proc.c_str(), errno);
        return 0;
    }
    link[n] = '\0';
    if (expected == link) return 0;
    RC_TRACE_L(label, 1, "parent:%s,pm:%s", link, expected.c_str());
    return 1;
}
