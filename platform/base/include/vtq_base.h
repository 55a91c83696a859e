// Small facts every program and platform library needs: where the install
// tree is, and the clock-tick rate.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

// What marks an install tree: the cluster configuration below it.
#define VTQ_INSTALL_MARK "etc/vtq.conf"

// Copies the install directory (no trailing '/') into buf.
// VTQ_INSTALL_DIR wins when set and not empty. Otherwise the nearest folder
// above the running executable (/proc/self/exe, links resolved) that holds
// etc/vtq.conf: a program in <install>/bin or deeper (<install>/ha/sra/bin)
// finds the same tree. When no folder above it holds one (a fresh tree, a
// build folder), the folder above the program's own folder
// (<install>/bin/<program>). The root folder is never the answer of the walk.
// Returns 0, or -1 when it cannot be found or does not fit (buf untouched).
int vtq_get_installdir(char *buf, size_t size);

// Clock ticks per second from the system, 100 when that fails.
long vtq_clk_tck(void);

#ifdef __cplusplus
}

namespace vtq {
// The install directory, or "" when it cannot be found.
std::string install_dir();
// install_dir() + "/" + rel (rel without a leading '/').
std::string install_path(const std::string &rel);
// The nearest folder from the absolute folder `start` upwards (itself
// included, the root folder excluded) that holds etc/vtq.conf; "" when none.
std::string install_dir_above(const std::string &start);
}  // namespace vtq
#endif
