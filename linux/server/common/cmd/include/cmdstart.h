// Start-up and end of the configuration library that the operator commands
// share (library cmncmd): the command's name and root checks, the
// configuration library opened with the policies "all" and the command's
// own, the command's trace log opened with its configured level and size.
//
// Contract:
// - cmd_check_start(argv0, name): the last path element of argv0 must be
//   name (case ignored), else "command name is invalid.\n" is printed and
//   CMD_START_BADNAME answered; the caller must be root, else
//   "\n  Log in as root.\n\n" is printed and CMD_START_NOTROOT answered.
//   Then umask 077 and notprint_suc(); 0. Texts go to standard output.
// - cmd_xml_open(x, type): xmllib_init(type), xmllib_load_policy("all"),
//   xmllib_load_policy(type), xmllib_load_config(), each traced with
//   tracexml; stops at the first failure and answers the library's result
//   (0 when all four succeeded). x->step records how far it got, so that
//   cmd_xml_close(x) undoes exactly that much, in reverse order, traced too,
//   and sets the step back to 0 (a second close does nothing). type must
//   outlive x.
// - cmd_xml_int(key, value): one int of the loaded configuration, traced;
//   0 with *value set, or -1 (*value untouched).
// - cmd_trace_open(type): reads /root/<type>/log/level and /root/<type>/log/size,
//   opens the trace log (traceopen(type, level, size, NULL)) and traces
//   "loglevel: %d" and "logsize : %d" at level 4; -1 (no trace opened) when
//   a value cannot be read. type is at most 64 characters.
// - cmd_own_end(x, results, n, code, cmdcode, file, line, func): the end of
//   a command with result texts of its own. Closes the configuration
//   (cmd_xml_close(x)). A code found in results (n entries) prints its
//   message to standard output and, when its name is not empty, traces
//   "errcode = %#x (<name>)" and "command failed." at level 1; the answer
//   is the code. Any other code ends through cmdend(cmdcode) with the
//   caller's place, whose answer is returned. Standard output is flushed
//   and the trace closed in both cases.
// The command maps the answers to its own codes and texts.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum { CMD_START_BADNAME = 1, CMD_START_NOTROOT = 2 };

typedef struct {
    const char *type;
    int step;  // 0 nothing open .. 4 configuration loaded
} CMD_XML;

typedef struct {
    int code;
    const char *message;  // printed as it is
    const char *name;     // traced; "" traces nothing
} CMD_OWN_RESULT;

int cmd_check_start(const char *argv0, const char *name);
int cmd_xml_open(CMD_XML *x, const char *type);
void cmd_xml_close(CMD_XML *x);
int cmd_xml_int(const char *key, int *value);
int cmd_trace_open(const char *type);
int cmd_own_end(CMD_XML *x, const CMD_OWN_RESULT *results, int n, int code, int cmdcode, const char *file, int line,
                const char *func);

#ifdef __cplusplus
}
#endif
