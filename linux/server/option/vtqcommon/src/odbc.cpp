// ODBC access layer and database checks (see vtqodbc.h).
#include <errno.h>
#include <iconv.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "vtqodbc.h"
#include "vtqresident.h"

namespace {

// Runs database checks and table commands through ODBC functions that are called by way of
// pointers listed in DllFunc. initODBCCommon clears those pointers, so it must run before they are
// filled, and they must be filled before the first ODBC call. Each check passes its SQL as a body
// to with_connection, which connects, runs it, disconnects and frees the handles. The handles are
// globals; the statement handle is also used by sqlCancelStmt from another thread and is therefore
// guarded by a mutex. A failed call returns a tSQLRESULT naming the handle that holds its
// diagnostics, which must be read before that handle is freed.
typedef SQLRETURN (*fAllocHandle)(SQLSMALLINT, SQLHANDLE, SQLHANDLE *);
typedef SQLRETURN (*fSetEnvAttr)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
typedef SQLRETURN (*fFreeHandle)(SQLSMALLINT, SQLHANDLE);
typedef SQLRETURN (*fSetConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER);
typedef SQLRETURN (*fDriverConnect)(SQLHDBC, SQLHWND, SQLCHAR *, SQLSMALLINT, SQLCHAR *, SQLSMALLINT, SQLSMALLINT *,
                                    SQLUSMALLINT);
typedef SQLRETURN (*fDisconnect)(SQLHDBC);
typedef SQLRETURN (*fSetStmtAttr)(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER);
typedef SQLRETURN (*fExecDirect)(SQLHSTMT, SQLCHAR *, SQLINTEGER);
typedef SQLRETURN (*fBindCol)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN *);
typedef SQLRETURN (*fFetch)(SQLHSTMT);
typedef SQLRETURN (*fCloseCursor)(SQLHSTMT);
typedef SQLRETURN (*fGetDiagRec)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR *, SQLINTEGER *, SQLCHAR *, SQLSMALLINT,
                                 SQLSMALLINT *);
typedef SQLRETURN (*fGetDiagRecW)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLWCHAR *, SQLINTEGER *, SQLWCHAR *,
                                  SQLSMALLINT, SQLSMALLINT *);
typedef SQLRETURN (*fCancel)(SQLHSTMT);

fAllocHandle pSQLAllocHandle;
fSetEnvAttr pSQLSetEnvAttr;
fFreeHandle pSQLFreeHandle;
fSetConnectAttr pSQLSetConnectAttr;
void *pSQLConnect;  // resolved, not called
fDriverConnect pSQLDriverConnect;
fDisconnect pSQLDisconnect;
fSetStmtAttr pSQLSetStmtAttr;
fExecDirect pSQLExecDirect;
fBindCol pSQLBindCol;
fFetch pSQLFetch;
fCloseCursor pSQLCloseCursor;
fGetDiagRec pSQLGetDiagRec;
fGetDiagRecW pSQLGetDiagRecW;
fCancel pSQLCancel;

// Created in the order environment, connection, statement and freed in reverse, since each belongs
// to the one before. Null means there is nothing to free or cancel.
SQLHENV gsSqlHEnv = nullptr;
SQLHDBC gsSqlHDbc = nullptr;
SQLHSTMT gsSqlHStmt = nullptr;
// Stays 1 until the first update or create check has connected; that check then removes a table
// left by an earlier run.
int gsFirstCheck = 1;
char gsMonitorType[256];
char gsTargetName[256];
// The number checkDBUpdate expects in the table row; it goes up by one with each successful
// update.
long setval = 0;

// Guards gsSqlHStmt between the check thread and the control loop's cancel.
std::mutex g_stmt_mutex;

// Holds the statement lock with cancellation disabled, so a cancelled check
// thread never leaves it taken.
class StmtLock {
public:
    StmtLock() {
        // Cancellation goes off before the lock is taken and comes back after it is released. In
        // any other order a cancel could strike while the mutex is held.
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_);
        g_stmt_mutex.lock();
    }
    ~StmtLock() {
        g_stmt_mutex.unlock();
        int dummy;
        pthread_setcancelstate(old_, &dummy);
    }

private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

const char *const kColumn = "num";
// With kColumn filled in this becomes "num numeric(10,0) not null primary key", which leaves room
// for the ten digits of the time that createDBTable stores.
const char *const kColumnDef = "%s numeric(10,0) not null primary key";

tSQLRESULT make_result(SQLRETURN code, SQLSMALLINT htype, SQLHANDLE handle, tDLLFUNCINDEX index) {
    tSQLRESULT r;
    r.mReturn = code;
    r.mHType = htype;
    r.mHandle = handle;
    r.mIndex = index;
    return r;
}

// Success carries no handle, so there are no diagnostics to fetch from it.
tSQLRESULT ok_result() { return make_result(SQL_SUCCESS, -1, nullptr, eDFI_INVALID); }

// SQL_NO_DATA counts as failure too. A select that finds no row, or an update that the driver
// reports as touching no row, therefore ends as an error.
bool failed(SQLRETURN rc) { return rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO; }

// Common handling of one call's return code: true when the call failed
// (logged with the error text); success with information is logged with its
// records.
bool check_call(SQLRETURN rc, SQLSMALLINT htype, SQLHANDLE handle, const char *returns_line, const char *error_line) {
    if (rc == SQL_SUCCESS) return false;
    if (rc == SQL_SUCCESS_WITH_INFO) {
        LogTrace(4, __FILE__, __LINE__, __func__, returns_line, static_cast<int>(rc));
        logPrintSQLDiagRec(make_result(rc, htype, handle, eDFI_INVALID), 0);
        return false;
    }
    LogTrace(1, __FILE__, __LINE__, __func__, error_line, static_cast<int>(rc));
    return true;
}

// Doubles single quotes for use inside an SQL literal: O'Brien becomes O''Brien. The surrounding
// quotes are left to the caller, and value must not be null.
std::string quote_literal(const char *value) {
    std::string out;
    for (const char *p = value; *p; ++p) {
        out += *p;
        if (*p == '\'') out += '\'';
    }
    return out;
}

// Gives an empty string for eDFI_INVALID, the index that successful results carry.
const char *func_name(tDLLFUNCINDEX index) {
    if (index >= 0 && index < eDFI_INVALID) return DllFunc[index].name;
    return "";
}

}  // namespace

// The rows must stay in the order of tDLLFUNCINDEX, because func_name uses that index directly.
// The row with the empty name ends the loop in initODBCCommon, so it must stay last.
DLLFUNC DllFunc[] = {
    {reinterpret_cast<void **>(&pSQLAllocHandle), "SQLAllocHandle"},
    {reinterpret_cast<void **>(&pSQLSetEnvAttr), "SQLSetEnvAttr"},
    {reinterpret_cast<void **>(&pSQLFreeHandle), "SQLFreeHandle"},
    {reinterpret_cast<void **>(&pSQLSetConnectAttr), "SQLSetConnectAttr"},
    {reinterpret_cast<void **>(&pSQLConnect), "SQLConnect"},
    {reinterpret_cast<void **>(&pSQLDriverConnect), "SQLDriverConnect"},
    {reinterpret_cast<void **>(&pSQLDisconnect), "SQLDisconnect"},
    {reinterpret_cast<void **>(&pSQLSetStmtAttr), "SQLSetStmtAttr"},
    {reinterpret_cast<void **>(&pSQLExecDirect), "SQLExecDirect"},
    {reinterpret_cast<void **>(&pSQLBindCol), "SQLBindCol"},
    {reinterpret_cast<void **>(&pSQLFetch), "SQLFetch"},
    {reinterpret_cast<void **>(&pSQLCloseCursor), "SQLCloseCursor"},
    {reinterpret_cast<void **>(&pSQLGetDiagRec), "SQLGetDiagRec"},
    {reinterpret_cast<void **>(&pSQLGetDiagRecW), "SQLGetDiagRecW"},
    {reinterpret_cast<void **>(&pSQLCancel), "SQLCancel"},
    {nullptr, ""},
};

// Returns 1 for one or more names joined by dots, each 1 to 128 characters long and starting with
// a letter or underscore. "dbo.t1" passes; "1t", "a..b" and "a." fail. Table names go unquoted
// into the SQL built below, so quotes, blanks and semicolons must not get through.
extern "C" int IsSqlIdentifier(const char *name) {
    if (name == nullptr || *name == '\0') return 0;
    // Number of characters seen in the current part. Zero at a dot or at the end means an empty
    // part, and zero at a digit means the part would start with that digit.
    size_t part = 0;
    for (const char *p = name;; ++p) {
        char c = *p;
        if (c == '\0' || c == '.') {
            if (part == 0) return 0;
            if (c == '\0') return 1;
            part = 0;
            continue;
        }
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        bool digit = c >= '0' && c <= '9';
        if (!(alpha || (digit && part > 0))) return 0;
        if (++part > 128) return 0;
    }
}

// Appends a value to a connection string, in braces if it holds a character with a meaning there
// or has a blank at either end. A closing brace inside is doubled, so p;1} becomes {p;1}}}. A null
// value is treated as empty.
extern "C" int AppendConnValue(char *out, size_t size, const char *value) {
    std::string v = value ? value : "";
    bool plain = v.find_first_of("[]{}(),;?*=!@") == std::string::npos &&
                 (v.empty() || (v.front() != ' ' && v.back() != ' '));
    std::string add;
    if (plain) {
        add = v;
    } else {
        add = "{";
        for (char c : v) {
            add += c;
            if (c == '}') add += '}';
        }
        add += "}";
    }
    size_t len = std::strlen(out);
    // The size must also cover the terminator. When the value does not fit, out is left unchanged
    // and -1 tells the caller.
    if (len + add.size() + 1 > size) return -1;
    std::memcpy(out + len, add.c_str(), add.size() + 1);
    return 0;
}

// Sets the state back to that before any check. The handles are forgotten, not freed, so call this
// when none are open.
extern "C" void initODBCCommon(const char *type, const char *target) {
    for (DLLFUNC *row = DllFunc; row->name[0] != '\0'; ++row) *row->func = nullptr;
    gsSqlHEnv = gsSqlHDbc = gsSqlHStmt = nullptr;
    gsFirstCheck = 1;
    std::snprintf(gsMonitorType, sizeof gsMonitorType, "%s", type ? type : "");
    std::snprintf(gsTargetName, sizeof gsTargetName, "%s", target ? target : "");
}

// Returns 0 in every case and merely traces errors, so a failed conversion shows as an empty or
// partial result. It adds no terminator of its own: the caller must pass a zeroed buffer and hold
// back its last byte.
extern "C" int convertEncoding(const char *from, const char *to, const char *src, size_t srclen, char *dst,
                               size_t dstlen) {
    // iconv_open takes the target encoding first, the reverse of this function's own parameter
    // order.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        VTQ_TRACE(1, "iconv_open() return=%ld, errno=%d, tocode=%s, fromcode=%s", -1L, errno, to, from);
        return 0;
    }
    char *in = const_cast<char *>(src);
    char *out = dst;
    size_t inleft = srclen, outleft = dstlen;
    size_t r = iconv(cd, &in, &inleft, &out, &outleft);
    if (r == static_cast<size_t>(-1))
        VTQ_TRACE(1, "iconv() return=%ld, errno=%d, tocode=%s, fromcode=%s", -1L, errno, to, from);
    if (int c = iconv_close(cd); c != 0)
        VTQ_TRACE(1, "iconv_close() return=%d, errno=%d, tocode=%s, fromcode=%s", c, errno, to, from);
    return 0;
}

// Fetches one diagnostic record, converted to the target encoding. state needs 12 bytes and
// message 1026. If there is no such record or the call fails, both are left untouched and native
// is 0.
extern "C" SQLRETURN sqlGetError(SQLSMALLINT htype, SQLHANDLE handle, SQLSMALLINT recnum, char *state,
                                 SQLINTEGER *native, char *message) {
    // The source encoding decides between the narrow and the wide ODBC call, and with it the
    // buffer sizes in bytes.
    bool wide = std::strcmp(gconfig.strsrccode, "UTF-16LE") == 0;
    char rawstate[12] = {0};
    char rawmsg[1026] = {0};
    // An SQLSTATE has five characters, 6 with the terminator. In UTF-16 that takes 12 bytes, and a
    // message of 513 characters takes 1026. The length handed to the driver is 513 in both cases
    // because it counts characters.
    size_t statebytes = 6, msgbytes = 513;
    SQLSMALLINT len = 0;
    SQLRETURN rc;
    *native = 0;
    if (!wide) {
        rc = pSQLGetDiagRec ? pSQLGetDiagRec(htype, handle, recnum, reinterpret_cast<SQLCHAR *>(rawstate), native,
                                             reinterpret_cast<SQLCHAR *>(rawmsg), 513, &len)
                            : SQL_ERROR;
    } else {
        statebytes = 12;
        msgbytes = 1026;
        rc = pSQLGetDiagRecW ? pSQLGetDiagRecW(htype, handle, recnum, reinterpret_cast<SQLWCHAR *>(rawstate), native,
                                               reinterpret_cast<SQLWCHAR *>(rawmsg), 513, &len)
                             : SQL_ERROR;
    }
    const char *fn = wide ? "SQLGetDiagRecW" : "SQLGetDiagRec";
    if (rc == SQL_SUCCESS_WITH_INFO) {
        VTQ_TRACE(4, "%s returns SQL_SUCCESS_WITH_INFO.", fn);
    } else if (rc == SQL_NO_DATA) {
        VTQ_TRACE(4, "%s returns SQL_NO_DATA.", fn);
        return rc;
    } else if (rc != SQL_SUCCESS) {
        VTQ_TRACE(1, "%s returns error=%d.", fn, static_cast<int>(rc));
        return rc;
    }
    // The buffers may be cut by the driver without a terminator: keep the
    // last character of each zero.
    rawstate[statebytes - (wide ? 2 : 1)] = 0;
    if (wide) rawstate[statebytes - 1] = 0;
    rawmsg[msgbytes - 1] = 0;
    if (wide) rawmsg[msgbytes - 2] = 0;
    char cstate[12] = {0};
    char cmsg[1026] = {0};
    // The whole buffer is converted, zeros included, so the length that the driver returned is not
    // needed. The target keeps its last byte zero.
    convertEncoding(gconfig.strsrccode, gconfig.strdstcode, rawstate, statebytes, cstate, sizeof cstate - 1);
    convertEncoding(gconfig.strsrccode, gconfig.strdstcode, rawmsg, msgbytes, cmsg, sizeof cmsg - 1);
    size_t ml = strnlen(cmsg, sizeof cmsg - 1);
    cmsg[ml] = '\0';
    if (ml > 0 && cmsg[ml - 1] == '\n') cmsg[ml - 1] = '\0';
    std::snprintf(state, 12, "%.11s", cstate);
    std::snprintf(message, 1026, "%.1025s", cmsg);
    return rc;
}

// Walks the records from 1 upwards until the driver has no more. Information goes to trace level 4
// and errors to level 1; with print set, the records also go to standard output for the table
// commands.
extern "C" void logPrintSQLDiagRec(tSQLRESULT result, int print) {
    if (result.mReturn == SQL_SUCCESS) return;
    int level = result.mReturn == SQL_SUCCESS_WITH_INFO ? 4 : 1;
    for (SQLSMALLINT rec = 1;; ++rec) {
        char state[12], msg[1026];
        SQLINTEGER native = 0;
        SQLRETURN rc = sqlGetError(result.mHType, result.mHandle, rec, state, &native, msg);
        if (failed(rc)) {
            // SQL_NO_DATA after at least one record is the normal end. On the first record it
            // means the failure came without diagnostics, which is worth reporting.
            if (rec == 1 || rc != SQL_NO_DATA) {
                VTQ_TRACE(1, "get SQL diag rec failed.(recnum=%d)", rec);
                if (print) std::printf("get SQL Diagnostic Records failed.(recnum=%d)\n", rec);
            }
            break;
        }
        LogTrace(level, __FILE__, __LINE__, __func__, "sqlreturn=%d, sqlstate=%s, native error=%d, message=%s",
                 static_cast<int>(result.mReturn), state, static_cast<int>(native), msg);
        if (print) {
            std::printf("SQLRETURN=%d, SQLSTATE=%s, Native Error=%d\n", static_cast<int>(result.mReturn), state,
                        static_cast<int>(native));
            std::printf("Message=%s\n", msg);
        }
    }
    if (print) std::fflush(stdout);
}

extern "C" int alertSubSQLMessages(const char *type, const char *monitor, const char *phrase, char msgs[][1026],
                                   int count) {
    // IsOldError also stores a new phrase, so asking twice for the same failure would make the
    // second answer "old". An error that repeats from check to check is alerted once.
    if (IsOldError(type, monitor, phrase) != 0) return 0;
    for (int i = 0; i < count; ++i) AlertOutX1(__FILE__, __LINE__, __func__, msgs[i], nullptr, nullptr);
    return 0;
}

// Builds a phrase from the state and native code of each record and alerts the messages if that
// phrase is new. Two records, 28000 with 18456 and 42000 with 4060, give "28000:18456:42000:4060".
// phrase_out needs 1024 bytes and is not written when no record can be read, so the caller should
// preset it.
extern "C" void logAlertSQLDiagRec(tSQLRESULT result, char *phrase_out) {
    if (result.mReturn == SQL_SUCCESS) return;
    // Static storage keeps about 5 KB off the stack, but it also means that two threads must not
    // be in here at once.
    static char msgs[5][1026];
    int count = 0;
    std::string phrase;
    for (SQLSMALLINT rec = 1;; ++rec) {
        char state[12], msg[1026];
        SQLINTEGER native = 0;
        SQLRETURN rc = sqlGetError(result.mHType, result.mHandle, rec, state, &native, msg);
        if (failed(rc)) {
            if (rec == 1) {
                VTQ_TRACE(1, "get sql error failed.(recnum=%d)", rec);
                return;
            }
            if (rc != SQL_NO_DATA) VTQ_TRACE(1, "get sql error failed.(recnum=%d)", rec);
            break;
        }
        VTQ_TRACE(1, "sqlreturn=%d, sqlstate=%s, native error=%d, message=%s", static_cast<int>(result.mReturn),
                  state, static_cast<int>(native), msg);
        char piece[1100];
        if (rec == 1) std::snprintf(piece, sizeof piece, "%s:%d", state, static_cast<int>(native));
        else std::snprintf(piece, sizeof piece, "%s:%s:%d", phrase.c_str(), state, static_cast<int>(native));
        phrase.assign(piece, std::min<size_t>(std::strlen(piece), 1023));
        // Five messages at most are kept for the alert, while the phrase goes on collecting codes
        // from later records.
        if (count < 5) std::snprintf(msgs[count++], sizeof msgs[0], "%s", msg);
    }
    alertSubSQLMessages(gsMonitorType, gmonname, phrase.c_str(), msgs, count);
    if (phrase_out != nullptr) std::snprintf(phrase_out, 1024, "%s", phrase.c_str());
}

extern "C" int alertDBAMessage(const char *type, const char *monitor, int code, const char *text) {
    char phrase[32];
    // Takes the same state:code form as the SQL phrases, for example "0:90001", and shares their
    // file. An SQL error in between therefore makes the same text new again.
    std::snprintf(phrase, sizeof phrase, "%d:%d", 0, code);
    if (IsOldError(type, monitor, phrase) == 0) AlertOutX1(__FILE__, __LINE__, __func__, text, nullptr, nullptr);
    return 0;
}

// On failure the handles made so far stay in the globals, and the caller is expected to run
// sqlFreeHandles.
extern "C" tSQLRESULT sqlInitHandles(void) {
    VTQ_ENTRY();
    SQLRETURN rc = pSQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &gsSqlHEnv);
    if (check_call(rc, SQL_HANDLE_ENV, gsSqlHEnv, "SQLAllocHandle(Environment Handle) returns code=%d",
                   "SQLAllocHandle(Environment Handle) error=%d")) {
        VTQ_EXIT(rc);
        return make_result(rc, SQL_HANDLE_ENV, gsSqlHEnv, eDFI_SQLAllocHandle);
    }
    VTQ_TRACE(32, "SQLAllocHandle(Environment Handle) ok");
    // The ODBC version must be declared before a connection handle can be allocated from this
    // environment.
    rc = pSQLSetEnvAttr(gsSqlHEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), SQL_IS_INTEGER);
    if (check_call(rc, SQL_HANDLE_ENV, gsSqlHEnv, "SQLSetEnvAttr(ODBC version) returns code=%d",
                   "SQLSetEnvAttr(ODBC version) error=%d")) {
        VTQ_EXIT(rc);
        return make_result(rc, SQL_HANDLE_ENV, gsSqlHEnv, eDFI_SQLSetEnvAttr);
    }
    VTQ_TRACE(32, "SQLSetEnvAttr(ODBC version) ok");
    rc = pSQLAllocHandle(SQL_HANDLE_DBC, gsSqlHEnv, &gsSqlHDbc);
    // When an allocation fails there is no new handle to ask, so the diagnostics are read from the
    // parent, here the environment.
    if (check_call(rc, SQL_HANDLE_ENV, gsSqlHEnv, "SQLAllocHandle(Connection handle) returns code=%d",
                   "SQLAllocHandle(Connection handle) error=%d")) {
        VTQ_EXIT(rc);
        return make_result(rc, SQL_HANDLE_ENV, gsSqlHEnv, eDFI_SQLAllocHandle);
    }
    VTQ_TRACE(32, "SQLAllocHandle(Connection handle) ok");
    // The configured seconds are scaled by gratio: a timeout of 60 with a ratio of 2 gives the
    // driver 120.
    SQLULEN t = static_cast<SQLULEN>(gconfig.timeout) * static_cast<SQLULEN>(gratio);
    rc = pSQLSetConnectAttr(gsSqlHDbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(t), SQL_IS_UINTEGER);
    // A driver may not support these timeouts, so a refusal is traced and the connection goes
    // ahead without them.
    if (rc != SQL_SUCCESS) {
        VTQ_TRACE(4, "SQLSetConnectAttr(login timeout) error=%d", static_cast<int>(rc));
        logPrintSQLDiagRec(make_result(rc, SQL_HANDLE_DBC, gsSqlHDbc, eDFI_SQLSetConnectAttr), 0);
    }
    rc = pSQLSetConnectAttr(gsSqlHDbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(t), SQL_IS_UINTEGER);
    if (rc != SQL_SUCCESS) {
        VTQ_TRACE(4, "SQLSetConnectconnection timeout) error=%d", static_cast<int>(rc));
        logPrintSQLDiagRec(make_result(rc, SQL_HANDLE_DBC, gsSqlHDbc, eDFI_SQLSetConnectAttr), 0);
    }
    VTQ_EXIT(0);
    return ok_result();
}

// Frees the statement, then the connection, then the environment. Each global becomes null even if
// its release failed, so a second call finds nothing to do and a handle is not freed twice.
extern "C" tSQLRESULT sqlFreeHandles(void) {
    VTQ_ENTRY();
    {
        // Only the statement handle is shared with sqlCancelStmt, so the lock need not cover the
        // other two.
        StmtLock lock;
        if (gsSqlHStmt != nullptr) {
            SQLRETURN rc = pSQLFreeHandle(SQL_HANDLE_STMT, gsSqlHStmt);
            if (failed(rc)) {
                VTQ_TRACE(1, "SQLFreeHandle(statement handle) error=%d", static_cast<int>(rc));
                logPrintSQLDiagRec(make_result(rc, SQL_HANDLE_STMT, gsSqlHStmt, eDFI_SQLFreeHandle), 0);
            }
            gsSqlHStmt = nullptr;
        }
    }
    if (gsSqlHDbc != nullptr) {
        SQLRETURN rc = pSQLFreeHandle(SQL_HANDLE_DBC, gsSqlHDbc);
        if (failed(rc)) {
            VTQ_TRACE(1, "SQLFreeHandle(connection handle) error=%d", static_cast<int>(rc));
            logPrintSQLDiagRec(make_result(rc, SQL_HANDLE_DBC, gsSqlHDbc, eDFI_SQLFreeHandle), 0);
        }
        gsSqlHDbc = nullptr;
    }
    if (gsSqlHEnv != nullptr) {
        SQLRETURN rc = pSQLFreeHandle(SQL_HANDLE_ENV, gsSqlHEnv);
        if (failed(rc)) {
            VTQ_TRACE(1, "SQLFreeHandle(environment handle) error=%d", static_cast<int>(rc));
            logPrintSQLDiagRec(make_result(rc, SQL_HANDLE_ENV, gsSqlHEnv, eDFI_SQLFreeHandle), 0);
        }
        gsSqlHEnv = nullptr;
    }
    VTQ_EXIT(0);
    return ok_result();
}

extern "C" tSQLRESULT sqlConnectDB(const char *connect) {
    VTQ_ENTRY();
    VTQ_TRACE(4, "SQLDriverConnect start");
    SQLCHAR out[2048];
    SQLSMALLINT outlen = 0;
    // SQL_DRIVER_NOPROMPT makes the driver fail on missing details instead of opening a dialog.
    SQLRETURN rc = pSQLDriverConnect(gsSqlHDbc, nullptr, reinterpret_cast<SQLCHAR *>(const_cast<char *>(connect)),
                                     SQL_NTS, out, sizeof out, &outlen, SQL_DRIVER_NOPROMPT);
    std::memset(out, 0, sizeof out);  // the completed string may hold the password
    if (check_call(rc, SQL_HANDLE_DBC, gsSqlHDbc, "SQLDriverConnect returns code=%d", "SQLDriverConnect error=%d")) {
        VTQ_EXIT(rc);
        return make_result(rc, SQL_HANDLE_DBC, gsSqlHDbc, eDFI_SQLDriverConnect);
    }
    VTQ_TRACE(4, "SQLDriverConnect ok");
    VTQ_EXIT(0);
    return ok_result();
}

extern "C" tSQLRESULT sqlDisconnectDB(void) {
    VTQ_ENTRY();
    {
        // Clearing the handle under the lock makes a cancel that arrives during the disconnect
        // find null and skip its call.
        StmtLock lock;
        if (gsSqlHStmt != nullptr) {
            SQLRETURN rc = pSQLFreeHandle(SQL_HANDLE_STMT, gsSqlHStmt);
            if (failed(rc)) VTQ_TRACE(1, "SQLFreeHandle(statement handle) error=%d", static_cast<int>(rc));
            gsSqlHStmt = nullptr;
        }
    }
    VTQ_TRACE(4, "SQLDisconnect start");
    SQLRETURN rc = pSQLDisconnect(gsSqlHDbc);
    if (check_call(rc, SQL_HANDLE_DBC, gsSqlHDbc, "SQLDisconnect returns code=%d", "SQLDisconnect error=%d")) {
        VTQ_EXIT(rc);
        return make_result(rc, SQL_HANDLE_DBC, gsSqlHDbc, eDFI_SQLDisconnect);
    }
    VTQ_TRACE(4, "SQLDisconnect ok");
    VTQ_EXIT(0);
    return ok_result();
}

// Runs one statement on a fresh handle, which stays in gsSqlHStmt afterwards so that
// sqlExecStmtForLong can fetch from it.
extern "C" tSQLRESULT sqlExecStmt(const char *statement) {
    VTQ_ENTRY();
    SQLHSTMT stmt = nullptr;
    SQLRETURN rc = pSQLAllocHandle(SQL_HANDLE_STMT, gsSqlHDbc, &stmt);
    if (check_call(rc, SQL_HANDLE_DBC, gsSqlHDbc, "SQLAllocHandle(Statement handle) returns code=%d",
                   "SQLAllocHandle(Statement handle) error=%d")) {
        VTQ_EXIT(rc);
        return make_result(rc, SQL_HANDLE_DBC, gsSqlHDbc, eDFI_SQLAllocHandle);
    }
    {
        // The handle of the previous statement stays with the connection
        // (SQLDisconnect releases it).
        StmtLock lock;
        gsSqlHStmt = stmt;
    }
    VTQ_TRACE(32, "SQLAllocHandle(statement handle) ok");
    SQLULEN t = static_cast<SQLULEN>(gconfig.timeout) * static_cast<SQLULEN>(gratio);
    rc = pSQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(t), SQL_IS_UINTEGER);
    if (rc != SQL_SUCCESS) {
        VTQ_TRACE(4, "SQLSetStmtAttr(query timeout) error=%d", static_cast<int>(rc));
        logPrintSQLDiagRec(make_result(rc, SQL_HANDLE_STMT, stmt, eDFI_SQLSetStmtAttr), 0);
    }
    VTQ_TRACE(4, "SQLExecDirect(%s) start", statement);
    rc = pSQLExecDirect(stmt, reinterpret_cast<SQLCHAR *>(const_cast<char *>(statement)),
                        static_cast<SQLINTEGER>(std::strlen(statement)));
    usleep(1);  // a cancellation point right after the statement
    if (check_call(rc, SQL_HANDLE_STMT, stmt, "SQLExecDirect returns code=%d", "SQLExecDirect error=%d")) {
        VTQ_EXIT(rc);
        return make_result(rc, SQL_HANDLE_STMT, stmt, eDFI_SQLExecDirect);
    }
    VTQ_TRACE(4, "SQLExecDirect(%s) ok", statement);
    // The driver's code is passed on, so SQL_SUCCESS_WITH_INFO reaches the caller and counts as
    // success there.
    VTQ_EXIT(rc);
    return make_result(rc, -1, nullptr, eDFI_INVALID);
}

// Returns the first column of the first row. If there is no row, the fetch yields SQL_NO_DATA,
// which is handled as a failure and leaves value unchanged.
extern "C" tSQLRESULT sqlExecStmtForLong(const char *statement, long *value) {
    VTQ_ENTRY();
    tSQLRESULT r = sqlExecStmt(statement);
    if (failed(r.mReturn)) {
        VTQ_EXIT(r.mReturn);
        return r;
    }
    SQLHSTMT stmt;
    {
        StmtLock lock;
        stmt = gsSqlHStmt;
    }
    long long v = 0;
    // ODBC needs this indicator to report a null column; without it such a fetch would fail.
    SQLLEN ind = 0;
    SQLRETURN rc = pSQLBindCol(stmt, 1, SQL_C_SLONG, &v, 8, &ind);
    if (check_call(rc, SQL_HANDLE_STMT, stmt, "SQLBindCol returns code=%d", "SQLBindCol error=%d")) {
        VTQ_EXIT(rc);
        return make_result(rc, SQL_HANDLE_STMT, stmt, eDFI_SQLBindCol);
    }
    rc = pSQLFetch(stmt);
    if (check_call(rc, SQL_HANDLE_STMT, stmt, "SQLFetch returns code=%d", "SQLFetch error=%d")) {
        VTQ_EXIT(rc);
        return make_result(rc, SQL_HANDLE_STMT, stmt, eDFI_SQLFetch);
    }
    // Ends the result set. Some drivers allow one open result per connection and would refuse the
    // next statement.
    rc = pSQLCloseCursor(stmt);
    if (check_call(rc, SQL_HANDLE_STMT, stmt, "SQLCloseCursor returns code=%d", "SQLCloseCursor error=%d")) {
        VTQ_EXIT(rc);
        return make_result(rc, SQL_HANDLE_STMT, stmt, eDFI_SQLCloseCursor);
    }
    // SQL_C_SLONG fills 32 bits: take them as a signed value.
    int32_t low;
    // Four bytes FF FF FF FF read through the 64-bit v on a little-endian machine would be
    // 4294967295; copied into an int32_t they give -1.
    std::memcpy(&low, &v, sizeof low);
    if (value != nullptr) {
        *value = low;
        VTQ_TRACE(4, "sql statement returns long value=%ld", *value);
    }
    VTQ_EXIT(r.mReturn);
    return r;
}

// This and the builders below paste their arguments into the SQL text unchanged, so names and
// conditions must already be valid SQL, with literals quoted by the caller.
extern "C" tSQLRESULT sqlCreateTable(const char *table, const char *columns) {
    char s[1024];
    std::snprintf(s, sizeof s, "create table %s (%s)", table, columns);
    return sqlExecStmt(s);
}

extern "C" tSQLRESULT sqlDropTable(const char *table) {
    char s[1024];
    std::snprintf(s, sizeof s, "drop table %s", table);
    return sqlExecStmt(s);
}

extern "C" tSQLRESULT sqlInsertValues(const char *table, const char *values) {
    char s[1024];
    std::snprintf(s, sizeof s, "insert into %s values(%s)", table, values);
    return sqlExecStmt(s);
}

extern "C" tSQLRESULT sqlSelectLongWhere(const char *column, const char *table, const char *condition, long *value) {
    char s[1024];
    std::snprintf(s, sizeof s, "select %s from %s where %s", column, table, condition);
    return sqlExecStmtForLong(s, value);
}

extern "C" tSQLRESULT sqlSelectLong(const char *column, const char *table, long *value) {
    char s[1024];
    std::snprintf(s, sizeof s, "select %s from %s", column, table);
    return sqlExecStmtForLong(s, value);
}

extern "C" tSQLRESULT sqlSelectCount(const char *table, long *value) {
    char s[1024];
    std::snprintf(s, sizeof s, "select count(*) from %s", table);
    return sqlExecStmtForLong(s, value);
}

extern "C" tSQLRESULT sqlUpdateWhere(const char *table, const char *assignment, const char *condition) {
    char s[1024];
    std::snprintf(s, sizeof s, "update %s set %s where %s", table, assignment, condition);
    return sqlExecStmt(s);
}

// Meant to be called from another thread while sqlExecStmt waits in the driver. Having no current
// statement counts as success.
extern "C" tSQLRESULT sqlCancelStmt(void) {
    VTQ_ENTRY();
    // Held until SQLCancel returns, so the check thread cannot free or replace the handle during
    // the call.
    std::lock_guard<std::mutex> lock(g_stmt_mutex);
    if (gsSqlHStmt == nullptr) {
        VTQ_TRACE(4, "SQLCancel skipped because of null statement handle");
        VTQ_EXIT(0);
        return ok_result();
    }
    VTQ_TRACE(4, "SQLCancel start");
    SQLRETURN rc = pSQLCancel(gsSqlHStmt);
    if (check_call(rc, SQL_HANDLE_STMT, gsSqlHStmt, "SQLCancel returns code=%d", "SQLCancel error=%d")) {
        VTQ_EXIT(rc);
        return make_result(rc, SQL_HANDLE_STMT, gsSqlHStmt, eDFI_SQLCancel);
    }
    VTQ_TRACE(4, "SQLCancel ok");
    VTQ_EXIT(0);
    return ok_result();
}

// Failures are traced and put into gshmbuf but not alerted. The result is 0 or DB_RET_FUNC.
extern "C" int cancelDBExecStmt(void) {
    VTQ_ENTRY();
    tSQLRESULT r = sqlCancelStmt();
    int rc = 0;
    if (failed(r.mReturn)) {
        logPrintSQLDiagRec(r, 0);
        SetShmbuf(MSG_FUNC_EXCEPTION, func_name(r.mIndex), static_cast<int>(r.mReturn));
        rc = DB_RET_FUNC;
    }
    VTQ_EXIT(rc);
    return rc;
}

namespace {

// For sqlserverw the whole phrase must match, so "28000:18456:42000:4060" gives DB_RET_CONNECT.
// For other types the first record's state decides, and the same phrase gives DB_RET_AUTH. An
// empty phrase gives DB_RET_CONNECT.
int classify_connect(const char *phrase) {
    if (std::strcmp(gsMonitorType, "sqlserverw") == 0) {
        if (std::strcmp(phrase, "28000:18456") == 0) return DB_RET_AUTH;
        if (std::strcmp(phrase, "01000:0") == 0) return DB_RET_NOTFOUND;
        return DB_RET_CONNECT;
    }
    if (std::strncmp(phrase, "28000:", 6) == 0) return DB_RET_AUTH;
    if (std::strncmp(phrase, "IM002:", 6) == 0 || std::strncmp(phrase, "01000:", 6) == 0) return DB_RET_NOTFOUND;
    return DB_RET_CONNECT;
}

// Handles of checks that were cancelled inside the driver. The driver may
// still hold their locks, so they are never touched again (freeing them
// could hang the next check); they are kept here, not lost.
// (never destroyed: they stay referenced until the process ends)
std::vector<SQLHANDLE> *const g_abandoned = new std::vector<SQLHANDLE>;

// A check that ends normally leaves these globals null through sqlFreeHandles, so one that is
// still set belongs to a check that never got that far. This must run before sqlInitHandles
// overwrites them.
void abandon_left_handles() {
    StmtLock lock;
    for (SQLHANDLE *h : {&gsSqlHStmt, &gsSqlHDbc, &gsSqlHEnv}) {
        if (*h != nullptr) {
            VTQ_TRACE(4, "handle of a cancelled check left alone");
            g_abandoned->push_back(*h);
            *h = nullptr;
        }
    }
}

// Connection for a check (monitor = true) or a table command.
int connect_sub(bool monitor) {
    abandon_left_handles();
    char connect[1024] = "";
    prepareDBConnect(connect, sizeof connect);
    tSQLRESULT r = sqlInitHandles();
    if (failed(r.mReturn)) {
        if (monitor) logAlertSQLDiagRec(r, nullptr);
        else logPrintSQLDiagRec(r, 1);
        SetShmbuf(MSG_FUNC_EXCEPTION, func_name(r.mIndex), static_cast<int>(r.mReturn));
        // The string can contain the password, so it is wiped on both the failing and the normal
        // path as soon as it is no longer needed.
        std::memset(connect, 0, sizeof connect);
        return DB_RET_FUNC;
    }
    r = sqlConnectDB(connect);
    std::memset(connect, 0, sizeof connect);
    if (failed(r.mReturn)) {
        int rc = DB_RET_CONNECT;
        if (monitor) {
            // Starts empty because logAlertSQLDiagRec does not write it when the driver gives no
            // record.
            char phrase[1024] = "";
            logAlertSQLDiagRec(r, phrase);
            rc = classify_connect(phrase);
        } else {
            logPrintSQLDiagRec(r, 1);
        }
        SetShmbuf(MSG_CONNECT_FAILED, gsTargetName, static_cast<int>(r.mReturn));
        return rc;
    }
    return 0;
}

// Call this inside the body passed to with_connection: the diagnostics sit on a handle that is
// freed right after the body returns.
int sql_failed(tSQLRESULT r, bool monitor) {
    if (monitor) logAlertSQLDiagRec(r, nullptr);
    else logPrintSQLDiagRec(r, 1);
    SetShmbuf(MSG_SQL_FAILED, gsTargetName, static_cast<int>(r.mReturn));
    return DB_RET_SQL;
}

int wrong_answer() {
    // Must come first, as the text it puts into gshmbuf is then sent as the alert.
    SetShmbuf(MSG_ACCESS_FAILED, gsTargetName);
    alertDBAMessage(gsMonitorType, gmonname, 90001, gshmbuf);
    return DB_RET_ACCESS;
}

// Connects, runs body, disconnects and frees whatever body gave.
template <class F>
int with_connection(bool monitor, F body) {
    int rc = connect_sub(monitor);
    // No connection was attempted in this case, and the connection handle may not even exist, so
    // the disconnect is left out.
    if (rc == DB_RET_FUNC) {
        sqlFreeHandles();
        return rc;
    }
    if (rc != 0) {
        sqlDisconnectDB();
        sqlFreeHandles();
        return rc;
    }
    rc = body();
    sqlDisconnectDB();
    sqlFreeHandles();
    return rc;
}

std::string column_def() {
    char def[128];
    std::snprintf(def, sizeof def, kColumnDef, kColumn);
    return def;
}

}  // namespace

// Adds 1 to the stored number and reads it back, comparing it with the count kept in setval. The
// first check starts the row at 0 and expects 1, and the second expects 2.
extern "C" int checkDBUpdate(void) {
    VTQ_ENTRY();
    int rc = with_connection(true, [] {
        const char *table = gconfig.strtable;
        if (gsFirstCheck) {
            gsFirstCheck = 0;
            // The result is ignored because the table may well not exist yet. If creating or
            // filling it fails, the update below fails and reports the problem.
            sqlDropTable(table);
            sqlCreateTable(table, column_def().c_str());
            setval = 0;
            char v[32];
            std::snprintf(v, sizeof v, "%ld", setval);
            sqlInsertValues(table, v);
        }
        char assign[64], cond[64];
        std::snprintf(assign, sizeof assign, "%s = %s + 1", kColumn, kColumn);
        std::snprintf(cond, sizeof cond, "%s >= 0", kColumn);
        tSQLRESULT r = sqlUpdateWhere(table, assign, cond);
        if (failed(r.mReturn)) return sql_failed(r, true);
        // Counted right after the update and before the select, so setval stays in step with the
        // row even if reading it back fails.
        ++setval;
        long value = 0;
        r = sqlSelectLong(kColumn, table, &value);
        if (failed(r.mReturn)) return sql_failed(r, true);
        if (value != setval) {
            VTQ_TRACE(1, "compare values failed in update table.(expected=%ld, actual=%ld)", setval, value);
            return wrong_answer();
        }
        return 0;
    });
    VTQ_EXIT(rc);
    return rc;
}

// Goes through create, insert, select and drop in each check. The final drop is part of the test
// and also clears the way for the next create.
extern "C" int checkDBCreate(void) {
    VTQ_ENTRY();
    int rc = with_connection(true, [] {
        const char *table = gconfig.strtable;
        if (gsFirstCheck) {
            // A table left by an earlier run would make the create fail. An error here is ignored,
            // since usually there is nothing to drop.
            sqlDropTable(table);
            gsFirstCheck = 0;
        }
        tSQLRESULT r = sqlCreateTable(table, column_def().c_str());
        if (failed(r.mReturn)) return sql_failed(r, true);
        r = sqlInsertValues(table, "0");
        if (failed(r.mReturn)) return sql_failed(r, true);
        // Starts at a value other than the expected 0, so a variable that was never filled could
        // not pass the comparison.
        long value = -1;
        r = sqlSelectLong(kColumn, table, &value);
        if (failed(r.mReturn)) return sql_failed(r, true);
        if (value != 0) {
            VTQ_TRACE(1, "compare values failed in create table.(expected=%ld, actual=%ld)", 0L, value);
            return wrong_answer();
        }
        r = sqlDropTable(table);
        if (failed(r.mReturn)) return sql_failed(r, true);
        return 0;
    });
    VTQ_EXIT(rc);
    return rc;
}

// Reads the state column of sys.databases, where SQL Server uses 0 for an online database. An
// unknown database name returns no row and so ends as a failed statement, not as a wrong state.
extern "C" int checkDBStatus(void) {
    VTQ_ENTRY();
    int rc = with_connection(true, [] {
        std::string cond = "name='" + quote_literal(gconfig.strdbname) + "'";
        long state = 0;
        tSQLRESULT r = sqlSelectLongWhere("state", "sys.databases", cond.c_str(), &state);
        if (failed(r.mReturn)) return sql_failed(r, true);
        if (state != 0) {
            VTQ_TRACE(1, "database status is invalid.(state=%d)", static_cast<int>(state));
            return wrong_answer();
        }
        return 0;
    });
    VTQ_EXIT(rc);
    return rc;
}

// What matters is that the table can be read: the count itself is not examined, and an empty table
// passes.
extern "C" int checkDBSelect(void) {
    VTQ_ENTRY();
    int rc = with_connection(true, [] {
        long count = 0;
        tSQLRESULT r = sqlSelectCount(gconfig.strtable, &count);
        if (failed(r.mReturn)) return sql_failed(r, true);
        return 0;
    });
    VTQ_EXIT(rc);
    return rc;
}

// Command for the operator, so errors are printed and not alerted. An existing table is not
// dropped first, so the create then fails and the command reports failure.
extern "C" int createDBTable(void) {
    VTQ_ENTRY();
    int rc = with_connection(false, [] {
        const char *table = gconfig.strtable;
        tSQLRESULT r = sqlCreateTable(table, column_def().c_str());
        if (failed(r.mReturn)) return sql_failed(r, false);
        // The current time serves as a value that changes from run to run, so reading it back
        // shows that this insert reached the table.
        long now = static_cast<long>(std::time(nullptr));
        char v[32];
        std::snprintf(v, sizeof v, "%ld", now);
        r = sqlInsertValues(table, v);
        if (failed(r.mReturn)) return sql_failed(r, false);
        long value = 0;
        r = sqlSelectLong(kColumn, table, &value);
        if (failed(r.mReturn)) return sql_failed(r, false);
        if (value != now) {
            VTQ_TRACE(1, "compare values failed.(expected=%ld, actual=%ld)", now, value);
            std::printf("compare values failed.(expected=%ld, actual=%ld)\n", now, value);
            // The lambda states no return type, so each of its returns must have the same type,
            // here int.
            return static_cast<int>(DB_RET_ACCESS);
        }
        return 0;
    });
    std::printf(rc == 0 ? "create table command succeed.\n" : "create table command failed.\n");
    std::fflush(stdout);
    VTQ_EXIT(rc);
    return rc;
}

// Dropping a table that does not exist counts as a failure here, unlike the ignored drops in the
// checks.
extern "C" int deleteDBTable(void) {
    VTQ_ENTRY();
    int rc = with_connection(false, [] {
        tSQLRESULT r = sqlDropTable(gconfig.strtable);
        if (failed(r.mReturn)) return sql_failed(r, false);
        return 0;
    });
    std::printf(rc == 0 ? "delete table command succeed.\n" : "delete table command failed.\n");
    std::fflush(stdout);
    VTQ_EXIT(rc);
    return rc;
}
