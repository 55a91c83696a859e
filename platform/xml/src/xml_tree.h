// Inside of the configuration library: the parsed, immutable element tree,
// key paths and the lookups on them. No libxml2 types leak out of here; a
// parsed tree is plain C++ data that many threads may read at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vtq::xml {

struct Node {
    std::string elem;          // element name
    bool named = false;        // has a name attribute
    std::string name;          // its value
    std::string text;          // direct text and CDATA, blanks kept
    bool has_children = false; // has child elements
    std::vector<Node> children;
    // Only for an element with many children (a cluster's groups and
    // resources): the first child of each element name ("elem") and of each
    // element name and name attribute ("elem" '\x01' name), so a lookup does
    // not walk every sibling; also the first named child of each element
    // name ("elem" '\x02') and the first unnamed one ("elem" '\x03').
    // Empty otherwise.
    std::unordered_map<std::string, uint32_t> index;
    // Element names of children whose name attribute is too long for an
    // enumeration slot (rare; so a name lookup answers as the listing would).
    std::vector<std::string> long_named;
};

// A parsed document. `top` is a virtual node whose only child is the
// document element, so a path's first step ("root") is matched like any other.
struct Tree {
    Node top;
    std::string file;    // where it was read from
    std::string source;  // the bytes it was parsed from (set by parse_file)
};

// What one stat of a file tells: its identity, size and change times, and
// when (CLOCK_REALTIME, before the stat) it was taken.
struct FileStamp {
    bool valid = false;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    int64_t taken_ns = 0;
    // Same file, same size, same times (taken_ns is not compared).
    bool same_file(const FileStamp &o) const {
        return valid && o.valid && dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns &&
               ctime_ns == o.ctime_ns;
    }
};

// How long a file's last change must lie before the stamp was taken for the
// stamp to vouch for the bytes read with it. A write after the stamp gets a
// change time later than the stamp's unless it falls into the same tick of
// the file system's clock (coarse clock ticks, whole seconds, two seconds on
// some file systems); a change older than this margin cannot share its tick
// with a later write. Nanoseconds; tests shorten it.
constexpr int64_t kDefaultSettleNs = 2'000'000'000;
void set_settle_ns(int64_t ns);
// True when the stamp's change time lies at least the settle margin before
// the moment it was taken.
bool settled(const FileStamp &s);

// Number of times a file's bytes were read (every parse_file*, also those
// that found the bytes unchanged). Tests count reads with it.
unsigned long file_reads();

// Reads and parses one file. Returns VTQ_XMLERR_SUCCESS, INVALID_XML (not
// well-formed, a DOCTYPE, or a document element other than <root>) or OTHER
// (the file cannot be opened or read, is not a regular file or is too big).
// err gets a one-line reason on failure.
int parse_file(const std::string &file, std::shared_ptr<const Tree> &out, std::string &err);
// As parse_file, but when the file holds exactly the bytes `same` was parsed
// from, `out` becomes `same` without parsing again.
// `stamp`, when given, receives the stamp of what was read.
int parse_file_unless_same(const std::string &file, const std::shared_ptr<const Tree> &same,
                           std::shared_ptr<const Tree> &out, std::string &err, FileStamp *stamp = nullptr);
// A reload of `file`, whose tree `same` was read with `stamp`: when the stamp
// is settled and a stat of the file finds the same file, size and times,
// `out` becomes `same` without reading the file. Else as
// parse_file_unless_same, and `stamp` becomes the stamp of the read. On
// failure `stamp` is left as it was.
int reload_file(const std::string &file, const std::shared_ptr<const Tree> &same, FileStamp &stamp,
                std::shared_ptr<const Tree> &out, std::string &err);
int parse_memory(const char *data, size_t len, const std::string &file,
                 std::shared_ptr<const Tree> &out, std::string &err);

// One step of a key path: "elem" or "elem@sel" (split at the first '@').
struct Step {
    std::string elem;
    bool has_sel = false;
    std::string sel;
};

// Longest path accepted, in steps.
constexpr size_t kMaxSteps = 64;

// Splits "/root/a/b@x/c" into steps. VTQ_XMLERR_INVALID_PATH for anything but
// a plain absolute path: no empty step, no "." or "..", element names of
// [A-Za-z0-9_.-], selectors not empty, not "." or "..", without '*' and
// without control characters.
int parse_path(const char *path, std::vector<Step> &steps);

// True when `name` may be used as a selector (the rules above, and no '/').
bool valid_selector(const std::string &name);

// True for a policy name: 1 to 255 of [A-Za-z0-9_.-], not starting with '.'.
bool valid_policy_name(const char *name);

// The element at steps[0..n) in a configuration tree: each step takes the
// first child of that element name (and, with a selector, that name
// attribute, compared byte for byte). nullptr when there is none.
const Node *find_config(const Tree &t, const std::vector<Step> &steps, size_t n);

// The same in a policy tree, where an element without a name attribute
// stands for every selector: a selector step takes the child with that name
// attribute, else the first unnamed child of that element name.
const Node *find_policy(const Tree &t, const std::vector<Step> &steps, size_t n);

// The value of an element: its direct text. False when it has child elements
// and only blank text (a section, not a value).
bool node_value(const Node &n, std::string &out);

// The name attributes of the children of `parent` named `elem`, in document
// order. `any` is set when at least one child of that element name exists.
void child_names(const Node &parent, const std::string &elem, std::vector<const std::string *> &out,
                 bool &any);

// What the children of `parent` named `elem` hold for a name lookup: whether
// any exists, whether any has a name attribute, the first whose name
// attribute is `name`, and whether one's name attribute does not fit an
// enumeration slot. Uses the index where there is one.
struct NameLookup {
    bool any = false;
    bool any_named = false;
    const Node *hit = nullptr;
    bool too_long = false;
};
NameLookup lookup_name(const Node &parent, const std::string &elem, const std::string &name);

// An integer value: optional blanks around; decimal with an optional sign, or
// 0x/0X hex digits read as an unsigned bit pattern of 4 or 8 bytes.
struct IntValue {
    bool number = false;  // syntactically a number that fits 64 bits
    bool fits32 = false;
    int32_t v32 = 0;
    int64_t v64 = 0;
};
IntValue parse_int(const std::string &text);

}  // namespace vtq::xml
