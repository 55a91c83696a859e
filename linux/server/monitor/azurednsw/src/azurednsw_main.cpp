// vtqazurednsw: the Azure DNS monitor agent.
//
//   vtqazurednsw --monitor -n <monitor>
//
// Reads the monitor's settings and those of its target Azure DNS resource,
// then asks the zone's name servers, which the resource agent listed in the
// target's home folder ("dnsServers.txt"), for the record set's A record and
// compares the answer with this server's configured address. The exit code
// is the monitor's result; the status text goes into the resource table
// under the type "azurednsw".
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "azuredns.h"
#include "dnsresolver.h"
#include "rsccmn.h"
#include "tracersc.h"
#include "vtqcommon.h"
#include "vtqxml.h"

// Runs one check and exits: main reads the command line, loads the monitor's settings and then its
// target's, builds the query name and hands each listed name server in turn to checkDNSARecord
// until one gives a verdict. One AZUREDNSW_INFO carries all of this from step to step, and the
// order matters because the monitor's name selects its settings, which name the target, whose
// settings give the home folder and the expected address. Once the resource table is attached,
// each return goes through finalize, after a status text has been set for a failure.
#define TR(level, ...) trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// The one-shot frame's hooks: this agent borrows only its wait (ResWait)
// and never starts the frame.
extern "C" int ReadConfig(void) { return 0; }
extern "C" int SetEnv(void) { return 0; }

namespace {

// These values are the process exit codes. kQueryFailed and kDiffers carry the same numbers as
// DNS_RESOLVER_RET_QUERY and DNS_RESOLVER_RET_DIFFER, so main can return the resolver's result
// unchanged.
constexpr int kNoList = 5;
constexpr int kQueryFailed = 11;
constexpr int kDiffers = 12;
constexpr int kInvalid = 189;
// Covers what fails before the check itself: start-up, the command line and reading the
// configuration.
constexpr int kInit = 190;

char kType[] = "azurednsw";
char kLevelPath[] = "/root/azurednsw/log/level";
char kSizePath[] = "/root/azurednsw/log/size";
RSCCMN_OPT kOpt{kType, kLevelPath, kSizePath};

// main keeps it in static storage, so it starts zeroed; an empty rscname therefore means that no
// -n was accepted.
struct AZUREDNSW_INFO {
    char rscname[32];
    char targetname[32];
    unsigned int dnscheck;
    unsigned int port;
    int dnsTimeout;
    AZUREDNS_INFO azurednsInfo;
};

// Result 0 leaves the status text alone. kInvalid has no case of its own and takes the default
// text.
void set_message(int ret) {
    switch (ret) {
    case 0:
        break;
    case kNoList:
        rsccmn_shmrm_sprintf("Failed to get the DNS server data.");
        break;
    case kQueryFailed:
        rsccmn_shmrm_sprintf("Query to the DNS server failed.");
        break;
    case kDiffers:
        rsccmn_shmrm_sprintf(
            "IP address different from the setting is registered in the recordset of the Azure DNS zone.");
        break;
    default:
        rsccmn_shmrm_sprintf("Parameter is invalid.");
        break;
    }
}

// The description has to be written before the detach, and the frame is ended last. rscname may
// still be empty here when the command line was refused.
int finalize(const AZUREDNSW_INFO &info, int ret) {
    rsccmn_shmrm_setdescript(info.rscname, nullptr);
    rsccmn_shmrm_detach();
    rsccmn_term();
    return ret;
}

// Each row pairs a destination and its size with a path whose %s stands for the monitor's name.
// The count passed with the rows must follow the table when a row is added. A failure of the
// lookup is returned as 2.
int azurednsw_xml_get_config(AZUREDNSW_INFO *info) {
    static char p_target[] = "/root/monitor/azurednsw@%s/target";
    static char p_check[] = "/root/monitor/azurednsw@%s/parameters/dnscheck";
    static char p_port[] = "/root/monitor/azurednsw@%s/parameters/port";
    static char p_timeout[] = "/root/monitor/azurednsw@%s/parameters/dnstimeout";
    char *name = info->rscname;
    RSCCMN_GETCONFIG_PARAM rows[] = {
        {info->targetname, sizeof info->targetname, RSCCMN_VTQTYPE_STRING, p_target, name, nullptr, nullptr},
        {&info->dnscheck, 4, RSCCMN_VTQTYPE_INT, p_check, name, nullptr, nullptr},
        {&info->port, 4, RSCCMN_VTQTYPE_INT, p_port, name, nullptr, nullptr},
        {&info->dnsTimeout, 4, RSCCMN_VTQTYPE_INT, p_timeout, name, nullptr, nullptr},
    };
    return rsccmn_xml_get_config(kType, rows, 4) == 0 ? 0 : 2;
}

// Expects azureHomePath to be filled in and buf to be zeroed by the caller. A missing folder, a
// missing file and a read error are traced apart but all return kNoList.
int azurednsw_load_dns_servers(const AZUREDNSW_INFO &info, char *buf, size_t size) {
    const char *home = info.azurednsInfo.azureHomePath;
    struct stat st {};
    if (stat(home, &st) != 0) {
        TR(1, "stat failed. (path=%s, errno=%d)", home, errno);
        return kNoList;
    }
    std::string path = std::string(home) + "/" + AZUREDNS_DNSSERVERS_FILE;
    FILE *fp = std::fopen(path.c_str(), "re");
    if (fp == nullptr) {
        TR(1, "fopen failed. (rscname=%s, errno=%d)", info.targetname, errno);
        return kNoList;
    }
    // Reads at most size - 1 bytes, so the zeroed buffer keeps a final zero byte for strtok_r.
    std::fread(buf, 1, size - 1, fp);
    bool failed = std::ferror(fp) != 0;
    // Saved before fclose, which may change errno.
    int err = errno;
    std::fclose(fp);
    if (failed) {
        TR(1, "fread failed. (rscname=%s, errno=%d)", info.targetname, err);
        return kNoList;
    }
    return 0;
}

// Copies a name only if it fits the 32-byte fields: 31 characters plus the final zero pass, 32 are
// refused. A leading '-' is refused too, so "-n -x" does not take the next option as a name.
bool take_name(const char *value, char *dest) {
    if (value == nullptr || value[0] == '-' || value[0] == '\0') return false;
    size_t n = std::strlen(value);
    if (n >= 32 || xmllib_check_name(value) != 0) return false;
    std::memcpy(dest, value, n + 1);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    static AZUREDNSW_INFO info;  // large: kept off the stack
    if (rsccmn_init(&kOpt) != 0) return kInit;
    rsccmn_shmrm_attach();
    // Four is the least that can work: the program, --monitor, -n and the name.
    if (argc < 4) {
        TR(1, "Invalid option. (argc=%d) [OUT]", argc);
        rsccmn_shmrm_sprintf("Parameter is invalid.");
        return finalize(info, kInit);
    }
    if (strcasecmp(argv[1], "--monitor") != 0) {
        TR(1, "Invalid option. (argv[1]:%s) [OUT]", argv[1]);
        rsccmn_shmrm_sprintf("Parameter is invalid.");
        return finalize(info, kInit);
    }
    // Unknown arguments are traced and skipped, not refused. With -n given twice the last name
    // wins.
    for (int i = 2; i < argc; ++i) {
        if (strcasecmp(argv[i], "-n") != 0) {
            TR(2, "Invalid option. (argv[i]:%s)", argv[i]);
            continue;
        }
        if (!take_name(i + 1 < argc ? argv[i + 1] : nullptr, info.rscname)) {
            TR(1, "Invalid option. (-n ?) [OUT]");
            rsccmn_shmrm_sprintf("Parameter is invalid.");
            return finalize(info, kInit);
        }
        ++i;
    }
    // Reached when there were enough arguments but no -n among them.
    if (info.rscname[0] == '\0') {
        TR(1, "Invalid option. [OUT]");
        rsccmn_shmrm_sprintf("Parameter is invalid.");
        return finalize(info, kInit);
    }
    TR(4, "rsc:%s", info.rscname);
    tracetell(info.rscname);

    int r = azurednsw_xml_get_config(&info);
    if (r != 0) {
        rsccmn_shmrm_sprintf("Failed to get the value from cluster configuration data.");
        TR(1, "azurednsw_xml_get_config(%p) failed. (ret=%d) [OUT]", static_cast<void *>(&info), r);
        return finalize(info, kInit);
    }
    TR(4, "targetname    : %s", info.targetname);
    TR(4, "dnscheck    : %u", info.dnscheck);
    TR(4, "port    : %u", info.port);
    TR(4, "dnsTimeout    : %u", static_cast<unsigned>(info.dnsTimeout));

    AZUREDNS_INFO &target = info.azurednsInfo;
    // The target's name comes from the configuration and becomes part of the home folder path
    // below, so it must pass the same name check as the command line's.
    if (xmllib_check_name(info.targetname) != 0) {
        TR(1, "azuredns_xml_get_config(%p) failed. (ret=%d) [OUT]", static_cast<void *>(&target), 2);
        rsccmn_shmrm_sprintf("Failed to get the value from cluster configuration data.");
        return finalize(info, kInit);
    }
    // Must come before azuredns_xml_get_config, which gets nothing but this structure to tell it
    // which resource to read.
    std::snprintf(target.rscname, sizeof target.rscname, "%s", info.targetname);
    r = azuredns_xml_get_config(&target);
    if (r != 0) {
        if (r == AZUREDNS_RET_CONFIG)
            rsccmn_shmrm_sprintf("Failed to get the value from cluster configuration data.");
        else
            rsccmn_shmrm_sprintf("Internal error.");
        TR(1, "azuredns_xml_get_config(%p) failed. (ret=%d) [OUT]", static_cast<void *>(&target), r);
        return finalize(info, kInit);
    }
    // With the check switched off the monitor succeeds here, but a configuration that cannot be
    // read has already been reported above.
    if (info.dnscheck == 0) {
        TR(4, "(ret=%d) [OUT]", 0);
        return finalize(info, 0);
    }
    int n = std::snprintf(target.azureHomePath, sizeof target.azureHomePath, "%s/%s/%s", rsccmn_get_installpath(),
                          AZUREDNS_HOME_DIR, target.rscname);
    // snprintf returns the length it needed, so a value of the buffer size or more means the path
    // was cut.
    if (n < 0 || static_cast<size_t>(n) >= sizeof target.azureHomePath) {
        TR(1, "home directory path is too long. (length=%d)", n);
        set_message(kNoList);
        return finalize(info, kNoList);
    }
    char servers[AZUREDNS_DNSSERVERS_SIZE] = {};
    r = azurednsw_load_dns_servers(info, servers, sizeof servers);
    if (r != 0) {
        set_message(kNoList);
        TR(1, "dns servers load failed. %d[OUT]", r);
        return finalize(info, kNoList);
    }
    char query[256];
    n = std::snprintf(query, sizeof query, "%s.%s", target.recordSet, target.dnsZone);
    if (n < 0 || static_cast<size_t>(n) >= sizeof query) query[0] = '\0';  // refused by the encoder

    // Stays -1 only if the list holds no word at all, which is reported as a missing list.
    int last = -1;
    char *save = nullptr;
    for (char *word = strtok_r(servers, " \t\r\n", &save); word != nullptr;
         word = strtok_r(nullptr, " \t\r\n", &save)) {
        TR(4, "check dns A record. (server:[%s])", word);
        // The cap keeps the unsigned setting within int range before the cast.
        int retry = target.retry > 1000000u ? 1000000 : static_cast<int>(target.retry);
        last = checkDNSARecord(query, word, static_cast<int>(info.port), retry, target.ipAddress, info.dnsTimeout);
        // An address, right or wrong, settles the check; other results move on to the next server.
        // If none gives an address, the last server's result stands.
        if (last == DNS_RESOLVER_RET_EQUAL || last == DNS_RESOLVER_RET_DIFFER) break;
    }
    if (last == -1) {
        set_message(kNoList);
        TR(1, "get dns server failed. %s[OUT]", servers);
        return finalize(info, kNoList);
    }
    if (last == 0) {
        TR(4, "(ret=%d) [OUT]", 0);
        return finalize(info, 0);
    }
    // Result 1, from a name that does not encode, becomes 189 here.
    int ret = (last == kQueryFailed || last == kDiffers) ? last : kInvalid;
    set_message(ret);
    TR(1, "checkDNSARecord(%p) failed. (ret=%d) [OUT]", static_cast<void *>(&target), last);
    return finalize(info, ret);
}
