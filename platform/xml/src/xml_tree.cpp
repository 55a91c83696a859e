/*
 * Turns XML text into an immutable tree of elements and answers key path lookups on it. A reload
 * first compares the file's stat with a saved stamp, then its bytes with those kept in the tree,
 * and only then parses; an unchanged file gives back the same tree pointer. Parsing copies what is
 * needed out of the libxml2 document, so a tree does not depend on it afterwards. Callers split a
 * path into steps first, then walk them from the tree's top node by configuration or policy rules.
 * Lookups return pointers into the tree, so the caller must hold the tree while using them.
 */
#include "xml_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "vtqxml.h"

namespace vtq::xml {

namespace {

// A configuration file larger than this is refused rather than read whole.
constexpr off_t kMaxFileSize = 64 * 1024 * 1024;

// The call_once makes threads that parse for the first time together wait until libxml2's global
// state is set up.
void init_libxml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
struct CtxtFree {
    void operator()(xmlParserCtxt *c) const { xmlFreeParserCtxt(c); }
};

// Takes ownership of s and frees it. A null s, which libxml2 gives for an empty attribute, becomes
// an empty string.
std::string xml_string(xmlChar *s) {
    std::string r = s ? reinterpret_cast<const char *>(s) : "";
    xmlFree(s);
    return r;
}

// Elements with more children than this get an index of them.
constexpr size_t kIndexFrom = 8;

// Copies element x and, by recursion, everything below it into n, which must be freshly made
// because text and children are appended. The list of long names and the index are built last,
// when the positions of the children are final.
void convert(xmlDoc *doc, xmlNode *x, Node &n) {
    n.elem = reinterpret_cast<const char *>(x->name);
    for (xmlAttr *a = x->properties; a != nullptr; a = a->next) {
        // Only an attribute without a namespace counts, so a prefixed one such as p:name leaves
        // the element unnamed. An empty name="" still sets named, which keeps the element apart
        // from one without the attribute.
        if (a->ns == nullptr && std::strcmp(reinterpret_cast<const char *>(a->name), "name") == 0) {
            n.named = true;
            n.name = xml_string(xmlNodeListGetString(doc, a->children, 1));
        }
    }
    for (xmlNode *c = x->children; c != nullptr; c = c->next) {
        switch (c->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            // Text is joined across child elements and comments: <a>1<b/>2</a> gives "12".
            if (c->content) n.text += reinterpret_cast<const char *>(c->content);
            break;
        case XML_ELEMENT_NODE:
            n.has_children = true;
            n.children.emplace_back();
            convert(doc, c, n.children.back());
            break;
        default:  // comments, processing instructions
            break;
        }
    }
    // A name of 256 bytes or more cannot stand in an enum slot with its closing NUL. Each element
    // name affected is noted once here, so that lookup_name can report it without scanning the
    // children.
    for (const Node &c : n.children) {
        if (!c.named || c.name.size() < VTQ_XML_ENUM_SLOT) continue;
        bool seen = false;
        for (const auto &e : n.long_named) seen = seen || e == c.elem;
        if (!seen) n.long_named.push_back(c.elem);
    }
    // Four kinds of key share one map: the bare element name for the first such element, \x01 plus
    // a name for the first with that name, \x02 for the first named one and \x03 for the first
    // unnamed one. XML allows none of these control characters in names or attribute values, so
    // the keys cannot collide.
    if (n.children.size() > kIndexFrom) {
        // With server "s1" at positions 2 and 5, 5 is stored first and then overwritten by 2,
        // which matches what the linear scan in child finds.
        for (size_t i = n.children.size(); i-- > 0;) {  // backwards: the first one stays
            const Node &c = n.children[i];
            n.index[c.elem] = static_cast<uint32_t>(i);
            if (c.named) {
                n.index[c.elem + '\x01' + c.name] = static_cast<uint32_t>(i);
                n.index[c.elem + '\x02'] = static_cast<uint32_t>(i);
            } else {
                n.index[c.elem + '\x03'] = static_cast<uint32_t>(i);
            }
        }
    }
}

bool is_blank(const std::string &s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

bool elem_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// "." and ".." consist of allowed characters, so they need their own test.
bool valid_elem(const std::string &e) {
    if (e.empty() || e == "." || e == "..") return false;
    for (char c : e)
        if (!elem_char(c)) return false;
    return true;
}

// There is no test for '/': parse_path has already split there, and valid_selector adds it for
// names from elsewhere.
bool valid_sel_text(const std::string &s) {
    if (s.empty() || s == "." || s == "..") return false;
    // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative and be
    // refused as control characters.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == '*') return false;
    return true;
}

// A step with a selector: the first element of that name whose name
// attribute equals it. A step without one: the first element of that name
// without a name attribute, else the first element of that name (so a key
// written into an unnamed element reads back wherever its named siblings
// stand).
const Node *child(const Node &p, const Step &s) {
    // An empty index means at most kIndexFrom children, which are scanned below. Both branches
    // must choose the same element, or a lookup would change its answer when a ninth child is
    // added.
    if (!p.index.empty()) {
        if (s.has_sel) {
            auto it = p.index.find(s.elem + '\x01' + s.sel);
            return it == p.index.end() ? nullptr : &p.children[it->second];
        }
        auto it = p.index.find(s.elem + '\x03');
        if (it == p.index.end()) it = p.index.find(s.elem);
        return it == p.index.end() ? nullptr : &p.children[it->second];
    }
    const Node *first = nullptr;
    for (const Node &c : p.children) {
        if (c.elem != s.elem) continue;
        if (s.has_sel) {
            if (c.named && c.name == s.sel) return &c;
            continue;
        }
        if (!c.named) return &c;
        if (first == nullptr) first = &c;
    }
    return first;
}

// The exact name wins even if it stands after the unnamed element; only without it does the
// unnamed one stand in for the selector. Wherever child finds an element, this returns the same
// one.
const Node *policy_child(const Node &p, const Step &s) {
    if (!s.has_sel) return child(p, s);
    if (const Node *c = child(p, s)) return c;
    for (const Node &c : p.children)
        if (c.elem == s.elem && !c.named) return &c;
    return nullptr;
}

}  // namespace

// Sets out only on success, so a caller's earlier tree survives a failure; err is filled on each
// failure.
int parse_memory(const char *data, size_t len, const std::string &file, std::shared_ptr<const Tree> &out,
                 std::string &err) {
    init_libxml();
    // xmlCtxtReadMemory takes its length as an int, so a longer buffer must be refused before the
    // cast.
    if (len > static_cast<size_t>(INT_MAX)) {
        err = file + ": file too big";
        return VTQ_XMLERR_OTHER;
    }
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt) {
        err = "out of memory";
        return VTQ_XMLERR_OTHER;
    }
    // No network, no external entities or DTDs, no messages on stderr.
    int opts = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlCtxtReadMemory(ctxt.get(), data, static_cast<int>(len), file.c_str(), nullptr, opts));
    if (!doc || !ctxt->wellFormed) {
        const xmlError *e = xmlCtxtGetLastError(ctxt.get());
        err = file + ":";
        if (e != nullptr) {
            err += std::to_string(e->line) + ": ";
            // The parser's messages usually end in a newline, which is stripped so that the reason
            // stays on one line.
            std::string msg = e->message ? e->message : "not well-formed";
            while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
            err += msg;
        } else {
            err += " not well-formed";
        }
        return VTQ_XMLERR_INVALID_XML;
    }
    if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
        err = file + ": a document type declaration is not allowed";
        return VTQ_XMLERR_INVALID_XML;
    }
    xmlNode *root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || std::strcmp(reinterpret_cast<const char *>(root->name), "root") != 0 ||
        root->ns != nullptr) {
        err = file + ": the document element is not <root>";
        return VTQ_XMLERR_INVALID_XML;
    }
    // The top node is an artificial parent with <root> as its one child. The first step of
    // "/root/cluster" is thereby matched like any other step.
    auto t = std::make_shared<Tree>();
    t->file = file;
    t->top.has_children = true;
    t->top.children.emplace_back();
    convert(doc.get(), root, t->top.children.back());
    out = std::move(t);
    return VTQ_XMLERR_SUCCESS;
}

namespace {

std::atomic<int64_t> g_settle_ns{kDefaultSettleNs};
std::atomic<unsigned long> g_reads{0};

int64_t realtime_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

FileStamp stamp_of(const struct stat &st, int64_t taken_ns) {
    FileStamp s;
    s.valid = true;
    s.dev = static_cast<uint64_t>(st.st_dev);
    s.ino = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<int64_t>(st.st_size);
    s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    s.taken_ns = taken_ns;
    return s;
}

// Reads a whole regular file of at most kMaxFileSize bytes. *stamp gets the
// file's stat, taken on the open descriptor before its bytes are read, with
// the clock read before the open.
int read_file(const std::string &file, std::string &data, std::string &err, FileStamp *stamp = nullptr) {
    // Counts attempts, so a file that fails to open is counted too.
    g_reads.fetch_add(1, std::memory_order_relaxed);
    // Reading the clock before the open can only make the file look younger than it is. A change
    // made while it is being read thus cannot pass as an old one.
    int64_t taken = realtime_ns();
    // O_NONBLOCK for the open itself: a FIFO put in the file's place would
    // otherwise hold the caller in open() until some writer comes, and the
    // check below could never refuse it.
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        err = file + ": " + std::strerror(errno);
        return VTQ_XMLERR_OTHER;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
        err = file + ": not a regular file of at most 64 MiB";
        close(fd);
        return VTQ_XMLERR_OTHER;
    }
    // The descriptor is known to be a regular file now, so reads go back to blocking mode with the
    // other flags kept.
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        err = file + ": " + std::strerror(errno);
        close(fd);
        return VTQ_XMLERR_OTHER;
    }
    if (stamp != nullptr) *stamp = stamp_of(st, taken);
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = file + ": " + std::strerror(errno);
            close(fd);
            return VTQ_XMLERR_OTHER;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        // The file may grow after the fstat, so the limit is checked again on the bytes really
        // read; data can pass it by at most one buffer.
        if (data.size() > static_cast<size_t>(kMaxFileSize)) {
            err = file + ": file too big";
            close(fd);
            return VTQ_XMLERR_OTHER;
        }
    }
    close(fd);
    return VTQ_XMLERR_SUCCESS;
}

}  // namespace

int parse_file(const std::string &file, std::shared_ptr<const Tree> &out, std::string &err) {
    std::shared_ptr<const Tree> none;
    return parse_file_unless_same(file, none, out, err);
}

// A negative time is taken as 0, which leaves only the test against a change time in the future.
void set_settle_ns(int64_t ns) { g_settle_ns.store(ns < 0 ? 0 : ns); }

// With a settle time of two seconds, a change at 10.0 s and a stamp taken at 11.5 s is not
// settled, while one taken at 12.0 s is. The change time is used because, unlike the modification
// time, programs cannot set it at will.
bool settled(const FileStamp &s) {
    // A change time in the future (the clock was set back) is never settled.
    return s.valid && s.ctime_ns <= s.taken_ns && s.taken_ns - s.ctime_ns >= g_settle_ns.load();
}

unsigned long file_reads() { return g_reads.load(std::memory_order_relaxed); }

// stamp must belong to the read that produced same, since a match returns same without opening the
// file. An unsettled stamp always leads to a full read and a comparison of bytes.
int reload_file(const std::string &file, const std::shared_ptr<const Tree> &same, FileStamp &stamp,
                std::shared_ptr<const Tree> &out, std::string &err) {
    if (same && same->file == file && settled(stamp)) {
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && stamp.same_file(stamp_of(st, 0))) {
            out = same;
            return VTQ_XMLERR_SUCCESS;
        }
    }
    // read_file fills the stamp before it reads the bytes, so a later failure would leave a stamp
    // for content that was never loaded. The local copy reaches the caller only on success, also
    // when the bytes were equal, so a merely touched file can settle again.
    FileStamp now;
    int rc = parse_file_unless_same(file, same, out, err, &now);
    if (rc == VTQ_XMLERR_SUCCESS) stamp = now;
    return rc;
}

// A null same forces a parse. On success, out equal to same tells the caller that nothing changed.
int parse_file_unless_same(const std::string &file, const std::shared_ptr<const Tree> &same,
                           std::shared_ptr<const Tree> &out, std::string &err, FileStamp *stamp) {
    std::string data;
    int rc = read_file(file, data, err, stamp);
    if (rc != VTQ_XMLERR_SUCCESS) return rc;
    // Comparing the bytes (not the file's times) also catches a rewrite of
    // the same size within one tick of the file system's clock.
    if (same && same->file == file && same->source == data) {
        out = same;
        return VTQ_XMLERR_SUCCESS;
    }
    std::shared_ptr<const Tree> t;
    rc = parse_memory(data.data(), data.size(), file, t, err);
    if (rc != VTQ_XMLERR_SUCCESS) return rc;
    // parse_memory made the tree and nothing else holds it yet.
    auto keep = std::const_pointer_cast<Tree>(t);
    // The raw bytes stay with the tree for the next comparison. They must be stored before the
    // tree is handed out, as readers use it without a lock.
    keep->source = std::move(data);
    out = std::move(keep);
    return VTQ_XMLERR_SUCCESS;
}

// On failure steps may hold the steps read so far, so it is usable only after success. A trailing
// slash fails: "/root/" ends in an empty step, which valid_elem refuses.
int parse_path(const char *path, std::vector<Step> &steps) {
    steps.clear();
    if (path == nullptr || path[0] != '/') return VTQ_XMLERR_INVALID_PATH;
    steps.reserve(8);  // keys are short: one allocation for the steps
    const char *p = path + 1;
    for (;;) {
        const char *end = std::strchr(p, '/');
        const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (steps.size() == kMaxSteps) return VTQ_XMLERR_INVALID_PATH;
        Step s;
        // Only the first '@' splits: "resource@fip@fip1" gives the element "resource" and the
        // selector "fip@fip1".
        const auto *at = static_cast<const char *>(std::memchr(p, '@', len));
        if (at == nullptr) {
            s.elem.assign(p, len);
        } else {
            s.elem.assign(p, static_cast<size_t>(at - p));
            s.has_sel = true;
            s.sel.assign(at + 1, static_cast<size_t>(p + len - (at + 1)));
            if (!valid_sel_text(s.sel)) return VTQ_XMLERR_INVALID_PATH;
        }
        if (!valid_elem(s.elem)) return VTQ_XMLERR_INVALID_PATH;
        steps.push_back(std::move(s));
        if (!end) break;
        p = end + 1;
    }
    return VTQ_XMLERR_SUCCESS;
}

bool valid_selector(const std::string &name) {
    return valid_sel_text(name) && name.find('/') == std::string::npos;
}

// Since '/' is not an allowed character and a leading '.' is refused, a name cannot climb out of
// its directory. A 255-byte name passes; the 256th character meets n == 255 and fails.
bool valid_policy_name(const char *name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
    size_t n = 0;
    for (const char *p = name; *p; ++p, ++n)
        if (n >= 255 || !elem_char(*p)) return false;
    return true;
}

const Node *find_config(const Tree &t, const std::vector<Step> &steps, size_t n) {
    const Node *cur = &t.top;
    for (size_t i = 0; i < n && cur != nullptr; ++i) cur = child(*cur, steps[i]);
    return cur;
}

// The choice at each step is final. If a policy has server "s1" without a priority,
// /root/server@s1/priority is not found, even if an unnamed server has one.
const Node *find_policy(const Tree &t, const std::vector<Step> &steps, size_t n) {
    const Node *cur = &t.top;
    for (size_t i = 0; i < n && cur != nullptr; ++i) cur = policy_child(*cur, steps[i]);
    return cur;
}

// An empty element without children is a value, the empty string. One with children is a value
// only if its own text is not blank.
bool node_value(const Node &n, std::string &out) {
    if (n.has_children && is_blank(n.text)) return false;
    out = n.text;
    return true;
}

// any tells "no such element" from "such elements, but none named", which both leave out empty.
// The pointers lead into parent.
void child_names(const Node &parent, const std::string &elem, std::vector<const std::string *> &out,
                 bool &any) {
    out.clear();
    any = false;
    for (const Node &c : parent.children) {
        if (c.elem != elem) continue;
        any = true;
        if (c.named) out.push_back(&c.name);
    }
}

// Gives the facts child_names would show for one name, without building the list. too_long
// concerns any element of that kind, not just the name asked for, because one long name spoils the
// whole listing.
NameLookup lookup_name(const Node &parent, const std::string &elem, const std::string &name) {
    NameLookup r;
    for (const auto &e : parent.long_named) r.too_long = r.too_long || e == elem;
    if (!parent.index.empty()) {
        r.any = parent.index.count(elem) != 0;
        r.any_named = parent.index.count(elem + '\x02') != 0;
        auto it = parent.index.find(elem + '\x01' + name);
        if (it != parent.index.end()) r.hit = &parent.children[it->second];
        return r;
    }
    for (const Node &c : parent.children) {
        if (c.elem != elem) continue;
        r.any = true;
        if (!c.named) continue;
        r.any_named = true;
        if (r.hit == nullptr && c.name == name) r.hit = &c;
    }
    return r;
}

// number stays false for text that is no number or needs more than 64 bits. A bare "0x" fails the
// length test, goes on as decimal and stops at the 'x'; so does a signed "-0x10".
IntValue parse_int(const std::string &text) {
    IntValue r;
    size_t b = 0, e = text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    if (b == e) return r;
    if (e - b > 2 && text[b] == '0' && (text[b + 1] == 'x' || text[b + 1] == 'X')) {
        uint64_t v = 0;
        for (size_t i = b + 2; i < e; ++i) {
            char c = text[i];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return r;
            // A set bit among the top four would be lost by the shift. Testing the value rather
            // than counting digits lets leading zeros through.
            if (v > (UINT64_MAX >> 4)) return r;  // more than 64 bits
            v = (v << 4) | static_cast<uint64_t>(d);
        }
        r.number = true;
        r.v64 = static_cast<int64_t>(v);
        // Hex is a bit pattern: "0xFFFFFFFF" fits 32 bits and gives v32 -1, but v64 4294967295.
        r.fits32 = v <= 0xFFFFFFFFu;
        r.v32 = static_cast<int32_t>(static_cast<uint32_t>(v));
        return r;
    }
    bool neg = false;
    if (text[b] == '+' || text[b] == '-') {
        neg = text[b] == '-';
        ++b;
        if (b == e) return r;
    }
    // accumulate as a negative number so that INT64_MIN fits
    int64_t v = 0;
    for (size_t i = b; i < e; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return r;
        int d = c - '0';
        // Tests v * 10 - d before computing it, as signed overflow is undefined. With v at
        // -922337203685477580, a digit 8 passes and gives INT64_MIN; for 9 the bound is
        // -922337203685477579, so it is refused.
        if (v < (INT64_MIN + d) / 10) return r;
        v = v * 10 - d;
    }
    if (!neg) {
        // 9223372036854775808 without a minus has no positive int64, and negating it would
        // overflow.
        if (v == INT64_MIN) return r;
        v = -v;
    }
    r.number = true;
    r.v64 = v;
    r.fits32 = v >= INT32_MIN && v <= INT32_MAX;
    r.v32 = r.fits32 ? static_cast<int32_t>(v) : 0;
    return r;
}

}  // namespace vtq::xml
