// A driver manager for tests only: the 15 ODBC calls of the database agents
// with scripted answers, for what no database here produces (SQL Server's
// states and codes, UTF-16 diagnostics, a statement that runs until it is
// cancelled). Loaded by the agent like the real one (parameters/
// libraryfullpath).
//
// Script: the file named by VTQ_FAKEODBC, read at every environment
// allocation, one setting a line:
//   connect=fail            SQLDriverConnect fails (SQL_ERROR)
//   diag=<state>|<native>|<message>   a record of a failed connect (repeatable)
//   wide=1                  diagnostics only through SQLGetDiagRecW (UTF-16LE)
//   slow=<text>             a statement holding <text> runs until SQLCancel
//   value=<n>               what a select fetches (default 0)
//   delay_ms=<n>            every statement takes n ms
//   cancel=fail             SQLCancel fails
// Record: the file named by VTQ_FAKEODBC_LOG gets "connect <string>",
// "exec <statement>", "cancel" lines.
#include <sql.h>
#include <sqlext.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Plays the driver manager from a script held in one shared Script, which is replaced whenever an
// environment is allocated. Calls work on a copy of it, so a sleeping statement never holds the
// lock that a cancel needs. A failed connect or a cancelled statement leaves Diag records in its
// own Handle, and the diagnostic calls read them from there by number. Statements are listed in
// their connection, which lets a disconnect release them, while SQLCancel reaches a running
// SQLExecDirect through a flag in the statement's handle.
struct Diag {
    std::string state;
    int native = 0;
    std::string message;
};

struct Script {
    bool connect_fail = false;
    std::vector<Diag> diags;
    bool wide = false;
    std::string slow;
    long value = 0;
    int delay_ms = 0;
    bool cancel_fail = false;
};

// One struct serves environments, connections and statements. The parent is set for statements
// only, and becomes null again when the connection is freed first.
struct Handle {
    int type;
    Handle *parent = nullptr;
    std::vector<Handle *> stmts;  // of a connection: released by SQLDisconnect
    std::vector<Diag> diags;
    // Atomic because SQLCancel sets it from another thread while SQLExecDirect polls it. Nothing
    // here clears it, so it stays set for the life of the handle.
    std::atomic<bool> cancel{false};
    bool fetched = false;
};

// Guards g_script, the statement lists and the appends to the record file. It is not recursive:
// script() and record() must be called without holding it.
std::mutex g_mu;
Script g_script;

// Parses into a local Script and publishes it whole at the end, so no reader sees half a script.
// Without the variable or a readable file the defaults replace the previous script: connects
// succeed and selects give 0.
void load_script() {
    Script s;
    const char *path = std::getenv("VTQ_FAKEODBC");
    if (path != nullptr) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            // Splits at the first '=' only, so a value may hold more of them: "slow=WHERE a=1"
            // gives the text "WHERE a=1".
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string k = line.substr(0, eq), v = line.substr(eq + 1);
            if (k == "connect") s.connect_fail = v == "fail";
            else if (k == "wide") s.wide = v == "1";
            else if (k == "slow") s.slow = v;
            else if (k == "value") s.value = std::atol(v.c_str());
            else if (k == "delay_ms") s.delay_ms = std::atoi(v.c_str());
            else if (k == "cancel") s.cancel_fail = v == "fail";
            else if (k == "diag") {
                Diag d;
                // Only the first two bars separate fields, so the message may contain bars. For
                // "28000|18456|Login failed" a is 5 and b is 11, and the native code is the 5
                // characters from position 6.
                size_t a = v.find('|'), b = v.find('|', a + 1);
                d.state = v.substr(0, a);
                d.native = std::atoi(v.substr(a + 1, b - a - 1).c_str());
                d.message = v.substr(b + 1);
                s.diags.push_back(d);
            }
        }
    }
    std::lock_guard<std::mutex> l(g_mu);
    g_script = s;
}

Script script() {
    std::lock_guard<std::mutex> l(g_mu);
    return g_script;
}

// The file is opened and closed for each line, so a test can read what has happened while the
// agent still runs.
void record(const std::string &line) {
    const char *path = std::getenv("VTQ_FAKEODBC_LOG");
    if (path == nullptr) return;
    std::lock_guard<std::mutex> l(g_mu);
    FILE *f = std::fopen(path, "a");
    if (f == nullptr) return;
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
}

void sleep_ms(int ms) {
    // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// UTF-8 to UTF-16LE (the test texts are in the basic plane).
std::vector<SQLWCHAR> widen(const std::string &s) {
    std::vector<SQLWCHAR> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        unsigned cp;
        if (c < 0x80) {
            cp = c;
            i += 1;
        } else if ((c & 0xE0) == 0xC0) {
            // C3 A9 gives (3 << 6) | 0x29 = 0xE9. The mask 0x3F also drops the sign bits of a
            // negative char.
            cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
            i += 2;
        } else {
            cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            i += 3;
        }
        out.push_back(static_cast<SQLWCHAR>(cp));
    }
    return out;
}

}  // namespace

extern "C" {

// For a statement, in must be a live connection handle, since the new handle is entered in its
// list. For other types it is ignored.
SQLRETURN SQLAllocHandle(SQLSMALLINT type, SQLHANDLE in, SQLHANDLE *out) {
    if (type == SQL_HANDLE_ENV) load_script();
    Handle *h = new Handle;
    h->type = type;
    if (type == SQL_HANDLE_STMT) {
        h->parent = static_cast<Handle *>(in);
        std::lock_guard<std::mutex> l(g_mu);
        h->parent->stmts.push_back(h);
    }
    *out = h;
    return SQL_SUCCESS;
}

SQLRETURN SQLSetEnvAttr(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }

SQLRETURN SQLFreeHandle(SQLSMALLINT, SQLHANDLE handle) {
    Handle *h = static_cast<Handle *>(handle);
    {
        std::lock_guard<std::mutex> l(g_mu);
        // Taken off the connection's list, or a later SQLDisconnect would delete the statement a
        // second time.
        if (h->parent != nullptr) {
            auto &v = h->parent->stmts;
            for (size_t i = 0; i < v.size(); ++i)
                if (v[i] == h) v.erase(v.begin() + i);
        }
        // Statements that outlive their connection lose the pointer to it, so freeing them later
        // does not touch deleted memory.
        for (Handle *c : h->stmts) c->parent = nullptr;
    }
    delete h;
    return SQL_SUCCESS;
}

SQLRETURN SQLSetConnectAttr(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }

SQLRETURN SQLConnect(SQLHDBC, SQLCHAR *, SQLSMALLINT, SQLCHAR *, SQLSMALLINT, SQLCHAR *, SQLSMALLINT) {
    return SQL_ERROR;
}

// The input is read up to its terminating zero; the length argument is ignored. No completed
// connection string is handed back, only an empty one.
SQLRETURN SQLDriverConnect(SQLHDBC dbc, SQLHWND, SQLCHAR *in, SQLSMALLINT, SQLCHAR *out, SQLSMALLINT outmax,
                           SQLSMALLINT *outlen, SQLUSMALLINT) {
    record(std::string("connect ") + reinterpret_cast<const char *>(in));
    Script s = script();
    Handle *h = static_cast<Handle *>(dbc);
    if (s.connect_fail) {
        // Copied into the connection, so the records stay readable there even if the script is
        // loaded again.
        h->diags = s.diags;
        return SQL_ERROR;
    }
    if (out != nullptr && outmax > 0) out[0] = 0;
    if (outlen != nullptr) *outlen = 0;
    return SQL_SUCCESS;
}

// Releases the connection's statements too, so their handles must not be used or freed afterwards.
// The swap leaves the list empty, and a second disconnect finds nothing to delete.
SQLRETURN SQLDisconnect(SQLHDBC dbc) {
    std::vector<Handle *> stmts;
    {
        std::lock_guard<std::mutex> l(g_mu);
        stmts.swap(static_cast<Handle *>(dbc)->stmts);
    }
    for (Handle *c : stmts) delete c;
    return SQL_SUCCESS;
}

SQLRETURN SQLSetStmtAttr(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }

SQLRETURN SQLExecDirect(SQLHSTMT stmt, SQLCHAR *text, SQLINTEGER len) {
    // The length is used as a byte count, so the caller must pass the real one and not SQL_NTS.
    std::string statement(reinterpret_cast<const char *>(text), len);
    record("exec " + statement);
    Script s = script();
    Handle *h = static_cast<Handle *>(stmt);
    h->fetched = false;
    // This delay runs to its end even when a cancel arrives; the flag is looked at only in the
    // loop below.
    if (s.delay_ms > 0) sleep_ms(s.delay_ms);
    if (!s.slow.empty() && statement.find(s.slow) != std::string::npos) {
        // Polls every 50 ms, for 12000 rounds or about 10 minutes at the most, so a statement
        // nobody cancels still ends. Both ways out report HY008.
        for (int i = 0; i < 600 * 20 && !h->cancel.load(); ++i) sleep_ms(50);
        h->diags = {{"HY008", 0, "Operation canceled"}};
        return SQL_ERROR;
    }
    return SQL_SUCCESS;
}

SQLRETURN SQLBindCol(SQLHSTMT stmt, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER value, SQLLEN, SQLLEN *ind) {
    Script s = script();
    // Whatever C type is asked for, an SQLINTEGER is written, so the bound variable must have room
    // for one.
    SQLINTEGER v = static_cast<SQLINTEGER>(s.value);
    std::memcpy(value, &v, sizeof v);  // filled at bind time: enough for the tests
    if (ind != nullptr) *ind = sizeof v;
    return SQL_SUCCESS;
}

// Each fetch succeeds and SQL_NO_DATA never comes, so a caller that loops until the end of the
// rows would not stop.
SQLRETURN SQLFetch(SQLHSTMT) { return SQL_SUCCESS; }

SQLRETURN SQLCloseCursor(SQLHSTMT) { return SQL_SUCCESS; }

SQLRETURN SQLGetDiagRec(SQLSMALLINT, SQLHANDLE handle, SQLSMALLINT rec, SQLCHAR *state, SQLINTEGER *native,
                        SQLCHAR *msg, SQLSMALLINT max, SQLSMALLINT *len) {
    Handle *h = static_cast<Handle *>(handle);
    // An error and not SQL_NO_DATA: the records exist but can be had only through the wide call.
    if (script().wide) return SQL_ERROR;
    // Record numbers start at 1; the first number past the last record ends the caller's loop.
    if (rec < 1 || static_cast<size_t>(rec) > h->diags.size()) return SQL_NO_DATA;
    const Diag &d = h->diags[rec - 1];
    std::snprintf(reinterpret_cast<char *>(state), 6, "%s", d.state.c_str());
    *native = d.native;
    std::snprintf(reinterpret_cast<char *>(msg), max, "%s", d.message.c_str());
    // The full length, even when the text was cut to max. The wide call below gives the length it
    // copied.
    if (len != nullptr) *len = static_cast<SQLSMALLINT>(d.message.size());
    return SQL_SUCCESS;
}

SQLRETURN SQLGetDiagRecW(SQLSMALLINT, SQLHANDLE handle, SQLSMALLINT rec, SQLWCHAR *state, SQLINTEGER *native,
                         SQLWCHAR *msg, SQLSMALLINT max, SQLSMALLINT *len) {
    Handle *h = static_cast<Handle *>(handle);
    if (rec < 1 || static_cast<size_t>(rec) > h->diags.size()) return SQL_NO_DATA;
    const Diag &d = h->diags[rec - 1];
    std::vector<SQLWCHAR> ws = widen(d.state), wm = widen(d.message);
    for (size_t i = 0; i < 6; ++i) state[i] = i < ws.size() && i < 5 ? ws[i] : 0;
    // max counts characters, not bytes, and one is kept for the terminating zero, so it must be at
    // least 1.
    size_t n = std::min<size_t>(wm.size(), static_cast<size_t>(max) - 1);
    for (size_t i = 0; i < n; ++i) msg[i] = wm[i];
    msg[n] = 0;
    *native = d.native;
    if (len != nullptr) *len = static_cast<SQLSMALLINT>(n);
    return SQL_SUCCESS;
}

SQLRETURN SQLCancel(SQLHSTMT stmt) {
    record("cancel");
    // The flag stays unset on a scripted failure, so the statement runs on as if no cancel had
    // come.
    if (script().cancel_fail) return SQL_ERROR;
    static_cast<Handle *>(stmt)->cancel.store(true);
    return SQL_SUCCESS;
}

}  // extern "C"
