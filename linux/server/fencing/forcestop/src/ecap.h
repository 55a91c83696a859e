// Event capture: after an important event, runs a capture script for the
// event's type and a common capture script (each under a time limit),
// packs what they wrote (and a resource's telemetry logs) into a tar.gz
// archive, copies it to the archive folder and registers it in the IPC
// library's log-capture list. In vtqforcestop only the settings reader runs;
// the collector is complete and tested on its own.
//
// Every line goes through the log handle given to ecap_get_config.
#pragma once

#include <sys/types.h>

#include <cstddef>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    long tckconf;
    char archive_path[1024];  // below inst_path
    char work_path[1024];
    char script_path[1024];
    char script_suffix[1024];
    int script_to;  // seconds
    char common_path[1024];
    char common_name[1024];
    int common_to;  // seconds
    char inst_path[1024];
    int rcthmax;
    int rmthmax;
} ECAP_CONFIG_INFO;

extern ECAP_CONFIG_INFO gecapconfinfo;

// 0, or 99 when the install path cannot be read.
int ecap_get_config(void *handle);
// 0 the capture thread runs; 1 out of memory; 2 the event time is not 23
// characters; 3 the thread could not be started; 12 mod is not "rc",
// "forcestop" or "rm"; 13 the thread limit is reached. env: a double-NUL
// list (or NULL), copied.
int ecap_collect(const char *evttime, const char *mod, int eid, const char *type, const char *resource_name,
                 const char *env);
// Capture threads running now.
int ecap_running_threads(void);

int ecap_make_archive(const char *outpath, const char *targetdir);
int ecap_add_env(char **env, const char *addenv);
int ecap_kill_proc(pid_t pid);
int ecap_mkdir(const char *path);  // 0 made, 11 already there, 99
int ecap_rmdir(const char *path);  // 0 or 99
int ecap_cpfile(const char *srcpath, const char *dstpath);  // 0 or 99
int ecap_get_path_status(const char *path);  // lstat mode, 0 missing, -1 error

int ecap_blkstrnum(const char *blk);
char *ecap_blkstrhead(char *blk);
char *ecap_blkstrnext(char *str);
int ecap_blksize(const char *blk);
int ecap_blkcpy(char *dst, size_t size, const char *src);

// The regular files directly inside each of the dirnum folders ("%s/%s"),
// in folder order: with pfilelist NULL only counted, else copied into its
// entries (1024-byte buffers). The caller ends pfilelist with a NULL entry:
// a file beyond the buffers given (one made between the count and the copy)
// meets that entry and fails the call instead of being written past the
// list. Links are not followed (a link is not a regular file here).
// CS_RET_SUCCESS or CS_RET_FAIL_UNKOWN.
int cs_getfilelist(char **ppathlist, const int dirnum, char **pfilelist, int *filenum, void *plog);

#ifdef __cplusplus
}
#endif
