// Working frame of a status display: configuration library in counted
// steps, the trace log, the shared-memory tables and their dump.
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clsinfo.h"
#include "cmdlib.h"
#include "statdisp.h"
#include "trace.h"
#include "vtqipc.h"
#include "vtqxml.h"

extern "C" {

// Sets up and takes down the surroundings of a status display and copies its shared-memory tables
// to files. xmlinit and xmlend move _xmlstep up and down, so a start that failed halfway can be
// resumed or undone from the step it reached. tracestart takes the log settings from the library
// that xmlinit starts. shmattach raises the _initshm counters, by which shmdetach knows what to
// release and shmdump which optional tables to write. The name in type selects a policy and the
// log settings, so it must be filled before xmlinit and tracestart.
char type[32];
// Number of completed steps: 0 means nothing is loaded, 5 means all of it is.
int _xmlstep = 0;
// Raised by one for each successful attach; zero means the table must be neither detached nor, for
// the last two, dumped.
int _initshmcm = 0, _initshmnm = 0, _initshmrm = 0, _initshmevt = 0, _initshmosm = 0;

}  // extern "C"

namespace {

// Joined by OR to a failing library code, so callers can tell its origin: code 5 comes back as
// 0x3000005.
constexpr int kXmlFlag = 0x3000000;
// Command codes of the answers.
constexpr int kErrParam = 6;     // ERR_PARAM
constexpr int kErrPath = 7;      // ERR_PATH
constexpr int kErrInternal = 255;  // ERR_INTERNAL
// Has to agree with the case numbers in both xmlinit and xmlend when a step is added.
constexpr int kStepsAll = 5;

int leave(int ret, const char *func) {
    trace(8, __FILE_NAME__, __LINE__, func, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(ret));
    return ret;
}

// One table of the dump: its calls, its accepted "buffer too small" answer
// of the size query and the names its records use.
using DumpFn = int (*)(void *, int *);
using TraceFn = void (*)(int, const char *, int, const char *, const char *, ...);
struct DumpTable {
    const char *func;    // name of the dumper in trace records
    const char *call;    // "shmcm_dump"
    const char *bufarg;  // "*pcmbuf"
    const char *bufname; // "cmbuf"
    const char *ext;     // ".cm"
    DumpFn dump;
    int notenough;
    TraceFn tracer;
    int *counter;        // NULL: always dumped
};

// The single-table functions pick their row by position, so a row inserted in the middle would
// shift them to the wrong table.
const DumpTable kTables[] = {
    {"shmcmdump", "shmcm_dump", "*pcmbuf", "cmbuf", ".cm", shmcm_dump, SHMCM_ERR_NOTENOUGH, traceshmcm, nullptr},
    {"shmnmdump", "shmnm_dump", "*pnmbuf", "nmbuf", ".nm", shmnm_dump, SHMNM_ERR_NOTENOUGH, traceshmnm, nullptr},
    {"shmrmdump", "shmrm_dump", "*prmbuf", "rmbuf", ".rm", shmrm_dump, SHMRM_ERR_NOTENOUGH, traceshmrm, nullptr},
    {"shmevtdump", "shmevt_dump", "*pevtbuf", "evtbuf", ".evt", shmevt_dump, SHMEVT_ERR_NOTENOUGH, traceshmevt,
     &_initshmevt},
    {"shmosmdump", "shmosm_dump", "*posmbuf", "osmbuf", ".osm", shmosm_dump, SHMOSM_ERR_NOTENOUGH, traceshmosm,
     &_initshmosm},
};

// Copies one table into fp: size query, a buffer of that size (handed back
// through pbuf for the caller to free), the copy, one write. A write that
// does not reach the file fails the dump: a short file is no copy.
int dump_table(const DumpTable &t, FILE *fp, char **pbuf) {
    trace(8, __FILE_NAME__, __LINE__, t.func, "<<< ENTER >>>");
    int size = 0;
    // A null buffer asks for the size alone, which is why the "not enough" answer is as good as 0
    // here.
    int ret = t.dump(nullptr, &size);
    t.tracer(ret, __FILE_NAME__, __LINE__, t.func, "%s()", t.call);
    if (ret != 0 && ret != t.notenough) return leave(255, t.func);
    if (size <= 0) {
        trace(1, __FILE_NAME__, __LINE__, t.func, "%s() size error.", t.call);
        return leave(255, t.func);
    }
    *pbuf = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
    if (*pbuf == nullptr) {
        trace(1, __FILE_NAME__, __LINE__, t.func, "malloc(%d:%s) failed.(err:%d)", size, t.bufarg, errno);
        return leave(255, t.func);
    }
    trace(8, __FILE_NAME__, __LINE__, t.func, "malloc(%d:%s) success.", size, t.bufarg);
    std::memset(*pbuf, 0, static_cast<size_t>(size));
    // The second call may change size, so the allocated amount is kept apart. With 4096 bytes
    // allocated, an answer of 5000 is refused before fwrite could read past the block.
    const int capacity = size;
    ret = t.dump(*pbuf, &size);
    t.tracer(ret, __FILE_NAME__, __LINE__, t.func, "%s()", t.call);
    if (ret != 0 || size < 0 || size > capacity) return leave(255, t.func);
    // One item of size bytes makes fwrite return 1 only for a complete write. A size of 0 would
    // return 0, so an empty table skips the write and still succeeds.
    if (size > 0 && std::fwrite(*pbuf, static_cast<size_t>(size), 1, fp) != 1) {
        tracesys(-1, errno, __FILE_NAME__, __LINE__, t.func, "fwrite(%d)", size);
        return leave(255, t.func);
    }
    return leave(0, t.func);
}

// One table into its file below dir.
int dump_file(const DumpTable &t, const std::string &dir) {
    // The parts are joined as directory, slash, name and extension: "/tmp/d" and a _dumpname of
    // "stat" give "/tmp/d/stat.cm".
    const std::string path = dir + "/" + _dumpname + t.ext;
    FILE *fp = std::fopen(path.c_str(), "w");
    if (fp == nullptr) {
        RSTD_TRACE(1, "fopen(%s) failed(err:%d).", path.c_str(), errno);
        return 255;
    }
    char *buf = nullptr;
    int ret = dump_table(t, fp, &buf);
    // fclose comes first in the condition so that the file is closed after a failed dump too. It
    // also flushes buffered data, so a full disk may only show up here.
    if (std::fclose(fp) != 0 && ret == 0) {
        tracesys(-1, errno, __FILE_NAME__, __LINE__, "shmdump", "fclose(%s)", path.c_str());
        ret = 255;
    }
    // dump_table leaves its buffer allocated on success and on late failures alike, so it is
    // released here; it is still null if the failure came before the allocation.
    if (buf != nullptr) {
        std::free(buf);
        RSTD_TRACE(8, "free(%s) success.", t.bufname);
    }
    return ret == 0 ? 0 : 255;
}

int read_int(const char *path, int *value) {
    int v = 0;
    // Size in bytes of v, handed over by address together with it.
    int size = 4;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &size);
    tracexml(ret, __FILE_NAME__, __LINE__, "tracestart", "xmllib_get_value(%s, %d)", path, VTQ_XMLTYPE_INT);
    // The caller's variable changes only after a successful read.
    if (ret == 0) *value = v;
    return ret;
}

}  // namespace

extern "C" {

int xmlinit(void) {
    RSTD_TRACE(8, "<<< ENTER >>>");
    // A finished start has _xmlstep at 5, so calling again does nothing and answers 0.
    if (_xmlstep < 0 || _xmlstep >= kStepsAll) return leave(0, __func__);
    while (_xmlstep < kStepsAll) {
        int ret = 0;
        // The case is the step about to run, one more than those completed: with _xmlstep at 0 the
        // library itself is started, before any policy is loaded.
        switch (_xmlstep + 1) {
        case 1:
            ret = xmllib_init(type);
            tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_init(%s)", type);
            break;
        case 2:
            ret = xmllib_load_policy("all");
            tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_load_policy(%s)", "all");
            break;
        case 3:
            ret = xmllib_load_policy(type);
            tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_load_policy(%s)", type);
            break;
        case 4:
            ret = xmllib_load_policy("forcestop");
            tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_load_policy(%s)", "forcestop");
            break;
        default:
            ret = xmllib_load_config();
            tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_load_config()");
            break;
        }
        // _xmlstep still counts only finished steps. A failure in step 3 leaves it at 2, so xmlend
        // undoes steps 2 and 1, and another xmlinit tries step 3 again.
        if (ret != 0) return leave(ret | kXmlFlag, __func__);
        ++_xmlstep;
    }
    return leave(0, __func__);
}

int xmlend(void) {
    RSTD_TRACE(8, "<<< ENTER >>>");
    int answer = 0;
    // Nothing completed means nothing to undo, and that is not an error.
    if (_xmlstep < 1 || _xmlstep > kStepsAll) return leave(0, __func__);
    while (_xmlstep > 0) {
        int ret = 0;
        // Here the case is the last completed step, so the undo runs in reverse and the library is
        // terminated after everything loaded through it.
        switch (_xmlstep) {
        case 5:
            ret = xmllib_unload_config();
            tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_unload_config()");
            break;
        case 4:
            ret = xmllib_unload_policy("forcestop");
            tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_unload_policy(%s)", "forcestop");
            break;
        case 3:
            ret = xmllib_unload_policy(type);
            tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_unload_policy(%s)", type);
            break;
        case 2:
            ret = xmllib_unload_policy("all");
            tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_unload_policy(%s)", "all");
            break;
        default:
            ret = xmllib_term();
            tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_term()");
            break;
        }
        // A failed step does not stop the teardown: the counter still drops, and the last failure
        // becomes the answer.
        if (ret != 0) answer = ret | kXmlFlag;
        --_xmlstep;
    }
    return leave(answer, __func__);
}

int tracestart(void) {
    RSTD_TRACE(8, "<<< ENTER >>>");
    char path[256];
    int level = 4;
    int size = 1000000;
    std::snprintf(path, sizeof path, "/root/%s/log/level", type);
    // A missing or unreadable setting is no error; the log then opens with level 4, and likewise
    // with size 1000000 below.
    if (read_int(path, &level) != 0) level = 4;
    std::snprintf(path, sizeof path, "/root/%s/log/size", type);
    if (read_int(path, &size) != 0) size = 1000000;
    // The settings have to be read before the log opens; the values in use are then written as its
    // first records.
    traceopen(type, level, size, nullptr);
    RSTD_TRACE(8, "<< config >>");
    RSTD_TRACE(8, "loglevel: %d", level);
    RSTD_TRACE(8, "logsize : %d", size);
    return leave(0, __func__);
}

int shmattach(void) {
    RSTD_TRACE(8, "<<< ENTER >>>");
    int ret = shmcm_attach();
    traceshmcm(ret, __FILE_NAME__, __LINE__, __func__, "shmcm_attach()");
    // Counters raised before a failure stay raised, so the caller can run shmdetach to release the
    // tables already attached.
    if (ret != 0) return leave(255, __func__);
    ++_initshmcm;
    ret = shmnm_attach();
    traceshmnm(ret, __FILE_NAME__, __LINE__, __func__, "shmnm_attach()");
    if (ret != 0) return leave(255, __func__);
    ++_initshmnm;
    ret = shmrm_attach();
    traceshmrm(ret, __FILE_NAME__, __LINE__, __func__, "shmrm_attach()");
    if (ret != 0) return leave(255, __func__);
    ++_initshmrm;
    // The event and osm tables are optional: absent ones stay unattached.
    ret = shmevt_attach();
    traceshmevt(ret, __FILE_NAME__, __LINE__, __func__, "shmevt_attach()");
    // Three outcomes: success counts the table, the two tolerated codes leave the counter at 0 and
    // go on, and any other code fails the whole attach.
    if (ret == 0)
        ++_initshmevt;
    else if (ret != SHMEVT_ERR_NOTENOUGH && ret != SHMEVT_ERR_SHMGET)
        return leave(255, __func__);
    ret = shmosm_attach();
    traceshmosm(ret, __FILE_NAME__, __LINE__, __func__, "shmosm_attach()");
    // Same scheme as for the event table, but with a single tolerated code.
    if (ret == 0)
        ++_initshmosm;
    else if (ret != SHMOSM_ERR_SHMNOENT)
        return leave(255, __func__);
    return leave(0, __func__);
}

void shmdetach(void) {
    RSTD_TRACE(8, "<<< ENTER >>>");
    // Detach results are only traced, so one failure does not keep the following tables from being
    // detached.
    if (_initshmcm != 0) traceshmcm(shmcm_detach(), __FILE_NAME__, __LINE__, __func__, "shmcm_detach()");
    if (_initshmnm != 0) traceshmnm(shmnm_detach(), __FILE_NAME__, __LINE__, __func__, "shmnm_detach()");
    if (_initshmrm != 0) traceshmrm(shmrm_detach(), __FILE_NAME__, __LINE__, __func__, "shmrm_detach()");
    if (_initshmevt != 0) traceshmevt(shmevt_detach(), __FILE_NAME__, __LINE__, __func__, "shmevt_detach()");
    if (_initshmosm != 0) traceshmosm(shmosm_detach(), __FILE_NAME__, __LINE__, __func__, "shmosm_detach()");
    RSTD_TRACE(8, "<<< EXIT >>>");
}

// In these five wrappers the caller frees the buffer, after a failure too. It should start as
// null, because an early failure leaves it unset.
int shmcmdump(FILE *fp, char **pcmbuf) { return dump_table(kTables[0], fp, pcmbuf); }
int shmnmdump(FILE *fp, char **pnmbuf) { return dump_table(kTables[1], fp, pnmbuf); }
int shmrmdump(FILE *fp, char **prmbuf) { return dump_table(kTables[2], fp, prmbuf); }
int shmevtdump(FILE *fp, char **pevtbuf) { return dump_table(kTables[3], fp, pevtbuf); }
int shmosmdump(FILE *fp, char **posmbuf) { return dump_table(kTables[4], fp, posmbuf); }

int shmdump(PVTQ_STAT_OPTION pstatopt) {
    RSTD_TRACE(8, "<<< ENTER >>>");
    if (pstatopt == nullptr) return leave(kErrParam, __func__);
    std::string dir;
    if (pstatopt->dirpath[0] != '\0') {
        // Forces an end inside the array, so the string uses below cannot run past it.
        pstatopt->dirpath[sizeof pstatopt->dirpath - 1] = '\0';
        // Only absolute paths are taken: "logs" is answered with 7, "/logs" goes on.
        if (pstatopt->dirpath[0] != '/') {
            RSTD_TRACE(1, "dirpath=%s is invalid.", pstatopt->dirpath);
            return leave(kErrPath, __func__);
        }
        if (vtqmkdir(pstatopt->dirpath) != 0) {
            RSTD_TRACE(1, "dirpath=%s make failed.", pstatopt->dirpath);
            return leave(kErrInternal, __func__);
        }
        dir = pstatopt->dirpath;
    } else {
        // The two parts are joined without a slash, so one of them has to bring it. Unlike a given
        // path, this directory is not created here.
        dir = std::string(_ipath) + _dumppath;
    }
    for (const auto &t : kTables) {
        if (t.counter != nullptr && *t.counter == 0) continue;  // not attached: no file
        // The first failure ends the dump; files written before it stay on disk.
        if (dump_file(t, dir) != 0) return leave(kErrInternal, __func__);
    }
    return leave(0, __func__);
}

}  // extern "C"
