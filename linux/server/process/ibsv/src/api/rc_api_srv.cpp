// Server requests.
#include "rc_api.h"

// A time-out extension for this server alone is not offered: the request is
// refused at once, without a trace block.
int rc_api_to_extend(void *idata, int idatasize, void **odata, int *odatasize) { return RC_ERROR_OTHER; }
