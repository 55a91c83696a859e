// The request entry: checks the code and the input size against the
// dispatch table and calls the row's handler.
#include "rc_api.h"
#include "rc_trace.h"

namespace {
constexpr const char *kFile = "src/api";
// Number logged with an out-of-range code.
constexpr int kCodeCheckMark = 1504;
constexpr const char *kFunc = "rc_api_callback";
}  // namespace

int rc_api_dispatch(const rc_ctl_callback *table, int code, void *idata, int idatasize, void **odata,
                    int *odatasize) {
    rc_trace(8, 0, kFile, __LINE__, kFunc, ">>[i] code: %d, [i] idatasize: %d", code, idatasize);
    int ret;
    if (static_cast<unsigned>(code) >= RC_API_CODE_MAX) {
        rc_trace(1, 0, kFile, __LINE__, kFunc, "code failed(%d) test=%d.", code, kCodeCheckMark);
        ret = RC_ERROR_OTHER;
    } else if (table[code].callback == nullptr) {
        rc_trace(1, 0, kFile, __LINE__, kFunc, "code failed(%d).", code);
        ret = RC_ERROR_OTHER;
    } else if (idatasize < table[code].idatasize) {
        rc_trace(1, 0, kFile, __LINE__, kFunc, "idatasize failed(code:%d,sz:%d isz:%d).", code, idatasize,
                 table[code].idatasize);
        ret = RC_ERROR_OTHER;
    } else if (odata == nullptr || odatasize == nullptr || (idata == nullptr && idatasize > 0)) {
        // nowhere to put a reply, or a size without data: nothing to serve
        rc_trace(1, 0, kFile, __LINE__, kFunc, "code failed(%d).", code);
        ret = RC_ERROR_OTHER;
    } else {
        *odata = nullptr;
        *odatasize = 0;
        ret = table[code].callback(idata, idatasize, odata, odatasize);
    }
    if (ret != 0 && odata != nullptr && odatasize != nullptr) {
        *odata = nullptr;
        *odatasize = 0;
    }
    rc_trace(8, 0, kFile, __LINE__, kFunc, "<<[o] retcode: %#x (icode: %d), [o] odatasize", static_cast<unsigned>(ret),
             code);
    return ret;
}

extern "C" int rc_api_callback(int code, void *idata, int idatasize, void **odata, int *odatasize) {
    return rc_api_dispatch(rc_api_ctl_callbacks, code, idata, idatasize, odata, odatasize);
}
