// Start and stop time information shared by the requests (69 to 73) and
// the answering routines of talks 34 to 36.
#pragma once

#include <string>
#include <vector>

// One time a server answers for a group or resource request.
struct RcTimeEntry {
    std::string name;  // group or resource
    int timetype;      // 1/2 group start/stop, 3/4 resource start/stop
    int type;          // 1 group, 2 resource
};

// Names of an enumeration handler's reply (code 11 servers, 12 groups, 13
// resources of the group in grpname, 14 monitors): 0 or the handler's result.
int rc_timeinfo_enum(int code, const char *grpname, std::vector<std::string> &names);

// The entries of request type `type` for `groups`, in the order they are
// answered (per group: the group's times, then its resources'): 0,
// RC_ERROR_PARAM for a type other than 1 to 4 and 6 to 8 ("invalid type(%d)."
// is logged), or the result of the resource listing.
int rc_timeinfo_grp_entries(int type, const std::vector<std::string> &groups, std::vector<RcTimeEntry> &out,
                            const char *pfile, const char *pfunc);
