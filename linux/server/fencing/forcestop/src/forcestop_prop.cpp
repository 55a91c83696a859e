// Settings of one forced stop: the general settings, the method's settings,
// the time budget, the cloud mode word, the Redfish attempt, the fencing
// scripts' environment block and the per-mode telemetry folder.
#include <errno.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vtq_secret.h"
#include "cs_dir.h"
#include "ecap.h"
#include "forcestop.h"
#include "rc_blk.h"
#include "vtq_proc.h"
#include "vtqmci.h"
#include "vtqredfish.h"
#include "vtqxml.h"

// An unreadable key also leaves this at 1, so it takes a readable 0 to turn it off.
int forcestop_ecap_use = 1;

namespace {

std::string keyf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Builds a key path. A key that does not fit becomes an empty string instead of a cut one, which
// could name another setting; get_str() and get_int() turn the empty key into
// VTQ_XMLERR_INVALID_PATH.
std::string keyf(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf() counts without the closing NUL, so 1023 characters still fit and 1024 are
    // already too many.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::string();  // refused by the library
    return buf;
}

// A name from the command line, the host or the configuration that becomes
// a step of a key path: checked first, so that it cannot walk elsewhere.
bool plain_name(const char *name) { return name != nullptr && xmllib_check_name(name) == VTQ_XMLERR_SUCCESS; }

// Returns the library's code, which callers compare with 0. An empty value counts as success, so a
// caller that needs a value must test the first character itself. The log gets the key and the
// code but not the value, because read_password() reads through here too.
int get_str(const std::string &key, char *buf, int size) {
    int sz = size;
    int ret = key.empty() ? VTQ_XMLERR_INVALID_PATH : xmllib_get_value(key.c_str(), VTQ_XMLTYPE_STRING, buf, &sz);
    if (ret != VTQ_XMLERR_SUCCESS) FST_TRACE(1, "xmllib_get_value(%s) failed(%#x).", key.c_str(), ret);
    return ret;
}

// Callers with a default assign it again after a failure, so they do not depend on what a failed
// read leaves in the value.
int get_int(const std::string &key, int *value) {
    int sz = sizeof *value;
    int ret = key.empty() ? VTQ_XMLERR_INVALID_PATH : xmllib_get_value(key.c_str(), VTQ_XMLTYPE_INT, value, &sz);
    if (ret != VTQ_XMLERR_SUCCESS) FST_TRACE(1, "xmllib_get_value(%s) failed(%#x).", key.c_str(), ret);
    return ret;
}

// The install path and a configured script path as one shell word: single
// quotes keep a '$', a backquote or a blank in either from being expanded
// or split by the shell.
int quoted_path(const std::string &path, char *out, size_t size) {
    std::string q = vtq::proc::shell_quote(path);
    // Measured after quoting, because the quotes take room too. A path that is too long is
    // refused, not cut: a cut one would lose its closing quote and change how the shell reads the
    // rest of the command.
    if (q.size() >= size) {
        FST_TRACE(1, "script path too long. (%zu)", q.size());
        return 1;
    }
    std::memcpy(out, q.c_str(), q.size() + 1);
    return 0;
}

// Reads a stored password and turns it into plain text into `out` (257
// bytes). The stored form is longer than the plain one, so it is read into
// a buffer of its own size.
int read_password(const std::string &key, char *out, bool *empty) {
    char stored[MCI_STORED_MAX] = {0};
    *empty = false;
    // The results are 20 for an unreadable key, 1 for a password that cannot be unpacked and 0
    // otherwise. With 0 the caller must still look at *empty: when it is true, nothing was written
    // to the output.
    int ret = get_str(key, stored, sizeof stored);
    if (ret != VTQ_XMLERR_SUCCESS) {
        // The length is fixed here, so the caller's buffer must have the 257 bytes that the
        // password fields of the settings record have.
        std::memset(out, 0, 257);
        return 20;
    }
    if (stored[0] == '\0') {
        *empty = true;
        return 0;
    }
    std::string open_to_others = vtq::cluster_config_warning();
    // A warning alone: the password is still unpacked and used.
    if (!open_to_others.empty()) FST_TRACE(2, "%s", open_to_others.c_str());
    int mret = mci_unpack_pwd(stored, out, 257);
    // Wiped before the result is looked at, so that success and failure both pass here.
    // explicit_bzero() is used because a plain memset() on a buffer that is not read again may be
    // optimized away.
    explicit_bzero(stored, sizeof stored);
    if (mret != MCI_SUCCESS) {
        FST_TRACE(2, "mci_unpack_pwd failed. (err=%d)", mret);
        std::memset(out, 0, 257);
        return 1;
    }
    return 0;
}

// Turns the null pointer of an uninitialized module into an empty string, since callers join the
// result to a std::string or print it with %s, and neither may be given null.
const char *installpath() {
    const char *p = forcestopcmn_get_installpath();
    return p != nullptr ? p : "";
}

}  // namespace

// Must run before get_prop_forcestop(), which chooses the reader by the type set here and whose
// readers use the action. The fork retry values come first, so they are in place even when a later
// key makes this return 20.
extern "C" int forcestop_get_defprop(PFORCESTOP_INFO pinfo) {
    int interval = 1000;
    int retry = 10;
    if (get_int("/root/forcestop/nomem/interval", &interval) != 0) interval = 1000;
    if (get_int("/root/forcestop/nomem/retry", &retry) != 0) retry = 10;
    forcestop_set_nomem(retry, interval);
    if (get_str("/root/forcestop/env", pinfo->type, sizeof pinfo->type) != 0) return 20;
    // The type becomes a step of many later key paths, so it is checked here, before the first of
    // them is built.
    if (!plain_name(pinfo->type)) {
        FST_TRACE(1, "forcestop type(%s) not found.", pinfo->type);
        return 20;
    }
    // With the type "aws" this reads /root/forcestop/aws/parameters/action.
    if (get_str(keyf("/root/forcestop/%s/parameters/action", pinfo->type), pinfo->action, sizeof pinfo->action) !=
        0)
        return 20;
    int use = 1;
    if (get_int("/root/cluster/ecap/forcestop/use", &use) != 0) use = 1;
    forcestop_ecap_use = use;
    FST_TRACE(8, "nomem:int=%d msec,retry=%d", forcestop_nomem_interval, forcestop_nomem_retry);
    FST_TRACE(8, "ecap:use=%d", forcestop_ecap_use);
    // With 0 the ecap settings are not read at all, so an error in them cannot fail the run.
    // Otherwise a failed read ends it with 20, while a missing trace handle is tolerated and
    // passed on as null.
    if (forcestop_ecap_use != 0) {
        void *h = nullptr;
        if (tracehandle(&h) != 0) h = nullptr;
        int ret = ecap_get_config(h);
        if (ret != 0) {
            FST_TRACE(1, "ecap_get_config() failed(ret:%d)", ret);
            return 20;
        }
    }
    return 0;
}

// Time budget of the mode: its own timeout key plus a common margin. A timeout of 30 without a
// readable margin gives 31. The timeout itself has no default, so an unreadable one returns 20 and
// leaves the record's value as it was.
extern "C" int forcestop_get_prop_timeout(int mode, PFORCESTOP_INFO pinfo) {
    const char *fmt = nullptr;
    switch (mode) {
    case FORCESTOP_MODE_MONITOR: fmt = "/root/forcestop/%s/monitor/timeout"; break;
    case FORCESTOP_MODE_STOP: fmt = "/root/forcestop/%s/exec/timeout"; break;
    case FORCESTOP_MODE_WAIT: fmt = "/root/forcestop/%s/wait/timeout"; break;
    default: FST_TRACE(1, "invalid mode(%d)", mode); return 99;
    }
    int to = 0;
    char key[256];
    // The format comes from the switch above; each one takes exactly one string, the type, and a
    // new mode must keep to that.
    std::snprintf(key, sizeof key, fmt, pinfo->type);
    if (get_int(key, &to) != 0) return 20;
    int margin = 1;
    if (get_int("/root/forcestop/timeoutmargin", &margin) != 0) margin = 1;
    // Added in a wider type and then limited to the range of int, so that huge configured values
    // cannot overflow.
    long long sum = static_cast<long long>(to) + margin;
    pinfo->timeout = sum > INT_MAX ? INT_MAX : (sum < INT_MIN ? INT_MIN : static_cast<int>(sum));
    return 0;
}

// Builds the cloud mode word from a high bit for the mode and a low bit for the action. Stopping
// with "stop" and no force gives 0x20000 | 1 = 0x20001; waiting with "stop and deallocate" gives
// 0x40008. An invalid mode returns 1 and leaves *cldmode untouched.
extern "C" int forcestop_get_cloud_mode(int mode, const char *action, int forceflg, int *cldmode) {
    int base = 0;
    switch (mode) {
    case FORCESTOP_MODE_MONITOR: base = 0x10000; break;
    case FORCESTOP_MODE_STOP: base = 0x20000; break;
    case FORCESTOP_MODE_WAIT: base = 0x40000; break;
    default: FST_TRACE(1, "mode(%d) is invalid.", mode); return 1;
    }
    // Stays 0 for an action that matches no branch; the call then still succeeds and gives the
    // mode bit alone.
    int bit = 0;
    // The order of the tests decides. "reboot" wins over everything, so it gives 2 even when
    // monitoring or with force set. Monitoring comes next and gives 1 for every other action.
    // Force then hides which kind of stop is configured: "stop only" with force gives 4, not 0x10.
    if (std::strcmp(action, "reboot") == 0)
        bit = 2;
    else if (mode == FORCESTOP_MODE_MONITOR)
        bit = 1;
    else if (forceflg != 0)
        bit = 4;
    else if (std::strcmp(action, "stop") == 0)
        bit = 1;
    else if (std::strcmp(action, "stop and deallocate") == 0)
        bit = 8;
    else if (std::strcmp(action, "stop only") == 0)
        bit = 0x10;
    *cldmode = base | bit;
    return 0;
}

// Translates a configured action into a Redfish reset type, for example "reset" into
// "ForceRestart". The comparison is exact, including case; an unknown action returns 1 and leaves
// the request buffer as it was.
extern "C" int convert_redfish_request(const char *action, char *request, int size) {
    static const struct {
        const char *action;
        const char *reset;
    } table[] = {{"poweroff", "ForceOff"}, {"reset", "ForceRestart"}, {"powercycle", "PowerCycle"}, {"nmi", "Nmi"}};
    for (const auto &e : table) {
        if (std::strcmp(action, e.action) == 0) {
            // Tested before the cast below, which would turn a negative size into a huge one.
            if (size <= 0) return 1;
            std::snprintf(request, static_cast<size_t>(size), "%s", e.reset);
            return 0;
        }
    }
    return 1;
}

#define ENTER() FST_TRACE(8, "<<< ENTER >>>")
// Logs the result and returns from the calling function. The argument is evaluated twice, so pass
// a plain value and not a call. The do/while form makes it a single statement, which the unbraced
// if lines below rely on.
#define EXIT(r)                                                                 \
    do {                                                                        \
        FST_TRACE(8, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(r)); \
        return (r);                                                             \
    } while (0)

// Fills the BMC part of the record. A key that cannot be read mostly gives 20, a required value
// that is empty gives 1; get_prop_forcestop() turns both into 2.
extern "C" int forcestop_get_prop_bmc(int mode, const char *srvname, PFORCESTOP_INFO pinfo) {
    ENTER();
    FORCESTOP_BMC_INFO &b = pinfo->bmc;
    if (!plain_name(srvname)) {
        FST_TRACE(1, "invalid server name. (%s)", srvname);
        EXIT(20);
    }
    // The option is read for a stop alone. In the other modes actopt keeps what the record held,
    // which is empty in a zeroed record, and VTQ_BMC_ACTION then has no value.
    if (mode == FORCESTOP_MODE_STOP) {
        if (get_str(keyf("/root/forcestop/%s/parameters/actionitem/%s/option", pinfo->type, pinfo->action),
                    b.actopt, sizeof b.actopt) != 0)
            EXIT(20);
    }
    char path[1024] = {0};
    if (get_str(keyf("/root/forcestop/%s/script/path", pinfo->type), path, sizeof path) != 0) EXIT(20);
    if (path[0] == '\0') {
        FST_TRACE(1, "scrip path not found.");
        EXIT(1);
    }
    // The path is taken relative to the install path and required for both schemes, although
    // forcestop_exec_redfish() makes no use of it.
    if (quoted_path(std::string(installpath()) + "/" + path, b.scriptpath, sizeof b.scriptpath) != 0) EXIT(1);
    if (forcestop_get_prop_timeout(mode, pinfo) != 0) EXIT(1);
    // Read before address, user and password, because it decides whether their fallback keys may
    // be used.
    if (get_int(keyf("/root/server@%s/bmc/scheme", srvname), &b.scheme) != 0) EXIT(20);
    if (get_str(keyf("/root/server@%s/bmc/ip", srvname), b.ip, sizeof b.ip) != 0) EXIT(20);
    // With scheme 0 an empty address is looked up a second time under the forcestop/bmc branch;
    // user and password below follow the same rule. The fallback answers an empty value, not a
    // failed read, which has already returned 20. With scheme 1 the server's own keys must hold
    // all three.
    if (b.ip[0] == '\0' && b.scheme == 0 &&
        get_str(keyf("/root/forcestop/bmc/server@%s/parameters/ip", srvname), b.ip, sizeof b.ip) != 0)
        EXIT(20);
    if (b.ip[0] == '\0') {
        FST_TRACE(1, "ip not setting.");
        EXIT(1);
    }
    if (get_str(keyf("/root/server@%s/bmc/user", srvname), b.user, sizeof b.user) != 0) EXIT(20);
    if (b.user[0] == '\0' && b.scheme == 0 &&
        get_str(keyf("/root/forcestop/bmc/server@%s/parameters/user", srvname), b.user, sizeof b.user) != 0)
        EXIT(20);
    if (b.user[0] == '\0') {
        FST_TRACE(1, "user not setting.");
        EXIT(1);
    }
    bool empty = false;
    int ret = read_password(keyf("/root/server@%s/bmc/password", srvname), b.password, &empty);
    // The second read sets the empty flag anew, so the test below judges the password that was
    // read last.
    if (ret == 0 && empty && b.scheme == 0)
        ret = read_password(keyf("/root/forcestop/bmc/server@%s/parameters/password", srvname), b.password, &empty);
    // Must come before the test of the empty flag, which read_password() leaves false when it
    // fails.
    if (ret != 0) EXIT(ret);
    if (empty) {
        FST_TRACE(8, "not setting.");
        EXIT(1);
    }
    EXIT(0);
}

extern "C" int forcestop_get_prop_vcenter(int mode, const char *srvname, const char *hostname,
                                          PFORCESTOP_INFO pinfo) {
    ENTER();
    FORCESTOP_VCENTER_INFO &v = pinfo->vcenter;
    int result = 0;
    // Both names are needed: the command path is stored under the host name, the VM name and the
    // datacenter under the server name.
    if (!plain_name(srvname) || !plain_name(hostname)) {
        FST_TRACE(1, "invalid server name. (%s)", srvname);
        EXIT(20);
    }
    if (get_str("/root/forcestop/vcenter/parameters/method", v.method, sizeof v.method) != 0) EXIT(20);
    if (v.method[0] == '\0') {
        FST_TRACE(1, "method not found.");
        EXIT(1);
    }
    if (forcestop_get_prop_timeout(mode, pinfo) != 0) EXIT(20);
    if (get_str("/root/forcestop/vcenter/parameters/ip", v.host, sizeof v.host) != 0) EXIT(20);
    if (v.host[0] == '\0') {
        FST_TRACE(1, "host not setting.");
        EXIT(1);
    }
    if (get_str("/root/forcestop/vcenter/parameters/user", v.user, sizeof v.user) != 0) EXIT(20);
    if (v.user[0] == '\0') {
        FST_TRACE(1, "user not setting.");
        EXIT(1);
    }
    bool empty = false;
    // Three ways on from here: an unreadable key returns 20, an empty password returns 1 at once,
    // and one that cannot be unpacked is remembered in result, so that the final return gives 1
    // unless a later key fails first.
    int pret = read_password("/root/forcestop/vcenter/parameters/password", v.password, &empty);
    if (pret == 20) EXIT(20);
    if (pret == 0 && empty) {
        FST_TRACE(1, "not setting.");
        EXIT(1);
    }
    if (pret != 0) result = 1;  // the remaining keys are still read
    if (get_str(keyf("/root/forcestop/vcenter/server@%s/parameters/commandpath", hostname), v.cmdpath,
                sizeof v.cmdpath) != 0)
        EXIT(20);
    // The command path can override the configured method: "restapi" with a command path becomes
    // "vcli", while "vcli" without one is an error. This must be settled before the method is used
    // in the keys of the option and the script path below.
    if (v.cmdpath[0] != '\0' && std::strcmp(v.method, "restapi") == 0) {
        std::snprintf(v.method, sizeof v.method, "%s", "vcli");
        FST_TRACE(8, "set vcli.");
    } else if (v.cmdpath[0] == '\0' && std::strcmp(v.method, "vcli") == 0) {
        FST_TRACE(1, "command path not setting.");
        EXIT(1);
    }
    if (get_str(keyf("/root/server@%s/%s/vmname", srvname, pinfo->type), v.vmname, sizeof v.vmname) != 0) EXIT(20);
    if (v.vmname[0] == '\0') {
        FST_TRACE(1, "vmname not setting.");
        EXIT(1);
    }
    if (get_str(keyf("/root/server@%s/vcenter/datacenter", srvname), v.datacenter, sizeof v.datacenter) != 0)
        EXIT(20);
    if (v.datacenter[0] == '\0') {
        FST_TRACE(1, "datacenter not setting.");
        EXIT(1);
    }
    // The method becomes a step of the next keys, so it is checked like a server name, after the
    // possible change to "vcli".
    if (!plain_name(v.method)) {
        FST_TRACE(1, "method not found.");
        EXIT(1);
    }
    if (mode == FORCESTOP_MODE_STOP) {
        // Depends on method and action together: "vcli" with the action "poweroff" reads
        // .../methoditem/vcli/option/poweroff.
        if (get_str(keyf("/root/forcestop/vcenter/parameters/methoditem/%s/option/%s", v.method, pinfo->action),
                    v.actopt, sizeof v.actopt) != 0)
            EXIT(20);
    }
    char path[1024] = {0};
    if (get_str(keyf("/root/forcestop/vcenter/parameters/methoditem/%s/script/path", v.method), path, sizeof path) !=
        0)
        EXIT(20);
    if (path[0] == '\0') {
        FST_TRACE(1, "script path not found.");
        EXIT(1);
    }
    if (quoted_path(std::string(installpath()) + "/" + path, v.scriptpath, 1023) != 0) EXIT(1);
    // Looks at the method after the switch above, so a "restapi" setting that became "vcli" does
    // not read this key.
    if (std::strcmp(v.method, "restapi") == 0) {
        // An unreadable setting means: verify the certificate.
        if (get_int(keyf("/root/forcestop/vcenter/parameters/methoditem/%s/cert/ignore", v.method),
                    &v.ignorecert) != 0)
            v.ignorecert = 0;
    }
    EXIT(result);
}

extern "C" int forcestop_get_prop_aws(int mode, const char *srvname, PFORCESTOP_INFO pinfo) {
    ENTER();
    FORCESTOP_AWS_INFO &a = pinfo->aws;
    if (!plain_name(srvname)) {
        FST_TRACE(1, "invalid server name. (%s)", srvname);
        EXIT(20);
    }
    // Required, with no default: an unreadable force setting returns 20, since it would change the
    // mode word computed next.
    if (get_int("/root/forcestop/aws/parameters/commandopt/force", &a.force) != 0) EXIT(20);
    // Here the configured force value takes part; the Azure and OCI readers pass 0 instead.
    int ret = forcestop_get_cloud_mode(mode, pinfo->action, a.force, &a.mode);
    if (ret != 0) {
        FST_TRACE(1, "forcestop_get_cloud_mode failed(%#x).", ret);
        EXIT(1);
    }
    if (forcestop_get_prop_timeout(mode, pinfo) != 0) EXIT(1);
    if (get_str(keyf("/root/server@%s/%s/instanceid", srvname, pinfo->type), a.insid, sizeof a.insid) != 0) EXIT(20);
    if (a.insid[0] == '\0') {
        FST_TRACE(1, "instanceid not setting.");
        EXIT(1);
    }
    std::string rkey = keyf("/root/server@%s/%s/region", srvname, pinfo->type);
    int sz = sizeof a.region;
    // Read without get_str(), because the region is optional: a key that does not exist leaves it
    // empty and is logged at level 4, where get_str() would log an error at level 1. An existing
    // but empty region is accepted as well; other failures return 20.
    int rret = xmllib_get_value(rkey.c_str(), VTQ_XMLTYPE_STRING, a.region, &sz);
    if (rret == VTQ_XMLERR_NOTEXIST_PATH) {
        FST_TRACE(4, "region path does not exist.");
        a.region[0] = '\0';
    } else if (rret != VTQ_XMLERR_SUCCESS) {
        FST_TRACE(1, "xmllib_get_value(%s) failed(%#x).", rkey.c_str(), rret);
        EXIT(20);
    } else if (a.region[0] == '\0') {
        FST_TRACE(4, "region not setting.");
    }
    EXIT(0);
}

extern "C" int forcestop_get_prop_azure(int mode, const char *srvname, PFORCESTOP_INFO pinfo) {
    ENTER();
    FORCESTOP_AZURE_INFO &z = pinfo->azure;
    if (!plain_name(srvname)) {
        FST_TRACE(1, "invalid server name. (%s)", srvname);
        EXIT(20);
    }
    // Force is passed as 0, so the action alone chooses the low bit: a stop with "stop and
    // deallocate" gives 0x20008.
    if (forcestop_get_cloud_mode(mode, pinfo->action, 0, &z.mode) != 0) EXIT(1);
    if (forcestop_get_prop_timeout(mode, pinfo) != 0) EXIT(1);
    // One row for each required setting: its key, the field of the record it fills, the size of
    // that field and the message for an empty value. The key is a std::string so that the row owns
    // the text built by keyf().
    struct {
        std::string key;
        char *buf;
        int size;
        const char *empty;
    } items[] = {
        {"/root/forcestop/azure/parameters/useruri", z.az_info.user_uri, sizeof z.az_info.user_uri,
         "user_uri not setting."},
        {"/root/forcestop/azure/parameters/tenantid", z.az_info.tenant_id, sizeof z.az_info.tenant_id,
         "tenant_id not setting."},
        {"/root/forcestop/azure/parameters/certfile", z.az_info.cert_file, sizeof z.az_info.cert_file,
         "cert_file not setting."},
        {"/root/forcestop/azure/parameters/rscgrp", z.az_info.rsc_grp, sizeof z.az_info.rsc_grp,
         "rsc_grp not setting."},
        {keyf("/root/server@%s/%s/vmname", srvname, pinfo->type), z.az_info.vm_name, sizeof z.az_info.vm_name,
         "vm_name not setting."},
    };
    // Stops at the first setting that is unreadable (20) or empty (1); fields filled before it
    // keep their values.
    for (auto &it : items) {
        if (get_str(it.key, it.buf, it.size) != 0) EXIT(20);
        if (it.buf[0] == '\0') {
            FST_TRACE(1, "%s", it.empty);
            EXIT(1);
        }
    }
    EXIT(0);
}

extern "C" int forcestop_get_prop_oci(int mode, const char *srvname, PFORCESTOP_INFO pinfo) {
    ENTER();
    FORCESTOP_OCI_INFO &o = pinfo->oci;
    if (!plain_name(srvname)) {
        FST_TRACE(1, "invalid server name. (%s)", srvname);
        EXIT(20);
    }
    // As for Azure, force is 0, so bit 4 does not occur in this mode word.
    if (forcestop_get_cloud_mode(mode, pinfo->action, 0, &o.mode) != 0) EXIT(1);
    if (forcestop_get_prop_timeout(mode, pinfo) != 0) EXIT(1);
    if (get_str(keyf("/root/server@%s/%s/instanceid", srvname, pinfo->type), o.insid, sizeof o.insid) != 0) EXIT(20);
    if (o.insid[0] == '\0') {
        FST_TRACE(1, "instanceid not setting.");
        EXIT(1);
    }
    std::string rkey = keyf("/root/server@%s/%s/region", srvname, pinfo->type);
    int sz = sizeof o.region;
    // Optional as in the AWS reader: a missing key gives an empty region and the reader still
    // succeeds.
    int rret = xmllib_get_value(rkey.c_str(), VTQ_XMLTYPE_STRING, o.region, &sz);
    if (rret == VTQ_XMLERR_NOTEXIST_PATH) {
        FST_TRACE(4, "region path does not exist.");
        o.region[0] = '\0';
    } else if (rret != VTQ_XMLERR_SUCCESS) {
        FST_TRACE(1, "xmllib_get_value(%s) failed(%#x).", rkey.c_str(), rret);
        EXIT(20);
    } else if (o.region[0] == '\0') {
        FST_TRACE(4, "region not setting.");
    }
    EXIT(0);
}

extern "C" int forcestop_get_prop_custom(int mode, PFORCESTOP_INFO pinfo) {
    ENTER();
    if (forcestop_get_prop_timeout(mode, pinfo) != 0) EXIT(20);
    char path[1024] = {0};
    if (get_str("/root/forcestop/custom/parameters/path", path, sizeof path) != 0) EXIT(20);
    if (path[0] == '\0') {
        FST_TRACE(4, "not use(path is NULL).");
        pinfo->custom.scriptpath[0] = '\0';
        EXIT(0);
    }
    // Copied without quoting, so the shell splits arguments and expands variables in it.
    if (path[0] == '/' || path[0] == '"') {
        // A configured command line: run by the shell as it stands.
        std::snprintf(pinfo->custom.scriptpath, sizeof pinfo->custom.scriptpath, "%s", path);
        EXIT(0);
    }
    // Quoted as one word, so "a.sh -x" names a file with a blank in it, not a.sh with an argument.
    if (quoted_path(std::string(installpath()) + "/scripts/forcestop.s/" + path, pinfo->custom.scriptpath,
                    sizeof pinfo->custom.scriptpath) != 0)
        EXIT(1);
    EXIT(0);
}

// Calls the reader that belongs to the type and folds its failure codes into 2, the value of
// FORCESTOP_RET_SETTINGS; whether a key was unreadable or a value empty can then be told from the
// log alone.
extern "C" int get_prop_forcestop(int mode, const char *srvname, const char *hostname, PFORCESTOP_INFO pinfo) {
    int ret = 0;
    const char *t = pinfo->type;
    if (std::strcmp(t, "bmc") == 0) {
        ret = forcestop_get_prop_bmc(mode, srvname, pinfo);
    } else if (std::strcmp(t, "vcenter") == 0) {
        ret = forcestop_get_prop_vcenter(mode, srvname, hostname, pinfo);
    } else if (std::strcmp(t, "aws") == 0) {
        ret = forcestop_get_prop_aws(mode, srvname, pinfo);
    } else if (std::strcmp(t, "azure") == 0) {
        ret = forcestop_get_prop_azure(mode, srvname, pinfo);
    } else if (std::strcmp(t, "oci") == 0) {
        ret = forcestop_get_prop_oci(mode, srvname, pinfo);
    } else if (std::strcmp(t, "custom") == 0 && mode != FORCESTOP_MODE_WAIT) {
        // The wait mode does not get here: with the type "custom" it falls to the last branch and
        // returns 2.
        ret = forcestop_get_prop_custom(mode, pinfo);
        if (ret == 0 && pinfo->custom.scriptpath[0] == '\0') FST_TRACE(4, "scriptpath not setting.");
    } else {
        FST_TRACE(1, "forcestop type(%s) not found.", t);
        return 2;
    }
    return ret == 0 ? 0 : 2;
}

// Makes one Redfish call with the BMC settings, so forcestop_get_prop_bmc() must have filled them.
// Failures of the call return 11 in each mode, an invalid mode 99.
extern "C" int forcestop_exec_redfish(int mode, PFORCESTOP_INFO pinfo) {
    // Seconds become milliseconds in a wider type and are then limited to int: 2147483 seconds
    // still fit, 2147484 would give 2147484000 and become INT_MAX.
    long long ms = static_cast<long long>(pinfo->timeout) * 1000;
    int to = ms > INT_MAX ? INT_MAX : (ms < INT_MIN ? INT_MIN : static_cast<int>(ms));
    const FORCESTOP_BMC_INFO &b = pinfo->bmc;
    int ret = 0;
    switch (mode) {
    case FORCESTOP_MODE_STOP: {
        char request[32] = {0};
        // An action without a Redfish counterpart ends here with 11, before anything is sent.
        ret = convert_redfish_request(pinfo->action, request, sizeof request);
        if (ret != 0) {
            FST_TRACE(1, "convert_redfish_request() failed(%#x).", ret);
            return 11;
        }
        ret = redfish_post_request(to, b.ip, b.user, b.password, request);
        if (ret != 0) {
            FST_TRACE(1, "redfish_post_request() failed(%#x).", ret);
            return 11;
        }
        return 0;
    }
    case FORCESTOP_MODE_WAIT:
        ret = redfish_get_powerstate(to, b.ip, b.user, b.password);
        // Asks once and does not loop: a server that is still on gives 11 just as a failed query
        // does, so repeating the question is up to the caller.
        if (ret != REDFISH_POWERSTATE_OFF) {
            FST_TRACE(1, "redfish_get_powerstate() failed(%#x).", ret);
            return 11;
        }
        return 0;
    case FORCESTOP_MODE_MONITOR:
        ret = redfish_get_powerstate(to, b.ip, b.user, b.password);
        // Monitoring checks that the BMC answers, not that the server is on: each state from OFF
        // to PAUSED passes, and a value outside that range counts as a failure.
        if (ret < REDFISH_POWERSTATE_OFF || ret > REDFISH_POWERSTATE_PAUSED) {
            FST_TRACE(1, "redfish_get_powerstate() failed(%#x).", ret);
            return 11;
        }
        return 0;
    default: FST_TRACE(1, "invalid mode(%d)", mode); return 99;
    }
}

// Builds the scripts' environment from the block of blkenvalloc() plus 13 variables. On success
// the caller owns the block and must release it with forcestop_free_envblk(); on failure *newenv
// stays null and the result is 4.
extern "C" int forcestop_alloc_envblk_fsttype(PFORCESTOP_INFO info, char **newenv) {
    *newenv = nullptr;
    char *env = blkenvalloc();
    if (env == nullptr) {
        FST_TRACE(1, "blkenvalloc() failed.");
        return 4;
    }
    bool bmc = std::strcmp(info->type, "bmc") == 0;
    bool vc = std::strcmp(info->type, "vcenter") == 0;
    const FORCESTOP_BMC_INFO &b = info->bmc;
    const FORCESTOP_VCENTER_INFO &v = info->vcenter;
    // All 13 names are added whatever the type is; those of another method get an empty value, or
    // 0 for VTQ_CERT_IGNORE. VTQ_TELEM_LOGS takes the folder from the record, so
    // forcestop_telem_set_filepath() has to run before this.
    std::string entries[13] = {
        std::string("VTQ_BMC_ACTION=") + (bmc ? b.actopt : ""),
        std::string("VTQ_BMC_HOST=") + (bmc ? b.ip : ""),
        std::string("VTQ_BMC_USER=") + (bmc ? b.user : ""),
        std::string("VTQ_BMC_PASSWORD=") + (bmc ? b.password : ""),
        std::string("VTQ_VCLI_PATH=") + (vc ? v.cmdpath : ""),
        std::string("VTQ_VCENTER_ACTION=") + (vc ? v.actopt : ""),
        std::string("VTQ_VCENTER_HOST=") + (vc ? v.host : ""),
        std::string("VTQ_VCENTER_USER=") + (vc ? v.user : ""),
        std::string("VTQ_VCENTER_PASSWORD=") + (vc ? v.password : ""),
        std::string("VTQ_VMNAME=") + (vc ? v.vmname : ""),
        std::string("VTQ_DATACENTER_NAME=") + (vc ? v.datacenter : ""),
        "VTQ_CERT_IGNORE=" + std::to_string(vc ? v.ignorecert : 0),
        std::string("VTQ_TELEM_LOGS=") + ((bmc || vc) ? info->telemlogdir : ""),
    };
    size_t size = static_cast<size_t>(blksize(env));
    // Each entry needs its length plus a closing NUL: an empty "VTQ_VMNAME=" takes 11 + 1 = 12
    // bytes.
    for (const auto &e : entries) size += e.size() + 1;
    char *blk = static_cast<char *>(std::malloc(size));
    int result = 0;
    if (blk == nullptr) {
        FST_TRACE(1, "malloc(%d) failed(%d).", static_cast<int>(size), errno);
        result = 4;
    } else {
        blkcpy(blk, size, env);
        for (const auto &e : entries) {
            if (blkstrcat(blk, size, e.c_str()) != 0) {
                FST_TRACE(1, "blkstrcat() failed.");
                result = 4;
                break;
            }
        }
    }
    // Two entries can hold passwords, so all are overwritten before their memory is released, on
    // success and on failure.
    for (auto &e : entries) explicit_bzero(e.data(), e.size());
    blkenvfree(env);
    if (result != 0) {
        if (blk != nullptr) {
            // A partly built block may already hold a password. The allocated size is used, so the
            // wipe does not depend on how far the block was filled.
            explicit_bzero(blk, size);
            std::free(blk);
        }
        return result;
    }
    *newenv = blk;
    return 0;
}

extern "C" void forcestop_free_envblk(char *envs) {
    if (envs == nullptr) return;
    // The length is found by reading the block, so it has to be taken before the wipe, and the
    // wipe has to come before the release.
    explicit_bzero(envs, static_cast<size_t>(blksize(envs)));
    std::free(envs);
}

// Sets the telemetry name and folder of the mode and creates the folder. Mode 1 gives the name
// "forcestop-1" and the folder work/forcestop/forcestop-1 below the install path, so each mode has
// a folder of its own.
extern "C" int forcestop_telem_set_filepath(int mode, PFORCESTOP_INFO pinfo) {
    void *h = nullptr;
    int tret = tracehandle(&h);
    if (tret != 0) {
        FST_TRACE(2, "tracehandle() failed. (err=%d)", tret);
        // Not fatal: the folder is still created, with a null handle passed to cs_mkdir().
        h = nullptr;
    }
    std::snprintf(pinfo->telemlogrscname, sizeof pinfo->telemlogrscname, "%s-%d", "forcestop", mode);
    int n = std::snprintf(pinfo->telemlogdir, sizeof pinfo->telemlogdir, "%s/%s/%s/%s", installpath(), "work",
                          "forcestop", pinfo->telemlogrscname);
    if (n < 0 || static_cast<size_t>(n) >= sizeof pinfo->telemlogdir) {
        // A cut path would name another folder, which the run removes at
        // its end.
        pinfo->telemlogdir[0] = '\0';
        FST_TRACE(1, "cs_mkdir() failed. (err=%d path=%s)", CS_RET_FAIL_PARM, "(too long)");
        return 1;
    }
    int ret = cs_mkdir(pinfo->telemlogdir, h);
    // A folder left from an earlier run is accepted as it is.
    if (ret != CS_RET_SUCCESS && ret != CS_RET_FAIL_EXIST) {
        FST_TRACE(1, "cs_mkdir() failed. (err=%d path=%s)", ret, pinfo->telemlogdir);
        return 1;
    }
    return 0;
}
