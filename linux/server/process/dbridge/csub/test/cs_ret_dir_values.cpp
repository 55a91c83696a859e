// cs_dir.h alone.
#include "cs_dir.h"

#include "cs_ret_values.h"

// The macro expands here with the CS_RET_* values cs_dir.h brings in.
std::vector<int> cs_ret_values_of_cs_dir_h() { return CS_RET_VALUE_LIST; }
