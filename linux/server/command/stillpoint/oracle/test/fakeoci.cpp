// A client library for tests only, built as libclntsh.so and found through
// LD_LIBRARY_PATH: the 11 calls of the quiesce command with scripted answers
// and a record of what was called.
//
// Script: the file named by VTQ_FAKEOCI, read at environment creation, one
// setting a line:
//   attach=<code>           OCIServerAttach fails with that error code
//   begin=<code>            OCISessionBegin fails with that error code
//   exec=<text>|<code>      executing a statement that holds <text> fails
//   slow=<text>|<ms>        executing a statement that holds <text> takes ms
// Record: the file named by VTQ_FAKEOCI_LOG gets one line a call:
//   "attach <connect string or -> sid=<ORACLE_SID or ->", "attr <type> <attr> <text>",
//   "begin cred=<n> mode=<n>", "prepare <text>", "exec <text> mode=<n>",
//   "end", "detach", "free <type>", "alloc <type>", "env".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Handle {
    unsigned type;
    std::string text;  // a statement's text
};

struct Script {
    int attach = 0, begin = 0;
    std::vector<std::pair<std::string, int>> exec;
    std::vector<std::pair<std::string, int>> slow;  // statement text, milliseconds
} g_script;

// Handles come from a fixed pool: the command frees some of them only by
// freeing their parent, as the real library allows.
Handle g_pool[64];
int g_used;
Handle *new_handle(unsigned type) {
    Handle *h = &g_pool[g_used++ % 64];
    h->type = type;
    h->text.clear();
    return h;
}
int g_last_code;
std::string g_last_text;

void record(const std::string &line) {
    const char *f = std::getenv("VTQ_FAKEOCI_LOG");
    if (!f) return;
    std::ofstream out(f, std::ios::app);
    out << line << "\n";
}

int fail(int code, const std::string &text) {
    g_last_code = code;
    g_last_text = "ORA-" + std::to_string(code) + ": " + text;
    return -1;
}

void load_script() {
    g_script = Script{};
    const char *f = std::getenv("VTQ_FAKEOCI");
    if (!f) return;
    std::ifstream in(f);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("attach=", 0) == 0) g_script.attach = std::atoi(l.c_str() + 7);
        if (l.rfind("begin=", 0) == 0) g_script.begin = std::atoi(l.c_str() + 6);
        if (l.rfind("exec=", 0) == 0) {
            size_t bar = l.find('|');
            if (bar != std::string::npos) g_script.exec.emplace_back(l.substr(5, bar - 5), std::atoi(l.c_str() + bar + 1));
        }
        if (l.rfind("slow=", 0) == 0) {
            size_t bar = l.find('|');
            if (bar != std::string::npos) g_script.slow.emplace_back(l.substr(5, bar - 5), std::atoi(l.c_str() + bar + 1));
        }
    }
}

}  // namespace

extern "C" {

int OCIEnvCreate(void **envp, unsigned, void *, void *, void *, void *, size_t, void **) {
    load_script();
    record("env");
    *envp = new_handle(1);
    return 0;
}

int OCIHandleAlloc(const void *, void **h, unsigned type, size_t, void **) {
    record("alloc " + std::to_string(type));
    *h = new_handle(type);
    return 0;
}

int OCIServerAttach(void *, void *, const unsigned char *link, int len, unsigned) {
    const char *sid = std::getenv("ORACLE_SID");
    record("attach " + (link ? std::string(reinterpret_cast<const char *>(link), len) : std::string("-")) +
           " sid=" + (sid ? sid : "-"));
    if (g_script.attach) return fail(g_script.attach, "TNS:no listener");
    return 0;
}

int OCIAttrSet(void *, unsigned ttype, void *value, unsigned size, unsigned attr, void *) {
    std::string v = (attr == 22 || attr == 23) ? std::string(static_cast<const char *>(value), size) : "";
    record("attr " + std::to_string(ttype) + " " + std::to_string(attr) + " " + v);
    return 0;
}

int OCIStmtPrepare(void *stmt, void *, const unsigned char *text, unsigned len, unsigned, unsigned) {
    static_cast<Handle *>(stmt)->text.assign(reinterpret_cast<const char *>(text), len);
    record("prepare " + static_cast<Handle *>(stmt)->text);
    return 0;
}

int OCISessionBegin(void *, void *, void *, unsigned cred, unsigned mode) {
    record("begin cred=" + std::to_string(cred) + " mode=" + std::to_string(mode));
    if (g_script.begin) return fail(g_script.begin, "session refused");
    return 0;
}

int OCIStmtExecute(void *, void *stmt, void *, unsigned, unsigned, const void *, void *, unsigned mode) {
    const std::string &t = static_cast<Handle *>(stmt)->text;
    for (const auto &e : g_script.slow)
        if (t.find(e.first) != std::string::npos) usleep(static_cast<useconds_t>(e.second) * 1000);
    record("exec " + t + " mode=" + std::to_string(mode));
    for (const auto &e : g_script.exec)
        if (t.find(e.first) != std::string::npos) return fail(e.second, "statement failed");
    return 0;
}

int OCISessionEnd(void *, void *, void *, unsigned) {
    record("end");
    return 0;
}

int OCIErrorGet(void *, unsigned, unsigned char *, int *code, unsigned char *buf, unsigned size, unsigned) {
    *code = g_last_code;
    std::snprintf(reinterpret_cast<char *>(buf), size, "%s", g_last_text.c_str());
    return 0;
}

int OCIHandleFree(void *h, unsigned type) {
    record("free " + std::to_string(type));
    (void)h;
    return 0;
}

int OCIServerDetach(void *, void *, unsigned) {
    record("detach");
    return 0;
}

}  // extern "C"
