// Common table: cluster action, action state, time-out ratio, edition,
// version and the daemons' health clocks.
#include "core.h"

using namespace vtqipc;

namespace {

constexpr int kInvalid = SHMCM_ERR_INVALIDPARAM;

// Gives f the table as a typed CmBody and hands its return code back through with_table. Callers
// check their arguments before this, so a bad call returns kInvalid without reaching the table.
template <class F>
int cm(F &&f) {
    return with_table(KIND_CM, [&](char *base) -> int { return f(body<CmBody>(base)); });
}

// A slot with an empty type is free and is skipped, not compared. The result points into the table
// itself, so callers use it only inside the callback that looked it up.
HealthClock *find_health(CmBody *b, const char *type) {
    for (auto &h : b->health)
        if (h.type[0] != '\0' && name_eq(h.type, type)) return &h;
    return nullptr;
}

}  // namespace

extern "C" {

int shmcm_attach(void) { return attach(KIND_CM); }
int shmcm_detach(void) { return detach(KIND_CM); }

// Both texts are copied at full field size, so type needs room for all of acttype and a given name
// for all of actname, however short the stored text is. A null name is simply left out.
int shmcm_getaction(int *action, char *type, char *name) {
    if (action == nullptr || type == nullptr) return kInvalid;
    return cm([&](CmBody *b) -> int {
        *action = b->action;
        memcpy(type, b->acttype, sizeof(b->acttype));
        if (name != nullptr) memcpy(name, b->actname, sizeof(b->actname));
        return 0;
    });
}

int shmcm_setaction(int action, const char *type, const char *name) {
    if (!valid_opt_name(type, 32) || !valid_opt_name(name, 32)) return kInvalid;
    return cm([&](CmBody *b) -> int {
        // The length is counted from the start of CmBody while the range starts at action, so the
        // two agree only as long as action is the first member and acttype lies before actname.
        keep(&b->action, offsetof(CmBody, actname) + sizeof(b->actname));
        b->action = action;
        set_text(b->acttype, type);
        set_text(b->actname, name);
        return 0;
    });
}

int shmcm_getactstat(int *state) {
    if (state == nullptr) return kInvalid;
    return cm([&](CmBody *b) -> int {
        *state = b->actstat;
        return 0;
    });
}

int shmcm_getratio(int *ratio, int *period) {
    if (ratio == nullptr || period == nullptr) return kInvalid;
    return cm([&](CmBody *b) -> int {
        *ratio = b->ratio;
        *period = b->period;
        return 0;
    });
}

// The buffer must hold the whole edition field, not just its text. The last byte is then set to
// NUL, so the caller gets a terminated string whatever the field held.
int shmcm_getedition(char *edition) {
    if (edition == nullptr) return kInvalid;
    return cm([&](CmBody *b) -> int {
        memcpy(edition, b->edition, sizeof(b->edition));
        edition[sizeof(b->edition) - 1] = '\0';
        return 0;
    });
}

int shmcm_getversion(char *version) {
    if (version == nullptr) return kInvalid;
    return cm([&](CmBody *b) -> int {
        memcpy(version, b->version, sizeof(b->version));
        version[sizeof(b->version) - 1] = '\0';
        return 0;
    });
}

int shmcm_gethealthcheck(const char *type, clock_t *clock) {
    if (!valid_name(type, 16) || clock == nullptr) return kInvalid;
    return cm([&](CmBody *b) -> int {
        HealthClock *h = find_health(b, type);
        if (h == nullptr) return SHMCM_ERR_NOTFOUND;
        *clock = static_cast<clock_t>(h->clock);
        return 0;
    });
}

int shmcm_dump(void *buf, int *len) { return dump(KIND_CM, buf, len); }

int vtqipc_cm_set_actstat(int state) {
    return cm([&](CmBody *b) -> int {
        b->actstat = state;
        return 0;
    });
}

int vtqipc_cm_set_ratio(int ratio, int period, int restperiod) {
    return cm([&](CmBody *b) -> int {
        // The range runs from ratio up to, not including, reserve; the three fields written below
        // must stay between those two members.
        keep(&b->ratio, offsetof(CmBody, reserve) - offsetof(CmBody, ratio));
        b->ratio = ratio;
        b->period = period;
        b->restperiod = restperiod;
        return 0;
    });
}

int vtqipc_cm_get_ratio(int *ratio, int *period, int *restperiod) {
    if (ratio == nullptr || period == nullptr || restperiod == nullptr) return kInvalid;
    return cm([&](CmBody *b) -> int {
        *ratio = b->ratio;
        *period = b->period;
        *restperiod = b->restperiod;
        return 0;
    });
}

int vtqipc_cm_set_edition(const char *edition) {
    // Up to 15 characters pass, leaving room for the NUL; a text of 16 or more is refused, not
    // cut.
    if (edition == nullptr || strnlen(edition, 16) >= 16) return kInvalid;
    return cm([&](CmBody *b) -> int {
        keep(b->edition);
        set_text(b->edition, edition);
        return 0;
    });
}

int vtqipc_cm_set_version(const char *version) {
    if (version == nullptr || strnlen(version, 16) >= 16) return kInvalid;
    return cm([&](CmBody *b) -> int {
        keep(b->version);
        set_text(b->version, version);
        return 0;
    });
}

// Updates the clock of a known type, or claims the first free slot for a new one. Searching for
// the type first keeps it to one slot.
int vtqipc_cm_set_healthcheck(const char *type, clock_t clock) {
    if (!valid_name(type, 16)) return kInvalid;
    return cm([&](CmBody *b) -> int {
        HealthClock *h = find_health(b, type);
        if (h == nullptr) {
            for (auto &slot : b->health)
                if (slot.type[0] == '\0') {
                    h = &slot;
                    keep(*h);
                    set_text(h->type, type);
                    break;
                }
        }
        // Reached with no slot only when other types fill them all; nothing has been changed by
        // then.
        if (h == nullptr) return SHMCM_ERR_NOSPACE;
        keep(h->clock);
        h->clock = static_cast<int64_t>(clock);
        return 0;
    });
}

}  // extern "C"
