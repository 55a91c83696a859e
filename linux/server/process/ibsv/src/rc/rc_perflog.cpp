// Performance logs of the groups and of every resource type.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rc_ctl.h"
#include "rc_gmint.h"
#include "rc_trace.h"
#include "vtqlog.h"

// Keeps one performance log handle for groups and one for each configured resource type in a
// single table. rc_perflog_init opens the handles, rc_perflog_write finds the one for a type by
// name and ends a measurement on it, and rc_perflog_term closes them and frees the table. Init
// must come before any write, and as the global is used without a lock, neither init nor term may
// overlap a write.
PERFLOG_INFO *g_perfloginfo = nullptr;

namespace {

#define PL_TRACE(label, level, ...) rc_trace((level), 0, RC_FILE, __LINE__, (label), __VA_ARGS__)

}  // namespace

int rc_perflog_init(void) {
    const char *label = "rc_perflog_init";
    std::vector<std::string> types;
    switch (gmint::list_names(label, "/root/resource/types", types)) {
    case gmint::ListResult::none:
        return 0;
    case gmint::ListResult::xml:
        return RC_ERROR_XML;
    case gmint::ListResult::alloc:
        return RC_ERROR_ALLOC;
    case gmint::ListResult::ok:
        break;
    }
    // Reached only after the types were read, so a read error or a missing types key leaves an
    // existing table open and in use.
    if (g_perfloginfo != nullptr) rc_perflog_term();
    // One more than the types, for the group entry at index 0: 3 types give 4 entries, and entry i
    // takes types[i - 1].
    const int num = static_cast<int>(types.size()) + 1;
    const size_t bytes = sizeof(PERFLOG_INFO) + static_cast<size_t>(num) * sizeof(PERFLOG_ENTRY);
    auto *info = static_cast<PERFLOG_INFO *>(std::calloc(1, bytes));
    if (info == nullptr) {
        PL_TRACE(label, 1, "calloc(%d) failed(%d).", static_cast<int>(bytes), errno);
        return RC_ERROR_ALLOC;
    }
    info->typenum = num;
    for (int i = 0; i < num; ++i) {
        PERFLOG_ENTRY &e = info->list[i];
        const char *type = i == 0 ? "group" : types[static_cast<size_t>(i - 1)].c_str();
        const int kind = i == 0 ? LOG_PERF_KIND_GROUP : LOG_PERF_KIND_RESOURCE;
        std::snprintf(e.type, sizeof e.type, "%.*s", static_cast<int>(sizeof e.type - 1), type);
        int ret = log_util_perf_init(&e.handle, e.type, kind);
        if (ret != 0) {
            // A log that cannot be opened does not fail the init; the null handle makes writes for
            // that type return RC_ERROR_PARAM and makes the term function skip it.
            e.handle = nullptr;
            PL_TRACE(label, 1, "log_util_perf_init() failed. (ret=%d type=%s)", ret, e.type);
        }
    }
    g_perfloginfo = info;
    return 0;
}

int rc_perflog_write(const char *name, const char *type, const char *instruction, const char *result_text,
                     log_perf_info *start, int result) {
    const char *label = "rc_perflog_write";
    const PERFLOG_ENTRY *entry = nullptr;
    // A null type or a missing table skips the loop, so both end in the not-found error below.
    for (int i = 0; g_perfloginfo != nullptr && type != nullptr && i < g_perfloginfo->typenum; ++i)
        if (std::strcmp(g_perfloginfo->list[i].type, type) == 0) entry = &g_perfloginfo->list[i];
    if (entry == nullptr) {
        PL_TRACE(label, 1, "rc_perflog_write() failed. type(%s) is not found.", type != nullptr ? type : "");
        return RC_ERROR_PARAM;
    }
    if (entry->handle == nullptr) return RC_ERROR_PARAM;
    int ret = log_util_perf_end(entry->handle, start, name, instruction, result_text, result, 0, nullptr);
    if (ret != 0) {
        // a line that was not written is not reported as written
        PL_TRACE(label, 1, "log_util_perf_end() failed. (ret=%d type=%s)", ret, entry->type);
        return RC_ERROR_OTHER;
    }
    return 0;
}

// The handles are closed before the block that holds them is freed, and the nulled pointer turns a
// repeated call into a mere trace.
void rc_perflog_term(void) {
    if (g_perfloginfo == nullptr) {
        PL_TRACE("rc_perflog_term", 8, "g_perfloginfo is not allocated.");
        return;
    }
    for (int i = 0; i < g_perfloginfo->typenum; ++i)
        if (g_perfloginfo->list[i].handle != nullptr) log_util_perf_term(g_perfloginfo->list[i].handle);
    std::free(g_perfloginfo);
    g_perfloginfo = nullptr;
}
