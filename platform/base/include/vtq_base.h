// Small facts every program and platform library needs: where the install
// tree is, and the clock-tick rate.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

// Copies the install directory (no trailing '/') into buf.
// VTQ_INSTALL_DIR wins when set and not empty; otherwise the directory two
// levels above the running executable (<install>/bin/<program>).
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
}  // namespace vtq
#endif
