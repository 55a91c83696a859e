// Log bridge: the mask dictionary and the masking of texts and folders.
//
// The dictionary (gContext.maskdata, gContext.masknum types) is built once at
// start-up from the configuration by aw_mask_init and read afterwards by the
// collect thread alone. Each type has a prefix and values in insertion order;
// the value in slot k (from 1) is replaced by the token "<prefix><k>". A value
// occurs once per type (added again, it keeps its first number). The server
// names are the first values of the type /root/dbridge/mask/srvmasktype, in
// server-index order: server i has the token number i + 1.
//
// Configuration read by aw_mask_init (all required):
//   /root/dbridge/mask/masktypenum          number of types
//   /root/dbridge/mask/masktype<n>          prefix of type n (at most 31
//                                           characters; a longer one is
//                                           refused with 6)
//   /root/dbridge/mask/srvmasktype          type of the server names
//   /root/dbridge/mask/devmasktype          type of the device information
//   /root/server@<s>/device                 each server's device ids; ids
//                                           0-99 "lan", 100-199 "public",
//                                           400-499 "mdc", 500-599 "klan"
//                                           (device@<id>/type must say so),
//                                           20000-20099 any type; their
//                                           device@<id>/info is a value
//   /root/dbridge/mask/valnum               number of policy entries
//   /root/dbridge/mask/value<i>/xpath       a configuration path; "@" marks
//                                           an enumeration point, e.g.
//                                           /root/group@/resource@/parameters/ip
//   /root/dbridge/mask/value<i>/masktype    type of what that path finds
//                                           (outside 0..types-1: 999)
//
// Masking a text (aw_mask_message): at every place where a whole name can
// start - the text's start, right after a replacement, and after any byte
// that is not an ASCII letter or digit - the values of all types are tried;
// a value matches when its bytes equal the text there and the byte after them
// is not a letter or digit (the text's end counts as such). The longest
// matching value wins, so "srv" never leaves the "-1" of "srv-1" in clear;
// of equally long ones the lower type index, then the lower slot. Matching
// is case-sensitive; empty values never match.
#pragma once

#include <stddef.h>

#include "aw_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AW_MASK_PREFIX_SIZE 32
#define AW_MASK_VALUE_SIZE 256
#define AW_MASK_GROW 16

typedef struct _AW_MASK_DATA {
    char prefix[AW_MASK_PREFIX_SIZE];
    char (*values)[AW_MASK_VALUE_SIZE];  // value_cap slots
    int value_num;
    int value_cap;
} AW_MASK_DATA;

// Node of the path tree built from the policy list (only during the build).
typedef struct _AW_MASK_CONF {
    int masktype;      // type that receives the values found at this node
    int xpath_size;    // bytes of the segment
    char *xpath_ptr;   // the segment (owned by the node)
    struct _AW_MASK_CONF *next;   // next sibling
    struct _AW_MASK_CONF *child;  // first node of the segments continuing this one
} _AW_MASK_CONF;

// Builds the dictionary and stores it in gContext (replacing one there).
// 0, or 6 / 13 / 14 / 999 as the build's failing step answers; the partly
// built dictionary is freed.
int aw_mask_init(void);
// Frees the dictionary and clears gContext.maskdata / masknum.
int aw_mask_term(void);
// Adds one value to one type: 999 for NULL arguments or a value of 256
// characters or more, 13 when memory is short; a duplicate gives 0.
int aw_mask_addentry(AW_MASK_DATA *type, const char *value);
int aw_mask_loadpolicy(AW_MASK_DATA *types, int count);
int aw_mask_addconf(_AW_MASK_CONF **list, const char *path, int type);
void aw_mask_freeconf(_AW_MASK_CONF *tree);
int aw_mask_addchild(AW_MASK_DATA *types, int count, _AW_MASK_CONF *siblings, const char *base);
// The token of server `index` into buffer. 0; 15 when it does not fit; 999
// for a NULL buffer, size 0, no dictionary or an index outside the server
// type's values.
int aw_mask_srvname(char *buffer, size_t size, int index);
// Masks text (size bytes) into output and ends it with a NUL; *written gets
// the bytes written without the NUL. 0; 15 when the result with its NUL does
// not fit (output then holds no valid text); 999 for a NULL or zero argument
// or no dictionary.
int aw_mask_message(size_t *written, char *output, size_t output_size, const char *text, size_t text_size);
// Renames each server's folder in the merge directory to its token and
// writes the token into a file "hostname" in it. A missing folder is
// skipped. 0, or the failing step's result.
int aw_mask_srvlogdirs(void);

#ifdef __cplusplus
}
#endif
