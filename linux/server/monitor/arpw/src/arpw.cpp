// vtqarpw: the ARP agent. Finds the floating address of the resource its
// monitor watches, the local interface that carries it, and sends one
// gratuitous ARP frame (broadcast; sender and target both the address and the
// interface's MAC) through a raw packet socket. The result is the exit code;
// on failure a description is written for the monitor. An IPv6 address is
// not announced (0, nothing sent).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "arpw.h"
#include "cs_hostname.h"
#include "mon_skel.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

// Works as one straight pass: arpw_main opens the log and calls run, which attaches the shared
// memory, parses the options, finds the host name, loads the configuration and hands over to
// arpw_monitor_sync to find the interface and send the frame. The steps pass their data through
// the globals garpwopt, garpwhostname and garpwconf, and each relies on what earlier ones stored,
// so their order matters. Failure codes travel back up unchanged until arpw_main turns them into
// the exit code.
ARPW_OPTIONS garpwopt;
ARPW_CONFIG garpwconf;
// Selects the server-specific values in read_srv, so it must be set before arpw_get_config runs.
char garpwhostname[256];

namespace {

// Only the log of the skeleton's state is used (handle and mon_log).
const MON_SPEC kSpec = {"arpw", 0, 0, 0, LOG_LEVEL_ERR, 0};
// LOG writes through this state; arpw_main sets its spec before anything is logged, and
// arpw_log_init its handle.
MON_STATE g_mon;
#define LOG(level, ...) MON_LOG(&g_mon, (level), __VA_ARGS__)

// Items loaded by arpw_ctrl_xml, in load order ("" the configuration).
std::vector<std::string> g_loaded;

int g_checkpoint = 0;

}  // namespace

MON_STATE *arpw_state() { return &g_mon; }

int arpw_set_checkpoint(int checkpoint) {
    g_checkpoint = checkpoint;
    return 0;
}

int arpw_get_checkpoint() { return g_checkpoint; }

// Returns the given code even when the description cannot be stored, so callers can report and
// return in one statement. Text beyond 127 characters is cut.
int arpw_set_resultmsg(int code, const char *fmt, ...) {
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    int ret = shmrm_setdescript(nullptr, "arpw", garpwopt.name, text, sizeof(text));
    if (ret != 0)
        LOG(LOG_LEVEL_ERR, "shmrm_setdescript() failed. (ret=%d %s/%s/%s/%d)", ret, "arpw", garpwopt.name, text,
            static_cast<int>(sizeof(text)));
    return code;
}

// ADDTAIL loads one policy, or the configuration when name is null, and records it only after the
// load succeeded. REMOVEALL unloads what was recorded. Both need xmllib_init first, and REMOVEALL
// has to come before xmllib_term.
int arpw_ctrl_xml(int ctrl, const char *name) {
    if (ctrl == ARPW_LISTCTRL_ADDTAIL) {
        if (g_loaded.size() >= ARPW_LIST_MAX) {
            LOG(LOG_LEVEL_ERR, "reached max. (num=%d)", static_cast<int>(g_loaded.size()));
            return ARPW_RET_FAIL_UNKNOWN;
        }
        int ret = name != nullptr ? xmllib_load_policy(name) : xmllib_load_config();
        if (ret != 0) {
            if (name != nullptr)
                LOG(LOG_LEVEL_ERR, "xmllib_load_policy() failed. (ret=%#x type=%s)", ret, name);
            else
                LOG(LOG_LEVEL_ERR, "xmllib_load_config() failed. (ret=%#x)", ret);
            return ARPW_RET_FAIL_UNKNOWN;
        }
        try {
            g_loaded.emplace_back(name != nullptr ? name : "");
        } catch (const std::bad_alloc &) {
            LOG(LOG_LEVEL_ERR, "calloc() failed. (err=%d)", ENOMEM);
            return ARPW_RET_FAIL_MALLOC;
        }
        return 0;
    }
    if (ctrl == ARPW_LISTCTRL_REMOVEALL) {
        int result = 0;
        // One failed unload does not stop the others; the failure is kept in result and the list
        // is emptied either way.
        for (auto &item : g_loaded) {
            if (!item.empty()) {
                int ret = xmllib_unload_policy(item.c_str());
                if (ret != 0) {
                    LOG(LOG_LEVEL_ERR, "xmllib_unload_policy() failed. (ret=%#x type=%s)", ret, item.c_str());
                    result = ARPW_RET_FAIL_UNKNOWN;
                }
            } else {
                int ret = xmllib_unload_config();
                if (ret != 0) {
                    LOG(LOG_LEVEL_ERR, "xmllib_unload_config() failed. (ret=%#x)", ret);
                    result = ARPW_RET_FAIL_UNKNOWN;
                }
            }
        }
        g_loaded.clear();
        return result;
    }
    LOG(LOG_LEVEL_ERR, "unknown control. (ctrl=%#x)", ctrl);
    return ARPW_RET_FAIL_UNKNOWN;
}

namespace {

int read_int(const char *path, int *out) {
    // The size is passed by address, so a local variable is used and the log line states the size
    // that was asked for.
    int sz = 4;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_INT, out, &sz);
    if (ret != 0) LOG(LOG_LEVEL_ERR, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", ret, path, 4);
    return ret;
}

int read_str(const char *path, char *buf, int size) {
    int sz = size;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_STRING, buf, &sz);
    if (ret != 0) LOG(LOG_LEVEL_ERR, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", ret, path, size);
    return ret;
}

// Reads a value that can differ per server, looked up for garpwhostname.
int read_srv(const char *path, int type, void *buf, int size) {
    int sz = size;
    int ret = xmllib_get_srvsep_value(garpwhostname, path, type, buf, &sz);
    if (ret != 0) LOG(LOG_LEVEL_ERR, "xmllib_get_srvsep_value() failed. (ret=%#x key=%s size=%d)", ret, path, size);
    return ret;
}

}  // namespace

// Opens and closes its own xmllib session just for the log level and size, because the log has to
// exist before arpw_get_config reports its errors. The log is opened only if both values were
// read; arpw_main carries on even when this fails.
int arpw_log_init() {
    int result = 0;
    int ret = xmllib_init("arpw");
    if (ret != 0) return ARPW_RET_FAIL_UNKNOWN;
    int level = 0, size = 0;
    if (arpw_ctrl_xml(ARPW_LISTCTRL_ADDTAIL, "arpw") != 0 || arpw_ctrl_xml(ARPW_LISTCTRL_ADDTAIL, nullptr) != 0) {
        result = ARPW_RET_FAIL_UNKNOWN;
    } else {
        int sz = 4;
        if (xmllib_get_value("/root/arpw/log/level", VTQ_XMLTYPE_INT, &level, &sz) != 0) result = ARPW_RET_FAIL_UNKNOWN;
        sz = 4;
        if (result == 0 && xmllib_get_value("/root/arpw/log/size", VTQ_XMLTYPE_INT, &size, &sz) != 0)
            result = ARPW_RET_FAIL_UNKNOWN;
    }
    if (result == 0) {
        log_init("arpw", &g_mon.ploghandle, level, size, "");
        g_mon.loginiflag = 1;
        garpwconf.loglevel = level;
        garpwconf.logsize = size;
    }
    // Runs after success and failure alike, so that arpw_get_config later starts with an empty
    // list.
    if (arpw_ctrl_xml(ARPW_LISTCTRL_REMOVEALL, nullptr) != 0) LOG(LOG_LEVEL_ERR, "arpw_ctrl_xml() failed.");
    ret = xmllib_term();
    if (ret != 0) LOG(LOG_LEVEL_ERR, "xmllib_term() failed. (ret=%#x)", ret);
    if (result == 0) LOG(LOG_LEVEL_TRACE, "arpw_log_init success");
    return result;
}

// Fills garpwopt and returns 1 on any error. --monitor is matched without regard to case and may
// appear once; with a repeated -n the last value wins.
int arpw_get_option(int argc, char **argv) {
    if (argc < 2) {
        LOG(LOG_LEVEL_ERR, "invalid number of arguments. (argc=%d)", argc);
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strcasecmp(a, "--monitor") == 0) {
            if (garpwopt.type[0] != '\0') {
                LOG(LOG_LEVEL_ERR, "option duplication. (opt=%s)", a);
                return 1;
            }
            // Skips the two dashes, so "--monitor" is stored as "monitor".
            snprintf(garpwopt.type, sizeof(garpwopt.type), "%s", a + 2);
        } else if (strcmp(a, "-n") == 0) {
            // A trailing -n without a value ends the loop; if no name was given before, the check
            // for an empty name below rejects the call.
            if (i + 1 >= argc) break;
            const char *v = argv[++i];
            // A value that begins with a dash is taken for the next option, so "-n --monitor"
            // fails here.
            if (v[0] == '-') {
                LOG(LOG_LEVEL_ERR, "invalid value. (opt=%s val=%s)", a, v);
                return 1;
            }
            snprintf(garpwopt.name, sizeof(garpwopt.name), "%s", v);
        } else {
            LOG(LOG_LEVEL_ERR, "unknown option. (opt=%s)", a);
            return 1;
        }
    }
    if (garpwopt.type[0] == '\0') {
        LOG(LOG_LEVEL_ERR, "invalid type. (val=%s)", garpwopt.type);
        return 1;
    }
    // the name goes into key paths as a selector
    if (garpwopt.name[0] == '\0' || xmllib_check_name(garpwopt.name) != 0) {
        LOG(LOG_LEVEL_ERR, "invalid name. (val=%s)", garpwopt.name);
        return 1;
    }
    LOG(LOG_LEVEL_DETAIL, "type->%s", garpwopt.type);
    LOG(LOG_LEVEL_DETAIL, "name->%s", garpwopt.name);
    return 0;
}

namespace {

// The order follows the data: the monitor's object names the watched resource, the shared memory
// gives that resource's type, and the type is needed both to load its policy and to build its key
// paths. With type "fip" and object "fip1" the address is read from
// /root/resource/fip@fip1/parameters/ip. Any failure returns at once; arpw_get_config does the
// unloading.
int get_config_loaded() {
    for (const char *p : {"all", "rm", "arpw"})
        if (arpw_ctrl_xml(ARPW_LISTCTRL_ADDTAIL, p) != 0) {
            LOG(LOG_LEVEL_ERR, "arpw_ctrl_xml() failed. (type=%s)", p);
            return ARPW_RET_FAIL_UNKNOWN;
        }
    if (arpw_ctrl_xml(ARPW_LISTCTRL_ADDTAIL, nullptr) != 0) {
        LOG(LOG_LEVEL_ERR, "arpw_ctrl_xml() failed.");
        return ARPW_RET_FAIL_UNKNOWN;
    }
    char path[1024];
    const char *mon = garpwopt.name;
    if (read_str("/root/all/path", garpwconf.inspath, sizeof(garpwconf.inspath)) != 0 ||
        read_str("/root/arpw/type", garpwconf.type, sizeof(garpwconf.type)) != 0)
        return ARPW_RET_FAIL_UNKNOWN;
    snprintf(path, sizeof(path), "/root/monitor/arpw@%s/polling/timeout", mon);
    if (read_int(path, &garpwconf.timeout) != 0) return ARPW_RET_FAIL_UNKNOWN;
    snprintf(path, sizeof(path), "/root/monitor/arpw@%s/margin", mon);
    if (read_int(path, &garpwconf.margin) != 0) return ARPW_RET_FAIL_UNKNOWN;
    if (read_int("/root/rm/thread/stacksize", &garpwconf.stacksize) != 0) return ARPW_RET_FAIL_UNKNOWN;
    snprintf(path, sizeof(path), "/root/monitor/arpw@%s/parameters/object", mon);
    if (read_srv(path, VTQ_XMLTYPE_STRING, garpwconf.object, sizeof(garpwconf.object)) != 0)
        return ARPW_RET_FAIL_UNKNOWN;
    // The object is checked before the lookup and the type after it, since both become part of key
    // paths. A bad object name gives -1 without asking the shared memory.
    int ret = xmllib_check_name(garpwconf.object) == 0
                  ? shmrm_getrscinfo(garpwconf.grpname, garpwconf.typename_, garpwconf.object)
                  : -1;
    if (ret != 0 || xmllib_check_name(garpwconf.typename_) != 0) {
        LOG(LOG_LEVEL_ERR, "shmrm_getmoninfo() failed. (ret=%d,object=%s)", ret, garpwconf.object);
        return ARPW_RET_FAIL_UNKNOWN;
    }
    if (arpw_ctrl_xml(ARPW_LISTCTRL_ADDTAIL, garpwconf.typename_) != 0) {
        LOG(LOG_LEVEL_ERR, "arpw_ctrl_xml() failed. (type=%s)", garpwconf.typename_);
        return ARPW_RET_FAIL_UNKNOWN;
    }
    snprintf(path, sizeof(path), "/root/resource/%s@%s/parameters/ip", garpwconf.typename_, garpwconf.object);
    if (read_srv(path, VTQ_XMLTYPE_STRING, garpwconf.ip, sizeof(garpwconf.ip)) != 0) return ARPW_RET_FAIL_UNKNOWN;
    snprintf(path, sizeof(path), "/root/resource/%s@%s/parameters/arp/opcode", garpwconf.typename_, garpwconf.object);
    if (read_srv(path, VTQ_XMLTYPE_INT, &garpwconf.arpopcode, 4) != 0) return ARPW_RET_FAIL_UNKNOWN;
    LOG(LOG_LEVEL_INFO, "rsc:%s grp:%s addr:%s arpopcode:%d", garpwconf.object, garpwconf.grpname, garpwconf.ip,
        garpwconf.arpopcode);
    return 0;
}

}  // namespace

// Wraps get_config_loaded so that unloading and xmllib_term happen on each of its return paths.
// Errors in this cleanup are logged but leave the result as it is.
int arpw_get_config() {
    int ret = xmllib_init("arpw");
    if (ret != 0) {
        LOG(LOG_LEVEL_ERR, "xmllib_init() failed. (ret=%#x)", ret);
        return ARPW_RET_FAIL_UNKNOWN;
    }
    int result = get_config_loaded();
    if (arpw_ctrl_xml(ARPW_LISTCTRL_REMOVEALL, nullptr) != 0) LOG(LOG_LEVEL_ERR, "arpw_ctrl_xml() failed.");
    ret = xmllib_term();
    if (ret != 0) LOG(LOG_LEVEL_ERR, "xmllib_term() failed. (ret=%#x)", ret);
    return result;
}

int arpw_ipck(char *addr) {
    char *p = strchr(addr, '%');
    if (p != nullptr) *p = '\0';
    p = strchr(addr, '/');
    if (p != nullptr) *p = '\0';
    if (strchr(addr, ':') != nullptr) {
        LOG(LOG_LEVEL_DETAIL, "IPv6 address");
        return 1;
    }
    LOG(LOG_LEVEL_DETAIL, "IPv4 address");
    return 0;
}

namespace {

// Closes the descriptor on every return path; -1 means there is none.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

// Looks for the interface that carries th->addr and stores its MAC and index in th. The address
// must already be set, in network byte order, because it is compared with the kernel's value as it
// stands. The first match ends the search; no match is reported as a missing address.
int arpw_get_ifinfo(ARPW_THREAD *th) {
    Fd s;
    s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
        LOG(LOG_LEVEL_ERR, "socket() failed. (sock=%d)", s.fd);
        return arpw_set_resultmsg(ARPW_RET_FAIL_SOCKET, "%s", "Socket creation error.");
    }
    struct ifconf ifc;
    memset(&ifc, 0, sizeof(ifc));
    // With a null buffer the kernel only reports the length it needs; the second call fetches the
    // entries.
    if (ioctl(s.fd, SIOCGIFCONF, &ifc) != 0) {
        LOG(LOG_LEVEL_ERR, "ioctl() failed. (err=%d)", errno);
        return arpw_set_resultmsg(ARPW_RET_FAIL_SOCKIOCTL, "%s", "Socket I/O error.");
    }
    int num = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
    if (ifc.ifc_len == 0) {
        LOG(LOG_LEVEL_ERR, "not found interface (ifnum=%d)", num);
        return arpw_set_resultmsg(ARPW_RET_FAIL_IPADDR, "%s", "Not found IP address.");
    }
    std::vector<struct ifreq> list;
    try {
        list.resize(static_cast<size_t>(num));
    } catch (...) {
        LOG(LOG_LEVEL_ERR, "malloc() failed. (err=%d)", ENOMEM);
        return arpw_set_resultmsg(ARPW_RET_FAIL_MALLOC, "%s", "Memory allocate error.");
    }
    ifc.ifc_len = num * static_cast<int>(sizeof(struct ifreq));
    ifc.ifc_req = list.data();
    if (ioctl(s.fd, SIOCGIFCONF, &ifc) != 0) {
        LOG(LOG_LEVEL_ERR, "ioctl() failed. (err=%d)", errno);
        return arpw_set_resultmsg(ARPW_RET_FAIL_SOCKIOCTL, "%s", "Socket I/O error.");
    }
    // Counted again, because addresses can disappear between the two calls and the rest of the
    // list would then hold no entries.
    num = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
    for (int i = 0; i < num; ++i) {
        struct ifreq &r = list[static_cast<size_t>(i)];
        if (r.ifr_addr.sa_family != AF_INET) continue;
        struct sockaddr_in sin;
        memcpy(&sin, &r.ifr_addr, sizeof(sin));
        if (sin.sin_addr.s_addr != th->addr) continue;
        struct ifreq q;
        memset(&q, 0, sizeof(q));
        // The name goes into a fresh request, as the answers below overwrite the union that holds
        // the address in r.
        memcpy(q.ifr_name, r.ifr_name, IFNAMSIZ);
        if (ioctl(s.fd, SIOCGIFHWADDR, &q) != 0) {
            LOG(LOG_LEVEL_ERR, "ioctl() failed. (err=%d %d/%d)", errno, i, num);
            return arpw_set_resultmsg(ARPW_RET_FAIL_SOCKIOCTL, "%s", "Socket I/O error.");
        }
        // The MAC must be copied out before the next ioctl: the index is returned in the same
        // union. The name lies outside it, so q can be used again.
        memcpy(th->macaddr, q.ifr_hwaddr.sa_data, 6);
        if (ioctl(s.fd, SIOCGIFINDEX, &q) != 0) {
            LOG(LOG_LEVEL_ERR, "ioctl() failed. (err=%d %d/%d)", errno, i, num);
            return arpw_set_resultmsg(ARPW_RET_FAIL_SOCKIOCTL, "%s", "Socket I/O error.");
        }
        th->sll.sll_ifindex = q.ifr_ifindex;
        const unsigned char *m = th->macaddr;
        char name[IFNAMSIZ + 1] = {0};
        memcpy(name, r.ifr_name, IFNAMSIZ);
        LOG(LOG_LEVEL_INFO, "addr=%s,if=%s,mac=%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", garpwconf.ip, name, m[0], m[1], m[2],
            m[3], m[4], m[5]);
        return 0;
    }
    LOG(LOG_LEVEL_ERR, "not found interface (ifnum=%d,addr=%s)", num, garpwconf.ip);
    return arpw_set_resultmsg(ARPW_RET_FAIL_IPADDR, "%s", "Not found IP address.");
}

// Sends the frame on a non-blocking socket and retries while the kernel reports that it cannot
// take it yet. Other errors, and a send of zero bytes, fail at once. The timeout is in seconds.
int arpw_sendto(int sock, const ARPW_PACKET *pkt, const struct sockaddr_ll *sll, int timeout) {
    int sent = 0;
    int tries = 0;
    const int total = static_cast<int>(sizeof(ARPW_PACKET));
    while (sent < total) {
        ssize_t n = sendto(sock, pkt, sizeof(*pkt), 0, reinterpret_cast<const struct sockaddr *>(sll), sizeof(*sll));
        // Saved at once, since the logging below may change errno.
        int err = errno;
        ++tries;
        if (n > 0) {
            sent += static_cast<int>(n);
            LOG(LOG_LEVEL_INFO, "send() OK. (sock=%d %d/%d)", sock, sent, total);
            continue;
        }
        if (n < 0 && (err == EAGAIN || err == EINPROGRESS)) {
            LOG(LOG_LEVEL_TRACE, "send again. (sock=%d %d/%d)", sock, sent, total);
            // Each try costs a tenth of a second: a timeout of 5 allows 50 tries with 49 pauses,
            // about 4.9 seconds. With a timeout of zero or less the first refusal is already
            // final, but one send is always attempted.
            if (tries < timeout * 10) {
                usleep(100000);
                continue;
            }
            LOG(LOG_LEVEL_ERR, "sendto() timeout. (sock=%d)", sock);
            return arpw_set_resultmsg(ARPW_RET_FAIL_TIMEOUT, "%s", "Timeout.");
        }
        if (n < 0)
            LOG(LOG_LEVEL_ERR, "sendto() failed. (sock=%d err=%d %d/%d)", sock, err, sent, total);
        else
            LOG(LOG_LEVEL_ERR, "invalid send size. (sock=%d err=%d %d/%d)", sock, err, sent, total);
        return arpw_set_resultmsg(ARPW_RET_FAIL_SOCKSEND, "%s", "Packet send error.");
    }
    return 0;
}

// Builds the Ethernet header and the ARP body together, because a raw packet socket expects the
// link header from the caller. The 16-bit fields are converted to network order; th->addr already
// is in that order and is copied as bytes.
int arpw_send_arp(ARPW_THREAD *th) {
    ARPW_PACKET pkt;
    memset(&pkt, 0, sizeof(pkt));
    memset(pkt.targ_hw_addr, 0xff, 6);
    memcpy(pkt.src_hw_addr, th->macaddr, 6);
    pkt.frame_type = htons(0x0806);
    pkt.hw_type = htons(1);
    pkt.prot_type = htons(0x0800);
    pkt.hw_addr_size = 6;
    pkt.prot_addr_size = 4;
    // The opcode comes from the resource's configuration, so the kind of ARP message is not fixed
    // here.
    pkt.op = htons(static_cast<uint16_t>(garpwconf.arpopcode));
    memcpy(pkt.sndr_hw_addr, th->macaddr, 6);
    memcpy(pkt.sndr_ip_addr, &th->addr, 4);
    memcpy(pkt.rcpt_hw_addr, th->macaddr, 6);
    memcpy(pkt.rcpt_ip_addr, &th->addr, 4);
    int ret = arpw_sendto(th->sock, &pkt, &th->sll, th->timeout);
    if (ret != 0) LOG(LOG_LEVEL_ERR, "arpw_sendto() failed. (ret=%d sock=%d)", ret, th->sock);
    return ret;
}

// Expects a zeroed th and an address already trimmed by arpw_ipck. The interface is looked up
// before the packet socket is opened, since its index tells the kernel where to send. The socket
// is closed on return, so th->sock is valid only during the call.
int arpw_monitor_sync(ARPW_THREAD *th) {
    th->sock = -1;
    struct in_addr a;
    if (inet_pton(AF_INET, garpwconf.ip, &a) != 1) {
        LOG(LOG_LEVEL_ERR, "not found interface (ifnum=%d,addr=%s)", 0, garpwconf.ip);
        return arpw_set_resultmsg(ARPW_RET_FAIL_IPADDR, "%s", "Not found IP address.");
    }
    th->addr = a.s_addr;
    // The margin is taken off so that sending gives up before the monitor's own timeout: 60 with a
    // margin of 10 leaves 50 seconds.
    th->timeout = garpwconf.timeout - garpwconf.margin;
    int ret = arpw_get_ifinfo(th);
    if (ret != 0) {
        LOG(LOG_LEVEL_ERR, "arpw_get_ifinfo() failed. (err=%d)", ret);
        return ret;
    }
    th->sll.sll_family = AF_PACKET;
    Fd s;
    s.fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x8035));
    th->sock = s.fd;
    if (s.fd < 0) {
        LOG(LOG_LEVEL_ERR, "socket() failed. (sock=%d)", s.fd);
        return arpw_set_resultmsg(ARPW_RET_FAIL_SOCKET, "%s", "Socket creation error.");
    }
    int on = 1;
    // Without non-blocking mode sendto could wait in the kernel, and the limit on tries in
    // arpw_sendto would not hold.
    if (ioctl(s.fd, FIONBIO, &on) != 0) {
        LOG(LOG_LEVEL_ERR, "ioctl() failed. (err=%d)", errno);
        return arpw_set_resultmsg(ARPW_RET_FAIL_SOCKIOCTL, "%s", "Socket I/O error.");
    }
    ret = arpw_send_arp(th);
    if (ret != 0) LOG(LOG_LEVEL_ERR, "arpw_send_arp() failed. (err=%d)", ret);
    return ret;
}

namespace {

// The format must take exactly one int. The detail goes to the log only; the monitor gets a
// general description.
int init_error(const char *fmt, int value) {
    char line[256];
    snprintf(line, sizeof(line), fmt, value);
    LOG(LOG_LEVEL_ERR, "%s", line);
    arpw_set_resultmsg(ARPW_RET_WARN_INITIALIZE, "%s", "Initialize error.");
    return ARPW_RET_WARN_INITIALIZE;
}

// Attaches the shared memory first, because even the early failures write their description
// through it. A failed attach is only logged. Each later step must succeed before the next begins,
// apart from chdir, whose failure is logged and ignored.
int run(int argc, char **argv) {
    int ret = shmcm_attach();
    if (ret != 0) LOG(LOG_LEVEL_ERR, "shmcm_attach() failed. (ret=%d)", ret);
    ret = shmrm_attach();
    if (ret != 0) LOG(LOG_LEVEL_ERR, "shmrm_attach() failed. (ret=%d)", ret);
    if (getuid() != 0) return init_error("permission denied. (%d)", static_cast<int>(getuid()));
    ret = arpw_get_option(argc, argv);
    if (ret != 0) return init_error("invalid parameters. (ret=%d)", ret);
    ret = cs_gethostname(garpwhostname, sizeof(garpwhostname), CS_FLAG_ON, nullptr);
    if (ret != 0 || xmllib_check_name(garpwhostname) != 0)
        return init_error("cs_gethostname() failed. (ret=%d)", ret);
    ret = arpw_get_config();
    if (ret != 0) return init_error("arpw_get_config() failed. (ret=%d)", ret);
    // This call also trims garpwconf.ip for arpw_monitor_sync, so it is needed for IPv4 addresses
    // too.
    if (arpw_ipck(garpwconf.ip) == 1) {
        LOG(LOG_LEVEL_INFO, "IPv6 address, do nothing.");
        return 0;
    }
    std::string bin = std::string(garpwconf.inspath) + "/bin";
    if (chdir(bin.c_str()) != 0) LOG(LOG_LEVEL_ERR, "chdir() failed. (path=%s err=%d)", bin.c_str(), errno);
    ARPW_THREAD th;
    memset(&th, 0, sizeof(th));
    ret = arpw_monitor_sync(&th);
    if (ret != 0) LOG(LOG_LEVEL_ERR, "arpw_monitor_sync() failed. (ret=%d)", ret);
    return ret;
}

}  // namespace

// Detaches the shared memory and ends the log whichever way run returned; a failed detach does not
// alter the exit code.
int arpw_main(int argc, char **argv) {
    g_mon.spec = &kSpec;
    arpw_log_init();
    LOG(LOG_LEVEL_DETAIL, "start-(argc=%d argv=%#lx)", argc, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(argv)));
    int ret = run(argc, argv);
    int r = shmcm_detach();
    if (r != 0) LOG(LOG_LEVEL_ERR, "shmcm_detach() failed. (ret=%d)", r);
    r = shmrm_detach();
    if (r != 0) LOG(LOG_LEVEL_ERR, "shmrm_detach() failed. (ret=%d)", r);
    // Zero and the listed codes pass unchanged. Codes from 2 to 97 are moved up by
    // ARPW_RET_WARN_OFFSET, and anything else, such as 1 or a negative value, becomes
    // ARPW_RET_WARN_INTERNAL. A new return code has to fit one of these groups to reach the
    // monitor.
    if (ret == 0 || ret == 180 || ret == 181 || ret == 182 || ret == 190) {
    } else if (ret >= 2 && ret <= 97) {
        ret += ARPW_RET_WARN_OFFSET;
    } else {
        ret = ARPW_RET_WARN_INTERNAL;
    }
    LOG(LOG_LEVEL_INFO, "end-(ret=%d)", ret);
    mon_log_term(&g_mon);
    return ret;
}
