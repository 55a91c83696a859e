// Configuration library: the cluster configuration and the per-module
// policies (defaults of their keys), read from XML files of the install tree.
//
// Files (see docs/configuration.md):
//   <install>/etc/vtq.conf           the cluster configuration
//   <install>/etc/policy/<name>.xml  policy <name>: defaults of its keys
// Both are <root> documents of nested elements. A key path such as
// /root/server@s1/priority walks child elements by name; a step
// "element@name" selects the child <element name="..."> whose name attribute
// equals the selector literally.
//
// All calls return VTQ_XMLERR_* (0 success). Thread-safe: reads may run on
// many threads while a reload swaps the parsed tree.
//
// Behaviour in detail:
// - Before xmllib_init (and after the last xmllib_term) every call answers
//   NOT_INIT, except xmllib_get_installpath and xmllib_times, which need no
//   start. init and term are counted: each init needs its term, and the last
//   term drops the configuration, every policy and every handle. init, term
//   and init again in one process starts afresh.
// - Files: one that cannot be opened or read (missing, not a regular file,
//   over 64 MiB) gives OTHER; one that is not well-formed XML, carries a
//   DOCTYPE, or whose document element is not <root> gives INVALID_XML.
//   A failed load or reload changes nothing: the trees loaded before stay.
//   xmllib_last_error tells the reason.
// - Key paths: absolute, steps separated by '/', each "elem" or "elem@sel"
//   (split at the first '@', so "resource@fip@fip1" selects name
//   "fip@fip1"). Element names are [A-Za-z0-9_.-]; a selector is matched byte
//   for byte. INVALID_PATH for a path that is NULL, relative, has an empty
//   step, a "." or ".." step or selector, an empty selector, a '*' or a
//   control character in a selector, or more than 64 steps. The library
//   cannot tell a '/' inside a name from path syntax: callers that put
//   outside names into paths check them first (xmllib_check_name).
//   A step "elem@sel" is the first element "elem" whose name attribute is
//   sel; a step "elem" is the first element "elem" without a name
//   attribute, else the first element "elem" at all (named or not), so a
//   type-level key reads the same before or after the named elements.
// - Lookup of a value: the configuration's element at the path; when the
//   configuration has none, the first loaded policy (in load order) that has
//   a default for it. In a policy an element without a name attribute stands
//   for every selector (one with the same name attribute wins). Not found
//   anywhere: NOTEXIST_PATH, or NOT_LOAD when no configuration is loaded.
//   With no configuration and no policy loaded: NOT_LOAD. (Policy defaults
//   are readable without a configuration.)
// - A value is the element's own text, blanks kept. An element with child
//   elements and only blank text is a section, not a value: NOTEXIST_VALUE.
// - A failed read never writes to the caller's buffer.
// - Policies are counted: a second load of a loaded policy only counts (the
//   file is not read again), and it stays until unloaded as often. Unloading
//   a policy that is not loaded: NOT_LOAD. A policy name is 1 to 255 of
//   [A-Za-z0-9_.-] and does not begin with '.', else INVALID_PATH; so a name
//   never reaches a file outside etc/policy.
// - The configuration is counted the same way: xmllib_load_config while one
//   is loaded only counts (use xmllib_reload_config to read the file again).
#pragma once

#include <sys/times.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VTQ_XMLERR_SUCCESS = 0,
    VTQ_XMLERR_NOT_INIT = 1,
    VTQ_XMLERR_NOT_LOAD = 2,
    VTQ_XMLERR_NOTENOUGH_SIZE = 3,
    VTQ_XMLERR_NOTEXIST_PATH = 4,
    VTQ_XMLERR_NOTEXIST_VALUE = 5,
    VTQ_XMLERR_INVALID_PATH = 6,
    VTQ_XMLERR_INVALID_XML = 7,
    VTQ_XMLERR_INVALID_HANDLE = 8,
    VTQ_XMLERR_INVALID_CONTENTS = 9,
    VTQ_XMLERR_OTHER = 10,
};

// Value types of xmllib_get_value.
enum {
    VTQ_XMLTYPE_STRING = 0,  // NUL-terminated text; size = buffer bytes
    VTQ_XMLTYPE_INT = 1,     // size 4: int32, size 8: int64
};

// Width of one name slot of xmllib_enum_value.
#define VTQ_XML_ENUM_SLOT 256

typedef void *XMLLIB_HANDLE;

// type: the module word (kept for information; NULL is accepted).
int xmllib_init(const char *type);
// NOT_INIT when not started.
int xmllib_term(void);

// Loads <install>/etc/policy/<name>.xml (counted, see above).
int xmllib_load_policy(const char *name);
int xmllib_unload_policy(const char *name);

// Loads <install>/etc/vtq.conf (counted). unload: NOT_LOAD when none is
// loaded. reload: reads the current configuration's file again (the file of
// xmllib_change_config when one was made current) and swaps the tree
// atomically; NOT_LOAD when none is loaded; on failure the old tree stays.
// A file that still holds the very bytes of the loaded tree is not parsed
// again (the tree stays as it is). A file whose last change lies at least
// two seconds before the previous reload's look at it, and which a stat
// still finds the same (device, inode, size, modification and change time
// to the nanosecond), is not even read: one stat. A younger file is read
// and compared every time, so a rewrite within one tick of the file
// system's clock is never missed. (This assumes the file system's clock is
// the machine's, as for a local file.)
int xmllib_load_config(void);
int xmllib_unload_config(void);
int xmllib_reload_config(void);

// A number that changes whenever what the reading calls see changes: a
// load, unload or change of the configuration or of a policy, and a reload
// that found new bytes. Values worked out from the trees may be kept under
// the number read before working them out, as long as it still holds after.
unsigned long xmllib_config_serial(void);

// type VTQ_XMLTYPE_STRING: *size is the buffer's bytes; a value of up to
// *size - 1 characters fits. It does not fit (or buf is NULL, a size
// query): NOTENOUGH_SIZE with *size = bytes needed. On success *size is left
// as it was.
// type VTQ_XMLTYPE_INT: *size 4 (int32) or 8 (int64), host order. The text
// is decimal with an optional sign, or 0x/0X hex read as an unsigned bit
// pattern (size 4 takes up to 0xFFFFFFFF), blanks around allowed. Not a
// number: INVALID_CONTENTS. buf NULL, a size other than 4 and 8, or a value
// beyond int32 with size 4: NOTENOUGH_SIZE with *size = 4 or 8 (the width
// the value needs).
// Other type, or size NULL: OTHER. A failed read leaves buf untouched.
int xmllib_get_value(const char *path, int type, void *buf, int *size);
// The value as seen by one server: the configuration's element at the path
// with server@<server> inserted after its first element@name step (the
// object: /root/monitor/ipw@m1/parameters/list@e1/ip is looked up at
// /root/monitor/ipw@m1/server@<server>/parameters/list@e1/ip), when the
// configuration has one; else what xmllib_get_value answers. A path without
// a selector step has no per-server form. server: a literal name (NULL, empty,
// "." "..", or holding '/', '*' or control characters: INVALID_PATH).
int xmllib_get_srvsep_value(const char *server, const char *path, int type, void *buf, int *size);
// Child names of a key in VTQ_XML_ENUM_SLOT-byte slots: the name attributes of
// the elements named by the path's last step (which takes no selector, else
// INVALID_PATH), below the element of the steps before, in document order,
// each NUL-padded in its slot. From the configuration when it has such
// elements (elements without a name attribute are left out, so the list may
// be empty: size 0); else from the first loaded policy that has named ones.
// None: NOTEXIST_PATH (NOT_LOAD without a configuration). A name of 256 bytes
// or more: INVALID_CONTENTS. buf NULL or *size below count * slot:
// NOTENOUGH_SIZE with *size = count * slot. Success: *size = count * slot.
int xmllib_enum_value(const char *path, void *buf, int *size);
// Whether xmllib_enum_value(path) would list `name`, found by a direct lookup
// instead of a listing (the same source: the configuration when it has
// elements of that name, else the first loaded policy with named ones).
// SUCCESS: listed. NOTEXIST_VALUE: the list exists without it. Otherwise what
// xmllib_enum_value answers for the list (NOTEXIST_PATH, NOT_LOAD,
// INVALID_PATH, INVALID_CONTENTS, NOT_INIT). name NULL: OTHER.
int xmllib_find_name(const char *path, const char *name);

// The install directory (vtq_get_installdir). Too small: NOTENOUGH_SIZE;
// not found or bad arguments: OTHER. Works without xmllib_init.
int xmllib_get_installpath(char *buf, int size);
// Clock ticks since a fixed point (monotonic), sysconf(_SC_CLK_TCK) per second.
// The same in every process of the machine (the monotonic clock's origin).
// buf, when given, is filled like times() does. -1 on failure.
// Works without xmllib_init.
clock_t xmllib_times(struct tms *buf);

// Another configuration file, loaded aside and then made current.
// load_pathconfig: parses the file into a new handle (OTHER / INVALID_XML as
// for every file; OTHER for NULL arguments). change_config: that tree becomes
// the current configuration (counted as loaded once when none was), and
// reload re-reads that file. unload_pathconfig: drops the handle; a tree made
// current stays current. An unknown or dropped handle: INVALID_HANDLE.
int xmllib_load_pathconfig(const char *file, XMLLIB_HANDLE *handle);
int xmllib_change_config(XMLLIB_HANDLE handle);
int xmllib_unload_pathconfig(XMLLIB_HANDLE handle);

// 0 when name may be put into a key path as a selector ("server@<name>"):
// not NULL or empty, not "." or "..", no '/', '*' or control character.
// Else INVALID_PATH.
int xmllib_check_name(const char *name);

// The reason of the last failed file load on the calling thread (file, line
// and parser message), for logs. NOTENOUGH_SIZE when it does not fit.
int xmllib_last_error(char *buf, int size);

#ifdef __cplusplus
}
#endif
