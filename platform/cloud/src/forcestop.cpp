// Forced-stop calls of the cloud library (see vtqcloud.h).
#include "vtqcloud.h"

int vtqcloud_init(void) { return VTQCLOUD_ERR_NOT_INIT; }
int vtqcloud_aws_forcestop(const char *, const char *, int, int, int) { return VTQCLOUD_ERR_NOT_INIT; }
int vtqcloud_azure_forcestop(const VTQCLOUD_AZURE_INFO *, int, int, int) { return VTQCLOUD_ERR_NOT_INIT; }
int vtqcloud_oci_forcestop(const char *, const char *, int, int, int) { return VTQCLOUD_ERR_NOT_INIT; }
