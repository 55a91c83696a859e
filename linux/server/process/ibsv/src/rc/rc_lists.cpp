// Lists of the resource-controller module: exclusion rules, failover delay,
// autonomic-failover groups and the previous server of every group.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rc_api.h"
#include "rc_ctl.h"
#include "rc_gmint.h"
#include "rc_trace.h"
#include "vtqipc.h"
#include "vtqxml.h"

// Builds the controller's lists from the configuration and group enumeration and keeps them in
// globals: exclusion rules with a per-group index into them, the failover delay table, and the
// previous server of every group. It also picks out the groups that use autonomic failover and
// releases the autonomic list. Builders fill a zeroed block first and publish the pointer last, so
// a half-built list is not visible through a global. The delay table is reached under its mutex;
// the other globals are read and replaced here without a lock, so callers must keep rebuilding,
// freeing and lookups from overlapping.
XCLRULE_LIST *g_xclrulelist = nullptr;
XCLRULE_GRPLIST *g_xclrulegrplist = nullptr;
FODELAY_LIST *rc_fodelay_list = nullptr;
// Guards both the pointer rc_fodelay_list and the thread flags inside its entries; a pointer into
// the table is valid only while this is held, because rc_free_fodelaylist may detach and free the
// block at any other time.
pthread_mutex_t rc_fodelay_mutex = PTHREAD_MUTEX_INITIALIZER;
AUTONOMIC_LIST *g_autonomiclist = nullptr;
GRPPREVSRV_LIST *g_grpprevsrvlist = nullptr;

namespace {

#define RL_TRACE(label, level, ...) rc_trace((level), 0, RC_FILE, __LINE__, (label), __VA_ARGS__)
#define RL_TRACE_EX(label, level, ...) rc_trace_ex((level), 0, RC_FILE, __LINE__, (label), __VA_ARGS__)

// Copies an object name into a field of `width` bytes, cut to fit.
void copy_name(char *dst, size_t width, const char *src) { std::snprintf(dst, width, "%.*s", int(width - 1), src); }

// Reads through a local, so on failure *value keeps what the caller put there.
int get_int(const char *path, int *value) {
    int v = 0;
    int size = sizeof v;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &size);
    if (ret == VTQ_XMLERR_SUCCESS) *value = v;
    return ret;
}

// Every configured group, through the group enumeration (empty type).
int enum_groups(std::vector<std::string> &names) {
    RC_DAT_ENUM_GRP_IN in{};
    void *out = nullptr;
    int size = 0;
    int ret = rc_api_enum_grp(&in, sizeof in, &out, &size);
    if (ret != 0) return ret;
    auto *l = static_cast<RC_DAT_ENUM_GRP_OUT *>(out);
    // Names are appended to whatever the vector already holds, and a successful call that delivers
    // no block counts as no groups.
    for (unsigned i = 0; l != nullptr && i < l->num; ++i) names.emplace_back(l->names[i].name);
    // The enumeration's result block belongs to this function; the names were copied out above, so
    // nothing points into it any more.
    std::free(out);
    return 0;
}

// Relies on rulenum counting only rules whose group array is filled or null; a rule without groups
// holds null, which free accepts.
void free_xcl(XCLRULE_LIST *l) {
    if (l == nullptr) return;
    for (int i = 0; i < l->rulenum; ++i) std::free(l->rule[i].xclgrplist);
    std::free(l);
}

}  // namespace

// ---------------------------------------------------------------- exclusion rules

int rc_make_xclgrplist(const char *rulename, XCLGRP_LIST **list, int *num) {
    const char *label = "rc_make_xclgrplist";
    // The outputs are cleared as soon as the arguments pass, so every later return leaves either
    // null and 0 or a complete array, which the caller then owns and releases with free.
    if (rulename == nullptr || list == nullptr || num == nullptr) return RC_ERROR_XML;
    *list = nullptr;
    *num = 0;
    std::vector<std::string> names;
    const std::string path = std::string("/root/xclrule@") + rulename + "/group";
    switch (gmint::list_names(label, path, names)) {
    case gmint::ListResult::none:
        return 0;
    case gmint::ListResult::xml:
        return RC_ERROR_XML;
    case gmint::ListResult::alloc:
        return RC_ERROR_ALLOC;
    case gmint::ListResult::ok:
        break;
    }
    // Returning before the allocation matters: calloc with a count of 0 may return null, which
    // would be reported as a memory error.
    if (names.empty()) return 0;
    const size_t bytes = names.size() * sizeof(XCLGRP_LIST);
    auto *l = static_cast<XCLGRP_LIST *>(std::calloc(names.size(), sizeof(XCLGRP_LIST)));
    if (l == nullptr) {
        RL_TRACE(label, 1, "malloc(%d) failed(%d).", static_cast<int>(bytes), errno);
        return RC_ERROR_ALLOC;
    }
    for (size_t i = 0; i < names.size(); ++i) copy_name(l[i].grpname, sizeof l[i].grpname, names[i].c_str());
    *list = l;
    *num = static_cast<int>(names.size());
    return 0;
}

// Both lists go together because the ids in the group list are indexes into the rule list. The
// pointers are nulled, so calling this twice does no harm.
void rc_free_xclrulelist(void) {
    free_xcl(g_xclrulelist);
    g_xclrulelist = nullptr;
    std::free(g_xclrulegrplist);
    g_xclrulegrplist = nullptr;
}

// Rebuilds both lists from scratch. The old ones are dropped before the configuration is read, so
// a failure, or a configuration without rules (which returns 0), leaves both globals null; callers
// must therefore accept null after success as well.
int rc_make_xclrulelist(const RC_DAT_ENUM_GRP_OUT *grps) {
    const char *label = "rc_make_xclrulelist";
    rc_free_xclrulelist();

    std::vector<std::string> rules;
    switch (gmint::list_names(label, "/root/xclrule", rules)) {
    case gmint::ListResult::none:
        return 0;
    case gmint::ListResult::xml:
        return RC_ERROR_XML;
    case gmint::ListResult::alloc:
        return RC_ERROR_ALLOC;
    case gmint::ListResult::ok:
        break;
    }

    // Header and rules share one block, for 3 rules the header size plus 3 times the rule size.
    // The zero fill matters: the counters start at 0 and each xclgrplist starts as null.
    const size_t bytes = sizeof(XCLRULE_LIST) + rules.size() * sizeof(XCLRULE);
    auto *rl = static_cast<XCLRULE_LIST *>(std::calloc(1, bytes));
    if (rl == nullptr) {
        RL_TRACE(label, 1, "calloc(%d) failed(%d).", static_cast<int>(bytes), errno);
        return RC_ERROR_ALLOC;
    }
    // Every failure from here on must go through this, since rl is still local and would leak
    // otherwise; the globals are already null at this point.
    auto fail = [&](int code) {
        free_xcl(rl);
        rc_free_xclrulelist();
        return code;
    };
    for (size_t i = 0; i < rules.size(); ++i) {
        XCLRULE &r = rl->rule[i];
        int ret = rc_xmllib_getvtqname("/root/xclrule", rules[i].c_str(), &r.names);
        if (ret != 0) {
            RL_TRACE(label, 1, "rc_xmllib_getvtqname() failed(%#x).", ret);
            return fail(ret);
        }
        const std::string orderpath = "/root/xclrule@" + rules[i] + "/order";
        int order = 0;
        ret = get_int(orderpath.c_str(), &order);
        if (ret != VTQ_XMLERR_SUCCESS) {
            RL_TRACE(label, 1, "xmllib_get_value(%s) failed(%#x).", orderpath.c_str(), ret);
            return fail(ret);
        }
        // Must follow rc_xmllib_getvtqname, which was handed the whole names structure; the
        // configured order is what ends up as the priority.
        r.names.priority = order;
        // Each rule is counted under exactly one of two types and any other word fails the whole
        // build, so after success normalnum plus highnum equals rulenum.
        if (std::strcmp(r.names.type, "normal") == 0) {
            ++rl->normalnum;
        } else if (std::strcmp(r.names.type, "high") == 0) {
            ++rl->highnum;
        } else {
            RL_TRACE(label, 1, "xclrule type is mismatched.");
            return fail(RC_ERROR_XML);
        }
        // On failure the callee leaves the array pointer null, so this rule, not yet counted in
        // rulenum, has nothing to release.
        ret = rc_make_xclgrplist(rules[i].c_str(), &r.xclgrplist, &r.xclgrpnum);
        if (ret != 0) {
            RL_TRACE(label, 1, "rc_make_xclgrplist() failed(%#x).", ret);
            return fail(ret);
        }
        // counted only now, so a failure frees exactly the rules filled
        rl->rulenum = static_cast<int>(i + 1);
    }

    // Without an enumeration the group list is still allocated, with num 0, so the two globals are
    // set together.
    const int grpnum = grps != nullptr ? static_cast<int>(grps->num) : 0;
    const size_t gbytes = sizeof(XCLRULE_GRPLIST) + static_cast<size_t>(grpnum) * sizeof(XCLRULE_GRP);
    auto *gl = static_cast<XCLRULE_GRPLIST *>(std::calloc(1, gbytes));
    if (gl == nullptr) {
        RL_TRACE(label, 1, "calloc(%d) failed(%d).", static_cast<int>(gbytes), errno);
        return fail(RC_ERROR_ALLOC);
    }
    gl->num = grpnum;
    for (int g = 0; g < grpnum; ++g) {
        copy_name(gl->list[g].grpname, sizeof gl->list[g].grpname, grps->names[g].name);
        // -1 marks a group that no rule names; it stays unless the loops below find a match.
        gl->list[g].id = -1;
    }
    // The id stored is the rule's index, and a later rule overwrites an earlier one: a group named
    // in rules 0 and 2 ends with id 2.
    for (int i = 0; i < rl->rulenum; ++i)
        for (int k = 0; k < rl->rule[i].xclgrpnum; ++k)
            for (int g = 0; g < grpnum; ++g)
                if (std::strcmp(gl->list[g].grpname, rl->rule[i].xclgrplist[k].grpname) == 0) gl->list[g].id = i;

    // Published only once both lists are complete; from here on rc_free_xclrulelist owns them.
    g_xclrulelist = rl;
    g_xclrulegrplist = gl;

    RL_TRACE_EX(label, 4, "xclrulelist {");
    RL_TRACE_EX(label, 4, "  normalnum: %d", rl->normalnum);
    RL_TRACE_EX(label, 4, "  highnum  : %d", rl->highnum);
    for (int i = 0; i < rl->rulenum; ++i) {
        const XCLRULE &r = rl->rule[i];
        RL_TRACE_EX(label, 4, "  --------------");
        RL_TRACE_EX(label, 4, "  xclrulename[%d]      : %s", i, r.names.name);
        RL_TRACE_EX(label, 4, "  type                : %s", r.names.type);
        RL_TRACE_EX(label, 4, "  order               : %d", r.names.priority);
        RL_TRACE_EX(label, 4, "  xclgrpnum           : %d", r.xclgrpnum);
        for (int k = 0; k < r.xclgrpnum; ++k)
            RL_TRACE_EX(label, 4, "  grplist[%d].grpname  : %s", k, r.xclgrplist[k].grpname);
    }
    RL_TRACE_EX(label, 4, "}");
    return 0;
}

// ---------------------------------------------------------------- failover delay

void rc_free_fodelaylist(void) {
    // The pointer is detached under the mutex and the block freed after it, so whoever takes the
    // mutex next finds null instead of a table being released.
    pthread_mutex_lock(&rc_fodelay_mutex);
    FODELAY_LIST *l = rc_fodelay_list;
    rc_fodelay_list = nullptr;
    pthread_mutex_unlock(&rc_fodelay_mutex);
    std::free(l);
}

// Replaces the delay table with one entry per group of grps. A null grps is refused before the old
// table is touched, while an empty enumeration removes it and returns 0 with a null global. Thread
// handles recorded in the old table are lost with it, so rc_stop_fodelaythread can no longer reach
// those threads.
int rc_make_fodelaylist(const RC_DAT_ENUM_GRP_OUT *grps) {
    const char *label = "rc_make_fodelaylist";
    if (grps == nullptr) {
        RL_TRACE(label, 1, "invalid param.");
        return RC_ERROR_PARAM;
    }
    rc_free_fodelaylist();
    if (grps->num == 0) {
        RL_TRACE(label, 4, "no group?");
        return 0;
    }
    const int num = static_cast<int>(grps->num);
    const size_t bytes = sizeof(FODELAY_LIST) + static_cast<size_t>(num) * sizeof(FODELAY);
    auto *l = static_cast<FODELAY_LIST *>(std::calloc(1, bytes));
    if (l == nullptr) {
        RL_TRACE(label, 1, "calloc(%d) failed(%d).", static_cast<int>(bytes), errno);
        return RC_ERROR_ALLOC;
    }
    l->grpnum = num;
    // Only names are set; the zero fill leaves bthread at 0, which the stop code below takes as no
    // thread to cancel.
    for (int i = 0; i < num; ++i) copy_name(l->list[i].grpname, sizeof l->list[i].grpname, grps->names[i].name);
    pthread_mutex_lock(&rc_fodelay_mutex);
    rc_fodelay_list = l;
    pthread_mutex_unlock(&rc_fodelay_mutex);

    RL_TRACE_EX(label, 16, "fodelaylist {");
    RL_TRACE_EX(label, 16, "  grpnum  : %d", l->grpnum);
    for (int i = 0; i < l->grpnum; ++i) {
        RL_TRACE_EX(label, 16, "  --------------");
        RL_TRACE_EX(label, 16, "  grpname[%d]     : %s", i, l->list[i].grpname);
    }
    RL_TRACE_EX(label, 16, "}");
    return 0;
}

namespace {

// Takes the mutex itself, so it must not be called with rc_fodelay_mutex held: a default mutex
// locked again by its owner deadlocks.
bool any_fodelay_thread() {
    bool any = false;
    pthread_mutex_lock(&rc_fodelay_mutex);
    for (int i = 0; rc_fodelay_list != nullptr && i < rc_fodelay_list->grpnum; ++i)
        if (rc_fodelay_list->list[i].bthread == 1) any = true;
    pthread_mutex_unlock(&rc_fodelay_mutex);
    return any;
}

}  // namespace

// Asks every flagged thread to end and then waits a limited time for the flags to clear. It
// returns 0 even if some flag is still 1 afterwards, so a return does not prove that all threads
// are gone.
int rc_stop_fodelaythread(void) {
    bool cancelled = false;
    pthread_mutex_lock(&rc_fodelay_mutex);
    for (int i = 0; rc_fodelay_list != nullptr && i < rc_fodelay_list->grpnum; ++i) {
        FODELAY &e = rc_fodelay_list->list[i];
        if (e.bthread != 1) continue;
        // Cancellation is only a request that the thread acts on later, so bthread is left as it
        // is here and polled below.
        pthread_cancel(e.pth);
        e.bend = 1;
        cancelled = true;
    }
    // Must be released before the polling, which locks the same mutex on each round.
    pthread_mutex_unlock(&rc_fodelay_mutex);
    // At most three one-second sleeps, ending early once no entry has bthread 1: if the flags
    // clear during the first second, only one sleep is made. Nothing cancelled means no wait at
    // all.
    if (cancelled)
        for (int i = 0; i < 3 && any_fodelay_thread(); ++i) sleep(1);
    return 0;
}

// ---------------------------------------------------------------- autonomic failover

int rc_make_grplist(GRP_LIST **list, int *num) {
    const char *label = "rc_make_grplist";
    if (list == nullptr || num == nullptr) return RC_ERROR_PARAM;
    *list = nullptr;
    *num = 0;
    std::vector<std::string> groups;
    int ret = enum_groups(groups);
    if (ret != 0) {
        RL_TRACE(label, 1, "rc_api_enum_grp() failed(%#x).", ret);
        return ret;
    }
    if (groups.empty()) {
        RL_TRACE(label, 4, "there is no group.");
        return 0;
    }
    // whether a group uses autonomic failover; a setting that cannot be
    // read leaves it out
    auto counts = [&](const std::string &g) {
        const std::string fopath = "/root/group@" + g + "/failover";
        int fo = 0;
        int r = get_int(fopath.c_str(), &fo);
        if (r != VTQ_XMLERR_SUCCESS) {
            RL_TRACE(label, 1, "xmllib_get_value(%s) failed(%#x).", fopath.c_str(), r);
            return false;
        }
        // 100 qualifies by itself; 1, 200 and 201 qualify only if the blacklist key is non-zero;
        // any other value is out without reading that key. So 200 with use 1 counts, 200 with use
        // 0 does not.
        if (fo == 100) return true;
        if (fo != 1 && fo != 200 && fo != 201) return false;
        const std::string blpath = "/root/group@" + g + "/autonomic/blacklist/use";
        int use = 0;
        r = get_int(blpath.c_str(), &use);
        if (r != VTQ_XMLERR_SUCCESS) {
            RL_TRACE(label, 1, "xmllib_get_value(%s) failed(%#x).", blpath.c_str(), r);
            return false;
        }
        return use != 0;
    };
    // A first pass only counts, to size the array.
    int count = 0;
    for (const auto &g : groups)
        if (counts(g)) ++count;
    if (count == 0) {
        RL_TRACE(label, 8, "there is no group that uses autonomic failover.");
        return 0;
    }
    auto *l = static_cast<GRP_LIST *>(std::calloc(static_cast<size_t>(count), sizeof(GRP_LIST)));
    if (l == nullptr) {
        RL_TRACE(label, 1, "calloc(%d, %d) failed(%d).", count, static_cast<int>(sizeof(GRP_LIST)), errno);
        return RC_ERROR_ALLOC;
    }
    // read again: the configuration may have changed in between
    int copied = 0;
    for (const auto &g : groups) {
        if (!counts(g)) continue;
        // The array has room for count entries only. If the first pass counted 2 and a third group
        // qualifies now, it is traced and left out rather than written past the end.
        if (copied >= count) {
            RL_TRACE(label, 2, "%s could not be included in autonomiclist.", g.c_str());
            continue;
        }
        copy_name(l[copied].grpname, sizeof l[copied].grpname, g.c_str());
        ++copied;
    }
    // If no group qualifies any longer, the result has the same form as for no group at all: null
    // and 0. If only some dropped out, num is the smaller number actually copied.
    if (copied == 0) {
        std::free(l);
        l = nullptr;
    }
    *list = l;
    *num = copied;
    return 0;
}

// Releases from the inside out, since each inner pointer lives in the array freed after it. The
// null checks on func and mongrplist let it take a list whose arrays were not all allocated.
void rc_free_autonomiclist(void) {
    AUTONOMIC_LIST *l = g_autonomiclist;
    g_autonomiclist = nullptr;
    if (l == nullptr) return;
    for (int i = 0; l->func != nullptr && i < l->grpnum; ++i) {
        AUTONOMIC_FUNC &f = l->func[i];
        std::free(f.funclist);
        std::free(f.monlist);
        for (int k = 0; f.mongrplist != nullptr && k < f.mongrpnum; ++k) std::free(f.mongrplist[k].grpmonlist);
        std::free(f.mongrplist);
    }
    std::free(l->func);
    std::free(l->grplist);
    std::free(l);
}

// ---------------------------------------------------------------- previous servers

void rc_free_grpprevsrvlist(void) {
    std::free(g_grpprevsrvlist);
    g_grpprevsrvlist = nullptr;
}

// Builds the replacement completely before dropping the old list, so a failed enumeration or
// allocation leaves the previous one in use. A server lookup that fails does not stop the build;
// that group gets an empty server name.
int rc_make_grpprevsrvlist(void) {
    const char *label = "rc_make_grpprevsrvlist";
    std::vector<std::string> groups;
    int ret = enum_groups(groups);
    if (ret != 0) {
        RL_TRACE(label, 1, "rc_api_enum_grp() failed(%#x).", ret);
        return ret;
    }
    const size_t bytes = sizeof(GRPPREVSRV_LIST) + groups.size() * sizeof(GRPPREVSRV);
    auto *l = static_cast<GRPPREVSRV_LIST *>(std::calloc(1, bytes));
    if (l == nullptr) {
        RL_TRACE(label, 1, "calloc(%d) failed(%d).", static_cast<int>(bytes), errno);
        return RC_ERROR_ALLOC;
    }
    l->num = static_cast<int>(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        GRPPREVSRV &e = l->grpprevsrv[i];
        copy_name(e.grpname, sizeof e.grpname, groups[i].c_str());
        char srv[RC_SRVNAME_LEN];
        std::memset(srv, 0, sizeof srv);
        ret = shmrm_getgrpsv(e.grpname, srv);
        if (ret != 0) {
            RL_TRACE(label, 1, "shmrm_getgrpsv(%s) failed(%#x).", e.grpname, ret);
            srv[0] = '\0';
        }
        // Forces an end to the string even if the lookup filled the whole buffer.
        srv[sizeof srv - 1] = '\0';
        // Copies the full width of the field, so srvname must not be wider than RC_SRVNAME_LEN.
        std::memcpy(e.srvname, srv, sizeof e.srvname);
    }
    rc_free_grpprevsrvlist();
    g_grpprevsrvlist = l;
    return 0;
}

namespace {

// Callers check the global for null first. The result points into the list and is invalid once the
// list is rebuilt or freed.
GRPPREVSRV *find_prevsrv(const char *grpname) {
    for (int i = 0; i < g_grpprevsrvlist->num; ++i)
        if (std::strcmp(g_grpprevsrvlist->grpprevsrv[i].grpname, grpname) == 0) return &g_grpprevsrvlist->grpprevsrv[i];
    return nullptr;
}

}  // namespace

// A missing list is not an error: nothing is stored and 0 is returned. A list that lacks the group
// gives RC_ERROR_OTHER.
int rc_set_grpprevsrv(const char *grpname, const char *srvname) {
    const char *label = "rc_set_grpprevsrv";
    if (grpname == nullptr || srvname == nullptr) return RC_ERROR_OTHER;
    if (g_grpprevsrvlist == nullptr) {
        RL_TRACE(label, 8, "g_grpprevsrvlist == NULL.");
        return 0;
    }
    GRPPREVSRV *e = find_prevsrv(grpname);
    if (e == nullptr) {
        RL_TRACE(label, 1, "g_grpprevsrvlist without grpname(%s).", grpname);
        return RC_ERROR_OTHER;
    }
    copy_name(e->srvname, sizeof e->srvname, srvname);
    RL_TRACE(label, 4, "set grp(%s),srv(%s)", grpname, e->srvname);
    return 0;
}

// The output is emptied before the other checks, so a failure or a missing list leaves an empty
// string. The caller's buffer must hold RC_SRVNAME_LEN bytes, since that many are copied whatever
// the name's length.
int rc_get_grpprevsrv(const char *grpname, char *srvname) {
    const char *label = "rc_get_grpprevsrv";
    if (srvname == nullptr) return RC_ERROR_OTHER;
    srvname[0] = '\0';
    if (grpname == nullptr) return RC_ERROR_OTHER;
    if (g_grpprevsrvlist == nullptr) {
        RL_TRACE(label, 8, "g_grpprevsrvlist == NULL.");
        return 0;
    }
    GRPPREVSRV *e = find_prevsrv(grpname);
    if (e == nullptr) {
        RL_TRACE(label, 1, "g_grpprevsrvlist without grpname(%s).", grpname);
        return RC_ERROR_OTHER;
    }
    std::memcpy(srvname, e->srvname, RC_SRVNAME_LEN);
    RL_TRACE(label, 8, "get grp(%s),srv(%s)", grpname, srvname);
    return 0;
}
