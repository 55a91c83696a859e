// Module-wide settings of the cluster-map module and the locale's codeset.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "clsinfo.h"
#include "trace.h"
#include "vtqxml.h"

extern "C" {

// Loads the module's global settings from the XML configuration and works out the codeset of the
// process locale. getinfo clears the text buffers, reads the dummy switch, the install path and
// the charset, and then the table maxima, stopping at the first required value it cannot read. The
// maxima size and bound the tables in statconf.cpp, so getinfo has to run before those are
// allocated.
int dummyconf = 0;
char _ipath[1024];
char _charset[32];
int _ch = 0;
int srvmaxnum = 0, svgmaxnum = 0, grpmaxnum = 0, rscmaxnum = 0, monmaxnum = 0, hbrmaxnum = 0, nprmaxnum = 0;
char _dumppath[1024];
char _dumpname[1024];

}  // extern "C"

namespace {

// Writes *value only on success, so a failed read leaves the earlier setting in place.
int get_int(const char *path, int *value) {
    int sz = 4;
    int v = 0;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &sz);
    tracexml(ret, __FILE_NAME__, __LINE__, "getinfo", "xmllib_get_value(%s, %d)", path, VTQ_XMLTYPE_INT);
    if (ret == 0) *value = v;
    return ret;
}

int get_text(const char *path, char *buf, int size) {
    int sz = size;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_STRING, buf, &sz);
    tracexml(ret, __FILE_NAME__, __LINE__, "getinfo", "xmllib_get_value(%s, %d)", path, VTQ_XMLTYPE_STRING);
    return ret;
}

int leave(int ret) {
    RSTD_TRACE(8, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(ret));
    return ret;
}

}  // namespace

extern "C" {

const char *getenc(void) {
    static char enc[64];
    // The empty locale name applies the environment's setting to the whole process, not just to
    // this query.
    const char *name = std::setlocale(LC_CTYPE, "");
    if (name == nullptr || *name == '\0') return "UTF-8";
    if (strcasecmp(name, "ja") == 0) return "EUC-JP";
    const char *dot = std::strchr(name, '.');
    if (dot == nullptr) return "UTF-8";
    // "ja_JP.eucJP" gives "eucJP", while "C" has no dot and ended above as UTF-8. The buffer is
    // static, so the next such call overwrites the result.
    std::snprintf(enc, sizeof enc, "%s", dot + 1);
    return enc;
}

int getinfo(void) {
    RSTD_TRACE(8, "<<< ENTER >>>");
    std::memset(_ipath, 0, sizeof _ipath);
    std::memset(_charset, 0, sizeof _charset);
    std::memset(_dumppath, 0, sizeof _dumppath);
    std::memset(_dumpname, 0, sizeof _dumpname);

    int dummy = 0;
    if (get_int("/root/dummyconf", &dummy) != 0) dummy = 0;
    dummyconf = dummy;
    RSTD_TRACE(8, "dummyconf : %d", dummyconf);
    // In this mode the paths and charset stay empty and the maxima keep their former values.
    if (dummyconf != 0) return leave(145);

    int ret = get_text("/root/all/path", _ipath, sizeof _ipath);
    if (ret != 0) return leave(ret | 0x3000000);
    RSTD_TRACE(8, "inspath : %s", _ipath);

    // A missing charset is no error. For the two names tested below, the configured text is
    // replaced by the locale's codeset; other names stay as configured.
    if (get_text("/root/all/charset", _charset, sizeof _charset) != 0) {
        std::snprintf(_charset, sizeof _charset, "ASCII");
        _ch = 0;
    } else if (strcasecmp(_charset, "EUC-JP") == 0) {
        _ch = 1;
        // At most 31 characters plus the terminator fit the 32-byte buffer.
        std::snprintf(_charset, sizeof _charset, "%.31s", getenc());
    } else if (strcasecmp(_charset, "GB2312") == 0) {
        _ch = 2;
        std::snprintf(_charset, sizeof _charset, "%.31s", getenc());
    } else {
        _ch = 0;
    }
    RSTD_TRACE(8, "charset : %s", _charset);

    struct Num {
        const char *path;
        int *value;
        const char *label;
    };
    const Num nums[] = {
        {"/root/all/num/server", &srvmaxnum, "srvmax  : %d"},
        {"/root/all/num/servergroup", &svgmaxnum, "svgmax  : %d"},
        {"/root/all/num/group", &grpmaxnum, "grpmax  : %d"},
        {"/root/all/num/resource", &rscmaxnum, "rscmax  : %d"},
        {"/root/all/num/monitor", &monmaxnum, "monmax  : %d"},
        {"/root/all/num/hbr", &hbrmaxnum, "hbrmax  : %d"},
        {"/root/all/num/npr", &nprmaxnum, "nprmax  : %d"},
    };
    for (const auto &n : nums) {
        ret = get_int(n.path, n.value);
        if (ret != 0) return leave(ret | 0x3000000);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        RSTD_TRACE(8, n.label, *n.value);
#pragma GCC diagnostic pop
    }
    return leave(0);
}

}  // extern "C"
