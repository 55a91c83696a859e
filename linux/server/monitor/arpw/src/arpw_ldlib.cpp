// Run-time binding of the ARP agent's platform libraries (arpw_ldlib.h).
#include "arpw_ldlib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

// Opens each library of a global table with dlopen, fills a second global table with function
// addresses found by dlsym, and later closes the libraries and empties both. Loading comes first,
// then resolving, then calls through garpwlibsym, and unloading last, as the addresses are valid
// only while their library stays open. No lock guards the tables.
#define ARPW_RET_FAIL_UNKNOWN 98

ARPW_LDLIB garpwldlib[ARPW_LDLIB_NUM] = {{"log", nullptr}, {"ipc", nullptr}, {"xml", nullptr}};
ARPW_LIBSYMBOL garpwlibsym;

namespace {

// Indexes into garpwldlib, so their order must match that table's initializer.
enum { kLog = 0, kIpc = 1, kXml = 2 };

// The folder above the working directory.
std::string install_dir() {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        std::fprintf(stderr, "getcwd() failed. (err=%d)\n", errno);
        return "../bin/..";
    }
    std::string dir = cwd;
    // Cuts the last component: "/opt/a/bin" gives "/opt/a". For "/bin" the slash is at 0 and the
    // root itself is kept, as an empty prefix would lose it.
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return "..";
    return slash == 0 ? "/" : dir.substr(0, slash);
}

void close_all() {
    for (auto &l : garpwldlib) {
        if (l.handle != nullptr) dlclose(l.handle);
        l.handle = nullptr;
    }
}

template <class F>
bool resolve(int lib, const char *name, F *slot) {
    // Drops any older error, so the text read below belongs to this lookup.
    dlerror();
    // A null handle is kept away from dlsym, where glibc takes it as RTLD_DEFAULT and would search
    // the whole process instead.
    void *p = garpwldlib[lib].handle != nullptr ? dlsym(garpwldlib[lib].handle, name) : nullptr;
    if (p == nullptr) {
        const char *err = dlerror();
        std::fprintf(stderr, "dlsym(%s) failed. (err=%s)\n", name, err != nullptr ? err : "library not loaded");
        return false;
    }
    *slot = reinterpret_cast<F>(p);
    return true;
}

}  // namespace

int arpw_load_lib(void) {
    const std::string base = install_dir();
    for (auto &l : garpwldlib) {
        // An open library is not opened twice, which would raise its dlopen count beyond the one
        // dlclose made later.
        if (l.handle != nullptr) continue;
        const std::string path = base + "/lib/libvtq" + l.name + ".so";
        l.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (l.handle == nullptr) {
            // Read before close_all, whose dlclose calls could replace the message.
            const char *err = dlerror();
            std::fprintf(stderr, "dlopen() failed. (err=%s path=%s)\n", err != nullptr ? err : "", path.c_str());
            close_all();
            return ARPW_RET_FAIL_UNKNOWN;
        }
    }
    return 0;
}

int arpw_set_libsymbol(void) {
    ARPW_LIBSYMBOL &s = garpwlibsym;
#define ARPW_RESOLVE(lib, fn) resolve(lib, #fn, &s.fn)
    // The && chain stops at the first missing name, so just one failure is printed.
    bool ok = ARPW_RESOLVE(kLog, log_init) && ARPW_RESOLVE(kLog, log_term) && ARPW_RESOLVE(kLog, log_write) &&
              ARPW_RESOLVE(kXml, xmllib_init) && ARPW_RESOLVE(kXml, xmllib_term) &&
              ARPW_RESOLVE(kXml, xmllib_load_policy) && ARPW_RESOLVE(kXml, xmllib_unload_policy) &&
              ARPW_RESOLVE(kXml, xmllib_load_config) && ARPW_RESOLVE(kXml, xmllib_unload_config) &&
              ARPW_RESOLVE(kXml, xmllib_get_value) && ARPW_RESOLVE(kXml, xmllib_get_srvsep_value) &&
              ARPW_RESOLVE(kXml, xmllib_enum_value) && ARPW_RESOLVE(kIpc, shmcm_attach) &&
              ARPW_RESOLVE(kIpc, shmcm_detach) && ARPW_RESOLVE(kIpc, shmcm_getratio) &&
              ARPW_RESOLVE(kIpc, shmrm_attach) && ARPW_RESOLVE(kIpc, shmrm_detach) &&
              ARPW_RESOLVE(kIpc, shmrm_getdescript) && ARPW_RESOLVE(kIpc, shmrm_setdescript) &&
              ARPW_RESOLVE(kIpc, shmrm_getmonret) && ARPW_RESOLVE(kIpc, shmrm_setmonret);
#undef ARPW_RESOLVE
    if (!ok) {
        // no half-filled table: a caller either has every call or none
        s = ARPW_LIBSYMBOL{};
        return 1;
    }
    return 0;
}

int arpw_unload_lib(void) {
    int ret = 0;
    for (auto &l : garpwldlib) {
        if (l.handle == nullptr) continue;
        if (dlclose(l.handle) != 0) {
            const char *err = dlerror();
            std::fprintf(stderr, "dlclose() failed. (err=%s)\n", err != nullptr ? err : "");
            ret = ARPW_RET_FAIL_UNKNOWN;
        }
        // Cleared even after a failed close, so a second unload does not try this handle again.
        l.handle = nullptr;
    }
    garpwlibsym = ARPW_LIBSYMBOL{};
    return ret;
}
