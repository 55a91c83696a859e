// Osm table: records of the object-storage service per group and server.
#include "core.h"

using namespace vtqipc;

namespace {

// Finds the body and the record array afresh inside the table call, so the pointers f gets are
// used within that call and not stored.
template <class F>
int osm(F &&f) {
    return with_table(KIND_OSM, [&](char *base) -> int {
        OsmBody *b = body<OsmBody>(base);
        return f(b, at<OsmEntry>(base, b->off_rec));
    });
}

}  // namespace

extern "C" {

int shmosm_attach(void) { return attach(KIND_OSM); }
int shmosm_detach(void) { return detach(KIND_OSM); }
int shmosm_dump(void *buf, int *len) { return dump(KIND_OSM, buf, len); }

// The first pass looks for the record with the same svid, mid and group; the second takes the
// first free slot. A known key is therefore replaced in place, even in a full table.
int vtqipc_osm_set(const shm_osm_info *info) {
    if (info == nullptr || strnlen(info->grpname, sizeof(info->grpname)) >= sizeof(info->grpname))
        return SHMOSM_ERR_INVALIDPARAM;
    return osm([&](OsmBody *b, OsmEntry *e) -> int {
        OsmEntry *slot = nullptr;
        for (uint32_t i = 0; i < b->capacity && slot == nullptr; ++i)
            if (e[i].used && e[i].info.svid == info->svid && e[i].info.mid == info->mid &&
                name_eq(e[i].info.grpname, info->grpname))
                slot = &e[i];
        for (uint32_t i = 0; i < b->capacity && slot == nullptr; ++i)
            if (!e[i].used) slot = &e[i];
        if (slot == nullptr) return SHMOSM_ERR_NOSPACE;
        // Must come before the assignments: it notes the old record, so a writer killed halfway
        // leaves something to put back.
        keep(*slot);
        slot->info = *info;
        slot->used = 1;
        return 0;
    });
}

int vtqipc_osm_count(int *count) {
    if (count == nullptr) return SHMOSM_ERR_INVALIDPARAM;
    return osm([&](OsmBody *b, OsmEntry *e) -> int {
        int n = 0;
        for (uint32_t i = 0; i < b->capacity; ++i) n += e[i].used ? 1 : 0;
        *count = n;
        return 0;
    });
}

// Index counts used records, not slots: with slots 0 and 2 in use, index 1 is slot 2.
int vtqipc_osm_get(int index, shm_osm_info *info) {
    if (info == nullptr || index < 0) return SHMOSM_ERR_INVALIDPARAM;
    return osm([&](OsmBody *b, OsmEntry *e) -> int {
        int n = 0;
        for (uint32_t i = 0; i < b->capacity; ++i) {
            if (!e[i].used) continue;
            if (n++ == index) {
                *info = e[i].info;
                return 0;
            }
        }
        return SHMOSM_ERR_NOTFOUND;
    });
}

}  // extern "C"
