// Steps the one-shot agents share around their own check: the sequence of
// main, the TCP connection to the checked server, the user name and
// password of the monitor, the install-path check and the start of an
// administration tool. Each sets the status text where it fails, as the
// frame's own steps do (vtqcommon.h).
#pragma once

#include <string>
#include <vector>

#include "vtqtool.h"

namespace vtqcommon {

// What main needs to know of an agent.
struct OneShot {
    const char *word;            // the agent's word for InitFunc ("lmxw")
    int (*check)(void);          // the check, run between progress 3 and 4
    void (*wipe)(void);          // wipes secrets after a failed start and after the check; NULL: none
    const char *failed;          // trace of a failed check, followed by "(<result>)"
    const char *checked;         // trace (level 8) of a passed check; NULL: none
    bool trace_start;            // trace "initialize func ok" after the start
};

// main of a one-shot agent: InitFunc, progress 3, the check, progress 4,
// "Success. " when it passed, and exit with the result.
[[noreturn]] void RunOneShot(const OneShot &agent, int argc, char **argv);

// Connects a TCP socket to host:port (any address family). 0 connected;
// VTQ_RET_FUNC when the address or the socket cannot be had; VTQ_RET_CONNECT
// when the connection fails (proto names the server in the status text).
// *sock holds the socket whenever one was made, also after a failed connect.
int ConnectServer(const char *host, int port, const char *proto, int *sock);

// The plain password from its stored form: unpacked when encrypwd is 1,
// copied otherwise. 0, or the unpacking's result.
int PlainPassword(int encrypwd, const char *stored, char *plain, int plainsize);

// Reads the monitor's parameters/encrypwd (0 when absent) and its user name
// and password, the password made plain. 0, or the failing step's result.
int ReadUserPassword(const char *word, int *encrypwd, char *user, int usersize, char *plain, int plainsize);

// 0 when the install path can be searched; VTQ_RET_INSTPATH otherwise.
int CheckInstPath(const char *path);

// Starts the tool with argv and then wipes argv (it may hold a password).
// 0 started; VTQ_RET_FUNC when the process could not be made;
// VTQ_RET_ANSWER when the program could not be executed (product names the
// application in the status text).
int StartTool(ToolProc &tool, std::vector<std::string> &argv, const char *product);

}  // namespace vtqcommon
