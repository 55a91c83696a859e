// Gatherers of the cluster map and its release. Each gatherer fills its part
// of the map from one kind of API client call (see clsmap.h for the rules).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clsmap.h"
#include "trace.h"

// Asks the cluster's API client for names, settings and states, hangs the answers as heap records
// on one CMD_CLS_MAP, and frees that tree again in freecls. The name calls come first: they set
// the counts and name arrays that the info and status calls loop over, and the server count also
// sizes the group, resource and monitor records. Resources hang on group nodes, so getgrpinfo must
// run before getrscname; getcurrentsv and getcurrentsv_rsc read status records gathered earlier. A
// gatherer stops at its first failure and leaves what it has already linked in the map for
// freecls.
#define MAP_TRACE(level, ...) trace((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
// Both are macros so that the line and function are those of the place of use. Inside a lambda
// __func__ is the name of the call operator, which is why the status gatherers capture the outer
// function's name and call the trace functions directly.
#define MAP_APICL(ret, ...) traceapicl((ret), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

namespace {

// Keeps the low bits of the handle that fit an unsigned int, to match the %#x in the trace
// formats. The result is for traces and cannot be turned back into a handle.
unsigned int hval(APICL_HANDLE h) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(h)); }

// Traces the result and hands it back, so a gatherer can end with return leave(ret). Going through
// unsigned int first stops sign extension: -1 prints as 0xffffffff even where long has 64 bits.
int leave(int ret) {
    MAP_TRACE(8, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(static_cast<unsigned int>(ret)));
    return ret;
}

// A zeroed block of `size` bytes, never smaller than `least` so that the
// fixed part of a record can always be read; traced with the field's name.
void *zalloc(size_t size, size_t least, const char *field) {
    size_t n = size < least ? least : size;
    // calloc may return null for zero bytes, which the callers would take for a failed allocation.
    if (n == 0) n = 1;
    // The zero fill is relied on later: pointers and counts not yet gathered read as null and 0,
    // so freecls can walk a half-filled record.
    void *p = std::calloc(1, n);
    if (p == nullptr)
        MAP_TRACE(1, "malloc(%d:%s) failed.(err:%d)", static_cast<int>(size), field, errno);
    else
        MAP_TRACE(8, "malloc(%d:%s) success.", static_cast<int>(size), field);
    return p;
}

// Results of a size query that mean "the size is known".
bool size_known(int ret) { return ret == 0 || ret == AC_ERROR_BUFFER || ret == 0x2000006; }

// Inserts node at the head of a list.
template <typename Node>
void push_head(Node *&head, Node *node) {
    // Names are processed in order and each node goes to the front, so for names A, B, C the list
    // reads C, B, A. Walking from the tail through prev therefore gives the enumeration order
    // back, and the code that pairs nodes with indexes depends on that.
    node->next = head;
    node->prev = nullptr;
    if (head != nullptr) head->prev = node;
    head = node;
}

// The tail of a list: the last node reached from the head.
template <typename Node>
Node *find_tail(Node *head) {
    // An empty list gives null, which is also a valid tail for the walks through prev.
    Node *n = head;
    while (n != nullptr && n->next != nullptr) n = n->next;
    return n;
}

// An enumeration into a buffer of limit x 564 bytes. *count is the number
// of names received (never more than the buffer holds).
// One status record per name, each in a node inserted at the head of a list.
// Every record has room for all `srvnum` per-server entries: the size a
// previous call handed back never sizes the next buffer. `get` makes (and
// traces) the client call for one name; `note` traces the record taken.
template <typename Node, typename Rec, typename Get, typename Note>
int gather_stats(const VTQ_NAME *names, int num, int srvnum, const char *node_field, Node *&head, Node *&tail,
                 Get get, Note note) {
    // The fixed struct is followed by one 4-byte entry per server, so srvnum must be the same
    // server count that later readers of stat[i] loop over.
    const size_t bytes = sizeof(Rec) + 4 * static_cast<size_t>(srvnum);
    int ret = 0;
    // A null name array is no error: the loop does not run and the result is 0. Groups without
    // resources arrive here in that form.
    for (int k = 0; k < num && names != nullptr; ++k) {
        auto *node = static_cast<Node *>(zalloc(sizeof(Node), 0, node_field));
        if (node == nullptr) {
            ret = GATHER_ERR_INTERNAL;
            break;
        }
        auto *rec = static_cast<Rec *>(zalloc(bytes, 0, "pstat"));
        if (rec == nullptr) {
            std::free(node);
            ret = GATHER_ERR_INTERNAL;
            break;
        }
        // The size goes in as the room available and may be changed by the call, so it is set
        // afresh for every name.
        int size = static_cast<int>(bytes);
        ret = get(names[k].name, rec, &size);
        // The node is not yet in the list here, so it and its record must be freed by hand. Nodes
        // of earlier names stay linked.
        if (ret != 0) {
            std::free(rec);
            std::free(node);
            break;
        }
        // Terminated before note runs, because note prints the name as a string.
        rec->name[sizeof rec->name - 1] = '\0';
        node->pstat = rec;
        note(k, rec);
        push_head(head, node);
    }
    // Set after a failure too, so that head and tail agree for the part of the list that was
    // built.
    tail = find_tail(head);
    return ret;
}

// An enumeration answers into a zeroed buffer of the limit's size. Each
// thread keeps that buffer between calls (zeroed again where an answer
// wrote) and the map gets a block of the names received only: a buffer of
// the limit (hundreds of kilobytes) made and unmapped per group cost more
// than the group's requests.
template <typename Call>
int enumerate(int limit, VTQ_NAME **pname, int *count, const char *field, Call call) {
    *count = 0;
    // A limit of zero or less gives a size of 0 instead of a negative one.
    int bufsize = (limit > 0 ? limit : 0) * CMD_NAME_SIZE;
    // This is a template and each lambda is a type of its own, so every calling gatherer has a
    // separate buffer per thread. It only grows, and lives until the thread ends.
    thread_local std::vector<unsigned char> scratch;
    // One name more than the limit is kept in reserve, so the buffer is not empty even when the
    // limit is 0. The call is still told only bufsize.
    if (scratch.size() < static_cast<size_t>(bufsize) + CMD_NAME_SIZE)
        scratch.resize(static_cast<size_t>(bufsize) + CMD_NAME_SIZE);
    auto *buf = reinterpret_cast<VTQ_NAME *>(scratch.data());
    int size = bufsize;
    int ret = call(buf, &size);
    // Whatever the call wrote is zeroed again for the next one: the answer's
    // bytes, or the whole buffer after a failure.
    struct Rezero {
        std::vector<unsigned char> &s;
        // Starts as the whole buffer and is narrowed once the answer's size is known to lie
        // between 0 and bufsize.
        size_t n;
        // Runs on every way out of enumerate, after the names have been copied, so the next call
        // starts from zeroes without clearing the full limit each time.
        ~Rezero() { std::memset(s.data(), 0, n); }
    } rezero{scratch, static_cast<size_t>(bufsize)};
    // The count stays 0 and *pname is left as it was.
    if (ret != 0) return ret;
    if (size < 0) size = 0;
    if (size > bufsize) size = bufsize;
    // With 564-byte names, an answer of 1200 bytes gives a count of 2; the 72 bytes left over are
    // not copied, but they are cleared, since n is the full 1200.
    rezero.n = static_cast<size_t>(size);
    *count = size / CMD_NAME_SIZE;
    // At least one name's room is requested, so an empty answer still yields a non-null block that
    // somebody has to free.
    auto *names = static_cast<VTQ_NAME *>(
        zalloc(static_cast<size_t>(*count) * CMD_NAME_SIZE, CMD_NAME_SIZE, field));
    if (names == nullptr) {
        *count = 0;
        return GATHER_ERR_INTERNAL;
    }
    std::memcpy(names, buf, static_cast<size_t>(*count) * CMD_NAME_SIZE);
    *pname = names;
    return 0;
}

// A size query: a first call without a buffer tells the size, then exactly
// that many bytes (at least `least`) are fetched. *out and *outsize on
// success.
template <typename Call>
int size_query(size_t least, const char *field, void **out, int *outsize, Call call, const char *sizeerr_fmt,
               const char *a, const char *b) {
    int size = 0;
    // The null buffer marks the size query; the lambdas test for it when they decide how to trace
    // the result.
    int ret = call(nullptr, &size);
    if (!size_known(ret)) return ret;
    // A known size of zero or less leaves nothing to fetch and counts as an internal error. The
    // format takes one or two strings, so b decides which trace is used.
    if (size <= 0) {
        if (b != nullptr)
            MAP_TRACE(1, sizeerr_fmt, a, b);
        else
            MAP_TRACE(1, sizeerr_fmt, a);
        return GATHER_ERR_INTERNAL;
    }
    void *buf = zalloc(static_cast<size_t>(size), least, field);
    if (buf == nullptr) return GATHER_ERR_INTERNAL;
    // The second call is told the size the first one gave, even when least made the block larger.
    int got = size;
    ret = call(buf, &got);
    // Only 0 is accepted now. A buffer error was a good answer to the size query but is a failure
    // here, and *out and *outsize stay untouched.
    if (ret != 0) {
        std::free(buf);
        return ret;
    }
    *out = buf;
    *outsize = got < 0 ? 0 : (got > size ? size : got);
    return 0;
}

const char *grpname_of(const CMD_GRP_INFO *g) { return g->pinfo != nullptr ? g->pinfo->name : ""; }

}  // namespace

extern "C" {

// Fetches straight into the map's own info struct, so nothing is allocated and freecls has nothing
// to release for it.
int getclsinfo(CMD_CLS_MAP *pclsmap, APICL_HANDLE handle) {
    MAP_TRACE(8, "<<< ENTER >>>");
    int size = static_cast<int>(sizeof pclsmap->info);
    int ret = apicl_clsinfo_get_ex(handle, &pclsmap->info, &size);
    MAP_APICL(ret, "apicl_clsinfo_get_ex(%#x)", hval(handle));
    if (ret != 0) return leave(ret);
    pclsmap->info.name[sizeof pclsmap->info.name - 1] = '\0';
    MAP_TRACE(8, "cluster name=%s", pclsmap->info.name);
    return leave(0);
}

// Fetches into a local record and keeps only its color, so a failed call leaves the map's clsstat
// unchanged.
int getclsstat(CMD_CLS_MAP *pclsmap, APICL_HANDLE handle) {
    MAP_TRACE(8, "<<< ENTER >>>");
    VTQ_CLS_STAT rec;
    std::memset(&rec, 0, sizeof rec);
    int size = static_cast<int>(sizeof rec);
    int ret = apicl_clsstat_get(handle, &rec, &size);
    MAP_APICL(ret, "apicl_clsstat_get(%#x)", hval(handle));
    if (ret != 0) return leave(ret);
    pclsmap->clsstat = static_cast<int>(rec.color);
    MAP_TRACE(8, "cluster sts=%d", pclsmap->clsstat);
    return leave(0);
}

// The count goes into the map but the names go to the caller through pname. freecls does not
// release them; the caller does so with freepname, once getsrvinfo has used them.
int getsrvname(VTQ_NAME **pname, CMD_SRV_MAP *psrvmap, APICL_HANDLE handle) {
    MAP_TRACE(8, "<<< ENTER >>>");
    int ret = enumerate(srvmaxnum, pname, &psrvmap->num, "pname", [&](VTQ_NAME *buf, int *size) {
        int r = apicl_srv_enum(handle, buf, size);
        MAP_APICL(r, "apicl_srv_enum(%#x)", hval(handle));
        return r;
    });
    return leave(ret);
}

// Builds one node per server from two size queries, the settings first and the additional record
// second. Needs the names and count of getsrvname; a null pname gives an empty result and 0.
int getsrvinfo(VTQ_NAME *pname, CMD_SRV_MAP *psrvmap, APICL_HANDLE handle) {
    MAP_TRACE(8, "<<< ENTER >>>");
    int ret = 0;
    for (int i = 0; i < psrvmap->num && pname != nullptr; ++i) {
        const char *name = pname[i].name;
        auto *node = static_cast<CMD_SRV_INFO *>(zalloc(sizeof(CMD_SRV_INFO), 0, "psrvinfo"));
        if (node == nullptr) {
            ret = GATHER_ERR_INTERNAL;
            break;
        }
        void *rec = nullptr;
        int size = 0;
        ret = size_query(
            CMD_SRV_INFO_SIZE, "pinfo", &rec, &size,
            [&](void *buf, int *sz) {
                int r = apicl_srvinfo_get_ex(handle, name, buf, sz);
                // A size query may answer with a nonzero code that only means the size is known.
                // It is traced as 0, while the real code is returned for size_query to judge.
                MAP_APICL(buf == nullptr && size_known(r) ? 0 : r, "apicl_srvinfo_get_ex(%#x, %s)", hval(handle), name);
                return r;
            },
            "apicl_srvinfo_get_ex(%s) size error.", name, nullptr);
        if (ret != 0) {
            std::free(node);
            break;
        }
        node->pinfo = static_cast<VTQ_SRV_INFO_EX *>(rec);
        // Device records follow the fixed part, so their number comes from the bytes left over.
        // Two whole records behind it give 2, a partial one is dropped, and an answer no longer
        // than the fixed part gives 0.
        node->devnum = size > CMD_SRV_INFO_SIZE ? (size - CMD_SRV_INFO_SIZE) / CMD_DEV_INFO_SIZE : 0;
        node->pinfo->name[sizeof node->pinfo->name - 1] = '\0';
        MAP_TRACE(8, "srv%d name=%s", i, node->pinfo->name);
        // Linked before the second query, so if that fails the node already belongs to the list
        // and the break needs no cleanup. Such a node has a null padd.
        push_head(psrvmap->pihead, node);

        rec = nullptr;
        ret = size_query(
            sizeof(VTQ_SRVADD_INFO), "padd", &rec, &size,
            [&](void *buf, int *sz) {
                int r = apicl_srvaddinfo_get(handle, name, buf, sz);
                MAP_APICL(buf == nullptr && size_known(r) ? 0 : r, "apicl_srvaddinfo_get(%#x, %s)", hval(handle), name);
                return r;
            },
            "apicl_srvaddinfo_get(%s) size error.", name, nullptr);
        if (ret != 0) break;
        node->padd = static_cast<VTQ_SRVADD_INFO *>(rec);
    }
    psrvmap->pitail = find_tail(psrvmap->pihead);
    return leave(ret);
}

int getsrvstat(CMD_SRV_MAP *psrvmap, APICL_HANDLE handle) {
    MAP_TRACE(8, "<<< ENTER >>>");
    int n = psrvmap->num;
    // One status entry per server follows the header. n comes from getsrvname, which must have run
    // before.
    size_t bytes = sizeof(VTQ_ALLSRV_STAT_EX) + sizeof(VTQ_SRV_STAT_EX) * static_cast<size_t>(n);
    auto *pall = static_cast<VTQ_ALLSRV_STAT_EX *>(zalloc(bytes, 0, "pall"));
    if (pall == nullptr) return leave(GATHER_ERR_INTERNAL);
    int size = static_cast<int>(bytes);
    int ret = apicl_srvstat_all_get_ex(handle, pall, &size);
    MAP_APICL(ret, "apicl_srvstat_all_get_ex(%#x)", hval(handle));
    if (ret != 0) {
        std::free(pall);
        return leave(ret);
    }
    // Handed to the map only after success. current_servers later takes server names from this
    // record by index.
    psrvmap->pall = pall;
    MAP_TRACE(8, "srvS color=%d", static_cast<int>(pall->color));
    for (int i = 0; i < n; ++i) {
        pall->stat[i].name[sizeof pall->stat[i].name - 1] = '\0';
        MAP_TRACE(8, "srv%d(%s) stat=%d", i, pall->stat[i].name, static_cast<int>(pall->stat[i].stat2));
    }
    return leave(0);
}

// As with the servers, the names belong to the caller, and both getgrpinfo and getgrpstat read
// them.
int getgrpname(VTQ_NAME **pname, CMD_GRP_MAP *pgrpmap, APICL_HANDLE handle) {
    MAP_TRACE(8, "<<< ENTER >>>");
    int ret = enumerate(grpmaxnum, pname, &pgrpmap->num, "pname", [&](VTQ_NAME *buf, int *size) {
        int r = apicl_grp_enum(handle, nullptr, buf, size);
        MAP_APICL(r, "apicl_grp_enum(%#x)", hval(handle));
        return r;
    });
    return leave(ret);
}

int getgrpinfo(VTQ_NAME *pname, CMD_GRP_MAP *pgrpmap, int srvnum, APICL_HANDLE handle) {
    MAP_TRACE(8, "<<< ENTER >>>");
    int ret = 0;
    for (int i = 0; i < pgrpmap->num && pname != nullptr; ++i) {
        const char *name = pname[i].name;
        auto *node = static_cast<CMD_GRP_INFO *>(zalloc(sizeof(CMD_GRP_INFO), 0, "pgrpinfo"));
        if (node == nullptr) {
            ret = GATHER_ERR_INTERNAL;
            break;
        }
        // Room for one 4-byte entry per server behind the fixed part, the most that fopnum can
        // then count.
        int bytes = CMD_GRP_INFO_SIZE + 4 * srvnum;
        auto *rec = static_cast<VTQ_GRP_INFO *>(zalloc(static_cast<size_t>(bytes), 0, "pinfo"));
        if (rec == nullptr) {
            std::free(node);
            ret = GATHER_ERR_INTERNAL;
            break;
        }
        int size = bytes;
        ret = apicl_grpinfo_get(handle, name, rec, &size);
        MAP_APICL(ret, "apicl_grpinfo_get(%#x, %s)", hval(handle), name);
        if (ret != 0) {
            std::free(rec);
            std::free(node);
            break;
        }
        if (size > bytes) size = bytes;
        node->pinfo = rec;
        // Counts the 4-byte entries actually returned: an answer 8 bytes longer than the fixed
        // part gives 2. The size was capped above, so the result cannot exceed srvnum.
        node->fopnum = size > CMD_GRP_INFO_SIZE ? (size - CMD_GRP_INFO_SIZE) / 4 : 0;
        rec->name[sizeof rec->name - 1] = '\0';
        MAP_TRACE(8, "grp%d name=%s", i, rec->name);
        push_head(pgrpmap->pihead, node);
    }
    pgrpmap->pitail = find_tail(pgrpmap->pihead);
    return leave(ret);
}

// Uses the name array and not the nodes of getgrpinfo, so the status list is separate and can be
// gathered without it.
int getgrpstat(VTQ_NAME *pname, CMD_GRP_MAP *pgrpmap, int srvnum, APICL_HANDLE handle) {
    MAP_TRACE(8, "<<< ENTER >>>");
    const char *fn = __func__;
    int ret = gather_stats<CMD_GRP_STAT, VTQ_GRPSRV_STAT>(
        pname, pgrpmap->num, srvnum, "pgrpstat", pgrpmap->pshead, pgrpmap->pstail,
        [&](const char *name, VTQ_GRPSRV_STAT *rec, int *size) {
            int r = apicl_grpstat_srv_get(handle, name, rec, size);
            traceapicl(r, __FILE_NAME__, __LINE__, fn, "apicl_grpstat_srv_get(%#x, %s)", hval(handle), name);
            return r;
        },
        [fn](int k, const VTQ_GRPSRV_STAT *rec) {
            trace(8, __FILE_NAME__, __LINE__, fn, "grp%d(%s) color=%d", k, rec->name, static_cast<int>(rec->color));
        });
    return leave(ret);
}

int getrscname(CMD_CLS_MAP *pclsmap, APICL_HANDLE handle) {
    MAP_TRACE(8, "<<< ENTER >>>");
    int ret = 0;
    // From the tail, so groups are asked in the order in which they were enumerated.
    for (CMD_GRP_INFO *g = pclsmap->grpmap.pitail; g != nullptr; g = g->prev) {
        const char *grp = grpname_of(g);
        ret = enumerate(rscmaxnum, &g->rscmap.pname, &g->rscmap.num, "pname", [&](VTQ_NAME *buf, int *size) {
            int r = apicl_rsc_enum(handle, nullptr, grp, buf, size);
            MAP_APICL(r, "apicl_rsc_enum(%#x, %s, %s)", hval(handle), "NULL", grp);
            return r;
        });
        if (ret != 0) break;
        // An empty answer still came with a block. Freeing it leaves pname null, the state
        // getrscinfo skips.
        if (g->rscmap.num == 0) freepname(&g->rscmap.pname);
    }
    return leave(ret);
}

// For each group, builds an array parallel to its names: pinfo[k] describes pname[k]. Each common
// record is fetched first, because getrscvals reads the name, the type and the per-server flags
// from it.
int getrscinfo(CMD_CLS_MAP *pclsmap, APICL_HANDLE handle) {
    MAP_TRACE(8, "<<< ENTER >>>");
    const int srvnum = pclsmap->srvmap.num;
    int gi = 0;
    for (CMD_GRP_INFO *g = pclsmap->grpmap.pitail; g != nullptr; g = g->prev, ++gi) {
        CMD_RSC_MAP &rm = g->rscmap;
        if (rm.num == 0 || rm.pname == nullptr) continue;
        rm.pinfo = static_cast<CMD_RSC_INFO *>(
            zalloc(sizeof(CMD_RSC_INFO) * static_cast<size_t>(rm.num), 0, "rscmap.pinfo"));
        // These returns skip any unwinding: the arrays already hang on the group nodes, and
        // entries not reached are zeroed, so freecls can go through all num of them.
        if (rm.pinfo == nullptr) return leave(GATHER_ERR_INTERNAL);
        const char *grp = grpname_of(g);
        for (int k = 0; k < rm.num; ++k) {
            const char *name = rm.pname[k].name;
            const char *type = rm.pname[k].type;
            size_t bytes = CMD_RSC_COMMON_SIZE + 4 * static_cast<size_t>(srvnum);
            auto *rec = static_cast<VTQ_RSC_COMMON *>(zalloc(bytes, 0, "pcmn"));
            if (rec == nullptr) return leave(GATHER_ERR_INTERNAL);
            int size = static_cast<int>(bytes);
            int ret = apicl_rsccom_get(handle, name, type, grp, rec, &size);
            MAP_APICL(ret, "apicl_rsccom_get(%#x, %s)", hval(handle), name);
            if (ret != 0) {
                std::free(rec);
                return leave(ret);
            }
            rec->name[sizeof rec->name - 1] = '\0';
            rec->type[sizeof rec->type - 1] = '\0';
            rm.pinfo[k].pcmn = rec;
            MAP_TRACE(4, "grp%d-rsc%d(%s) type=%s", gi, k, rec->name, rec->type);
            // Without parameters there are no value sets, and the entry keeps a null pinfo and a
            // sepnum of 0.
            if (rec->paramnum != 0) {
                ret = getrscvals(&pclsmap->srvmap, grp, &rm.pinfo[k], handle);
                if (ret != 0) return leave(ret);
            }
        }
    }
    return leave(0);
}

}  // extern "C"

// Value sets of one object: the common set, then one per server (in server
// order) whose srvsep entry is 1.
namespace {
template <typename Info, typename Value, typename Call>
int getvals(CMD_SRV_MAP *psrvmap, Info *pinfo, const char *objname, const char *field, const char *call_name,
            Call call) {
    const int n = psrvmap->num;
    // The per-server flags lie directly behind the fixed struct. The record was zeroed when
    // allocated, so entries the answer did not reach read as 0.
    const uint32_t *srvsep = reinterpret_cast<const uint32_t *>(reinterpret_cast<const char *>(pinfo->pcmn) +
                                                                sizeof(*pinfo->pcmn));
    // The common set is always there. With three servers and flags 0, 1, 1 the result is 3:
    // sets[0] is common, sets[1] is for the second server and sets[2] for the third.
    int sepnum = 1;
    for (int i = 0; i < n; ++i)
        if (srvsep[i] == 1) ++sepnum;
    pinfo->sepnum = sepnum;
    auto *sets = static_cast<Value *>(zalloc(sizeof(Value) * static_cast<size_t>(sepnum), 0, field));
    if (sets == nullptr) {
        // Keeps the count in step with the missing array.
        pinfo->sepnum = 0;
        return GATHER_ERR_INTERNAL;
    }
    pinfo->pinfo = sets;
    int next = 1, i = 0;
    // The tail is the first server, so s and srvsep[i] refer to the same server only when the list
    // is walked through prev.
    for (CMD_SRV_INFO *s = psrvmap->pitail; s != nullptr && i < n; s = s->prev, ++i) {
        if (srvsep[i] == 1 && next < sepnum) {
            std::memcpy(sets[next].srvname, s->pinfo->name, sizeof sets[next].srvname);
            sets[next].srvname[sizeof sets[next].srvname - 1] = '\0';
            ++next;
        }
    }
    for (int k = 0; k < sepnum; ++k) {
        // A null server name asks for the common set.
        const char *srv = k == 0 ? nullptr : sets[k].srvname;
        void *rec = nullptr;
        int size = 0;
        char fmt[128];
        // Builds the error format for size_query. For the common set it becomes
        // "apicl_rscvals_get(%s) size error.", for a server "apicl_rscvals_get(%s/%s) size
        // error.", matching the one or two strings passed on.
        std::snprintf(fmt, sizeof fmt, "%s(%s) size error.", call_name, k == 0 ? "%s" : "%s/%s");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        int ret = size_query(
            sizeof(VTQ_VALUE), "pval", &rec, &size, [&](void *buf, int *sz) { return call(srv, buf, sz); }, fmt,
            objname, srv);
#pragma GCC diagnostic pop
        // Sets fetched so far stay attached and the others keep a null pval, which release_values
        // passes over.
        if (ret != 0) return ret;
        sets[k].pval = static_cast<VTQ_VALUE *>(rec);
    }
    return 0;
}
}  // namespace

extern "C" {

// Needs prscinfo->pcmn to be filled and psrvmap to hold the servers that its flags were sized for.
int getrscvals(CMD_SRV_MAP *psrvmap, const char *grpname, CMD_RSC_INFO *prscinfo, APICL_HANDLE handle) {
    MAP_TRACE(16, "<<< ENTER >>>");
    const char *name = prscinfo->pcmn->name;
    const char *type = prscinfo->pcmn->type;
    int ret = getvals<CMD_RSC_INFO, CMD_RSC_VALUE>(
        psrvmap, prscinfo, name, "prscvalue", "apicl_rscvals_get", [&](const char *srv, void *buf, int *sz) {
            int r = apicl_rscvals_get(handle, name, type, grpname, srv, buf, sz);
            int t = buf == nullptr && size_known(r) ? 0 : r;  // a size answer is no failure
            if (srv == nullptr)
                MAP_APICL(t, "apicl_rscvals_get(%#x, %s)", hval(handle), name);
            else
                MAP_APICL(t, "apicl_rscvals_get(%#x, %s/%s)", hval(handle), name, srv);
            return r;
        });
    if (ret == 0) {
        // Success is traced at level 16 like the entry, since this runs once per resource; a
        // failure goes through leave and shows at level 8.
        MAP_TRACE(16, "<<< EXIT >>> : 0x%08lx", 0UL);
        return 0;
    }
    return leave(ret);
}

int getrscstat(CMD_CLS_MAP *pclsmap, APICL_HANDLE handle) {
    MAP_TRACE(8, "<<< ENTER >>>");
    const char *fn = __func__;
    int ret = 0;
    int gi = 0;
    // Stops at the first group that fails. Each group gets its own status list, and a group
    // without resources passes through with a result of 0.
    for (CMD_GRP_INFO *g = pclsmap->grpmap.pitail; g != nullptr && ret == 0; g = g->prev, ++gi) {
        CMD_RSC_MAP &rm = g->rscmap;
        ret = gather_stats<CMD_RSC_STAT, VTQ_RSCSRV_STAT>(
            rm.pname, rm.num, pclsmap->srvmap.num, "prscstat", rm.pshead, rm.pstail,
            [&](const char *name, VTQ_RSCSRV_STAT *rec, int *size) {
                int r = apicl_rscstat_srv_get(handle, name, rec, size);
                traceapicl(r, __FILE_NAME__, __LINE__, fn, "apicl_rscstat_srv_get(%#x, %s)", hval(handle), name);
                return r;
            },
            [fn, gi](int k, const VTQ_RSCSRV_STAT *rec) {
                trace(8, __FILE_NAME__, __LINE__, fn, "grp%d-rsc%d(%s) color=%d", gi, k, rec->name, static_cast<int>(rec->color));
            });
    }
    return leave(ret);
}

// The names go into the map itself, so freecls releases them, including the block an empty answer
// leaves.
int getmonname(CMD_MON_MAP *pmonmap, APICL_HANDLE handle) {
    MAP_TRACE(8, "<<< ENTER >>>");
    int ret = enumerate(monmaxnum, &pmonmap->pname, &pmonmap->num, "pname", [&](VTQ_NAME *buf, int *size) {
        int r = apicl_mon_enum(handle, nullptr, buf, size);
        MAP_APICL(r, "apicl_mon_enum(%#x)", hval(handle));
        return r;
    });
    return leave(ret);
}

int getmoninfo(CMD_CLS_MAP *pclsmap, APICL_HANDLE handle) {
    MAP_TRACE(8, "<<< ENTER >>>");
    CMD_MON_MAP &mm = pclsmap->monmap;
    // No monitors is a valid outcome and leaves pinfo null.
    if (mm.num == 0 || mm.pname == nullptr) return leave(0);
    // Allocated for all monitors at once and zeroed, so an early return leaves later entries empty
    // and ready for freecls.
    mm.pinfo = static_cast<CMD_MON_INFO *>(zalloc(sizeof(CMD_MON_INFO) * static_cast<size_t>(mm.num), 0, "monmap.pinfo"));
    if (mm.pinfo == nullptr) return leave(GATHER_ERR_INTERNAL);
    const size_t bytes = CMD_MON_COMMON_SIZE + 4 * static_cast<size_t>(pclsmap->srvmap.num);
    for (int k = 0; k < mm.num; ++k) {
        const char *name = mm.pname[k].name;
        const char *type = mm.pname[k].type;
        auto *rec = static_cast<VTQ_MON_COMMON_EX *>(zalloc(bytes, 0, "pcmn"));
        if (rec == nullptr) return leave(GATHER_ERR_INTERNAL);
        int size = static_cast<int>(bytes);
        int ret = apicl_moncom_get_ex(handle, name, type, rec, &size);
        MAP_APICL(ret, "apicl_moncom_get_ex(%#x, %s)", hval(handle), name);
        if (ret != 0) {
            std::free(rec);
            return leave(ret);
        }
        rec->name[sizeof rec->name - 1] = '\0';
        rec->type[sizeof rec->type - 1] = '\0';
        mm.pinfo[k].pcmn = rec;
        MAP_TRACE(4, "mon%d(%s) type=%s", k, rec->name, rec->type);
        if (rec->paramnum != 0) {
            ret = getmonvals(&pclsmap->srvmap, &mm.pinfo[k], handle);
            if (ret != 0) return leave(ret);
        }
    }
    return leave(0);
}

// The same scheme as getrscvals, but a monitor belongs to no group, so its name and type are
// enough to ask for the values.
int getmonvals(CMD_SRV_MAP *psrvmap, CMD_MON_INFO *pmoninfo, APICL_HANDLE handle) {
    MAP_TRACE(16, "<<< ENTER >>>");
    const char *name = pmoninfo->pcmn->name;
    const char *type = pmoninfo->pcmn->type;
    int ret = getvals<CMD_MON_INFO, CMD_MON_VALUE>(
        psrvmap, pmoninfo, name, "pmonvalue", "apicl_monvals_get", [&](const char *srv, void *buf, int *sz) {
            int r = apicl_monvals_get(handle, name, type, srv, buf, sz);
            int t = buf == nullptr && size_known(r) ? 0 : r;
            if (srv == nullptr)
                MAP_APICL(t, "apicl_monvals_get(%#x, %s)", hval(handle), name);
            else
                MAP_APICL(t, "apicl_monvals_get(%#x, %s/%s)", hval(handle), name, srv);
            return r;
        });
    if (ret == 0) {
        MAP_TRACE(16, "<<< EXIT >>> : 0x%08lx", 0UL);
        return 0;
    }
    return leave(ret);
}

// srvnum must be the map's server count, because it sets how many per-server entries each record
// can hold.
int getmonstat(CMD_MON_MAP *pmonmap, int srvnum, APICL_HANDLE handle) {
    MAP_TRACE(8, "<<< ENTER >>>");
    const char *fn = __func__;
    int ret = gather_stats<CMD_MON_STAT, VTQ_MONSRV_STAT>(
        pmonmap->pname, pmonmap->num, srvnum, "pmonstat", pmonmap->pshead, pmonmap->pstail,
        [&](const char *name, VTQ_MONSRV_STAT *rec, int *size) {
            int r = apicl_monstat_srv_get_ex(handle, name, rec, size);
            traceapicl(r, __FILE_NAME__, __LINE__, fn, "apicl_monstat_srv_get_ex(%#x, %s)", hval(handle), name);
            return r;
        },
        [fn](int k, const VTQ_MONSRV_STAT *rec) {
            trace(8, __FILE_NAME__, __LINE__, fn, "mon%d(%s) color=%d", k, rec->name, static_cast<int>(rec->color));
        });
    return leave(ret);
}

}  // extern "C"

namespace {
// The current server of each status node of a list: the name of the first
// server i whose stat[i] is an online value, or "None".
template <typename Node, typename Rec>
void current_servers(const CMD_SRV_MAP &srv, Node *tail, int max, const char *label,
                     bool (*online)(uint32_t)) {
    int k = 0;
    // Walks in enumeration order so that k in the trace is the index of the name; max also bounds
    // the walk by the count.
    for (Node *n = tail; n != nullptr && k < max; n = n->prev, ++k) {
        // Written first, so it stands when there is no record, no server status, or no server with
        // an online value.
        std::strcpy(n->srvname, "None");
        const Rec *rec = n->pstat;
        if (rec == nullptr) continue;
        for (int i = 0; i < srv.num && srv.pall != nullptr; ++i) {
            // stat[i] and pall->stat[i] are taken to be the same server. The first match wins:
            // with group values 2, 1, 1 the second server is named, since 2 is not in the online
            // set.
            if (online(rec->stat[i])) {
                std::snprintf(n->srvname, sizeof n->srvname, "%s", srv.pall->stat[i].name);
                break;
            }
        }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        MAP_TRACE(8, label, k, rec->name, n->srvname);
#pragma GCC diagnostic pop
    }
}
bool grp_online(uint32_t v) { return v == 1 || v == 4 || v == 0x10001 || v == 0x10002; }
// Not interchangeable with grp_online: 257 and 258 count here and not there, while 4 counts only
// for groups.
bool rsc_online(uint32_t v) { return v == 1 || v == 257 || v == 258 || v == 0x10001 || v == 0x10002; }
}  // namespace

extern "C" {

// Needs getsrvstat and getgrpstat to have run. Without the server status every group ends up with
// "None".
int getcurrentsv(CMD_CLS_MAP *pclsmap) {
    current_servers<CMD_GRP_STAT, VTQ_GRPSRV_STAT>(pclsmap->srvmap, pclsmap->grpmap.pstail, pclsmap->grpmap.num,
                                                    "grp%d(%s) current=%s", grp_online);
    return 0;
}

// Goes through the groups because each holds its own resource status list; k in the trace starts
// again at 0 for every group.
int getcurrentsv_rsc(CMD_CLS_MAP *pclsmap) {
    for (CMD_GRP_INFO *g = pclsmap->grpmap.pitail; g != nullptr; g = g->prev)
        current_servers<CMD_RSC_STAT, VTQ_RSCSRV_STAT>(pclsmap->srvmap, g->rscmap.pstail, g->rscmap.num,
                                                        "rsc%d(%s) current=%s", rsc_online);
    return 0;
}

// Clears the caller's pointer after freeing, so a second call does nothing.
void freepname(VTQ_NAME **pname) {
    if (pname == nullptr || *pname == nullptr) return;
    std::free(*pname);
    *pname = nullptr;
    MAP_TRACE(8, "free(*pname) success.");
}

}  // extern "C"

namespace {
template <typename T>
void release(T *&p, const char *field) {
    // A null pointer is passed over without a trace, so the free traces show only blocks that
    // existed.
    if (p == nullptr) return;
    std::free(p);
    p = nullptr;
    MAP_TRACE(8, "free(%s) success.", field);
}
template <typename Node>
void release_stat_list(Node *&head, Node *&tail, const char *field) {
    Node *n = head;
    while (n != nullptr) {
        // Read before the node is freed, because the link lies inside it.
        Node *next = n->next;
        release(n->pstat, "pstat");
        std::free(n);
        MAP_TRACE(8, "free(%s) success.", field);
        n = next;
    }
    head = tail = nullptr;
}
template <typename Info>
void release_values(Info &info) {
    // The values hang on the array entries, so they go before the array, and sepnum is the length
    // of that array.
    if (info.pinfo != nullptr)
        for (int s = 0; s < info.sepnum; ++s) release(info.pinfo[s].pval, "pval");
    release(info.pinfo, "pvalue");
    info.sepnum = 0;
    release(info.pcmn, "pcmn");
}
}  // namespace

// Frees everything hanging on the map, children before their parents, and resets the counts and
// list ends so that a second call finds nothing. The map struct itself stays the caller's.
// Pointers never filled must be null, so the map has to be zeroed before the first gather.
extern "C" void freecls(CMD_CLS_MAP *pclsmap) {
    if (pclsmap == nullptr) return;
    release(pclsmap->srvmap.pall, "psrvstat");
    for (CMD_SRV_INFO *s = pclsmap->srvmap.pihead; s != nullptr;) {
        CMD_SRV_INFO *next = s->next;
        for (CMD_IC_INFO *ic = s->icmap.pihead; ic != nullptr;) {
            CMD_IC_INFO *n = ic->next;
            release(ic->pinfo, "picinfo");
            std::free(ic);
            ic = n;
        }
        release_stat_list(s->icmap.pshead, s->icmap.pstail, "picstat");
        CMD_NP_MAP &np = s->npmap;
        // The type string in pinfo tells which pointer of pdinfo[k] is to be freed, so both arrays
        // must still exist here and are released only after the loop.
        if (np.pdinfo != nullptr && np.pinfo != nullptr) {
            for (int k = 0; k < np.num; ++k) {
                if (std::strcmp(np.pinfo[k].type, "pingnp") == 0)
                    release(np.pdinfo[k].ppinginfo, "ppinginfo");
                else if (std::strcmp(np.pinfo[k].type, "httpnp") == 0)
                    release(np.pdinfo[k].phttpinfo, "phttpinfo");
            }
        }
        release(np.pdinfo, "pdinfo");
        release(np.pinfo, "pnpinfo");
        release_stat_list(np.pshead, np.pstail, "pnpstat");
        release(s->fstmap.pinfo, "pfstinfo");
        release(s->fstmap.pstat, "pfststat");
        release(s->pinfo, "psrvinfo");
        release(s->padd, "psrvadd");
        release(s->psrvtime, "psrvtime");
        std::free(s);
        MAP_TRACE(8, "free(psrvinfo) success.");
        s = next;
    }
    pclsmap->srvmap.pihead = pclsmap->srvmap.pitail = nullptr;
    pclsmap->srvmap.num = 0;

    release(pclsmap->grpmap.pall, "pgrpall");
    release_stat_list(pclsmap->grpmap.pshead, pclsmap->grpmap.pstail, "pgrpstat");
    for (CMD_GRP_INFO *g = pclsmap->grpmap.pihead; g != nullptr;) {
        CMD_GRP_INFO *next = g->next;
        CMD_RSC_MAP &rm = g->rscmap;
        // num serves the name array and the info array alike, so it is still needed here; it
        // disappears with the group node.
        if (rm.pinfo != nullptr)
            for (int k = 0; k < rm.num; ++k) release_values(rm.pinfo[k]);
        release(rm.pname, "rscmap.pname");
        release(rm.pinfo, "rscmap.pinfo");
        release_stat_list(rm.pshead, rm.pstail, "prscstat");
        release(g->pinfo, "pgrpinfo");
        std::free(g);
        MAP_TRACE(8, "free(pgrpinfo) success.");
        g = next;
    }
    pclsmap->grpmap.pihead = pclsmap->grpmap.pitail = nullptr;
    pclsmap->grpmap.num = 0;

    CMD_MON_MAP &mm = pclsmap->monmap;
    if (mm.pinfo != nullptr)
        for (int k = 0; k < mm.num; ++k) release_values(mm.pinfo[k]);
    release(mm.pname, "monmap.pname");
    release(mm.pinfo, "monmap.pinfo");
    release(mm.pall, "pmonall");
    release_stat_list(mm.pshead, mm.pstail, "pmonstat");
    mm.num = 0;

    // Each entry owns a server array of its own, which would be lost if psvginfo were released
    // first. The same holds for pgrps below.
    if (pclsmap->svgmap.psvginfo != nullptr)
        for (int k = 0; k < pclsmap->svgmap.svgnum; ++k) release(pclsmap->svgmap.psvginfo[k].psrvs, "psrvs");
    release(pclsmap->svgmap.psvginfo, "psvginfo");
    pclsmap->svgmap.svgnum = 0;
    if (pclsmap->xclmap.pxclinfo != nullptr)
        for (int k = 0; k < pclsmap->xclmap.xclnum; ++k) release(pclsmap->xclmap.pxclinfo[k].pgrps, "pgrps");
    release(pclsmap->xclmap.pxclinfo, "pxclinfo");
    pclsmap->xclmap.xclnum = 0;
}
