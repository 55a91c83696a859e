// The configuration library's calls. All mutable state sits in one `State`
// guarded by a writer mutex; every change publishes a new immutable
// `Snapshot` (configuration tree + loaded policies) through an atomic
// shared_ptr. Readers take the snapshot and never lock, so a reload only
// replaces a pointer under their feet; the trees they hold stay alive until
// they let go.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vtq_base.h"
#include "vtqxml.h"
#include "xml_tree.h"

namespace {

using vtq::xml::Node;
using vtq::xml::Step;
using vtq::xml::Tree;
using TreePtr = std::shared_ptr<const Tree>;

struct Snapshot {
    TreePtr config;                 // null: no configuration loaded
    std::vector<TreePtr> policies;  // in load order
};
using SnapPtr = std::shared_ptr<const Snapshot>;

struct PolicyEntry {
    std::string name;
    int refs = 0;
    TreePtr tree;
};

struct State {
    int init_refs = 0;
    std::string type;
    int config_refs = 0;
    std::string config_file;  // what reload re-reads
    vtq::xml::FileStamp config_stamp;  // the stat config_file was last read with
    TreePtr config;
    std::vector<PolicyEntry> policies;
    std::map<uintptr_t, TreePtr> handles;
};

struct Lib {
    std::mutex mu;  // writers only
    State st;
    std::atomic<SnapPtr> snap;  // null while not initialised
    std::atomic<unsigned long> serial{0};  // raised after each new snapshot is out
    uintptr_t next_handle = 0x1000;  // never reused, not even after a term
};

// Never destroyed: programs may still read from other threads at exit.
Lib &lib() {
    static Lib *l = new Lib;
    return *l;
}

thread_local std::string t_last_error;

void set_error(std::string e) { t_last_error = std::move(e); }

// Called with lib().mu held.
// The serial is raised after the store, so a value worked out between two
// equal readings of it comes from the trees current at the first reading
// (or from the very next ones, whose serial follows at once).
void publish(Lib &l) {
    if (l.st.init_refs == 0) {
        l.snap.store(nullptr);
        l.serial.fetch_add(1);
        return;
    }
    auto s = std::make_shared<Snapshot>();
    s->config = l.st.config;
    for (const auto &p : l.st.policies) s->policies.push_back(p.tree);
    l.snap.store(std::move(s));
    l.serial.fetch_add(1);
}

std::string config_path() {
    std::string dir = vtq::install_dir();
    return dir.empty() ? std::string() : dir + "/etc/vtq.conf";
}

int load_file(const std::string &file, TreePtr &out, vtq::xml::FileStamp *stamp = nullptr) {
    if (file.empty()) {
        set_error("install directory not found");
        return VTQ_XMLERR_OTHER;
    }
    std::string err;
    TreePtr none;
    int rc = vtq::xml::parse_file_unless_same(file, none, out, err, stamp);
    if (rc != VTQ_XMLERR_SUCCESS) set_error(err);
    return rc;
}

// Where a key is found: the node, or the reason it is not.
struct Found {
    const Node *node = nullptr;
    int rc = VTQ_XMLERR_SUCCESS;
};

// Resolves a value key: with a server, the per-server element of the
// configuration first (server@<server> right after the object step, the
// path's first element@name step: /root/resource/fip@f1/server@s1/...,
// also for a list entry below it: .../server@s1/parameters/list@e1/ip);
// then the configuration's common key; then the loaded policies in load order.
Found find_value(const Snapshot &s, const char *server, const char *path) {
    Found f;
    std::vector<Step> steps;
    if ((f.rc = vtq::xml::parse_path(path, steps)) != VTQ_XMLERR_SUCCESS) return f;
    std::vector<Step> srv;
    if (server != nullptr) {
        if (!vtq::xml::valid_selector(server)) {
            f.rc = VTQ_XMLERR_INVALID_PATH;
            return f;
        }
        size_t object = steps.size();
        for (size_t i = 0; i < steps.size(); ++i)
            if (steps[i].has_sel) {
                object = i;
                break;
            }
        if (object != steps.size() && steps.size() < vtq::xml::kMaxSteps) {
            srv = steps;
            srv.insert(srv.begin() + static_cast<long>(object) + 1, Step{"server", true, server});
        }
    }
    if (!s.config && s.policies.empty()) {
        f.rc = VTQ_XMLERR_NOT_LOAD;
        return f;
    }
    if (s.config) {
        if (!srv.empty()) f.node = vtq::xml::find_config(*s.config, srv, srv.size());
        if (!f.node) f.node = vtq::xml::find_config(*s.config, steps, steps.size());
    }
    for (size_t i = 0; !f.node && i < s.policies.size(); ++i)
        f.node = vtq::xml::find_policy(*s.policies[i], steps, steps.size());
    if (!f.node) f.rc = s.config ? VTQ_XMLERR_NOTEXIST_PATH : VTQ_XMLERR_NOT_LOAD;
    return f;
}

int read_value(const char *server, const char *path, int type, void *buf, int *size) {
    SnapPtr s = lib().snap.load();
    if (!s) return VTQ_XMLERR_NOT_INIT;
    if (size == nullptr || (type != VTQ_XMLTYPE_STRING && type != VTQ_XMLTYPE_INT)) return VTQ_XMLERR_OTHER;
    Found f = find_value(*s, server, path);
    if (f.rc != VTQ_XMLERR_SUCCESS) return f.rc;
    std::string text;
    if (!vtq::xml::node_value(*f.node, text)) return VTQ_XMLERR_NOTEXIST_VALUE;

    if (type == VTQ_XMLTYPE_STRING) {
        if (text.size() + 1 > static_cast<size_t>(INT_MAX)) return VTQ_XMLERR_OTHER;
        int need = static_cast<int>(text.size() + 1);
        if (buf == nullptr || *size < need) {
            *size = need;
            return VTQ_XMLERR_NOTENOUGH_SIZE;
        }
        std::memcpy(buf, text.c_str(), text.size() + 1);
        return VTQ_XMLERR_SUCCESS;
    }

    vtq::xml::IntValue v = vtq::xml::parse_int(text);
    if (!v.number) return VTQ_XMLERR_INVALID_CONTENTS;
    int need = v.fits32 ? 4 : 8;
    if (buf == nullptr || (*size != 4 && *size != 8) || (*size == 4 && !v.fits32)) {
        *size = need;
        return VTQ_XMLERR_NOTENOUGH_SIZE;
    }
    if (*size == 4)
        std::memcpy(buf, &v.v32, 4);
    else
        std::memcpy(buf, &v.v64, 8);
    return VTQ_XMLERR_SUCCESS;
}

}  // namespace

extern "C" {

int xmllib_init(const char *type) {
    Lib &l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    if (l.st.init_refs == INT_MAX) return VTQ_XMLERR_OTHER;
    if (l.st.init_refs++ == 0) {
        l.st = State{};
        l.st.init_refs = 1;
        l.st.type = type ? type : "";
        publish(l);
    }
    return VTQ_XMLERR_SUCCESS;
}

int xmllib_term(void) {
    Lib &l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    if (l.st.init_refs == 0) return VTQ_XMLERR_NOT_INIT;
    if (--l.st.init_refs == 0) {
        l.st = State{};
        publish(l);
    }
    return VTQ_XMLERR_SUCCESS;
}

int xmllib_load_policy(const char *name) {
    Lib &l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    if (l.st.init_refs == 0) return VTQ_XMLERR_NOT_INIT;
    if (!vtq::xml::valid_policy_name(name)) return VTQ_XMLERR_INVALID_PATH;
    for (auto &p : l.st.policies)
        if (p.name == name) {
            if (p.refs == INT_MAX) return VTQ_XMLERR_OTHER;
            ++p.refs;
            return VTQ_XMLERR_SUCCESS;
        }
    std::string dir = vtq::install_dir();
    TreePtr t;
    int rc = load_file(dir.empty() ? std::string() : dir + "/etc/policy/" + name + ".xml", t);
    if (rc != VTQ_XMLERR_SUCCESS) return rc;
    l.st.policies.push_back(PolicyEntry{name, 1, std::move(t)});
    publish(l);
    return VTQ_XMLERR_SUCCESS;
}

int xmllib_unload_policy(const char *name) {
    Lib &l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    if (l.st.init_refs == 0) return VTQ_XMLERR_NOT_INIT;
    if (!vtq::xml::valid_policy_name(name)) return VTQ_XMLERR_INVALID_PATH;
    auto it = std::find_if(l.st.policies.begin(), l.st.policies.end(),
                           [&](const PolicyEntry &p) { return p.name == name; });
    if (it == l.st.policies.end()) return VTQ_XMLERR_NOT_LOAD;
    if (--it->refs == 0) {
        l.st.policies.erase(it);
        publish(l);
    }
    return VTQ_XMLERR_SUCCESS;
}

int xmllib_load_config(void) {
    Lib &l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    if (l.st.init_refs == 0) return VTQ_XMLERR_NOT_INIT;
    if (l.st.config_refs > 0) {
        if (l.st.config_refs == INT_MAX) return VTQ_XMLERR_OTHER;
        ++l.st.config_refs;
        return VTQ_XMLERR_SUCCESS;
    }
    std::string file = config_path();
    TreePtr t;
    vtq::xml::FileStamp stamp;
    int rc = load_file(file, t, &stamp);
    if (rc != VTQ_XMLERR_SUCCESS) return rc;
    l.st.config = std::move(t);
    l.st.config_file = file;
    l.st.config_stamp = stamp;
    l.st.config_refs = 1;
    publish(l);
    return VTQ_XMLERR_SUCCESS;
}

int xmllib_unload_config(void) {
    Lib &l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    if (l.st.init_refs == 0) return VTQ_XMLERR_NOT_INIT;
    if (l.st.config_refs == 0) return VTQ_XMLERR_NOT_LOAD;
    if (--l.st.config_refs == 0) {
        l.st.config.reset();
        l.st.config_file.clear();
        l.st.config_stamp = {};
        publish(l);
    }
    return VTQ_XMLERR_SUCCESS;
}

int xmllib_reload_config(void) {
    Lib &l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    if (l.st.init_refs == 0) return VTQ_XMLERR_NOT_INIT;
    if (l.st.config_refs == 0) return VTQ_XMLERR_NOT_LOAD;
    if (l.st.config_file.empty()) {
        set_error("install directory not found");
        return VTQ_XMLERR_OTHER;
    }
    // Daemons reload before many requests, so an unchanged file costs one
    // stat once its last change is old enough to be told apart from any
    // later write by its times; until then (and after any change) its bytes
    // are read and compared, and a file that still holds the bytes of the
    // loaded tree is not parsed again.
    TreePtr t;
    std::string err;
    int rc = vtq::xml::reload_file(l.st.config_file, l.st.config, l.st.config_stamp, t, err);
    if (rc != VTQ_XMLERR_SUCCESS) {
        set_error(err);
        return rc;  // the loaded tree stays
    }
    if (t == l.st.config) return VTQ_XMLERR_SUCCESS;
    l.st.config = std::move(t);
    publish(l);
    return VTQ_XMLERR_SUCCESS;
}

unsigned long xmllib_config_serial(void) { return lib().serial.load(); }

int xmllib_get_value(const char *path, int type, void *buf, int *size) {
    return read_value(nullptr, path, type, buf, size);
}

int xmllib_get_srvsep_value(const char *server, const char *path, int type, void *buf, int *size) {
    if (!lib().snap.load()) return VTQ_XMLERR_NOT_INIT;
    if (server == nullptr) return VTQ_XMLERR_INVALID_PATH;
    return read_value(server, path, type, buf, size);
}

int xmllib_enum_value(const char *path, void *buf, int *size) {
    SnapPtr s = lib().snap.load();
    if (!s) return VTQ_XMLERR_NOT_INIT;
    if (size == nullptr) return VTQ_XMLERR_OTHER;
    std::vector<Step> steps;
    int rc = vtq::xml::parse_path(path, steps);
    if (rc != VTQ_XMLERR_SUCCESS) return rc;
    if (steps.back().has_sel) return VTQ_XMLERR_INVALID_PATH;
    if (!s->config && s->policies.empty()) return VTQ_XMLERR_NOT_LOAD;

    std::vector<const std::string *> names;
    bool found = false;
    const std::string &elem = steps.back().elem;
    if (s->config) {
        // In the configuration, elements of that name without a name
        // attribute still count as configured (an empty list).
        if (const Node *p = vtq::xml::find_config(*s->config, steps, steps.size() - 1))
            vtq::xml::child_names(*p, elem, names, found);
    }
    for (size_t i = 0; !found && i < s->policies.size(); ++i) {
        // In a policy only named elements count: unnamed ones are templates.
        if (const Node *p = vtq::xml::find_policy(*s->policies[i], steps, steps.size() - 1)) {
            bool any;
            vtq::xml::child_names(*p, elem, names, any);
            found = !names.empty();
        }
    }
    if (!found) return s->config ? VTQ_XMLERR_NOTEXIST_PATH : VTQ_XMLERR_NOT_LOAD;

    for (const std::string *n : names)
        if (n->size() >= VTQ_XML_ENUM_SLOT) return VTQ_XMLERR_INVALID_CONTENTS;
    if (names.size() > static_cast<size_t>(INT_MAX / VTQ_XML_ENUM_SLOT)) return VTQ_XMLERR_OTHER;
    int need = static_cast<int>(names.size()) * VTQ_XML_ENUM_SLOT;
    if (buf == nullptr || *size < need) {
        *size = need;
        return VTQ_XMLERR_NOTENOUGH_SIZE;
    }
    char *out = static_cast<char *>(buf);
    std::memset(out, 0, static_cast<size_t>(need));
    for (size_t i = 0; i < names.size(); ++i)
        std::memcpy(out + i * VTQ_XML_ENUM_SLOT, names[i]->data(), names[i]->size());
    *size = need;
    return VTQ_XMLERR_SUCCESS;
}

int xmllib_find_name(const char *path, const char *name) {
    SnapPtr s = lib().snap.load();
    if (!s) return VTQ_XMLERR_NOT_INIT;
    std::vector<Step> steps;
    int rc = vtq::xml::parse_path(path, steps);
    if (rc != VTQ_XMLERR_SUCCESS) return rc;
    if (steps.back().has_sel) return VTQ_XMLERR_INVALID_PATH;
    if (!s->config && s->policies.empty()) return VTQ_XMLERR_NOT_LOAD;
    if (name == nullptr) return VTQ_XMLERR_OTHER;

    // The same choice of source as xmllib_enum_value, then one lookup in it.
    const std::string &elem = steps.back().elem;
    const std::string key(name);
    vtq::xml::NameLookup found;
    bool listed = false;
    if (s->config) {
        if (const Node *p = vtq::xml::find_config(*s->config, steps, steps.size() - 1)) {
            found = vtq::xml::lookup_name(*p, elem, key);
            listed = found.any;
        }
    }
    for (size_t i = 0; !listed && i < s->policies.size(); ++i) {
        if (const Node *p = vtq::xml::find_policy(*s->policies[i], steps, steps.size() - 1)) {
            found = vtq::xml::lookup_name(*p, elem, key);
            listed = found.any_named;
        }
    }
    if (!listed) return s->config ? VTQ_XMLERR_NOTEXIST_PATH : VTQ_XMLERR_NOT_LOAD;
    if (found.too_long) return VTQ_XMLERR_INVALID_CONTENTS;
    return found.hit != nullptr ? VTQ_XMLERR_SUCCESS : VTQ_XMLERR_NOTEXIST_VALUE;
}

int xmllib_get_installpath(char *buf, int size) {
    if (buf == nullptr || size <= 0) return VTQ_XMLERR_OTHER;
    std::string dir = vtq::install_dir();
    if (dir.empty()) return VTQ_XMLERR_OTHER;
    if (dir.size() + 1 > static_cast<size_t>(size)) return VTQ_XMLERR_NOTENOUGH_SIZE;
    std::memcpy(buf, dir.c_str(), dir.size() + 1);
    return VTQ_XMLERR_SUCCESS;
}

clock_t xmllib_times(struct tms *buf) {
    if (buf != nullptr && times(buf) == static_cast<clock_t>(-1)) return static_cast<clock_t>(-1);
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return static_cast<clock_t>(-1);
    int64_t tck = vtq_clk_tck();
    return static_cast<clock_t>(static_cast<int64_t>(ts.tv_sec) * tck +
                                static_cast<int64_t>(ts.tv_nsec) * tck / 1000000000);
}

int xmllib_load_pathconfig(const char *file, XMLLIB_HANDLE *handle) {
    Lib &l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    if (l.st.init_refs == 0) return VTQ_XMLERR_NOT_INIT;
    if (file == nullptr || handle == nullptr) return VTQ_XMLERR_OTHER;
    TreePtr t;
    int rc = load_file(file, t);
    if (rc != VTQ_XMLERR_SUCCESS) return rc;
    uintptr_t id = l.next_handle++;
    l.st.handles.emplace(id, std::move(t));
    *handle = reinterpret_cast<XMLLIB_HANDLE>(id);
    return VTQ_XMLERR_SUCCESS;
}

int xmllib_change_config(XMLLIB_HANDLE handle) {
    Lib &l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    if (l.st.init_refs == 0) return VTQ_XMLERR_NOT_INIT;
    auto it = l.st.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == l.st.handles.end()) return VTQ_XMLERR_INVALID_HANDLE;
    l.st.config = it->second;
    l.st.config_file = it->second->file;
    l.st.config_stamp = {};  // the next reload reads that file once
    if (l.st.config_refs == 0) l.st.config_refs = 1;
    publish(l);
    return VTQ_XMLERR_SUCCESS;
}

int xmllib_unload_pathconfig(XMLLIB_HANDLE handle) {
    Lib &l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    if (l.st.init_refs == 0) return VTQ_XMLERR_NOT_INIT;
    if (l.st.handles.erase(reinterpret_cast<uintptr_t>(handle)) == 0) return VTQ_XMLERR_INVALID_HANDLE;
    return VTQ_XMLERR_SUCCESS;
}

int xmllib_check_name(const char *name) {
    return name != nullptr && vtq::xml::valid_selector(name) ? VTQ_XMLERR_SUCCESS : VTQ_XMLERR_INVALID_PATH;
}

int xmllib_last_error(char *buf, int size) {
    if (buf == nullptr || size <= 0) return VTQ_XMLERR_OTHER;
    const std::string &e = t_last_error;
    if (e.size() + 1 > static_cast<size_t>(size)) return VTQ_XMLERR_NOTENOUGH_SIZE;
    std::memcpy(buf, e.c_str(), e.size() + 1);
    return VTQ_XMLERR_SUCCESS;
}

}  // extern "C"
