// Skeleton of the system monitor agents (see mon_skel.h).
#include "mon_skel.h"

#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

// This word names the agent everywhere: in xmllib_init(), the policy and its /root/<word>/log
// keys, the log and the shared memory entries.
const char *word(const MON_STATE *st) { return st->spec->word; }
bool resident(const MON_STATE *st) { return st->spec->resident_style != 0; }
// A spec without a positive fail_level logs failed library calls as warnings.
int fail_level(const MON_STATE *st) { return st->spec->fail_level > 0 ? st->spec->fail_level : LOG_LEVEL_WARN; }

// Reads a 4-byte integer key; false when it cannot be read.
bool read_int(const char *path, int *out) {
    // size tells the library how much room v has. *out is written only on success.
    int v = 0, size = sizeof(v);
    if (xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &size) != 0) return false;
    *out = v;
    return true;
}

}  // namespace

extern "C" {

// Messages are dropped while no log is open, so the functions here may log before mon_log_init()
// and after mon_log_term().
void mon_log(MON_STATE *st, int level, const char *file, int line, const char *func, const char *fmt, ...) {
    if (st == nullptr || st->ploghandle == nullptr || fmt == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(st->ploghandle, level, 0, file, line, func, fmt, ap);
    va_end(ap);
}

// Stores the text that mon_shmrm_setdescript() publishes later. A longer text is cut to the
// buffer, and each call replaces the one before.
void mon_set_text(MON_STATE *st, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(st->shmbuf, sizeof(st->shmbuf), fmt, ap);
    va_end(ap);
}

void mon_set_internal(MON_STATE *st, int code) { mon_set_text(st, "Internal error. (status=%d)", code); }

// Initialises the XML library and then loads the configuration, counting each stage in its own
// flag. If the load fails, xmliniflag stays raised, so mon_xml_term() still ends the library. On
// failure the spec's code is both returned and put into the text; only resident agents are kept
// from initialising twice.
int mon_xml_init(MON_STATE *st) {
    if (resident(st) && st->xmliniflag > 0) {
        MON_LOG(st, LOG_LEVEL_WARN, "already executed %s_xml_init()", word(st));
        return 0;
    }
    int ret = xmllib_init(word(st));
    if (ret != 0) {
        MON_LOG(st, LOG_LEVEL_ERR, "%s_xml_init() failed. (ret=%d)", word(st), ret);
        mon_set_internal(st, st->spec->code_xml_init);
        return st->spec->code_xml_init;
    }
    ++st->xmliniflag;
    // A spec with code_xml_load 0 has no configuration stage; mon_xml_term() tests the same field.
    if (st->spec->code_xml_load == 0) return 0;
    ret = xmllib_load_config();
    if (ret != 0) {
        mon_set_internal(st, st->spec->code_xml_load);
        return st->spec->code_xml_load;
    }
    ++st->xmlconflag;
    return 0;
}

// Undoes mon_xml_init() in reverse: the configuration goes before the library. A flag drops only
// when its call succeeds, so a failed step can be tried again. Failures are logged and the result
// is 0 regardless.
int mon_xml_term(MON_STATE *st) {
    // A stage that was never reached is worth a warning in a resident agent, but only a detail
    // message in the others.
    const int notdone = resident(st) ? LOG_LEVEL_WARN : LOG_LEVEL_DETAIL;
    MON_LOG(st, LOG_LEVEL_DETAIL, "%s_xml_term()  ENTRY...", word(st));
    if (st->spec->code_xml_load != 0) {
        if (st->xmlconflag < 1) {
            MON_LOG(st, notdone, "Not executed xmllib_load_config()");
        } else {
            int ret = xmllib_unload_config();
            if (ret != 0) {
                MON_LOG(st, fail_level(st), "xmllib_unload_config() failed. (ret=%d)", ret);
            } else {
                MON_LOG(st, LOG_LEVEL_DETAIL, "xmllib_unload_config() succeeded.");
                --st->xmlconflag;
            }
        }
    }
    if (st->xmliniflag < 1) {
        MON_LOG(st, notdone, "Not executed xmllib_init()");
    } else {
        int ret = xmllib_term();
        if (ret != 0) {
            MON_LOG(st, fail_level(st), "xmllib_term() failed. (ret=%d)", ret);
        } else {
            MON_LOG(st, LOG_LEVEL_DETAIL, "xmllib_term() succeeded.");
            --st->xmliniflag;
        }
    }
    return 0;
}

// Opens the agent's log with the level and size from its policy. A policy that cannot be loaded is
// the one failure returned; as no log is open yet, it shows only in the text and the code.
int mon_log_init(MON_STATE *st) {
    if (st->ploghandle != nullptr) {
        MON_LOG(st, LOG_LEVEL_WARN, "already executed log_init()");
        return 0;
    }
    int ret = xmllib_load_policy(word(st));
    if (ret != 0) {
        mon_set_internal(st, st->spec->code_log_policy);
        return st->spec->code_log_policy;
    }
    char path[1024];
    int level = MON_LOG_LEVEL_DEFAULT, size = MON_LOG_SIZE_DEFAULT;
    snprintf(path, sizeof(path), "/root/%s/log/level", word(st));
    // Level and size fall back to their defaults separately, so one unreadable key does not
    // discard the other.
    if (!read_int(path, &level)) level = MON_LOG_LEVEL_DEFAULT;
    snprintf(path, sizeof(path), "/root/%s/log/size", word(st));
    if (!read_int(path, &size)) size = MON_LOG_SIZE_DEFAULT;
    // Both values are already copied into locals, so the policy can go before the log is opened.
    xmllib_unload_policy(word(st));
    log_init(word(st), &st->ploghandle, level, size, "");
    MON_LOG(st, LOG_LEVEL_DETAIL, "log_init(%p) succeeded.", st->ploghandle);
    ++st->loginiflag;
    return 0;
}

int mon_log_term(MON_STATE *st) {
    if (st->loginiflag > 0) {
        // Has to come before log_term(), as it is written through the handle being closed.
        MON_LOG(st, LOG_LEVEL_DETAIL, "log_term(%p)", st->ploghandle);
        if (st->ploghandle != nullptr) log_term(st->ploghandle);
        // A null handle silences later messages and lets mon_log_init() open the log again.
        st->ploghandle = nullptr;
        --st->loginiflag;
    }
    return 0;
}

// A failed attach is logged but still returns 0: shmrmflag stays down, and the functions that
// write to this memory then do nothing, so monitoring goes on without reporting. A resident
// agent's text is emptied even when it is already attached.
int mon_shmrm_attach(MON_STATE *st) {
    MON_LOG(st, LOG_LEVEL_DETAIL, "%s_shmrm_attach()  ENTRY...", word(st));
    if (resident(st)) {
        st->shmbuf[0] = '\0';
        if (st->shmrmflag > 0) {
            MON_LOG(st, LOG_LEVEL_WARN, "already executed shmrm_attach()");
            return 0;
        }
    }
    int ret = shmrm_attach();
    if (ret != 0) {
        MON_LOG(st, fail_level(st), "shmrm_attach() failed. (ret=%d)", ret);
    } else {
        MON_LOG(st, LOG_LEVEL_DETAIL, "shmrm_attach() succeeded.");
        ++st->shmrmflag;
    }
    return 0;
}

// Gives back one attachment per call; the flag drops only if the detach succeeds.
int mon_shmrm_detach(MON_STATE *st) {
    MON_LOG(st, LOG_LEVEL_DETAIL, "%s_shmrm_detach()  ENTRY...", word(st));
    if (st->shmrmflag < 1) {
        if (resident(st)) MON_LOG(st, LOG_LEVEL_WARN, "Not executed shmrm_attach()");
        return 0;
    }
    int ret = shmrm_detach();
    if (ret != 0) {
        MON_LOG(st, fail_level(st), "shmrm_detach() failed. (ret=%d)", ret);
    } else {
        MON_LOG(st, LOG_LEVEL_DETAIL, "shmrm_detach() succeeded.");
        --st->shmrmflag;
    }
    return 0;
}

// Counted apart from the shmrm attachment; mon_shmcm_getratio() depends on this one. Here too a
// failure is only logged.
int mon_shmcm_attach(MON_STATE *st) {
    MON_LOG(st, LOG_LEVEL_DETAIL, "%s_shmcm_attach()  ENTRY...", word(st));
    int ret = shmcm_attach();
    if (ret != 0) {
        MON_LOG(st, fail_level(st), "shmcm_attach() failed. (ret=%d)", ret);
    } else {
        MON_LOG(st, LOG_LEVEL_DETAIL, "shmcm_attach() succeeded.");
        ++st->shmcmflag;
    }
    return 0;
}

int mon_shmcm_detach(MON_STATE *st) {
    MON_LOG(st, LOG_LEVEL_DETAIL, "%s_shmcm_detach()  ENTRY...", word(st));
    if (st->shmcmflag < 1) return 0;
    int ret = shmcm_detach();
    if (ret != 0) {
        MON_LOG(st, fail_level(st), "shmcm_detach() failed. (ret=%d)", ret);
    } else {
        MON_LOG(st, LOG_LEVEL_DETAIL, "shmcm_detach() succeeded.");
        --st->shmcmflag;
    }
    return 0;
}

int mon_shmrm_setdescript(MON_STATE *st, const char *name) {
    MON_LOG(st, LOG_LEVEL_DETAIL, "%s_shmrm_setdescript()  ENTRY...", word(st));
    if (st->shmrmflag < 1) return 0;
    // An empty text means that no error was set, so success is reported.
    if (st->shmbuf[0] == '\0') mon_set_text(st, "%s", "Success.");
    int ret = shmrm_setdescript(nullptr, word(st), name, st->shmbuf, MON_SHMBUF_SIZE);
    if (ret != 0)
        MON_LOG(st, fail_level(st), "shmrm_setdescript() failed. (ret=%d)", ret);
    else
        MON_LOG(st, LOG_LEVEL_DETAIL, "shmrm_setdescript() succeeded.");
    return 0;
}

// Does nothing without an attachment. A failed write is only logged, so reporting trouble never
// changes the agent's own outcome.
int mon_shmrm_setmonprogress(MON_STATE *st, const char *name, int progress) {
    MON_LOG(st, LOG_LEVEL_DETAIL, "%s_shmrm_setmonprogress()  ENTRY...", word(st));
    if (st->shmrmflag < 1) return 0;
    int ret = shmrm_setmonprogress(word(st), name, progress);
    if (ret != 0)
        MON_LOG(st, fail_level(st), "shmrm_setmonprogress(%d) failed. (ret=%d)", progress, ret);
    else
        MON_LOG(st, LOG_LEVEL_DETAIL, "shmrm_setmonprogress(%d) succeeded.", progress);
    return 0;
}

int mon_shmrm_setmonret(MON_STATE *st, const char *name, int result) {
    MON_LOG(st, LOG_LEVEL_DETAIL, "%s_shmrm_setmonret()  ENTRY...", word(st));
    if (st->shmrmflag < 1) return 0;
    int ret = shmrm_setmonret(word(st), name, result);
    if (ret != 0)
        MON_LOG(st, fail_level(st), "shmrm_setmonret(%d) failed. (ret=%d)", result, ret);
    else
        MON_LOG(st, LOG_LEVEL_DETAIL, "shmrm_setmonret(%d) succeeded.", result);
    return 0;
}

// Both values are in-out: the caller must set them first, because they are read and logged even
// when nothing is attached or the call fails. Only ratio gets a lower bound.
int mon_shmcm_getratio(MON_STATE *st, int *ratio, int *period) {
    MON_LOG(st, LOG_LEVEL_DETAIL, "%s_shmcm_getratio()  ENTRY...", word(st));
    if (st->shmcmflag > 0) {
        int ret = shmcm_getratio(ratio, period);
        if (ret != 0) MON_LOG(st, fail_level(st), "shmcm_getratio() failed. (ret=%d)", ret);
    }
    if (*ratio < 1) *ratio = 1;
    MON_LOG(st, LOG_LEVEL_INFO, "ratio:%d", *ratio);
    MON_LOG(st, LOG_LEVEL_DETAIL, "period:%d", *period);
    return 0;
}

// Reads "--monitor -n <name>" into rscname, which must hold MON_RSCNAME_SIZE bytes. Options ignore
// case, unknown arguments only cause a warning, and the last of several -n wins. MON_OPT_SPACED
// changes nothing but the wording of messages.
int mon_scan_options(MON_STATE *st, int argc, char **argv, char *rscname, int flags) {
    const bool spaced = (flags & MON_OPT_SPACED) != 0;
    if (argc < 4 || argv == nullptr) {
        MON_LOG(st, LOG_LEVEL_ERR, "Invalid option. (argc=%d)", argc);
        return -1;
    }
    if (strcasecmp(argv[1], "--monitor") != 0) {
        MON_LOG(st, LOG_LEVEL_ERR, spaced ? "Invalid option. (argv[1]: %s)" : "Invalid option. (argv[1]:%s)",
                argv[1]);
        return -1;
    }
    rscname[0] = '\0';
    for (int i = 2; i < argc; ++i) {
        if (strcasecmp(argv[i], "-n") == 0) {
            // A word starting with '-' counts as the next option, so "-n -x" is a missing name.
            if (i + 1 >= argc || argv[i + 1][0] == '-') {
                MON_LOG(st, LOG_LEVEL_ERR, "Invalid option. (-n ?)");
                return -1;
            }
            const char *name = argv[++i];
            // Refusing a length equal to the size leaves room for the NUL, so the copy below never
            // shortens a name.
            if (strlen(name) >= MON_RSCNAME_SIZE) {
                MON_LOG(st, LOG_LEVEL_ERR, "Invalid option. (-n %s: longer than %d characters)", name,
                        MON_RSCNAME_SIZE - 1);
                return -1;
            }
            if (xmllib_check_name(name) != 0) {
                MON_LOG(st, LOG_LEVEL_ERR, "Invalid option. (-n %s: not a monitor name)", name);
                return -1;
            }
            snprintf(rscname, MON_RSCNAME_SIZE, "%s", name);
            continue;
        }
        MON_LOG(st, LOG_LEVEL_WARN, spaced ? "Invalid option. (argv[i]: %s)" : "Invalid option. (argv[i]:%s)", argv[i]);
    }
    // Still empty here means that no -n was given, which only MON_OPT_NAME_OPTIONAL allows.
    if (rscname[0] == '\0' && (flags & MON_OPT_NAME_OPTIONAL) == 0) {
        MON_LOG(st, LOG_LEVEL_ERR, "Invalid option.");
        return -1;
    }
    return 0;
}

// Takes the margin off the time-out and then scales it: 60, 5 and 2 give 110. The 64-bit product
// cannot overflow for int inputs and is clamped to the int range. A margin above the time-out
// gives a negative limit: 3, 5 and 2 give -4.
int mon_time_limit(int timeout, int margin, int ratio) {
    if (ratio < 1) ratio = 1;
    long long v = (static_cast<long long>(timeout) - margin) * ratio;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Returns 0 with the host name up to its first dot, or -1 if the buffer cannot hold one character
// and a NUL or the lookup fails.
int mon_short_hostname(char *buf, size_t size) {
    if (buf == nullptr || size < 2) return -1;
    memset(buf, 0, size);
    // The last byte is held back so that a name cut to fit still ends in a NUL.
    if (gethostname(buf, size - 1) != 0) return -1;
    buf[size - 1] = '\0';
    if (char *dot = strchr(buf, '.')) *dot = '\0';
    return 0;
}

}  // extern "C"
