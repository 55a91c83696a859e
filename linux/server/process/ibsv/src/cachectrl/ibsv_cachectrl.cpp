// Status cache access: gets and sets by name and priority id, invalidation,
// and the dump file. Callers hold ibsv_cachectl_mutex.
#include "ibsv_cachectrl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ibsv.h"
#include "rc_trace.h"

// Keeps the last known status of servers, groups, resources, monitors and the hb, np and fst
// matrices in global tables, with flags telling which values may be used. A get finds the entry by
// name, then the slot by priority id where there is one per server, and answers a hit only while
// the flag is 1. A set walks the same path, stores the value and updates the flag. Invalidation
// clears flags but leaves the values, so gets miss until the next set. It can also tell the other
// servers, through this hook.
int (*ibsv_cache_peer_notice)(const char *srvname) = nullptr;

namespace {

const char *const kFile = "src/cachectrl";
// A macro rather than a function, so that the line and function name are those of the place that
// traces.
#define CC_TRACE(level, ...) rc_trace((level), 0, kFile, __LINE__, __func__, __VA_ARGS__)

// This one pointer stands for all the tables. Code that reads pobjectnum or a table has to pass
// this test first, directly or through a lookup such as find_srv.
bool loaded() { return pobjectnum != nullptr; }

// Whether item `id` of a caller's per-server reply exists: replies hold one
// item per configured server, indexed by priority id.
bool reply_item(int id) { return id >= 0 && id < pobjectnum->srvnum; }

// A null name matches nothing, so a null argument to a get or set ends like an unknown name
// instead of reaching strcmp.
bool same(const char *field, const char *name) { return name != nullptr && std::strcmp(field, name) == 0; }

// Cached flag after storing `status`.
int cached_flag(unsigned status) { return (setinvalidcachestat == 1 && status == IBSV_STAT_UNKNOWN) ? 0 : 1; }

// A non-null result also proves that the tables are loaded, which callers rely on to read
// pobjectnum without testing again.
ibsv_srv_cache *find_srv(const char *name) {
    if (!loaded()) return nullptr;
    for (int i = 0; i < pobjectnum->srvnum; ++i)
        if (same(psrvcache[i].name, name)) return &psrvcache[i];
    return nullptr;
}

// Used where the caller passes an id instead of a name, so that an id no server has is told apart
// from one whose status is merely not cached.
bool srv_id_loaded(int id) {
    if (!loaded()) return false;
    for (int i = 0; i < pobjectnum->srvnum; ++i)
        if (psrvcache[i].priorityid == id) return true;
    return false;
}

// The count argument is usually read from pobjectnum at the call, before the test inside can help,
// so callers check loaded() or have a server from find_srv first.
template <typename Entry>
Entry *find_entry(Entry *table, int count, const char *name) {
    if (!loaded()) return nullptr;
    for (int i = 0; i < count; ++i)
        if (same(table[i].name, name)) return &table[i];
    return nullptr;
}

// The cell of viewing server v and viewed server p in a matrix's rows.
// (The three matrix kinds share one row and cell layout.)
ibsv_hb_srvlist_local *find_cell(ibsv_hb_srvlist *rows, int v, int p) {
    // Rows and cells are searched by id, not indexed by it, so their order in the table is free.
    // With v 2 and p 0, the row whose id is 2 is found first, then the cell in it whose id is 0.
    const int n = pobjectnum->srvnum;
    for (int r = 0; r < n; ++r) {
        if (rows[r].priorityid != v) continue;
        for (int c = 0; c < n; ++c)
            if (rows[r].srvlist_local[c].priorityid == p) return &rows[r].srvlist_local[c];
        // Only the first row with the viewing server's id is searched; if it lacks the viewed
        // server, the cell does not exist.
        return nullptr;
    }
    return nullptr;
}

// Slots for groups, resources and monitors are also searched by id. It does not test loaded(), so
// the entry holding the slots must have been found first.
template <typename Slot>
Slot *find_slot(Slot *slots, int id) {
    for (int i = 0; i < pobjectnum->srvnum; ++i)
        if (slots[i].priorityid == id) return &slots[i];
    return nullptr;
}

// Resources are stored inside their groups but looked up without a group name, so the first match
// over all groups wins and names have to be unique across them.
ibsv_rsc_cache *find_rsc(const char *name) {
    if (!loaded()) return nullptr;
    for (int g = 0; g < pobjectnum->grpnum; ++g)
        for (int r = 0; r < pgrpcache[g].rscnum; ++r)
            if (same(pgrpcache[g].rsccache[r].name, name)) return &pgrpcache[g].rsccache[r];
    return nullptr;
}

void copy_text(char *dst, size_t size, const char *src) {
    // Text that does not fit is cut: with size 256 at most 255 bytes are copied and the last place
    // is kept for the terminator. The size must be at least 1, as 0 would wrap around in the
    // subtraction.
    size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

template <typename Row>
void invalidate_rows(Row *rows) {
    // Clears the whole matrix, whichever server changed, because that server appears both as a row
    // and as a cell in the other rows.
    const int n = pobjectnum->srvnum;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) rows[r].srvlist_local[c].iscached = 0;
}

// Group level for server p (p < 0: every slot).
void invalidate_groups(int p) {
    for (int g = 0; g < pobjectnum->grpnum; ++g) {
        ibsv_grp_cache &e = pgrpcache[g];
        // The current server belongs to the group and not to one slot, so it is dropped for every
        // group even when only server p is being invalidated.
        e.iscached_cursrv = 0;
        for (int s = 0; s < pobjectnum->srvnum; ++s) {
            if (p >= 0 && e.grpsrvlist[s].priorityid != p) continue;
            e.grpsrvlist[s].iscached = 0;
            e.grpsrvlist[s].iscached_perf = 0;
            // An id occurs once per slot list, so the search can stop at the first match. With p
            // below 0 nothing is skipped and the loop runs on over all slots.
            if (p >= 0) break;
        }
        for (int r = 0; r < e.rscnum; ++r)
            for (int s = 0; s < pobjectnum->srvnum; ++s) {
                if (p >= 0 && e.rsccache[r].rscsrvlist[s].priorityid != p) continue;
                e.rsccache[r].rscsrvlist[s].iscached = 0;
                // Leaves only the slot loop; the next resource of the group is still handled.
                if (p >= 0) break;
            }
    }
}

void invalidate_monitors(int p) {
    for (int m = 0; m < pobjectnum->monnum; ++m)
        for (int s = 0; s < pobjectnum->srvnum; ++s) {
            // The same selection as in invalidate_groups: one slot per monitor for a given id, all
            // of them when p is below 0.
            if (p >= 0 && pmoncache[m].monsrvlist[s].priorityid != p) continue;
            pmoncache[m].monsrvlist[s].iscached = 0;
            if (p >= 0) break;
        }
}

// Rows and cells of a matrix entry in the dump.
template <typename Row>
void dump_rows(FILE *fp, Row *rows) {
    // The number of rows and cells comes from pobjectnum, so this may run only with tables loaded.
    // ibsv_dump_cache ensures that by calling it from loops that do not run otherwise.
    const int n = pobjectnum->srvnum;
    for (int r = 0; r < n; ++r) {
        std::fprintf(fp, "\tpriorityid: %d\n", rows[r].priorityid);
        for (int c = 0; c < n; ++c) {
            std::fprintf(fp, "\t\tpriorityid: %d\n", rows[r].srvlist_local[c].priorityid);
            std::fprintf(fp, "\t\tstatus: %d\n", rows[r].srvlist_local[c].status);
            std::fprintf(fp, "\t\tcachestat: %d\n", rows[r].srvlist_local[c].iscached);
        }
    }
}

const char *const kStars = "*************************";

void banner(FILE *fp, const char *title) { std::fprintf(fp, "%s %s %s\n", kStars, title, kStars); }

}  // namespace

// ---- gets ------------------------------------------------------------------------

int ibsv_get_srv_stat_cache(const char *srvname, unsigned int *srvstat) {
    ibsv_srv_cache *e = find_srv(srvname);
    // An unknown server and an uncached one give the same answer, and the output is written only
    // on a hit.
    if (e == nullptr || e->iscached != 1) return IBSV_CACHE_MISS;
    *srvstat = static_cast<unsigned>(e->status);
    return IBSV_CACHE_HIT;
}

int ibsv_get_srv_stat_ex_cache(const char *srvname, unsigned int *srvstat, unsigned int *srvstat2) {
    ibsv_srv_cache *e = find_srv(srvname);
    // The plain setter marks the entry cached without touching status_ex, so the flag alone does
    // not show that both values were filled in. A zero in either one therefore counts as a miss.
    if (e == nullptr || e->iscached != 1 || e->status == 0 || e->status_ex == 0) return IBSV_CACHE_MISS;
    *srvstat = static_cast<unsigned>(e->status);
    *srvstat2 = static_cast<unsigned>(e->status_ex);
    return IBSV_CACHE_HIT;
}

int ibsv_get_ic_stat_ex_cache(const char *srcsrv, const char *icname, const char *srvname,
                              RC_DAT_GET_ICSTAT_OUT *statp) {
    // Unknown means that a name or the tables could not be found; a miss means that they were
    // found but hold no usable value. The np and fst gets make the same distinction.
    if (!loaded()) return IBSV_CACHE_UNKNOWN;
    ibsv_hb_cache *hb = find_entry(phbcache, pobjectnum->hbnum, icname);
    if (hb == nullptr) return IBSV_CACHE_UNKNOWN;
    ibsv_srv_cache *viewed = find_srv(srvname);
    if (viewed == nullptr) return IBSV_CACHE_UNKNOWN;
    ibsv_srv_cache *viewing = find_srv(srcsrv);
    if (viewing == nullptr) return IBSV_CACHE_UNKNOWN;
    const int p = viewed->priorityid;
    auto *cell = find_cell(hb->hbsrvlist, viewing->priorityid, p);
    // The id is also the index into the reply, so it must lie within the configured number of
    // servers. With three servers, ids 0 to 2 have an item and id 3 is a miss.
    if (cell == nullptr || !reply_item(p)) return IBSV_CACHE_MISS;
    // Stored before the flag is looked at, so the item can hold an old status even when the answer
    // is a miss. Callers have to go by the return value.
    statp->stats[p].icstat = static_cast<unsigned>(cell->status);
    return cell->iscached == 1 ? IBSV_CACHE_HIT : IBSV_CACHE_MISS;
}

int ibsv_get_np_stat_ex_cache(const char *srcsrv, const char *npname, int id, unsigned int *npstat) {
    if (!loaded()) return IBSV_CACHE_UNKNOWN;
    ibsv_np_cache *np = find_entry(pnpcache, pobjectnum->npnum, npname);
    // The viewed server comes as an id here, so it is checked against the server table instead of
    // being looked up by name.
    if (np == nullptr || !srv_id_loaded(id)) return IBSV_CACHE_UNKNOWN;
    ibsv_srv_cache *viewing = find_srv(srcsrv);
    if (viewing == nullptr) return IBSV_CACHE_UNKNOWN;
    auto *cell = find_cell(np->npsrvlist, viewing->priorityid, id);
    if (cell == nullptr || cell->iscached != 1) return IBSV_CACHE_MISS;
    *npstat = static_cast<unsigned>(cell->status);
    return IBSV_CACHE_HIT;
}

int ibsv_get_fst_stat_cache(const char *srcsrv, int id, unsigned int *fststat) {
    // The fst status is read from the first table entry only, so at least one entry must be
    // allowed for before index 0 is used.
    if (!loaded() || maxfstnum < 1 || !srv_id_loaded(id)) return IBSV_CACHE_UNKNOWN;
    ibsv_srv_cache *viewing = find_srv(srcsrv);
    if (viewing == nullptr) return IBSV_CACHE_UNKNOWN;
    auto *cell = find_cell(pfstcache[0].fstsrvlist, viewing->priorityid, id);
    if (cell == nullptr || cell->iscached != 1) return IBSV_CACHE_MISS;
    *fststat = static_cast<unsigned>(cell->status);
    return IBSV_CACHE_HIT;
}

int ibsv_get_grp_stat_cache(int priorityid, const char *grpname, RC_DAT_GET_GRPSTAT_OUT *statp) {
    if (!loaded()) return IBSV_CACHE_MISS;
    ibsv_grp_cache *g = find_entry(pgrpcache, pobjectnum->grpnum, grpname);
    if (g == nullptr) return IBSV_CACHE_MISS;
    ibsv_grp_srvlist *s = find_slot(g->grpsrvlist, priorityid);
    // The slot was found by searching, so its position may differ from the id; the reply is
    // indexed by the id, which is why it needs its own range check.
    if (s == nullptr || s->iscached != 1 || !reply_item(priorityid)) return IBSV_CACHE_MISS;
    statp->stats[priorityid].grpstat = static_cast<unsigned>(s->status);
    return IBSV_CACHE_HIT;
}

int ibsv_get_grp_stat_cache_local(const char *grpname, unsigned int *grpstat) {
    // The local server's name gives the id, so the caller needs none. A server that is not in the
    // table yields a miss.
    ibsv_srv_cache *local = find_srv(rc_localsrvname);
    if (local == nullptr) return IBSV_CACHE_MISS;
    ibsv_grp_cache *g = find_entry(pgrpcache, pobjectnum->grpnum, grpname);
    if (g == nullptr) return IBSV_CACHE_MISS;
    ibsv_grp_srvlist *s = find_slot(g->grpsrvlist, local->priorityid);
    if (s == nullptr || s->iscached != 1) return IBSV_CACHE_MISS;
    *grpstat = static_cast<unsigned>(s->status);
    return IBSV_CACHE_HIT;
}

int ibsv_get_grp_elapsedtime_cache(const char *srvname, const char *grpname, int index,
                                   RC_DAT_GET_GRP_ELAPSEDTIME_INFO_OUT *infop) {
    ibsv_srv_cache *srv = find_srv(srvname);
    if (srv == nullptr) return IBSV_CACHE_MISS;
    ibsv_grp_cache *g = find_entry(pgrpcache, pobjectnum->grpnum, grpname);
    if (g == nullptr) return IBSV_CACHE_MISS;
    ibsv_grp_srvlist *s = find_slot(g->grpsrvlist, srv->priorityid);
    // Elapsed times have their own flag, apart from the status flag, so either can be cached
    // without the other.
    if (s == nullptr || s->iscached_perf != 1) return IBSV_CACHE_MISS;
    // The index chooses the caller's item and is used as given, so the caller must keep it within
    // the reply.
    VTQ_GRP_ELAPSEDTIME_INFO &it = infop->info[index];
    // The names are taken from the arguments, which matched the table entries exactly, so the item
    // identifies itself to whoever reads the list.
    copy_text(it.srvname, sizeof it.srvname, srvname);
    copy_text(it.grpname, sizeof it.grpname, grpname);
    it.startmaxelpsd = static_cast<unsigned>(s->startTime_max);
    it.startmdlelpsd = static_cast<unsigned>(s->startTime_med);
    it.startminelpsd = static_cast<unsigned>(s->startTime_min);
    it.startavgelpsd = static_cast<unsigned>(s->startTime_avg);
    it.stopmaxelpsd = static_cast<unsigned>(s->stopTime_max);
    it.stopmdlelpsd = static_cast<unsigned>(s->stopTime_med);
    it.stopminelpsd = static_cast<unsigned>(s->stopTime_min);
    it.stopavgelpsd = static_cast<unsigned>(s->stopTime_avg);
    return IBSV_CACHE_HIT;
}

int ibsv_get_grp_cursrv_cache(const char *grpname, char *srvname) {
    if (!loaded()) return IBSV_CACHE_MISS;
    ibsv_grp_cache *g = find_entry(pgrpcache, pobjectnum->grpnum, grpname);
    if (g == nullptr || g->iscached_cursrv != 1) return IBSV_CACHE_MISS;
    // The caller's buffer must have room for 256 bytes; a longer name would be cut to 255 and
    // terminated.
    copy_text(srvname, 256, g->cursrv);
    return IBSV_CACHE_HIT;
}

int ibsv_get_rsc_stat_cache(int priorityid, const char *rscname, RC_DAT_GET_RSCSTAT_OUT *statp) {
    // find_rsc tests whether the tables are loaded, so this get has no test of its own.
    ibsv_rsc_cache *r = find_rsc(rscname);
    if (r == nullptr) return IBSV_CACHE_MISS;
    ibsv_rsc_srvlist *s = find_slot(r->rscsrvlist, priorityid);
    if (s == nullptr || s->iscached != 1 || !reply_item(priorityid)) return IBSV_CACHE_MISS;
    statp->stats[priorityid].rscstat = static_cast<unsigned>(s->status);
    return IBSV_CACHE_HIT;
}

int ibsv_get_mon_stat_cache(int priorityid, const char *monname, unsigned int *monstat) {
    if (!loaded()) return IBSV_CACHE_MISS;
    ibsv_mon_cache *m = find_entry(pmoncache, pobjectnum->monnum, monname);
    if (m == nullptr) return IBSV_CACHE_MISS;
    ibsv_mon_srvlist *s = find_slot(m->monsrvlist, priorityid);
    // The status goes to a single value and not to a per server reply, so the id needs no check
    // against a reply size.
    if (s == nullptr || s->iscached != 1) return IBSV_CACHE_MISS;
    *monstat = static_cast<unsigned>(s->status);
    return IBSV_CACHE_HIT;
}

// ---- sets ------------------------------------------------------------------------

int ibsv_set_srv_stat_cache(const char *srvname, unsigned int srvstat) {
    ibsv_srv_cache *e = find_srv(srvname);
    if (e == nullptr) return IBSV_CACHE_MISS;
    // Only the first status changes; status_ex keeps its earlier value, while the flag covers
    // both.
    e->status = static_cast<int>(srvstat);
    e->iscached = cached_flag(srvstat);
    return 0;
}

int ibsv_set_srv_stat_ex_cache(const char *srvname, unsigned int srvstat, unsigned int srvstat2) {
    ibsv_srv_cache *e = find_srv(srvname);
    if (e == nullptr) return IBSV_CACHE_MISS;
    e->status = static_cast<int>(srvstat);
    e->status_ex = static_cast<int>(srvstat2);
    // One flag stands for both values, so the pair counts as cached only if each would be cached
    // alone. When setinvalidcachestat is 1, a single IBSV_STAT_UNKNOWN among the two is enough to
    // clear it.
    e->iscached = (cached_flag(srvstat) && cached_flag(srvstat2)) ? 1 : 0;
    return IBSV_CACHE_HIT;
}

int ibsv_set_ic_stat_ex_cache(const char *srcsrv, const char *icname, const char *srvname, unsigned int icstat) {
    if (!loaded()) return IBSV_CACHE_UNKNOWN;
    ibsv_hb_cache *hb = find_entry(phbcache, pobjectnum->hbnum, icname);
    ibsv_srv_cache *viewed = find_srv(srvname);
    ibsv_srv_cache *viewing = find_srv(srcsrv);
    // All three lookups are made before the test, which is harmless because each returns null on
    // failure and changes nothing.
    if (hb == nullptr || viewed == nullptr || viewing == nullptr) return IBSV_CACHE_UNKNOWN;
    auto *cell = find_cell(hb->hbsrvlist, viewing->priorityid, viewed->priorityid);
    // A cell that cannot be found is unknown here, whereas the matching get calls it a miss.
    if (cell == nullptr) return IBSV_CACHE_UNKNOWN;
    cell->status = static_cast<int>(icstat);
    cell->iscached = cached_flag(icstat);
    return 0;
}

int ibsv_set_np_stat_ex_cache(const char *srcsrv, const char *npname, int id, unsigned int npstat) {
    if (!loaded()) return IBSV_CACHE_UNKNOWN;
    ibsv_np_cache *np = find_entry(pnpcache, pobjectnum->npnum, npname);
    ibsv_srv_cache *viewing = find_srv(srcsrv);
    if (np == nullptr || viewing == nullptr || !srv_id_loaded(id)) return IBSV_CACHE_UNKNOWN;
    auto *cell = find_cell(np->npsrvlist, viewing->priorityid, id);
    if (cell == nullptr) return IBSV_CACHE_UNKNOWN;
    cell->status = static_cast<int>(npstat);
    // When the status is unknown and setinvalidcachestat is 1, the value is still stored but the
    // flag drops to 0. The next get then misses, and the dump still shows the value.
    cell->iscached = cached_flag(npstat);
    return 0;
}

int ibsv_set_fst_stat_cache(const char *srcsrv, int id, unsigned int fststat) {
    if (!loaded() || maxfstnum < 1) return IBSV_CACHE_UNKNOWN;
    ibsv_srv_cache *viewing = find_srv(srcsrv);
    if (viewing == nullptr || !srv_id_loaded(id)) return IBSV_CACHE_UNKNOWN;
    // Writes to the same first entry that ibsv_get_fst_stat_cache reads, with the viewing server
    // as row and the id as cell.
    auto *cell = find_cell(pfstcache[0].fstsrvlist, viewing->priorityid, id);
    if (cell == nullptr) return IBSV_CACHE_UNKNOWN;
    cell->status = static_cast<int>(fststat);
    cell->iscached = cached_flag(fststat);
    return 0;
}

int ibsv_set_grp_stat_cache(int priorityid, const char *grpname, unsigned int grpstat) {
    // Missing tables, an unknown group and an unknown id all return 0, just like a stored status,
    // so the caller cannot tell from the result whether anything was kept.
    if (!loaded()) return 0;
    ibsv_grp_cache *g = find_entry(pgrpcache, pobjectnum->grpnum, grpname);
    if (g == nullptr) return 0;
    ibsv_grp_srvlist *s = find_slot(g->grpsrvlist, priorityid);
    if (s == nullptr) return 0;
    s->status = static_cast<int>(grpstat);
    s->iscached = cached_flag(grpstat);
    return 0;
}

int ibsv_set_grp_stat_cache_local(const char *grpname, unsigned int *grpstat) {
    ibsv_srv_cache *local = find_srv(rc_localsrvname);
    if (local == nullptr) return IBSV_CACHE_MISS;
    ibsv_grp_cache *g = find_entry(pgrpcache, pobjectnum->grpnum, grpname);
    if (g == nullptr) return IBSV_CACHE_MISS;
    ibsv_grp_srvlist *s = find_slot(g->grpsrvlist, local->priorityid);
    if (s == nullptr) return IBSV_CACHE_MISS;
    // The status comes through a pointer but is only read, and the pointer must not be null.
    s->status = static_cast<int>(*grpstat);
    s->iscached = 1;  // the local state is known even when it is 9
    return IBSV_CACHE_HIT;
}

int ibsv_set_grp_elapsedtime_cache(const char *srvname, const char *grpname, int index,
                                   const RC_DAT_GET_GRP_ELAPSEDTIME_INFO_OUT *infop) {
    ibsv_srv_cache *srv = find_srv(srvname);
    if (srv == nullptr) return IBSV_CACHE_MISS;
    ibsv_grp_cache *g = find_entry(pgrpcache, pobjectnum->grpnum, grpname);
    if (g == nullptr) return IBSV_CACHE_MISS;
    ibsv_grp_srvlist *s = find_slot(g->grpsrvlist, srv->priorityid);
    if (s == nullptr) return IBSV_CACHE_MISS;
    // The fields are copied one by one because the reply and the cache name them differently:
    // startmdlelpsd goes to startTime_med, for example. The mapping has to stay the mirror image
    // of the one in the get.
    const VTQ_GRP_ELAPSEDTIME_INFO &it = infop->info[index];
    s->startTime_max = static_cast<int>(it.startmaxelpsd);
    s->startTime_med = static_cast<int>(it.startmdlelpsd);
    s->startTime_min = static_cast<int>(it.startminelpsd);
    s->startTime_avg = static_cast<int>(it.startavgelpsd);
    s->stopTime_max = static_cast<int>(it.stopmaxelpsd);
    s->stopTime_med = static_cast<int>(it.stopmdlelpsd);
    s->stopTime_min = static_cast<int>(it.stopminelpsd);
    s->stopTime_avg = static_cast<int>(it.stopavgelpsd);
    // Raised after all eight values are in place. No value counts as unknown here, so cached_flag
    // is not asked.
    s->iscached_perf = 1;
    return IBSV_CACHE_HIT;
}

int ibsv_set_grp_cursrv_cache(const char *grpname, const char *srvname) {
    if (!loaded()) return IBSV_CACHE_MISS;
    ibsv_grp_cache *g = find_entry(pgrpcache, pobjectnum->grpnum, grpname);
    if (g == nullptr) return IBSV_CACHE_MISS;
    // A null server name is accepted and still marked cached, so later gets hit and return what is
    // stored here instead of asking again.
    copy_text(g->cursrv, sizeof g->cursrv, srvname != nullptr ? srvname : "");
    g->iscached_cursrv = 1;
    return IBSV_CACHE_HIT;
}

int ibsv_set_rsc_stat_cache(int priorityid, const char *rscname, unsigned int stat) {
    ibsv_rsc_cache *r = find_rsc(rscname);
    // An unknown resource gives IBSV_CACHE_UNKNOWN here, while the matching get answers with a
    // miss.
    if (r == nullptr) return IBSV_CACHE_UNKNOWN;
    ibsv_rsc_srvlist *s = find_slot(r->rscsrvlist, priorityid);
    if (s == nullptr) return IBSV_CACHE_UNKNOWN;
    s->status = static_cast<int>(stat);
    s->iscached = cached_flag(stat);
    return 0;
}

int ibsv_set_mon_stat_cache(int priorityid, const char *monname, unsigned int stat) {
    if (!loaded()) return IBSV_CACHE_MISS;
    ibsv_mon_cache *m = find_entry(pmoncache, pobjectnum->monnum, monname);
    if (m == nullptr) return IBSV_CACHE_MISS;
    ibsv_mon_srvlist *s = find_slot(m->monsrvlist, priorityid);
    if (s == nullptr) return IBSV_CACHE_MISS;
    s->status = static_cast<int>(stat);
    s->iscached = cached_flag(stat);
    return 0;
}

// ---- invalidation ------------------------------------------------------------------

int ibsv_set_invalid_cachestat_all(void) {
    // Without tables there is nothing to clear, and the result is the same 0 as after clearing.
    if (!loaded()) return 0;
    for (int i = 0; i < pobjectnum->srvnum; ++i) psrvcache[i].iscached = 0;
    for (int i = 0; i < pobjectnum->hbnum; ++i) invalidate_rows(phbcache[i].hbsrvlist);
    for (int i = 0; i < pobjectnum->npnum; ++i) invalidate_rows(pnpcache[i].npsrvlist);
    for (int i = 0; i < pobjectnum->fstnum; ++i) invalidate_rows(pfstcache[i].fstsrvlist);
    // A negative id selects every server's slot, so the per server helpers also serve for clearing
    // everything.
    invalidate_groups(-1);
    invalidate_monitors(-1);
    return 0;
}

void ibsv_set_invalid_cachestat_othersrv(void) {
    if (!loaded()) return;
    for (int i = 0; i < pobjectnum->srvnum; ++i) {
        // The local server is skipped, since its own cache is cleared by the caller and not by a
        // notice.
        if (same(psrvcache[i].name, rc_localsrvname)) continue;
        // The hook starts out null. Until it is set, each peer is only traced and keeps whatever
        // it has cached.
        if (ibsv_cache_peer_notice == nullptr) {
            CC_TRACE(8, "no peer notice to %s (peer talks not served).", psrvcache[i].name);
            continue;
        }
        int ret = ibsv_cache_peer_notice(psrvcache[i].name);
        // A failed notice is traced and the loop goes on, so one unreachable server does not keep
        // the others from being told. The caller gets no result.
        if (ret != 0) CC_TRACE(1, "cache invalidation notice to %s failed(%#x).", psrvcache[i].name, ret);
    }
}

int ibsv_set_invalid_cachestat(const char *srvname, int cachetype, int localflag) {
    ibsv_srv_cache *srv = find_srv(srvname);
    if (srv == nullptr) {
        CC_TRACE(1, "%s is not found, set invalid localsrvcache.", srvname ? srvname : "(null)");
        // Without a known server it cannot be decided which slots are out of date, so everything
        // is dropped. That costs extra misses but leaves no old value marked as cached.
        return ibsv_set_invalid_cachestat_all();
    }
    const int p = srv->priorityid;
    // Peers are told only on request and only about the local server; a call for another server
    // clears this cache alone.
    if (localflag == IBSV_INVALID_NOTIFY && same(srv->name, rc_localsrvname)) ibsv_set_invalid_cachestat_othersrv();
    // The range test relies on IBSV_CACHE_SRV being the lowest type and IBSV_CACHE_MON the
    // highest, so a new level has to be numbered between them and given a case below.
    if (cachetype < IBSV_CACHE_SRV || cachetype > IBSV_CACHE_MON) {
        CC_TRACE(1, "invalid type(%d).", cachetype);
        return 1;
    }
    // Each level from the one named down to the last.
    switch (cachetype) {
        // A change at one level makes the levels after it doubtful, hence the fall through.
        // IBSV_CACHE_NP clears np, fst, groups with their resources, and monitors, but leaves the
        // server and hb flags alone.
        case IBSV_CACHE_SRV:
            for (int i = 0; i < pobjectnum->srvnum; ++i)
                if (psrvcache[i].priorityid == p) {
                    psrvcache[i].iscached = 0;
                    break;
                }
            [[fallthrough]];
        case IBSV_CACHE_HB:
            for (int i = 0; i < pobjectnum->hbnum; ++i) invalidate_rows(phbcache[i].hbsrvlist);
            [[fallthrough]];
        case IBSV_CACHE_NP:
            for (int i = 0; i < pobjectnum->npnum; ++i) invalidate_rows(pnpcache[i].npsrvlist);
            [[fallthrough]];
        case IBSV_CACHE_FST:
            for (int i = 0; i < pobjectnum->fstnum; ++i) invalidate_rows(pfstcache[i].fstsrvlist);
            [[fallthrough]];
        case IBSV_CACHE_GRP:
        case IBSV_CACHE_RSC:
            // Groups and resources share this step, so naming only the resource level also clears
            // the group slots of server p and the current server of every group.
            invalidate_groups(p);
            [[fallthrough]];
        case IBSV_CACHE_MON:
            invalidate_monitors(p);
            break;
    }
    return 0;
}

// ---- dump ---------------------------------------------------------------------------

int ibsv_dump_cache(void) {
    if (gibsvpolinfo.instpath[0] == '\0') {  // no install path: never write below "/"
        CC_TRACE(1, "install path is not known, cache is not dumped.");
        return 14;
    }
    std::string path = std::string(gibsvpolinfo.instpath) + "/log/dmp.ibsv";
    // An existing dump is emptied on opening, so the file holds one snapshot. The log directory
    // must already exist, as fopen does not create it.
    FILE *fp = std::fopen(path.c_str(), "w+");
    if (fp == nullptr) {
        CC_TRACE(1, "fopen(%s) failed(%d).", path.c_str(), errno);
        return 14;
    }
    // Stands in when no tables are loaded: its counts are all zero, so the headings are still
    // written and no loop touches a null table.
    static const ibsv_object_num none{};
    const ibsv_object_num &n = loaded() ? *pobjectnum : none;

    banner(fp, "Node List");
    std::fprintf(fp, "Node num: %d\n", n.srvnum);
    for (int i = 0; i < n.srvnum; ++i) {
        const ibsv_srv_cache &e = psrvcache[i];
        std::fprintf(fp, "Node[%d] name: %s\n", i, e.name);
        std::fprintf(fp, "\tpriorityid: %d\n\tstatus: %d\n\tstatus_ex: %d\n\tcachestat: %d\n", e.priorityid, e.status,
                     e.status_ex, e.iscached);
    }
    banner(fp, "hb List");
    std::fprintf(fp, "hb num: %d\n", n.hbnum);
    for (int i = 0; i < n.hbnum; ++i) {
        std::fprintf(fp, "hb[%d] name: %s\n", i, phbcache[i].name);
        dump_rows(fp, phbcache[i].hbsrvlist);
    }
    banner(fp, "np List");
    std::fprintf(fp, "np num: %d\n", n.npnum);
    for (int i = 0; i < n.npnum; ++i) {
        std::fprintf(fp, "np[%d] name: %s\n", i, pnpcache[i].name);
        dump_rows(fp, pnpcache[i].npsrvlist);
    }
    banner(fp, "fst List");
    std::fprintf(fp, "fst num: %d\n", n.fstnum);
    for (int i = 0; i < n.fstnum; ++i) {
        std::fprintf(fp, "fst[%d] name: %s\n", i, pfstcache[i].name);
        dump_rows(fp, pfstcache[i].fstsrvlist);
    }
    banner(fp, "Group List");
    std::fprintf(fp, "Group num: %d\n", n.grpnum);
    for (int i = 0; i < n.grpnum; ++i) {
        const ibsv_grp_cache &g = pgrpcache[i];
        std::fprintf(fp, "Group[%d] name: %s\n\ttype: %s\n\trscnum: %d\n\tcachestat_cursrv: %s\n", i, g.name, g.type,
                     g.rscnum, g.cursrv);
        // One block for each server slot, in table order, with the status flag and the elapsed
        // time flag shown separately.
        for (int s = 0; s < n.srvnum; ++s)
            std::fprintf(fp, "\tpriorityid: %d\n\tstatus: %d\n\tcachestat: %d\n\tcachestat_perf: %d\n",
                         g.grpsrvlist[s].priorityid, g.grpsrvlist[s].status, g.grpsrvlist[s].iscached,
                         g.grpsrvlist[s].iscached_perf);
        // Resources are listed under their group and indented further, which keeps their server
        // blocks apart from those of the group.
        for (int r = 0; r < g.rscnum; ++r) {
            const ibsv_rsc_cache &rc = g.rsccache[r];
            std::fprintf(fp, "\t\ttype: %s\n\t\tname: %s\n", rc.type, rc.name);
            for (int s = 0; s < n.srvnum; ++s)
                std::fprintf(fp, "\t\t\tpriorityid: %d\n\t\t\tstatus: %d\n\t\t\tcachestat: %d\n",
                             rc.rscsrvlist[s].priorityid, rc.rscsrvlist[s].status, rc.rscsrvlist[s].iscached);
        }
    }
    banner(fp, "Monitor List");
    std::fprintf(fp, "Monitor num: %d\n", n.monnum);
    for (int i = 0; i < n.monnum; ++i) {
        const ibsv_mon_cache &m = pmoncache[i];
        std::fprintf(fp, "Monitor[%d] name: %s\n\ttype: %s\n", i, m.name, m.type);
        for (int s = 0; s < n.srvnum; ++s)
            std::fprintf(fp, "\tpriorityid: %d\n\tstatus: %d\n\tcachestat: %d\n", m.monsrvlist[s].priorityid,
                         m.monsrvlist[s].status, m.monsrvlist[s].iscached);
    }
    // Every path after a successful fopen reaches this line, so the file is not left open.
    std::fclose(fp);
    return 0;
}

// The mutex is recursive: unlocking it from a thread that does not (or no
// longer) own it fails with EPERM, which ends the count.
int ibsv_cache_unlock_all(void) {
    // Counts how often the calling thread held the mutex. If it was taken twice, two unlocks
    // succeed, the third fails and the result is 2; a thread that does not hold it gets 0.
    int holds = 0;
    while (pthread_mutex_unlock(&ibsv_cachectl_mutex) == 0) ++holds;
    return holds;
}

void ibsv_cache_relock(int holds) {
    // Takes the count from ibsv_cache_unlock_all and must run on the same thread, so that the
    // outer callers' own unlocks still balance. Other threads can change the cache between the two
    // calls, so what was read before has to be looked up again. A count of 0 locks nothing.
    for (int i = 0; i < holds; ++i) pthread_mutex_lock(&ibsv_cachectl_mutex);
}
