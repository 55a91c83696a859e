// vtqcollectcloudinfo -o <folder>: has the cloud library find the platform
// and write its information files into the folder, under the configured
// time limit. Prints nothing; the exit code is the answer.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vtqcloud.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

// Runs a fixed sequence and stops at the first failure: root check, XML library, settings,
// options, then the cloud library. main() holds the sequence in a lambda, so each early return
// still reaches the cleanup after it, which undoes only what xmlstep and the cloud flag record as
// done. The steps log through the shared hlog, which get_settings() replaces once the configured
// level and size are known. The exit codes are 1 for options, 2 for not root, 3 for XML or
// settings, 4 for the cloud library and 99 for help.
void *hlog = nullptr;
// How far xml_init() got: 1 library, 2 policy, 3 configuration.
int xmlstep = 0;
const char *const kPolicy = "collectcloudinfo";

#define CLOG(lv, ...) log_write(hlog, (lv), 0, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Printers of the command's messages; the command itself prints nothing.
[[maybe_unused]] void put_error_msg(int code) {
    switch (code) {
    case 0: std::puts("Command succeeded."); break;
    case 1: std::puts("Invalid option."); break;
    case 2: std::puts("Log in as root."); break;
    case 99: break;
    default: std::puts("Internal error."); break;
    }
}

[[maybe_unused]] void put_usage() {
    std::fputs("\nUsage: Collect cloud info\n         vtqcollectcloudinfo -o <output_path>\n\n", stdout);
}

// On failure nothing is undone here; xmlstep keeps the last completed step for xml_term().
int xml_init() {
    int r = xmllib_init(kPolicy);
    if (r != 0) {
        CLOG(1, "xmllib_init(%s) failed(%#x).", kPolicy, r);
        return 3;
    }
    xmlstep = 1;
    if ((r = xmllib_load_policy(kPolicy)) != 0) {
        CLOG(1, "xmllib_load_policy(%s) failed(%#x).", kPolicy, r);
        return 3;
    }
    xmlstep = 2;
    if ((r = xmllib_load_config()) != 0) {
        CLOG(1, "xmllib_load_config() failed(%#x).", r);
        return 3;
    }
    xmlstep = 3;
    return 0;
}

// Undoes the steps in reverse. If loading the configuration failed, xmlstep is 2 and only the
// policy and the library are released. Failures are logged and do not stop the rest.
void xml_term() {
    int r;
    if (xmlstep >= 3 && (r = xmllib_unload_config()) != 0) CLOG(1, "xmllib_unload_config() failed(%#x).", r);
    if (xmlstep >= 2 && (r = xmllib_unload_policy(kPolicy)) != 0)
        CLOG(1, "xmllib_unload_policy(%s) failed(%#x).", kPolicy, r);
    if (xmlstep >= 1 && (r = xmllib_term()) != 0) CLOG(1, "xmllib_term() failed(%#x).", r);
    xmlstep = 0;
}

int get_int(const char *path, int *v) {
    int size = 4;
    int r = xmllib_get_value(path, VTQ_XMLTYPE_INT, v, &size);
    if (r != 0) CLOG(1, "xmllib_get_value(%s) failed(%#x).", path, r);
    return r;
}

int get_settings(int *timeout) {
    int level = 0, size = 0;
    if (get_int("/root/collectcloudinfo/log/level", &level) != 0) return 3;
    if (get_int("/root/collectcloudinfo/log/size", &size) != 0) return 3;
    void *h = nullptr;
    // Opened into a separate handle, so that if this fails the startup log stays in use.
    if (log_init("collectcloudinfo", &h, level, size, nullptr) == 0) {
        if (hlog != nullptr) log_term(hlog);
        hlog = h;
    }
    if (get_int("/root/collectcloudinfo/timeout", timeout) != 0) return 3;
    CLOG(4, "timeout=%d", *timeout);
    return 0;
}

int check_option(int argc, char **argv, char *path, size_t size) {
    if (argc < 2) {
        CLOG(1, "%s", "option is invalid.");
        return 1;
    }
    const char *a = argv[1];
    // Compares two characters only, so "-onward" counts as -o; the folder is still the next
    // argument.
    if (std::strncmp(a, "-o", 2) == 0) {
        if (argc < 3) {
            CLOG(1, "%s", "option is invalid.");
            return 1;
        }
        const char *p = argv[2];
        // At most 1023 characters pass, leaving room for the terminator in the caller's 1024
        // bytes.
        if (p[0] == '-' || std::strlen(p) >= size) {
            CLOG(1, "output path is invalid(%s).", p);
            return 1;
        }
        // realpath into a buffer of PATH_MAX; a result that does not fit the
        // command's 1024 bytes is refused.
        char resolved[PATH_MAX];
        // Fails for a path that does not exist, so the folder must be there beforehand.
        if (realpath(p, resolved) == nullptr) {
            CLOG(1, "output path is invalid(%s, errno:%d).", p, errno);
            return 1;
        }
        size_t n = std::strlen(resolved);
        if (n == 0 || n >= size) {
            CLOG(1, "output path is invalid(%s).", p);
            return 1;
        }
        // The n > 1 keeps the root folder as "/".
        if (n > 1 && resolved[n - 1] == '/') resolved[--n] = '\0';
        std::memcpy(path, resolved, n + 1);
        CLOG(4, "option -o : output path=%s", path);
        return 0;
    }
    if (std::strncmp(a, "--help", 6) == 0) {
        CLOG(4, "%s", "option --help");
        CLOG(4, "%s", "help option.");
        return 99;
    }
    CLOG(1, "option is invalid(%s).", a);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    // Fixed values, since the configured ones are not yet readable; failures in xml_init() can
    // thus be logged.
    log_init("collectcloudinfo", &hlog, 4, 1000000, nullptr);
    bool cloud = false;
    int ret = [&]() -> int {
        if (getuid() != 0) {
            CLOG(1, "%s", "not root");
            return 2;
        }
        // Files this process creates from here on get no group or other permissions.
        umask(077);
        int r = xml_init();
        if (r != 0) {
            CLOG(1, "xml_init() failed(%d).", r);
            return r;
        }
        int timeout = 0;
        // Comes before the options, so a missing setting gives 3 even with --help.
        if ((r = get_settings(&timeout)) != 0) {
            CLOG(1, "get_settings() failed(%d).", r);
            return r;
        }
        char path[1024] = "";
        if ((r = check_option(argc, argv, path, sizeof path)) != 0) {
            // 99 is the help answer, not a failure, so it is not logged as one.
            if (r == 1) CLOG(1, "check_option() failed(%d).", r);
            return r;
        }
        if ((r = vtqcloud_init()) != 0) {
            CLOG(1, "vtqcloud_init() failed(%d).", r);
            return 4;
        }
        cloud = true;
        if ((r = vtqcloud_update_info()) != 0) {
            CLOG(1, "vtqcloud_update_info() failed(%d).", r);
            return 4;
        }
        int pftype = vtqcloud_get_pftype();
        CLOG(4, "pftype : %d", pftype);
        if ((r = vtqcloud_collect_cloud_info(pftype, path, timeout)) != 0) {
            CLOG(1, "vtqcloud_collect_cloud_info(pftype=%d, path=%s, timeout=%d) failed(%d).", pftype, path, timeout,
                 r);
            return 4;
        }
        return 0;
    }();
    // The log is closed last because both cleanups before it may still write to it; their failures
    // leave ret unchanged.
    if (cloud) {
        int r = vtqcloud_term();
        if (r != 0) CLOG(1, "vtqcloud_term() failed(%d).", r);
    }
    xml_term();
    if (hlog != nullptr) log_term(hlog);
    return ret;
}
