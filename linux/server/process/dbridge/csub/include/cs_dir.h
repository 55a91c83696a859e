// Directory helpers shared by the log bridge and the forced-stop agent.
//
// Both log through the log handle the caller gives (a NULL handle logs
// nothing): "start - (path=%s loghdl=%p)" and the end line at level 16, the
// end line at level 1 when the result is a failure.
//
// cs_mkdir (path, loghandle): makes the folder (mode 0744) and every missing
// parent. 0 made; 2 (CS_RET_FAIL_EXIST) something of that name exists
// already - a folder or not; 6 (CS_RET_FAIL_UNKOWN) a NULL or empty path, a
// parent that cannot be made, or any other mkdir failure. A relative path
// without a parent component, or a parent that keeps vanishing, ends in 6
// rather than in a loop.
//
// cs_rmdir (path, loghandle): removes a file, a symbolic link or a whole
// folder tree, depth first. Symbolic links are never followed: a link is
// removed as the link, and every folder is opened relative to its parent's
// descriptor with O_NOFOLLOW, so a link slipped in while the tree is being
// emptied makes the removal fail instead of emptying the link's target.
// Trailing '/' of the path are ignored (so "link/" removes the link).
// 0 removed, or nothing there; 6 something could not be removed (what could
// not be removed is left; a child path of 1024 bytes or more counts as a
// failure).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Results of the cs_* helpers. The same enum stands in cs_hostname.h (the
// monitor agents' host-name helper), under the same guard, so that one
// program may include both headers in either order; keep the two identical.
#ifndef CS_RET_VALUES_DEFINED
#define CS_RET_VALUES_DEFINED
enum __cs_ret_values__ {
    CS_RET_SUCCESS = 0,
    CS_RET_FAIL_PARM = 1,
    CS_RET_FAIL_EXIST = 2,
    CS_RET_FAIL_GETADDRINFO = 3,
    CS_RET_FAIL_SOCKET = 4,
    CS_RET_FAIL_IOCTL = 5,
    CS_RET_FAIL_UNKOWN = 6,
    CS_RET_FAIL_INITED = 7,
    CS_RET_FAIL_NOTINIT = 8,
    CS_RET_FAIL_CONNECT = 9,
    CS_RET_FAIL_BIND = 10,
    CS_RET_FAIL_BUSY = 11,
    CS_RET_FAIL_NOTFOUND = 12,
    CS_RET_FAIL_DUPLICATE = 13,
    CS_RET_FAIL_TIMEOUT = 14,
};
#endif

int cs_mkdir(const char *path, void *loghandle);
int cs_rmdir(const char *path, void *loghandle);

#ifdef __cplusplus
}
#endif
