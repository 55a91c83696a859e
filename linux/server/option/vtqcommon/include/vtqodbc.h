// ODBC access layer and database checks of the resident database agents
// (built on the resident frame, vtqresident.h). The ODBC driver manager is
// loaded at run time by InitLib: the layer calls it only through the
// addresses of the DllFunc table (the 15 rows below, ended by an empty row).
//
// Checks (monitor level): 0 update (the first check of a process drops,
// creates and fills the monitor table; every check adds 1 and reads it
// back), 1 create (create, insert 0, read back, drop), 2 database state
// (SQL Server: sys.databases), 3 select count(*) of the table. Results:
// 0, 5 connection failed, 7 a statement failed, 8 a wrong answer, 103 and
// 106 classified connection failures, 190 handles or SQLCancel failed; the
// status text is left in gshmbuf.
//
// Names and values in statements: the table name is one the agent has
// checked as an identifier (IsSqlIdentifier) before any check runs; the
// database name of the state check is a literal with its quotes doubled.
// Diagnostics of a failed call are logged and, for checks, alerted once per
// new error phrase ("<state>:<native>[:<state>:<native>...]"; the last-error
// file of the frame keeps the phrase). Messages come from SQLGetDiagRec, or
// SQLGetDiagRecW when messagecodefrom is exactly "UTF-16LE", and are
// converted from messagecodefrom to messagecodeto.
//
// Threads: everything runs on the check thread (or the command's thread)
// except cancelDBExecStmt, which the control loop calls while the check
// thread may be inside SQLExecDirect; the statement handle is guarded by one
// lock that is never held across SQLExecDirect.
#pragma once

#include <sql.h>
#include <sqlext.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum tag_dllfunc_index {
    eDFI_SQLAllocHandle = 0,
    eDFI_SQLSetEnvAttr,
    eDFI_SQLFreeHandle,
    eDFI_SQLSetConnectAttr,
    eDFI_SQLConnect,
    eDFI_SQLDriverConnect,
    eDFI_SQLDisconnect,
    eDFI_SQLSetStmtAttr,
    eDFI_SQLExecDirect,
    eDFI_SQLBindCol,
    eDFI_SQLFetch,
    eDFI_SQLCloseCursor,
    eDFI_SQLGetDiagRec,
    eDFI_SQLGetDiagRecW,
    eDFI_SQLCancel,
    eDFI_INVALID,
} tDLLFUNCINDEX;

typedef struct tag_sqlresult {
    SQLRETURN mReturn;
    SQLSMALLINT mHType;  // 1 env, 2 dbc, 3 stmt, -1 none
    SQLHANDLE mHandle;
    tDLLFUNCINDEX mIndex;
} tSQLRESULT;

// Results of the checks and table commands.
#define DB_RET_CONNECT 5
#define DB_RET_SQL 7
#define DB_RET_ACCESS 8
#define DB_RET_NOTFOUND 103
#define DB_RET_AUTH 106
#define DB_RET_FUNC 190

#define MSG_SQL_FAILED "Failed to execute SQL statement (%s). [ret=%d] "
#define MSG_ACCESS_FAILED "Failed to access with %s. "

void initODBCCommon(const char *type, const char *target);
int checkDBUpdate(void);
int checkDBCreate(void);
int checkDBStatus(void);
int checkDBSelect(void);
int cancelDBExecStmt(void);
int createDBTable(void);
int deleteDBTable(void);

// Supplied by the agent: writes the connection string (at most size bytes
// with its NUL); 0.
int prepareDBConnect(char *buf, int size);

tSQLRESULT sqlInitHandles(void);
tSQLRESULT sqlFreeHandles(void);
tSQLRESULT sqlConnectDB(const char *connect);
tSQLRESULT sqlDisconnectDB(void);
tSQLRESULT sqlCreateTable(const char *table, const char *columns);
tSQLRESULT sqlDropTable(const char *table);
tSQLRESULT sqlInsertValues(const char *table, const char *values);
tSQLRESULT sqlSelectLongWhere(const char *column, const char *table, const char *condition, long *value);
tSQLRESULT sqlSelectLong(const char *column, const char *table, long *value);
tSQLRESULT sqlSelectCount(const char *table, long *value);
tSQLRESULT sqlUpdateWhere(const char *table, const char *assignment, const char *condition);
tSQLRESULT sqlExecStmt(const char *statement);
tSQLRESULT sqlExecStmtForLong(const char *statement, long *value);
tSQLRESULT sqlCancelStmt(void);

// state: 12 bytes, message: 1026 bytes.
SQLRETURN sqlGetError(SQLSMALLINT htype, SQLHANDLE handle, SQLSMALLINT recnum, char *state, SQLINTEGER *native,
                      char *message);
void logPrintSQLDiagRec(tSQLRESULT result, int print);
// phrase: 1024 bytes or NULL.
void logAlertSQLDiagRec(tSQLRESULT result, char *phrase);
int alertSubSQLMessages(const char *type, const char *monitor, const char *phrase, char msgs[][1026], int count);
int alertDBAMessage(const char *type, const char *monitor, int code, const char *text);
int convertEncoding(const char *from, const char *to, const char *src, size_t srclen, char *dst, size_t dstlen);

// 1 when name is one or more dot-separated identifiers (a letter or '_',
// then letters, digits, '_'; each at most 128 characters), else 0.
int IsSqlIdentifier(const char *name);
// Appends value to out as an ODBC connection-string value: as it is when it
// holds none of []{}(),;?*=!@ and no blank at either end, otherwise in
// braces with every '}' doubled. Answers 0, or -1 when it does not fit.
int AppendConnValue(char *out, size_t size, const char *value);

#ifdef __cplusplus
}
#endif
