// Shared-memory readers: a fixed default while a table is not attached, an
// unknown object read as a default without error, any other library failure
// as an error value with result 5.
#include "ibsv.h"
#include "rc_trace.h"
#include "vtqipc.h"

namespace {

// Stored both when the table is not attached and when the object is unknown, so a caller cannot
// tell these two from a state of 2 read from the table.
constexpr int kStatOffline = 2;
constexpr int kStatUnknown = 9;
constexpr int kResultFailed = 5;
// Differs from both codes that ibsv_check_srvstat_suspend looks for, so an unattached table reads
// as not suspended.
constexpr int kActionNotAttached = 0x2000001;

// The common pattern of the state readers: `ret` is the library's answer;
// the line is logged under the reader's own name and line.
int state_result(int ret, int notfound, const char *call, int *state, const char *pfunc, int line) {
    // On success the state stays as the library call wrote it.
    if (ret == 0) return 0;
    // The not-found code is a parameter because the shmnm and shmrm calls each have their own.
    if (ret == notfound) {
        rc_trace(8, 0, IBSV_FILE, line, pfunc, "%s() failed(%#x).", call, ret);
        *state = kStatOffline;
        return 0;
    }
    rc_trace(1, 0, IBSV_FILE, line, pfunc, "%s() failed(%#x).", call, ret);
    *state = kStatUnknown;
    return kResultFailed;
}

// Has to be a macro: __func__ and __LINE__ then name the reader that uses it. The library call
// passed as `ret` is an argument, so it has finished before state_result overwrites the state.
#define STATE_RESULT(ret, notfound, call, state) state_result((ret), (notfound), (call), (state), __func__, __LINE__)

}  // namespace

// The attach flag is tested first, so the library is not called for a table that is not attached.
// The other readers keep this order.
int ibsv_shmnm_getnodestat(const char *server, int *state) {
    if (!gshmnm_isattached.load()) {
        *state = kStatOffline;
        return 0;
    }
    return STATE_RESULT(shmnm_getnodestat(server, state), SHMNM_ERR_NOTFOUND, "shmnm_getnodestat", state);
}

int ibsv_shmnm_getrscsvstat(const char *type, const char *name, int svid, int *state) {
    if (!gshmnm_isattached.load()) {
        *state = kStatOffline;
        return 0;
    }
    return STATE_RESULT(shmnm_getrscsvstat(type, name, svid, state), SHMNM_ERR_NOTFOUND, "shmnm_getrscsvstat",
                        state);
}

// Differs from ibsv_shmnm_getrscsvstat only in the library call; keep the two in step.
int ibsv_shmnm_getnprscsvstat(const char *type, const char *name, int svid, int *state) {
    if (!gshmnm_isattached.load()) {
        *state = kStatOffline;
        return 0;
    }
    return STATE_RESULT(shmnm_getnprscsvstat(type, name, svid, state), SHMNM_ERR_NOTFOUND, "shmnm_getnprscsvstat",
                        state);
}

// From here the flag and the not-found code are those of shmrm. They belong together: with the
// wrong code an unknown group would become state 9 and result 5.
int ibsv_shmrm_getgrpstat(const char *group, int *state) {
    if (!gshmrm_isattached.load()) {
        *state = kStatOffline;
        return 0;
    }
    return STATE_RESULT(shmrm_getgrpstat(group, state), SHMRM_ERR_NOTFOUND, "shmrm_getgrpstat", state);
}

int ibsv_shmrm_getrscstat(const char *group, const char *type, const char *name, int *state) {
    if (!gshmrm_isattached.load()) {
        *state = kStatOffline;
        return 0;
    }
    return STATE_RESULT(shmrm_getrscstat(group, type, name, state), SHMRM_ERR_NOTFOUND, "shmrm_getrscstat", state);
}

int ibsv_shmrm_getmonstat(const char *type, const char *name, int *state) {
    if (!gshmrm_isattached.load()) {
        *state = kStatOffline;
        return 0;
    }
    return STATE_RESULT(shmrm_getmonstat(type, name, state), SHMRM_ERR_NOTFOUND, "shmrm_getmonstat", state);
}

// The flag is 0 in each case but success. Only the result separates a failure (5) from an unknown
// monitor or an unattached table (0).
int ibsv_shmrm_getmonsimuflag(const char *type, const char *name, int *flag) {
    if (!gshmrm_isattached.load()) {
        *flag = 0;
        return 0;
    }
    int ret = shmrm_getmonsimuflag(type, name, flag);
    if (ret == 0) return 0;
    *flag = 0;
    if (ret == SHMRM_ERR_NOTFOUND) {
        IBSV_TRACE(8, "shmrm_getmonsimuflag() failed(%#x).", ret);
        return 0;
    }
    IBSV_TRACE(1, "shmrm_getmonsimuflag() failed(%#x).", ret);
    return kResultFailed;
}

// There is no not-found case here: any library failure gives -1 with result 5, while an unattached
// table gives -1 with result 0.
int ibsv_shmnm_getwaitstat(int *flag) {
    if (!gshmnm_isattached.load()) {
        *flag = -1;
        return 0;
    }
    int ret = shmnm_getwaitstat(flag);
    if (ret == 0) return 0;
    IBSV_TRACE(1, "shmnm_getwaitstat() failed(%#x).", ret);
    *flag = -1;
    return kResultFailed;
}

// Ratio 1 and period 0 are the fallback for both an unattached table and a failure; the result
// tells them apart.
int ibsv_shmcm_getratio(int *ratio, int *period) {
    if (!gshmcm_isattached.load()) {
        *ratio = 1;
        *period = 0;
        return 0;
    }
    int ret = shmcm_getratio(ratio, period);
    if (ret == 0) return 0;
    IBSV_TRACE(1, "shmcm_getratio() failed(%#x).", ret);
    *ratio = 1;
    *period = 0;
    return kResultFailed;
}

// While the table is not attached only the action is set; type and name stay as the caller left
// them, so they should be preset.
int ibsv_shmcm_getaction(int *action, char *type, char *name) {
    if (!gshmcm_isattached.load()) {
        *action = kActionNotAttached;
        return 0;
    }
    int ret = shmcm_getaction(action, type, name);
    if (ret == 0) return 0;
    IBSV_TRACE(1, "shmcm_getaction() failed(%#x).", ret);
    // No default is stored on this path, so the caller must check the result before using the
    // action.
    return kResultFailed;
}

int ibsv_shmnm_getfstrscstat(int *state) {
    if (!gshmnm_isattached.load()) {
        *state = kStatOffline;
        return 0;
    }
    int ret = shmnm_getfstrscstat(state);
    if (ret == 0) return 0;
    IBSV_TRACE(1, "shmnm_getfstrscstat() failed(%#x).", ret);
    // Unlike the readers built on STATE_RESULT, this one stores no state 9 on failure; only the
    // result reports it.
    return kResultFailed;
}

// `flags` has room for `count` values. While the table is not attached only *flag is cleared and
// the array is left untouched.
int ibsv_shmnm_getnpsimu(int *flag, int *flags, int count) {
    if (!gshmnm_isattached.load()) {
        *flag = 0;
        return 0;
    }
    int ret = shmnm_getnpsimu(flag, flags, count);
    if (ret == 0) return 0;
    IBSV_TRACE(1, "shmnm_getnpsimu() failed(%#x).", ret);
    *flag = 0;
    return kResultFailed;
}

// Suspended means action 0x1000004 or 0x2000004. An unattached table yields 0x2000001 and thus 0.
// On failure *suspended is not written.
int ibsv_check_srvstat_suspend(int *suspended) {
    int action = 0;
    char type[32] = "";
    // The type is read into a local buffer and not used; only the action matters here.
    int ret = ibsv_shmcm_getaction(&action, type, nullptr);
    if (ret != 0) {
        IBSV_TRACE(1, "shmcm_getaction() failed(%d).", ret);
        return kResultFailed;
    }
    *suspended = (action == 0x1000004 || action == 0x2000004) ? 1 : 0;
    return 0;
}

// Attaches whatever table or semaphore set is not attached (the start-up
// step flags follow).
void ibsv_attach(void) {
    int ret;
    if (!gshmnm_isattached) {
        if ((ret = shmnm_attach()) == 0) {
            // Set only after the attach succeeded, because the readers take this flag, without a
            // lock, as leave to call the library.
            gshmnm_isattached = 1;
            init[SHMNM_ATTACH] = 1;
        } else {
            IBSV_TRACE(1, "shmnm_attach failed(%d).", ret);
        }
    }
    if (!gshmrm_isattached) {
        if ((ret = shmrm_attach()) == 0) {
            gshmrm_isattached = 1;
            init[SHMRM_ATTACH] = 1;
        } else {
            // Logged at level 32, where the other three failures use level 1.
            IBSV_TRACE(32, "shmrm_attach failed(%d).", ret);
        }
    }
    if (!gshmcm_isattached) {
        if ((ret = shmcm_attach()) == 0) {
            gshmcm_isattached = 1;
            init[SHMCM_ATTACH] = 1;
        } else {
            IBSV_TRACE(1, "shmcm_attach failed(%d).", ret);
        }
    }
    if (!gsem_isattached) {
        if ((ret = sem_attach()) == 0) {
            gsem_isattached = 1;
            init[SEM_ATTACH] = 1;
        } else {
            IBSV_TRACE(1, "sem_attach failed(%d).", ret);
        }
    }
}
