// Node table: servers, heartbeat / network-partition / forced-stop resources,
// start-up wait, cluster state and the network-partition simulation.
#include <string>

#include "core.h"

using namespace vtqipc;

namespace {

constexpr int kInvalid = SHMNM_ERR_INVALIDPARAM;
constexpr int kNotFound = SHMNM_ERR_NOTFOUND;

// A view of the node table built anew for each call. The arrays are located by offsets kept in the
// body and added to base, so the table holds no pointers to them and the view must not outlive the
// callback.
struct Nm {
    char *base;
    NmBody *b;
    NmServer *srv() const { return at<NmServer>(base, b->off_server); }
    NmRsc *hb() const { return at<NmRsc>(base, b->off_hb); }
    // One row per heartbeat resource and one column per server id: the entry for resource i and
    // server svid is at i * n_server + svid. npsv is laid out the same way for the
    // network-partition resources.
    NmSvStat *hbsv() const { return at<NmSvStat>(base, b->off_hbsv); }
    NmRsc *np() const { return at<NmRsc>(base, b->off_np); }
    int32_t *npsv() const { return at<int32_t>(base, b->off_npsv); }
    NmFst *fst() const { return at<NmFst>(base, b->off_fst); }
    NmFstPid *fstpid() const { return at<NmFstPid>(base, b->off_fstpid); }
    int32_t *npsimu() const { return at<int32_t>(base, b->off_npsimu); }

    NmServer *server(const char *name) const {
        for (uint32_t i = 0; i < b->n_server; ++i)
            if (srv()[i].used && name_eq(srv()[i].name, name)) return &srv()[i];
        return nullptr;
    }
    // A server's id is its priority field, not its slot number, so the slot has to be searched
    // for.
    NmServer *server_id(int id) const {
        for (uint32_t i = 0; i < b->n_server; ++i)
            if (srv()[i].used && srv()[i].priority == id) return &srv()[i];
        return nullptr;
    }
    // n_server is the number of slots, not of servers in use, so an id in range may have no server
    // behind it. The check is what keeps a row and column index inside the per-server arrays.
    bool valid_svid(int svid) const { return svid >= 0 && static_cast<uint32_t>(svid) < b->n_server; }
};

template <class F>
int nm(F &&f) {
    return with_table(KIND_NM, [&](char *base) -> int { return f(Nm{base, body<NmBody>(base)}); });
}

// A resource found by name; an exact type match wins, a NULL, empty or
// different type still finds it. -1 when there is none.
int find_rsc(const NmRsc *r, uint32_t n, const char *type, const char *name) {
    int loose = -1;
    for (uint32_t i = 0; i < n; ++i) {
        if (!r[i].used || !name_eq(r[i].name, name)) continue;
        // An exact match ends the search at once, while the first match by name alone is only
        // remembered. If slot 0 is type "x" and slot 1 type "y", both named "a", then "y" gives 1,
        // and "z" or no type gives 0.
        if (given(type) && name_eq(r[i].type, type)) return static_cast<int>(i);
        if (loose < 0) loose = static_cast<int>(i);
    }
    return loose;
}

bool args_ok(const char *type, const char *name) { return valid_opt_name(type, 32) && valid_name(name, 32); }

// Writes a double-NUL list into buf (size query when buf is NULL).
int put_list(const std::string &list, char *buf, int *size) {
    // The list arrives with its closing NULs already in it, so this is the full byte count to
    // allocate. It goes back through *size on all three paths, which lets a caller ask with a null
    // buf, allocate and call again.
    int need = static_cast<int>(list.size());
    if (buf == nullptr) {
        *size = need;
        return 0;
    }
    if (*size < need) {
        *size = need;
        return SHMNM_ERR_NOTENOUGH;
    }
    memcpy(buf, list.data(), list.size());
    *size = need;
    return 0;
}

// Selects which of the two states in an NmSvStat entry is used, so that the plain and the _nw
// functions share one lookup.
enum class Field { Stat, StatNw };

int get_svstat(const char *kind, const char *name, int svid, int *state, Field f) {
    if (!args_ok(kind, name) || state == nullptr) return kInvalid;
    return nm([&](Nm t) -> int {
        int i = find_rsc(t.hb(), t.b->n_hb, kind, name);
        if (i < 0 || !t.valid_svid(svid)) return kNotFound;
        // The row length is n_server, whatever number of servers is registered. With 32 slots,
        // resource 2 and server 3 give entry 2 * 32 + 3 = 67. The cast makes the product a size_t.
        const NmSvStat &s = t.hbsv()[static_cast<size_t>(i) * t.b->n_server + svid];
        *state = f == Field::Stat ? s.stat : s.stat_nw;
        return 0;
    });
}

int set_svstat(const char *kind, const char *name, int svid, int state, Field f) {
    if (!args_ok(kind, name)) return kInvalid;
    return nm([&](Nm t) -> int {
        int i = find_rsc(t.hb(), t.b->n_hb, kind, name);
        if (i < 0 || !t.valid_svid(svid)) return kNotFound;
        NmSvStat &s = t.hbsv()[static_cast<size_t>(i) * t.b->n_server + svid];
        (f == Field::Stat ? s.stat : s.stat_nw) = state;
        return 0;
    });
}

// Looks only in the heartbeat array; the state is that of the resource as a whole, apart from the
// per-server entries of get_svstat.
int get_rscstat(const char *kind, const char *name, int *state) {
    if (!args_ok(kind, name) || state == nullptr) return kInvalid;
    return nm([&](Nm t) -> int {
        int i = find_rsc(t.hb(), t.b->n_hb, kind, name);
        if (i < 0) return kNotFound;
        *state = t.hb()[i].state;
        return 0;
    });
}

int set_rscstat(const char *kind, const char *name, int state) {
    if (!args_ok(kind, name)) return kInvalid;
    return nm([&](Nm t) -> int {
        int i = find_rsc(t.hb(), t.b->n_hb, kind, name);
        if (i < 0) return kNotFound;
        t.hb()[i].state = state;
        return 0;
    });
}

// Adds a resource or updates the one with the same name; the type plays no part in the match, so a
// name has one slot per array. Adding it again replaces the type but leaves the state alone. A
// negative priority asks for one to be chosen; any other is stored without a check for duplicates.
int add_rsc(NmRsc *r, uint32_t n, const char *type, const char *name, int priority) {
    int i = -1;
    for (uint32_t k = 0; k < n; ++k)
        if (r[k].used && name_eq(r[k].name, name)) i = static_cast<int>(k);
    if (priority < 0 && i >= 0) {
        priority = r[i].priority;  // added again: keeps its priority
    } else if (priority < 0) {
        // Ends one above the highest priority in use, or at 0 when there is none: priorities 0, 1
        // and 5 give 6. Gaps are not filled.
        priority = 0;
        for (uint32_t k = 0; k < n; ++k)
            if (r[k].used && static_cast<int>(k) != i && r[k].priority >= priority) priority = r[k].priority + 1;
    }
    if (i < 0) {
        for (uint32_t k = 0; k < n && i < 0; ++k)
            if (!r[k].used) i = static_cast<int>(k);
        // The array is full. This is decided before the first write, so a failed add changes
        // nothing.
        if (i < 0) return SHMNM_ERR_MAXRSC;
        keep(r[i]);
        // Clears what an earlier user of the slot may have left, before the new values go in.
        memset(&r[i], 0, sizeof(NmRsc));
        set_text(r[i].name, name);
        r[i].state = 2;
        r[i].used = 1;
    } else {
        keep(r[i]);
    }
    set_text(r[i].type, type);
    r[i].priority = priority;
    return 0;
}

}  // namespace

extern "C" {

int shmnm_attach(void) { return attach(KIND_NM); }
int shmnm_detach(void) { return detach(KIND_NM); }

int shmnm_getnodestat(const char *server, int *state) {
    if (!valid_name(server, 256) || state == nullptr) return kInvalid;
    return nm([&](Nm t) -> int {
        NmServer *s = t.server(server);
        if (s == nullptr) return kNotFound;
        *state = s->state;
        return 0;
    });
}

int shmnm_getnodepri(const char *server, int *id) {
    if (!valid_name(server, 256) || id == nullptr) return kInvalid;
    return nm([&](Nm t) -> int {
        NmServer *s = t.server(server);
        if (s == nullptr) return kNotFound;
        *id = s->priority;
        return 0;
    });
}

// name needs room for the whole name field of NmServer, since all of it is copied and not just the
// text.
int shmnm_getnodename(char *name, int id) {
    if (name == nullptr) return kInvalid;
    return nm([&](Nm t) -> int {
        NmServer *s = t.server_id(id);
        if (s == nullptr) return kNotFound;
        memcpy(name, s->name, sizeof(s->name));
        return 0;
    });
}

int shmnm_enumnode(char *buf, int *size) {
    if (size == nullptr) return kInvalid;
    return nm([&](Nm t) -> int {
        std::string list;
        // Walking the ids rather than the slots lists the servers in priority order. If "a" has id
        // 1 and "b" id 0, the result is b, NUL, a, NUL, NUL: 5 bytes. Ids without a server are
        // passed over.
        for (uint32_t id = 0; id < t.b->n_server; ++id) {
            NmServer *s = t.server_id(static_cast<int>(id));
            if (s != nullptr) {
                list.append(s->name, strnlen(s->name, sizeof(s->name)));
                list.push_back('\0');
            }
        }
        // An empty list still gets two NULs, so a reader looking for the double NUL finds it.
        if (list.empty()) list.push_back('\0');
        list.push_back('\0');
        return put_list(list, buf, size);
    });
}

int shmnm_getwaitstat(int *state) {
    if (state == nullptr) return kInvalid;
    return nm([&](Nm t) -> int {
        *state = t.b->waitstat;
        return 0;
    });
}

int shmnm_getbwflag(int *flag) {
    if (flag == nullptr) return kInvalid;
    return nm([&](Nm t) -> int {
        *flag = t.b->bwflag;
        return 0;
    });
}

int shmnm_setbwflag(int flag) {
    return nm([&](Nm t) -> int {
        t.b->bwflag = flag;
        return 0;
    });
}

int shmnm_getclstat(int *state) {
    if (state == nullptr) return kInvalid;
    return nm([&](Nm t) -> int {
        *state = t.b->clstat;
        return 0;
    });
}

int shmnm_getnppid(int *pid) {
    if (pid == nullptr) return kInvalid;
    return nm([&](Nm t) -> int {
        *pid = t.b->nppid;
        return 0;
    });
}

int shmnm_gethealthcheck(const char *type, clock_t *clock) {
    if (!valid_name(type, 16) || clock == nullptr) return kInvalid;
    return nm([&](Nm t) -> int {
        // This table keeps a single clock, for "nm"; another well-formed type gives kNotFound,
        // while a malformed one was already refused with kInvalid.
        if (strcmp(type, "nm") != 0) return kNotFound;
        *clock = static_cast<clock_t>(t.b->nmhealth);
        return 0;
    });
}

int shmnm_setdownnotifystat(const char *server, int kind) {
    if (!valid_name(server, 256)) return kInvalid;
    return nm([&](Nm t) -> int {
        NmServer *s = t.server(server);
        if (s == nullptr) return kNotFound;
        s->downnotify = kind;
        return 0;
    });
}

int shmnm_enumrsc(const char *kind, char *buf, int *size) {
    if (size == nullptr || !valid_opt_name(kind, 32)) return kInvalid;
    return nm([&](Nm t) -> int {
        std::string list;
        for (uint32_t i = 0; i < t.b->n_hb; ++i) {
            const NmRsc &r = t.hb()[i];
            // Here a given kind is a strict filter, unlike in find_rsc, where a different type
            // still matches. Names come out in slot order, not by priority.
            if (!r.used || (given(kind) && !name_eq(r.type, kind))) continue;
            list.append(r.name, strnlen(r.name, sizeof(r.name)));
            list.push_back('\0');
        }
        if (list.empty()) list.push_back('\0');
        list.push_back('\0');
        return put_list(list, buf, size);
    });
}

int shmnm_getrscinfo(char *type, const char *name) {
    if (type == nullptr || !valid_name(name, 32)) return kInvalid;
    return nm([&](Nm t) -> int {
        int i = find_rsc(t.hb(), t.b->n_hb, nullptr, name);
        if (i < 0) return kNotFound;
        // Copies a fixed 32 bytes, so the caller's buffer must be that large even for a short
        // type.
        memcpy(type, t.hb()[i].type, 32);
        return 0;
    });
}

int shmnm_getrscpri(const char *kind, const char *name, int *pri) {
    if (!args_ok(kind, name) || pri == nullptr) return kInvalid;
    return nm([&](Nm t) -> int {
        int i = find_rsc(t.hb(), t.b->n_hb, kind, name);
        if (i < 0) return kNotFound;
        *pri = t.hb()[i].priority;
        return 0;
    });
}

// The plain and the hb names reach the same heartbeat state, so a value set through one is read
// back through the other. The same holds for the per-server pairs below; only the _nw functions
// use a separate value.
int shmnm_getrscstat(const char *kind, const char *name, int *state) { return get_rscstat(kind, name, state); }
int shmnm_setrscstat(const char *kind, const char *name, int state) { return set_rscstat(kind, name, state); }
int shmnm_gethbrscstat(const char *kind, const char *name, int *state) { return get_rscstat(kind, name, state); }
int shmnm_sethbrscstat(const char *kind, const char *name, int state) { return set_rscstat(kind, name, state); }

int shmnm_getrscsvstat(const char *kind, const char *name, int svid, int *state) {
    return get_svstat(kind, name, svid, state, Field::Stat);
}
int shmnm_setrscsvstat(const char *kind, const char *name, int svid, int state) {
    return set_svstat(kind, name, svid, state, Field::Stat);
}
int shmnm_gethbrscsvstat(const char *kind, const char *name, int svid, int *state) {
    return get_svstat(kind, name, svid, state, Field::Stat);
}
int shmnm_sethbrscsvstat(const char *kind, const char *name, int svid, int state) {
    return set_svstat(kind, name, svid, state, Field::Stat);
}
int shmnm_getrscsvstat_nw(const char *kind, const char *name, int svid, int *state) {
    return get_svstat(kind, name, svid, state, Field::StatNw);
}
int shmnm_setrscsvstat_nw(const char *kind, const char *name, int svid, int state) {
    return set_svstat(kind, name, svid, state, Field::StatNw);
}

// Same contract as shmnm_getrscinfo, 32-byte buffer included, but searched in the
// network-partition array.
int shmnm_getnprscinfo(char *type, const char *name) {
    if (type == nullptr || !valid_name(name, 32)) return kInvalid;
    return nm([&](Nm t) -> int {
        int i = find_rsc(t.np(), t.b->n_np, nullptr, name);
        if (i < 0) return kNotFound;
        memcpy(type, t.np()[i].type, 32);
        return 0;
    });
}

int shmnm_getnprscsvstat(const char *type, const char *name, int svid, int *state) {
    if (!args_ok(type, name) || state == nullptr) return kInvalid;
    return nm([&](Nm t) -> int {
        int i = find_rsc(t.np(), t.b->n_np, type, name);
        if (i < 0 || !t.valid_svid(svid)) return kNotFound;
        *state = t.npsv()[static_cast<size_t>(i) * t.b->n_server + svid];
        return 0;
    });
}

// A count of 0 with null flags reads just the overall flag. A count above n_server is allowed: the
// extra entries are filled with 0 instead of being read past the array.
int shmnm_getnpsimu(int *flag, int *flags, int count) {
    if (flag == nullptr || count < 0 || (count > 0 && flags == nullptr)) return kInvalid;
    return nm([&](Nm t) -> int {
        *flag = t.b->npsimuflag;
        for (int i = 0; i < count; ++i)
            flags[i] = static_cast<uint32_t>(i) < t.b->n_server ? t.npsimu()[i] : 0;
        return 0;
    });
}

// Replaces the whole set, not just the first count entries. With 4 server slots, flags {1, 1} and
// count 2 store 1, 1, 0, 0. Null flags clear every entry, and entries beyond n_server are ignored.
int shmnm_setnpsimu(int flag, const int *flags, int count) {
    if (count < 0) return kInvalid;
    return nm([&](Nm t) -> int {
        keep(t.b->npsimuflag);
        keep(t.npsimu(), sizeof(int32_t) * t.b->n_server);
        t.b->npsimuflag = flag;
        for (uint32_t i = 0; i < t.b->n_server; ++i)
            t.npsimu()[i] = flags != nullptr && static_cast<int>(i) < count ? flags[i] : 0;
        return 0;
    });
}

int shmnm_getfstrscstat(int *state) {
    if (state == nullptr) return kInvalid;
    return nm([&](Nm t) -> int {
        *state = 15;  // unused: no forced-stop resource
        // The first used slot speaks for all forced-stop resources; vtqipc_nm_set_fstrscstat
        // writes to that same slot, so the two agree.
        for (uint32_t i = 0; i < t.b->n_fst; ++i)
            if (t.fst()[i].used) {
                *state = t.fst()[i].state;
                break;
            }
        return 0;
    });
}

int shmnm_setfstdescript(const char *text, int size) {
    if (text == nullptr || size <= 0) return kInvalid;
    return nm([&](Nm t) -> int {
        size_t cap = std::min<size_t>(static_cast<size_t>(size), sizeof(t.b->fstdescript));
        // size counts the terminator, so at most size - 1 characters are taken: "hello" with size
        // 5 is stored as "hell", and size 1 stores an empty text. The text is not read beyond that
        // limit and needs no NUL of its own.
        size_t n = strnlen(text, cap - 1);
        keep(t.b->fstdescript);
        // Zeroing the field first supplies the terminator, since the copy below brings none.
        memset(t.b->fstdescript, 0, sizeof(t.b->fstdescript));
        memcpy(t.b->fstdescript, text, n);
        return 0;
    });
}

// Keeps one record per pair of target and mode, so the same target can have a record in each mode.
// Passing 0 for both pid and start removes the record; if just one of them is 0, the values are
// stored as usual.
int shmnm_setfstrscpid(const char *target, int mode, pid_t pid, time_t start) {
    if (!valid_name(target, 256)) return kInvalid;
    return nm([&](Nm t) -> int {
        NmFstPid *recs = t.fstpid();
        NmFstPid *rec = nullptr, *free_rec = nullptr;
        // One pass finds both the matching record and the first free one. It has to run to the
        // end, because a match may lie behind a free slot left by a removal.
        for (uint32_t i = 0; i < t.b->n_fstpid; ++i) {
            if (recs[i].used && recs[i].mode == mode && name_eq(recs[i].target, target)) rec = &recs[i];
            if (!recs[i].used && free_rec == nullptr) free_rec = &recs[i];
        }
        if (pid == 0 && start == 0) {
            if (rec != nullptr) {
                keep(*rec);
                memset(rec, 0, sizeof(*rec));
            }
            // Removing a record that does not exist counts as success, so a caller may clear
            // without checking first.
            return 0;
        }
        if (rec == nullptr) {
            // Fails only for a new pair; an existing record can still be updated when the array is
            // full.
            if (free_rec == nullptr) return SHMNM_ERR_MAXRSC;
            rec = free_rec;
            keep(*rec);
            memset(rec, 0, sizeof(*rec));
            set_text(rec->target, target);
            rec->mode = mode;
            rec->used = 1;
        } else {
            keep(*rec);
        }
        rec->pid = pid;
        rec->start = static_cast<int64_t>(start);
        return 0;
    });
}

// A missing record is no error: the call returns 0 with *pid and *start both 0, the same pair that
// removes a record in the setter. Callers have to look at the values, not the return code.
int shmnm_getfstrscpid(const char *target, int mode, pid_t *pid, time_t *start) {
    if (!valid_name(target, 256) || pid == nullptr || start == nullptr) return kInvalid;
    return nm([&](Nm t) -> int {
        *pid = 0;
        *start = 0;
        for (uint32_t i = 0; i < t.b->n_fstpid; ++i) {
            const NmFstPid &r = t.fstpid()[i];
            if (r.used && r.mode == mode && name_eq(r.target, target)) {
                *pid = r.pid;
                *start = static_cast<time_t>(r.start);
                break;
            }
        }
        return 0;
    });
}

int shmnm_dump(void *buf, int *len) { return dump(KIND_NM, buf, len); }

// ------------------------------------------------------------ seeding

int vtqipc_nm_add_server(const char *name, int priority) {
    if (!valid_name(name, 256)) return kInvalid;
    return nm([&](Nm t) -> int {
        // The priority serves as the server id and so as a column in the per-server arrays; it
        // must be below n_server.
        if (!t.valid_svid(priority)) return kInvalid;
        NmServer *same = t.server_id(priority);
        NmServer *s = t.server(name);
        // Keeps ids unique, which server_id relies on as it returns the first match. If A has id
        // 0, adding B with 0 fails, but adding A again with 1 moves A and leaves 0 free.
        if (same != nullptr && same != s) return kInvalid;  // id taken by another server
        if (s == nullptr) s = find_or_add(t.srv(), t.b->n_server, name);
        if (s == nullptr) return SHMNM_ERR_MAXNODE;
        s->priority = priority;
        return 0;
    });
}

int vtqipc_nm_set_nodestat(const char *server, int state) {
    if (!valid_name(server, 256)) return kInvalid;
    return nm([&](Nm t) -> int {
        NmServer *s = t.server(server);
        if (s == nullptr) return kNotFound;
        s->state = state;
        return 0;
    });
}

int vtqipc_nm_get_downnotifystat(const char *server, int *kind) {
    if (!valid_name(server, 256) || kind == nullptr) return kInvalid;
    return nm([&](Nm t) -> int {
        NmServer *s = t.server(server);
        if (s == nullptr) return kNotFound;
        *kind = s->downnotify;
        return 0;
    });
}

// A type is required when adding, whereas the lookups accept a call without one.
int vtqipc_nm_add_hbrsc(const char *type, const char *name, int priority) {
    if (!valid_name(type, 32) || !valid_name(name, 32)) return kInvalid;
    return nm([&](Nm t) -> int { return add_rsc(t.hb(), t.b->n_hb, type, name, priority); });
}

int vtqipc_nm_add_nprsc(const char *type, const char *name) {
    if (!valid_name(type, 32) || !valid_name(name, 32)) return kInvalid;
    // With -1 a new resource goes behind the existing ones and one added again keeps its place.
    return nm([&](Nm t) -> int { return add_rsc(t.np(), t.b->n_np, type, name, -1); });
}

int vtqipc_nm_set_nprscsvstat(const char *type, const char *name, int svid, int state) {
    if (!args_ok(type, name)) return kInvalid;
    return nm([&](Nm t) -> int {
        int i = find_rsc(t.np(), t.b->n_np, type, name);
        if (i < 0 || !t.valid_svid(svid)) return kNotFound;
        t.npsv()[static_cast<size_t>(i) * t.b->n_server + svid] = state;
        return 0;
    });
}

int vtqipc_nm_add_fstrsc(const char *type, const char *name) {
    if (!valid_name(type, 32) || !valid_name(name, 32)) return kInvalid;
    return nm([&](Nm t) -> int {
        // Adding a known name again ends up replacing its type, so this also serves to change it.
        NmFst *rec = find_or_add(t.fst(), t.b->n_fst, name);
        if (rec == nullptr) return SHMNM_ERR_MAXRSC;
        keep(rec->type);
        set_text(rec->type, type);
        return 0;
    });
}

int vtqipc_nm_set_fstrscstat(int state) {
    return nm([&](Nm t) -> int {
        for (uint32_t i = 0; i < t.b->n_fst; ++i)
            if (t.fst()[i].used) {
                // Only the first used slot is written; further forced-stop resources keep their
                // state.
                t.fst()[i].state = state;
                return 0;
            }
        // With no resource there is nowhere to store the state, so the setter fails where
        // shmnm_getfstrscstat would report 15.
        return kNotFound;
    });
}

int vtqipc_nm_get_fstdescript(char *buf, int size) {
    if (buf == nullptr || size <= 0) return kInvalid;
    return nm([&](Nm t) -> int {
        size_t n = strnlen(t.b->fstdescript, sizeof(t.b->fstdescript));
        // Cuts the text to fit and keeps one byte for the NUL: "hello" read with size 4 gives
        // "hel". The caller is not told of the cut.
        if (n >= static_cast<size_t>(size)) n = static_cast<size_t>(size) - 1;
        memcpy(buf, t.b->fstdescript, n);
        buf[n] = '\0';
        return 0;
    });
}

int vtqipc_nm_set_waitstat(int state) {
    return nm([&](Nm t) -> int {
        t.b->waitstat = state;
        return 0;
    });
}

int vtqipc_nm_set_clstat(int state) {
    return nm([&](Nm t) -> int {
        t.b->clstat = state;
        return 0;
    });
}

int vtqipc_nm_set_nppid(int pid) {
    return nm([&](Nm t) -> int {
        t.b->nppid = pid;
        return 0;
    });
}

// Counterpart of shmnm_gethealthcheck with the same single type; the clock is widened to 64 bits
// for storage.
int vtqipc_nm_set_healthcheck(const char *type, clock_t clock) {
    if (!valid_name(type, 16)) return kInvalid;
    return nm([&](Nm t) -> int {
        if (strcmp(type, "nm") != 0) return kNotFound;
        keep(t.b->nmhealth);
        t.b->nmhealth = static_cast<int64_t>(clock);
        return 0;
    });
}

}  // extern "C"
