/*
 * Surrounds a bridge test with a fresh gContext that points at a temporary install tree. The
 * constructor clears the context and starts the log and the configuration library; the destructor
 * releases what the setters attached and clears it again. As gContext is a single global, two of
 * these objects must not be alive at once.
 */
#include "bridge_fixture.h"

#include <stdlib.h>
#include <string.h>

#include "aw_mask.h"
#include "vtqxml.h"

namespace dbtest {

BridgeEnv::BridgeEnv() {
    gContext = AW_CONTEXT{};
    aw_loginit_wrap(32, 0);
    snprintf(gContext.inspath, sizeof gContext.inspath, "%s", tree.dir().c_str());
    xmllib_init("dbridge");
}

BridgeEnv::~BridgeEnv() {
    aw_mask_term();
    free(gContext.srvnames);
    if (config_loaded_) xmllib_unload_config();
    xmllib_term();
    aw_logterm();
    gContext = AW_CONTEXT{};
}

void BridgeEnv::set_servers(const std::vector<std::string> &names) {
    free(gContext.srvnames);
    // An empty list still gets one zeroed row, since calloc() with a count of 0 may return null.
    size_t n = names.empty() ? 1 : names.size();
    gContext.srvnames = static_cast<char(*)[AW_NAME_SIZE]>(calloc(n, AW_NAME_SIZE));
    for (size_t i = 0; i < names.size(); ++i)
        snprintf(gContext.srvnames[i], AW_NAME_SIZE, "%s", names[i].c_str());
    gContext.srvnum = static_cast<int>(names.size());
}

int BridgeEnv::load_config(const std::string &body) {
    tree.write_config(body);
    if (config_loaded_) return xmllib_reload_config();
    int rc = xmllib_load_config();
    // Set only on success, so a failed first load is tried again as a load, not a reload.
    config_loaded_ = rc == 0;
    return rc;
}

void BridgeEnv::make_dict(const std::vector<std::pair<std::string, std::vector<std::string>>> &types, int srvtype) {
    aw_mask_term();
    // Zeroed entries give aw_mask_addentry() an empty start for each type.
    auto *data = static_cast<AW_MASK_DATA *>(calloc(types.size(), sizeof(AW_MASK_DATA)));
    for (size_t t = 0; t < types.size(); ++t) {
        snprintf(data[t].prefix, sizeof data[t].prefix, "%s", types[t].first.c_str());
        for (const std::string &v : types[t].second) aw_mask_addentry(&data[t], v.c_str());
    }
    gContext.maskdata = data;
    gContext.masknum = static_cast<int>(types.size());
    gContext.srvmasktype = srvtype;
}

std::string BridgeEnv::log() const { return tree.read_file("log/dbridge.log"); }

}  // namespace dbtest
