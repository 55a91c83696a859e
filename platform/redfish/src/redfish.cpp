// Redfish power actions over HTTPS (see vtqredfish.h).
#include "vtqredfish.h"

#include "vtq_http.h"

int redfish_init(const char *) { return REDFISH_ERR_NOT_INIT; }
int redfish_term(void) { return REDFISH_SUCCESS; }
int redfish_post_request(int, const char *, const char *, const char *, const char *) { return REDFISH_ERR_NOT_INIT; }
int redfish_get_powerstate(int, const char *, const char *, const char *) { return REDFISH_ERR_NOT_INIT; }
