// Statistics, publish and information calls of the cloud library (see
// vtqcloud.h).
#include "vtqcloud.h"

int vtqcloud_aws_put_metric_data(const PERFC_METRICS_INFO *, char **, int) { return VTQCLOUD_ERR_STATE; }
int vtqcloud_aws_publish_topic(const char *, const char *, const char *) { return VTQCLOUD_ERR_NOT_INIT; }
int vtqcloud_update_info(void) { return VTQCLOUD_ERR_NOT_INIT; }
int vtqcloud_get_pftype(void) { return VTQCLOUD_PFTYPE_UNKNOWN; }
int vtqcloud_collect_cloud_info(int, const char *, int) { return VTQCLOUD_ERR_NOT_INIT; }
