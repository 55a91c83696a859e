// vtqrstauth's module: input, configuration, address lists, the login
// worker and the decision (see rstauth.h).
#include "rstauth.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "trace.h"
#include "vtq_wm_login.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

// Configuration-library steps done: init, "all", "rstd", "rstauth", configuration.
int g_xmlstep = 0;

// Set by the SIGALRM handler while standard input is read.
volatile sig_atomic_t g_input_timeout = 0;

// Async-signal context: the handler may do no more than store into a volatile sig_atomic_t.
// Tracing or allocating here could deadlock against the read it interrupts.
void rstauth_timeout(int) { g_input_timeout = 1; }

// Clears the string's characters and then empties it. The order matters: after clear() the size is
// 0 and nothing would be overwritten. explicit_bzero is used because a plain memset on a buffer
// that is no longer read may be optimised away.
void wipe(std::string &s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

// Returns 0 or -1 and writes *value on success only, so a failed read leaves the caller's previous
// value in place. The failure is traced here with its key, and callers just pass the error on.
int read_int(const char *key, int *value) {
    int v = 0;
    int size = sizeof v;
    int ret = xmllib_get_value(key, VTQ_XMLTYPE_INT, &v, &size);
    if (ret != VTQ_XMLERR_SUCCESS) {
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_get_value(%s)", key);
        return -1;
    }
    *value = v;
    return 0;
}

// Reads straight into the caller's buffer. bufsize is the full capacity, and the library gets a
// local copy of it because the size argument is passed by pointer.
int read_text(const char *key, char *buf, int bufsize) {
    int size = bufsize;
    int ret = xmllib_get_value(key, VTQ_XMLTYPE_STRING, buf, &size);
    if (ret != VTQ_XMLERR_SUCCESS) {
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_get_value(%s)", key);
        return -1;
    }
    return 0;
}

// Names of a list key: 0 and the names (none when not configured: *configured
// false), -1 on failure. An answer of under one slot is a failure.
int enum_names(const char *key, std::vector<std::string> *names, bool *configured) {
    names->clear();
    *configured = true;
    // The usual two-call pattern: the first call, without a buffer, asks for the byte count, and
    // the second fills a buffer of that size. The count is checked again after the second call
    // because the library may report a new one.
    int size = 0;
    int ret = xmllib_enum_value(key, nullptr, &size);
    if (ret == VTQ_XMLERR_NOTEXIST_PATH) {
        *configured = false;
        return 0;
    }
    if ((ret != VTQ_XMLERR_NOTENOUGH_SIZE && ret != VTQ_XMLERR_SUCCESS) || size < RSTAUTH_SLOT) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "xmllib_enum_value(%s) failed(%d).", key, ret);
        return -1;
    }
    std::vector<char> buf(static_cast<size_t>(size));
    ret = xmllib_enum_value(key, buf.data(), &size);
    if (ret != VTQ_XMLERR_SUCCESS || size < RSTAUTH_SLOT) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "xmllib_enum_value(%s) failed(%d).", key, ret);
        return -1;
    }
    // Each name sits in a fixed slot of RSTAUTH_SLOT bytes. strnlen keeps a name that fills its
    // whole slot from being read into the next one. A trailing part of a slot is ignored: 600
    // bytes give the slots at 0 and 256, and the 88 bytes from 512 are skipped.
    for (int off = 0; off + RSTAUTH_SLOT <= size; off += RSTAUTH_SLOT)
        names->emplace_back(buf.data() + off, strnlen(buf.data() + off, RSTAUTH_SLOT));
    return 0;
}

// The worker's own copy of what it reads.
struct WorkerCtx {
    // Copies, not references: the main thread may stop waiting and go on to release its own data
    // while the worker still reads these.
    std::string credential;
    LOGINUSER_CONFIG conf;
    // Runs on every way the context can end, whether the worker finishes or the thread could not
    // be started, so the credential copy is cleared in both cases.
    ~WorkerCtx() { wipe(credential); }
};

// Thread entry point. It takes ownership of the context at once, so the context is freed on this
// thread after the status has been computed, even if nobody joins it any more.
void *rstauth_login_user(void *arg) {
    std::unique_ptr<WorkerCtx> ctx(static_cast<WorkerCtx *>(arg));
    int status = rstauth_login_user_status(ctx->credential, ctx->conf);
    // The status travels inside the pointer value instead of in allocated memory, which an
    // abandoned worker would leak. Going through intptr_t in both directions keeps the negative
    // status -1 intact for rstauth_run_worker.
    return reinterpret_cast<void *>(static_cast<intptr_t>(status));
}

}  // namespace

// ---- input ------------------------------------------------------------------

void rstauth_chomp(char *addr) {
    // Drops one final '\n' and nothing else: a '\r' before it stays, and an empty string is left
    // alone by the n > 0 test, which also prevents reading addr[-1].
    size_t n = std::strlen(addr);
    if (n > 0 && addr[n - 1] == '\n') addr[n - 1] = '\0';
}

int rstauth_read_input(FILE *fp, RSTAUTH_INPUT *in) {
    if (std::fgets(in->b64_size_str, sizeof in->b64_size_str, fp) == nullptr) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "fgets() failed(ret=%d).", errno);
        return RSTAUTH_EXIT_ERROR;
    }
    // fgets stores at most 4 characters, so n cannot exceed 9999 and n + 1 cannot overflow. A
    // four-digit length fills the field, so a line end after it would stay unread and become the
    // credential read. Text without leading digits counts as 0.
    int n = std::atoi(in->b64_size_str);
    if (n < 0) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "invalid length(%d).", n);
        return RSTAUTH_EXIT_ERROR;
    }
    in->b64_size = n;
    RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "b64_str_size(%d).", n + 1);
    std::vector<char> buf;
    try {
        // One byte more than the credential for fgets' terminating NUL. The length comes from the
        // caller, so a failed allocation is caught and answered with its own code, 6.
        buf.assign(static_cast<size_t>(n) + 1, '\0');
    } catch (...) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "calloc() failed(ret=%d).", ENOMEM);
        return 6;
    }
    // Reads at most n characters and stops early after a line end, so the credential may be
    // shorter than announced but not longer.
    if (std::fgets(buf.data(), n + 1, fp) == nullptr) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "fgets() failed(ret=%d).", errno);
        return RSTAUTH_EXIT_ERROR;
    }
    // Copies up to the first NUL, so b64_data.size() is at most b64_size even when the input holds
    // NUL bytes; the fuzz target checks this bound.
    in->b64_data.assign(buf.data());
    // The scratch buffer held the credential, and freeing the vector would leave its bytes in the
    // heap. in->b64_data still holds the text after this.
    explicit_bzero(buf.data(), buf.size());
    if (std::fgets(in->clientipaddr, sizeof in->clientipaddr, fp) == nullptr) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "fgets() failed(ret=%d).", errno);
        return RSTAUTH_EXIT_ERROR;
    }
    RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "clientipaddr(%s).", in->clientipaddr);
    return 0;
}

// Wraps rstauth_read_input in a time limit by installing a SIGALRM handler, starting a repeating
// timer, reading, and undoing both in reverse order. Returns 7 when the handler and 8 when the
// timer cannot be set, otherwise the result of the read. Timer and signal disposition are
// process-wide, so nothing else may use SIGALRM meanwhile.
int rstauth_stdin(FILE *fp, int timeout, RSTAUTH_INPUT *in) {
    RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "<<< ENTER >>>");
    struct sigaction sa {}, old_sa {};
    sa.sa_handler = rstauth_timeout;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the alarm ends a blocked read
    // Reset before the handler goes in, so a flag left from an earlier call cannot make a plain
    // read error look like a timeout.
    g_input_timeout = 0;
    if (sigaction(SIGALRM, &sa, &old_sa) != 0) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "sigaction() failed(ret=%d).", errno);
        RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "<<< EXIT >>> : 0x%08lx", 7ul);
        return 7;
    }
    struct itimerval tv {}, old_tv {};
    // A timeout of 0 leaves the timer disarmed, as setitimer defines it, and the reads then wait
    // without limit.
    tv.it_value.tv_sec = timeout;
    tv.it_interval.tv_sec = timeout;  // repeats, so an alarm just before a read still ends it
    int ret = 0;
    if (setitimer(ITIMER_REAL, &tv, &old_tv) != 0) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "setitimer() failed(ret=%d).", errno);
        ret = 8;
    } else {
        ret = rstauth_read_input(fp, in);
        // The flag only selects the extra message. The return code is the one from the failed
        // read, and input that was read completely counts as success even if the alarm fired in
        // the meantime.
        if (ret != 0 && g_input_timeout)
            RSTAUTH_TRACE(LOG_LEVEL_ERR, "standard input not read within %d seconds.", timeout);
        // The timer is put back before the signal handler. In the other order a late alarm could
        // meet the previous disposition, and the default one for SIGALRM ends the process.
        setitimer(ITIMER_REAL, &old_tv, nullptr);
    }
    sigaction(SIGALRM, &old_sa, nullptr);
    RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(ret));
    return ret;
}

// Argument version of rstauth_read_input. The values start at argv[2], because argv[1] is the mode
// switch, hence the minimum argc of 5. Each width is checked before its copy, so the snprintf
// calls below cannot truncate.
int rstauth_debug_input(int argc, char **argv, RSTAUTH_INPUT *in) {
    if (argc < 5) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "debug mode needs <length> <credential> <address>.");
        return RSTAUTH_EXIT_ERROR;
    }
    const char *len = argv[2], *cred = argv[3], *addr = argv[4];
    if (std::strlen(len) >= sizeof in->b64_size_str) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "length over %zu characters.", sizeof in->b64_size_str - 1);
        return RSTAUTH_EXIT_ERROR;
    }
    std::snprintf(in->b64_size_str, sizeof in->b64_size_str, "%s", len);
    int n = std::atoi(in->b64_size_str);
    // The n < 0 test must come first: a negative n cast to size_t would become a huge limit that
    // any credential passes. A credential shorter than n is accepted, as it is from standard
    // input.
    if (n < 0 || std::strlen(cred) > static_cast<size_t>(n)) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "credential longer than its length(%d).", n);
        return RSTAUTH_EXIT_ERROR;
    }
    if (std::strlen(addr) >= sizeof in->clientipaddr) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "address over %zu characters.", sizeof in->clientipaddr - 1);
        return RSTAUTH_EXIT_ERROR;
    }
    in->b64_size = n;
    try {
        in->b64_data.assign(cred);
    } catch (...) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "calloc() failed(errno=%d).", ENOMEM);
        return RSTAUTH_EXIT_ERROR;
    }
    std::snprintf(in->clientipaddr, sizeof in->clientipaddr, "%s", addr);
    return 0;
}

// ---- configuration ----------------------------------------------------------

int rstauth_xml_init(void) {
    int ret = xmllib_init(RSTAUTH_TYPE);
    tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_init(%s)", RSTAUTH_TYPE);
    if (ret != 0) return 1;
    g_xmlstep = 1;
    for (const char *p : {"all", "rstd", RSTAUTH_TYPE}) {
        ret = xmllib_load_policy(p);
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_load_policy(%s)", p);
        if (ret != 0) return 1;
        ++g_xmlstep;
    }
    ret = xmllib_load_config();
    tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_load_config()");
    if (ret != 0) return 1;
    g_xmlstep = 5;
    return 0;
}

// Undoes the counted steps from the last to the first and resets the count, so a second call does
// nothing. It also fits a partial start: with g_xmlstep 3 it unloads "rstd", then "all", then ends
// the library.
void rstauth_xml_term(void) {
    int ret;
    if (g_xmlstep >= 5) {
        ret = xmllib_unload_config();
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_unload_config()");
    }
    const char *policies[] = {"all", "rstd", RSTAUTH_TYPE};
    // Step s belongs to policies[s - 2], so the array must keep the order in which
    // rstauth_xml_init loads the policies.
    for (int step = 4; step >= 2; --step) {
        if (g_xmlstep < step) continue;
        ret = xmllib_unload_policy(policies[step - 2]);
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_unload_policy(%s)", policies[step - 2]);
    }
    if (g_xmlstep >= 1) {
        ret = xmllib_term();
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_term()");
    }
    g_xmlstep = 0;
}

// Reads the settings in a fixed order and stops with 3 at the first failure, leaving *cfg partly
// filled. It needs the configuration loaded by rstauth_xml_init.
int rstauth_xml_getinfo(RSTAUTH_CONFIG *cfg) {
    // Log level and size come first because the trace is reopened with them; the values read after
    // that are logged under the configured settings.
    if (read_int("/root/rstauth/log/level", &cfg->loglevel) != 0) return 3;
    if (read_int("/root/rstauth/log/size", &cfg->logsize) != 0) return 3;
    traceclose();
    traceopen(RSTAUTH_TYPE, cfg->loglevel, cfg->logsize, nullptr);
    RSTAUTH_TRACE(LOG_LEVEL_INFO, "loglevel: %d", cfg->loglevel);
    RSTAUTH_TRACE(LOG_LEVEL_INFO, "logsize : %d", cfg->logsize);
    if (read_text("/root/all/path", cfg->ipath, sizeof cfg->ipath) != 0) return 3;
    RSTAUTH_TRACE(LOG_LEVEL_INFO, "inspath : %s", cfg->ipath);
    if (read_int("/root/all/core", &cfg->core) != 0) return 3;
    RSTAUTH_TRACE(LOG_LEVEL_INFO, "core    : %d", cfg->core);
    if (read_int("/root/rstauth/rstauthto", &cfg->rstauthto) != 0) return 3;
    RSTAUTH_TRACE(LOG_LEVEL_INFO, "rstauthto    : %d", cfg->rstauthto);
    // Both calls read the same switch into security_check. The first builds the operation lists,
    // the second the reference lists.
    if (config_security_client(&cfg->security_check, &cfg->ope4, &cfg->ope6,
                               "/root/rstd/security/clientlist/iprest", "/root/rstd/security/clientlist/ip") != 0)
        return 3;
    if (config_security_client(&cfg->security_check, &cfg->ref4, &cfg->ref6,
                               "/root/rstd/security/clientlist/iprest", "/root/rstd/security/clientlist/ipro") != 0)
        return 3;
    if (read_int("/root/rstd/security/loginuser/use", &cfg->loginuser.use) != 0) return 3;
    int ret = config_loginuser_group("/root/rstd/security/loginuser/grouplist/ope", &cfg->loginuser.group_list_ope);
    if (ret != 0) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "config_loginuser_group(X_LOGINUSER_GROUPLIST_OPE) failed(ret=%d).", ret);
        return 3;
    }
    ret = config_loginuser_group("/root/rstd/security/loginuser/grouplist/ref", &cfg->loginuser.group_list_ref);
    if (ret != 0) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "config_loginuser_group(X_LOGINUSER_GROUPLIST_REF) failed(ret=%d).", ret);
        return 3;
    }
    return 0;
}

// ---- conversions and lists ----------------------------------------------------

int mask_ntom(int n, uint8_t *mask, int len) {
    static const uint8_t partial[8] = {0, 128, 192, 224, 240, 248, 252, 254};
    if ((len != 4 && len != 16) || n < 0 || n > len * 8) return -1;
    std::memset(mask, 0, static_cast<size_t>(len));
    int i = 0;
    for (; n >= 8; n -= 8) mask[i++] = 0xff;
    // The test also protects the end of the array: for n = len * 8 the loop has filled every byte
    // and i equals len.
    if (n > 0) mask[i] = partial[n];
    return 0;
}

int ip_aton(const char *text, uint32_t *ip, uint32_t *mask) {
    *mask = 0xffffffffu;
    std::string addr(text);
    size_t slash = addr.find('/');
    if (slash != std::string::npos) {
        std::string m = addr.substr(slash + 1);
        addr.resize(slash);
        if (m.find('.') != std::string::npos) {
            struct in_addr a {};
            int r = inet_aton(m.c_str(), &a);
            if (r == 0) {
                RSTAUTH_TRACE(LOG_LEVEL_ERR, "inet_aton() failed(%d).", r);
                return -1;
            }
            *mask = a.s_addr;
        } else {
            int n = std::atoi(m.c_str());
            if (n < 0 || n > 32) {
                RSTAUTH_TRACE(LOG_LEVEL_ERR, "ip address illegal.");
                return -1;
            }
            // /0 and /31 keep the full mask (see docs/rstauth.md).
            if ((n >= 1 && n <= 30) || n == 32) mask_ntom(n, reinterpret_cast<uint8_t *>(mask), 4);
        }
    }
    struct in_addr a {};
    int r = inet_aton(addr.c_str(), &a);
    if (r == 0) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "inet_aton() failed(%d).", r);
        return -1;
    }
    *ip = a.s_addr;
    if (*ip == 0) *mask = 0;  // 0.0.0.0 admits every IPv4 client
    return 0;
}

// Works like ip_aton for IPv6, but with prefix lengths only and with /0 taken literally: the mask
// becomes all zero bits and matches every address. *ip6 is written on success only.
int ip6_aton(const char *text, uint8_t *ip6, uint8_t *mask6) {
    std::memset(mask6, 0xff, 16);
    std::string addr(text);
    size_t slash = addr.find('/');
    if (slash != std::string::npos) {
        // The length has to be read before the resize, which cuts it off the string.
        int n = std::atoi(addr.c_str() + slash + 1);
        addr.resize(slash);
        mask_ntom(n, mask6, 16);  // a length outside 0..128 leaves all 128 bits
    }
    struct in6_addr a {};
    int r = inet_pton(AF_INET6, addr.c_str(), &a);
    if (r != 1) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "inet_pton() failed(%d).", r);
        return -1;
    }
    std::memcpy(ip6, &a, 16);
    return 0;
}

int ip4_to_ip6(const char *text, std::string *out) {
    const char *slash = std::strchr(text, '/');
    if (slash == nullptr) {
        *out = std::string("::ffff:") + text;
        return 0;
    }
    int n = std::atoi(slash + 1);
    if (n < 1 || n > 31) {
        RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "atoi() failed(%d).", n);
        return -1;
    }
    *out = "::ffff:" + std::string(text, static_cast<size_t>(slash - text)) + "/" + std::to_string(n + 96);
    return 0;
}

void build_security_lists(const std::vector<std::string> &entries, SECURITY_CLIENT_LIST *list4,
                          SECURITY6_CLIENT_LIST *list6) {
    for (const std::string &entry : entries) {
        std::string e = entry;
        if (e.rfind("::ffff:", 0) == 0) e.erase(0, 7);
        if (e.find(':') != std::string::npos) {
            ETH6_INFO x{};
            if (ip6_aton(e.c_str(), x.ip6, x.mask6) == 0) list6->entries.push_back(x);
            continue;
        }
        ETH_INFO x{};
        if (ip_aton(e.c_str(), &x.ip, &x.mask) != 0) continue;
        list4->entries.push_back(x);
        std::string mapped;
        // An entry that ip4_to_ip6 refuses has already been added above and stays on the IPv4 list
        // alone.
        if (ip4_to_ip6(e.c_str(), &mapped) != 0) continue;
        ETH6_INFO y{};
        if (ip6_aton(mapped.c_str(), y.ip6, y.mask6) == 0) list6->entries.push_back(y);
    }
}

int config_security_client(int *sw, std::unique_ptr<SECURITY_CLIENT_LIST> *list4,
                           std::unique_ptr<SECURITY6_CLIENT_LIST> *list6, const char *swkey, const char *listkey) {
    // Cleared first, so a failure or a switched-off check leaves null lists, which the check
    // functions answer with -1, and not the lists of an earlier call.
    list4->reset();
    list6->reset();
    if (read_int(swkey, sw) != 0) return -1;
    if (*sw == 0) {
        RSTAUTH_TRACE(LOG_LEVEL_INFO, "ip check do not conf(ipcheck:%d).", *sw);
        return 0;
    }
    std::vector<std::string> names;
    bool configured = true;
    // A list key that does not exist is no failure: names stays empty and the lists are built
    // empty. With the check switched on, an empty list matches no client.
    if (enum_names(listkey, &names, &configured) != 0) return -1;
    // Both lists are built completely in locals and moved out together, so running out of memory
    // cannot leave the caller with one list and not the other.
    try {
        auto l4 = std::make_unique<SECURITY_CLIENT_LIST>();
        auto l6 = std::make_unique<SECURITY6_CLIENT_LIST>();
        build_security_lists(names, l4.get(), l6.get());
        *list4 = std::move(l4);
        *list6 = std::move(l6);
    } catch (...) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "malloc() failed. errno = %d", ENOMEM);
        return -1;
    }
    RSTAUTH_TRACE(LOG_LEVEL_INFO, "iplist num(%zu) iplist6 num(%zu).", (*list4)->entries.size(),
                  (*list6)->entries.size());
    return 0;
}

int security_check(const SECURITY_CLIENT_LIST *list, uint32_t client) {
    if (list == nullptr) {
        RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "Return<<--security_check()=0, iplist=NULL");
        return -1;
    }
    for (const ETH_INFO &e : list->entries) {
        RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "security ip[0x%X], client addr[0x%X]", e.ip, client);
        if (((e.ip ^ client) & e.mask) == 0) {
            RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "client ip(ipv4) is check passed.");
            return 0;
        }
    }
    RSTAUTH_TRACE(LOG_LEVEL_ERR, "client ip(ipv4) is regect ip.");
    return -1;
}

// Same comparison as security_check, done on four 32-bit words and ended at the first word that
// differs. memcpy loads the words because the byte arrays need not be aligned for uint32_t.
int security6_check(const SECURITY6_CLIENT_LIST *list, const uint8_t *client6) {
    if (list == nullptr) {
        RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "Return<<--security6_check()=0, iplist6=NULL");
        return -1;
    }
    for (const ETH6_INFO &e : list->entries) {
        bool match = true;
        for (int w = 0; w < 4 && match; ++w) {
            uint32_t ip, mask, cl;
            std::memcpy(&ip, e.ip6 + 4 * w, 4);
            std::memcpy(&mask, e.mask6 + 4 * w, 4);
            std::memcpy(&cl, client6 + 4 * w, 4);
            RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "security ip[0x%X], client addr[0x%X]", ip, cl);
            match = ((ip ^ cl) & mask) == 0;
        }
        if (match) {
            RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "client ip(ipv6) is check passed.");
            return 0;
        }
    }
    RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "client ip(ipv6) is regect ip.");
    return -1;
}

// ---- users and groups ---------------------------------------------------------

int get_loginuser_password(char *text, char **user, char **password, char **domain) {
    *user = *password = *domain = nullptr;
    char *colon = std::strchr(text, ':');
    if (colon == nullptr) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "not found password.");
        return 9;
    }
    *colon = '\0';
    *password = colon + 1;  // may itself hold ':'
    // The colon has already been replaced by a NUL, so both searches end with the user part, and a
    // '\' or '@' in the password has no effect.
    char *bs = std::strchr(text, '\\');
    char *at = std::strchr(text, '@');
    if (bs != nullptr && at != nullptr) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "invalid domain format.");
        *password = nullptr;
        return 10;
    }
    if (bs != nullptr) {
        *bs = '\0';
        *domain = text;
        *user = bs + 1;
    } else if (at != nullptr) {
        *at = '\0';
        *user = text;
        *domain = at + 1;
    } else {
        *user = text;
    }
    return 0;
}

// Returns 0 with an empty list when the key does not exist or the library reports 0 bytes;
// enum_names differs here and treats 0 bytes as a failure. After any return of 3 the list is
// empty.
int config_loginuser_group(const char *key, LOGINUSER_GROUP_LIST *list) {
    list->groups.clear();
    int size = 0;
    int ret = xmllib_enum_value(key, nullptr, &size);
    if (ret == VTQ_XMLERR_NOTEXIST_PATH) return 0;
    if (ret != VTQ_XMLERR_NOTENOUGH_SIZE && ret != VTQ_XMLERR_SUCCESS) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "xmllib_enum_value() failed(path=%s ret=%d).", key, ret);
        return 3;
    }
    if (size == 0) return 0;
    try {
        std::vector<char> buf(static_cast<size_t>(size));
        ret = xmllib_enum_value(key, buf.data(), &size);
        if (ret != VTQ_XMLERR_SUCCESS || size / RSTAUTH_SLOT < 1) {
            RSTAUTH_TRACE(LOG_LEVEL_ERR, "xmllib_enum_value() bad response(path=%s).", key);
            return 3;
        }
        for (int off = 0; off + RSTAUTH_SLOT <= size; off += RSTAUTH_SLOT)
            list->groups.emplace_back(buf.data() + off, strnlen(buf.data() + off, RSTAUTH_SLOT));
    } catch (...) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "get value failed.");
        // Names added before the exception are dropped, so the caller does not get a partial group
        // list.
        list->groups.clear();
        return 3;
    }
    return 0;
}

// One common name is enough. The comparison is exact, including case. The 11 for "no match" is not
// an exit code, although RSTAUTH_EXIT_REF has the same number; rstauth_login_user_status tests
// only for 0.
int check_group_list(const LOGINUSER_GROUP_LIST *conf, const std::vector<std::string> &user_groups) {
    if (conf->groups.empty() || user_groups.empty()) {
        RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "not found group.");
        return 11;
    }
    for (const std::string &c : conf->groups)
        for (const std::string &u : user_groups)
            if (c == u) {
                RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "found group.");
                return 0;
            }
    RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "not found group.");
    return 11;
}

// ---- address check, worker, decision -----------------------------------------

int rstauth_check_address(const RSTAUTH_CONFIG *cfg, const char *addr, int *ip_permissions) {
    *ip_permissions = 1;
    // With the check off the address is not even parsed, and the lists, which are null in this
    // case, are not touched.
    if (cfg->security_check == 0) {
        RSTAUTH_TRACE(LOG_LEVEL_INFO, "client ip no check.");
        return 0;
    }
    int mode, ret;
    // A colon alone decides the family, so an IPv4-mapped client takes this branch and is matched
    // against the mapped entries that build_security_lists added.
    if (std::strchr(addr, ':') != nullptr) {
        mode = 1;
        RSTAUTH_TRACE(LOG_LEVEL_INFO, "ipv6 client ip check.");
        uint8_t c6[16], m6[16];
        ret = ip6_aton(addr, c6, m6);
        if (ret != 0) {
            RSTAUTH_TRACE(LOG_LEVEL_ERR, "ip6_aton() failed(ret=%d).", ret);
            return RSTAUTH_EXIT_ERROR;
        }
        // The operation list is asked first, so a client on both lists gets the higher permission.
        // *ip_permissions drops to 0 whenever that list misses, and it means something only when
        // the function returns 0.
        ret = security6_check(cfg->ope6.get(), c6);
        if (ret != 0) {
            ret = security6_check(cfg->ref6.get(), c6);
            *ip_permissions = 0;
        }
    } else {
        mode = 0;
        RSTAUTH_TRACE(LOG_LEVEL_INFO, "ipv4 client ip check.");
        uint32_t ip = 0, mask = 0;
        // The mask is filled because ip_aton requires it, but only the client's address is
        // compared; the masks that count are those of the list entries.
        ret = ip_aton(addr, &ip, &mask);
        if (ret != 0) {
            RSTAUTH_TRACE(LOG_LEVEL_ERR, "ip_aton() failed(ret=%d).", ret);
            return RSTAUTH_EXIT_ERROR;
        }
        ret = security_check(cfg->ope4.get(), ip);
        if (ret != 0) {
            ret = security_check(cfg->ref4.get(), ip);
            *ip_permissions = 0;
        }
    }
    if (ret != 0) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "client ip is reject ip(mode:%d ret:%d).", mode, ret);
        return RSTAUTH_EXIT_ADDRESS;
    }
    RSTAUTH_TRACE(LOG_LEVEL_INFO, "client ip is Connectable(mode:%d).", mode);
    return 0;
}

// Decodes the credential, splits it, logs the user in and then maps the groups to a status. Each
// step runs only if the one before it succeeded, and every path after the buffer is allocated runs
// through the cleanup at the end.
int rstauth_login_user_status(const std::string &credential, const LOGINUSER_CONFIG &conf) {
    RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "<<< ENTER >>>");
    int status = RSTAUTH_USER_NOPERM;
    std::vector<char> decoded;
    try {
        // Base64 output is shorter than its input, so the input length plus one leaves room for
        // the decoded text and its NUL.
        decoded.assign(credential.size() + 1, '\0');
    } catch (...) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "malloc for authorization error. size=%zu err=%d.", credential.size() + 1,
                      ENOMEM);
        return RSTAUTH_USER_FAILED;
    }
    void *hlog = nullptr;
    tracehandle(&hlog);
    // Starts out empty because the free at the end also runs on paths where the login was never
    // called.
    VTQ_WM_GROUPLIST gl{0, nullptr};
    char *user = nullptr, *password = nullptr, *domain = nullptr;
    int ret = vtq_wm_base64_decode(credential.c_str(), decoded.data(), static_cast<int>(decoded.size()));
    if (ret < 0) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "vtq_wm_base64_decode() failed(%d).", ret);
        status = RSTAUTH_USER_FAILED;
    } else if ((ret = get_loginuser_password(decoded.data(), &user, &password, &domain)) != 0) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "get_loginuser_password() failed(ret=%d).", ret);
        status = RSTAUTH_USER_FAILED;
    } else if ((ret = vtq_wm_login_user_grouplist(hlog, user, password, domain, &gl)) != 0) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "vtq_wm_login_user_grouplist() failed(ret=%d).", ret);
        status = RSTAUTH_USER_FAILED;
    } else if (conf.use == 0) {
        RSTAUTH_TRACE(LOG_LEVEL_INFO, "no use user permissions.");
        status = RSTAUTH_USER_NOPERM;
    } else if (gl.num == 0) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "grouplist.num=0.");
        status = RSTAUTH_USER_FAILED;
    } else {
        std::vector<std::string> groups;
        try {
            for (int i = 0; i < gl.num; ++i) groups.emplace_back(gl.groups[i]);
            // Operation is tried before reference, so a user in groups of both lists gets the
            // higher one. A user in neither keeps the initial NOPERM, which rstauth_decide turns
            // into 99 when user permissions are in use.
            if (check_group_list(&conf.group_list_ope, groups) == 0) {
                status = RSTAUTH_USER_OPE;
                RSTAUTH_TRACE(LOG_LEVEL_INFO, "set user permissions : %d.", status);
            } else if (check_group_list(&conf.group_list_ref, groups) == 0) {
                status = RSTAUTH_USER_REF;
                RSTAUTH_TRACE(LOG_LEVEL_INFO, "set user permissions : %d.", status);
            }
        } catch (...) {
            status = RSTAUTH_USER_FAILED;
        }
    }
    vtq_wm_free_grouplist(nullptr, &gl);
    // user, password and domain point into this buffer, so it may be cleared only after their last
    // use.
    explicit_bzero(decoded.data(), decoded.size());  // it held the password
    RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(status));
    return status;
}

// Runs the login on its own thread so that a login that hangs cannot hold the command beyond its
// limit. *status is written only when 0 is returned.
int rstauth_run_worker(const RSTAUTH_CONFIG *cfg, const std::string &credential, int *status) {
    struct timespec deadline {};
    // pthread_timedjoin_np takes an absolute CLOCK_REALTIME time, so this clock must be used. It
    // is read before the copies and the thread start, which therefore count towards the limit.
    if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "clock_gettime() failed(errno=%d).", errno);
        return RSTAUTH_EXIT_ERROR;
    }
    WorkerCtx *ctx = new (std::nothrow) WorkerCtx;
    if (ctx == nullptr) {
        RSTAUTH_TRACE2(LOG_LEVEL_ERR, "pthread_create(rstauth_login_user) failed(%d).", ENOMEM);
        return RSTAUTH_EXIT_ERROR;
    }
    try {
        ctx->credential = credential;
        ctx->conf.use = cfg->loginuser.use;
        ctx->conf.group_list_ope = cfg->loginuser.group_list_ope;
        ctx->conf.group_list_ref = cfg->loginuser.group_list_ref;
    } catch (...) {
        delete ctx;
        RSTAUTH_TRACE2(LOG_LEVEL_ERR, "pthread_create(rstauth_login_user) failed(%d).", ENOMEM);
        return RSTAUTH_EXIT_ERROR;
    }
    pthread_t th;
    // Ownership of ctx passes to the worker when this succeeds, and ctx must not be touched
    // afterwards. Only on failure is it still ours to delete.
    int ret = pthread_create(&th, nullptr, rstauth_login_user, ctx);
    if (ret != 0) {
        delete ctx;
        RSTAUTH_TRACE2(LOG_LEVEL_ERR, "pthread_create(rstauth_login_user) failed(%d).", ret);
        return RSTAUTH_EXIT_ERROR;
    }
    deadline.tv_sec += cfg->rstauthto;
    RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "get clock + rstauthto(%d).", cfg->rstauthto);
    void *result = nullptr;
    ret = pthread_timedjoin_np(th, &result, &deadline);
    if (ret != 0) {
        // The worker owns its copy; it is abandoned and the process ends around it.
        RSTAUTH_TRACE2(LOG_LEVEL_ERR, "pthread_timedjoin_np(rstauth_login_user) failed(%d).", ret);
        return RSTAUTH_EXIT_ERROR;
    }
    *status = static_cast<int>(reinterpret_cast<intptr_t>(result));
    return 0;
}

// Where both the address and the user carry a permission, the lower one wins: an operation user
// from a reference address gets 11, and so does a reference user from an operation address.
// Combinations without a row, such as a failed status with user permissions in use, keep 99.
int rstauth_decide(int security_check, int ip_permissions, int use, int status) {
    int code = RSTAUTH_EXIT_ERROR;
    if (security_check != 0 && ip_permissions == 1) {
        RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "Jadge final permissions by ip(ope) and user permission.");
        // Without user permissions the status to expect is NOPERM, a plain valid login, and the
        // address list alone decides between 12 and 11. Any other status is an error.
        if (use == 0)
            code = status == RSTAUTH_USER_NOPERM ? RSTAUTH_EXIT_OPE : RSTAUTH_EXIT_ERROR;
        else if (status == RSTAUTH_USER_OPE)
            code = RSTAUTH_EXIT_OPE;
        else if (status == RSTAUTH_USER_REF)
            code = RSTAUTH_EXIT_REF;
    } else if (security_check != 0) {
        RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "Jadge final permissions by ip(ref) and user permission.");
        if (use == 0)
            code = status == RSTAUTH_USER_NOPERM ? RSTAUTH_EXIT_REF : RSTAUTH_EXIT_ERROR;
        else if (status == RSTAUTH_USER_OPE || status == RSTAUTH_USER_REF)
            code = RSTAUTH_EXIT_REF;
    } else if (use != 0) {
        RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "Jadge final permissions by user permission only.");
        if (status == RSTAUTH_USER_OPE)
            code = RSTAUTH_EXIT_OPE;
        else if (status == RSTAUTH_USER_REF)
            code = RSTAUTH_EXIT_REF;
    } else {
        // The status is not looked at here, so a failed login has to be turned away before this
        // function is called.
        RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "no use ip(ref) and user permission.");
        code = RSTAUTH_EXIT_NOAUTH;
    }
    if (code == RSTAUTH_EXIT_ERROR)
        RSTAUTH_TRACE(LOG_LEVEL_ERR, "unknown user check status(%d).", status);
    else
        RSTAUTH_TRACE(LOG_LEVEL_DETAIL, "Jadge final permission is (%d).", code);
    return code;
}
