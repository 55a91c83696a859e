// vtqgetjavahome [<configuration path>]
//
// Prints the string value of a configuration key, "/root/jra/path/java"
// unless exactly one path is given, on standard output without a newline.
// Exit codes: 0 printed; 1 the configuration library cannot be started, or
// policy "jra" or the configuration cannot be loaded; otherwise the library's
// result of the failed read (4: the key is not configured). A value longer
// than 1023 characters is refused with 3 (it would not fit the callers'
// buffers). Nothing is printed on standard output on failure.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vtqxml.h"

namespace {

const char LOAD_KEY[] = "/root/jra/path/java";
constexpr int kValueMax = 1024;  // bytes with the NUL

// The value of `path` into out; the library's result (0 on success).
int getVtqConfValue(const char *path, std::string &out) {
    out.clear();
    int size = 0;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_STRING, nullptr, &size);
    if (ret != VTQ_XMLERR_NOTENOUGH_SIZE) {
        fprintf(stderr, "error: xmllib_get_value(%s) [%d]\n", path, ret);
        return ret;
    }
    if (size <= 0 || size > kValueMax) {
        fprintf(stderr, "error: xmllib_get_value(%s) [%d]\n", path, VTQ_XMLERR_NOTENOUGH_SIZE);
        return VTQ_XMLERR_NOTENOUGH_SIZE;
    }
    std::vector<char> buf(static_cast<size_t>(size), '\0');
    ret = xmllib_get_value(path, VTQ_XMLTYPE_STRING, buf.data(), &size);
    if (ret != VTQ_XMLERR_SUCCESS) {
        fprintf(stderr, "error: xmllib_get_value(%s) [%d]\n", path, ret);
        return ret;
    }
    out.assign(buf.data());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string javahome_path;
    const char *path = argc == 2 ? argv[1] : LOAD_KEY;

    int ret;
    int r = xmllib_init("jra");
    if (r != 0) {
        fprintf(stderr, "error: xmllib_init[%d]\n", r);
        ret = 1;
    } else if ((r = xmllib_load_policy("jra")) != 0) {
        fprintf(stderr, "error: xmllib_load_policy[%d]\n", r);
        ret = 1;
    } else if ((r = xmllib_load_config()) != 0) {
        fprintf(stderr, "error: xmllib_load_config[%d]\n", r);
        ret = 1;
    } else {
        ret = getVtqConfValue(path, javahome_path);
    }
    // whichever step failed, everything is undone (calls on what was not
    // loaded only answer an error)
    xmllib_unload_config();
    xmllib_unload_policy("jra");
    xmllib_term();

    if (ret == 0) {
        fputs(javahome_path.c_str(), stdout);
        if (fflush(stdout) != 0) return 1;
    }
    return ret;
}
