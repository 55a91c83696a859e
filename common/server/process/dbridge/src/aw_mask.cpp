// The mask dictionary and masking (aw_mask.h).
#include "aw_mask.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vtqxml.h"

namespace {

// masktypenum sets the range for the next two keys: the type index for server names and the one
// for device information must each lie between 0 and masktypenum - 1.
const char kTypeNum[] = "/root/dbridge/mask/masktypenum";
const char kSrvType[] = "/root/dbridge/mask/srvmasktype";
const char kDevType[] = "/root/dbridge/mask/devmasktype";
const char kValNum[] = "/root/dbridge/mask/valnum";

// Both bounds belong to the range. type is the text that the device's type key must hold for an id
// in it.
struct DevRange {
    int low, high;
    const char *type;  // nullptr: any type
};
// The ranges don't overlap, so the order of the rows does not matter. Id 150 must be of type
// "public", id 20005 is accepted without a type check, and id 250 lies in no range and is passed
// over.
const DevRange kDevRanges[] = {
    {0, 99, "lan"}, {100, 199, "public"}, {400, 499, "mdc"}, {500, 599, "klan"}, {20000, 20099, nullptr},
};

// Decides where a name ends for the whole masking: find_match() applies it to the character after
// a value, aw_mask_message() to the one before it.
bool is_alnum(unsigned char c) { return aw_check_alnum(c) == AW_ERR_SUCCESS; }

// Returns the library's own code, not an AW_ERR one; callers compare it with VTQ_XMLERR_SUCCESS
// and translate it themselves.
int get_int(const char *path, int *value) {
    int size = sizeof(int);
    return xmllib_get_value(path, VTQ_XMLTYPE_INT, value, &size);
}

int get_str(const char *path, char *buf, int size) { return xmllib_get_value(path, VTQ_XMLTYPE_STRING, buf, &size); }

// Also handles a half-built array, because types that never received a value hold a null pointer,
// which free() accepts. count must be the number of types allocated.
void free_types(AW_MASK_DATA *types, int count) {
    if (types == nullptr) return;
    for (int i = 0; i < count; ++i) free(types[i].values);
    free(types);
}

// Reads a type index key and checks it against the type count.
int read_type_index(const char *key, int count, int *out) {
    int v = 0;
    int rc = get_int(key, &v);
    if (rc != VTQ_XMLERR_SUCCESS) {
        AW_LOG(AW_LOG_ERR, "xmllib_get_value(%s) failed(ret:%d).", key, rc);
        return AW_ERR_GETVALUE;
    }
    // The index is later used on the type array without another test, so it has to be refused
    // here. With three types, 0 to 2 pass. *out is left alone on failure.
    if (v < 0 || v >= count) {
        AW_LOG(AW_LOG_ERR, "invalid masktype(xpath:%s, type:%d).", key, v);
        return AW_ERR_OTHER;
    }
    *out = v;
    return AW_ERR_SUCCESS;
}

// Adds the information of one server's devices to the device type.
int add_devices(AW_MASK_DATA *devtype, int devindex, const char *server) {
    // One buffer serves in turn for the device list, a device's type and its information. Each use
    // has to finish with the path before the next one is built.
    char key[AW_PATH_SIZE];
    int n = snprintf(key, sizeof key, "/root/server@%s/device", server);
    if (n < 0 || static_cast<size_t>(n) >= sizeof key) {
        AW_LOG(AW_LOG_ERR, "%s: snprintf() failed(ret:%d).", server, n);
        return AW_ERR_OTHER;
    }
    char *names = nullptr;
    int size = 0;
    int ret = aw_alloc_xmlenumvalue(key, &names, &size);
    if (ret != AW_ERR_SUCCESS) {
        AW_LOG(AW_LOG_ERR, "%s: aw_alloc_xmlenumvalue(%s) failed(ret:%d).", server, key, ret);
        return ret;
    }
    // The list is a row of fixed slots of AW_NAME_SIZE bytes, and a shorter remainder at the end
    // is not read. ret is part of the condition, so a failed aw_mask_addentry() at the bottom ends
    // the loop.
    for (int off = 0; ret == AW_ERR_SUCCESS && off + AW_NAME_SIZE <= size; off += AW_NAME_SIZE) {
        const char *dev = names + off;
        // strtol() sets errno only on an error, so an old value has to be cleared first.
        errno = 0;
        char *end = nullptr;
        long id = strtol(dev, &end, 10);
        // The whole name must be a number: "12a" fails because end stops at the a, and an empty
        // name fails on its first byte. The range test allows the casts to int further down.
        if (dev[0] == '\0' || end == nullptr || *end != '\0' || errno != 0 || id < INT_MIN || id > INT_MAX) {
            AW_LOG(AW_LOG_ERR, "%s dev[%s]: strtol() failed(errno:%d).", server, dev, errno);
            ret = AW_ERR_OTHER;
            break;
        }
        const DevRange *range = nullptr;
        for (const DevRange &r : kDevRanges)
            if (id >= r.low && id <= r.high) {
                range = &r;
                break;
            }
        // An id outside the table is no error; the device simply adds nothing to the dictionary.
        if (range == nullptr) {
            AW_LOG(AW_LOG_TRACE, "%s dev[%s]: no target(id:%d). skipped.", server, dev, static_cast<int>(id));
            continue;
        }
        char value[AW_MASK_VALUE_SIZE];
        if (range->type != nullptr) {
            n = snprintf(key, sizeof key, "/root/server@%s/device@%d/type", server, static_cast<int>(id));
            if (n < 0 || static_cast<size_t>(n) >= sizeof key) {
                AW_LOG(AW_LOG_ERR, "%s dev[%s]: snprintf() failed(ret:%d).", server, dev, n);
                ret = AW_ERR_OTHER;
                break;
            }
            int rc = get_str(key, value, sizeof value);
            if (rc != VTQ_XMLERR_SUCCESS) {
                AW_LOG(AW_LOG_ERR, "%s dev[%s]: xmllib_get_value(%s) failed(ret:%d).", server, dev, key, rc);
                ret = AW_ERR_GETVALUE;
                break;
            }
            // A device whose type contradicts its id range ends the whole load rather than being
            // skipped. After this test value is free to be reused for the information text.
            if (strcmp(value, range->type) != 0) {
                AW_LOG(AW_LOG_ERR, "%s dev[%s]: device type mismatch(id:%d, type:%s).", server, dev,
                       static_cast<int>(id), value);
                ret = AW_ERR_OTHER;
                break;
            }
        }
        n = snprintf(key, sizeof key, "/root/server@%s/device@%d/info", server, static_cast<int>(id));
        if (n < 0 || static_cast<size_t>(n) >= sizeof key) {
            AW_LOG(AW_LOG_ERR, "%s dev[%s]: snprintf() failed(ret:%d).", server, dev, n);
            ret = AW_ERR_OTHER;
            break;
        }
        int rc = get_str(key, value, sizeof value);
        if (rc != VTQ_XMLERR_SUCCESS) {
            AW_LOG(AW_LOG_ERR, "%s dev[%s]: xmllib_get_value(%s) failed(ret:%d).", server, dev, key, rc);
            ret = AW_ERR_GETVALUE;
            break;
        }
        // An empty text can't be masked and would only use up a token number.
        if (value[0] == '\0') {
            AW_LOG(AW_LOG_DETAIL, "%s dev[%s]: xmllib_get_value(%s) empty value, skipped.", server, dev, key);
            continue;
        }
        AW_LOG(AW_LOG_INFO, "mask: %s", key);
        ret = aw_mask_addentry(devtype, value);
        if (ret != AW_ERR_SUCCESS) AW_LOG(AW_LOG_ERR, "%s: aw_mask_addentry(%d) failed(ret:%d).", server, devindex, ret);
    }
    // Errors inside the loop leave it by break so that the name list is released here.
    free(names);
    return ret;
}

// Builds a complete dictionary outside gContext and hands it over only when every part succeeded;
// on failure it frees the array and leaves the output arguments untouched. The order of filling is
// part of the result, since a value's token number is its slot plus one: servers first, then
// devices, then the policy's values.
int build(AW_MASK_DATA **out_types, int *out_count, int *out_srvtype) {
    int count = 0;
    int rc = get_int(kTypeNum, &count);
    if (rc != VTQ_XMLERR_SUCCESS) {
        AW_LOG(AW_LOG_ERR, "xmllib_get_value(%s) failed(ret:%d).", kTypeNum, rc);
        return AW_ERR_GETVALUE;
    }
    if (count < 1) {
        AW_LOG(AW_LOG_ERR, "invalid masktypenum(%d).", count);
        return AW_ERR_GETVALUE;
    }
    // Zeroed memory is a valid empty type: no values, no capacity and a null pointer, which the
    // realloc() in aw_mask_addentry() treats as a first allocation.
    auto *types = static_cast<AW_MASK_DATA *>(calloc(static_cast<size_t>(count), sizeof(AW_MASK_DATA)));
    if (types == nullptr) {
        AW_LOG(AW_LOG_ERR, "aw_global_alloc_wrap() failed.");
        return AW_ERR_ALLOC;
    }
    int ret = AW_ERR_SUCCESS;
    for (int i = 0; i < count && ret == AW_ERR_SUCCESS; ++i) {
        char key[AW_PATH_SIZE];
        int n = snprintf(key, sizeof key, "/root/dbridge/mask/masktype%d", i);
        if (n < 0 || static_cast<size_t>(n) >= sizeof key) {
            AW_LOG(AW_LOG_ERR, "masktype%d: snprintf() failed(ret:%d).", i, n);
            ret = AW_ERR_OTHER;
            break;
        }
        // The prefix goes into a buffer of its own so that its length can be checked before it is
        // copied into the type.
        char prefix[AW_NAME_SIZE];
        rc = get_str(key, prefix, sizeof prefix);
        if (rc != VTQ_XMLERR_SUCCESS) {
            AW_LOG(AW_LOG_ERR, "masktype%d: xmllib_get_value(%s) failed(ret:%d).", i, key, rc);
            ret = AW_ERR_GETVALUE;
            break;
        }
        if (strlen(prefix) >= AW_MASK_PREFIX_SIZE) {
            // Cutting could give two types one prefix, and their tokens
            // could no longer be told apart.
            AW_LOG(AW_LOG_ERR, "masktype%d: prefix too long(%s).", i, prefix);
            ret = AW_ERR_GETVALUE;
            break;
        }
        memcpy(types[i].prefix, prefix, strlen(prefix) + 1);
        AW_LOG(AW_LOG_INFO, "masktype%d: %s", i, types[i].prefix);
    }
    int srvtype = 0, devtype = 0;
    if (ret == AW_ERR_SUCCESS) ret = read_type_index(kSrvType, count, &srvtype);
    // Servers are added before anything else and in slot order, so the value slot of a server
    // equals its priority. aw_mask_srvname() depends on this when it turns a priority into a
    // token. Values that devices or the policy add to the same type come after the servers and
    // don't shift them.
    for (int i = 0; ret == AW_ERR_SUCCESS && i < gContext.srvnum; ++i) {
        const char *name = gContext.srvnames != nullptr ? gContext.srvnames[i] : "";
        ret = aw_mask_addentry(&types[srvtype], name);
        if (ret != AW_ERR_SUCCESS) AW_LOG(AW_LOG_ERR, "%s: aw_mask_addentry(%d) failed(ret:%d).", name, srvtype, ret);
    }
    if (ret == AW_ERR_SUCCESS) ret = read_type_index(kDevType, count, &devtype);
    // Unlike above, a server without a name is skipped, because its name is needed to form the
    // device key.
    for (int i = 0; ret == AW_ERR_SUCCESS && i < gContext.srvnum; ++i) {
        if (gContext.srvnames == nullptr || gContext.srvnames[i][0] == '\0') continue;
        ret = add_devices(&types[devtype], devtype, gContext.srvnames[i]);
    }
    if (ret == AW_ERR_SUCCESS) {
        ret = aw_mask_loadpolicy(types, count);
        if (ret != AW_ERR_SUCCESS) AW_LOG(AW_LOG_ERR, "aw_mask_loadpolicy() failed(ret:%d).", ret);
    }
    // The single exit for failures after the allocation; it releases all types with the values
    // collected so far.
    if (ret != AW_ERR_SUCCESS) {
        free_types(types, count);
        return ret;
    }
    *out_types = types;
    *out_count = count;
    *out_srvtype = srvtype;
    return AW_ERR_SUCCESS;
}

// The longest value of any type that matches at text[pos]; nullptr when
// none. Ties: lower type index, then lower slot (the first one seen).
const char *find_match(const char *text, size_t size, size_t pos, size_t *len, int *type_out, int *slot_out) {
    // Only the right edge of a value is checked here; the caller has to make sure that a name may
    // start at pos. pos must be below size, which keeps size - pos from wrapping.
    const char *best = nullptr;
    size_t best_len = 0;
    for (int t = 0; t < gContext.masknum; ++t) {
        const AW_MASK_DATA &type = gContext.maskdata[t];
        for (int k = 0; k < type.value_num; ++k) {
            const char *v = type.values[k];
            // Comparing one byte first rejects nearly all candidates without measuring or
            // comparing the strings.
            if (v[0] != text[pos]) continue;
            size_t vlen = strnlen(v, AW_MASK_VALUE_SIZE);
            // Only a strictly longer value replaces the best one, which gives the longest match
            // and leaves ties with the first seen. With "node1" and "node1-ip" both known, the
            // text "node1-ip up" matches with 8 characters, not with 5. The last test keeps
            // memcmp() inside the text.
            if (vlen == 0 || vlen <= best_len || vlen > size - pos) continue;
            if (memcmp(text + pos, v, vlen) != 0) continue;
            // The value must not go on as a longer word: "node1" is not found in "node10", but it
            // is in "node1:" and at the very end of the text.
            if (pos + vlen < size && is_alnum(static_cast<unsigned char>(text[pos + vlen]))) continue;
            best = v;
            best_len = vlen;
            *type_out = t;
            *slot_out = k;
        }
    }
    *len = best_len;
    return best;
}

// aw_append_file that does not follow a link named like the file.
int append_nofollow(const char *path, const char *line) {
    // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link; links in the
    // folders above it are still followed. The file is created if it does not exist, and existing
    // content is kept.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        AW_LOG(AW_LOG_ERR, "fopen(%s) failed (errno=%d)", path, errno);
        return AW_ERR_OTHER;
    }
    std::string text = std::string(line) + "\n";
    ssize_t n = write(fd, text.data(), text.size());
    // close() may change errno, so the value left by write() is saved for the message below.
    int err = errno;
    // The descriptor is closed in either case, since close() stands first in the condition. Its
    // error is reported only when the write was complete; otherwise the write failure below takes
    // precedence. A short write counts as a failure too.
    if (close(fd) != 0 && n == static_cast<ssize_t>(text.size())) {
        AW_LOG(AW_LOG_ERR, "fclose() failed (errno=%d)", errno);
        return AW_ERR_OTHER;
    }
    if (n != static_cast<ssize_t>(text.size())) {
        AW_LOG(AW_LOG_ERR, "fputs() failed (errno=%d)", err);
        return AW_ERR_OTHER;
    }
    return AW_ERR_SUCCESS;
}

}  // namespace

// Appends a value to a type and thereby fixes its token: the value in slot k is shown as the
// prefix followed by k + 1. Slots are never reordered or removed here, so numbers once given stay.
// Adding a, b and a again yields the numbers 1 and 2, and the third call succeeds without a new
// slot.
int aw_mask_addentry(AW_MASK_DATA *type, const char *value) {
    if (type == nullptr || value == nullptr) {
        AW_LOG(AW_LOG_ERR, "invalid argument.");
        return AW_ERR_OTHER;
    }
    // The length is measured only up to the slot size. AW_MASK_VALUE_SIZE - 1 characters are the
    // most that fit with the terminator; longer values are refused, because a cut one would match
    // the wrong text.
    size_t len = strnlen(value, AW_MASK_VALUE_SIZE);
    if (len >= AW_MASK_VALUE_SIZE) {
        AW_LOG(AW_LOG_ERR, "value length overflow: %.255s", value);
        return AW_ERR_OTHER;
    }
    // Duplicates are sought within this type only; the same text may also stand in another type,
    // and find_match() then prefers the lower type index.
    for (int k = 0; k < type->value_num; ++k)
        if (strcmp(type->values[k], value) == 0) {
            AW_LOG(AW_LOG_INFO, "mask: %s -> %s%d (duplicate)", value, type->prefix, k + 1);
            return AW_ERR_SUCCESS;
        }
    if (type->value_num >= type->value_cap) {
        int cap = type->value_cap + AW_MASK_GROW;
        // The block may move, so pointers into values don't survive an added entry. If realloc()
        // fails, the old block still belongs to the type and is released with it later.
        void *grown = realloc(type->values, static_cast<size_t>(cap) * AW_MASK_VALUE_SIZE);
        if (grown == nullptr) {
            AW_LOG(AW_LOG_ERR, "aw_global_alloc_wrap() failed.");
            return AW_ERR_ALLOC;
        }
        AW_LOG(AW_LOG_TRACE, "maskdata(%s) memory expanded: %d -> %d", type->prefix, type->value_cap, cap);
        type->values = static_cast<char(*)[AW_MASK_VALUE_SIZE]>(grown);
        // Only the new slots are cleared; they begin at the old capacity, so value_cap must not be
        // raised before this line.
        memset(type->values[type->value_cap], 0, static_cast<size_t>(AW_MASK_GROW) * AW_MASK_VALUE_SIZE);
        type->value_cap = cap;
    }
    memcpy(type->values[type->value_num], value, len + 1);
    type->value_num++;
    AW_LOG(AW_LOG_INFO, "mask: %s -> %s%d", value, type->prefix, type->value_num);
    return AW_ERR_SUCCESS;
}

// The new dictionary is built before the present one is touched, so a failed call leaves an
// existing dictionary in use.
int aw_mask_init(void) {
    AW_MASK_DATA *types = nullptr;
    int count = 0, srvtype = 0;
    int ret = build(&types, &count, &srvtype);
    if (ret != AW_ERR_SUCCESS) return ret;
    if (gContext.maskdata != nullptr) {
        AW_LOG(AW_LOG_WARN, "maskdata already initialized, overwritten.");
        free_types(gContext.maskdata, gContext.masknum);
    }
    // These three fields describe one dictionary and have to change together: masknum bounds the
    // array, and srvmasktype is an index into it.
    gContext.maskdata = types;
    gContext.masknum = count;
    gContext.srvmasktype = srvtype;
    AW_LOG(AW_LOG_INFO, "maskdata initialized.");
    return AW_ERR_SUCCESS;
}

// Can be called without a dictionary or twice, since free_types() accepts null. Afterwards the
// masking functions return an error until aw_mask_init() succeeds again.
int aw_mask_term(void) {
    free_types(gContext.maskdata, gContext.masknum);
    gContext.maskdata = nullptr;
    gContext.masknum = 0;
    gContext.srvmasktype = 0;
    AW_LOG(AW_LOG_INFO, "maskdata terminated.");
    return AW_ERR_SUCCESS;
}

// ---- the policy list -------------------------------------------------------------

int aw_mask_addconf(_AW_MASK_CONF **list, const char *path, int type) {
    // Files a policy path in a tree: siblings share a list, and child holds what follows an '@'.
    // "/root/server@/device@/info" becomes "/root/server@", below it "/device@", and below that
    // "/info". A second path starting with "/root/server@" reuses the first node.
    if (list == nullptr || path == nullptr) {
        AW_LOG(AW_LOG_ERR, "invalid argument.");
        return AW_ERR_OTHER;
    }
    AW_LOG(AW_LOG_DETAIL, "xpath: %s, masktype: %d", path, type);
    // The segment runs up to and including the first '@' that has more text
    // after it; without one the whole path is the segment.
    const char *at = strchr(path, '@');
    while (at != nullptr && at[1] == '\0') at = nullptr;
    // The '@' belongs to the segment, so "/root/server@/info" gives a length of 13 and a rest of
    // "/info". aw_mask_addchild() recognizes by this last character that a list of names is to be
    // read.
    size_t seglen = at != nullptr ? static_cast<size_t>(at - path) + 1 : strlen(path);
    const char *rest = at != nullptr ? at + 1 : nullptr;

    // slot follows the link that leads to node. When the search runs off the end, it is the tail
    // link, or the list head if the list is empty, so new nodes are appended and the policy's
    // order is kept. That order affects the token numbers.
    _AW_MASK_CONF **slot = list;
    _AW_MASK_CONF *node = *list;
    while (node != nullptr) {
        // Equal lengths are required first, so memcmp() stays within both strings and a segment
        // does not match one that merely begins like it.
        if (static_cast<size_t>(node->xpath_size) == seglen && memcmp(node->xpath_ptr, path, seglen) == 0) break;
        slot = &node->next;
        node = node->next;
    }
    if (node == nullptr) {
        node = static_cast<_AW_MASK_CONF *>(calloc(1, sizeof(_AW_MASK_CONF)));
        char *seg = static_cast<char *>(malloc(seglen + 1));
        // Both allocations are made before the test so that one branch can release whichever
        // succeeded. The length limit protects the cast to int for xpath_size.
        if (node == nullptr || seg == nullptr || seglen > INT_MAX) {
            free(node);
            free(seg);
            AW_LOG(AW_LOG_ERR, "aw_global_alloc_wrap() failed.");
            return AW_ERR_ALLOC;
        }
        memcpy(seg, path, seglen);
        seg[seglen] = '\0';
        node->xpath_ptr = seg;
        node->xpath_size = static_cast<int>(seglen);
        // -1 marks a node that is so far only a step on the way to others; it gets a type when a
        // path ends here.
        node->masktype = -1;
        *slot = node;
    }
    if (rest != nullptr) {
        // If a deeper level fails, the nodes linked so far stay in the tree. The owner of the tree
        // releases them with aw_mask_freeconf().
        int ret = aw_mask_addconf(&node->child, rest, type);
        if (ret != AW_ERR_SUCCESS) {
            AW_LOG(AW_LOG_ERR, "aw_mask_addconf(%s, %d) failed(ret:%d).", rest, type, ret);
            return ret;
        }
    } else {
        // The path ends at this node. If the policy lists the same path twice, the later type
        // replaces the earlier one.
        node->masktype = type;
    }
    return AW_ERR_SUCCESS;
}

// Walks the siblings in a loop and recurses only into children, so the depth grows with the number
// of '@' segments and not with the length of the list. next is read before the node is freed. A
// null tree is accepted.
void aw_mask_freeconf(_AW_MASK_CONF *tree) {
    while (tree != nullptr) {
        _AW_MASK_CONF *next = tree->next;
        aw_mask_freeconf(tree->child);
        free(tree->xpath_ptr);
        free(tree);
        tree = next;
    }
}

// Turns the pattern tree into real keys. base is the path up to this level with names already
// filled in: from "/root/server@" and a server a, the children are visited with base
// "/root/server@a", and "/device@" then becomes "/root/server@a/device@". Values found at the ends
// go into the type of their node. The first error ends the walk, and entries added until then
// remain in types.
int aw_mask_addchild(AW_MASK_DATA *types, int count, _AW_MASK_CONF *siblings, const char *base) {
    if (types == nullptr || base == nullptr) {
        AW_LOG(AW_LOG_ERR, "invalid argument.");
        return AW_ERR_OTHER;
    }
    AW_LOG(AW_LOG_DETAIL, "basexpath:%s", base[0] == '\0' ? "(empty)" : base);
    for (_AW_MASK_CONF *node = siblings; node != nullptr; node = node->next) {
        char path[AW_PATH_SIZE];
        int n = snprintf(path, sizeof path, "%s%.*s", base, node->xpath_size, node->xpath_ptr);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
            AW_LOG(AW_LOG_ERR, "snprintf() failed(ret:%d).", n);
            return AW_ERR_OTHER;
        }
        size_t plen = static_cast<size_t>(n);
        // Nodes that are mere steps carry -1 and fail this test, which also guards the index into
        // types.
        bool leaf_typed = node->masktype >= 0 && node->masktype < count;
        if (plen > 0 && path[plen - 1] == '@') {
            // The names are listed under the path without its '@', so that character is cut off;
            // it is put back when a name is appended below.
            path[plen - 1] = '\0';
            char *names = nullptr;
            int size = 0;
            int ret = aw_alloc_xmlenumvalue(path, &names, &size);
            // The policy may name lists that this configuration does not have. That is no error,
            // and the walk goes on with the next sibling.
            if (ret == AW_ERR_NOTFOUND) {
                AW_LOG(AW_LOG_DETAIL, "aw_alloc_xmlenumvalue(%s) not found, skipped.", path);
                continue;
            }
            if (ret != AW_ERR_SUCCESS) {
                AW_LOG(AW_LOG_ERR, "aw_alloc_xmlenumvalue(%s) failed(ret:%d).", path, ret);
                return ret;
            }
            for (int off = 0, i = 0; off + AW_NAME_SIZE <= size; off += AW_NAME_SIZE, ++i) {
                const char *name = names + off;
                // With children the names are only path parts on the way to deeper values. Without
                // them the names themselves are what has to be masked.
                if (node->child != nullptr) {
                    char sub[AW_PATH_SIZE];
                    int m = snprintf(sub, sizeof sub, "%s@%s", path, name);
                    if (m < 0 || static_cast<size_t>(m) >= sizeof sub) {
                        AW_LOG(AW_LOG_ERR, "snprintf() failed(ret:%d).", m);
                        ret = AW_ERR_OTHER;
                    } else {
                        ret = aw_mask_addchild(types, count, node->child, sub);
                        if (ret != AW_ERR_SUCCESS) AW_LOG(AW_LOG_ERR, "aw_mask_addchild(%s) failed(ret:%d).", sub, ret);
                    }
                } else if (leaf_typed) {
                    AW_LOG(AW_LOG_INFO, "mask: %s[%d]", path, i);
                    ret = aw_mask_addentry(&types[node->masktype], name);
                    if (ret != AW_ERR_SUCCESS) AW_LOG(AW_LOG_ERR, "aw_mask_addentry(%s) failed(ret:%d).", name, ret);
                }
                if (ret != AW_ERR_SUCCESS) break;
            }
            // The list is used until the last recursive call has returned, so it is released after
            // the loop, and before the error is passed on.
            free(names);
            if (ret != AW_ERR_SUCCESS) return ret;
            continue;
        }
        // A segment without a closing '@' is the end of its path and has no children, so its key
        // holds a single value.
        char value[AW_MASK_VALUE_SIZE];
        int rc = get_str(path, value, sizeof value);
        // A key that does not exist is skipped like an absent list above; any other read error
        // ends the load.
        if (rc == VTQ_XMLERR_NOTEXIST_PATH) {
            AW_LOG(AW_LOG_DETAIL, "xmllib_get_value(%s) not exist.", path);
            continue;
        }
        if (rc != VTQ_XMLERR_SUCCESS) {
            AW_LOG(AW_LOG_ERR, "xmllib_get_value(%s) failed(ret:%d).", path, rc);
            return AW_ERR_GETVALUE;
        }
        if (value[0] == '\0') {
            AW_LOG(AW_LOG_DETAIL, "xmllib_get_value(%s) empty value, skipped.", path);
            continue;
        }
        if (!leaf_typed) continue;
        AW_LOG(AW_LOG_INFO, "mask: %s", path);
        int ret = aw_mask_addentry(&types[node->masktype], value);
        if (ret != AW_ERR_SUCCESS) {
            AW_LOG(AW_LOG_ERR, "aw_mask_addentry(%s) failed(ret:%d).", path, ret);
            return ret;
        }
    }
    return AW_ERR_SUCCESS;
}

// Works in two passes: first every policy entry is checked and merged into a tree, then the tree
// is resolved against the configuration. Paths that share an '@' segment thus have its names
// listed once for each parent. A bad entry is found before any value has been added. With valnum 0
// the tree stays empty and the call succeeds.
int aw_mask_loadpolicy(AW_MASK_DATA *types, int count) {
    int num = 0;
    int rc = get_int(kValNum, &num);
    if (rc != VTQ_XMLERR_SUCCESS) {
        AW_LOG(AW_LOG_ERR, "xmllib_get_value(%s) failed(ret:%d).", kValNum, rc);
        return AW_ERR_GETVALUE;
    }
    if (num < 0) {
        AW_LOG(AW_LOG_ERR, "invalid valnum(%d).", num);
        return AW_ERR_GETVALUE;
    }
    _AW_MASK_CONF *tree = nullptr;
    int ret = AW_ERR_SUCCESS;
    for (int i = 0; i < num && ret == AW_ERR_SUCCESS; ++i) {
        char key[AW_PATH_SIZE];
        char xpath[AW_NAME_SIZE];
        int type = 0;
        int n = snprintf(key, sizeof key, "/root/dbridge/mask/value%d/xpath", i);
        if (n < 0 || static_cast<size_t>(n) >= sizeof key) {
            AW_LOG(AW_LOG_ERR, "value%d: snprintf() failed(ret:%d).", i, n);
            ret = AW_ERR_OTHER;
            break;
        }
        rc = get_str(key, xpath, sizeof xpath);
        if (rc != VTQ_XMLERR_SUCCESS) {
            AW_LOG(AW_LOG_ERR, "value%d: xmllib_get_value(%s) failed(ret:%d).", i, key, rc);
            ret = AW_ERR_GETVALUE;
            break;
        }
        n = snprintf(key, sizeof key, "/root/dbridge/mask/value%d/masktype", i);
        if (n < 0 || static_cast<size_t>(n) >= sizeof key) {
            AW_LOG(AW_LOG_ERR, "value%d: snprintf() failed(ret:%d).", i, n);
            ret = AW_ERR_OTHER;
            break;
        }
        rc = get_int(key, &type);
        if (rc != VTQ_XMLERR_SUCCESS) {
            AW_LOG(AW_LOG_ERR, "value%d: xmllib_get_value(%s) failed(ret:%d).", i, key, rc);
            ret = AW_ERR_GETVALUE;
            break;
        }
        if (type < 0 || type >= count) {
            // No type could receive these values: refuse, as for the server
            // and device types.
            AW_LOG(AW_LOG_ERR, "invalid masktype(xpath:%s, type:%d).", key, type);
            ret = AW_ERR_OTHER;
            break;
        }
        ret = aw_mask_addconf(&tree, xpath, type);
        if (ret != AW_ERR_SUCCESS) AW_LOG(AW_LOG_ERR, "value%d: aw_mask_addconf(%s, %d) failed(ret:%d).", i, xpath, type, ret);
    }
    if (ret == AW_ERR_SUCCESS && tree != nullptr) {
        // The top segments carry the full path from its beginning, so the walk starts with an
        // empty base.
        ret = aw_mask_addchild(types, count, tree, "");
        if (ret != AW_ERR_SUCCESS) AW_LOG(AW_LOG_ERR, "aw_mask_addchild() failed(ret:%d).", ret);
    }
    // The tree is needed only during the load. This is reached after errors as well, which is why
    // the loop uses break instead of return.
    aw_mask_freeconf(tree);
    return ret;
}

// ---- masking -------------------------------------------------------------------------

int aw_mask_srvname(char *buffer, size_t size, int index) {
    // index is the priority of a server, which equals its slot in the server type because build()
    // adds the servers first. Priority 0 gives the number 1, so the token agrees with the order in
    // which the names were added.
    if (buffer == nullptr || size == 0) {
        AW_LOG(AW_LOG_ERR, "invalid argument.");
        return AW_ERR_OTHER;
    }
    if (gContext.maskdata == nullptr) {
        AW_LOG(AW_LOG_ERR, "maskdata is NULL.");
        return AW_ERR_OTHER;
    }
    const AW_MASK_DATA &type = gContext.maskdata[gContext.srvmasktype];
    if (index < 0 || index >= type.value_num) {
        AW_LOG(AW_LOG_ERR, "invalid priority(%d).", index);
        return AW_ERR_OTHER;
    }
    int n = snprintf(buffer, size, "%s%d", type.prefix, index + 1);
    if (n < 0) {
        AW_LOG(AW_LOG_ERR, "snprintf() failed(ret:%d).", n);
        return AW_ERR_OTHER;
    }
    // A cut token could be that of another server, as a 12 would become a 1, so the buffer is
    // emptied and the call fails. size has to include the terminator.
    if (static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        AW_LOG(AW_LOG_ERR, "output buffer overflow.");
        return AW_ERR_NOTENOUGHBUF;
    }
    return AW_ERR_SUCCESS;
}

// Copies text to output and replaces each known value by its token. text need not be terminated,
// since only text_size counts, and zero bytes inside it are copied like others. *written excludes
// the terminator and is set only on success; once copying has begun, a failure leaves output as an
// empty string.
int aw_mask_message(size_t *written, char *output, size_t output_size, const char *text, size_t text_size) {
    if (written == nullptr || output == nullptr || output_size == 0 || text == nullptr || text_size == 0) {
        AW_LOG(AW_LOG_ERR, "invalid argument.");
        return AW_ERR_OTHER;
    }
    if (gContext.maskdata == nullptr) {
        AW_LOG(AW_LOG_ERR, "maskdata is NULL.");
        return AW_ERR_OTHER;
    }
    // Throughout the loop out stays below output_size: both branches check for room for their
    // bytes plus the terminator. So output_size - out can't wrap, and the final zero fits.
    size_t out = 0;
    size_t pos = 0;
    bool may_start = true;  // a whole name may start at pos
    while (pos < text_size) {
        // A value is sought only at the start of a word. With "node1" in slot 0 of a type with
        // prefix "S", the text "xnode1 node1" becomes "xnode1 S1": after the x no search is made
        // until the space has been copied.
        if (may_start) {
            size_t len = 0;
            int t = 0, k = 0;
            if (find_match(text, text_size, pos, &len, &t, &k) != nullptr) {
                char token[AW_MASK_PREFIX_SIZE + 16];
                int n = snprintf(token, sizeof token, "%s%d", gContext.maskdata[t].prefix, k + 1);
                if (n < 0 || static_cast<size_t>(n) >= sizeof token) {
                    AW_LOG(AW_LOG_ERR, "snprintf() failed(ret:%d).", n);
                    output[0] = '\0';
                    return AW_ERR_OTHER;
                }
                // Equality is refused too, because a token that filled the rest exactly would
                // leave no byte for the terminator. The separate return code lets a caller tell a
                // small buffer from other failures.
                if (static_cast<size_t>(n) >= output_size - out) {
                    output[0] = '\0';
                    AW_LOG(AW_LOG_DETAIL, "output buffer overflow.");
                    return AW_ERR_NOTENOUGHBUF;
                }
                memcpy(output + out, token, static_cast<size_t>(n));
                out += static_cast<size_t>(n);
                pos += len;
                // find_match() accepts a value only if the text ends there or the next character
                // is not alphanumeric, so another name may start right behind it.
                may_start = true;
                continue;
            }
        }
        // One byte is needed for the character and one for the terminator.
        if (output_size - out <= 1) {
            output[0] = '\0';
            AW_LOG(AW_LOG_DETAIL, "output buffer overflow.");
            return AW_ERR_NOTENOUGHBUF;
        }
        unsigned char c = static_cast<unsigned char>(text[pos]);
        output[out++] = static_cast<char>(c);
        ++pos;
        // Inside a word the search stays off until a character that is not alphanumeric has been
        // copied.
        may_start = !is_alnum(c);
    }
    output[out] = '\0';
    *written = out;
    return AW_ERR_SUCCESS;
}

// ---- the servers' folders -----------------------------------------------------------------

int aw_mask_srvlogdirs(void) {
    // Renames each server's folder under mergedir to the server's token and writes the token to
    // the hostname file inside. The first failure ends the work, and folders renamed before it
    // keep their new names.
    if (gContext.maskdata == nullptr) {
        AW_LOG(AW_LOG_ERR, "maskdata is NULL.");
        return AW_ERR_OTHER;
    }
    const AW_MASK_DATA &type = gContext.maskdata[gContext.srvmasktype];
    // The loop covers all values of the server type, including those that devices or the policy
    // added to it. Values with no folder of that name are passed over when the rename reports them
    // as not found.
    for (int k = 0; k < type.value_num; ++k) {
        const char *value = type.values[k];
        if (value[0] == '\0') continue;
        char src[AW_PATH_SIZE], dst[AW_PATH_SIZE], token[AW_NAME_SIZE];
        int ret = aw_join_path(src, sizeof src, gContext.mergedir, value, nullptr);
        if (ret != AW_ERR_SUCCESS) {
            AW_LOG(AW_LOG_ERR, "aw_join_path() failed(ret:%d).", ret);
            return ret;
        }
        // Uses the prefix and the slot plus one, as aw_mask_message() does, so that folder names
        // and masked text follow one numbering.
        int n = snprintf(token, sizeof token, "%s%d", type.prefix, k + 1);
        if (n < 0 || static_cast<size_t>(n) >= sizeof token) {
            AW_LOG(AW_LOG_ERR, "snprintf() failed(ret:%d).", n);
            return AW_ERR_OTHER;
        }
        ret = aw_join_path(dst, sizeof dst, gContext.mergedir, token, nullptr);
        if (ret != AW_ERR_SUCCESS) {
            AW_LOG(AW_LOG_ERR, "aw_join_path() failed(ret:%d).", ret);
            return ret;
        }
        struct stat st;
        // lstat() looks at the link itself, so a symbolic link to a directory is refused as well.
        // If lstat() fails, nothing is decided here and the rename below reports the outcome.
        if (lstat(src, &st) == 0 && !S_ISDIR(st.st_mode)) {
            // The folders come from received archives: a link here would
            // have the hostname file written wherever it points.
            AW_LOG(AW_LOG_ERR, "srvlogdir is not a directory(mode:0%o): %s", static_cast<unsigned>(st.st_mode), src);
            return AW_ERR_OTHER;
        }
        ret = aw_mvdir_wrap(src, dst);
        // A server need not have a folder here; the work goes on with the next one.
        if (ret == AW_ERR_NOTFOUND) {
            AW_LOG(AW_LOG_TRACE, "aw_mvdir_wrap() not found, skipped.");
            AW_LOG(AW_LOG_TRACE, "  src: %s", src);
            AW_LOG(AW_LOG_TRACE, "  dst: %s", dst);
            continue;
        }
        if (ret != AW_ERR_SUCCESS) {
            AW_LOG(AW_LOG_ERR, "aw_mvdir_wrap() failed(ret:%d).", ret);
            AW_LOG(AW_LOG_ERR, "  src: %s", src);
            AW_LOG(AW_LOG_ERR, "  dst: %s", dst);
            return ret;
        }
        AW_LOG(AW_LOG_INFO, "srvlogdir renamed:");
        AW_LOG(AW_LOG_INFO, "  src: %s", src);
        AW_LOG(AW_LOG_INFO, "  dst: %s", dst);
        char joined[AW_PATH_SIZE], file[AW_PATH_SIZE];
        ret = aw_join_path(joined, sizeof joined, dst, "hostname", nullptr);
        if (ret != AW_ERR_SUCCESS) {
            AW_LOG(AW_LOG_ERR, "aw_join_path() failed(ret:%d).", ret);
            return ret;
        }
        ret = aw_join_text_extension(file, sizeof file, joined);
        if (ret != AW_ERR_SUCCESS) {
            AW_LOG(AW_LOG_ERR, "aw_join_text_extension() failed(ret:%d).", ret);
            return ret;
        }
        // The line is appended, so text already in the file stays in front of it. Only the token
        // is written, not the server's name.
        ret = append_nofollow(file, token);
        if (ret != AW_ERR_SUCCESS) {
            AW_LOG(AW_LOG_ERR, "aw_append_file() failed(ret:%d).", ret);
            return ret;
        }
        AW_LOG(AW_LOG_INFO, "hostname file created: %s", file);
    }
    return AW_ERR_SUCCESS;
}
