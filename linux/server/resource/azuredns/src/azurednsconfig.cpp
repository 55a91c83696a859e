// Azure DNS settings reader (azuredns.h).
#include <cstring>

#include "azuredns.h"
#include "cs_hostname.h"
#include "rsccmn.h"
#include "tracersc.h"

// A macro rather than a function, so that __FILE__, __LINE__ and __func__ name the place that
// logs.
#define TR(level, ...) trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Fills the caller's info through one table-driven read of the XML settings. info->rscname must be
// set before the call, because it is paired with the %s of every path below. A null info or a
// failed host name lookup ends the call before a setting is read.
extern "C" int azuredns_xml_get_config(AZUREDNS_INFO *info) {
    if (info == nullptr) {
        TR(1, "azuredns_xml_get_config - Invalid azurednsInfo. [OUT]");
        rsccmn_shmrm_sprintf("Internal error.");
        return AZUREDNS_RET_PARAM;
    }
    // The host name serves the ip row alone, so that a server can have an address of its own.
    char host[1024];
    int r = cs_gethostname(host, sizeof host, CS_FLAG_ON, nullptr);
    if (r != 0) {
        TR(1, "azuredns_xml_get_config - cs_gethostname() failed. (ret=%d) [OUT]", r);
        rsccmn_shmrm_sprintf("Internal error.");
        return AZUREDNS_RET_INTERNAL;
    }
    // Each path holds one %s, and the rows below pass rsc beside it.
    static char p_cli[] = "/root/resource/azuredns@%s/parameters/azurecli";
    static char p_uri[] = "/root/resource/azuredns@%s/parameters/uri";
    static char p_tenant[] = "/root/resource/azuredns@%s/parameters/tenantid";
    static char p_cert[] = "/root/resource/azuredns@%s/parameters/certfile";
    static char p_group[] = "/root/resource/azuredns@%s/parameters/resourcegroup";
    static char p_zone[] = "/root/resource/azuredns@%s/parameters/zone";
    static char p_record[] = "/root/resource/azuredns@%s/parameters/recordset";
    static char p_ttl[] = "/root/resource/azuredns@%s/parameters/ttl";
    static char p_ip[] = "/root/resource/azuredns@%s/parameters/ip";
    static char p_retry[] = "/root/resource/azuredns@%s/parameters/retry";
    static char p_delete[] = "/root/resource/azuredns@%s/parameters/delete";
    static char p_timeout[] = "/root/resource/azuredns@%s/parameters/azureclitimeout";
    char *rsc = info->rscname;
    const int S = RSCCMN_VTQTYPE_STRING;
    const int I = RSCCMN_VTQTYPE_INT;
    RSCCMN_GETCONFIG_PARAM rows[] = {
        {info->cli_path, sizeof info->cli_path, S, p_cli, rsc, nullptr, nullptr},
        {info->userUri, sizeof info->userUri, S, p_uri, rsc, nullptr, nullptr},
        {info->tenantId, sizeof info->tenantId, S, p_tenant, rsc, nullptr, nullptr},
        {info->certFile, sizeof info->certFile, S, p_cert, rsc, nullptr, nullptr},
        {info->resourceGroup, sizeof info->resourceGroup, S, p_group, rsc, nullptr, nullptr},
        {info->dnsZone, sizeof info->dnsZone, S, p_zone, rsc, nullptr, nullptr},
        {info->recordSet, sizeof info->recordSet, S, p_record, rsc, nullptr, nullptr},
        {&info->ttl, 4, I, p_ttl, rsc, nullptr, nullptr},
        {info->ipAddress, sizeof info->ipAddress, S, p_ip, rsc, nullptr, host},
        {&info->retry, 4, I, p_retry, rsc, nullptr, nullptr},
        {&info->deleteRecordSet, 4, I, p_delete, rsc, nullptr, nullptr},
        {&info->cliTimeOut, 4, I, p_timeout, rsc, nullptr, nullptr},
    };
    static char type[] = AZUREDNS_TYPE;
    // The row count comes from the array, so an added row is read without another edit.
    if (rsccmn_xml_get_config(type, rows, static_cast<int>(sizeof rows / sizeof rows[0])) != 0)
        return AZUREDNS_RET_CONFIG;
    TR(4, "ttl    : %u", info->ttl);
    TR(4, "deleteRecordSet    : %u", info->deleteRecordSet);
    TR(4, "cliTimeOut    : %u", info->cliTimeOut);
    TR(4, "retry    : %u", info->retry);
    return 0;
}
