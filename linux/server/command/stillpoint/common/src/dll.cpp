/*
 * Fills a table of function pointers from a loaded library, stopping at the first symbol that does
 * not resolve.
 */
#include <dlfcn.h>

#include "dbstill.h"

int dll_resolve(void *lib, const DLLFUNC *table, const char **err, void (*ok)(const char *name)) {
    for (int i = 0; table[i].name && table[i].name[0]; ++i) {
        // Clears any older error, so the text read after dlsym is its own.
        dlerror();
        void *p = dlsym(lib, table[i].name);
        const char *e = dlerror();
        if (!p || e) {
            if (err) *err = e ? e : "symbol is NULL";
            return i;
        }
        *table[i].func = p;
        if (ok) ok(table[i].name);
    }
    return -1;
}
