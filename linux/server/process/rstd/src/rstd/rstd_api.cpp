// Set-up and tear-down of the API client for the whole process.
#include "rstd.h"
#include "trace.h"
#include "vtqapicl.h"

namespace {
int api_init_flg = 0;
}

extern "C" {

int rstd_api_init(void) {
    if (api_init_flg) {
        RSTD_TRACE2(16, "apicl_init() skiped(already executed).");
        return 0;
    }
    int ret = apicl_init("rstd");
    if (ret != 0) {
        RSTD_TRACE2(1, "apicl_init() failed(%d).", ret);
        return RSTD_ERROR_API_INIT;
    }
    api_init_flg = 1;
    RSTD_TRACE2(16, "apicl_init() executed.");
    return 0;
}

void rstd_api_term(void) {
    if (!api_init_flg) return;
    apicl_term("rstd");
    api_init_flg = 0;
}

}  // extern "C"
