// Stands in for the commands the watchdog runs (collector, cluster stop,
// server down): appends one line with its whole argument vector, argv[0]
// included, words joined by '|', to TESTD_RECORD, sleeps TESTD_SLEEP_<name>
// seconds and exits with TESTD_EXIT_<name> (0 when unset); <name> is the base
// name of argv[0]. Never halts anything.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char **argv) {
    std::string name = argv[0];
    size_t s = name.rfind('/');
    if (s != std::string::npos) name = name.substr(s + 1);
    std::string line;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) line += '|';
        line += argv[i];
    }
    line += '\n';
    const char *file = getenv("TESTD_RECORD");
    if (file != nullptr) {
        int fd = open(file, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (fd >= 0) {
            ssize_t w = write(fd, line.data(), line.size());
            (void)w;
            close(fd);
        }
    }
    const char *sl = getenv(("TESTD_SLEEP_" + name).c_str());
    if (sl != nullptr) sleep(static_cast<unsigned>(atoi(sl)));
    const char *ex = getenv(("TESTD_EXIT_" + name).c_str());
    return ex != nullptr ? atoi(ex) : 0;
}
