// Platform helpers of the alert trace command (module pfspec): root and
// single-instance checks, real paths and the allowed areas, the local host
// name, the log folder, sleeping, and the export file's safe open.
// Every helper traces through g_loghandle (the command's trace log, NULL
// while none is open).
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <optional>
#include <string>

#include "vtqlog.h"

// The command's trace log ("alttrace"); every module of the command writes
// through it.
extern void *g_loghandle;

#define ALT_TRACE(level, ...) log_write(g_loghandle, (level), 0, __FILE__, __LINE__, __func__, __VA_ARGS__)

enum pfspec_fs_need_type { PFSPEC_FS_NEED_ANY = 0, PFSPEC_FS_NEED_FILE = 1, PFSPEC_FS_NEED_DIR = 2 };

// 0 for user id 0, else 2 (traced "permission(%d) denied").
int pfspec_is_admin();
// 0 when no other process runs <install>/<configured program path>, 251
// when one does, 255 when /root/all/path or /root/alttrace/path cannot be
// read. The configuration library must be started with the configuration
// loaded. A /proc that cannot be listed passes the check.
int pfspec_is_no_starting();
// The real path of an existing path of the needed type, or none with errno
// set (EINVAL for a wrong type).
std::optional<std::string> pfspec_get_real_path(const char *path, int need);
// dirname and basename of a path, as the C library gives them. 0, or 1 when
// path is NULL.
int pfspec_get_dirname_filename(const char *path, std::string *dir, std::string *base);
// The real path of an existing regular file; for a path whose file (or a
// folder of it) does not exist, the real path of its folder, which must
// exist, joined with the last component. None otherwise.
std::optional<std::string> pfspec_get_normalized_path(const char *path);
// 1 when the path lies below <install>/, the user's home folder, or /tmp/ or
// /var/tmp/; else 0.
int pfspec_is_on_vtqinst_dir(const char *path);
int pfspec_is_on_home_dir(const char *path);
int pfspec_is_on_tmp_dir(const char *path);
// One nanosleep of ms milliseconds (not resumed when interrupted).
void pfspec_ms_sleep(int ms);
// The local host name cut at the first '.', cached after the first lookup.
// 0; 1 without buffer; 2 size below 256; 3 lookup failed.
int pfspec_get_myhostname(char *out, size_t size);
// <install>/log into out. 0; 1 no buffer; 2 size below 1024; 3 /root/all/path
// unreadable.
int pfspec_get_vtqlogdir(char *out, size_t size);
// The text copied into out (bounded by size). 0; 1 for a missing target,
// size below 1 or missing text.
int pfspec_get_utf8msg_from_ansimsg(char *out, size_t size, const char *text);
// Opens the export file for writing without following a link and without
// truncating any other file: an existing path must be a regular file (not
// a link) and the opened file must be that same file; a path that does not
// exist is created exclusively (O_EXCL), so a link or file planted there
// meanwhile makes the open fail. The file is truncated only after these
// checks. NULL (errno set) on any failure.
FILE *pfspec_open_output_file(const char *path);
void pfspec_free_osresource();
void pfspec_debug_break_if_needed();
