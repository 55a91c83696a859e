// STAND-IN for the shared single-instance library (see single_standin.h).
#include "single_standin.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

// Tells whether another process runs a given executable by comparing its path with the exe link of
// each numeric /proc entry.
bool other_instance_running(const char *exe_path) {
    struct dirent **list = nullptr;
    int n = scandir("/proc", &list, nullptr, alphasort);
    if (n < 0) return false;
    bool found = false;
    std::string own = std::to_string(getpid());
    for (int i = 0; i < n; ++i) {
        const char *name = list[i]->d_name;
        bool digits = name[0] != '\0';
        for (const char *p = name; *p != '\0'; ++p) digits = digits && std::isdigit(static_cast<unsigned char>(*p));
        if (!found && digits && own != name) {
            // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
            char link[1024] = {0};
            std::string proc = std::string("/proc/") + name + "/exe";
            ssize_t len = readlink(proc.c_str(), link, sizeof link - 1);
            if (len > 0 && std::strcmp(link, exe_path) == 0) found = true;
        }
        // The loop goes on after a match because each entry from scandir has to be freed.
        std::free(list[i]);
    }
    std::free(list);
    return found;
}
