// Configuration checker (see vtqcfmgr.h).
#include "vtqcfmgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "vtqlog.h"
#include "vtqxml.h"

#define CFMGR_LOG(level, ...) \
    log_write(g_hlog, (level), 0, __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

namespace {

bool g_started = false;
std::string g_type;
void *g_hlog = nullptr;  // the checker's trace log

struct Finding {
    std::string target;
    int code;
    std::string message;
    std::string detail;
};

struct Counts {
    long servers = 0, groups = 0, resources = 0, monitors = 0, heartbeats = 0, nps = 0;
};

// One list of names: 0 and the names, 4 (not configured) and none, or the
// library's failure.
int names_of(const std::string &path, std::vector<std::string> *out) {
    out->clear();
    int size = 0;
    int ret = xmllib_enum_value(path.c_str(), nullptr, &size);
    if (ret != VTQ_XMLERR_NOTENOUGH_SIZE && ret != VTQ_XMLERR_SUCCESS) return ret;
    if (size <= 0) return 0;
    std::vector<char> buf(static_cast<size_t>(size));
    ret = xmllib_enum_value(path.c_str(), buf.data(), &size);
    if (ret != VTQ_XMLERR_SUCCESS) return ret;
    for (int off = 0; off + VTQ_XML_ENUM_SLOT <= size; off += VTQ_XML_ENUM_SLOT)
        out->emplace_back(buf.data() + off, strnlen(buf.data() + off, VTQ_XML_ENUM_SLOT));
    return 0;
}

class Checker {
public:
    std::vector<Finding> findings;
    Counts counts;

    void run() {
        servers();
        install_path();
        heartbeats();
        groups();
        counts.monitors = typed_count("/root/monitor");
        counts.nps = typed_count("/root/networkpartition");
        limits();
        CFMGR_LOG(LOG_LEVEL_INFO, "checked: servers=%ld groups=%ld resources=%ld monitors=%ld heartbeats=%ld nps=%ld",
                  counts.servers, counts.groups, counts.resources, counts.monitors, counts.heartbeats, counts.nps);
    }

private:
    void add(const std::string &target, int code, const std::string &message, const std::string &detail = "") {
        CFMGR_LOG(LOG_LEVEL_WARN, "finding %d: %s: %s (%s)", code, target.c_str(), message.c_str(), detail.c_str());
        findings.push_back({target, code, message, detail});
    }

    // A list that must be readable: false after a finding when it is not.
    bool list(const std::string &path, std::vector<std::string> *out) {
        int ret = names_of(path, out);
        if (ret == 0 || ret == VTQ_XMLERR_NOTEXIST_PATH) return true;
        add(path, CFMGR_CHK_UNREADABLE, "list cannot be read", "result=" + std::to_string(ret));
        return false;
    }

    // Names of every object of a kind with type words (/root/<kind>/types):
    // "<type>@<name>".
    std::set<std::string> typed_objects(const std::string &kind) {
        std::set<std::string> out;
        std::vector<std::string> types;
        if (!list(kind + "/types", &types)) return out;
        for (const auto &t : types) {
            std::vector<std::string> names;
            // A type word that is no element name cannot hold objects.
            if (xmllib_check_name(t.c_str()) != 0 || t.find('@') != std::string::npos) continue;
            if (!list(kind + "/" + t, &names)) continue;
            for (const auto &n : names) out.insert(t + "@" + n);
        }
        return out;
    }
    long typed_count(const std::string &kind) { return static_cast<long>(typed_objects(kind).size()); }

    void servers() {
        std::vector<std::string> names;
        if (!list("/root/server", &names)) return;
        counts.servers = static_cast<long>(names.size());
        if (names.empty()) {
            add("server", CFMGR_CHK_NO_SERVER, "no server is configured", "servers=0");
            return;
        }
        std::map<int, std::string> used;
        for (const auto &s : names) {
            std::string target = "server@" + s;
            int prio = 0, size = sizeof prio;
            int ret = xmllib_check_name(s.c_str()) == 0
                          ? xmllib_get_value(("/root/server@" + s + "/priority").c_str(), VTQ_XMLTYPE_INT, &prio, &size)
                          : VTQ_XMLERR_INVALID_PATH;
            if (ret == VTQ_XMLERR_NOTEXIST_PATH || ret == VTQ_XMLERR_NOTEXIST_VALUE) {
                add(target, CFMGR_CHK_PRIORITY_MISSING, "priority is not set");
                continue;
            }
            if (ret != 0 || prio < 0 || prio >= counts.servers) {
                std::string value = ret == 0 ? std::to_string(prio) : "result " + std::to_string(ret);
                add(target, CFMGR_CHK_PRIORITY_RANGE, "priority is not from 0 to the number of servers - 1",
                    "priority=" + value + " servers=" + std::to_string(counts.servers));
                continue;
            }
            auto it = used.find(prio);
            if (it != used.end()) {
                add(target, CFMGR_CHK_PRIORITY_TWICE, "priority is used by another server",
                    "priority=" + std::to_string(prio) + " server@" + it->second);
                continue;
            }
            used.emplace(prio, s);
        }
    }

    void install_path() {
        char buf[2] = {0};
        int size = sizeof buf;
        int ret = xmllib_get_value("/root/all/path", VTQ_XMLTYPE_STRING, buf, &size);
        // A size answer (3) means a value longer than the probe: set.
        if (ret == VTQ_XMLERR_NOTENOUGH_SIZE) return;
        if (ret != 0 || buf[0] == '\0')
            add("/root/all/path", CFMGR_CHK_INSTALL_PATH, "install path is not set",
                ret != 0 ? "result=" + std::to_string(ret) : "empty");
    }

    void heartbeats() {
        counts.heartbeats = typed_count("/root/heartbeat");
        if (counts.heartbeats == 0) add("heartbeat", CFMGR_CHK_NO_HEARTBEAT, "no heartbeat resource is configured");
        int v = 0, size = sizeof v;
        int ret = xmllib_get_value("/root/cluster/heartbeat/timeout", VTQ_XMLTYPE_INT, &v, &size);
        if (ret != 0)
            add("/root/cluster/heartbeat/timeout", CFMGR_CHK_HB_TIMEOUT, "heartbeat timeout is not set",
                "result=" + std::to_string(ret));
    }

    void groups() {
        std::set<std::string> resources = typed_objects("/root/resource");
        counts.resources = static_cast<long>(resources.size());
        std::vector<std::string> names;
        if (!list("/root/group", &names)) return;
        counts.groups = static_cast<long>(names.size());
        for (const auto &g : names) {
            if (xmllib_check_name(g.c_str()) != 0) {
                add("group@" + g, CFMGR_CHK_UNREADABLE, "group name cannot be read", "-");
                continue;
            }
            std::vector<std::string> entries;
            if (!list("/root/group@" + g + "/resource", &entries)) continue;
            for (const auto &e : entries) {
                size_t at = e.find('@');
                if (at == std::string::npos || at == 0 || at + 1 == e.size()) {
                    add("group@" + g, CFMGR_CHK_ENTRY_FORM, "resource entry is not type@name", "entry=" + e);
                    continue;
                }
                if (resources.count(e) == 0)
                    add("group@" + g, CFMGR_CHK_ENTRY_MISSING, "resource is not configured", "entry=" + e);
            }
        }
    }

    void limits() {
        struct Limit {
            const char *what;
            const char *key;
            long count;
        } table[] = {
            {"server", "/root/all/num/server", counts.servers},
            {"group", "/root/all/num/group", counts.groups},
            {"resource", "/root/all/num/resource", counts.resources},
            {"monitor", "/root/all/num/monitor", counts.monitors},
            {"heartbeat", "/root/all/num/hbr", counts.heartbeats},
            {"networkpartition", "/root/all/num/npr", counts.nps},
        };
        for (const auto &l : table) {
            int v = 0, size = sizeof v;
            int ret = xmllib_get_value(l.key, VTQ_XMLTYPE_INT, &v, &size);
            if (ret != 0) {
                add(l.key, CFMGR_CHK_LIMIT_UNREADABLE, "table limit cannot be read", "result=" + std::to_string(ret));
                continue;
            }
            if (l.count > v)
                add(l.what, CFMGR_CHK_OVER_LIMIT, std::string("more ") + l.what + " entries than " + l.key,
                    "count=" + std::to_string(l.count) + " limit=" + std::to_string(v));
        }
    }
};

// A value as one CSV field: quoted, with the separators a reader splits at
// replaced, never empty.
std::string field(const std::string &v) {
    std::string out = "\"";
    if (v.empty()) out += '-';
    for (char c : v) out += (c == ',' || c == '"' || c == '\r' || c == '\n') ? '_' : c;
    return out + "\"";
}

bool write_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

int write_result(const std::string &outdir, const Checker &c) {
    std::string text = field("#kind") + "," + field("target") + "," + field("code") + "," + field("message") + "," +
                       field("detail") + "\n";
    for (const auto &f : c.findings)
        text += field("0") + "," + field(f.target) + "," + field(std::to_string(f.code)) + "," + field(f.message) +
                "," + field(f.detail) + "\n";
    const Counts &n = c.counts;
    text += field("1") + "," + field("total") + "," + field(std::to_string(c.findings.size())) + "," +
            field("findings") + "," +
            field("servers=" + std::to_string(n.servers) + " groups=" + std::to_string(n.groups) +
                  " resources=" + std::to_string(n.resources) + " monitors=" + std::to_string(n.monitors) +
                  " heartbeats=" + std::to_string(n.heartbeats)) +
            "\n";

    // A temporary file of our own in the same folder, renamed over the old
    // result: a reader never sees half a file, and a name planted in the
    // folder is replaced, never followed.
    std::string tmp = outdir + "/." CFMGR_RESULT_FILE ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return CFMGR_ERR_WRITE;
    fchmod(fd, 0644);
    bool ok = write_all(fd, text) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(name.data(), (outdir + "/" CFMGR_RESULT_FILE).c_str()) != 0) {
        unlink(name.data());
        return CFMGR_ERR_WRITE;
    }
    return CFMGR_SUCCESS;
}

}  // namespace

extern "C" {

int cfmgr_init(const char *type) {
    if (type == nullptr || type[0] == '\0') return CFMGR_ERR_PARAM;
    if (g_started) return CFMGR_ERR_STATE;
    int ret = log_init("cfmgr", &g_hlog, LOG_LEVEL_INFO, 1000000, nullptr);
    if (ret != 0) {
        g_hlog = nullptr;
        return CFMGR_ERR_INIT;
    }
    auto fail = [](int step, int code, int result) {
        CFMGR_LOG(LOG_LEVEL_ERR, "start failed at step %d (%d).", step, code);
        if (step > 1) xmllib_term();
        log_term(g_hlog);
        g_hlog = nullptr;
        return result;
    };
    if ((ret = xmllib_init(type)) != 0) return fail(1, ret, CFMGR_ERR_INIT);
    if ((ret = xmllib_load_policy("all")) != 0) return fail(2, ret, CFMGR_ERR_INIT);
    try {
        g_type = type;
    } catch (...) {
        xmllib_unload_policy("all");
        return fail(3, 0, CFMGR_ERR_MEMORY);
    }
    CFMGR_LOG(LOG_LEVEL_INFO, "checker started (%s).", type);
    g_started = true;
    return CFMGR_SUCCESS;
}

int cfmgr_check_validation(const char *input, const char *outdir) {
    if (!g_started) return CFMGR_ERR_STATE;
    if (outdir == nullptr || outdir[0] == '\0') return CFMGR_ERR_PARAM;
    bool loaded = false;
    if (input != nullptr) {
        CFMGR_LOG(LOG_LEVEL_INFO, "checking %s.", input);
        XMLLIB_HANDLE h = nullptr;
        int ret = xmllib_load_pathconfig(input, &h);
        if (ret == 0) {
            ret = xmllib_change_config(h);
            xmllib_unload_pathconfig(h);
        }
        if (ret != 0) {
            CFMGR_LOG(LOG_LEVEL_ERR, "%s cannot be loaded (%d).", input, ret);
            return CFMGR_ERR_LOAD;
        }
    } else {
        CFMGR_LOG(LOG_LEVEL_INFO, "checking the current configuration.");
        int ret = xmllib_load_config();
        if (ret != 0) {
            CFMGR_LOG(LOG_LEVEL_ERR, "the configuration cannot be loaded (%d).", ret);
            return CFMGR_ERR_LOAD;
        }
        loaded = true;
    }
    int result;
    try {
        Checker c;
        c.run();
        result = write_result(outdir, c);
    } catch (const std::bad_alloc &) {
        result = CFMGR_ERR_MEMORY;
    } catch (...) {
        result = CFMGR_ERR_WRITE;
    }
    if (loaded) xmllib_unload_config();
    if (result == CFMGR_SUCCESS)
        CFMGR_LOG(LOG_LEVEL_INFO, "%s/%s written.", outdir, CFMGR_RESULT_FILE);
    else
        CFMGR_LOG(LOG_LEVEL_ERR, "%s/%s not written (%d).", outdir, CFMGR_RESULT_FILE, result);
    return result;
}

int cfmgr_term(const char *type) {
    if (!g_started || type == nullptr || g_type != type) return CFMGR_ERR_STATE;
    xmllib_unload_policy("all");
    xmllib_term();
    CFMGR_LOG(LOG_LEVEL_INFO, "checker ended.");
    log_term(g_hlog);
    g_hlog = nullptr;
    g_started = false;
    g_type.clear();
    return CFMGR_SUCCESS;
}

}  // extern "C"
