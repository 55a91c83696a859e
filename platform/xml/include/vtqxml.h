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

int xmllib_init(const char *type);
int xmllib_term(void);

int xmllib_load_policy(const char *name);
int xmllib_unload_policy(const char *name);

int xmllib_load_config(void);
int xmllib_unload_config(void);
int xmllib_reload_config(void);

// buf NULL: answers VTQ_XMLERR_NOTENOUGH_SIZE with *size = bytes needed.
// A failed read leaves buf untouched.
int xmllib_get_value(const char *path, int type, void *buf, int *size);
// The value as seen by one server: a per-server value of the object when the
// configuration has one, else the common value.
int xmllib_get_srvsep_value(const char *server, const char *path, int type, void *buf, int *size);
// Child names of a key in VTQ_XML_ENUM_SLOT-byte slots. buf NULL: answers
// VTQ_XMLERR_NOTENOUGH_SIZE with *size = count * slot.
int xmllib_enum_value(const char *path, void *buf, int *size);

int xmllib_get_installpath(char *buf, int size);
// Clock ticks since a fixed point (monotonic), sysconf(_SC_CLK_TCK) per second.
clock_t xmllib_times(struct tms *buf);

// Another configuration file, loaded aside and then made current.
int xmllib_load_pathconfig(const char *file, XMLLIB_HANDLE *handle);
int xmllib_change_config(XMLLIB_HANDLE handle);
int xmllib_unload_pathconfig(XMLLIB_HANDLE handle);

#ifdef __cplusplus
}
#endif
