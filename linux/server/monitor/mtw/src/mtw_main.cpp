// vtqmtw: the multi-target agent. Reads the state of each member monitor of
// its list from the resource table, counts members in error and members that
// are not monitoring, and gives one verdict: 0 normal, 199 caution, 5 error.
// It writes only its status text to the resource table.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mon_skel.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

// Runs one check from start to exit, with no loop. The configuration step sizes and fills a heap
// array of members and the thresholds, a second step stores a status in each member, and a third
// turns the statuses into a count and raises one of two global flags. The exit code comes from
// those flags, while the count goes into the status text. Setup can stop at several points with
// its own code, so the cleanup and the write of the text sit in main(), which runs them whichever
// way the check ended.
#define MTW_NAME_SIZE 32
#define MTW_STAT_ONLINE 1
#define MTW_STAT_ONLINE_FAILURE 257

// The agent's own settings.
typedef struct _MTW_MYINFO {
    char rscname[MON_RSCNAME_SIZE];
    unsigned int num;
    int seterr;
    int errnum;
    int caunum;
    int offflag;
    int alloffflag;
} MTW_MYINFO;
static_assert(offsetof(MTW_MYINFO, rscname) == 0, "the monitor name comes first");

// One member monitor.
typedef struct _MTW_INFO {
    char member[MTW_NAME_SIZE];
    char type[MTW_NAME_SIZE];
    int status;
} MTW_INFO;

// Raised by mtw_status_determ() and read by run() to choose the exit code. A single call raises at
// most one of the two, because each increment is followed by a return.
int _mtwerrflag = 0;
int _mtwcauflag = 0;

namespace {

const MON_SPEC kSpec = {"mtw", 3, 3, 3, LOG_LEVEL_WARN, 0};
MON_STATE g_mon;

#define LOG(level, ...) MON_LOG(&g_mon, (level), __VA_ARGS__)

}  // namespace

// ---------------------------------------------------------------- module wrappers
int mtw_xml_init() { return mon_xml_init(&g_mon); }
int mtw_xml_term() { return mon_xml_term(&g_mon); }
int mtw_log_init() { return mon_log_init(&g_mon); }
int mtw_log_term() { return mon_log_term(&g_mon); }
int mtw_shmrm_attach() { return mon_shmrm_attach(&g_mon); }
int mtw_shmrm_detach() { return mon_shmrm_detach(&g_mon); }
int mtw_shmcm_attach() { return mon_shmcm_attach(&g_mon); }
int mtw_shmcm_detach() { return mon_shmcm_detach(&g_mon); }
int mtw_shmrm_setdescript(const char *name) { return mon_shmrm_setdescript(&g_mon, name); }

// ---------------------------------------------------------------- configuration

namespace {

// A 4-byte integer key; the default (with a warning) when it cannot be read.
int int_or(const std::string &path, int def) {
    // The default covers a failed read only; a value that was read is returned as it is, so
    // callers check the range themselves.
    int v = 0, size = sizeof(v);
    int ret = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_INT, &v, &size);
    if (ret != 0) {
        LOG(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed. (ret=%d)", path.c_str(), ret);
        return def;
    }
    return v;
}

// A failure of the reader: the text carries the library's result.
int failed(int libret, int code) {
    mon_set_internal(&g_mon, libret);
    return code;
}

// The member list and the thresholds, with policy "mtw" loaded.
int read_mtw(MTW_INFO **pmem, MTW_MYINFO *my) {
    const std::string mon = std::string("/root/monitor/mtw@") + my->rscname + "/parameters";
    const std::string list = mon + "/list";
    int size = 0;
    // Called without a buffer to learn the size needed, so "not enough size" is the expected
    // answer here and anything else, 0 included, is a failure.
    int ret = xmllib_enum_value(list.c_str(), nullptr, &size);
    if (ret != VTQ_XMLERR_NOTENOUGH_SIZE) {
        LOG(LOG_LEVEL_ERR, "xmllib_enum_value(%s) failed. (ret=%d)", list.c_str(), ret);
        return failed(ret, 3);
    }
    if (size <= 0) {
        LOG(LOG_LEVEL_ERR, "size is null.");
        return failed(ret, 3);
    }
    // The names come back as slots of fixed width, so the byte size divided by the slot width is
    // the number of members.
    my->num = static_cast<unsigned int>(size / VTQ_XML_ENUM_SLOT);
    char *names = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (names == nullptr) {
        LOG(LOG_LEVEL_ERR, "malloc() failed. (errno=%d)", errno);
        return failed(ret, 3);
    }
    // Releases the name buffer on each return below, the failing ones included.
    struct Free {
        char *p;
        ~Free() { free(p); }
    } free_names{names};
    ret = xmllib_enum_value(list.c_str(), names, &size);
    if (ret != 0) {
        LOG(LOG_LEVEL_ERR, "xmllib_enum_value(%s) failed. (ret=%d)", list.c_str(), ret);
        return failed(ret, 3);
    }
    // Zeroed, and handed to the caller before the entries are filled. A failure further down
    // therefore still leaves the caller an array to free, and main() takes its presence as the
    // sign that the status text may be written.
    MTW_INFO *mem = static_cast<MTW_INFO *>(calloc(my->num, sizeof(MTW_INFO)));
    if (mem == nullptr) {
        LOG(LOG_LEVEL_ERR, "malloc() failed. (errno=%d)", errno);
        return failed(ret, 3);
    }
    *pmem = mem;
    for (unsigned int i = 0; i < my->num; ++i) {
        char entry[VTQ_XML_ENUM_SLOT];
        memcpy(entry, names + static_cast<size_t>(i) * VTQ_XML_ENUM_SLOT, VTQ_XML_ENUM_SLOT);
        // Ends the name inside its slot, since it is used as a C string from here on.
        entry[VTQ_XML_ENUM_SLOT - 1] = '\0';
        const std::string base = list + "@" + entry;
        struct {
            const char *key;
            char *buf;
            const char *label;
        } fields[] = {{"/member", mem[i].member, "member"}, {"/type", mem[i].type, "type"}};
        for (auto &f : fields) {
            const std::string path = base + f.key;
            int n = MTW_NAME_SIZE;
            // The entry name becomes part of the key's path, so the value is read only when the
            // name passes the check; either failure ends the whole configuration.
            ret = xmllib_check_name(entry);
            if (ret == 0) ret = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_STRING, f.buf, &n);
            if (ret != 0) {
                LOG(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed. (ret=%d)", path.c_str(), ret);
                return failed(ret, 3);
            }
            LOG(LOG_LEVEL_DETAIL, "%s%u : %s.", f.label, i + 1, f.buf);
        }
    }
    my->seterr = int_or(mon + "/info/seterr", 0);
    // With seterr 0 the threshold is the member count, so all members must be in error, and errnum
    // is not read at all.
    my->errnum = my->seterr != 0 ? int_or(mon + "/info/errnum", 64) : static_cast<int>(my->num);
    // The cast makes a negative value very large, so it is capped like one that is too high: with
    // 3 members both 5 and -1 become 3.
    if (static_cast<unsigned int>(my->errnum) > my->num) my->errnum = static_cast<int>(my->num);
    my->caunum = int_or(mon + "/info/caunum", 0);
    if (static_cast<unsigned int>(my->caunum) > my->num) my->caunum = static_cast<int>(my->num);
    // These two keys have no monitor name in their path, so they apply to all monitors of this
    // type.
    my->offflag = int_or("/root/monitor/mtw/parameters/info/offflag", 1);
    my->alloffflag = int_or("/root/monitor/mtw/parameters/info/alloffflag", 0);
    return 0;
}

}  // namespace

int mtw_xml_get_config(MTW_INFO **pmem, MTW_MYINFO *my) {
    LOG(LOG_LEVEL_DETAIL, "mtw_xml_get_config  ENTRY...");
    int ret = xmllib_load_policy("mtw");
    if (ret != 0) {
        LOG(LOG_LEVEL_ERR, "xmllib_load_policy(%s) failed. (ret=%d)", "mtw", ret);
        return failed(ret, 3);
    }
    // The result is kept until the policy is unloaded, so that success and failure both release
    // it.
    int code = read_mtw(pmem, my);
    xmllib_unload_policy("mtw");
    if (code != 0) return code;

    ret = xmllib_load_policy("all");
    if (ret != 0) {
        LOG(LOG_LEVEL_ERR, "xmllib_load_policy(%s) failed. (ret=%d)", "all", ret);
        return failed(ret, 3);
    }
    int size = sizeof(g_mon.inspath);
    // Read under its own policy after the members. A failure gives 6 instead of 3, and by then the
    // member array exists.
    ret = xmllib_get_value("/root/all/path", VTQ_XMLTYPE_STRING, g_mon.inspath, &size);
    xmllib_unload_policy("all");
    if (ret != 0) {
        LOG(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed. (ret=%d)", "/root/all/path", ret);
        return failed(ret, 6);
    }
    LOG(LOG_LEVEL_DETAIL, "inspath:%s", g_mon.inspath);
    LOG(LOG_LEVEL_INFO, "num:%u", my->num);
    for (unsigned int i = 0; i < my->num; ++i) {
        LOG(LOG_LEVEL_DETAIL, "mem%u:%s", i + 1, (*pmem)[i].member);
        LOG(LOG_LEVEL_DETAIL, "type:%s", (*pmem)[i].type);
    }
    return 0;
}

// ---------------------------------------------------------------- verdict

int mtw_status_get(MTW_INFO *mem, MTW_MYINFO *my) {
    for (unsigned int i = 0; i < my->num; ++i) {
        int ret = shmrm_getmonstat(mem[i].type, mem[i].member, &mem[i].status);
        if (ret != 0) {
            LOG(LOG_LEVEL_ERR, "shmrm_getmonstat failed. (ret=%d)", ret);
            // A member whose state can't be read is counted as one in error, and the loop goes on
            // to the others.
            mem[i].status = MTW_STAT_ONLINE_FAILURE;
        } else {
            LOG(LOG_LEVEL_DETAIL, "%s:stat=%#x", mem[i].member, static_cast<unsigned int>(mem[i].status));
        }
    }
    LOG(LOG_LEVEL_DETAIL, "mtw_status_get OK");
    return 0;
}

// Returns the number behind the verdict and raises the flag that goes with it. The order of the
// tests matters: all off is decided first, then error, then caution. With 3 members off, offflag 1
// and errnum 3, err is 3 and would reach the error threshold, but alloffflag 0 has already
// returned 0.
int mtw_status_determ(MTW_INFO *mem, MTW_MYINFO *my) {
    int err = 0;
    unsigned int off = 0;
    for (unsigned int i = 0; i < my->num; ++i) {
        if (mem[i].status == MTW_STAT_ONLINE_FAILURE) {
            LOG(LOG_LEVEL_ERR, "e(%s)", mem[i].member);
            ++err;
        } else if (mem[i].status == MTW_STAT_ONLINE) {
            LOG(LOG_LEVEL_DETAIL, "n(%s)", mem[i].member);
        } else {
            // Any status other than online or online failure lands here. It adds to the error
            // count only when offflag is set.
            ++off;
            if (my->offflag != 0) ++err;
        }
    }
    if (off == my->num) {
        if (my->alloffflag == 0) {
            LOG(LOG_LEVEL_INFO, "all:off");
            return 0;
        }
        LOG(LOG_LEVEL_ERR, "all:off");
        ++_mtwerrflag;
        return static_cast<int>(my->num);
    }
    if (err >= my->errnum) {
        LOG(LOG_LEVEL_INFO, "e(%d/%u)", err, my->num);
        ++_mtwerrflag;
        return err;
    }
    // 0 switches caution off; without that test err >= 0 would hold for a healthy list too.
    if (my->caunum != 0 && err >= my->caunum) {
        LOG(LOG_LEVEL_INFO, "c(%d/%u)", err, my->num);
        ++_mtwcauflag;
        return err;
    }
    LOG(LOG_LEVEL_INFO, "normal");
    return 0;
}

// ---------------------------------------------------------------- main

namespace {

int run(int argc, char **argv, MTW_MYINFO *my, MTW_INFO **pmem) {
    if (mtw_xml_init() != 0) return 3;
    if (mtw_log_init() != 0) return 3;
    mtw_shmrm_attach();
    mtw_shmcm_attach();
    // Checked after the log is open, so that the refusal can be logged, and before the options and
    // the configuration are read.
    uid_t uid = geteuid();
    if (uid != 0) {
        LOG(LOG_LEVEL_ERR, "Not root. (uid=%d)", static_cast<int>(uid));
        mon_set_text(&g_mon, "%s", "User was not superuser.");
        return 2;
    }
    LOG(LOG_LEVEL_DETAIL, "user: root");
    if (mon_scan_options(&g_mon, argc, argv, my->rscname, MON_OPT_SPACED | MON_OPT_NAME_OPTIONAL) != 0) {
        mon_set_text(&g_mon, "%s", "Option was invalid.");
        return 1;
    }
    LOG(LOG_LEVEL_INFO, "rsc:%s", my->rscname);
    int ret = mtw_xml_get_config(pmem, my);
    if (ret != 0) {
        LOG(LOG_LEVEL_ERR, "mtw_xml_get_config() failed. (ret=%d)", ret);
        return ret;
    }
    // The settings are in memory now. The call in main() serves the returns above.
    mtw_xml_term();
    mtw_status_get(*pmem, my);
    LOG(LOG_LEVEL_DETAIL, "mtw_status_get() succeeded.");
    int count = mtw_status_determ(*pmem, my);
    if (count != 0) mon_set_text(&g_mon, "The status of resources is error.(%d/%u)", count, my->num);
    // The flags take precedence over the count, which would otherwise become the exit code; when
    // neither is raised the count is 0.
    if (_mtwerrflag != 0) return 5;
    if (_mtwcauflag != 0) return 199;
    return count;
}

}  // namespace

int main(int argc, char **argv) {
    // Must come first: the module calls and LOG all work through g_mon.
    g_mon.spec = &kSpec;
    MTW_MYINFO my;
    memset(&my, 0, sizeof(my));
    MTW_INFO *members = nullptr;
    int ret = run(argc, argv, &my, &members);
    // Without a member array the run failed before or while reading the list, and the text already
    // in the table is left alone. The write has to come before the table is detached.
    if (members != nullptr && my.rscname[0] != '\0') mtw_shmrm_setdescript(my.rscname);
    free(members);
    LOG(LOG_LEVEL_INFO, "ret(%d)", ret);
    mtw_shmcm_detach();
    mtw_shmrm_detach();
    mtw_xml_term();
    // Last, so that the log stays open while the other modules are closed.
    mtw_log_term();
    return ret;
}
