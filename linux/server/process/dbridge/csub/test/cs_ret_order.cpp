// cs_dir.h first, then cs_hostname.h (cs_ret_test.cpp takes the other order).
#include "cs_dir.h"
#include "cs_hostname.h"

static_assert(CS_RET_SUCCESS == 0 && CS_RET_FAIL_EXIST == 2 && CS_RET_FAIL_UNKOWN == 6, "cs results");
