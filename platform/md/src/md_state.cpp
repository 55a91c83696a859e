/*
 * Looks up settings in a text file of key=value lines and writes small files below the install
 * directory. Nothing is cached: each lookup asks for the directory and reads the file again, so an
 * edit counts from the next call. The integer and forced-failure lookups both build on get, which
 * does the parsing.
 */
#include "md_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "vtq_base.h"

namespace vtqmd {

std::string install_dir() {
    char buf[4096];
    if (vtq_get_installdir(buf, sizeof(buf)) != 0) return "";
    return buf;
}

bool get(const std::string &key, std::string *value) {
    std::string dir = install_dir();
    if (dir.empty()) return false;
    std::ifstream in(dir + "/work/md/state");
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        // The text before the first '=' must equal key exactly; spaces are not trimmed.
        if (eq == std::string::npos || line.compare(0, eq, key) != 0 || eq != key.size()) continue;
        *value = line.substr(eq + 1);  // the last one wins
        found = true;
    }
    return found;
}

long get_int(const std::string &key, long def) {
    std::string v;
    if (!get(key, &v) || v.empty()) return def;
    char *end = nullptr;
    long n = strtol(v.c_str(), &end, 0);
    // Base 0 also takes a leading 0 as octal, so "010" gives 8, while "12ms" gives def.
    return *end == '\0' ? n : def;
}

// An empty or non-numeric value still forces the failure, with code 0x200001.
bool failing(const char *fn, int *code) {
    std::string v;
    if (!get(std::string("fail.") + fn, &v)) return false;
    *code = static_cast<int>(get_int(std::string("fail.") + fn, 0x200001));
    return true;
}

static void make_parent(const std::string &path) {
    for (size_t p = 1; (p = path.find('/', p)) != std::string::npos; ++p) mkdir(path.substr(0, p).c_str(), 0755);
}

void append(const std::string &rel, const std::string &line) {
    std::string dir = install_dir();
    if (dir.empty()) return;
    std::string path = dir + "/" + rel;
    make_parent(path);
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

void write(const std::string &rel, const std::string &text) {
    std::string dir = install_dir();
    if (dir.empty()) return;
    std::string path = dir + "/" + rel;
    make_parent(path);
    // The temporary file sits in the same directory, so rename swaps the finished text in as one
    // step.
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
    }
    rename(tmp.c_str(), path.c_str());
}

}  // namespace vtqmd
