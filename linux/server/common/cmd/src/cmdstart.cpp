// Start-up and end of the configuration library for the operator commands.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cmdlib.h"
#include "cmdstart.h"
#include "trace.h"
#include "vtqlog.h"
#include "vtqxml.h"

extern "C" int cmd_check_start(const char *argv0, const char *name) {
    const char *slash = std::strrchr(argv0, '/');
    const char *base = slash != nullptr ? slash + 1 : argv0;
    if (strcasecmp(base, name) != 0) {
        std::fputs("command name is invalid.\n", stdout);
        return CMD_START_BADNAME;
    }
    // This is the real user id, so a set-uid start by an ordinary user is refused too.
    if (getuid() != 0) {
        std::fputs("\n  Log in as root.\n\n", stdout);
        return CMD_START_NOTROOT;
    }
    // Files and directories created from here on are closed to group and others.
    umask(077);
    notprint_suc();
    return 0;
}

extern "C" int cmd_xml_open(CMD_XML *x, const char *type) {
    x->type = type;
    // Set before the first call, so that cmd_xml_close is valid after a failure at any point.
    x->step = 0;
    int ret = xmllib_init(type);
    tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_init(%s)", type);
    if (ret != 0) return ret;
    x->step = 1;
    // The step goes from 1 to 2 and then 3. If the command's own policy fails it stays at 2, and
    // the close unloads only "all" before ending the library.
    for (const char *p : {"all", type}) {
        ret = xmllib_load_policy(p);
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_load_policy(%s)", p);
        if (ret != 0) return ret;
        ++x->step;
    }
    ret = xmllib_load_config();
    tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_load_config()");
    if (ret != 0) return ret;
    x->step = 4;
    return 0;
}

// Each test falls through to the next, so step 4 runs all four calls and step 1 only xmllib_term.
// Results are traced but do not stop the rest.
extern "C" void cmd_xml_close(CMD_XML *x) {
    int ret;
    if (x->step >= 4) {
        ret = xmllib_unload_config();
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_unload_config()");
    }
    if (x->step >= 3) {
        ret = xmllib_unload_policy(x->type);
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_unload_policy(%s)", x->type);
    }
    if (x->step >= 2) {
        ret = xmllib_unload_policy("all");
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_unload_policy(%s)", "all");
    }
    if (x->step >= 1) {
        ret = xmllib_term();
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_term()");
    }
    x->step = 0;
}

extern "C" int cmd_xml_int(const char *key, int *value) {
    int v = 0, size = sizeof v;
    int ret = xmllib_get_value(key, VTQ_XMLTYPE_INT, &v, &size);
    tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_get_value(%s, %d)", key, VTQ_XMLTYPE_INT);
    if (ret != 0) return -1;
    *value = v;
    return 0;
}

extern "C" int cmd_trace_open(const char *type) {
    // The longest key takes 6 + 64 + 10 characters and the null, 81 bytes in all.
    char key[96];
    int level = 0, size = 0;
    std::snprintf(key, sizeof key, "/root/%s/log/level", type);
    if (cmd_xml_int(key, &level) != 0) return -1;
    std::snprintf(key, sizeof key, "/root/%s/log/size", type);
    if (cmd_xml_int(key, &size) != 0) return -1;
    traceopen(type, level, size, nullptr);
    trace(LOG_LEVEL_INFO, __FILE_NAME__, __LINE__, __func__, "loglevel: %d", level);
    trace(LOG_LEVEL_INFO, __FILE_NAME__, __LINE__, __func__, "logsize : %d", size);
    return 0;
}

extern "C" int cmd_own_end(CMD_XML *x, const CMD_OWN_RESULT *results, int n, int code, int cmdcode, const char *file,
                           int line, const char *func) {
    // Comes before traceclose so that the closing calls can still be traced.
    cmd_xml_close(x);
    const CMD_OWN_RESULT *rt = nullptr;
    // The loop does not stop at a match, so the last of several entries with the same code is
    // used.
    for (int i = 0; i < n; ++i)
        if (results[i].code == code) rt = &results[i];
    int ret = code;
    if (rt != nullptr) {
        std::fputs(rt->message, stdout);
        if (rt->name[0] != '\0') {
            trace(LOG_LEVEL_ERR, file, line, func, "errcode = %#x (%s)", static_cast<unsigned>(code), rt->name);
            trace(LOG_LEVEL_ERR, file, line, func, "command failed.");
        }
    } else {
        std::fflush(stdout);
        // cmdend takes non-const pointers but only hands them on to trace.
        ret = cmdend(const_cast<char *>(file), line, const_cast<char *>(func), cmdcode);
    }
    std::fflush(stdout);
    // Stays last, because both branches above may still write trace records.
    traceclose();
    return ret;
}
