// Start-up and shut-down of the forced-stop command: root check,
// configuration library, the module's own policy, the module log, the
// install path and the node table. Each step is counted and undone in
// reverse order, once.
#include <unistd.h>

#include <cstring>

#include "forcestop.h"
#include "vtqipc.h"
#include "vtqxml.h"

namespace {

// The pointers are kept, not the text behind them, so the caller's strings must stay valid until
// forcestopcmn_term(), which passes the type to xmllib_unload_policy().
struct {
    const char *type = nullptr;
    const char *xmlpath_loglevel = nullptr;
    const char *xmlpath_logsize = nullptr;
} options;
char installpath[1024];
// Raised as the last step of forcestopcmn_init(); while it is 0, the attach, detach and install
// path calls refuse.
int forcestopcmninitflag = 0;
// One counter for each start-up step, raised after the step succeeded, so that the shut-down
// undoes no step that did not happen.
int xmliniflag = 0;
int xmlpolflag = 0;
int xmlconflag = 0;
int loginiflag = 0;
int shmnmflag = 0;

}  // namespace

// The order is library, policy, configuration. If the configuration fails to load, the three
// counters stand at 1, 1 and 0, so forcestopcmn_xml_term() skips the configuration, unloads the
// policy and ends the library.
extern "C" int forcestopcmn_xml_init(void) {
    if (xmllib_init(options.type) != VTQ_XMLERR_SUCCESS) return 99;
    ++xmliniflag;
    if (xmllib_load_policy(options.type) != VTQ_XMLERR_SUCCESS) {
        forcestopcmn_xml_term();
        return 99;
    }
    ++xmlpolflag;
    if (xmllib_load_config() != VTQ_XMLERR_SUCCESS) {
        forcestopcmn_xml_term();
        return 99;
    }
    ++xmlconflag;
    return 0;
}

extern "C" void forcestopcmn_xml_term(void) {
    FST_TRACE(8, "forcestopcmn_xml_term()  ENTRY...");
    if (xmlconflag > 0) {
        int ret = xmllib_unload_config();
        if (ret == VTQ_XMLERR_SUCCESS)
            FST_TRACE(8, "xmllib_unload_config() succeeded.");
        else
            FST_TRACE(2, "xmllib_unload_config() failed. (ret=%d)", ret);
        // Lowered after a failed unload too, so a second call does not try it again.
        --xmlconflag;
    } else {
        FST_TRACE(2, "Not executed xmllib_load_config()");
    }
    if (xmlpolflag > 0) {
        int ret = xmllib_unload_policy(options.type);
        if (ret == VTQ_XMLERR_SUCCESS)
            FST_TRACE(8, "xmllib_unload_policy() succeeded.");
        else
            FST_TRACE(2, "xmllib_unload_policy() failed. (ret=%d)", ret);
        --xmlpolflag;
    } else {
        FST_TRACE(2, "Not executed xmllib_load_policy()");
    }
    if (xmliniflag > 0) {
        int ret = xmllib_term();
        if (ret == VTQ_XMLERR_SUCCESS)
            FST_TRACE(8, "xmllib_term() succeeded.");
        else
            FST_TRACE(2, "xmllib_term() failed. (ret=%d)", ret);
        --xmliniflag;
    } else {
        FST_TRACE(2, "Not executed xmllib_init()");
    }
}

extern "C" void forcestopcmn_log_init(void) {
    // Level and size are configuration values: without policy and configuration the log stays
    // unopened and loginiflag stays 0.
    if (xmlconflag <= 0 || xmlpolflag <= 0) return;
    int level = 4;
    int size = 2000000;
    int sz = sizeof level;
    if (xmllib_get_value(options.xmlpath_loglevel, VTQ_XMLTYPE_INT, &level, &sz) != VTQ_XMLERR_SUCCESS) level = 4;
    // Set again, since the call before got its address and may have changed it.
    sz = sizeof size;
    if (xmllib_get_value(options.xmlpath_logsize, VTQ_XMLTYPE_INT, &size, &sz) != VTQ_XMLERR_SUCCESS)
        size = 2000000;
    // Keeps at most 31 characters; the zeroed last byte ends a longer type.
    char type[32] = {0};
    std::strncpy(type, options.type, sizeof type - 1);
    traceopen(type, level, size, nullptr);
    ++loginiflag;
}

extern "C" void forcestopcmn_log_term(void) {
    if (loginiflag > 0) {
        traceclose();
        loginiflag = 0;
    }
}

extern "C" int forcestopcmn_init(FORCESTOPCMN_OPT const *opt) {
    if (forcestopcmninitflag > 0) return 0;
    if (opt == nullptr || opt->type == nullptr || opt->xmlpath_loglevel == nullptr ||
        opt->xmlpath_logsize == nullptr)
        return 99;
    // Stored first, because the configuration and log steps below read them.
    options.type = opt->type;
    options.xmlpath_loglevel = opt->xmlpath_loglevel;
    options.xmlpath_logsize = opt->xmlpath_logsize;
    uid_t uid = geteuid();
    if (uid != 0) return 2;  // nothing is started yet, so nothing is logged
    if (forcestopcmn_xml_init() != 0) return 99;
    forcestopcmn_log_init();
    FST_TRACE(8, "user: root");
    int ret = xmllib_get_installpath(installpath, sizeof installpath);
    if (ret != VTQ_XMLERR_SUCCESS) {
        FST_TRACE(1, "Get install path error(ret=%d)", ret);
        // The configuration goes before the log, so that its unload messages can still be written.
        forcestopcmn_xml_term();
        forcestopcmn_log_term();
        return 99;
    }
    ++forcestopcmninitflag;
    return 0;
}

// Does not detach the node table; forcestopcmn_shmnm_detach() is a separate call.
extern "C" void forcestopcmn_term(void) {
    forcestopcmn_xml_term();
    forcestopcmn_log_term();
}

extern "C" int forcestopcmn_shmnm_attach(void) {
    FST_TRACE(8, "forcestopcmn_shmnm_attach()  ENTRY...");
    if (forcestopcmninitflag <= 0) {
        FST_TRACE(1, "Not forcestopcmn initialized.");
        return 99;
    }
    int ret = shmnm_attach();
    if (ret == 0) {
        FST_TRACE(8, "shmnm_attach() succeeded.");
        ++shmnmflag;
    } else {
        FST_TRACE(2, "shmnm_attach() failed. (ret=%d)", ret);
    }
    // A failed attach is logged but still gives 0; shmnmflag alone remembers whether there is
    // something to detach.
    return 0;
}

extern "C" int forcestopcmn_shmnm_detach(void) {
    FST_TRACE(8, "forcestopcmn_shmnm_detach()  ENTRY...");
    if (forcestopcmninitflag <= 0) {
        FST_TRACE(1, "Not forcestopcmn initialized.");
        return 99;
    }
    if (shmnmflag > 0) {
        int ret = shmnm_detach();
        if (ret == 0)
            FST_TRACE(8, "shmnm_detach() succeeded.");
        else
            FST_TRACE(2, "shmnm_detach() failed. (ret=%d)", ret);
        --shmnmflag;
    }
    return 0;
}

extern "C" const char *forcestopcmn_get_installpath(void) {
    if (forcestopcmninitflag <= 0) {
        FST_TRACE(1, "Not forcestopcmn initialized.");
        return nullptr;
    }
    // The module's own buffer: callers must not free it.
    return installpath;
}
