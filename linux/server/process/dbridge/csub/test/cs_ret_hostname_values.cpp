// cs_hostname.h alone.
#include "cs_hostname.h"

#include "cs_ret_values.h"

// The macro expands here with the CS_RET_* values cs_hostname.h brings in.
std::vector<int> cs_ret_values_of_cs_hostname_h() { return CS_RET_VALUE_LIST; }
