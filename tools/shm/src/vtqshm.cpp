// vtqshm: creates, fills, changes and prints the shared-memory tables and
// semaphores of one install tree (VTQ_INSTALL_DIR, else the tree this
// program is installed in). For the lab and tests; see docs/ipc.md.
//
// Exit codes: 0 done, 1 the operation failed (absent table, unknown object,
// time-out, ...), 2 wrong command line.
#include <arpa/inet.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "shmlog.h"
#include "vtq_base.h"
#include "vtqipc.h"
#ifdef VTQIPC_HAVE_XML
#include "vtqxml.h"
#endif

namespace {

// Size of the node table's forced-stop description (63 characters and NUL).
constexpr int kFstDescriptSize = 64;

// Printed on standard output by help with exit 0, and by main on standard error after the reason
// when the command line is wrong. Nothing is derived from this text, so a new command, field or
// option has to be added here as well as in the code that parses it.
const char kUsage[] =
    "Usage: vtqshm <command> [arguments]\n"
    "Works on the tables of the install tree in VTQ_INSTALL_DIR (else this program's tree).\n"
    "\n"
    "  create [--force] [--server N] [--hbr N] [--bmchbr N] [--npr N] [--fstr N]\n"
    "         [--resource N] [--group N] [--monitor N] [--event N]\n"
    "                                   create every table and the semaphores (limits of\n"
    "                                   policy \"all\" unless given; --force replaces them)\n"
    "  remove                           remove every table, the semaphores and the key files\n"
    "  show [cm|nm|rm|evt|osm|ecap|sem]...   print tables (all when none is named)\n"
    "  add server NAME ID               add group NAME\n"
    "  add hb TYPE NAME [PRIORITY]      add rsc GROUP TYPE NAME\n"
    "  add np TYPE NAME                 add mon TYPE NAME\n"
    "  add fst TYPE NAME                add event EVENTID SRCNAME [SRCSRV [DSTSRV]]\n"
    "  add osm GROUP SVID MID [PUBDATA] add ecap TIME MODULE EVENTID SIZE\n"
    "                                   (also add-server, add-group, ...; resource = rsc,\n"
    "                                   monitor = mon)\n"
    "  set OBJECT FIELD VALUE...        change a value (objects and fields below)\n"
    "  get OBJECT FIELD [ID]            print a value\n"
    "  notice pm|statchange|nm|tinfo [OPT]   raise a notice\n"
    "  downnotify on|off                set or clear the down-notify level\n"
    "  wait pm|statchange|nm|tinfo|downnotify SECONDS   wait for a notice (1 on time-out)\n"
    "  batch                            run the commands of standard input, one a line (words\n"
    "                                   split at blanks), up to the first that fails: its code\n"
    "\n"
    "Objects and fields of set/get (numbers may be given as 0x...):\n"
    "  cluster  action CODE [TYPE [NAME]] | actstat N | ratio R [PERIOD [REST]] |\n"
    "           edition TEXT | version TEXT | health TYPE CLOCK\n"
    "  node     waitstat N | bwflag N | clstat N | nppid N | health CLOCK | fststat N |\n"
    "           fstdescript TEXT | npsimu FLAG [F0 F1 ...] | fstpid TARGET MODE PID START\n"
    "  server NAME  state N | downnotify N | id (get only)\n"
    "  hb NAME      state N | sv ID N | nw ID N | priority (get only)\n"
    "  np NAME      sv ID N\n"
    "  group NAME   state N | server TEXT | flag N\n"
    "  rsc NAME     state N | server ID | focnt N | free TEXT | freehex HEX |\n"
    "               descript TEXT | targetpid N | group (get only)\n"
    "  mon NAME     state N | simu N | ret N | progress N | pid N | alive N | focnt N |\n"
    "               errcnt N | targetpid N | descript TEXT\n"
    "  evt          count (get) | N (get: one event)\n"
    "\n"
    "The event service's log-settings table (work/ipc/event.key):\n"
    "  shmlog create                    create it (or take the existing one)\n"
    "  shmlog set TYPE LEVEL SIZE LOGTYPE   write an entry (0 leaves a value as it is)\n"
    "  shmlog show                      print \"TYPE LEVEL SIZE LOGTYPE\" per used entry\n"
    "  shmlog apply                     apply and remove the requests in work/logparam/\n"
    "  shmlog remove                    remove it\n";

using Args = std::vector<std::string>;

// Thrown for a wrong command line. Both main and run_one turn it into exit code 2, but only main
// prints kUsage after the reason, so a bad batch line gives just one short message.
struct Usage {
    std::string why;
};

// Being noreturn, it can end a function that returns int, and it can close an if/else chain whose
// other branches fill a variable that is read afterwards.
[[noreturn]] void usage_error(const std::string &why) { throw Usage{why}; }

// A failed library call: its table's result name on standard error, exit 1.
struct Failed {
    int code;
};

// The table only selects which set of result names rc is looked up in. Success gives 0, so a
// command can end with "return check(...)". Failure throws, so the code after a plain check can
// rely on the values the call was to fill in.
int check(int table, int rc, const std::string &what) {
    if (rc != 0) {
        fprintf(stderr, "vtqshm: %s failed: %s (%d)\n", what.c_str(), vtqipc_errname(table, rc), rc);
        throw Failed{1};
    }
    return 0;
}

// Base 0 takes decimal, 0x hexadecimal and, with a leading 0, octal: "010" is 8. errno is cleared
// first because strtoll sets it only on overflow and never resets it. The empty string needs its
// own test, since strtoll then leaves end on the terminating NUL, just as after a good number.
long long number(const std::string &s) {
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s.c_str(), &end, 0);
    if (s.empty() || errno != 0 || *end != '\0') usage_error("not a number: " + s);
    return v;
}

// A 32-bit value may be written signed or unsigned, so the range runs from the lowest int to the
// highest unsigned int. The cast to int32_t wraps the upper half: 0xffffffff becomes -1 and
// 0x80000000 becomes -2147483648. Callers that need the unsigned value cast it back.
int inum(const std::string &s) {
    long long v = number(s);
    if (v < -2147483648LL || v > 4294967295LL) usage_error("number out of range: " + s);
    return static_cast<int>(static_cast<long long>(static_cast<int32_t>(v)));
}

// The result refers to the string inside a, and many callers keep its c_str(). Such pointers hold
// only while the argument vector lives and is not changed, which is why run makes its own copy
// before it calls a command.
const std::string &arg(const Args &a, size_t i, const char *what) {
    if (i >= a.size()) usage_error(std::string("missing ") + what);
    return a[i];
}

// n counts all the permitted words, the command word included: "add server NAME ID" is four words,
// so its limit is 4 and a[4] is the first one refused.
void no_more(const Args &a, size_t n) {
    if (a.size() > n) usage_error("unexpected argument: " + a[n]);
}

// The table's attach call; the others need none (0).
int attach(int table) {
    switch (table) {
        case VTQIPC_TBL_CM: return shmcm_attach();
        case VTQIPC_TBL_NM: return shmnm_attach();
        case VTQIPC_TBL_RM: return shmrm_attach();
        case VTQIPC_TBL_EVT: return shmevt_attach();
        case VTQIPC_TBL_OSM: return shmosm_attach();
        case VTQIPC_TBL_SEM: return sem_attach();
        default: return 0;
    }
}

// Throws when the table is absent, so the caller goes straight on to the table's calls. No command
// detaches again; main does that once for everything, also after a whole batch.
void attach_or_fail(int table) { check(table, attach(table), "attach"); }

// Zero bytes at the end are dropped first, so 41 42 00 00 prints as "4142" and an area of zeros
// prints as an empty string. Zeros in front of a later non-zero byte are kept.
std::string hex(const unsigned char *p, size_t n) {
    while (n > 0 && p[n - 1] == 0) --n;
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        char b[4];
        snprintf(b, sizeof(b), "%02x", p[i]);
        out += b;
    }
    return out;
}

// Two digits make one byte, so the limit of 256 digits is 128 bytes, the size of the buffer that
// the free area of a resource is read into.
std::vector<unsigned char> unhex(const std::string &s) {
    if (s.size() % 2 != 0 || s.empty() || s.size() > 256) usage_error("hex bytes expected (1 to 128): " + s);
    std::vector<unsigned char> out;
    for (size_t i = 0; i < s.size(); i += 2) {
        // Each pair is copied out with its own NUL so that strtol stops after one byte. With "4g"
        // it stops at the g, *end is not NUL, and the whole argument is refused.
        char b[3] = {s[i], s[i + 1], 0};
        char *end = nullptr;
        long v = strtol(b, &end, 16);
        if (*end != '\0') usage_error("hex bytes expected: " + s);
        out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

// ------------------------------------------------------------ create / remove

int cmd_create(const Args &a) {
    // The limits are filled in completely before the options are read, because an option
    // overwrites only its own field and the others must already hold a value.
    vtqipc_limits l;
#ifdef VTQIPC_HAVE_XML
    // With the XML library the limits come from vtqipc_load_limits, which runs whether or not a
    // configuration could be loaded. It has to run before the configuration is unloaded. Only when
    // the library cannot be started are the built-in defaults taken directly.
    if (xmllib_init("vtqshm") == 0) {
        xmllib_load_config();  // limits may be configured; none is fine
        vtqipc_load_limits(&l);
        xmllib_unload_config();
        xmllib_term();
    } else {
        vtqipc_default_limits(&l);
    }
#else
    vtqipc_default_limits(&l);
#endif
    bool force = false;
    // Each option points at its field in l, so the loop below stores a value without knowing which
    // limit it is. A new limit needs one more row here.
    struct {
        const char *opt;
        int *v;
    } opts[] = {{"--server", &l.server}, {"--hbr", &l.hbr},           {"--bmchbr", &l.bmchbr},
                {"--npr", &l.npr},       {"--fstr", &l.fstr},         {"--resource", &l.resource},
                {"--group", &l.group},   {"--monitor", &l.monitor},   {"--event", &l.event}};
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "--force") {
            force = true;
            continue;
        }
        bool known = false;
        for (auto &o : opts)
            if (a[i] == o.opt) {
                // The step of i makes a[i] the option's value, and the inner loop then goes on
                // comparing that value with the remaining options. It cannot match one, because
                // number() has already refused anything that is not a number.
                long long v = number(arg(a, ++i, o.opt));
                if (v < 0 || v > 65536) usage_error(std::string("out of range: ") + o.opt);
                *o.v = static_cast<int>(v);
                known = true;
            }
        // When nothing matched, i has not moved, so a[i] is still the unknown word itself.
        if (!known) usage_error("unknown option: " + a[i]);
    }
    // Removal waits until every option has been parsed, so a mistyped command line with --force
    // leaves the existing tables alone. The result is not used; the command's outcome is that of
    // the create that follows.
    if (force) vtqipc_remove_all();
    int rc = vtqipc_create_all(&l);
    if (rc == VTQIPC_ERR_EXIST) {
        fprintf(stderr, "vtqshm: the tables already exist (use --force to replace them)\n");
        return 1;
    }
    if (rc == VTQIPC_ERR_INSTALL) {
        fprintf(stderr, "vtqshm: install directory not found\n");
        return 1;
    }
    if (rc != 0) {
        fprintf(stderr, "vtqshm: create failed (%d: %s)\n", rc, strerror(errno));
        return 1;
    }
    return 0;
}

int cmd_remove(const Args &a) {
    no_more(a, 1);
    int rc = vtqipc_remove_all();
    if (rc != 0) {
        fprintf(stderr, "vtqshm: remove failed (%d: %s)\n", rc, strerror(errno));
        return 1;
    }
    return 0;
}

// ------------------------------------------------------------ show

int cmd_show(const Args &a) {
    // The order of the rows is the order in which the tables are printed when none is named.
    struct T {
        const char *word;
        int table;
    } all[] = {{"cm", VTQIPC_TBL_CM},   {"nm", VTQIPC_TBL_NM},     {"rm", VTQIPC_TBL_RM}, {"evt", VTQIPC_TBL_EVT},
               {"osm", VTQIPC_TBL_OSM}, {"ecap", VTQIPC_TBL_ECAP}, {"sem", VTQIPC_TBL_SEM}};
    std::vector<T> chosen;
    for (size_t i = 1; i < a.size(); ++i) {
        bool found = false;
        for (auto &t : all)
            if (a[i] == t.word) {
                chosen.push_back(t);
                found = true;
            }
        if (!found) usage_error("unknown table: " + a[i]);
    }
    // Named tables are printed in the order given, and one named twice is printed twice. An empty
    // choice means all of them, so the list is never empty below.
    if (chosen.empty()) chosen.assign(std::begin(all), std::end(all));
    int failed = 0;
    for (auto &t : chosen) {
        // Failure is handled here rather than with check(), which would throw and end the command
        // at the first absent table. An unavailable table gets a line in the output and the next
        // one is tried.
        int rc = attach(t.table);
        if (rc == 0) rc = vtqipc_print(t.table, stdout);
        if (rc != 0) {
            printf("== %s: not available (%s)\n", t.word, vtqipc_errname(t.table, rc));
            ++failed;
        }
    }
    fflush(stdout);
    // The command fails only if no chosen table could be printed: "show nm sem" with only nm
    // absent gives 0, while "show nm" alone gives 1.
    return failed == static_cast<int>(chosen.size()) ? 1 : 0;
}

// ------------------------------------------------------------ add

int cmd_add(const Args &a) {
    const std::string &what = arg(a, 1, "object");
    if (what == "server") {
        no_more(a, 4);
        attach_or_fail(VTQIPC_TBL_NM);
        return check(VTQIPC_TBL_NM, vtqipc_nm_add_server(arg(a, 2, "NAME").c_str(), inum(arg(a, 3, "ID"))),
                     "add server");
    }
    if (what == "hb") {
        no_more(a, 5);
        attach_or_fail(VTQIPC_TBL_NM);
        int pri = a.size() > 4 ? inum(a[4]) : -1;
        return check(VTQIPC_TBL_NM, vtqipc_nm_add_hbrsc(arg(a, 2, "TYPE").c_str(), arg(a, 3, "NAME").c_str(), pri),
                     "add hb");
    }
    if (what == "np" || what == "fst") {
        no_more(a, 4);
        attach_or_fail(VTQIPC_TBL_NM);
        const char *type = arg(a, 2, "TYPE").c_str(), *name = arg(a, 3, "NAME").c_str();
        return check(VTQIPC_TBL_NM, what == "np" ? vtqipc_nm_add_nprsc(type, name) : vtqipc_nm_add_fstrsc(type, name),
                     "add " + what);
    }
    if (what == "group") {
        no_more(a, 3);
        attach_or_fail(VTQIPC_TBL_RM);
        return check(VTQIPC_TBL_RM, vtqipc_rm_add_group(arg(a, 2, "NAME").c_str()), "add group");
    }
    if (what == "rsc") {
        no_more(a, 5);
        attach_or_fail(VTQIPC_TBL_RM);
        return check(VTQIPC_TBL_RM,
                     vtqipc_rm_add_rsc(arg(a, 2, "GROUP").c_str(), arg(a, 3, "TYPE").c_str(), arg(a, 4, "NAME").c_str()),
                     "add rsc");
    }
    if (what == "mon") {
        no_more(a, 4);
        attach_or_fail(VTQIPC_TBL_RM);
        return check(VTQIPC_TBL_RM, vtqipc_rm_add_mon(arg(a, 2, "TYPE").c_str(), arg(a, 3, "NAME").c_str()),
                     "add mon");
    }
    if (what == "event") {
        no_more(a, 6);
        // The record starts as zeros. The texts are copied below without their NUL, so it is these
        // zeros that end them, and an omitted SRCSRV or DSTSRV stays an empty string.
        shm_evt_info e{};
        e.eventid = static_cast<unsigned int>(inum(arg(a, 2, "EVENTID")));
        // A null pointer marks a name that was not given. SRCNAME goes through arg() because it is
        // required, the other two are tested by the number of words.
        const std::string *texts[] = {&arg(a, 3, "SRCNAME"), a.size() > 4 ? &a[4] : nullptr,
                                      a.size() > 5 ? &a[5] : nullptr};
        char *fields[] = {e.srcname, e.srcsrv, e.dstsrv};
        for (int i = 0; i < 3; ++i) {
            if (texts[i] == nullptr) continue;
            if (texts[i]->size() > 255) usage_error("name too long: " + *texts[i]);
            memcpy(fields[i], texts[i]->c_str(), texts[i]->size());
        }
        attach_or_fail(VTQIPC_TBL_EVT);
        unsigned int n = 0;
        check(VTQIPC_TBL_EVT, vtqipc_evt_append(&e, &n), "add event");
        printf("%u\n", n);
        return 0;
    }
    if (what == "osm") {
        no_more(a, 6);
        // Zeroed for the same reason as the event record: the group name is copied without a NUL,
        // and without PUBDATA both the data and pubsize stay 0.
        shm_osm_info o{};
        const std::string &g = arg(a, 2, "GROUP");
        if (g.size() > 31) usage_error("group name too long");
        memcpy(o.grpname, g.c_str(), g.size());
        o.svid = inum(arg(a, 3, "SVID"));
        o.mid = inum(arg(a, 4, "MID"));
        if (a.size() > 5) {
            if (a[5].size() > 255) usage_error("data too long");
            memcpy(o.pubdata, a[5].c_str(), a[5].size());
            // The length in bytes, without a terminating NUL: "abc" gives 3.
            o.pubsize = static_cast<int>(a[5].size());
        }
        attach_or_fail(VTQIPC_TBL_OSM);
        return check(VTQIPC_TBL_OSM, vtqipc_osm_set(&o), "add osm");
    }
    if (what == "ecap") {
        no_more(a, 6);
        // There is no attach in this branch, as attach() has nothing to do for this table either.
        // The length limits below leave the copied texts to be ended by the zeros set here.
        shm_ecap_info e{};
        const std::string &t = arg(a, 2, "TIME"), &m = arg(a, 3, "MODULE"), &id = arg(a, 4, "EVENTID");
        if (t.size() > 17 || m.size() > 31 || id.size() > 7) usage_error("text too long");
        memcpy(e.server_time, t.c_str(), t.size());
        memcpy(e.mod_type, m.c_str(), m.size());
        memcpy(e.event_id, id.c_str(), id.size());
        // Uses number() and not inum(), so a size that does not fit in 32 bits is not refused
        // here.
        e.size = number(arg(a, 5, "SIZE"));
        e.valid = 1;
        return check(VTQIPC_TBL_ECAP, shmecap_addfileinfo(&e), "add ecap");
    }
    usage_error("unknown object: " + what);
}

// ------------------------------------------------------------ set / get

// One value: `get` prints it, `set` changes it.
struct Target {
    bool set;
    // A reference, so the words must outlive the Target. cmd_setget builds it from its own
    // argument and uses it only during that call.
    const Args &a;
    // The word before it is the field name. The index is 3 for cluster, node and evt, and 4 for
    // objects that are picked by a NAME.
    size_t vi;  // index of the first value
    const std::string &val(const char *what) const { return arg(a, vi, what); }
    // For fields that take exactly one number: a second value is a usage error. Fields with an ID
    // or optional values have to count their words themselves and use val().
    int ival() const {
        no_more(a, vi + 1);
        return inum(val("VALUE"));
    }
};

void print_int(int v) { printf("%d\n", v); }

// The comment text of a resource or monitor (group and type may be null).
int descript_field(const Target &t, const char *group, const char *type, const char *name, const std::string &what) {
    const int T = VTQIPC_TBL_RM;
    if (t.set) {
        no_more(t.a, t.vi + 1);
        return check(T, shmrm_setdescript(group, type, name, t.val("TEXT").c_str(), 128), "set " + what);
    }
    no_more(t.a, t.vi);
    char buf[128];
    int size = sizeof(buf);
    check(T, shmrm_getdescript(group, type, name, buf, &size), "get " + what);
    printf("%s\n", buf);
    return 0;
}

int obj_cluster(const Target &t, const std::string &field) {
    attach_or_fail(VTQIPC_TBL_CM);
    const int T = VTQIPC_TBL_CM;
    if (field == "action") {
        // TYPE and NAME may be left out and then become "all" and an empty string, so "set cluster
        // action 1" passes 1, "all" and "".
        if (t.set) {
            no_more(t.a, t.vi + 3);
            const char *type = t.a.size() > t.vi + 1 ? t.a[t.vi + 1].c_str() : "all";
            const char *name = t.a.size() > t.vi + 2 ? t.a[t.vi + 2].c_str() : "";
            return check(T, shmcm_setaction(inum(t.val("CODE")), type, name), "set action");
        }
        int act = 0;
        char type[32], name[32];
        check(T, shmcm_getaction(&act, type, name), "get action");
        // Printed as eight hexadecimal digits through unsigned, so a code with the top bit set
        // shows as 0x80000001 and not as a negative number. inum() accepts that form, so the
        // printed code can be given to set again.
        printf("0x%08x %s %s\n", static_cast<unsigned>(act), type, name);
        return 0;
    }
    if (field == "actstat") {
        if (t.set) return check(T, vtqipc_cm_set_actstat(t.ival()), "set actstat");
        int v;
        check(T, shmcm_getactstat(&v), "get actstat");
        print_int(v);
        return 0;
    }
    if (field == "ratio") {
        int r, p, rest;
        // The read comes first for set as well, because vtqipc_cm_set_ratio writes all three
        // values. "set cluster ratio 50" thus changes the first and writes back the PERIOD and
        // REST just read.
        check(T, vtqipc_cm_get_ratio(&r, &p, &rest), "get ratio");
        if (t.set) {
            no_more(t.a, t.vi + 3);
            r = inum(t.val("RATIO"));
            if (t.a.size() > t.vi + 1) p = inum(t.a[t.vi + 1]);
            if (t.a.size() > t.vi + 2) rest = inum(t.a[t.vi + 2]);
            return check(T, vtqipc_cm_set_ratio(r, p, rest), "set ratio");
        }
        printf("%d %d %d\n", r, p, rest);
        return 0;
    }
    if (field == "edition" || field == "version") {
        bool ed = field == "edition";
        if (t.set) {
            no_more(t.a, t.vi + 1);
            const char *v = t.val("TEXT").c_str();
            return check(T, ed ? vtqipc_cm_set_edition(v) : vtqipc_cm_set_version(v), "set " + field);
        }
        // Neither call is told the size of this buffer, so it must be large enough for the longest
        // text they can return.
        char buf[16];
        check(T, ed ? shmcm_getedition(buf) : shmcm_getversion(buf), "get " + field);
        printf("%s\n", buf);
        return 0;
    }
    if (field == "health") {
        // The TYPE is needed for get as well as set, so the CLOCK to set is the second value, at
        // vi + 1.
        const char *type = t.val("TYPE").c_str();
        if (t.set) {
            no_more(t.a, t.vi + 2);
            return check(T, vtqipc_cm_set_healthcheck(type, number(arg(t.a, t.vi + 1, "CLOCK"))), "set health");
        }
        no_more(t.a, t.vi + 1);
        clock_t c;
        check(T, shmcm_gethealthcheck(type, &c), "get health");
        // clock_t has no printf format of its own, so it is widened to long long, here and for the
        // other clocks.
        printf("%lld\n", static_cast<long long>(c));
        return 0;
    }
    usage_error("unknown field of cluster: " + field);
}

int obj_node(const Target &t, const std::string &field) {
    attach_or_fail(VTQIPC_TBL_NM);
    const int T = VTQIPC_TBL_NM;
    // Pairs the calls that read and write one plain integer of the node table. Such a field needs
    // only a row here; anything with more arguments or another type has its own branch below.
    struct IntField {
        const char *name;
        int (*get)(int *);
        int (*set)(int);
    } ints[] = {{"waitstat", shmnm_getwaitstat, vtqipc_nm_set_waitstat},
                {"bwflag", shmnm_getbwflag, shmnm_setbwflag},
                {"clstat", shmnm_getclstat, vtqipc_nm_set_clstat},
                {"nppid", shmnm_getnppid, vtqipc_nm_set_nppid},
                {"fststat", shmnm_getfstrscstat, vtqipc_nm_set_fstrscstat}};
    for (auto &f : ints)
        if (field == f.name) {
            // Setting goes through ival(), which checks the number of words itself. Reading has to
            // do so separately.
            if (t.set) return check(T, f.set(t.ival()), "set " + field);
            no_more(t.a, t.vi);
            int v;
            check(T, f.get(&v), "get " + field);
            print_int(v);
            return 0;
        }
    if (field == "health") {
        // The health type is fixed to "nm" here, so unlike the cluster's health field this one
        // takes the clock as its first value.
        if (t.set) {
            no_more(t.a, t.vi + 1);
            return check(T, vtqipc_nm_set_healthcheck("nm", number(t.val("CLOCK"))), "set health");
        }
        clock_t c;
        check(T, shmnm_gethealthcheck("nm", &c), "get health");
        printf("%lld\n", static_cast<long long>(c));
        return 0;
    }
    if (field == "fstdescript") {
        if (t.set) {
            no_more(t.a, t.vi + 1);
            return check(T, shmnm_setfstdescript(t.val("TEXT").c_str(), kFstDescriptSize), "set fstdescript");
        }
        char buf[kFstDescriptSize];
        check(T, vtqipc_nm_get_fstdescript(buf, sizeof(buf)), "get fstdescript");
        printf("%s\n", buf);
        return 0;
    }
    if (field == "npsimu") {
        // FLAG is required and any number of further flags may follow. With none, a null pointer
        // and a count of 0 are passed: "set node npsimu 1" sends only the flag, "set node npsimu 1
        // 0 1" sends it with two more.
        if (t.set) {
            int flag = inum(t.val("FLAG"));
            std::vector<int> flags;
            for (size_t i = t.vi + 1; i < t.a.size(); ++i) flags.push_back(inum(t.a[i]));
            return check(T, shmnm_setnpsimu(flag, flags.empty() ? nullptr : flags.data(), static_cast<int>(flags.size())),
                         "set npsimu");
        }
        // For get, the word after the field is a count and not a flag: "get node npsimu 4" prints
        // the flag and four values. Without it 32 are asked for. The bound is checked before the
        // count sizes the vector.
        int count = t.a.size() > t.vi ? inum(t.a[t.vi]) : 32;
        if (count < 0 || count > 4096) usage_error("bad count");
        std::vector<int> flags(static_cast<size_t>(count));
        int flag = 0;
        check(T, shmnm_getnpsimu(&flag, flags.data(), count), "get npsimu");
        printf("%d", flag);
        for (int f : flags) printf(" %d", f);
        printf("\n");
        return 0;
    }
    if (field == "fstpid") {
        // TARGET and MODE select the entry in both directions, so get needs them too. Only set
        // goes on to read PID and START, the latter with number() because a time may need more
        // than 32 bits.
        const char *target = t.val("TARGET").c_str();
        int mode = inum(arg(t.a, t.vi + 1, "MODE"));
        if (t.set) {
            no_more(t.a, t.vi + 4);
            return check(T,
                         shmnm_setfstrscpid(target, mode, inum(arg(t.a, t.vi + 2, "PID")),
                                            static_cast<time_t>(number(arg(t.a, t.vi + 3, "START")))),
                         "set fstpid");
        }
        no_more(t.a, t.vi + 2);
        pid_t pid;
        time_t start;
        check(T, shmnm_getfstrscpid(target, mode, &pid, &start), "get fstpid");
        printf("%d %lld\n", static_cast<int>(pid), static_cast<long long>(start));
        return 0;
    }
    usage_error("unknown field of node: " + field);
}

// Each set branch returns at once, so only a get reaches the lines after the chain, with v filled
// in by its own branch. obj_group and obj_rsc are built the same way.
int obj_server(const Target &t, const char *name, const std::string &field) {
    attach_or_fail(VTQIPC_TBL_NM);
    const int T = VTQIPC_TBL_NM;
    int v;
    if (field == "state") {
        if (t.set) return check(T, vtqipc_nm_set_nodestat(name, t.ival()), "set server state");
        check(T, shmnm_getnodestat(name, &v), "get server state");
    } else if (field == "downnotify") {
        if (t.set) return check(T, shmnm_setdownnotifystat(name, t.ival()), "set downnotify");
        check(T, vtqipc_nm_get_downnotifystat(name, &v), "get downnotify");
    } else if (field == "id" && !t.set) {
        check(T, shmnm_getnodepri(name, &v), "get server id");
    } else {
        usage_error("unknown field of server: " + field);
    }
    // Only get needs this check, and it comes after the table has been read. For set, ival() has
    // already made it.
    no_more(t.a, t.vi);
    print_int(v);
    return 0;
}

// The type is passed as nullptr throughout, as the command line gives only the NAME.
int obj_hb(const Target &t, const char *name, const std::string &field) {
    attach_or_fail(VTQIPC_TBL_NM);
    const int T = VTQIPC_TBL_NM;
    int v;
    if (field == "state") {
        if (t.set) return check(T, shmnm_setrscstat(nullptr, name, t.ival()), "set hb state");
        no_more(t.a, t.vi);
        check(T, shmnm_getrscstat(nullptr, name, &v), "get hb state");
    } else if (field == "sv" || field == "nw") {
        // Both directions need the ID, so it is read before they part. In "set hb HB1 sv 0 2" the
        // ID is 0 and the VALUE 2. The fields sv and nw take the same words and differ only in the
        // call they use.
        int id = inum(t.val("ID"));
        bool nw = field == "nw";
        if (t.set) {
            no_more(t.a, t.vi + 2);
            int st = inum(arg(t.a, t.vi + 1, "VALUE"));
            return check(T, nw ? shmnm_setrscsvstat_nw(nullptr, name, id, st) : shmnm_setrscsvstat(nullptr, name, id, st),
                         "set hb " + field);
        }
        no_more(t.a, t.vi + 1);
        check(T, nw ? shmnm_getrscsvstat_nw(nullptr, name, id, &v) : shmnm_getrscsvstat(nullptr, name, id, &v),
              "get hb " + field);
    } else if (field == "priority" && !t.set) {
        no_more(t.a, t.vi);
        check(T, shmnm_getrscpri(nullptr, name, &v), "get hb priority");
    } else {
        usage_error("unknown field of hb: " + field);
    }
    print_int(v);
    return 0;
}

int obj_np(const Target &t, const char *name, const std::string &field) {
    attach_or_fail(VTQIPC_TBL_NM);
    const int T = VTQIPC_TBL_NM;
    // Tested before the ID is read, so a wrong field name is reported as such and not as a missing
    // ID.
    if (field != "sv") usage_error("unknown field of np: " + field);
    int id = inum(t.val("ID"));
    if (t.set) {
        no_more(t.a, t.vi + 2);
        return check(T, vtqipc_nm_set_nprscsvstat(nullptr, name, id, inum(arg(t.a, t.vi + 1, "VALUE"))), "set np sv");
    }
    no_more(t.a, t.vi + 1);
    int v;
    check(T, shmnm_getnprscsvstat(nullptr, name, id, &v), "get np sv");
    print_int(v);
    return 0;
}

int obj_group(const Target &t, const char *name, const std::string &field) {
    attach_or_fail(VTQIPC_TBL_RM);
    const int T = VTQIPC_TBL_RM;
    int v;
    if (field == "state") {
        if (t.set) return check(T, vtqipc_rm_set_grpstat(name, t.ival()), "set group state");
        check(T, shmrm_getgrpstat(name, &v), "get group state");
    } else if (field == "flag") {
        if (t.set) return check(T, vtqipc_rm_set_grpflag(name, t.ival()), "set group flag");
        check(T, shmrm_getgrpflag(name, &v), "get group flag");
    } else if (field == "server") {
        if (t.set) {
            no_more(t.a, t.vi + 1);
            return check(T, vtqipc_rm_set_grpsv(name, t.val("SERVER").c_str()), "set group server");
        }
        no_more(t.a, t.vi);
        // shmrm_getgrpsv is not told the size, so this buffer must hold the longest text it can
        // return.
        char srv[256];
        check(T, shmrm_getgrpsv(name, srv), "get group server");
        printf("%s\n", srv);
        return 0;
    } else {
        usage_error("unknown field of group: " + field);
    }
    no_more(t.a, t.vi);
    print_int(v);
    return 0;
}

int obj_rsc(const Target &t, const char *name, const std::string &field) {
    attach_or_fail(VTQIPC_TBL_RM);
    const int T = VTQIPC_TBL_RM;
    int v;
    if (field == "state") {
        if (t.set) return check(T, vtqipc_rm_set_rscstat(nullptr, nullptr, name, t.ival()), "set rsc state");
        check(T, shmrm_getrscstat(nullptr, nullptr, name, &v), "get rsc state");
    } else if (field == "server") {
        if (t.set) return check(T, vtqipc_rm_set_rscsv(nullptr, nullptr, name, t.ival()), "set rsc server");
        check(T, shmrm_getrscsv(nullptr, nullptr, name, &v), "get rsc server");
    } else if (field == "focnt") {
        if (t.set) return check(T, vtqipc_rm_set_rscfocnt(nullptr, nullptr, name, t.ival()), "set rsc focnt");
        check(T, shmrm_getrscfocnt(nullptr, nullptr, name, &v), "get rsc focnt");
    } else if (field == "targetpid") {
        if (t.set) return check(T, shmrm_settargetpid(nullptr, name, t.ival()), "set rsc targetpid");
        // The call wants a pid_t, so the value is read into one and then copied to v for the
        // common print at the end.
        pid_t pid;
        check(T, vtqipc_rm_get_targetpid(nullptr, name, &pid), "get rsc targetpid");
        v = pid;
    } else if (field == "free" || field == "freehex") {
        if (t.set) {
            no_more(t.a, t.vi + 1);
            std::vector<unsigned char> data;
            if (field == "free") {
                const std::string &s = t.val("TEXT");
                if (s.empty() || s.size() > 128) usage_error("free area text of 1 to 128 bytes expected");
                data.assign(s.begin(), s.end());
            } else {
                data = unhex(t.val("HEX"));
            }
            return check(T, shmrm_setrscfree(nullptr, nullptr, name, data.data(), static_cast<int>(data.size())),
                         "set rsc free");
        }
        no_more(t.a, t.vi);
        unsigned char buf[128];
        // Passed in as the room in buf. After the call, hex() is given size as the number of bytes
        // to print.
        int size = sizeof(buf);
        check(T, shmrm_getrscfree(nullptr, nullptr, name, buf, &size), "get rsc free");
        printf("%s\n", hex(buf, static_cast<size_t>(size)).c_str());
        return 0;
    } else if (field == "descript" || field == "group") {
        char group[32], type[32];
        // The description call takes the group and type as well as the name, so they are looked up
        // from the name first. The same look-up already answers "get rsc NAME group".
        check(T, shmrm_getrscinfo(group, type, name), "find rsc");
        if (field == "group" && !t.set) {
            no_more(t.a, t.vi);
            printf("%s\n", group);
            return 0;
        }
        // Only set gets this far with group. It has its own message because the field does exist,
        // while the chain's last branch would call it unknown.
        if (field == "group") usage_error("group of a resource is set by add rsc");
        return descript_field(t, group, type, name, "rsc descript");
    } else {
        usage_error("unknown field of rsc: " + field);
    }
    no_more(t.a, t.vi);
    print_int(v);
    return 0;
}

int obj_mon(const Target &t, const char *name, const std::string &field) {
    attach_or_fail(VTQIPC_TBL_RM);
    const int T = VTQIPC_TBL_RM;
    // The same scheme as the node table's integers, with calls that also take a type and a name.
    // The type is passed as nullptr, because only the NAME is given.
    struct IntField {
        const char *name;
        int (*get)(const char *, const char *, int *);
        int (*set)(const char *, const char *, int);
    } ints[] = {{"state", shmrm_getmonstat, vtqipc_rm_set_monstat},
                {"simu", shmrm_getmonsimuflag, vtqipc_rm_set_monsimuflag},
                {"ret", shmrm_getmonret, shmrm_setmonret},
                {"progress", vtqipc_rm_get_monprogress, shmrm_setmonprogress},
                {"focnt", shmrm_getmonfo, vtqipc_rm_set_monfo},
                {"errcnt", shmrm_getmonerrinfocnt, shmrm_setmonerrinfocnt}};
    for (auto &f : ints)
        if (field == f.name) {
            if (t.set) return check(T, f.set(nullptr, name, t.ival()), "set mon " + field);
            no_more(t.a, t.vi);
            int v;
            check(T, f.get(nullptr, name, &v), "get mon " + field);
            print_int(v);
            return 0;
        }
    // Kept out of the table above because their getters fill a pid_t and not an int.
    if (field == "pid" || field == "targetpid") {
        bool target = field == "targetpid";
        if (t.set) {
            int pid = t.ival();
            return check(T, target ? shmrm_settargetpid(nullptr, name, pid) : shmrm_setmonpid(nullptr, name, pid),
                         "set mon " + field);
        }
        no_more(t.a, t.vi);
        pid_t pid;
        check(T, target ? vtqipc_rm_get_targetpid(nullptr, name, &pid) : shmrm_getmonpid(nullptr, name, &pid),
              "get mon " + field);
        print_int(pid);
        return 0;
    }
    if (field == "alive") {
        if (t.set) {
            no_more(t.a, t.vi + 1);
            return check(T, shmrm_setmonalive(nullptr, name, static_cast<clock_t>(number(t.val("CLOCK")))),
                         "set mon alive");
        }
        no_more(t.a, t.vi);
        clock_t c;
        check(T, shmrm_getmonalive(nullptr, name, &c), "get mon alive");
        printf("%lld\n", static_cast<long long>(c));
        return 0;
    }
    if (field == "descript") return descript_field(t, nullptr, nullptr, name, "mon descript");
    usage_error("unknown field of mon: " + field);
}

int obj_evt(const Target &t, const std::string &field) {
    // Refused before the attach, so this is a usage error even when the event table is absent.
    if (t.set) usage_error("events are added with: add event");
    no_more(t.a, t.vi);
    attach_or_fail(VTQIPC_TBL_EVT);
    const int T = VTQIPC_TBL_EVT;
    if (field == "count") {
        unsigned int c;
        check(T, shmevt_getcurevtcnt(&c), "get evt count");
        printf("%u\n", c);
        return 0;
    }
    // Any field other than "count" is taken as an event number. The cast undoes the wrap made by
    // inum(): 4294967295 becomes -1 there and 4294967295 again here.
    unsigned int n = static_cast<unsigned int>(inum(field));
    shm_evt_info e;
    int size = sizeof(e);
    // n and size are passed by address, so the number printed below is the one the call leaves in
    // n.
    check(T, shmevt_getevtinfo(&n, &e, &size), "get evt");
    printf("%u 0x%08x %s %s %s\n", n, e.eventid, e.srcname, e.srcsrv, e.dstsrv);
    return 0;
}

// Works out where the values start. Cluster, node and evt exist once, so their field is word 2 and
// the values begin at 3. The others have a NAME in between: in "set hb HB1 state 2" the field is
// word 3 and the value word 4.
int cmd_setget(const Args &a, bool set) {
    const std::string &obj = arg(a, 1, "object");
    if (obj == "cluster") return obj_cluster(Target{set, a, 3}, arg(a, 2, "field"));
    if (obj == "node") return obj_node(Target{set, a, 3}, arg(a, 2, "field"));
    if (obj == "evt") return obj_evt(Target{set, a, 3}, arg(a, 2, "field"));
    const char *name = arg(a, 2, "NAME").c_str();
    const std::string &field = arg(a, 3, "field");
    Target t{set, a, 4};
    if (obj == "server") return obj_server(t, name, field);
    if (obj == "hb") return obj_hb(t, name, field);
    if (obj == "np") return obj_np(t, name, field);
    if (obj == "group") return obj_group(t, name, field);
    if (obj == "rsc") return obj_rsc(t, name, field);
    if (obj == "mon") return obj_mon(t, name, field);
    usage_error("unknown object: " + obj);
}

// ------------------------------------------------------------ notices

int sem_of(const std::string &w) {
    if (w == "pm") return VTQIPC_SEM_PMNOTICE;
    if (w == "statchange") return VTQIPC_SEM_STATCHANGE;
    if (w == "nm") return VTQIPC_SEM_NMNOTICE;
    if (w == "tinfo") return VTQIPC_SEM_TINFOCHANGE;
    usage_error("unknown notice: " + w);
}

int cmd_notice(const Args &a) {
    const std::string &w = arg(a, 1, "notice");
    int sem = sem_of(w);
    // Only tinfo takes an OPT word, so it may have three words and the others two.
    no_more(a, sem == VTQIPC_SEM_TINFOCHANGE ? 3 : 2);
    attach_or_fail(VTQIPC_TBL_SEM);
    const int T = VTQIPC_TBL_SEM;
    switch (sem) {
        case VTQIPC_SEM_PMNOTICE: return check(T, sem_set_pmnotice(), "notice pm");
        case VTQIPC_SEM_STATCHANGE: return check(T, sem_set_statchange(1), "notice statchange");
        case VTQIPC_SEM_NMNOTICE: return check(T, sem_set_nmnotice(), "notice nm");
        // sem_of returns one of four values and three have their own case, so this is tinfo.
        // Without OPT, 0 is sent.
        default: return check(T, sem_set_tinfochange(a.size() > 2 ? inum(a[2]) : 0), "notice tinfo");
    }
}

int cmd_downnotify(const Args &a) {
    no_more(a, 2);
    const std::string &w = arg(a, 1, "on|off");
    // Checked before the comparison with "on" below, as otherwise any misspelt word would clear
    // the level.
    if (w != "on" && w != "off") usage_error("on or off expected: " + w);
    attach_or_fail(VTQIPC_TBL_SEM);
    return check(VTQIPC_TBL_SEM, vtqipc_set_downnotify(w == "on"), "downnotify");
}

int cmd_wait(const Args &a) {
    no_more(a, 3);
    const std::string &w = arg(a, 1, "notice");
    int seconds = inum(arg(a, 2, "SECONDS"));
    if (seconds < 0) usage_error("seconds must not be negative");
    // -1 stands for downnotify and only selects the right wait call below; it is never passed on
    // as a semaphore.
    int sem = w == "downnotify" ? -1 : sem_of(w);
    attach_or_fail(VTQIPC_TBL_SEM);
    int rc;
    if (sem < 0)
        rc = sem_wait_downnotify(seconds);
    else if (sem == VTQIPC_SEM_PMNOTICE)
        rc = sem_wait_ibnotice(seconds);
    else
        rc = vtqipc_sem_wait(sem, seconds);
    // Tested ahead of check(), which would report it as a failed call. Both end in exit 1, so a
    // script tells them apart by the word "timeout" on standard output.
    if (rc == SEM_ERR_TIMEOUT) {
        printf("timeout\n");
        return 1;
    }
    check(VTQIPC_TBL_SEM, rc, "wait " + w);
    if (sem == VTQIPC_SEM_TINFOCHANGE) {
        // The option is read in a separate call once the wait has ended. That call's result is not
        // checked, and opt starts at 0 so that it has a value in any case.
        int opt = 0;
        vtqipc_sem_getval(VTQIPC_SEM_TINFOOPT, &opt);
        printf("notice %d\n", opt);
    } else {
        printf("notice\n");
    }
    return 0;
}

// The log-settings table: attached (or created) for one command.
struct ShmLogTable {
    // True while there is an attached table to detach. "shmlog remove" clears it once the table
    // has been deleted.
    bool ok = false;
    explicit ShmLogTable(bool create) {
        std::string inst = vtq::install_dir();
        int rc = create ? shmlog_create(nullptr, inst.c_str(), nullptr) : shmlog_attach(nullptr, inst.c_str(), nullptr);
        if (rc != 0) {
            fprintf(stderr, "vtqshm: shmlog %s failed (%d)\n", create ? "create" : "attach", rc);
            throw Failed{1};
        }
        ok = true;
    }
    ~ShmLogTable() {
        if (ok) shmlog_detach();
    }
};

// The counterpart of check() for the shmlog calls. Their results belong to none of the tables
// vtqipc_errname is given, so only the number is printed.
void shmlog_check(int rc, const std::string &what) {
    if (rc != 0) {
        fprintf(stderr, "vtqshm: %s failed (%d)\n", what.c_str(), rc);
        throw Failed{1};
    }
}

// The names of the used entries.
std::vector<std::string> shmlog_names() {
    // The first call, without a buffer, asks for the size needed. The second fills a buffer of
    // that size.
    int size = 0;
    shmlog_check(shmlog_enumtype(nullptr, &size), "shmlog enumtype");
    std::vector<char> buf(static_cast<size_t>(size));
    shmlog_check(shmlog_enumtype(buf.data(), &size), "shmlog enumtype");
    std::vector<std::string> out;
    // The buffer holds names one after another, each with its NUL, and an empty name or the end of
    // the buffer ends the list. For "ab", "c" and an empty name, p goes from 0 to 3 to 5 and stops
    // there. With size 0 the loop does not start.
    for (const char *p = buf.data(); p < buf.data() + size && *p != '\0'; p += strlen(p) + 1) out.emplace_back(p);
    return out;
}

// A request of log_chg_param: "level=<n>", "size=<n>", "option=<n>" lines.
bool read_logparam(const std::string &file, int *level, int *size) {
    FILE *f = fopen(file.c_str(), "re");
    if (f == nullptr) return false;
    char line[256];
    bool ok = true;
    while (fgets(line, sizeof line, f) != nullptr) {
        // The line end has to go before the number is parsed: strtol would stop at the newline in
        // "level=3\n" and the value would be refused.
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        size_t eq = l.find('=');
        if (eq == std::string::npos) continue;
        std::string key = l.substr(0, eq), val = l.substr(eq + 1);
        errno = 0;
        char *end = nullptr;
        // Base 10, unlike number(), so "010" is 10 here. The test comes before the key is looked
        // at, so a value that is not a number spoils the request under any key, "option" included,
        // though that value is not used.
        long v = strtol(val.c_str(), &end, 10);
        if (val.empty() || errno != 0 || *end != '\0' || v < -2147483648L || v > 2147483647L) {
            ok = false;
            continue;
        }
        if (key == "level") *level = static_cast<int>(v);
        if (key == "size") *size = static_cast<int>(v);
    }
    fclose(f);
    return ok;
}

int cmd_shmlog(const Args &a) {
    const std::string &w = arg(a, 1, "shmlog command");
    if (w == "create") {
        no_more(a, 2);
        // Needed only for its constructor and destructor: the table is created or taken over, then
        // detached. It stays in place until "shmlog remove".
        ShmLogTable t(true);
        return 0;
    }
    if (w == "remove") {
        no_more(a, 2);
        ShmLogTable t(false);
        shmlog_check(shmlog_delete(), "shmlog remove");
        // The deleted table must not be detached again by the destructor. If the delete fails,
        // shmlog_check throws before this line and the destructor still detaches.
        t.ok = false;
        return 0;
    }
    if (w == "set") {
        no_more(a, 6);
        const std::string &type = arg(a, 2, "TYPE");
        // All words are parsed before the table is attached, so a wrong command line gives exit 2
        // even without a table.
        int level = inum(arg(a, 3, "LEVEL")), size = inum(arg(a, 4, "SIZE")), logtype = inum(arg(a, 5, "LOGTYPE"));
        ShmLogTable t(false);
        shmlog_check(shmlog_setloginfo(type.c_str(), level, size, logtype), "shmlog set " + type);
        return 0;
    }
    if (w == "show") {
        no_more(a, 2);
        ShmLogTable t(false);
        for (const std::string &n : shmlog_names()) {
            int level = 0, size = 0, logtype = 0;
            shmlog_check(shmlog_getloginfo(n.c_str(), &level, &size, &logtype), "shmlog get " + n);
            printf("%s %d %d %d\n", n.c_str(), level, size, logtype);
        }
        return 0;
    }
    if (w == "apply") {
        no_more(a, 2);
        // Attached before the directory is looked at, so an absent table is a failure even when
        // there are no requests.
        ShmLogTable t(false);
        std::string dir = vtq::install_path("work/logparam");
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) return 0;  // no request
        // The names are collected and the directory closed before any request is removed, so the
        // listing does not run over a directory that is changing. readdir has no fixed order, so
        // sorting makes the order repeatable. Names that begin with a dot are skipped, which
        // covers "." and "..".
        std::vector<std::string> names;
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        // Becomes 1 at the first bad or failed request and stays so, but the remaining requests
        // are still tried.
        int rc = 0;
        for (const std::string &n : names) {
            std::string file = dir + "/" + n;
            // 0 leaves a value as it is in the table, so a request with only "level=3" changes the
            // level and keeps the size.
            int level = 0, size = 0;
            if (!read_logparam(file, &level, &size)) {
                fprintf(stderr, "vtqshm: bad request %s\n", file.c_str());
                rc = 1;
                continue;
            }
            // The file's name is the TYPE of the entry. The log type is passed as 0 and so is left
            // alone, as a request cannot change it.
            int r = shmlog_setloginfo(n.c_str(), level, size, 0);
            if (r != 0) {
                fprintf(stderr, "vtqshm: shmlog set %s failed (%d)\n", n.c_str(), r);
                rc = 1;
                continue;
            }
            // Reached only after the values were set, so a refused or failed request stays in the
            // directory and is tried again by the next apply.
            unlink(file.c_str());
            printf("applied %s level=%d size=%d\n", n.c_str(), level, size);
        }
        return rc;
    }
    usage_error("unknown shmlog command: " + w);
}

// "add-server ..." is "add server ..."; "resource" and "monitor" name the
// objects "rsc" and "mon".
Args normalise(Args a) {
    // "add-" with nothing after it is left as it is and ends as an unknown command.
    if (!a.empty() && a[0].rfind("add-", 0) == 0 && a[0].size() > 4) {
        // Copied out before a[0] is overwritten. "add-group g1" becomes "add", "group", "g1", so
        // every later index is the same for both spellings.
        std::string obj = a[0].substr(4);
        a[0] = "add";
        a.insert(a.begin() + 1, obj);
    }
    // Comes after the split so that "add-resource" is covered too. Only word 1 is replaced, so a
    // server or group that happens to be named "monitor" keeps its name.
    if (a.size() > 1 && (a[0] == "add" || a[0] == "set" || a[0] == "get")) {
        if (a[1] == "resource") a[1] = "rsc";
        if (a[1] == "monitor") a[1] = "mon";
    }
    return a;
}

// Declared early because run and cmd_batch call each other, by way of run_one.
int run(const Args &args);

// Runs one command of a batch as main runs a command line.
int run_one(const Args &a) {
    try {
        return run(a);
    } catch (const Usage &u) {
        fprintf(stderr, "vtqshm: %s\n", u.why.c_str());
        return 2;
    } catch (const Failed &f) {
        return f.code;
    }
}

// batch: the commands of standard input, one a line, in one run (a lab seeds
// its tables with dozens of them). Stops at the first that fails, with its
// code and the line on standard error.
int cmd_batch(const Args &a) {
    if (a.size() != 1) usage_error("batch takes no arguments");
    std::string line;
    int n = 0;
    // At the end of input the body runs once more if line still holds text, so a last command
    // without a newline is run too. If line is empty at that point the loop simply ends.
    for (int ch; (ch = getchar()) != EOF || !line.empty();) {
        if (ch != EOF && ch != '\n') {
            line.push_back(static_cast<char>(ch));
            continue;
        }
        // Blank lines are counted as well, so the number in a message matches the line of the
        // input.
        ++n;
        Args words;
        std::istringstream in(line);
        // There is no quoting: each run of white space separates words, so a value containing
        // blanks cannot be given in a batch.
        for (std::string w; in >> w;) words.push_back(w);
        line.clear();
        // An inner batch would read the same standard input and take the lines meant for this one.
        // It is therefore refused with code 2, while a blank line is passed over.
        if (!words.empty() && words[0] != "batch") {
            int rc = run_one(words);
            if (rc != 0) {
                fprintf(stderr, "vtqshm: batch line %d failed (exit %d)\n", n, rc);
                return rc;
            }
        } else if (!words.empty()) {
            fprintf(stderr, "vtqshm: batch line %d: a batch does not nest\n", n);
            return 2;
        }
        if (ch == EOF) break;
    }
    return 0;
}

int run(const Args &args) {
    // This copy owns the words for the whole command; the references and c_str() pointers taken by
    // the commands point into it.
    Args a = normalise(args);
    if (a.empty()) usage_error("no command");
    const std::string &c = a[0];
    // Answered before the install directory is looked for, so help works without an install tree.
    if (c == "-h" || c == "--help" || c == "help") {
        fputs(kUsage, stdout);
        return 0;
    }
    // One check for all the commands, which can then take the directory as known. In a batch it is
    // made again for each line.
    if (vtq::install_dir().empty()) {
        fprintf(stderr, "vtqshm: install directory not found\n");
        return 1;
    }
    if (c == "create") return cmd_create(a);
    if (c == "remove") return cmd_remove(a);
    if (c == "show") return cmd_show(a);
    if (c == "add") return cmd_add(a);
    if (c == "set") return cmd_setget(a, true);
    if (c == "get") return cmd_setget(a, false);
    if (c == "notice") return cmd_notice(a);
    if (c == "downnotify") return cmd_downnotify(a);
    if (c == "wait") return cmd_wait(a);
    if (c == "shmlog") return cmd_shmlog(a);
    if (c == "batch") return cmd_batch(a);
    usage_error("unknown command: " + c);
}

}  // namespace

int main(int argc, char **argv) {
    // The program name is left out, so word 0 is the command, as it is for the words of a batch
    // line.
    Args a(argv + 1, argv + argc);
    int rc;
    try {
        rc = run(a);
    } catch (const Usage &u) {
        fprintf(stderr, "vtqshm: %s\n%s", u.why.c_str(), kUsage);
        rc = 2;
    } catch (const Failed &f) {
        rc = f.code;
    }
    // Both kinds of exception have become an exit code by now, so the output is written and the
    // tables are detached after a failure just as after success.
    fflush(stdout);
    vtqipc_detach_all();
    return rc;
}
