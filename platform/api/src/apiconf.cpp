/*
 * Answers where an API end point is, from the host name, the install directory and the cluster
 * configuration. Two private helpers, enum_names and get_string, do most of the configuration
 * reads and translate library results into Conf; the address lookups build key paths from names
 * and read through them. Names are checked with valid_server_name before they go into a path.
 * Nothing is cached, so a configuration change shows at the next call.
 */
#include "apiconf.h"

#include <strings.h>
#include <unistd.h>

#include <vector>

#include "vtq_base.h"
#include "vtqapi_mode.h"
#include "vtqxml.h"

namespace vtq::api {

std::string local_host_name() {
    char buf[256] = {0};
    // One byte is held back and the buffer is zeroed, so the name is terminated even if
    // gethostname cuts it.
    if (gethostname(buf, sizeof buf - 1) != 0) return "";
    std::string h(buf);
    auto dot = h.find('.');
    if (dot != std::string::npos) h.resize(dot);
    return h;
}

bool is_local_server(const std::string &name) {
    if (name == "localhost") return true;
    std::string h = local_host_name();
    // Without the empty check, an empty name would count as local whenever the host name cannot be
    // read. The comparison is exact: on host node1.example, node1 matches but the full name does
    // not.
    return !h.empty() && name == h;
}

std::string local_socket_path(int mode) {
    const char *file = nullptr;
    switch (mode) {
    case CONN_MODE_RC: file = "work/rcsv.sock"; break;
    case CONN_MODE_IB: file = "work/ibsv.sock"; break;
    case CONN_MODE_DBRIDGE: file = "work/dbridge.sock"; break;
    default: return "";
    }
    std::string dir = vtq::install_dir();
    if (dir.empty()) return "";
    return dir + "/" + file;
}

bool valid_server_name(const std::string &name) {
    // In a key path '@' separates an element from its name, as in /root/server@name/device, so a
    // name containing one would change which key is addressed.
    if (name.empty() || name.size() > 255 || name.find('@') != std::string::npos) return false;
    return xmllib_check_name(name.c_str()) == VTQ_XMLERR_SUCCESS;
}

namespace {

// For failures only: a success code passed here would come out as Conf::Xml.
Conf from_xml(int r) {
    return r == VTQ_XMLERR_NOTEXIST_PATH || r == VTQ_XMLERR_NOTEXIST_VALUE ? Conf::NotFound : Conf::Xml;
}

// Child names of a key; an unconfigured key is an empty list.
Conf enum_names(const std::string &path, std::vector<std::string> *out) {
    out->clear();
    int size = 0;
    // The first call has no buffer and asks for the size needed, so NOTENOUGH_SIZE is the normal
    // answer when there are names.
    int r = xmllib_enum_value(path.c_str(), nullptr, &size);
    if (r == VTQ_XMLERR_NOTEXIST_PATH) return Conf::Ok;
    if (r == VTQ_XMLERR_SUCCESS && size == 0) return Conf::Ok;
    if (r != VTQ_XMLERR_NOTENOUGH_SIZE) return Conf::Xml;
    if (size <= 0) return Conf::Ok;
    std::vector<char> buf(static_cast<size_t>(size), '\0');
    r = xmllib_enum_value(path.c_str(), buf.data(), &size);
    if (r != VTQ_XMLERR_SUCCESS) return from_xml(r);
    // The buffer is a row of fixed-size slots, one name in each. A name ends at its first NUL or
    // at the end of its slot, and a partial slot at the end is ignored.
    for (int off = 0; off + VTQ_XML_ENUM_SLOT <= size; off += VTQ_XML_ENUM_SLOT) {
        const char *slot = buf.data() + off;
        size_t n = 0;
        while (n < VTQ_XML_ENUM_SLOT && slot[n] != '\0') ++n;
        out->emplace_back(slot, n);
    }
    return Conf::Ok;
}

Conf get_string(const std::string &path, std::string *out) {
    char buf[1024] = {0};
    int size = sizeof buf;
    int r = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_STRING, buf, &size);
    if (r != VTQ_XMLERR_SUCCESS) return from_xml(r);
    // Guarantees a terminator before the buffer is read as a C string.
    buf[sizeof buf - 1] = '\0';
    *out = buf;
    return Conf::Ok;
}

}  // namespace

Conf server_lan_address(const std::string &name, std::string *addr) {
    if (!valid_server_name(name)) return Conf::BadName;
    std::vector<std::string> devs;
    std::string base = "/root/server@" + name + "/device";
    Conf c = enum_names(base, &devs);
    if (c != Conf::Ok) return c;
    for (const auto &id : devs) {
        if (!valid_server_name(id)) continue;
        std::string type;
        c = get_string(base + "@" + id + "/type", &type);
        // A device without a type is passed over, while any other read error ends the search, so a
        // broken configuration is not reported as a missing address.
        if (c == Conf::NotFound) continue;
        if (c != Conf::Ok) return c;
        if (strcasecmp(type.c_str(), "lan") != 0) continue;
        c = get_string(base + "@" + id + "/info", addr);
        if (c == Conf::NotFound) continue;
        if (c != Conf::Ok) return c;
        // An empty address does not count; the search goes on to the next lan device.
        if (!addr->empty()) return Conf::Ok;
    }
    return Conf::NotFound;
}

Conf all_lan_addresses(std::vector<std::string> *addrs) {
    addrs->clear();
    std::vector<std::string> servers;
    Conf c = enum_names("/root/server", &servers);
    if (c != Conf::Ok) return c;
    for (const auto &s : servers) {
        if (!valid_server_name(s)) continue;
        std::vector<std::string> devs;
        std::string base = "/root/server@" + s + "/device";
        // Unlike server_lan_address, a read error here skips only this server or device, so the
        // others still give their addresses. Only a failure to list the servers is returned.
        if (enum_names(base, &devs) != Conf::Ok) continue;
        for (const auto &id : devs) {
            if (!valid_server_name(id)) continue;
            std::string type, info;
            if (get_string(base + "@" + id + "/type", &type) != Conf::Ok) continue;
            if (strcasecmp(type.c_str(), "lan") != 0) continue;
            if (get_string(base + "@" + id + "/info", &info) == Conf::Ok && !info.empty())
                addrs->push_back(info);
        }
    }
    return Conf::Ok;
}

Conf mode_port(int mode, int *port) {
    // An unconfigured port takes the default, so the bridge then gets 29010.
    int v = 0;
    int size = sizeof v;
    int r = xmllib_get_value("/root/cluster/api/ibport", VTQ_XMLTYPE_INT, &v, &size);
    if (r == VTQ_XMLERR_NOTEXIST_PATH || r == VTQ_XMLERR_NOTEXIST_VALUE)
        v = kDefaultIbPort;
    else if (r != VTQ_XMLERR_SUCCESS)
        return Conf::Xml;
    // Range first: the bridge port is ibport + 1, which must not overflow.
    if (v <= 0 || v > 65535 || (mode == CONN_MODE_DBRIDGE && v == 65535)) return Conf::Xml;
    if (mode == CONN_MODE_DBRIDGE) ++v;
    *port = v;
    return Conf::Ok;
}

}  // namespace vtq::api
