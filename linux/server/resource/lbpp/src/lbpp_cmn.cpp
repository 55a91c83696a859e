// Probe-port settings reader and the shared record's access (lbpp_cmn.h).
#include "lbpp_cmn.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "rsccmn.h"
#include "tracersc.h"
#include "vtqipc.h"
#include "vtqxml.h"

// Turns a resource's settings into an LBPP_INFO and moves the 16-byte record in and out of the
// resource table. The command-line names come first, because both the settings and the record are
// looked up by the resource name. Failures come back as return codes, and the settings reader also
// sets a status text for its own argument checks.
#define TR(level, ...) trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

extern "C" {

int lbpp_xml_get_config(LBPP_INFO *plbppinfo, const char *rscname) {
    TR(8, "lbpp_xml_get_config()  ENTRY...");
    if (plbppinfo == nullptr) {
        TR(1, "Invalid plbppinfo.");
        rsccmn_shmrm_sprintf("Internal error. (status=%d)", RSCCMN_ERR);
        return RSCCMN_ERR;
    }
    if (rscname == nullptr) {
        TR(1, "Invalid rscname.");
        rsccmn_shmrm_sprintf("Internal error. (status=%d)", RSCCMN_ERR);
        return RSCCMN_ERR;
    }
    static char p_act[] = "/root/resource/lbpp/act/timeout";
    static char p_deact[] = "/root/resource/lbpp/deact/timeout";
    static char p_port[] = "/root/resource/lbpp@%s/parameters/port";
    static char p_timeout[] = "/root/resource/lbpp@%s/parameters/timeout";
    static char p_backlog[] = "/root/resource/lbpp@%s/parameters/backlog";
    char name[LBPP_NAME_SIZE];
    std::snprintf(name, sizeof name, "%s", rscname);
    int dflt_backlog = 20;
    // The two action timeouts have no name column because their paths belong to the type, so all
    // lbpp resources share them. The other three paths take the resource name for their "%s". Only
    // backlog points to a default.
    RSCCMN_GETCONFIG_PARAM rows[] = {
        {&plbppinfo->act_timeout, sizeof(int), RSCCMN_VTQTYPE_INT, p_act, nullptr, nullptr, nullptr},
        {&plbppinfo->deact_timeout, sizeof(int), RSCCMN_VTQTYPE_INT, p_deact, nullptr, nullptr, nullptr},
        {plbppinfo->port, sizeof plbppinfo->port, RSCCMN_VTQTYPE_STRING, p_port, name, nullptr, nullptr},
        {&plbppinfo->timeout, sizeof(int), RSCCMN_VTQTYPE_INT, p_timeout, name, nullptr, nullptr},
        {&plbppinfo->backlog, sizeof(int), RSCCMN_VTQTYPE_INT, p_backlog, name, &dflt_backlog, nullptr},
    };
    static char type[] = LBPP_TYPE;
    return rsccmn_xml_get_config(type, rows, static_cast<int>(sizeof rows / sizeof rows[0]));
}

int lbpp_shm_read(const char *rscname, LBPP_SHM_INFO *rec) {
    unsigned char buf[sizeof(LBPP_SHM_INFO)];
    int size = sizeof buf;
    int ret = shmrm_getrscfree(nullptr, LBPP_TYPE, rscname, buf, &size);
    if (ret != 0) return ret;
    // A record of another length is refused before the copy, so rec keeps what the caller put
    // there on either failure.
    if (size != static_cast<int>(sizeof buf)) return SHMRM_ERR_NOTENOUGH;
    std::memcpy(rec, buf, sizeof *rec);
    return 0;
}

int lbpp_shm_write(const char *rscname, clock_t tick, pid_t pid, int listen_timeout) {
    LBPP_SHM_INFO rec{};
    rec.last_modified = tick;
    rec.pid = pid;
    rec.listen_timeout = listen_timeout;
    return shmrm_setrscfree(nullptr, LBPP_TYPE, rscname, &rec, sizeof rec);
}

int lbpp_take_name(const char *value, char *dest) {
    if (value == nullptr || value[0] == '-' || dest == nullptr) return 0;
    size_t n = std::strlen(value);
    // The terminator must fit too: 31 characters are accepted and copied as 32 bytes, while 32 are
    // refused. On refusal dest stays untouched.
    if (n == 0 || n >= LBPP_NAME_SIZE) return 0;
    if (xmllib_check_name(value) != 0) return 0;
    std::memcpy(dest, value, n + 1);
    return 1;
}

int lbpp_read_names(int argc, char **argv, int first, LBPP_INFO *info) {
    for (int i = first; i < argc; ++i) {
        if (strcasecmp(argv[i], "-r") == 0) {
            // An option at the end of the line passes null and is refused. So is "-r -g grp1",
            // where the next option would otherwise be taken as the resource name.
            if (!lbpp_take_name(i + 1 < argc ? argv[i + 1] : nullptr, info->rscname)) {
                TR(1, "Invalid option. (-r ?)");
                return 1;
            }
            ++i;
        } else if (strcasecmp(argv[i], "-g") == 0) {
            if (!lbpp_take_name(i + 1 < argc ? argv[i + 1] : nullptr, info->grpname)) {
                TR(1, "Invalid option. (-g ?)");
                return 1;
            }
            ++i;
        } else {
            TR(2, "Invalid option. (argv[i] : %s)", argv[i]);
        }
    }
    // This test relies on the caller handing in zeroed names, since an option that was not given
    // leaves its field as it was.
    if (info->rscname[0] == '\0' || info->grpname[0] == '\0') {
        TR(1, "Invalid option.");
        return 1;
    }
    return 0;
}

void lbpp_listener_cmdline(const char *installpath, const char *rscname, const char *grpname, char *buf,
                           size_t size) {
    // The words and their order must match the argument vector in start_listener, or the agent
    // will not recognise its own listener.
    std::snprintf(buf, size, "%s/bin/%s %s %s %s %s", installpath, LBPP_LISTENER, "-r", rscname, "-g", grpname);
}

}  // extern "C"
