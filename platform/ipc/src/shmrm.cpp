// Resource table: groups, resources and monitors.
#include "core.h"

using namespace vtqipc;

namespace {

constexpr int kInvalid = SHMRM_ERR_INVALIDPARAM;
constexpr int kNotFound = SHMRM_ERR_NOTFOUND;

// A short-lived view of the mapped table, built anew for each call. The arrays are found through
// offsets stored in the body, since a process may map the segment at another address than its
// neighbour, and a stored pointer would then be useless.
struct Rm {
    char *base;
    RmBody *b;
    RmGroup *grp() const { return at<RmGroup>(base, b->off_grp); }
    RmRsc *rsc() const { return at<RmRsc>(base, b->off_rsc); }
    RmMon *mon() const { return at<RmMon>(base, b->off_mon); }

    // Scans all n_grp slots and skips the unused ones, because n_grp is the size of the array and
    // not the number of groups. Returns nullptr when no used slot has the name.
    RmGroup *group(const char *name) const {
        for (uint32_t i = 0; i < b->n_grp; ++i)
            if (grp()[i].used && name_eq(grp()[i].name, name)) return &grp()[i];
        return nullptr;
    }
    // By name, and by group and type when given (not NULL, not empty): a
    // typed lookup never lands on an object of another type that shares the
    // name. Untyped, the first record of the name (the inspector's lookup).
    RmRsc *resource(const char *group, const char *type, const char *name) const {
        for (uint32_t i = 0; i < b->n_rsc; ++i) {
            RmRsc &r = rsc()[i];
            if (!r.used || !name_eq(r.name, name)) continue;
            if (given(group) && !name_eq(r.group, group)) continue;
            if (given(type) && !name_eq(r.type, type)) continue;
            return &r;
        }
        return nullptr;
    }
    // By name, and by type when given; as resource().
    RmMon *monitor(const char *type, const char *name) const {
        for (uint32_t i = 0; i < b->n_mon; ++i) {
            RmMon &m = mon()[i];
            if (!m.used || !name_eq(m.name, name)) continue;
            if (given(type) && !name_eq(m.type, type)) continue;
            return &m;
        }
        return nullptr;
    }
};

// Calls f with a view of the attached table and passes its result on. Callers check their
// arguments before they come here, so a bad argument gives kInvalid even when the table is not
// attached.
template <class F>
int rm(F &&f) {
    return with_table(KIND_RM, [&](char *base) -> int { return f(Rm{base, body<RmBody>(base)}); });
}

// The limit is the field size with its NUL: 31 characters fit, 32 are refused.
bool grp_ok(const char *group) { return valid_name(group, 32); }
// Group and type may be NULL or empty, which means that they do not narrow the search; the name
// must be given.
bool rsc_ok(const char *group, const char *type, const char *name) {
    return valid_opt_name(group, 32) && valid_opt_name(type, 32) && valid_name(name, 32);
}
bool mon_ok(const char *type, const char *name) { return valid_opt_name(type, 32) && valid_name(name, 32); }

// Reads or writes one int of a group, resource or monitor.
template <class M>
int grp_get(const char *group, int *out, M member) {
    if (!grp_ok(group) || out == nullptr) return kInvalid;
    return rm([&](Rm t) -> int {
        RmGroup *g = t.group(group);
        if (g == nullptr) return kNotFound;
        *out = g->*member;
        return 0;
    });
}
template <class M>
int grp_set(const char *group, int value, M member) {
    if (!grp_ok(group)) return kInvalid;
    return rm([&](Rm t) -> int {
        RmGroup *g = t.group(group);
        if (g == nullptr) return kNotFound;
        g->*member = value;
        return 0;
    });
}
template <class M>
int rsc_get(const char *group, const char *type, const char *name, int *out, M member) {
    if (!rsc_ok(group, type, name) || out == nullptr) return kInvalid;
    return rm([&](Rm t) -> int {
        RmRsc *r = t.resource(group, type, name);
        if (r == nullptr) return kNotFound;
        *out = r->*member;
        return 0;
    });
}
template <class M>
int rsc_set(const char *group, const char *type, const char *name, int value, M member) {
    if (!rsc_ok(group, type, name)) return kInvalid;
    return rm([&](Rm t) -> int {
        RmRsc *r = t.resource(group, type, name);
        if (r == nullptr) return kNotFound;
        r->*member = value;
        return 0;
    });
}
template <class T, class M>
int mon_get(const char *type, const char *name, T *out, M member) {
    if (!mon_ok(type, name) || out == nullptr) return kInvalid;
    return rm([&](Rm t) -> int {
        RmMon *m = t.monitor(type, name);
        if (m == nullptr) return kNotFound;
        *out = static_cast<T>(m->*member);
        return 0;
    });
}
template <class T, class M>
int mon_set(const char *type, const char *name, T value, M member) {
    if (!mon_ok(type, name)) return kInvalid;
    return rm([&](Rm t) -> int {
        RmMon *m = t.monitor(type, name);
        if (m == nullptr) return kNotFound;
        // Notes the old value before it is overwritten, so that an interrupted call can be undone
        // by a later one.
        keep(m->*member);
        m->*member = value;
        return 0;
    });
}

// The status text of a monitor (group NULL or empty) or of a resource.
char *descript_of(const Rm &t, const char *group, const char *type, const char *name) {
    if (!given(group)) {
        RmMon *m = t.monitor(type, name);
        return m ? m->descript : nullptr;
    }
    RmRsc *r = t.resource(group, type, name);
    return r ? r->descript : nullptr;
}

}  // namespace

extern "C" {

int shmrm_attach(void) { return attach(KIND_RM); }
int shmrm_detach(void) { return detach(KIND_RM); }

int shmrm_getgrpstat(const char *group, int *state) { return grp_get(group, state, &RmGroup::state); }
int shmrm_getgrpflag(const char *group, int *flag) { return grp_get(group, flag, &RmGroup::flag); }

// Copies the whole cursrv field and not just the text, so the caller's buffer must have room for
// the full field.
int shmrm_getgrpsv(const char *group, char *server) {
    if (!grp_ok(group) || server == nullptr) return kInvalid;
    return rm([&](Rm t) -> int {
        RmGroup *g = t.group(group);
        if (g == nullptr) return kNotFound;
        memcpy(server, g->cursrv, sizeof(g->cursrv));
        return 0;
    });
}

int shmrm_getrscstat(const char *group, const char *type, const char *name, int *state) {
    return rsc_get(group, type, name, state, &RmRsc::state);
}
int shmrm_getrscsv(const char *group, const char *type, const char *name, int *svpri) {
    return rsc_get(group, type, name, svpri, &RmRsc::cursv);
}
int shmrm_getrscfocnt(const char *group, const char *type, const char *name, int *count) {
    return rsc_get(group, type, name, count, &RmRsc::focnt);
}

// Looks up by name alone and fills in both outputs from the first match. Each buffer must take a
// whole field.
int shmrm_getrscinfo(char *group, char *type, const char *name) {
    if (group == nullptr || type == nullptr || !valid_name(name, 32)) return kInvalid;
    return rm([&](Rm t) -> int {
        RmRsc *r = t.resource(nullptr, nullptr, name);
        if (r == nullptr) return kNotFound;
        memcpy(group, r->group, sizeof(r->group));
        memcpy(type, r->type, sizeof(r->type));
        return 0;
    });
}

// Here group is an output. The inputs are an optional type and a required name, the same pair as
// for a monitor, so mon_ok checks them.
int shmrm_getrscgrp(const char *type, const char *name, char *group) {
    if (group == nullptr || !mon_ok(type, name)) return kInvalid;
    return rm([&](Rm t) -> int {
        RmRsc *r = t.resource(nullptr, type, name);
        if (r == nullptr) return kNotFound;
        memcpy(group, r->group, sizeof(r->group));
        return 0;
    });
}

// *size goes in as the room in buf and comes out as the bytes copied: 200 becomes 128, 16 stays
// 16. A size of 0 is accepted and copies nothing.
int shmrm_getrscfree(const char *group, const char *type, const char *name, void *buf, int *size) {
    if (!rsc_ok(group, type, name) || buf == nullptr || size == nullptr || *size < 0) return kInvalid;
    return rm([&](Rm t) -> int {
        RmRsc *r = t.resource(group, type, name);
        if (r == nullptr) return kNotFound;
        int n = std::min<int>(*size, sizeof(r->freearea));
        memcpy(buf, r->freearea, static_cast<size_t>(n));
        *size = n;
        return 0;
    });
}

// Bytes from len onwards keep their old content: after 16 bytes and then 4, bytes 4 to 15 are
// still those of the first write.
int shmrm_setrscfree(const char *group, const char *type, const char *name, const void *data, int len) {
    if (!rsc_ok(group, type, name) || data == nullptr || len <= 0 || len > 128) return kInvalid;
    return rm([&](Rm t) -> int {
        RmRsc *r = t.resource(group, type, name);
        if (r == nullptr) return kNotFound;
        keep(r->freearea);
        memcpy(r->freearea, data, static_cast<size_t>(len));
        return 0;
    });
}

// Size counts the NUL, so the text kept is at most size - 1 characters and at most 127: size 10
// keeps 9, size 200 keeps 127. A longer text is cut without an error.
int shmrm_setdescript(const char *group, const char *type, const char *name, const char *text, int size) {
    if (!rsc_ok(group, type, name) || text == nullptr || size <= 0) return kInvalid;
    return rm([&](Rm t) -> int {
        char *d = descript_of(t, group, type, name);
        if (d == nullptr) return kNotFound;
        size_t cap = std::min<size_t>(static_cast<size_t>(size), 128);
        // Reads at most cap - 1 bytes of text, so the text need not end in a NUL within that
        // length.
        size_t n = strnlen(text, cap - 1);
        // d is a plain pointer, so the field's length has to be given; the array overload used
        // elsewhere can't see it.
        keep(d, 128);
        memcpy(d, text, n);
        // Clears the tail of an older, longer text and sets the NUL. As n is at most 127, at least
        // one byte is cleared.
        memset(d + n, 0, 128 - n);
        return 0;
    });
}

// *size goes in as the room in buf and comes out as the bytes written with the NUL. "Success."
// read with size 5 gives "Succ" and size 5; the cut is not reported as an error.
int shmrm_getdescript(const char *group, const char *type, const char *name, char *buf, int *size) {
    if (!rsc_ok(group, type, name) || buf == nullptr || size == nullptr || *size <= 0) return kInvalid;
    return rm([&](Rm t) -> int {
        char *d = descript_of(t, group, type, name);
        if (d == nullptr) return kNotFound;
        size_t n = strnlen(d, 128);
        // The check above demands *size > 0, so the subtraction can't wrap around and there is
        // room for the NUL even when nothing else fits.
        if (n >= static_cast<size_t>(*size)) n = static_cast<size_t>(*size) - 1;
        memcpy(buf, d, n);
        buf[n] = '\0';
        *size = static_cast<int>(n + 1);
        return 0;
    });
}

int shmrm_getmonstat(const char *type, const char *name, int *state) {
    return mon_get(type, name, state, &RmMon::state);
}
int shmrm_getmonsimuflag(const char *type, const char *name, int *flag) {
    return mon_get(type, name, flag, &RmMon::simuflag);
}
int shmrm_getmonret(const char *type, const char *name, int *result) {
    return mon_get(type, name, result, &RmMon::ret);
}
int shmrm_setmonret(const char *type, const char *name, int result) { return mon_set(type, name, result, &RmMon::ret); }
int shmrm_setmonprogress(const char *type, const char *name, int progress) {
    return mon_set(type, name, progress, &RmMon::progress);
}
int shmrm_getmonpid(const char *type, const char *name, pid_t *pid) { return mon_get(type, name, pid, &RmMon::pid); }
int shmrm_setmonpid(const char *type, const char *name, pid_t pid) {
    return mon_set(type, name, static_cast<int32_t>(pid), &RmMon::pid);
}
int shmrm_getmonalive(const char *type, const char *name, clock_t *alive) {
    return mon_get(type, name, alive, &RmMon::alive);
}
int shmrm_setmonalive(const char *type, const char *name, clock_t alive) {
    // Widened to 64 bits so that a tick above the 32-bit range is stored whole.
    return mon_set(type, name, static_cast<int64_t>(alive), &RmMon::alive);
}
int shmrm_getmonfo(const char *type, const char *name, int *count) { return mon_get(type, name, count, &RmMon::focnt); }
int shmrm_getmonerrinfocnt(const char *type, const char *name, int *count) {
    return mon_get(type, name, count, &RmMon::errinfocnt);
}
int shmrm_setmonerrinfocnt(const char *type, const char *name, int count) {
    return mon_set(type, name, count, &RmMon::errinfocnt);
}

int shmrm_getmoninfo(char *type, const char *name) {
    if (type == nullptr || !valid_name(name, 32)) return kInvalid;
    return rm([&](Rm t) -> int {
        RmMon *m = t.monitor(nullptr, name);
        if (m == nullptr) return kNotFound;
        memcpy(type, m->type, sizeof(m->type));
        return 0;
    });
}

// Monitors are searched first and resources second. With a monitor "genw" "x" and a resource
// "exec" "x", type "exec" reaches the resource, while no type at all reaches the monitor.
int shmrm_settargetpid(const char *type, const char *name, pid_t pid) {
    if (!mon_ok(type, name)) return kInvalid;
    return rm([&](Rm t) -> int {
        if (RmMon *m = t.monitor(type, name)) {
            m->targetpid = pid;
            return 0;
        }
        if (RmRsc *r = t.resource(nullptr, type, name)) {
            r->targetpid = pid;
            return 0;
        }
        return kNotFound;
    });
}

int shmrm_dump(void *buf, int *len) { return dump(KIND_RM, buf, len); }

// ------------------------------------------------------------ seeding

int vtqipc_rm_add_group(const char *name) {
    if (!grp_ok(name)) return kInvalid;
    return rm([&](Rm t) -> int { return find_or_add(t.grp(), t.b->n_grp, name) ? 0 : SHMRM_ERR_MAXGRP; });
}

// The group must have been added first. Records are found by name alone here, so adding a known
// name with another group or type changes that record and does not make a second one.
int vtqipc_rm_add_rsc(const char *group, const char *type, const char *name) {
    if (!grp_ok(group) || !valid_name(type, 32) || !valid_name(name, 32)) return kInvalid;
    return rm([&](Rm t) -> int {
        if (t.group(group) == nullptr) return kNotFound;
        bool added;
        RmRsc *r = find_or_add(t.rsc(), t.b->n_rsc, name, &added);
        if (r == nullptr) return SHMRM_ERR_MAXRSC;
        // Limited to new records, so a resource that is seeded again keeps its current server.
        if (added) r->cursv = -1;  // on no server yet
        // Group and type are two writes; the note taken here covers both, so a call that dies
        // between them does not leave a mixed pair.
        keep(*r);
        set_text(r->group, group);
        set_text(r->type, type);
        return 0;
    });
}

// A known name gets the new type in its existing record, so seeding does not give two monitors of
// one name.
int vtqipc_rm_add_mon(const char *type, const char *name) {
    if (!valid_name(type, 32) || !valid_name(name, 32)) return kInvalid;
    return rm([&](Rm t) -> int {
        RmMon *m = find_or_add(t.mon(), t.b->n_mon, name);
        if (m == nullptr) return SHMRM_ERR_MAXMON;
        keep(m->type);
        set_text(m->type, type);
        return 0;
    });
}

int vtqipc_rm_set_grpstat(const char *group, int state) { return grp_set(group, state, &RmGroup::state); }
int vtqipc_rm_set_grpflag(const char *group, int flag) { return grp_set(group, flag, &RmGroup::flag); }

// An empty server text is accepted and clears the field. 255 characters is the longest name; 256
// bytes without a NUL are refused.
int vtqipc_rm_set_grpsv(const char *group, const char *server) {
    if (!grp_ok(group) || server == nullptr || strnlen(server, 256) >= 256) return kInvalid;
    return rm([&](Rm t) -> int {
        RmGroup *g = t.group(group);
        if (g == nullptr) return kNotFound;
        keep(g->cursrv);
        set_text(g->cursrv, server);
        return 0;
    });
}

int vtqipc_rm_set_rscstat(const char *group, const char *type, const char *name, int state) {
    return rsc_set(group, type, name, state, &RmRsc::state);
}
int vtqipc_rm_set_rscsv(const char *group, const char *type, const char *name, int svpri) {
    return rsc_set(group, type, name, svpri, &RmRsc::cursv);
}
int vtqipc_rm_set_rscfocnt(const char *group, const char *type, const char *name, int count) {
    return rsc_set(group, type, name, count, &RmRsc::focnt);
}
int vtqipc_rm_set_monstat(const char *type, const char *name, int state) {
    return mon_set(type, name, state, &RmMon::state);
}
int vtqipc_rm_set_monsimuflag(const char *type, const char *name, int flag) {
    return mon_set(type, name, flag, &RmMon::simuflag);
}
int vtqipc_rm_set_monfo(const char *type, const char *name, int count) {
    return mon_set(type, name, count, &RmMon::focnt);
}
int vtqipc_rm_get_monprogress(const char *type, const char *name, int *progress) {
    return mon_get(type, name, progress, &RmMon::progress);
}

// Searches in the same order as shmrm_settargetpid, so equal arguments read the object that was
// written.
int vtqipc_rm_get_targetpid(const char *type, const char *name, pid_t *pid) {
    if (!mon_ok(type, name) || pid == nullptr) return kInvalid;
    return rm([&](Rm t) -> int {
        if (RmMon *m = t.monitor(type, name)) {
            *pid = m->targetpid;
            return 0;
        }
        if (RmRsc *r = t.resource(nullptr, type, name)) {
            *pid = r->targetpid;
            return 0;
        }
        return kNotFound;
    });
}

}  // extern "C"
