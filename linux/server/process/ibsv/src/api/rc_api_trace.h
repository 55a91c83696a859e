// The trace block that every request handler writes once it has its result:
//   "<logname> ("  input lines  ")"  "{"  output lines  "  [o] retcode: %#x"  "}"
// at level 16 on success and level 1 on failure; the output lines only on
// success. Lines are collected while the handler runs and written at the end.
#pragma once

#include <string>
#include <vector>

class RcApiTraceBlock {
public:
    RcApiTraceBlock(const char *pfile, const char *pfunc, const char *logname)
        : pfile_(pfile), pfunc_(pfunc), logname_(logname) {}

    // One input line, for example in("  [i] name: %s", name).
    void in(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // The input line of a handler that takes no input: "  [i] --".
    void no_input() { in_.emplace_back("  [i] --"); }
    // One output line, for example out("  [o] names[%d].name: %s", i, name).
    void out(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Writes the block for result `ret`.
    void write(int ret, int line) const;

private:
    const char *pfile_;
    const char *pfunc_;
    const char *logname_;
    std::vector<std::string> in_;
    std::vector<std::string> out_;
};
