// Name tables of the result families that the tracers write beside a failed
// result.
#include <cstdio>
#include <cstring>

#include "trace.h"

namespace {

// Turns numeric results into printable names, one table per result family. The C functions at the
// end each bind one table to a shared lookup, which scans for the value and copies the name, or a
// fallback word, into the caller's buffer. The result tracers in trace.cpp pass most of these
// functions around as pointers and print the name beside a failed result. The tables are constant
// and hold string literals; the only writable state is the buffer behind the cluster status
// lookup, which returns a pointer instead of filling the caller's memory.
struct Name {
    int value;
    const char *text;
};

// N is deduced from the array itself, so a row can be added to a table without keeping a count
// anywhere; a plain pointer to a table would not compile here. With sem_names, ret 10 copies
// "SEM_ERR_TIMEOUT", while ret 11 matches no row and copies the fallback.
template <size_t N>
void put_name(const Name (&table)[N], int ret, char *errstr, const char *fallback = "??") {
    // A null buffer makes the call a no-op, even when ret is in the table.
    if (errstr == nullptr) return;
    const char *text = fallback;
    // A linear scan by exact value: tables may have gaps and need no sorting, and if a value were
    // listed twice the first row would win.
    for (const auto &n : table)
        if (n.value == ret) {
            text = n.text;
            break;
        }
    // The bound is the fixed 128 bytes, since sizeof on the pointer would not give the buffer's
    // size; every caller must therefore provide at least that much. A longer name would be cut and
    // still end in NUL.
    std::snprintf(errstr, TRACE_ERRSTR_SIZE, "%s", text);
}

// Zero has a name here, but a result tracer never prints it: for ret 0 result_record writes its
// success line without the name.
const Name xml_names[] = {
    {0, "VTQ_XMLERR_SUCCESS"},          {1, "VTQ_XMLERR_NOT_INIT"},
    {2, "VTQ_XMLERR_NOT_LOAD"},         {3, "VTQ_XMLERR_NOTENOUGH_SIZE"},
    {4, "VTQ_XMLERR_NOTEXIST_PATH"},    {5, "VTQ_XMLERR_NOTEXIST_VALUE"},
    {6, "VTQ_XMLERR_INVALID_PATH"},     {7, "VTQ_XMLERR_INVALID_XML"},
    {8, "VTQ_XMLERR_INVALID_HANDLE"},   {9, "VTQ_XMLERR_INVALID_CONTENTS"},
    {10, "VTQ_XMLERR_OTHER"},
};

// 11 to 13 (NODATA, DYNAMICADDFAIL, SHMNM) have no text of their own.
const Name trncl_names[] = {
    {0, "TRNCL_RET_SUCCESS"},             {1, "TRNCL_RET_FAIL_PARAMETER"},
    {2, "TRNCL_RET_FAIL_NOTINITIALIZED"}, {3, "TRNCL_RET_FAIL_INITIALIZED"},
    {4, "TRNCL_RET_FAIL_COMUNICATION"},   {5, "TRNCL_RET_FAIL_INVALIDPACKET"},
    {6, "TRNCL_RET_FAIL_NOTEXISTFILE"},   {7, "TRNCL_RET_FAIL_SERVER"},
    {8, "TRNCL_RET_FAIL_MALLOC"},         {9, "TRNCL_RET_FAIL_TIMEOUT"},
    {10, "TRNCL_RET_FAIL_UNKOWN"},
};

// Covers 0 to 20 without a gap. No tracer in trace.cpp uses this table; it is reached only through
// makeerrstr_trnclstat.
const Name trnclstat_names[] = {
    {0, "TRANS_RES_STAT_SUCCESS"},
    {1, "TRANS_RES_STAT_SUCCESS_NOTDATA"},
    {2, "TRANS_RES_STAT_FAIL_INSTRUCTMSG"},
    {3, "TRANS_RES_STAT_FAIL_UNKOWN_REQUEST"},
    {4, "TRANS_RES_STAT_FAIL_NOTINITIALIZED"},
    {5, "TRANS_RES_STAT_FAIL_INITIALIZED"},
    {6, "TRANS_RES_STAT_FAIL_INVALIDCONF"},
    {7, "TRANS_RES_STAT_FAIL_COMUNICATION"},
    {8, "TRANS_RES_STAT_FAIL_CMDTIMEOUT"},
    {9, "TRANS_RES_STAT_FAIL_BUSY"},
    {10, "TRANS_RES_STAT_FAIL_MEMALLOC"},
    {11, "TRANS_RES_STAT_FAIL_IO"},
    {12, "TRANS_RES_STAT_FAIL_FCTRL"},
    {13, "TRANS_RES_STAT_FAIL_NOEXISTCMD"},
    {14, "TRANS_RES_STAT_FAIL_NODATA"},
    {15, "TRANS_RES_STAT_FAIL_NOTEXISTFILE"},
    {16, "TRANS_RES_STAT_FAIL_NOFREESPACE"},
    {17, "TRANS_RES_STAT_FAIL_ARCHIVE"},
    {18, "TRANS_RES_STAT_FAIL_UNKOWN"},
    {19, "TRANS_RES_STAT_FAIL_SHMATTACH"},
    {20, "TRANS_RES_STAT_FAIL_SHMGET"},
};

// Uses the same numbers as trnclstat_names but folds them into short words: 0 and 1 both read
// "Success", and 8 (CMDTIMEOUT) reads "Timeout". States left out on purpose of a word of their
// own, such as 11 (IO), take the fallback that makeerrstr_trnclsvstat supplies.
const Name trnclsvstat_names[] = {
    {0, "Success"}, {1, "Success"}, {8, "Timeout"}, {9, "Busy"},
    {13, "Not Exist Command"}, {15, "Not Exist File"}, {16, "No Freespace"},
};

// The high digit separates the origin and the low digits the cause: 0x100000d and 0x200000d are
// both timeouts, one AC_ and one AS_. The two sides agree this way for low parts 1 to 0x11. All
// values fit in a positive int.
const Name apicl_names[] = {
    // client side (0x1000015 has no text)
    {0x1000001, "AC_ERROR_OTHER"},       {0x1000002, "AC_ERROR_PARAM"},
    {0x1000003, "AC_ERROR_ALLOC"},       {0x1000004, "AC_ERROR_LOCK"},
    {0x1000005, "AC_ERROR_HANDLE"},      {0x1000006, "AC_ERROR_BUFFER"},
    {0x1000007, "AC_ERROR_NOTFOUND"},    {0x1000008, "AC_ERROR_NOTINIT"},
    {0x1000009, "AC_ERROR_NOTCONN"},     {0x100000a, "AC_ERROR_SELECT"},
    {0x100000b, "AC_ERROR_RANGE"},       {0x100000c, "AC_ERROR_SOCK"},
    {0x100000d, "AC_ERROR_TIMEOUT"},     {0x100000e, "AC_ERROR_BUSY"},
    {0x100000f, "AC_ERROR_DISCON"},      {0x1000010, "AC_ERROR_XML"},
    {0x1000011, "AC_ERROR_DOWN"},        {0x1000012, "AC_ERROR_NOTEVT"},
    {0x1000013, "AC_ERROR_QUEUE"},       {0x1000014, "AC_ERROR_EVTWATCH"},
    {0x1000016, "AC_ERROR_PROC"},        {0x1000017, "AC_ERROR_GETEXITCODE"},
    {0x1000018, "AC_ERROR_EXECCMD"},     {0x1000019, "AC_ERROR_TRNCL"},
    {0x100001a, "AC_ERROR_SEMINIT"},     {0x100001b, "AC_ERROR_WAITPID"},
    {0x100001c, "AC_ERROR_PTHATTRINIT"}, {0x100001d, "AC_ERROR_PTHCREATE"},
    {0x100001e, "AC_ERROR_PTHCANCEL"},
    // server side
    {0x2000001, "AS_ERROR_OTHER"},       {0x2000002, "AS_ERROR_PARAM"},
    {0x2000003, "AS_ERROR_ALLOC"},       {0x2000004, "AS_ERROR_LOCK"},
    {0x2000005, "AS_ERROR_HANDLE"},      {0x2000006, "AS_ERROR_BUFFER"},
    {0x2000007, "AS_ERROR_NOTFOUND"},    {0x2000008, "AS_ERROR_NOTINIT"},
    {0x2000009, "AS_ERROR_NOTCONN"},     {0x200000a, "AS_ERROR_SELECT"},
    {0x200000b, "AS_ERROR_RANGE"},       {0x200000c, "AS_ERROR_SOCK"},
    {0x200000d, "AS_ERROR_TIMEOUT"},     {0x200000e, "AS_ERROR_BUSY"},
    {0x200000f, "AS_ERROR_DISCON"},      {0x2000010, "AS_ERROR_XML"},
    {0x2000011, "AS_ERROR_DOWN"},
    // resource controller, passed through the client
    {0x8000010, "RC_ERROR_OTHER"},            {0x8000011, "RC_ERROR_PARAM"},
    {0x8000012, "RC_ERROR_BUSY"},             {0x8000013, "RC_ERROR_CANCEL"},
    {0x8000014, "RC_ERROR_SOMEERROR"},        {0x8000015, "RC_ERROR_BOOTWAIT"},
    {0x8000016, "RC_ERROR_NOTCORRESPONDING"}, {0x8000020, "RC_ERROR_ALLOC"},
    {0x8000021, "RC_ERROR_PTHREAD"},          {0x8000030, "RC_ERROR_XML"},
    {0x8000031, "RC_ERROR_SHM"},              {0x8000032, "RC_ERROR_API"},
    {0x8000033, "RC_ERROR_SEM"},              {0x8000040, "RC_ERROR_NAME"},
    {0x8000041, "RC_ERROR_ONLINELOCALNOW"},   {0x8000042, "RC_ERROR_ONLINEOTHERNOW"},
    {0x8000043, "RC_ERROR_OFFLINENOW"},       {0x8000044, "RC_ERROR_DEST"},
    {0x8000051, "RC_ERROR_ONLINE"},           {0x8000052, "RC_ERROR_OFFLINE"},
    {0x8000060, "RC_ERROR_HALTLIMIT"},        {0x8000061, "RC_ERROR_ISOLATED"},
    {0x8000062, "RC_ERROR_STATUS"},           {0x8000063, "RC_ERROR_DPDRSCONLINENOW"},
    {0x8000064, "RC_ERROR_DPRSCOFFLINENOW"},  {0x8000065, "RC_ERROR_TERM"},
    {0x8000067, "RC_ERROR_DISKPOW_WAITING"},
};

const Name shmcm_names[] = {
    {1, "SHMCM_ERR_NOTINIT"}, {2, "SHMCM_ERR_INVALIDPARAM"}, {3, "SHMCM_ERR_NOSPACE"},
    {4, "SHMCM_ERR_NOTFOUND"}, {5, "SHMCM_ERR_XMLINIT"}, {6, "SHMCM_ERR_FTOK"},
    {7, "SHMCM_ERR_SHMGET"}, {8, "SHMCM_ERR_SHMAT"}, {9, "SHMCM_ERR_SHMCTL"},
};

// Numbers are not shared between families: 3 is NOTFOUND here but NOSPACE in shmcm_names, so a
// result must go to its own family's function.
const Name shmnm_names[] = {
    {1, "SHMNM_ERR_NOTINIT"},   {2, "SHMNM_ERR_INVALIDPARAM"}, {3, "SHMNM_ERR_NOTFOUND"},
    {4, "SHMNM_ERR_NOTENOUGH"}, {5, "SHMNM_ERR_XMLINIT"},      {6, "SHMNM_ERR_FTOK"},
    {7, "SHMNM_ERR_SHMGET"},    {8, "SHMNM_ERR_SHMAT"},        {9, "SHMNM_ERR_SHMCTL"},
    {10, "SHMNM_ERR_MAXNODE"},  {11, "SHMNM_ERR_MAXRSC"},      {12, "SHMNM_ERR_LOADINFO"},
    {13, "SHMNM_ERR_LOADCONF"},
};

const Name shmrm_names[] = {
    {2, "SHMRM_ERR_NOTINIT"},   {3, "SHMRM_ERR_INVALIDPARAM"}, {4, "SHMRM_ERR_NOTFOUND"},
    {5, "SHMRM_ERR_NOTENOUGH"}, {6, "SHMRM_ERR_XMLINIT"},      {7, "SHMRM_ERR_FTOK"},
    {8, "SHMRM_ERR_SHMGET"},    {9, "SHMRM_ERR_SHMAT"},        {10, "SHMRM_ERR_SHMCTL"},
    {11, "SHMRM_ERR_MAXGRP"},   {12, "SHMRM_ERR_MAXRSC"},      {13, "SHMRM_ERR_MAXMON"},
    {14, "SHMRM_ERR_LOADINFO"}, {15, "SHMRM_ERR_LOADCONF"},
};

const Name shmevt_names[] = {
    {2, "SHMEVT_ERR_NOTINIT"},   {3, "SHMEVT_ERR_INVALIDPARAM"}, {4, "SHMEVT_ERR_NOTFOUND"},
    {5, "SHMEVT_ERR_NOTENOUGH"}, {6, "SHMEVT_ERR_XMLINIT"},      {7, "SHMEVT_ERR_FTOK"},
    {8, "SHMEVT_ERR_SHMGET"},    {9, "SHMEVT_ERR_SHMAT"},        {10, "SHMEVT_ERR_SHMCTL"},
    {14, "SHMEVT_ERR_LOADINFO"}, {15, "SHMEVT_ERR_LOADCONF"},    {16, "SHMEVT_ERR_LOCK"},
    {17, "SHMEVT_ERR_CREKEY"},   {18, "SHMEVT_ERR_MKDIR"},       {19, "SHMEVT_ERR_OPEN"},
    {20, "SHMEVT_ERR_LOADPOL"},  {21, "SHMEVT_ERR_GETIPATH"},    {22, "SHMEVT_ERR_BUSY"},
    {23, "SHMEVT_ERR_NOTCORRESPONDING"},
};

// result_record in trace.cpp tests for the literal 27 to choose its warning line, so renumbering
// SHMNOENT here means changing that test too.
const Name shmosm_names[] = {
    {1, "SHMOSM_ERR_NOTINIT"},  {2, "SHMOSM_ERR_INVALIDPARAM"}, {3, "SHMOSM_ERR_NOTFOUND"},
    {4, "SHMOSM_ERR_NOTENOUGH"}, {5, "SHMOSM_ERR_XMLINIT"},     {6, "SHMOSM_ERR_FTOK"},
    {7, "SHMOSM_ERR_SHMGET"},   {8, "SHMOSM_ERR_SHMAT"},        {9, "SHMOSM_ERR_SHMCTL"},
    {10, "SHMOSM_ERR_MAXMEM"},  {11, "SHMOSM_ERR_MAXGRP"},      {12, "SHMOSM_ERR_LOADINFO"},
    {13, "SHMOSM_ERR_LOADCONF"}, {14, "SHMOSM_ERR_EXIST"},      {15, "SHMOSM_ERR_ADDGRP"},
    {16, "SHMOSM_ERR_RMGRP"},   {17, "SHMOSM_ERR_INVALIDID"},   {18, "SHMOSM_ERR_LOCK"},
    {19, "SHMOSM_ERR_CREKEY"},  {20, "SHMOSM_ERR_MKDIR"},       {21, "SHMOSM_ERR_OPEN"},
    {22, "SHMOSM_ERR_LOADPOL"}, {23, "SHMOSM_ERR_GETIPATH"},    {24, "SHMOSM_ERR_XMLENUM"},
    {25, "SHMOSM_ERR_NOSPACE"}, {26, "SHMOSM_ERR_ALLOC"},       {27, "SHMOSM_ERR_SHMNOENT"},
};

const Name sem_names[] = {
    {1, "SEM_ERR_NOTINIT"}, {2, "SEM_ERR_INVALIDARG"}, {3, "SEM_ERR_XMLINIT"},
    {4, "SEM_ERR_INVALIDID"}, {5, "SEM_ERR_FTOK"}, {6, "SEM_ERR_SEMGET"},
    {7, "SEM_ERR_SEMCTL"}, {8, "SEM_ERR_SEMOP"}, {9, "SEM_ERR_SEMSET"},
    {10, "SEM_ERR_TIMEOUT"},
};

const Name svstat_names[] = {
    {0, "VTQ_STATUS_NORMAL"},          {1, "VTQ_STATUS_ONLINE"},
    {2, "VTQ_STATUS_OFFLINE"},         {3, "VTQ_STATUS_CAUTION"},
    {4, "VTQ_STATUS_ERROR"},           {9, "VTQ_STATUS_UNKNOWN"},
    {15, "VTQ_STATUS_UNUSED"},         {256, "VTQ_STATUS_FAILURE"},
    {257, "VTQ_STATUS_ONLINE_FAILURE"}, {258, "VTQ_STATUS_OFFLINE_FAILURE"},
    {65536, "VTQ_STATUS_PENDING"},     {65537, "VTQ_STATUS_ONLINE_PENDING"},
    {65538, "VTQ_STATUS_OFFLINE_PENDING"},
};

// Static storage, so the pointer makestr_svstat returns stays valid after the call and must not be
// freed.
char svstat_buf[TRACE_ERRSTR_SIZE];

}  // namespace

extern "C" {

void makeerrstr_xml(int ret, char *errstr) { put_name(xml_names, ret, errstr); }
void makeerrstr_trncl(int ret, char *errstr) { put_name(trncl_names, ret, errstr); }
void makeerrstr_trnclstat(int ret, char *errstr) { put_name(trnclstat_names, ret, errstr); }
void makeerrstr_trnclsvstat(int ret, char *errstr) { put_name(trnclsvstat_names, ret, errstr, "Failed"); }
void makeerrstr_apicl(int ret, char *errstr) { put_name(apicl_names, ret, errstr); }
void makeerrstr_shmcm(int ret, char *errstr) { put_name(shmcm_names, ret, errstr); }
void makeerrstr_shmnm(int ret, char *errstr) { put_name(shmnm_names, ret, errstr); }
void makeerrstr_shmrm(int ret, char *errstr) { put_name(shmrm_names, ret, errstr); }
void makeerrstr_shmevt(int ret, char *errstr) { put_name(shmevt_names, ret, errstr); }
// result_record also compares its function pointer with this one to recognise the family, so
// wrapping or replacing it in traceshmosm would lose the special case for 27.
void makeerrstr_shmosm(int ret, char *errstr) { put_name(shmosm_names, ret, errstr); }
void makeerrstr_sem(int ret, char *errstr) { put_name(sem_names, ret, errstr); }

// Two calls in one argument list yield the same pointer and so print the same name twice; copy the
// first result before asking for the second.
char *makestr_svstat(int ret) {
    put_name(svstat_names, ret, svstat_buf);
    return svstat_buf;
}

}  // extern "C"
