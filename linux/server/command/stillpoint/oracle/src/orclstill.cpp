// Oracle back end of the quiesce frame (vtqorclstill): a SYSDBA session
// through the run-time loaded client library; begin backup and suspend, then
// resume and end backup on the same session.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "dbstill.h"

// Quiesces an Oracle database on one session that stays open between the suspend and the resume.
// Prepare parses the options and, for a suspending run only, loads the client library, prepares
// all four statements and logs on. Suspend and Resume then just execute prepared statements, and
// Finish takes the session and handles down. Client calls report through Checkerr, and their
// Oracle codes become the command's results in DoFunction, DoAttr, DoFree or InitDB. The handles,
// the progress flags and gparam are shared state, so Prepare must succeed before Suspend or Resume
// is called.
const char *const kStillModule = "orclstill";

namespace {

// The client library's calls as this back end makes them.
using sword = int;
using ub4 = unsigned int;
using sb4 = int;
using FnEnvCreate = sword (*)(void **, ub4, void *, void *, void *, void *, size_t, void **);
using FnHandleAlloc = sword (*)(const void *, void **, ub4, size_t, void **);
using FnServerAttach = sword (*)(void *, void *, const unsigned char *, sb4, ub4);
using FnAttrSet = sword (*)(void *, ub4, void *, ub4, ub4, void *);
using FnStmtPrepare = sword (*)(void *, void *, const unsigned char *, ub4, ub4, ub4);
using FnSessionBegin = sword (*)(void *, void *, void *, ub4, ub4);
using FnStmtExecute = sword (*)(void *, void *, void *, ub4, ub4, const void *, void *, ub4);
using FnSessionEnd = sword (*)(void *, void *, void *, ub4);
using FnErrorGet = sword (*)(void *, ub4, unsigned char *, sb4 *, unsigned char *, ub4, ub4);
using FnHandleFree = sword (*)(void *, ub4);
using FnServerDetach = sword (*)(void *, void *, ub4);

// These pointers stay null until dll_resolve fills them through kTable, so nothing here may be
// called before InitDB has set g_loaded.
struct Oci {
    FnEnvCreate EnvCreate;
    FnHandleAlloc HandleAlloc;
    FnServerAttach ServerAttach;
    FnAttrSet AttrSet;
    FnStmtPrepare StmtPrepare;
    FnSessionBegin SessionBegin;
    FnStmtExecute StmtExecute;
    FnSessionEnd SessionEnd;
    FnErrorGet ErrorGet;
    FnHandleFree HandleFree;
    FnServerDetach ServerDetach;
} oci;

// Each entry pairs the address of a pointer in oci with the symbol to look up. The null entry ends
// the table, and InitDB uses the index of a failed entry to name the symbol in the log, so a new
// call needs both a member in oci and a row before the end.
const DLLFUNC kTable[] = {
    {reinterpret_cast<void **>(&oci.EnvCreate), "OCIEnvCreate"},
    {reinterpret_cast<void **>(&oci.HandleAlloc), "OCIHandleAlloc"},
    {reinterpret_cast<void **>(&oci.ServerAttach), "OCIServerAttach"},
    {reinterpret_cast<void **>(&oci.AttrSet), "OCIAttrSet"},
    {reinterpret_cast<void **>(&oci.StmtPrepare), "OCIStmtPrepare"},
    {reinterpret_cast<void **>(&oci.SessionBegin), "OCISessionBegin"},
    {reinterpret_cast<void **>(&oci.StmtExecute), "OCIStmtExecute"},
    {reinterpret_cast<void **>(&oci.SessionEnd), "OCISessionEnd"},
    {reinterpret_cast<void **>(&oci.ErrorGet), "OCIErrorGet"},
    {reinterpret_cast<void **>(&oci.HandleFree), "OCIHandleFree"},
    {reinterpret_cast<void **>(&oci.ServerDetach), "OCIServerDetach"},
    {nullptr, ""},
};

constexpr const char *kLibrary = "libclntsh.so";

enum { HT_ERROR = 2, HT_SVCCTX = 3, HT_STMT = 4, HT_SERVER = 8, HT_SESSION = 9 };
enum { ATTR_SERVER = 6, ATTR_SESSION = 7, ATTR_USERNAME = 22, ATTR_PASSWORD = 23 };
// These ids index kSql, g_sql and stmthp alike, so the order here and the order of the texts in
// kSql must change together.
enum { SQL_ID_BEGIN_BACKUP = 0, SQL_ID_END_BACKUP = 1, SQL_ID_ALTER_SUSPEND = 2, SQL_ID_ALTER_RESUME = 3, SQL_NUM };
// The numbers appear in the log as FUNC:n. DoFunction refuses OP_ATTRSET and OP_HANDLEFREE with
// 99, because DoAttr and DoFree make those calls and use the numbers only for logging.
enum {
    OP_ENVCREATE = 1,
    OP_HANDLEALLOC,
    OP_SERVERATTACH,
    OP_ATTRSET,
    OP_STMTPREPARE,
    OP_SESSIONBEGIN,
    OP_STMTEXECUTE,
    OP_SESSIONEND,
    OP_HANDLEFREE,
    OP_SERVERDETACH
};

const char *const kSql[SQL_NUM] = {"alter database begin backup", "alter database end backup", "alter system suspend",
                                   "alter system resume"};

char g_sql[SQL_NUM][256];
// Keeps the name as the user typed it for the connect string or ORACLE_SID, since CheckParam turns
// gparam.dbname into upper case in place.
char g_dbname_typed[256];
void *g_lib;
// These mark how far the set-up got, so that Cleanup ends only a session that began and detaches
// only a server that was attached.
bool g_loaded, g_attached, g_begun;
void *envhp, *errhp, *svchp, *srvhp, *authp;
void *stmthp[SQL_NUM];

// The buffer is written only for an unlisted status, for example 7 gives "OTHER(7)". The result
// may point into it, so it must live as long as the result is used.
const char *status_name(sword st, char *buf, size_t n) {
    switch (st) {
    case -24200: return "OCI_CONTINUE";
    case -2: return "OCI_INVALID_HANDLE";
    case -1: return "OCI_ERROR";
    case -3123: return "OCI_STILL_EXECUTE";
    case 99: return "OCI_NEED_DATA";
    case 100: return "OCI_NO_DATA";
    case 1: return "OCI_SUCCESS_WITH_INFO";
    default: std::snprintf(buf, n, "OTHER(%d)", st); return buf;
    }
}

// Turns a client status into an Oracle error code, with 0 for success. Any other status is looked
// up through the error handle, OCI_SUCCESS_WITH_INFO included. Before that handle exists there is
// nothing to ask, so a failed environment creation yields 99, which DoFunction then turns into 22.
int Checkerr(sword status) {
    if (status == 0) return 0;
    if (!errhp) {
        STILL_LOG(STILL_ERR, "errhp not Alloc then EXIT");
        return 99;
    }
    STILL_LOG(STILL_DETAIL, "OCIStatus %d", status);
    // Starts at -1 so that a failure for which ErrorGet supplies no code is not taken for success.
    sb4 code = -1;
    unsigned char text[512] = {};
    oci.ErrorGet(errhp, 1, nullptr, &code, text, sizeof text, HT_ERROR);
    text[sizeof text - 1] = 0;
    char other[32];
    STILL_LOG(STILL_ERR, "EXIT errcode:%d errbuf:%s [%s]", code, reinterpret_cast<char *>(text),
              status_name(status, other, sizeof other));
    return code;
}

// Statement handles have no slot here because there are several of them; InitDB allocates them
// straight into stmthp.
void **handle_slot(int type) {
    switch (type) {
    case HT_ERROR: return &errhp;
    case HT_SVCCTX: return &svchp;
    case HT_SERVER: return &srvhp;
    case HT_SESSION: return &authp;
    default: return nullptr;
    }
}

// Every call goes through here: entry and status logged, the Oracle error
// code mapped to the command's result.
int DoFunction(int op, int para) {
    STILL_LOG(STILL_DETAIL, "ENTER FUNC:%d PARA:%d", op, para);
    sword st = 0;
    // A case that fails before reaching the client library returns 99 at once and skips Checkerr,
    // as there is no client status to look up.
    switch (op) {
    case OP_ENVCREATE: st = oci.EnvCreate(&envhp, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr); break;
    case OP_HANDLEALLOC: {
        void **slot = handle_slot(para);
        if (!slot) return 99;
        st = oci.HandleAlloc(envhp, slot, static_cast<ub4>(para), 0, nullptr);
        break;
    }
    case OP_SERVERATTACH:
        // With a user name the typed database name is the connect string. Without one the attach
        // passes no string, and the instance is chosen by ORACLE_SID, which therefore has to be
        // set before the call.
        if (gparam.username[0]) {
            st = oci.ServerAttach(srvhp, errhp, reinterpret_cast<const unsigned char *>(g_dbname_typed),
                                  static_cast<sb4>(std::strlen(g_dbname_typed)), 0);
        } else {
            if (setenv("ORACLE_SID", g_dbname_typed, 1) != 0) {
                STILL_LOG(STILL_ERR, "set ORACLE_SID error(%d).", errno);
                return 99;
            }
            st = oci.ServerAttach(srvhp, errhp, nullptr, 0, 0);
        }
        break;
    case OP_SESSIONBEGIN:
        // Credential type 1 logs on with the user name and password set on authp, and 2 uses
        // operating-system authentication. The last argument asks for SYSDBA in both cases.
        st = oci.SessionBegin(svchp, errhp, authp, gparam.username[0] ? 1 : 2, 2);
        break;
    case OP_STMTPREPARE:
    case OP_STMTEXECUTE:
        if (para < 0 || para >= SQL_NUM) return 99;
        if (op == OP_STMTPREPARE)
            st = oci.StmtPrepare(stmthp[para], errhp, reinterpret_cast<const unsigned char *>(g_sql[para]),
                                 static_cast<ub4>(std::strlen(g_sql[para])), 1, 0);
        else
            st = oci.StmtExecute(svchp, stmthp[para], errhp, 1, 0, nullptr, nullptr, 0x20);
        break;
    case OP_SESSIONEND: st = oci.SessionEnd(svchp, errhp, authp, 0); break;
    case OP_SERVERDETACH: st = oci.ServerDetach(srvhp, errhp, 0); break;
    default: return 99;
    }
    int code = Checkerr(st);
    if (code == 0) {
        STILL_LOG(STILL_DETAIL, "EXIT");
        return 0;
    }
    STILL_LOG(STILL_DETAIL, "Func(%d), Return Code (%d)", op, code);
    switch (op) {
    case OP_SESSIONBEGIN:
        // These three codes mean a missing password, a wrong user or password, and lacking
        // privileges, and are reported as a user error. Any other code counts as a connection
        // failure: 1017 gives DBSTILL_ERR_USER, 12537 gives DBSTILL_ERR_CONN.
        if (code == 1005 || code == 1017 || code == 1031) {
            STILL_LOG(STILL_ERR, "OERR_INVALID_USER_OR_PASS. (%d)", code);
            return DBSTILL_ERR_USER;
        }
        STILL_LOG(STILL_ERR, "SESSION FAILED (%d)", code);
        return DBSTILL_ERR_CONN;
    case OP_STMTEXECUTE:
        // ORA-01146 says that a file is already in online backup, so the begin backup statement
        // counts as done and Suspend goes on to the next one.
        if (code == 1146) {
            STILL_LOG(STILL_WARN, "database already in backup mode, nothing do then exit.");
            return 0;
        }
        STILL_LOG(STILL_ERR, "SQL ERROR errno:(%d) SQL:(%s)", code, g_sql[para]);
        return 23;
    case OP_SERVERATTACH: STILL_LOG(STILL_ERR, "OERR_CONNCET. (%d)", code); return DBSTILL_ERR_CONN;
    default: STILL_LOG(STILL_ERR, "Func(%d), Return Code (%d)", op, code); return 22;
    }
}

// Attribute sets and handle frees are plain calls with the wrapper's mapping.
int DoAttr(void *target, ub4 ttype, void *value, ub4 size, ub4 attr) {
    STILL_LOG(STILL_DETAIL, "ENTER FUNC:%d PARA:%d", OP_ATTRSET, static_cast<int>(ttype));
    int code = Checkerr(oci.AttrSet(target, ttype, value, size, attr, errhp));
    if (code == 0) return 0;
    STILL_LOG(STILL_ERR, "Func(%d), Return Code (%d)", OP_ATTRSET, code);
    return 22;
}

// Clears the caller's pointer whether or not the free succeeded, so a later Cleanup never frees
// the same handle twice.
int DoFree(void **h, ub4 type) {
    STILL_LOG(STILL_DETAIL, "ENTER FUNC:%d PARA:%d", OP_HANDLEFREE, static_cast<int>(type));
    int code = Checkerr(oci.HandleFree(*h, type));
    *h = nullptr;
    if (code == 0) return 0;
    STILL_LOG(STILL_ERR, "Func(%d), Return Code (%d)", OP_HANDLEFREE, code);
    return 22;
}

// Does nothing; it only fills the callback argument of dll_resolve.
void log_symbol(const char *) {}

int InitDB() {
    STILL_LOG(STILL_DETAIL, "ENTER library name:%s", kLibrary);
    // The name has no slash, so the loader searches its usual places, LD_LIBRARY_PATH among them.
    g_lib = dlopen(kLibrary, RTLD_LAZY);
    if (!g_lib) {
        const char *e = dlerror();
        STILL_LOG(STILL_ERR, "LoadLibrary err(%s)", e ? e : "");
        return 21;
    }
    const char *err = nullptr;
    // A negative result means that every symbol was found; otherwise it is the index in kTable of
    // the one that failed.
    int bad = dll_resolve(g_lib, kTable, &err, log_symbol);
    if (bad >= 0) {
        dlclose(g_lib);
        g_lib = nullptr;
        STILL_LOG(STILL_ERR, "dlsym(%s) err(%s)", kTable[bad].name, err);
        return 21;
    }
    g_loaded = true;
    int ret;
    // The environment comes first because the other handles are allocated from it, and the error
    // handle comes next so that later failures can be read in full.
    if ((ret = DoFunction(OP_ENVCREATE, 0)) != 0) return ret;
    for (int t : {HT_ERROR, HT_SVCCTX, HT_SERVER})
        if ((ret = DoFunction(OP_HANDLEALLOC, t)) != 0) return ret;
    // Preparing a statement needs no server connection, so all four are made ready before logging
    // on. Resume then has nothing left to allocate or prepare while the database is suspended.
    for (int id = 0; id < SQL_NUM; ++id) {
        STILL_LOG(STILL_DETAIL, "ENTER FUNC:%d PARA:%d", OP_HANDLEALLOC, HT_STMT);
        int code = Checkerr(oci.HandleAlloc(envhp, &stmthp[id], HT_STMT, 0, nullptr));
        if (code != 0) {
            STILL_LOG(STILL_ERR, "Func(%d), Return Code (%d)", OP_HANDLEALLOC, code);
            return 22;
        }
        std::snprintf(g_sql[id], sizeof g_sql[id], "%s", kSql[id]);
        if ((ret = DoFunction(OP_STMTPREPARE, id)) != 0) return ret;
    }
    return 0;
}

// The order matters: the service context needs the attached server before a session can begin on
// it, and the credentials must be on authp before SessionBegin. The begun session is then set on
// the service context, which the statements execute through. Without -u both credential strings
// are empty and are set with length 0.
int ConnectDB() {
    int ret;
    if ((ret = DoFunction(OP_SERVERATTACH, 0)) != 0) return ret;
    g_attached = true;
    if ((ret = DoAttr(svchp, HT_SVCCTX, srvhp, 0, ATTR_SERVER)) != 0) return ret;
    if ((ret = DoFunction(OP_HANDLEALLOC, HT_SESSION)) != 0) return ret;
    if ((ret = DoAttr(authp, HT_SESSION, gparam.username, static_cast<ub4>(std::strlen(gparam.username)),
                      ATTR_USERNAME)) != 0)
        return ret;
    if ((ret = DoAttr(authp, HT_SESSION, gparam.password, static_cast<ub4>(std::strlen(gparam.password)),
                      ATTR_PASSWORD)) != 0)
        return ret;
    if ((ret = DoFunction(OP_SESSIONBEGIN, 0)) != 0) return ret;
    // Set before the last attribute call, so that Cleanup still ends the session if that call
    // fails.
    g_begun = true;
    return DoAttr(svchp, HT_SVCCTX, authp, 0, ATTR_SESSION);
}

// Fills gparam and returns 0 or an error code. The letter of the latest option waits in pending
// until its value arrives, so only an argument right after -d or -u is accepted as a value. With
// "-d orcl -s x", pending is 's' when x is reached, and x is refused.
int CheckParam(int argc, char **argv) {
    bool seen[26] = {};
    int pending = 0;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (a[0] == '-') {
            // The length test must come first: strchr also matches the terminating null, so a lone
            // "-" would otherwise pass as a known option. Joined options such as "-ds" fail here
            // too.
            if (std::strlen(a) != 2 || !std::strchr("drsu", a[1])) {
                STILL_LOG(STILL_ERR, "command error %s", a);
                return DBSTILL_ERR_PARM;
            }
            if (seen[a[1] - 'a']) {
                STILL_LOG(STILL_ERR, "duplicated command error %s", a);
                return DBSTILL_ERR_PARM;
            }
            seen[a[1] - 'a'] = true;
            pending = a[1];
            continue;
        }
        if (pending != 'd' && pending != 'u') {
            STILL_LOG(STILL_ERR, "command error %s", a);
            return DBSTILL_ERR_PARM;
        }
        size_t len = std::strlen(a);
        // 255 characters plus the terminator fill a 256-byte buffer exactly. A name of 256
        // characters gives DBSTILL_ERR_INTERNAL here, while one that fits the buffer but not the
        // FIFO names gets DBSTILL_ERR_PARM further down.
        if (len > 255) {
            STILL_LOG(STILL_ERR, "parameter length error %d", static_cast<int>(len));
            return DBSTILL_ERR_INTERNAL;
        }
        if (pending == 'd') {
            std::memcpy(gparam.dbname, a, len + 1);
        } else {
            std::memcpy(gparam.username, a, len + 1);
            int r = GetPassword(gparam.username, gparam.password);
            if (r) {
                STILL_LOG(STILL_ERR, "GetPassword failed err(%d)", r);
                return DBSTILL_ERR_USER;
            }
        }
        pending = 0;
    }
    // Catches a missing -d as well as a -d without a value, as in "-d -s", where the second option
    // replaces the pending one.
    if (!gparam.dbname[0]) {
        STILL_LOG(STILL_ERR, "command error(no dbname)");
        return DBSTILL_ERR_PARM;
    }
    if (seen['u' - 'a'] && !gparam.username[0]) {
        STILL_LOG(STILL_ERR, "command error(no username)");
        return DBSTILL_ERR_PARM;
    }
    bool r = seen['r' - 'a'], s = seen['s' - 'a'];
    if (!r && !s) {
        STILL_LOG(STILL_ERR, "parameter -r or -s not found.");
        return DBSTILL_ERR_PARM;
    }
    if (r && s) {
        STILL_LOG(STILL_ERR, "parameter -r and -s are both exists.");
        return DBSTILL_ERR_PARM;
    }
    // A name whose FIFO names would not fit is refused, never cut.
    if (!StillNameFits(gparam.dbname)) {
        STILL_LOG(STILL_ERR, "command error(dbname too long)");
        return DBSTILL_ERR_PARM;
    }
    gparam.isStill = s ? FLAG_SUSPEND : FLAG_RESUME;
    // Must run before the upper-casing below. It copies the whole buffer, so gparam.dbname must be
    // at least as large as g_dbname_typed.
    std::memcpy(g_dbname_typed, gparam.dbname, sizeof g_dbname_typed);
    STILL_LOG(STILL_INFO, "dbname:%s", g_dbname_typed);
    // Only the letters a to z change. With one spelling for all, a run for "orcl" and a run for
    // "ORCL" arrive at the same FIFO names and meet.
    for (char *p = gparam.dbname; *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    return 0;
}

// Undoes the set-up in reverse: session, server, then handles. A failing step does not stop the
// later ones, and the first error is the one returned. Flags and pointers are cleared on the way,
// so it copes with a set-up that stopped halfway and a second call finds nothing to do.
int Cleanup() {
    int result = 0;
    auto keep = [&](int r) {
        if (r && !result) result = r;
    };
    if (g_begun) {
        int r = DoFunction(OP_SESSIONEND, 0);
        if (r) STILL_LOG(STILL_ERR, "DoFunction(OCISESSIONEND) err(%d)", r);
        keep(r);
        g_begun = false;
    }
    if (g_attached) {
        int r = DoFunction(OP_SERVERDETACH, 0);
        if (r && !result) STILL_LOG(STILL_ERR, "DoFunction(OCISERVERDETACH) err(%d)", r);
        keep(r);
        g_attached = false;
    }
    for (int id = 0; id < SQL_NUM; ++id) {
        if (!stmthp[id]) continue;
        int r = DoFree(&stmthp[id], HT_STMT);
        if (r && !result) STILL_LOG(STILL_ERR, "DoFunction(OCIHANDLEFREE) err(%d) loop(%d)", r, id);
        keep(r);
    }
    struct {
        void **h;
        // The error handle outlives the service context so that its failure can still be read, and
        // the environment goes last as the parent of the others.
        ub4 t;
    } frees[] = {{&svchp, HT_SVCCTX}, {&errhp, HT_ERROR}, {&envhp, 1}};
    for (auto &f : frees) {
        if (!*f.h) continue;
        int r = DoFree(f.h, f.t);
        if (r && !result) STILL_LOG(STILL_ERR, "DoFunction(OCIHANDLEFREE) err(%d)", r);
        keep(r);
    }
    // These two are not freed one by one; they go with the environment handle, so only the stale
    // pointers are dropped.
    srvhp = authp = nullptr;
    return result;
}

}  // namespace

int Prepare(int argc, char **argv) {
    std::memset(g_sql, 0, sizeof g_sql);
    std::memset(&gparam, 0, sizeof gparam);
    std::memset(g_dbname_typed, 0, sizeof g_dbname_typed);
    std::memset(&oci, 0, sizeof oci);
    int ret = CheckParam(argc, argv);
    if (ret) {
        STILL_LOG(STILL_ERR, "CheckParam err(%d)", ret);
        return ret;
    }
    STILL_LOG(STILL_DETAIL, "dbname(upper):%s", gparam.dbname);
    STILL_LOG(STILL_INFO, "username:%s stilltype:%d", gparam.username, gparam.isStill);
    // A resuming run stops here with no client library loaded and no session, because the
    // suspending run holds the session that executes the resume statements.
    if (gparam.isStill == FLAG_RESUME) return 0;
    if ((ret = InitDB()) != 0) {
        STILL_LOG(STILL_ERR, "InitDB err(%d)", ret);
        return ret;
    }
    if ((ret = ConnectDB()) != 0) {
        STILL_LOG(STILL_ERR, "ConnectDB err(%d)", ret);
        return ret;
    }
    return 0;
}

// Backup mode has to start before the suspend, because ALTER SYSTEM SUSPEND halts the database's
// file I/O, which beginning a backup needs. Either failure returns DBSTILL_ERR_SUSPEND, and the
// underlying code, such as 23 for an SQL error, is found only in the log.
int Suspend() {
    STILL_LOG(STILL_DETAIL, "ENTER");
    int r = DoFunction(OP_STMTEXECUTE, SQL_ID_BEGIN_BACKUP);
    if (r) {
        STILL_LOG(STILL_ERR, "DoFunction(OCISTMTEXECUTE, SQL_ID_BEGIN_BACKUP) error(%d)", r);
        return DBSTILL_ERR_SUSPEND;
    }
    r = DoFunction(OP_STMTEXECUTE, SQL_ID_ALTER_SUSPEND);
    if (r) {
        STILL_LOG(STILL_ERR, "DoFunction(OCISTMTEXECUTE, SQL_ID_ALTER_SUSPEND) error(%d)", r);
        return DBSTILL_ERR_SUSPEND;
    }
    STILL_LOG(STILL_DETAIL, "EXIT");
    return 0;
}

// Runs in the reverse order of Suspend: I/O must flow again before backup mode can end, so end
// backup is not tried after a failed resume.
int Resume() {
    if (DoFunction(OP_STMTEXECUTE, SQL_ID_ALTER_RESUME) != 0) return DBSTILL_ERR_RESUME;
    if (DoFunction(OP_STMTEXECUTE, SQL_ID_END_BACKUP) != 0) return DBSTILL_ERR_RESUME;
    return 0;
}

// Has work only in a suspending run whose library was loaded; in other cases there are no handles
// to free, and the client pointers may be null.
int Finish() {
    if (!g_loaded || gparam.isStill != FLAG_SUSPEND) return 0;
    int r = Cleanup();
    if (r) STILL_LOG(STILL_ERR, "cleanup error(%d)", r);
    return r;
}

void usage() {
    const char *p = "vtqorclstill";
    std::printf("\n");
    std::printf("Usage: %s -d <dbname> [-u <username>] -s    : suspend database\n", p);
    std::printf("       %s -d <dbname> -r                    : resume database\n", p);
    std::printf("  -d         %s.\n", "Specify the database name");
    std::printf("  -u         %s.\n", "Specify the user name");
    std::printf("  -s         %s.\n", "Suspend oracle database");
    std::printf("  -r         %s.\n", "Resume oracle database");
}
