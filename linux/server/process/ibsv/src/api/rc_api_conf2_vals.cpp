// Parameter values of resources (code 47) and monitors (code 49): the
// parameters that the object's type declares, each with its value as seen
// from one server, as a chain of VTQ_VALUE records.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rc_api.h"
#include "rc_api_conf2.h"
#include "rc_api_conf2_rows.h"
#include "rc_api_trace.h"
#include "rc_gmint.h"
#include "rc_trace.h"
#include "vtqxml.h"

using conf2::Rows;

namespace {

// Both macros are macros and not functions so that __LINE__ gives the line of the call. They
// differ in the source name they report: GI_TRACE passes RC_GMINT_FILE, so it serves the gi_
// labels.
#define API_TRACE(level, label, ...) rc_trace((level), 0, "src/api", __LINE__, (label), __VA_ARGS__)
#define GI_TRACE(level, label, ...) rc_trace((level), 0, RC_GMINT_FILE, __LINE__, (label), __VA_ARGS__)

// These numbers come from the configuration, go into head.type unchanged and index kTypes in
// trace_chain, so their order must match that table. kChar and kMulti are also the bounds of the
// type check in one_value.
constexpr int kChar = 0, kInt = 1, kIntChar = 2, kOnOff = 3, kMulti = 4;

// Rounds up to a multiple of eight: 4 gives 8, 8 stays 8, 20 gives 24.
int round8(int n) { return (n + 7) / 8 * 8; }

// One record being built: its head and data area.
struct Record {
    // Value-initialised, so any field a builder does not set reaches the caller as zero.
    VTQ_VALUE head{};
    std::vector<char> data;
};

// Reads a text of at most size - 1 characters into `out`: the library's code.
int get_text(const std::string &path, int size, std::string &out) {
    std::vector<char> buf(static_cast<size_t>(size), '\0');
    int s = size;
    int ret = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_STRING, buf.data(), &s);
    // strnlen keeps the copy inside the buffer even when no terminator is found. On failure `out`
    // keeps its old content.
    if (ret == VTQ_XMLERR_SUCCESS) out.assign(buf.data(), strnlen(buf.data(), buf.size()));
    return ret;
}
int get_int(const std::string &path, int *v) {
    int s = 4;
    return xmllib_get_value(path.c_str(), VTQ_XMLTYPE_INT, v, &s);
}

// Whether a list exists at `path` (NOTENOUGH_SIZE to a size query).
int list_probe(const std::string &path) {
    // A null buffer with size 0 only asks whether something is there. Callers take NOTENOUGH_SIZE
    // as present, NOTEXIST_PATH as absent and everything else as a failure.
    int size = 0;
    return xmllib_enum_value(path.c_str(), nullptr, &size);
}
int value_probe(const std::string &path) {
    int size = 0;
    return xmllib_get_value(path.c_str(), VTQ_XMLTYPE_STRING, nullptr, &size);
}

// Builds a record whose data is an array of equal slots, one per list element. The server's own
// list is used if it has one, otherwise the common list. srvsep becomes 1 when the own list was
// used or, with the common list, when some server is found to have its own.
int multi_value(const std::string &top, const std::string &prm, const std::string &key, const std::string &srv,
                int size, Record &rec) {
    static const char *const label = "gi_getvtqval_multi";
    int srvsep = 0;
    if (!srv.empty()) {
        std::string own = top + "/server@" + srv + "/" + prm;
        int r = list_probe(own);
        if (r == VTQ_XMLERR_NOTENOUGH_SIZE) {
            // An existing list is not enough: it counts as the server's own only if element 0 or 1
            // holds this key. Otherwise the common list is read, without an error.
            int p = value_probe(own + "@0/" + key);
            if (p == VTQ_XMLERR_NOTEXIST_PATH) p = value_probe(own + "@1/" + key);
            if (p == VTQ_XMLERR_NOTENOUGH_SIZE) srvsep = 1;
            else if (p != VTQ_XMLERR_NOTEXIST_PATH) {
                GI_TRACE(1, label, "xmllib_enum_value(%s) failed(%#x).", own.c_str(), p);
                return RC_ERROR_XML;
            }
        } else if (r != VTQ_XMLERR_NOTEXIST_PATH) {
            GI_TRACE(1, label, "xmllib_enum_value(%s) failed(%#x).", own.c_str(), r);
            return RC_ERROR_XML;
        }
    }
    const std::string list = srvsep ? top + "/server@" + srv + "/" + prm : top + "/" + prm;
    std::vector<std::string> ids;
    auto lr = gmint::list_names(label, list, ids);
    if (lr == gmint::ListResult::alloc) return RC_ERROR_ALLOC;
    if (lr == gmint::ListResult::xml) return RC_ERROR_XML;
    // The stride is the rounded size: size 20 with three elements gives slots of 24 bytes and 72
    // bytes of data. The zero fill pads each text to the end of its slot.
    const int slot = round8(size);
    rec.data.assign(ids.size() * static_cast<size_t>(slot), '\0');
    for (size_t i = 0; i < ids.size(); ++i) {
        std::string path = list + "@" + ids[i] + "/" + key, v;
        int r = get_text(path, size, v);
        if (r != VTQ_XMLERR_SUCCESS) {
            GI_TRACE(1, label, "xmllib_get_value(%s) failed(%#x).", path.c_str(), r);
            return RC_ERROR_XML;
        }
        std::memcpy(rec.data.data() + i * static_cast<size_t>(slot), v.data(), v.size());
    }
    // Reached only when the common list was used. An empty list is left out because the probe
    // below needs ids.front().
    if (srvsep == 0 && !ids.empty()) {
        std::vector<std::string> servers;
        auto sr = gmint::list_names(label, "/root/server", servers);
        if (sr == gmint::ListResult::alloc) return RC_ERROR_ALLOC;
        if (sr == gmint::ListResult::xml) return RC_ERROR_XML;
        for (const auto &s : servers) {
            std::string own = top + "/server@" + s + "/" + prm;
            int r = list_probe(own);
            if (r == VTQ_XMLERR_NOTEXIST_PATH) continue;
            // The list probe's answer is replaced by that of the key below the first common
            // element, so the two tests after it judge both probes.
            if (r == VTQ_XMLERR_NOTENOUGH_SIZE) r = value_probe(own + "@" + ids.front() + "/" + key);
            if (r == VTQ_XMLERR_NOTEXIST_PATH) continue;
            if (r != VTQ_XMLERR_NOTENOUGH_SIZE) {
                GI_TRACE(1, label, "xmllib_enum_value(%s) failed(%#x).", own.c_str(), r);
                return RC_ERROR_XML;
            }
            // One server with its own value settles the flag, so the remaining servers are not
            // probed.
            srvsep = 1;
            break;
        }
    }
    rec.head.num = static_cast<int>(ids.size());
    // paramsize is the rounded slot here, because readers step from element to element by it. A
    // single value stores its unrounded size instead.
    rec.head.paramsize = slot;
    rec.head.srvsep = srvsep;
    return 0;
}

// Reads the value of a single parameter at `rel` below the object, the
// server's own first. *found 0 when absent (not an error for own values).
int single_read(const std::string &path, int type, int size, std::string &text, int *iv) {
    // Fills only one of `text` and `iv`, depending on the type; `size` matters for texts only.
    if (type == kChar) return get_text(path, size, text);
    return get_int(path, iv);
}

// One parameter as one record; *have false when the table has ended.
int one_value(const std::string &top, int index, const std::string &srv, Record &rec, bool *have) {
    static const char *const label = "gi_getvtqval";
    *have = false;
    // Parameters are numbered from 1, so index 1 reads top + "/param1/name" and its siblings.
    const std::string b = top + "/param" + std::to_string(index) + "/";
    std::string name;
    int r = get_text(b + "name", 256, name);
    // A missing name is the end mark of the table. A gap in the numbering therefore hides every
    // parameter after it.
    if (r == VTQ_XMLERR_NOTEXIST_PATH) return 0;
    if (r != VTQ_XMLERR_SUCCESS) {
        GI_TRACE(1, label, "xmllib_get_value(%s) failed(%#x).", (b + "name").c_str(), r);
        return RC_ERROR_XML;
    }
    int type = 0, size = 0, display = 0;
    char prm[1024] = {};
    Rows rows;
    rows.i32(b + "type", &type);
    rows.i32(b + "size", &size);
    rows.str(b + "path", prm, sizeof prm);
    rows.i32(b + "display", &display);
    int ret = rows.read();
    if (ret != 0) return ret;
    if (type < kChar || type > kMulti) {
        GI_TRACE(1, label, "%s is invalid(%d).", (b + "type").c_str(), type);
        return RC_ERROR_XML;
    }
    // Integers and on/off values are always four bytes, whatever size was configured. An int->char
    // value keeps its size, since its result is a text.
    if (type == kInt || type == kOnOff) size = 4;
    // A size out of 1 to 1024 would size or overrun the data area.
    if (size <= 0 || size > RC_VTQVAL_CHAR_MAX) {
        GI_TRACE(1, label, "%s is invalid(%d).", (b + "size").c_str(), size);
        return RC_ERROR_XML;
    }
    conf2::put(rec.head.name, sizeof rec.head.name, name);
    rec.head.type = static_cast<unsigned>(type);
    rec.head.display = static_cast<unsigned>(display);
    // Lists take their own route: multi_value fills the data and the remaining head fields, so
    // nothing below applies to them.
    if (type == kMulti) {
        std::string key;
        r = get_text(b + "expath", 1024, key);
        if (r != VTQ_XMLERR_SUCCESS) {
            GI_TRACE(1, label, "xmllib_get_value(%s) failed(%#x).", (b + "expath").c_str(), r);
            return RC_ERROR_XML;
        }
        ret = multi_value(top, prm, key, srv, size, rec);
        if (ret == 0) *have = true;
        return ret;
    }
    // Only kChar is stored as text. The int->char type is read as an integer first and translated
    // further down.
    const int vtype = type == kChar ? kChar : kInt;
    std::string text;
    int iv = 0, srvsep = 0;
    bool got = false;
    // The server's own value wins. Only a missing path falls through to the common value; any
    // other error ends the request.
    if (!srv.empty()) {
        std::string own = top + "/server@" + srv + "/" + prm;
        r = single_read(own, vtype, size, text, &iv);
        if (r == VTQ_XMLERR_SUCCESS) {
            got = true;
            srvsep = 1;
        } else if (r != VTQ_XMLERR_NOTEXIST_PATH) {
            GI_TRACE(1, label, "xmllib_get_value(%s) failed(%#x).", own.c_str(), r);
            return RC_ERROR_XML;
        }
    }
    if (!got) {
        std::string common = top + "/" + prm;
        r = single_read(common, vtype, size, text, &iv);
        // There is no further fallback, so a missing common value is an error, unlike a missing
        // own one.
        if (r != VTQ_XMLERR_SUCCESS) {
            GI_TRACE(1, label, "xmllib_get_value(%s) failed(%#x).", common.c_str(), r);
            return RC_ERROR_XML;
        }
    }
    rec.data.assign(static_cast<size_t>(round8(size)), '\0');
    if (type == kIntChar) {
        // The integer selects its label: 3 is looked up at "value3" of this parameter.
        std::string key = b + "value" + std::to_string(iv);
        r = get_text(key, size, text);
        if (r == VTQ_XMLERR_NOTEXIST_PATH) {
            text = std::to_string(iv);
            // Without a label the number itself is shown, cut to leave room for a terminator: 1234
            // with size 3 becomes "12". size is at least 1 here, so size - 1 cannot go negative.
            if (text.size() > static_cast<size_t>(size - 1)) text.resize(static_cast<size_t>(size - 1));
        } else if (r != VTQ_XMLERR_SUCCESS) {
            GI_TRACE(1, label, "xmllib_get_value(%s) failed(%#x).", key.c_str(), r);
            return RC_ERROR_XML;
        }
        std::memcpy(rec.data.data(), text.data(), text.size());
    } else if (type == kChar) {
        std::memcpy(rec.data.data(), text.data(), text.size());
    } else {
        std::memcpy(rec.data.data(), &iv, 4);
    }
    // The value is the common one, but srvsep still has to tell whether any server differs. The
    // first server with an own value is enough.
    if (srvsep == 0) {
        std::vector<std::string> servers;
        auto sr = gmint::list_names(label, "/root/server", servers);
        if (sr == gmint::ListResult::alloc) return RC_ERROR_ALLOC;
        if (sr == gmint::ListResult::xml) return RC_ERROR_XML;
        for (const auto &s : servers) {
            std::string own = top + "/server@" + s + "/" + prm;
            r = value_probe(own);
            if (r == VTQ_XMLERR_NOTEXIST_PATH) continue;
            if (r != VTQ_XMLERR_NOTENOUGH_SIZE) {
                GI_TRACE(1, label, "xmllib_get_value(%s) failed(%#x).", own.c_str(), r);
                return RC_ERROR_XML;
            }
            srvsep = 1;
            break;
        }
    }
    rec.head.paramsize = size;
    // num counts list elements, so it stays 0 for a single value.
    rec.head.num = 0;
    rec.head.srvsep = srvsep;
    *have = true;
    return 0;
}

// Decides by parameter name whether the trace shows the mask instead of the data.
bool secret(const VTQ_VALUE *v) { return conf2::secret_key(std::string("/") + v->name); }

// Writes each record to the trace by following the offsets, which count from the start of the
// chain and not from the current record. A null chain writes nothing.
void trace_chain(RcApiTraceBlock &blk, const char *chain, int size) {
    static const char *const kTypes[] = {"char", "int", "int->char", "on/off", "multi"};
    int i = 0;
    for (int off = 0; chain != nullptr && off + static_cast<int>(sizeof(VTQ_VALUE)) <= size; ++i) {
        VTQ_VALUE v;
        // The head is copied out because a position in a char block need not be aligned for the
        // struct.
        std::memcpy(&v, chain + off, sizeof v);
        const char *data = chain + off + sizeof v;
        // The last record has offset 0, so its data runs to the end of the block.
        const int end = v.offset != 0 ? v.offset : size;
        blk.out("  [o] vals[%d].name: %s", i, v.name);
        blk.out("  [o] vals[%d].display: %d", i, static_cast<int>(v.display));
        blk.out("  [o] vals[%d].offset: %d", i, v.offset);
        blk.out("  [o] vals[%d].paramsize: %d", i, v.paramsize);
        blk.out("  [o] vals[%d].srvsep: %d", i, v.srvsep);
        blk.out("  [o] vals[%d].type: %s", i, v.type < 5 ? kTypes[v.type] : "?");
        const size_t room = static_cast<size_t>(end - off) - sizeof v;
        if (secret(&v)) {
            blk.out("  [o] vals[%d].data: %s", i, conf2::kMask);
        } else if (v.type == kInt || v.type == kOnOff) {
            int iv = 0;
            std::memcpy(&iv, data, 4);
            blk.out("  [o] vals[%d].data: %d", i, iv);
        } else if (v.type == kMulti) {
            for (int k = 0; k < v.num; ++k)
                blk.out("  [o] vals[%d].data[%d]: %s", i, k,
                        conf2::field(data + static_cast<size_t>(k) * static_cast<size_t>(v.paramsize),
                                     static_cast<size_t>(v.paramsize)).c_str());
        } else {
            blk.out("  [o] vals[%d].data: %s", i, conf2::field(data, room).c_str());
        }
        // Offsets must grow. Stopping at one that does not keeps a bad link from looping forever.
        if (v.offset == 0 || v.offset <= off) break;
        off = v.offset;
    }
}

// Shared body of both entry points: unpacks the fixed-width request, finds the object's type,
// builds the chain and traces it. On success the malloc'd chain passes to the caller through
// *odata; an object without parameters succeeds with null and size 0.
int vals_request(const char *func, const char *label, bool resource, void *idata, int idatasize, void **odata,
                 int *odatasize) {
    *odata = nullptr;
    *odatasize = 0;
    // The sum of the fixed fields: name 256, type 32, group 256 and server 256 make 800. Monitors
    // have no group, which leaves 544.
    const int minsize = resource ? 800 : 544;
    if (idata == nullptr || idatasize < minsize) return RC_ERROR_OTHER;
    const char *in = static_cast<const char *>(idata);
    int rl = xmllib_reload_config();
    // A failed reload is traced but does not end the request.
    if (rl != VTQ_XMLERR_SUCCESS) API_TRACE(1, label, "xmllib_reload_config() failed(%d).", rl);
    std::string name = conf2::field(in, 256), rtype = conf2::field(in + 256, 32);
    std::string grp = resource ? conf2::field(in + 288, 256) : std::string();
    // The group occupies bytes 288 to 543 of a resource request, which moves the server name to
    // 544.
    std::string srv = conf2::field(in + (resource ? 544 : 288), 256);
    RcApiTraceBlock blk("src/api", func, label);
    blk.in("  [i] name: %s", name.c_str());
    blk.in("  [i] type: %s", rtype.c_str());
    if (resource) blk.in("  [i] grpname: %s", grp.c_str());
    blk.in("  [i] srvname: %s", srv.c_str());
    char type[RC_GMINT_OBJNAME_MAX] = {};
    // The type used for the path is the one found for the name. The type and group in the request
    // are only traced.
    int ret = resource ? rc_gmint_chgrsctype(name.c_str(), type, nullptr) : rc_gmint_chgmontype(name.c_str(), type);
    // An empty server name is allowed and means common values only, so it is not checked.
    if (ret == 0 && !srv.empty()) ret = rc_gmint_chgsrvtype(srv.c_str(), nullptr);
    VTQ_VALUE *chain = nullptr;
    int size = 0;
    if (ret == 0) {
        std::string top = std::string(resource ? "/root/resource/" : "/root/monitor/") + type + "@" + name;
        ret = rc_gmint_getvtqvals(top.c_str(), srv.c_str(), &chain, &size);
    }
    // For this monitor type the pid replaces the configured value in the first record, so the
    // chain must exist before the lookup.
    if (ret == 0 && !resource && std::strcmp(type, "pidw") == 0 && chain != nullptr) {
        void *pinfo = nullptr;
        int psize = 0;
        // The length passed includes the terminator, hence the + 1.
        ret = rc_api_get_pidw_info(const_cast<char *>(name.c_str()), static_cast<int>(name.size()) + 1, &pinfo, &psize);
        if (ret == 0) {
            VTQ_PIDW_INFO p;
            std::memcpy(&p, pinfo, sizeof p);
            // The lookup's block is released as soon as its content is copied; only the copy is
            // used from here on.
            std::free(pinfo);
            API_TRACE(8, label, "get pid(%d).", static_cast<int>(p.pid));
            // Only into the first record's own data area, when it holds an int.
            const int end = chain->offset != 0 ? chain->offset : size;
            // A list without elements has an empty data area, so it fails this test and is left
            // untouched.
            if (end - static_cast<int>(sizeof(VTQ_VALUE)) >= 4) {
                int pid = static_cast<int>(p.pid);
                std::memcpy(reinterpret_cast<char *>(chain) + sizeof(VTQ_VALUE), &pid, 4);
            }
        } else {
            // Without the pid the whole chain is dropped, so the caller gets the error and no
            // partial result.
            std::free(chain);
            chain = nullptr;
            size = 0;
        }
    }
    blk.out("  [o] olen: %d", size);
    if (ret == 0) {
        trace_chain(blk, reinterpret_cast<const char *>(chain), size);
        *odata = chain;
        *odatasize = size;
    }
    blk.write(ret, __LINE__);
    return ret;
}

}  // namespace

// Collects the records in a vector and hands them over as one malloc'd block, which the caller
// releases with free. A null srvname counts as no server. If any parameter fails, the whole call
// fails and *buff stays null.
int rc_gmint_getvtqvals(const char *xmlpath, const char *srvname, VTQ_VALUE **buff, int *buffsize) {
    static const char *const label = "gi_getvtqvals";
    if (xmlpath == nullptr || buff == nullptr || buffsize == nullptr) return RC_ERROR_PARAM;
    *buff = nullptr;
    *buffsize = 0;
    std::vector<char> chain;
    size_t last = 0;
    for (int index = 1;; ++index) {
        Record rec;
        bool have = false;
        int ret = one_value(xmlpath, index, srvname != nullptr ? srvname : "", rec, &have);
        if (ret != 0) return ret;
        if (!have) break;
        // Remembers where the newest record starts, so that its offset can be cleared once the
        // table ends.
        last = chain.size();
        const size_t next = chain.size() + sizeof(VTQ_VALUE) + rec.data.size();
        // The cap keeps every offset and the total size within an int.
        if (next > static_cast<size_t>(1 << 30)) {
            GI_TRACE(1, label, "malloc(%d) failed(%d).", -1, ENOMEM);
            return RC_ERROR_ALLOC;
        }
        // Each record first points to the byte after itself. With 8 data bytes per record and a
        // head of H bytes, the first gets H + 8 and the second 2H + 16.
        rec.head.offset = static_cast<int>(next);
        chain.insert(chain.end(), reinterpret_cast<const char *>(&rec.head),
                     reinterpret_cast<const char *>(&rec.head) + sizeof rec.head);
        chain.insert(chain.end(), rec.data.begin(), rec.data.end());
    }
    // An empty table is a success with a null buffer. Returning here also keeps the patch below
    // from writing into an empty vector.
    if (chain.empty()) return 0;
    int zero = 0;
    // Clears the last record's offset, which readers take as the end of the chain.
    std::memcpy(chain.data() + last + offsetof(VTQ_VALUE, offset), &zero, 4);
    char *out = static_cast<char *>(std::malloc(chain.size()));
    if (out == nullptr) {
        GI_TRACE(1, label, "malloc(%d) failed(%d).", static_cast<int>(chain.size()), errno);
        return RC_ERROR_ALLOC;
    }
    std::memcpy(out, chain.data(), chain.size());
    *buff = reinterpret_cast<VTQ_VALUE *>(out);
    *buffsize = static_cast<int>(chain.size());
    return 0;
}

int rc_api_get_rscvals(void *idata, int idatasize, void **odata, int *odatasize) {
    return vals_request(__func__, "rc_api_get_rscvals", true, idata, idatasize, odata, odatasize);
}

int rc_api_get_monvals(void *idata, int idatasize, void **odata, int *odatasize) {
    return vals_request(__func__, "rc_api_get_monvals", false, idata, idatasize, odata, odatasize);
}
