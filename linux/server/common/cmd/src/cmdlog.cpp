// The own trace log of an operator command (cmdlog.h).
#include "cmdlog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "vtqlog.h"
#include "vtqxml.h"

namespace {

// Null means that no log is open: cmdlog and cmd_logterm then do nothing. While it is set, a
// further cmd_loginit answers 0 without opening anything.
void *g_cmdlog = nullptr;

int read_int(const std::string &key, int fallback) {
    int v = 0, size = sizeof v;
    if (xmllib_get_value(key.c_str(), VTQ_XMLTYPE_INT, &v, &size) != VTQ_XMLERR_SUCCESS) return fallback;
    return v;
}

}  // namespace

extern "C" int cmd_loginit(const char *module) {
    if (g_cmdlog != nullptr) return 0;
    if (module == nullptr) return LOG_ERR_PARAM;
    int level = 4, size = 1000000;
    // If the policy or one of its values cannot be read, level 4 and size 1000000 apply and the
    // log is opened all the same. The policy serves only these two reads and is unloaded before
    // log_init.
    if (xmllib_load_policy(module) == VTQ_XMLERR_SUCCESS) {
        std::string base = std::string("/root/") + module + "/log/";
        level = read_int(base + "level", 4);
        size = read_int(base + "size", 1000000);
        xmllib_unload_policy(module);
    }
    void *h = nullptr;
    int ret = log_init(module, &h, level, size, nullptr);
    if (ret != 0) return ret;
    g_cmdlog = h;
    return 0;
}

extern "C" void cmdlog(int level, const char *src, int line, const char *func, const char *fmt, ...) {
    if (g_cmdlog == nullptr || fmt == nullptr) return;
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The text is already formatted, so it goes through %s; a percent sign in it would otherwise
    // be taken as a new conversion.
    log_write(g_cmdlog, level, 0, src, line, func, "%s", text);
}

extern "C" void cmd_logterm(void) {
    if (g_cmdlog == nullptr) return;
    log_term(g_cmdlog);
    g_cmdlog = nullptr;
}

extern "C" void *cmd_loghandle(void) { return g_cmdlog; }
