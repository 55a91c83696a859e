// Prints the install directory the running program finds (tests copy this
// program into install trees and run it from there).
#include <cstdio>

#include "vtq_base.h"

int main() {
    char buf[4096];
    if (vtq_get_installdir(buf, sizeof buf) != 0) return 1;
    std::printf("%s\n", buf);
    return 0;
}
