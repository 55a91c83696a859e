// Command-helper library (library cmncmd of the shared layer): how the
// system's operator commands end, and the small checks and services they
// share. Linked by the commands and by vtqrstd (which uses cknum_uint and
// vtqmkdir).
//
// Contract:
// - Command codes are the common vocabulary of command results (0 success,
//   1 "some process was killed", 2.. failures). Every code the library knows
//   has a name (makeerrstr), an exit code (editret_lx) and the lines the
//   operator reads (printerr); the table lives in cmdlib.cpp and is tested
//   as data.
// - editret maps any result to a command code: a known command code stays;
//   API client results (AC_/AS_/RC_ERROR_*), configuration-library results
//   passed on with 0x3000000 added (0x3000000 is success, 0x3000006 an
//   invalid path) and 0x4000000 / 0x4000007 are translated; everything else,
//   negative values included, becomes 255 (internal error). Codes 118 to 121
//   are not admitted (they become 255) although the message table still
//   carries their texts ("Node Manager is not started." and three more).
// - editret_lx maps a command code to the process exit code: 17-29 -> 16,
//   52-56, 60, 63, 304, 305 -> 48, 57, 58, 306, 307 -> 51, 59 -> 35,
//   96, 97 -> 10, 98 -> 8, anything else unchanged.
// - printerr(ret): 240 answers 0, 12 and 254 answer themselves, all three
//   printing nothing. Otherwise the command code is editret(ret); its lines
//   go to standard output (never standard error), a line marked indented
//   behind printspace(); the lines joined by one blank (at most 511
//   characters) go to the user log as "<code> : <text>" through log_cmdwrite
//   (destination "userlog", level "INFO", event id 0, the trace handle or
//   NULL), unless the text is empty. The success line of 0 is neither printed
//   nor logged after notprint_suc; 83 and 115 have no lines.
// - cmd_message(code, msg): the table's text of a code, its lines joined
//   as for the user log, into the caller's CMD_MSG_SIZE buffer (NULL
//   allowed); 0 when the table has a row for the code (its text may be
//   empty), -1 with an empty text when not. No map is applied: it reads
//   the table as it is, also for codes printerr never reaches.
// - cmdend: the command's last call. The code is printerr(ret), or ret
//   itself after notprint_all (no message, no map); the answer is
//   editret_lx(code), which the command passes to exit. Two trace records
//   with the caller's place: "errcode = %#x (<name>)" and "command
//   success." at level 4 for exit codes 0 and 1, "command failed." at level
//   1 otherwise. cmdend_noeditret answers the command code itself (printerr
//   always runs) and traces one success record, or the name and the failure
//   record at level 1.
// - The switches set by notprint_all, notprint_suc and setspclen are plain
//   process-wide ints: the library serves single-threaded commands.
//   cmdlib_reset puts them back to their start values.
// - cknum_ushort / cknum_int / cknum_uint: a text of at most 5 / 10 / 10
//   characters read like strtoul with base 0 (decimal, 0x hexadecimal,
//   leading 0 octal, leading blanks and a sign taken). 18 when characters
//   follow the number (or parg is NULL); 17 when the text is too long, the
//   value is negative (a minus before a non-zero number) or above 65535 /
//   2147483647 / 4294967295. 0 otherwise, and only then is *pnum written.
//   The empty text is 0. No state: safe on any thread.
// - cknum_int is the customary name of cmd_cknum_int (same check). It lives
//   in an object of its own (src/cknum_int.cpp) that only forwards, so the
//   linker takes it from the library only when the program has no
//   cknum_int of its own: a command with its own argument check under that
//   name may link this library and keep its own; it reaches the library's
//   check as cmd_cknum_int. (vtqbwctrl has its own and links none of this.) A program that includes this header
//   defines its own with the declared shape (char *, int *) -> int.
// - cksv: 0 when the name is exactly (case-sensitively) one of the names of
//   /root/server in the loaded configuration, 64 when not (or none is
//   configured), 255 when memory runs out, the configuration library's
//   result + 0x3000000 when it cannot list the servers. The caller has
//   started the configuration library.
// - vtqgethostname: the host name cut at its first '.', into the caller's
//   256-byte buffer (always NUL-terminated); 0, or 255 when gethostname
//   fails.
// - vtqmkdir: removes trailing slashes from the caller's string in place
//   (a lone "/" stays), then makes every missing directory from the top
//   down with mode 0777 (umask applies). 0 when the path exists afterwards
//   (whatever its type, or when another process made it meanwhile); -1 at
//   the first directory that cannot be made (those made before stay). No
//   limit on the path's length.
// - Checks and services trace "<<< ENTER >>>" and "<<< EXIT >>> : 0x%08lx"
//   (cknum_uint's success: "<<< EXIT >>>") at level 8 through the trace
//   module; nothing is traced while no trace is open.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CMD_ERRSTR_SIZE 128  // name buffer of makeerrstr
#define CMD_HOSTNAME_SIZE 256
#define CMD_MSG_SIZE 512      // message text and user-log line, NUL included

// Command codes used by name in programs.
enum {
    CMD_SUCCESS = 0,
    CMD_KILL = 1,
    CMD_ERR_CONFIG = 5,
    CMD_ERR_PARAM = 6,
    CMD_ERR_CMD = 12,
    CMD_ERR_OPTION = 16,
    CMD_ERR_OPTMAX = 17,
    CMD_ERR_OPTNUMERIC = 18,
    CMD_ERR_SV_EXIST = 64,
    CMD_HELP = 240,
    CMD_ERR_COMMAND = 254,
    CMD_ERR_INTERNAL = 255,
};

int cmdend(char *filename, int line, char *func, int ret);
int cmdend_noeditret(char *filename, int line, char *func, int ret);
void notprint_all(void);
void notprint_suc(void);
void setspclen(char *action, char *svname);
void printspace(void);
int printerr(int ret);
int editret(int ret);
int editret_lx(int ret);
void makeerrstr(int ret, char *errstr);
int cmd_message(int code, char *msg);
void cmdlib_reset(void);

int cknum_ushort(char *parg, u_short *pnum);
int cmd_cknum_int(char *parg, int *pnum);
int cknum_int(char *parg, int *pnum);  // = cmd_cknum_int unless the program has its own
int cknum_uint(char *parg, u_int *pnum);
int cksv(char *pdesthost);
int vtqgethostname(char *phostname);
int vtqmkdir(char *path);

#ifdef __cplusplus
}
#endif

