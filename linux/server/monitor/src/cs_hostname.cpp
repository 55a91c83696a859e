// cs_gethostname (see cs_hostname.h).
#include "cs_hostname.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vtqlog.h"

// Takes the handle from a variable called loghandle at the place of use, so it works only where
// one is in scope.
#define CS_LOG(level, ...) log_write(loghandle, (level), 0, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Returns CS_RET_SUCCESS with the name in host, or CS_RET_FAIL_UNKOWN for a null buffer, a length
// below 1, a suffix that is neither flag value, or a failed lookup.
extern "C" int cs_gethostname(char *host, int len, int suffix, void *loghandle) {
    int ret = CS_RET_SUCCESS;
    CS_LOG(LOG_LEVEL_TRACE, "start - (host=%p len=%d suffix=%d loghdl=%p)", static_cast<void *>(host), len, suffix,
           loghandle);
    if (host == nullptr) {
        CS_LOG(LOG_LEVEL_ERR, "invalid parameter. (host=%p)", static_cast<void *>(host));
        ret = CS_RET_FAIL_UNKOWN;
    } else if (len <= 0) {
        CS_LOG(LOG_LEVEL_ERR, "invalid parameter. (len=%d)", len);
        ret = CS_RET_FAIL_UNKOWN;
    } else if (suffix != CS_FLAG_OFF && suffix != CS_FLAG_ON) {
        CS_LOG(LOG_LEVEL_ERR, "invalid parameter. (nsuffix=%d)", suffix);
        ret = CS_RET_FAIL_UNKOWN;
    } else {
        memset(host, 0, static_cast<size_t>(len));
        if (gethostname(host, static_cast<size_t>(len)) != 0) {
            // errno is saved first because the calls that follow may change it. The buffer is
            // cleared again so that a failure leaves an empty string.
            int err = errno;
            memset(host, 0, static_cast<size_t>(len));
            CS_LOG(LOG_LEVEL_ERR, "gethostname failed. (errno=%d)", err);
            ret = CS_RET_FAIL_UNKOWN;
        } else if (suffix == CS_FLAG_ON) {
            // CS_FLAG_ON cuts the name at its first dot: "node1.lan" gives n = 5 and becomes
            // "node1". Without a dot n is the full length and nothing changes; a name starting
            // with a dot gives 0 and is kept.
            size_t n = strcspn(host, ".");
            if (n > 0 && n < static_cast<size_t>(len)) host[n] = '\0';
        }
    }
    if (ret == CS_RET_SUCCESS)
        CS_LOG(LOG_LEVEL_TRACE, "end - (ret=%d host=%s)", ret, host);
    else
        CS_LOG(LOG_LEVEL_ERR, "end - (ret=%d host=%s)", ret, host != nullptr && len > 0 ? host : "(null)");
    return ret;
}
