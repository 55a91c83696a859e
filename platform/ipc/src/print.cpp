// Readable listing of one table, printed from a copy taken under the lock.
#include <cinttypes>
#include <string>
#include <vector>

#include "core.h"

using namespace vtqipc;

namespace {

// Keeps the number in front of the word so that no information is lost: 257 gives
// "257(online-failure)", and a value without a case, such as 7, gives just "7" because w stays
// null.
std::string status(int v) {
    const char *w = nullptr;
    switch (v) {
        case 0: w = "normal"; break;
        case 1: w = "online"; break;
        case 2: w = "offline"; break;
        case 3: w = "caution"; break;
        case 4: w = "error"; break;
        case 9: w = "unknown"; break;
        case 15: w = "unused"; break;
        case 256: w = "failure"; break;
        case 257: w = "online-failure"; break;
        case 258: w = "offline-failure"; break;
        case 0x10000: w = "pending"; break;
        case 0x10001: w = "online-pending"; break;
        case 0x10002: w = "offline-pending"; break;
    }
    return std::to_string(v) + (w ? std::string("(") + w + ")" : std::string());
}

// A text as a quoted string; bytes that are not printable become \xNN.
std::string quoted(const char *s, size_t max) {
    // The result carries its own quotes, so an empty field still shows as "" and the column does
    // not vanish from the line.
    std::string out = "\"";
    // Stops at the NUL or after max bytes, whichever comes first, so a field filled to its last
    // byte without a NUL is not read past its end.
    for (size_t i = 0; i < max && s[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Quote and backslash get a backslash in front; otherwise a quote inside a name would look
        // like the end of the text, and a literal \x41 like an escaped byte.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            // An escape takes four characters and the NUL, which fits b. c is unsigned, so byte
            // 0xe3 prints as \xe3 and not as a sign-extended value.
            snprintf(b, sizeof(b), "\\x%02x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Takes the array by reference so that the bound N comes from the field's own type. A plain
// pointer does not match; for that, call quoted with an explicit size.
template <size_t N>
std::string q(const char (&s)[N]) {
    return quoted(s, N);
}

// The free area as hex, without its trailing zero bytes.
std::string hex(const char *p, size_t n) {
    while (n > 0 && p[n - 1] == 0) --n;
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        char b[4];
        // The cast keeps the value within 00 to ff. A negative char would widen to eight hex
        // digits and be cut to fit b.
        snprintf(b, sizeof(b), "%02x", static_cast<unsigned char>(p[i]));
        out += b;
    }
    // An area of only zero bytes prints as "-", so the line keeps the same number of columns.
    return out.empty() ? "-" : out;
}

// Fills copy with the whole segment and returns what with_table returns; callers must look at that
// before they use copy. The printers work on the copy unchanged because the tables record their
// arrays as offsets from the segment start, not as pointers.
int snapshot(Kind k, std::vector<char> &copy) {
    return with_table(k, [&](char *base) -> int {
        // The size in the head covers the arrays behind the fixed part too. The lock slot is
        // copied along as mere bytes and must not be used as a mutex in the copy.
        copy.assign(base, base + head(base)->size);
        return 0;
    });
}

void print_limits(FILE *fp, const Head *h) {
    const vtqipc_limits &l = h->limits;
    fprintf(fp, "limits: server %d hbr %d bmchbr %d npr %d fstr %d resource %d group %d monitor %d event %d\n", l.server,
            l.hbr, l.bmchbr, l.npr, l.fstr, l.resource, l.group, l.monitor, l.event);
}

void print_cm(FILE *fp, char *base) {
    const CmBody *b = body<CmBody>(base);
    fprintf(fp, "== common table (shmcm)\n");
    fprintf(fp, "action      0x%08x type %s name %s\n", static_cast<unsigned>(b->action), q(b->acttype).c_str(),
            q(b->actname).c_str());
    fprintf(fp, "actstat     %s\n", status(b->actstat).c_str());
    fprintf(fp, "ratio       %d period %d restperiod %d\n", b->ratio, b->period, b->restperiod);
    fprintf(fp, "edition     %s\n", q(b->edition).c_str());
    fprintf(fp, "version     %s\n", q(b->version).c_str());
    fprintf(fp, "health     ");
    // A slot whose type is empty is taken as free and left out, so the line may show fewer than
    // kHealthSlots entries, or none.
    for (const auto &h : b->health)
        if (h.type[0] != '\0') fprintf(fp, " %s=%" PRId64, quoted(h.type, sizeof(h.type)).c_str(), h.clock);
    fprintf(fp, "\n");
}

void print_nm(FILE *fp, char *base) {
    const NmBody *b = body<NmBody>(base);
    const NmServer *srv = at<NmServer>(base, b->off_server);
    const NmRsc *hb = at<NmRsc>(base, b->off_hb);
    const NmSvStat *hbsv = at<NmSvStat>(base, b->off_hbsv);
    const NmRsc *np = at<NmRsc>(base, b->off_np);
    const int32_t *npsv = at<int32_t>(base, b->off_npsv);
    const NmFst *fst = at<NmFst>(base, b->off_fst);
    const NmFstPid *fp_ = at<NmFstPid>(base, b->off_fstpid);
    const int32_t *simu = at<int32_t>(base, b->off_npsimu);
    fprintf(fp, "== node table (shmnm)\n");
    print_limits(fp, head(base));
    fprintf(fp, "waitstat %d bwflag %d clstat %d nppid %d nmhealth %" PRId64 "\n", b->waitstat, b->bwflag, b->clstat,
            b->nppid, b->nmhealth);
    std::vector<int> ids;  // registered server ids, ascending
    // Going through the ids on the outside sorts the list without a sort call, as server records
    // may lie in any slot order. It also admits only ids from 0 to n_server - 1, which is what
    // makes simu[id] and the per-server columns below safe to index.
    for (uint32_t id = 0; id < b->n_server; ++id)
        for (uint32_t i = 0; i < b->n_server; ++i)
            if (srv[i].used && srv[i].priority == static_cast<int>(id)) ids.push_back(static_cast<int>(id));
    fprintf(fp, "npsimu flag %d", b->npsimuflag);
    for (int id : ids) fprintf(fp, " sv%d=%d", id, simu[id]);
    fprintf(fp, "\nservers:\n");
    // ids holds server ids, not slot numbers, so each record has to be searched for by its
    // priority.
    for (int id : ids)
        for (uint32_t i = 0; i < b->n_server; ++i)
            if (srv[i].used && srv[i].priority == id)
                fprintf(fp, "  [%d] %s state %s downnotify %d\n", id, q(srv[i].name).c_str(),
                        status(srv[i].state).c_str(), srv[i].downnotify);
    fprintf(fp, "heartbeat resources:\n");
    for (uint32_t r = 0; r < b->n_hb; ++r) {
        if (!hb[r].used) continue;
        fprintf(fp, "  %s %s priority %d state %s\n", q(hb[r].type).c_str(), q(hb[r].name).c_str(), hb[r].priority,
                status(hb[r].state).c_str());
        for (int id : ids) {
            // One row of n_server entries per resource slot, with the server id as column: with
            // n_server 32, slot 2 and server 3 give entry 2 * 32 + 3 = 67. Slot r counts unused
            // resources too, so it must not be replaced by a running number of printed ones.
            const NmSvStat &s = hbsv[static_cast<size_t>(r) * b->n_server + id];
            fprintf(fp, "    sv%d stat %s nw %s\n", id, status(s.stat).c_str(), status(s.stat_nw).c_str());
        }
    }
    fprintf(fp, "network-partition resources:\n");
    for (uint32_t r = 0; r < b->n_np; ++r) {
        if (!np[r].used) continue;
        fprintf(fp, "  %s %s\n", q(np[r].type).c_str(), q(np[r].name).c_str());
        for (int id : ids)
            fprintf(fp, "    sv%d stat %s\n", id, status(npsv[static_cast<size_t>(r) * b->n_server + id]).c_str());
    }
    fprintf(fp, "forced stop: descript %s\n", q(b->fstdescript).c_str());
    for (uint32_t i = 0; i < b->n_fst; ++i)
        if (fst[i].used)
            fprintf(fp, "  %s %s state %s\n", q(fst[i].type).c_str(), q(fst[i].name).c_str(),
                    status(fst[i].state).c_str());
    for (uint32_t i = 0; i < b->n_fstpid; ++i)
        if (fp_[i].used)
            fprintf(fp, "  script target %s mode %d pid %d start %" PRId64 "\n", q(fp_[i].target).c_str(), fp_[i].mode,
                    fp_[i].pid, fp_[i].start);
}

void print_rm(FILE *fp, char *base) {
    const RmBody *b = body<RmBody>(base);
    const RmGroup *g = at<RmGroup>(base, b->off_grp);
    const RmRsc *r = at<RmRsc>(base, b->off_rsc);
    const RmMon *m = at<RmMon>(base, b->off_mon);
    fprintf(fp, "== resource table (shmrm)\n");
    print_limits(fp, head(base));
    fprintf(fp, "groups:\n");
    for (uint32_t i = 0; i < b->n_grp; ++i)
        if (g[i].used)
            fprintf(fp, "  %s state %s server %s flag %d\n", q(g[i].name).c_str(), status(g[i].state).c_str(),
                    q(g[i].cursrv).c_str(), g[i].flag);
    fprintf(fp, "resources:\n");
    for (uint32_t i = 0; i < b->n_rsc; ++i)
        if (r[i].used)
            fprintf(fp, "  %s %s %s state %s server %d focnt %d targetpid %d free %s descript %s\n",
                    q(r[i].group).c_str(), q(r[i].type).c_str(), q(r[i].name).c_str(), status(r[i].state).c_str(),
                    r[i].cursv, r[i].focnt, r[i].targetpid, hex(r[i].freearea, sizeof(r[i].freearea)).c_str(),
                    q(r[i].descript).c_str());
    fprintf(fp, "monitors:\n");
    for (uint32_t i = 0; i < b->n_mon; ++i)
        if (m[i].used)
            fprintf(fp,
                    "  %s %s state %s simu %d ret %d progress %d pid %d alive %" PRId64
                    " focnt %d errcnt %d targetpid %d descript %s\n",
                    q(m[i].type).c_str(), q(m[i].name).c_str(), status(m[i].state).c_str(), m[i].simuflag, m[i].ret,
                    m[i].progress, m[i].pid, m[i].alive, m[i].focnt, m[i].errinfocnt, m[i].targetpid,
                    q(m[i].descript).c_str());
}

void print_evt(FILE *fp, char *base) {
    const EvtBody *b = body<EvtBody>(base);
    const shm_evt_info *rec = at<shm_evt_info>(base, b->off_rec);
    fprintf(fp, "== event table (shmevt)\ncount %u capacity %u\n", b->count, b->capacity);
    // Until the ring has filled once only count slots hold events; after that every slot does.
    uint32_t kept = b->count < b->capacity ? b->count : b->capacity;
    for (uint32_t k = 0; k < kept; ++k) {
        // Lists the oldest kept event first. With count 300 and capacity 256, kept is 256 and n
        // runs from 44 to 299; event 299 lies in slot 299 & 255 = 43, just before the oldest in
        // slot 44. The mask works as a remainder only while capacity is a power of two.
        uint32_t n = b->count - kept + k;
        const shm_evt_info &e = rec[n & (b->capacity - 1)];
        fprintf(fp, "  #%u eventid 0x%08x seqno %u srcname %s srcsrv %s dstsrv %s\n", n, e.eventid, e.seqno,
                q(e.srcname).c_str(), q(e.srcsrv).c_str(), q(e.dstsrv).c_str());
    }
}

void print_osm(FILE *fp, char *base) {
    const OsmBody *b = body<OsmBody>(base);
    const OsmEntry *e = at<OsmEntry>(base, b->off_rec);
    fprintf(fp, "== osm table (shmosm)\n");
    for (uint32_t i = 0; i < b->capacity; ++i)
        if (e[i].used)
            fprintf(fp, "  group %s svid %d mid %d pubsize %d prisize %d pubdata %s\n", q(e[i].info.grpname).c_str(),
                    e[i].info.svid, e[i].info.mid, e[i].info.pubsize, e[i].info.prisize,
                    q(e[i].info.pubdata).c_str());
}

// Reads through the public calls record by record instead of using snapshot, so the list can
// change between the count and the last record.
int print_ecap(FILE *fp) {
    unsigned int count = 0;
    int rc = vtqipc_ecap_count(&count);
    if (rc != 0) return rc;
    fprintf(fp, "== log-capture list (shmecap)\ncount %u\n", count);
    // Skips numbers that the ring has already overwritten: a count of 300 starts at 44.
    unsigned int first = count > kEcapCapacity ? count - kEcapCapacity : 0;
    for (unsigned int n = first; n != count; ++n) {
        shm_ecap_info info;
        // The call gets the address of a copy, so whatever it stores there cannot disturb the loop
        // counter.
        unsigned int num = n;
        // A record that cannot be fetched is left out and the listing goes on.
        if (vtqipc_ecap_get(&num, &info) != 0) continue;
        fprintf(fp, "  #%u time %s module %s event %s size %lld valid %d\n", num, q(info.server_time).c_str(),
                q(info.mod_type).c_str(), q(info.event_id).c_str(), static_cast<long long>(info.size), info.valid);
    }
    return 0;
}

int print_sem(FILE *fp) {
    // Indexed by semaphore number, so the order must follow the VTQIPC_SEM_ numbers and there must
    // be at least VTQIPC_SEM_COUNT names.
    const char *names[] = {"pmnotice", "statchange", "nmnotice", "tinfochange", "downnotify", "tinfoopt"};
    fprintf(fp, "== semaphores\n");
    for (int i = 0; i < VTQIPC_SEM_COUNT; ++i) {
        int v = 0;
        // Only reads the value, so printing takes no notice away from a waiter. It needs an
        // attached set; without one SEM_ERR_NOTINIT comes back after the heading is already out.
        int rc = vtqipc_sem_getval(i, &v);
        if (rc != 0) return rc;
        fprintf(fp, "%s %d\n", names[i], v);
    }
    return 0;
}

}  // namespace

extern "C" int vtqipc_print(int table, FILE *fp) {
    if (fp == nullptr) return VTQIPC_ERR_PARAM;
    // These two do not go through snapshot, so they leave before the range check and the cast to
    // Kind. For semaphores the result may be a SEM_ERR_ code.
    if (table == VTQIPC_TBL_ECAP) return print_ecap(fp);
    if (table == VTQIPC_TBL_SEM) return print_sem(fp);
    if (table < VTQIPC_TBL_CM || table > VTQIPC_TBL_OSM) return VTQIPC_ERR_PARAM;
    // The cast relies on the VTQIPC_TBL_ numbers from CM to OSM being equal to the KIND_ values; a
    // new table has to be added to both alike, and to the switch.
    Kind k = static_cast<Kind>(table);
    std::vector<char> copy;
    int rc = snapshot(k, copy);
    // Nothing has been written to fp yet, so a table that cannot be read leaves no partial
    // listing.
    if (rc != 0) return rc;
    // Points into copy, which must stay alive and keep its size until the printer returns.
    char *base = copy.data();
    switch (k) {
        case KIND_CM: print_cm(fp, base); break;
        case KIND_NM: print_nm(fp, base); break;
        case KIND_RM: print_rm(fp, base); break;
        case KIND_EVT: print_evt(fp, base); break;
        case KIND_OSM: print_osm(fp, base); break;
        default: break;
    }
    return 0;
}
