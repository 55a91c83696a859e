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

#include "cs_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

int cs_mkdir(const char *path, void *loghandle);
int cs_rmdir(const char *path, void *loghandle);

#ifdef __cplusplus
}
#endif
