// Event catalogue: the text and the parameter types of each (module, event
// id) that the programs write at LOG_LEVEL_EVENT.
#pragma once

#include <stdarg.h>

#include <string>
#include <vector>

namespace vtqlog {

// Parameter type letters of the catalogue:
//   s const char*   d int   u unsigned int   l long   L unsigned long
//   q long long     Q unsigned long long
struct EventEntry {
    const char *module;
    int id;
    const char *types;  // one letter per parameter, "" for none
    const char *text;   // "{}" marks take the parameters in order
};

// The entry of (module, id), or nullptr.
const EventEntry *find_event(const char *module, int id);

// Reads the parameters from ap. fmt non-NULL: a type list of printf
// conversions ("%s%d", "" for none); other characters are skipped, and an
// unknown conversion or "%n" ends the list. fmt NULL: the entry's types;
// no entry, no parameters. At most 16 are read.
std::vector<std::string> read_params(const char *fmt, const EventEntry *entry, va_list ap);

// The event text: the entry's text with its marks filled (missing parameters
// empty, extra ones appended in brackets), or "event <id>" followed by the
// parameters for an id without an entry.
std::string event_text(int id, const EventEntry *entry, const std::vector<std::string> &params);

}  // namespace vtqlog
