// Fuzz target: the decoding of bridge talks as they arrive from the API
// server library (aw_api_callback, request 0 and 11, and every other code),
// against a bridge whose state word lives in memory and whose folders are in
// a temporary tree. Input: first byte is the API request code (mod 16), the
// rest the request bytes. Replies are checked against the talk's sizes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "aw_bridge.h"
#include "aw_thread.h"

namespace {

int g_state = AW_STATE_MONITORING;

// The folder of the bridge's files goes with the process: removed at its
// normal end (a crash leaves it, beside the crash's input).
struct TempDir {
    std::string path;
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

void setup() {
    char tmpl[] = "/tmp/dbridge-talk-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    static TempDir dir;
    dir.path = tmpl;
    snprintf(gContext.inspath, sizeof gContext.inspath, "%s", tmpl);
    gContext.srvnames = static_cast<char(*)[AW_NAME_SIZE]>(calloc(2, AW_NAME_SIZE));
    snprintf(gContext.srvnames[0], AW_NAME_SIZE, "s1");
    snprintf(gContext.srvnames[1], AW_NAME_SIZE, "s2");
    gContext.srvnum = 2;
    gContext.selfname = gContext.srvnames[0];
    gContext.msgtimeout = 30;
    gContext.leaderpri = -1;
    gContext.state_map = &g_state;  // no file: a flush fails quietly (no log is open)
    aw_thread_global_mutex_init();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = (setup(), true);
    (void)once;
    if (size == 0) return 0;
    int code = data[0] % 16;
    int isize = static_cast<int>(size - 1);
    void *in = isize > 0 ? malloc(static_cast<size_t>(isize)) : nullptr;
    if (isize > 0) memcpy(in, data + 1, static_cast<size_t>(isize));
    void *out = nullptr;
    int osize = 0;
    int r = aw_api_callback(code, in, isize, &out, &osize);
    if (r != 0 && (out != nullptr || osize != 0)) abort();  // a refused talk carries no reply
    if (r == 0 && code == 0) {
        uint32_t wire;
        memcpy(&wire, data + 1, 4);
        int talk = static_cast<int>(aw_ntohl_wrap(wire));
        if (talk < 0 || talk >= AW_TALKCTL_NUM || osize != aw_talk_params[talk].odatasize) abort();
    }
    if (r == 0 && code == 11 && osize != 4 + 564 * gContext.srvnum) abort();
    free(out);
    free(in);
    // keep the state a valid one for the next input, and no collection running
    if (g_state >= AW_STATE_COLLECTING_AND_MON) g_state = AW_STATE_MONITORING;
    return 0;
}
