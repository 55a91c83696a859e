// Registry library: small typed values that the cluster's services keep
// between runs, and the recorded start/stop/event times of the server, its
// groups, resources and monitors.
//
// Storage (see docs/registry.md), below the registry folder
// R = <install>/<value of /root/reg/dir> (policy "reg", default "work/reg"):
//   R/value/<type>/common/<regname>              a value without resource
//   R/value/<type>/resource/<rsc>/<regname>      a value of one resource
//   R/server|group|resource|monitor/<object>/<file>   a recorded time
//   R/.lock                                      lock file of locked writers
//   R/.tmp/                                      temporary files of writers
// One file per value, replaced atomically (temporary file in R/.tmp +
// rename), so a reader sees the old or the new value, never a mix. A value file holds a
// kind byte ('i' or 't') and then a 4-byte int in host order or the text
// without its NUL. A time file holds the time text and a line end.
//
// Kinds: REG_KIND_INT (1) is a 4-byte int (size at least 4); any other kind is
// text (size = buffer bytes, the NUL included).
//
// Names from callers (type, section, resource, registry name, item, object,
// time file name) must be plain words: not empty, at most REG_NAME_MAX bytes,
// no '/', no control character, not starting with '.' (so neither "." nor
// ".."). Anything else answers REG_ERR_INVALID_NAME and touches no file.
//
// Every call is thread-safe and answers REG_SUCCESS (0) or a REG_ERR_* code;
// every call but reg_init answers REG_ERR_NOT_INIT until reg_init succeeded.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
    REG_SUCCESS = 0,
    REG_ERR_NOT_INIT = 1,         // reg_init not called (or already ended)
    REG_ERR_XML_INIT = 2,         // the configuration library could not be started
    REG_ERR_LOAD_CONFIG = 3,      // install directory or cluster configuration unusable
    REG_ERR_LOAD_POLICY = 4,      // policy "reg" or /root/reg/dir unusable
    REG_ERR_PARAM = 5,            // NULL buffer, size out of range, bad init name
    REG_ERR_MKDIR = 6,            // a registry folder could not be created
    REG_ERR_NOT_DIR = 7,          // a registry folder path is taken by something else
    REG_ERR_OPEN = 8,             // a registry file could not be opened or created
    REG_ERR_READ = 9,             // a registry file could not be read
    REG_ERR_WRITE = 10,           // a registry file could not be written
    REG_ERR_NOTENOUGH_SIZE = 11,  // the caller's buffer is too small (it stays untouched)
    REG_ERR_INVALID_NAME = 12,    // a name is not a plain word, or an unknown time kind
    REG_ERR_OTHER = 13,           // out of memory or another failure inside the library
    REG_ERR_NOT_EXIST = 20,       // no such value
    REG_ERR_LOCK = 21,            // the lock file could not be opened or locked
    REG_ERR_RENAME = 22,          // the new value could not replace the old one
    REG_ERR_DELETE = 23,          // a value or folder could not be removed
    REG_ERR_BROKEN = 24,          // the stored value has another kind or a bad form
};

#define REG_KIND_INT 1
#define REG_KIND_STRING 2
#define REG_NAME_MAX 255
// Largest text value (size of a text buffer of reg_set_value / reg_set).
#define REG_VALUE_MAX 65536
// Size of the time text buffer of reg_get_localtime, NUL included.
#define REG_TIME_LEN 64

// Starts the registry for the caller `name` (a program name, not empty). Reads
// /root/reg/dir (etc/vtq.conf when it exists, else the default of policy
// "reg"), starting the configuration library for that read and ending it
// again (its starts and loads are counted, so a caller's own stay as they
// were), and creates R and R/{value,server,group,resource,monitor,.tmp}.
// May be called several times; each call needs its reg_term.
int reg_init(const char *name);
// Ends one reg_init of `name`; REG_ERR_NOT_INIT when there is none.
int reg_term(const char *name);

// Reads a value: kind 1 into an int (size >= 4), other kinds as NUL-terminated
// text into buf (size >= stored length + 1). rsc NULL or "" = no resource.
// Missing: REG_ERR_NOT_EXIST. Stored with the other kind: REG_ERR_BROKEN.
int reg_get_value(const char *type, const char *rsc, const char *regname, int kind, int size, void *buf);
// Writes a value: kind 1 from an int (size >= 4), other kinds the text of
// value up to its first NUL within size. rsc NULL or "" = no resource.
// flag not 0: taken under the registry lock (see reg_set). flag 0: the write
// does not wait for the lock, unless deletes took its folder away a few
// times in a row: then it takes the lock for its last attempts, so that it
// cannot be starved by deletes.
int reg_set_value(const char *type, const char *rsc, const char *regname, int kind, int size, const void *value,
                  int flag);
// Deletes values of a type. rsc and regname NULL (or "") widen the delete:
//   (type, rsc, reg)    that one value of the resource
//   (type, NULL, reg)   reg without resource and reg of every resource
//   (type, rsc, NULL)   every value of the resource
//   (type, NULL, NULL)  every value of the type
// Deleting what is not there answers REG_SUCCESS. Takes the registry lock.
int reg_delete(const char *type, const char *rsc, const char *regname);

// A value of `section` without resource, named `item`: the same store as
// reg_set_value(section, NULL, item, ...). lockflag not 0: the write holds the
// exclusive lock on R/.lock, so locked writers and deletes run one at a time.
int reg_set(const char *section, const char *item, int kind, int size, const void *value, int lockflag);
int reg_get(const char *section, const char *item, int kind, int size, void *value);

// The recorded time text of an object: kind "server", "group", "resource" or
// "monitor", the object's name and the time file name (from
// /root/reg/<kind>/<x>_t/file). Copies the first line of
// R/<kind>/<object>/<file> into timebuf (REG_TIME_LEN bytes). A time that was
// never recorded (or was cleared) answers REG_SUCCESS with an empty text.
// A recorded text of REG_TIME_LEN bytes or more: REG_ERR_BROKEN.
int reg_get_localtime(const char *kind, const char *name, const char *file, char timebuf[REG_TIME_LEN]);

// Records a time text (the services that record times, and the lab). text NULL
// records the local time now as "YYYY/MM/DD hh:mm:ss.mmm (TZ)". The text must
// be shorter than REG_TIME_LEN and hold no line end (else REG_ERR_PARAM).
int vtqreg_set_localtime(const char *kind, const char *name, const char *file, const char *text);

// The registry folder R in buf (REG_ERR_NOTENOUGH_SIZE when it does not fit).
int vtqreg_get_dir(char *buf, int size);

#ifdef __cplusplus
}
#endif
