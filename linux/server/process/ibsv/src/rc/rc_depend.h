// Dependency order of a group's resources: every resource after the
// resources it depends on.
//
// A resource's dependencies are its configured list
// /root/resource/<type>@<name>/depend (resource names; a single empty name:
// none), or, when that is not configured, every other resource of the group
// whose type is named in its type policy's /root/resource/<type>/dependtype
// (words separated by commas and blanks; the type's policy is loaded for the
// read and unloaded again). Names outside the group are ignored with a
// warning. The depth of a resource is 0 without dependencies, else 1 + the
// greatest depth among them; a cycle ends where it meets a resource whose
// depth is being computed (it counts with the depth it holds then). The order
// is ascending depth, equal depths by name in byte order.
//
// Every collection and array belongs to one call; nothing is shared and no
// lock is taken.
#pragma once

#include "rc_api_dat.h"

#define RC_RSC_TEXT_LEN 256

typedef struct _RC_RESOURCE_ITEM {
    char rscname[RC_RSC_TEXT_LEN];
    char typename_[RC_RSC_TEXT_LEN];       // the type word ("typename" is a C++ keyword)
    struct _RC_RESOURCE_ITEM **dependents;  // the items this one depends on; room for count pointers
    int num_dependents;
    int depth;
    int resolved;  // 1 once its depth computation has begun
} RC_RESOURCE_ITEM;

typedef struct _RC_RESOURCE_COLLECTION {
    int count;
    RC_RESOURCE_ITEM *items;  // owns the items and their dependents arrays
} RC_RESOURCE_COLLECTION;

typedef struct _RC_STRING_ARRAY {
    int count;
    char (*str)[RC_RSC_TEXT_LEN];
} RC_STRING_ARRAY;

// Rewrites `num` slots of 256 bytes, each "<type>@<name>", in dependency
// order of group `groupname`: 0, RC_ERROR_XML or RC_ERROR_ALLOC; on failure
// the slots are unchanged.
int rc_sort_resource_by_dependencies(const char *groupname, int num, char *entries);

// Its parts.
// One item per entry (type before the first '@', name after it); an entry
// without '@': RC_ERROR_XML; memory: RC_ERROR_ALLOC.
int rc_init_resource_collection(RC_RESOURCE_COLLECTION *collection, int num, const char *entries);
void rc_free_resource_collection(RC_RESOURCE_COLLECTION *collection);
// The configured dependency names: 0, VTQ_XMLERR_NOTEXIST_PATH when not
// configured, another VTQ_XMLERR_* code on failure (10 for memory).
int rc_get_configured_dependents(const char *resource_type, const char *resource_name, RC_STRING_ARRAY *array);
// The default dependency type words of a type: 0 (possibly none) or the
// configuration library's code (10 for memory).
int rc_get_default_dependents(const char *resource_type, RC_STRING_ARRAY *array);
int rc_compute_depth_of_resource(RC_RESOURCE_ITEM *item);
// qsort comparator of RC_RESOURCE_ITEM: depth, then rscname.
int rc_compare_resource(const void *a, const void *b);
void rc_free_string_array(RC_STRING_ARRAY *array);
