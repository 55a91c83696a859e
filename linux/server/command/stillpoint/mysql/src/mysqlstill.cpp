// MySQL/MariaDB back end of the quiesce frame (vtqmysqlstill): a suspending
// run connects to the local server over TCP, takes the global read lock and
// holds the connection until the resume, then unlocks on the same session.
// The client library is loaded at run time (the MySQL one first).
#include <dlfcn.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "dbstill.h"

// Used for the log, for xmllib and in the FIFO names. The extern declaration in dbstill.h gives it
// external linkage; a const at namespace scope would otherwise be local to its file and the frame
// would not link.
const char *const kStillModule = "mysqlstill";

namespace {

using FnInit = void *(*)(void *);
using FnOptions = int (*)(void *, int, const void *);
using FnConnect = void *(*)(void *, const char *, const char *, const char *, const char *, unsigned int,
                            const char *, unsigned long);
using FnQuery = int (*)(void *, const char *);
using FnClose = void (*)(void *);
using FnErrno = unsigned int (*)(void *);
using FnError = const char *(*)(void *);

// The client functions in use, filled by dll_resolve through kTable. Handles are plain void
// pointers, so the build needs neither the client's header nor its library.
struct Client {
    FnInit init;
    FnOptions options;
    FnConnect connect;
    FnQuery query;
    FnClose close;
    FnErrno err_no;
    FnError error;
} my;

// The casts hide the function types from the compiler, so each name must be paired by hand with
// the member of the matching signature. The null entry ends the table.
const DLLFUNC kTable[] = {
    {reinterpret_cast<void **>(&my.init), "mysql_init"},
    {reinterpret_cast<void **>(&my.options), "mysql_options"},
    {reinterpret_cast<void **>(&my.connect), "mysql_real_connect"},
    {reinterpret_cast<void **>(&my.query), "mysql_query"},
    {reinterpret_cast<void **>(&my.close), "mysql_close"},
    {reinterpret_cast<void **>(&my.err_no), "mysql_errno"},
    {reinterpret_cast<void **>(&my.error), "mysql_error"},
    {nullptr, nullptr},
};

// A numeric address on purpose: the MySQL client takes "localhost" to mean the Unix socket, not
// TCP.
constexpr const char *kHost = "127.0.0.1";
constexpr unsigned kPort = 0;  // the client library's default
constexpr int kConnectTimeout = 30;
constexpr int kOptConnectTimeout = 0;
// This lock covers the whole server, not just the database named with -d, and belongs to the
// session that took it. It lasts only while g_conn stays connected, and unlocking from another
// connection would not release it.
constexpr const char *kLock = "flush tables with read lock";
constexpr const char *kUnlock = "unlock tables";

void *g_lib;
void *g_conn;

// Reads the last error of g_conn, so the handle must exist and the symbols must be resolved. Used
// as a log argument it runs first, so its ERRMSG record comes before the caller's line.
int check_error() {
    int code = static_cast<int>(my.err_no(g_conn));
    char text[1025];
    const char *e = my.error(g_conn);
    std::snprintf(text, sizeof text, "%s", e ? e : "");
    size_t n = std::strlen(text);
    if (n > 1 && text[n - 1] == '\n') text[n - 1] = '\0';
    STILL_LOG(STILL_ERR, "ERRMSG:%d %s", code, text);
    return code;
}

void log_symbol(const char *name) { STILL_LOG(STILL_FINE, "dlsym(%s) ok", name); }

// The first library that opens is the one used: if a symbol is missing in it, the other is not
// tried. g_lib stays set after such a failure and Finish unloads it.
int load_library() {
    const char *names[] = {"libmysqlclient.so", "libmariadb.so"};
    for (const char *n : names) {
        g_lib = dlopen(n, RTLD_LAZY);
        if (g_lib) {
            STILL_LOG(STILL_FINE, "dlopen(%s) ok", n);
            break;
        }
        const char *e = dlerror();
        STILL_LOG(STILL_ERR, "dlopen(%s) error: %s", n, e ? e : "");
    }
    if (!g_lib) return DBSTILL_ERR_INTERNAL;
    const char *err = nullptr;
    int bad = dll_resolve(g_lib, kTable, &err, log_symbol);
    if (bad >= 0) {
        STILL_LOG(STILL_ERR, "dlsym(%s) error: %s", kTable[bad].name, err);
        return DBSTILL_ERR_INTERNAL;
    }
    return 0;
}

int make_handle() {
    // From here on the handle is Finish's to close, also when setting the option or connecting
    // fails.
    g_conn = my.init(nullptr);
    if (!g_conn) {
        STILL_LOG(STILL_ERR, "mysql_init error");
        return DBSTILL_ERR_INTERNAL;
    }
    STILL_LOG(STILL_FINE, "mysql_init ok");
    int timeout = kConnectTimeout;
    if (my.options(g_conn, kOptConnectTimeout, &timeout) != 0) {
        STILL_LOG(STILL_ERR, "mysql_options error(ret=%d)", check_error());
        return DBSTILL_ERR_INTERNAL;
    }
    return 0;
}

// The database name only selects the session's default database, but one the server refuses fails
// the connect and so ends the run with code 3. The password is left out of the log line.
int connect_db() {
    STILL_LOG(STILL_DETAIL, "host:%s user:%s db:%s port:%u", kHost, gparam.username, gparam.dbname, kPort);
    if (!my.connect(g_conn, kHost, gparam.username, gparam.password, gparam.dbname, kPort, nullptr, 0)) {
        STILL_LOG(STILL_ERR, "mysql_real_connect error(ret=%d)", check_error());
        return DBSTILL_ERR_CONN;
    }
    return 0;
}

// The command line: -d <db> [-u <user>] -s, or -d <db> -r; options in any
// case, a repeated -d or -u takes the later value.
int check_param(int argc, char **argv) {
    // With the program name, "-d db -s" makes 4 words and "-d db -u user -s" makes 6; other counts
    // are refused before the words are looked at.
    if (argc != 4 && argc != 6) {
        STILL_LOG(STILL_ERR, "option num is error, [%d]", argc);
        return DBSTILL_ERR_PARM;
    }
    bool mode_seen = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        bool is_d = strcasecmp(a, "-d") == 0, is_u = strcasecmp(a, "-u") == 0;
        if (is_d || is_u) {
            const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
            // Over-long names are refused, never cut.
            if (!v || v[0] == '-' || std::strlen(v) > 255) {
                STILL_LOG(STILL_ERR, is_d ? "db name is error.[%d][%s]" : "user name is error.[%d][%s]", i + 1,
                          v ? v : "");
                return DBSTILL_ERR_PARM;
            }
            std::snprintf(is_d ? gparam.dbname : gparam.username, 256, "%s", v);
            ++i;
        } else if (strcasecmp(a, "-s") == 0 || strcasecmp(a, "-r") == 0) {
            // A mode may appear once and must be last or followed by another option, so a stray
            // word after -s is refused.
            if (mode_seen || (i + 1 < argc && argv[i + 1][0] != '-')) {
                STILL_LOG(STILL_ERR, "invalid option");
                return DBSTILL_ERR_PARM;
            }
            mode_seen = true;
            gparam.isStill = strcasecmp(a, "-s") == 0 ? FLAG_SUSPEND : FLAG_RESUME;
        } else {
            STILL_LOG(STILL_ERR, "invalid option");
            return DBSTILL_ERR_PARM;
        }
    }
    // A resuming run never logs in, so -u with -r is refused. The name check is tighter than the
    // 255 bytes allowed above: with the 24 bytes around it in the FIFO name, a database name of
    // 240 bytes passes there and is refused here.
    if (!gparam.dbname[0] || !mode_seen || (gparam.isStill == FLAG_RESUME && gparam.username[0]) ||
        !StillNameFits(gparam.dbname)) {
        STILL_LOG(STILL_ERR, "invalid option");
        return DBSTILL_ERR_PARM;
    }
    if (gparam.isStill == FLAG_SUSPEND && !gparam.username[0]) std::strcpy(gparam.username, "root");
    return 0;
}

}  // namespace

// Checks the options and fetches the password before any FIFO exists, so a failure here leaves
// nothing to undo. A failed password lookup ends as code 4 whatever its cause, an unusable
// settings file included.
int Prepare(int argc, char **argv) {
    int ret = check_param(argc, argv);
    if (ret) {
        STILL_LOG(STILL_ERR, "check param error(%d)", ret);
        return ret;
    }
    STILL_LOG(STILL_FINE, "check param ok");
    if (gparam.isStill == FLAG_SUSPEND) {
        if (GetPassword(gparam.username, gparam.password) != 0) {
            STILL_LOG(STILL_ERR, "get user password error.");
            return DBSTILL_ERR_USER;
        }
        STILL_LOG(STILL_FINE, "get user password ok.");
    }
    return 0;
}

// Loads the library, makes a handle, connects and locks, each step needing the one before. A
// failing step cleans up nothing itself: the frame then skips Resume() and goes to Finish, which
// closes whatever was opened.
int Suspend() {
    std::memset(&my, 0, sizeof my);
    int ret = load_library();
    if (ret) {
        STILL_LOG(STILL_ERR, "load library error(%d)", ret);
        return DBSTILL_ERR_INTERNAL;
    }
    STILL_LOG(STILL_FINE, "load library ok");
    if ((ret = make_handle()) != 0) {
        STILL_LOG(STILL_ERR, "mysql init error(%d)", ret);
        return DBSTILL_ERR_INTERNAL;
    }
    STILL_LOG(STILL_FINE, "mysql init ok");
    if ((ret = connect_db()) != 0) {
        STILL_LOG(STILL_ERR, "connect to mysql error(%d)", ret);
        return DBSTILL_ERR_CONN;
    }
    STILL_LOG(STILL_INFO, "connect to mysql ok");
    STILL_LOG(STILL_DETAIL, "lock statement: %s", kLock);
    if (my.query(g_conn, kLock) != 0) {
        STILL_LOG(STILL_ERR, "mysql_query(lock) error(ret=%d)", check_error());
        STILL_LOG(STILL_ERR, "suspend database error(%d)", DBSTILL_ERR_SUSPEND);
        return DBSTILL_ERR_SUSPEND;
    }
    STILL_LOG(STILL_INFO, "mysql_query(lock) ok");
    STILL_LOG(STILL_FINE, "suspend database ok");
    return 0;
}

int Resume() {
    STILL_LOG(STILL_DETAIL, "unlock statement: %s", kUnlock);
    // Without a handle there is no error to ask the client for, so check_error is skipped and only
    // the failure is reported.
    if (!g_conn || my.query(g_conn, kUnlock) != 0) {
        if (g_conn) STILL_LOG(STILL_ERR, "mysql_query(unlock) error(ret=%d)", check_error());
        STILL_LOG(STILL_ERR, "resume database error(%d)", DBSTILL_ERR_RESUME);
        return DBSTILL_ERR_RESUME;
    }
    STILL_LOG(STILL_INFO, "mysql_query(unlock) ok");
    STILL_LOG(STILL_FINE, "resume database ok");
    return 0;
}

// Closes in reverse order of Suspend: my.close points into the library, so the connection must go
// before dlclose. Closing also makes the server drop a read lock that is still held, for instance
// after a failed unlock. With nothing opened, both blocks are skipped.
int Finish() {
    if (gparam.isStill == FLAG_RESUME) return 0;
    if (g_conn) {
        STILL_LOG(STILL_DETAIL, "mysql_close entry");
        my.close(g_conn);
        g_conn = nullptr;
    }
    if (g_lib) {
        // The client library keeps what its first use set up until it is
        // ended; end it before unloading it.
        auto end = reinterpret_cast<void (*)()>(dlsym(g_lib, "mysql_server_end"));
        // Looked up apart from kTable, so a client library without this symbol can still be used.
        if (end) end();
        dlclose(g_lib);
        g_lib = nullptr;
    }
    return 0;
}

void usage() {
    const char *m = "mysqlstill";
    std::printf("Usage: vtq%s -d <dbname> [-u <username>] -s           : suspend\n", m);
    std::printf("       vtq%s -d <dbname> -r                           : resume\n\n", m);
    std::printf("  -d         %s.\n", "Specify the database name");
    std::printf("  -u         %s.\n", "Specify the user name");
    std::printf("  -s         %s.\n", "Suspend mysql database");
    std::printf("  -r         %s.\n", "Resume mysql database");
}
