/*
 * Turns a module name, an event id and a C argument list into one readable event line. The table
 * holds a text with "{}" marks and a string of type letters for each known pair, and find_event
 * picks the row. read_params then walks the argument list, guided by a printf-style list or else
 * by the row's letters, and turns each value into a string. event_text finally puts those strings
 * into the marks. An argument list carries no type information, so the letters, the marks and what
 * the callers pass must agree in type and order.
 */
#include "catalogue.h"

#include <cstdio>
#include <cstring>

namespace vtqlog {

namespace {

// All alert rows share id 1 and four text parameters, so sqlserverw and odbcw can have one beside
// their own ids 171 to 183. Unused fields may be passed as empty strings: "a", "b", "", "" gives
// "Monitor alert: a b", because event_text strips the blanks left at the end.
#define ALERT(mod) {mod, 1, "ssss", "Monitor alert: {} {} {} {}"}

// Texts are short and plain; the parameters are data.
const EventEntry kCatalogue[] = {
    // witness heartbeat
    {"witnesshb", 1, "s", "Witness heartbeat {}: could not connect to the witness server."},
    {"witnesshb", 2, "s", "Witness heartbeat {}: the witness server did not answer in time."},
    {"witnesshb", 3, "sd", "Witness heartbeat {}: the witness server answered with HTTP status {}."},
    {"witnesshb", 4, "s", "Witness heartbeat {}: the answer of the witness server could not be used."},
    {"witnesshb", 5, "", "Witness heartbeat: the TLS library could not be started."},
    {"witnesshb", 71, "ssddd",
     "Witness heartbeat {}: heartbeat of server {} is late (time-out {} ms, elapsed {} ms, warning at {}%)."},
    // object-storage heartbeat
    {"objhb", 1, "ss", "Object storage heartbeat {}: command {} failed."},
    {"objhb", 2, "ssu", "Object storage heartbeat {}: command {} timed out after {} ms."},
    {"objhb", 3, "ssu", "Object storage heartbeat {}: command {} was slow ({} ms)."},
    {"objhb", 4, "ssu", "Object storage heartbeat {}: heartbeat of server {} is late ({} ms)."},
    // LAN heartbeat
    {"lankhb", 71, "ssdLd",
     "LAN heartbeat {}: packets of server {} are late (time-out {} ms, gap {} ms, warning at {}%)."},
    {"lankhb", 73, "sdLd",
     "LAN heartbeat {}: receiving took long (time-out {} ms, elapsed {} ms, warning at {}%)."},
    // process-name monitor
    {"psw", 1, "sLLd", "Monitor {} is slow (time-out {} ms, check took {} ms, warning at {}%)."},
    // resident database monitors
    {"sqlserverw", 171, "sQQd", "Monitor {} is slow (time-out {} ms, check took {} ms, warning at {}%)."},
    {"sqlserverw", 181, "ss", "Monitor {}: {}"},
    {"sqlserverw", 182, "s", "Monitor {}: notice."},
    {"sqlserverw", 183, "ss", "Monitor {}: {}"},
    {"odbcw", 171, "sQQd", "Monitor {} is slow (time-out {} ms, check took {} ms, warning at {}%)."},
    {"odbcw", 181, "ss", "Monitor {}: {}"},
    {"odbcw", 182, "s", "Monitor {}: notice."},
    {"odbcw", 183, "ss", "Monitor {}: {}"},
    // alerts of the monitor agent frames (up to three text fields and the
    // monitor name)
    ALERT("imap4w"),
    ALERT("smtpw"),
    ALERT("lmxw"),
    ALERT("wasw"),
    ALERT("azurednsw"),
    ALERT("sqlserverw"),
    ALERT("odbcw"),
    // process watchdog
    {"monpm", 1, "sd", "Process watchdog: {} is gone (last restart status {})."},
    {"monpm", 2, "sd", "Process watchdog: restarting {} (last restart status {})."},
    {"monpm", 3, "s", "Process watchdog: {} is gone, stopping the cluster."},
    {"monpm", 4, "d", "Process watchdog: stopping the cluster failed (status {})."},
    {"monpm", 5, "s", "Process watchdog: {} is gone, halting the server."},
    {"monpm", 6, "d", "Process watchdog: halting the server failed (status {})."},
    {"monpm", 7, "s", "Process watchdog: {} is gone, rebooting the server."},
    {"monpm", 8, "d", "Process watchdog: rebooting the server failed (status {})."},
    // log collection bridge
    {"dbridge", 1, "", "Log collection bridge registered."},
    // system-resource monitor
    {"sra", 101, "ss", "System resource monitor: file {} cannot be opened ({})."},
    {"sra", 104, "s", "System resource monitor: a log file could not be archived ({})."},
    {"sra", 109, "s", "System resource monitor: out of memory ({})."},
    {"sra", 110, "ss", "System resource monitor: {} ({}) was not found."},
    {"sra", 111, "sd", "System resource monitor: {} was 0 or missing and is now {}."},
    {"sra", 112, "ss", "System resource monitor: {} was missing and is now {}."},
    {"sra", 113, "ssd", "System resource monitor: {} was smaller than {} and is now {}."},
    {"sra", 114, "ssd", "System resource monitor: {} was too long compared to {} and is now {}."},
    {"sra", 128, "ss", "System resource monitor: {} ({}) is too long or missing."},
    {"sra", 129, "ss", "System resource monitor: {} ({}) is not a directory."},
    {"sra", 130, "sss", "System resource monitor: {} ({}) is too long and is now {}."},
    {"sra", 131, "sss", "System resource monitor: {} ({}) was not found and is now {}."},
    {"sra", 132, "sss", "System resource monitor: {} ({}) is not a directory and is now {}."},
    {"sra", 133, "sd", "System resource monitor: {} had an invalid value and is now {}."},
    {"sra", 134, "sd", "System resource monitor: {} was below its minimum and is now {}."},
    {"sra", 135, "sd", "System resource monitor: {} exceeded its maximum and is now {}."},
    {"sra", 136, "sd", "System resource monitor: {} was below its minimum and is now {}."},
    {"sra", 137, "ss", "System resource monitor: trace log {} cannot be opened ({})."},
    {"sra", 138, "ss", "System resource monitor: local syslog {} cannot be opened ({})."},
    {"sra", 147, "sss", "System resource monitor: {} had the invalid value {} and is now {}."},
    {"sra", 153, "d", "System resource monitor: DISKCAPACITY_ANALYZE_INTERVAL is now its maximum {}."},
    {"sra", 154, "d", "System resource monitor: DISKCAPACITY_ANALYZE_INTERVAL is now its minimum {}."},
    // forced stop
    {"forcestop", 1, "sss", "Forced stop of server {} requested (method {}, action {})."},
    {"forcestop", 2, "sss", "Forced stop of server {} completed (method {}, action {})."},
    {"forcestop", 3, "sssd", "Forced stop of server {} refused: an earlier one still runs (method {}, action {}, pid {})."},
    {"forcestop", 4, "sss", "Forced stop of server {} failed (method {}, action {})."},
    {"forcestop", 5, "sssd",
     "Stop check of server {} refused: an earlier one still runs (method {}, action {}, pid {})."},
    {"forcestop", 6, "sss", "Server {} could not be confirmed stopped (method {}, action {})."},
    // mail
    {"mail", 5, "ss", "Mail could not be sent: {} (server {})."},
    {"mail", 6, "s", "Mail was accepted by server {}."},
    // warning light
    {"lamp", 5, "", "Warning light command succeeded."},
    {"lamp", 6, "d", "Warning light command failed (status {})."},
    // topic publishing
    {"pubsub", 1, "s", "Message could not be published to topic {}."},
    {"pubsub", 2, "d", "Message publishing failed (exit code {})."},
    // information base server and resource controller
    {"ibsv", 514, "", "Cluster operation is disabled."},
    {"ibsv", 515, "", "Cluster operation is enabled."},
    {"rc", 514, "", "Cluster operation is disabled."},
    {"rc", 515, "", "Cluster operation is enabled."},
};

#undef ALERT

// Bounds the strings collected, not the arguments consumed: a '*' width or precision takes an
// argument of its own without counting here. Parameters after the sixteenth stay unread.
constexpr int kMaxParams = 16;

// Takes one argument off ap and prints it with spec. ap is a reference so that the caller's next
// read starts behind this argument. conv, longs and is_long_double choose the va_arg type and must
// describe the same type as spec, otherwise this value and those after it are misread. Output
// through buf is cut at 511 characters.
std::string read_one(const std::string &spec, char conv, int longs, bool is_long_double, va_list &ap) {
    char buf[512];
    switch (conv) {
    case 's': {
        const char *s = va_arg(ap, const char *);
        // a precision may cut the text; the width/flags are kept
        if (s == nullptr) s = "(null)";
        // A plain "%s" returns the whole text and bypasses buf, so long messages are not cut. Only
        // a text with flags, a width or a precision goes through the 512-byte buffer.
        if (spec == "%s") return s;
        std::snprintf(buf, sizeof buf, spec.c_str(), s);
        return buf;
    }
    case 'c':
        // A char passed through "..." is promoted to int, so it has to be fetched as int.
        std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, int));
        return buf;
    case 'p':
        std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, void *));
        return buf;
    case 'd':
    case 'i':
        // The number of 'l' letters picks the type: two or more long long, one long, none int. A
        // short or signed char also arrives as int by promotion.
        if (longs >= 2)
            std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, long long));
        else if (longs == 1)
            std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, long));
        else
            std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, int));
        return buf;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
        if (longs >= 2)
            std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, unsigned long long));
        else if (longs == 1)
            std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, unsigned long));
        else
            std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, unsigned int));
        return buf;
    default:  // floating point
        // A float arrives as double by promotion, so only long double needs a read of its own.
        if (is_long_double)
            std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, long double));
        else
            std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, double));
        return buf;
    }
}

// Parses a type list and reads its parameters.
std::vector<std::string> read_from_fmt(const char *fmt, va_list &ap) {
    std::vector<std::string> out;
    const char *p = fmt;
    while (*p != '\0' && static_cast<int>(out.size()) < kMaxParams) {
        if (*p != '%') {
            ++p;
            continue;
        }
        ++p;
        // "%%" stands for no argument: it is passed over and nothing is read from ap.
        if (*p == '%') {
            ++p;
            continue;
        }
        // The conversion is rebuilt piece by piece instead of copied, so that stars become numbers
        // and the length letters match the type read_one fetches. For example "%-8hd" becomes
        // "%-8d" and "%zu" becomes "%lu".
        std::string spec = "%";
        // flags
        while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) spec += *p++;
        // width
        if (*p == '*') {
            // A '*' width is an int argument placed before the value. It must be consumed here to
            // keep the list in step, and its number replaces the star: "%*d" with 6 and 42 gives
            // the spec "%6d" and the text "    42".
            spec += std::to_string(va_arg(ap, int));
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') spec += *p++;
        }
        // precision
        if (*p == '.') {
            spec += *p++;
            if (*p == '*') {
                // A '*' precision is likewise taken from the list, after a '*' width and before
                // the value itself.
                spec += std::to_string(va_arg(ap, int));
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') spec += *p++;
            }
        }
        // length
        int longs = 0;
        bool long_double = false;
        bool size_t_len = false;
        // Length letters are collected, not copied into spec. An 'h' is accepted and dropped,
        // since the promoted argument is read as int anyway.
        while (*p != '\0' && std::strchr("hlLqjzt", *p) != nullptr) {
            if (*p == 'l') ++longs;
            if (*p == 'q') longs = 2;
            if (*p == 'L') long_double = true;
            if (*p == 'j' || *p == 'z' || *p == 't') size_t_len = true;
            ++p;
        }
        // Types sized by 'j', 'z' or 't' are read as long or unsigned long, which have the same
        // width here.
        if (size_t_len) longs = 1;  // 64-bit on this platform
        char conv = *p;
        // The size of an unknown argument can't be told, so reading on would put every later value
        // out of step; the strings gathered so far are kept. The end of the string needs its own
        // test because strchr also finds the terminating null. A lone '%' at the end therefore
        // stops here.
        if (conv == '\0' || std::strchr("sdiuxXocpfFeEgGaA", conv) == nullptr) break;  // %n and unknowns end it
        ++p;
        if (long_double && std::strchr("fFeEgGaA", conv) == nullptr) long_double = false;
        if (longs >= 2)
            spec += "ll";
        else if (longs == 1 && conv != 's' && conv != 'c' && conv != 'p')
            spec += "l";
        if (long_double) spec += "L";
        spec += conv;
        out.push_back(read_one(spec, conv, conv == 's' || conv == 'c' || conv == 'p' ? 0 : longs, long_double, ap));
    }
    return out;
}

// Does the same job from the catalogue's letters, where each letter has one fixed conversion
// without width or precision. "ssd" reads two strings and an int.
std::vector<std::string> read_from_types(const char *types, va_list &ap) {
    std::vector<std::string> out;
    for (const char *t = types; *t != '\0' && static_cast<int>(out.size()) < kMaxParams; ++t) {
        switch (*t) {
        case 's':
            out.push_back(read_one("%s", 's', 0, false, ap));
            break;
        case 'd':
            out.push_back(read_one("%d", 'd', 0, false, ap));
            break;
        case 'u':
            out.push_back(read_one("%u", 'u', 0, false, ap));
            break;
        case 'l':
            out.push_back(read_one("%ld", 'd', 1, false, ap));
            break;
        // In these letters 'L' means unsigned long, unlike the 'L' of a printf conversion, which
        // means long double. Upper case is the unsigned partner of 'l' and 'q'.
        case 'L':
            out.push_back(read_one("%lu", 'u', 1, false, ap));
            break;
        case 'q':
            out.push_back(read_one("%lld", 'd', 2, false, ap));
            break;
        case 'Q':
            out.push_back(read_one("%llu", 'u', 2, false, ap));
            break;
        default:
            // An unknown letter gives no type to read, so the list ends with what was read before
            // it.
            return out;
        }
    }
    return out;
}

}  // namespace

// Scans the table from the top and returns the first match, so a second row with the same module
// and id would never be found. The pointer leads into the static table: it stays valid for the
// whole run and must not be freed.
const EventEntry *find_event(const char *module, int id) {
    if (module == nullptr) return nullptr;
    for (const auto &e : kCatalogue)
        if (e.id == id && std::strcmp(e.module, module) == 0) return &e;
    return nullptr;
}

// Reads from a copy, so the caller's ap does not move and the caller still has to end it. The
// local copy is also a true va_list that can be passed on by reference; where va_list is an array
// type, the parameter ap is only a pointer.
std::vector<std::string> read_params(const char *fmt, const EventEntry *entry, va_list ap) {
    va_list cp;
    va_copy(cp, ap);
    std::vector<std::string> out;
    // A given fmt wins over the entry, even when it is empty: "" yields no parameters although the
    // entry may list some.
    if (fmt != nullptr)
        out = read_from_fmt(fmt, cp);
    else if (entry != nullptr)
        out = read_from_types(entry->types, cp);
    va_end(cp);
    return out;
}

// Fills the marks in a single pass. Inserted values are not scanned again, so a "{}" inside a
// parameter stays as it is.
std::string event_text(int id, const EventEntry *entry, const std::vector<std::string> &params) {
    std::string out;
    size_t used = 0;
    if (entry != nullptr) {
        const char *t = entry->text;
        while (*t != '\0') {
            if (t[0] == '{' && t[1] == '}') {
                if (used < params.size()) out += params[used];
                // The count goes up for a mark without a parameter too, so used can end above
                // params.size(). The test and the loop below rely on comparing the two, not on a
                // difference.
                ++used;
                t += 2;
            } else {
                out += *t++;
            }
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();  // empty trailing fields
        // Parameters left over after the last mark are still shown. A text with one mark, "Mail
        // was accepted by server {}.", given "a", "b" and "c" becomes "Mail was accepted by server
        // a. [b, c]".
        if (used < params.size()) {
            out += " [";
            for (size_t i = used; i < params.size(); ++i) {
                if (i > used) out += ", ";
                out += params[i];
            }
            out += "]";
        }
        return out;
    }
    // Without an entry the values are kept in a generic form: id 9 with "a" and "b" gives "event
    // 9: a, b", and without parameters just "event 9".
    out = "event " + std::to_string(id);
    for (size_t i = 0; i < params.size(); ++i) out += (i == 0 ? ": " : ", ") + params[i];
    return out;
}

}  // namespace vtqlog
