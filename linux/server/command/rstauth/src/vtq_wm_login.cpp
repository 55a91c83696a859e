// Local-account login check (see vtq_wm_login.h).
#include "vtq_wm_login.h"

#include <crypt.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "vtqlog.h"

// Checks a user name and password against the host's account databases and, on request, collects
// the user's group names. The login path goes from the password database to the shadow entry,
// hashes the password with the stored hash as setting, compares, and tests expiry before it turns
// to groups. Lookup results live in C library static storage, so anything needed past the next
// lookup is copied first. The Base64 decoder stands apart and shares no state with the login path.
#define WM_LOG(h, level, ...) login_log((h), (level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr long kSecondsPerDay = 24L * 60 * 60;

// The RFC 4648 standard alphabet: 6-bit value of each byte, '=' 0, -1 for
// every byte outside it.
struct Base64Table {
    signed char v[256];
    constexpr Base64Table() : v() {
        // Every slot starts at -1, so a byte that no later line assigns is rejected by the
        // decoder's sign test.
        for (int i = 0; i < 256; ++i) v[i] = -1;
        for (int i = 0; i < 26; ++i) {
            v[static_cast<unsigned char>('A' + i)] = static_cast<signed char>(i);
            v[static_cast<unsigned char>('a' + i)] = static_cast<signed char>(26 + i);
        }
        for (int i = 0; i < 10; ++i) v[static_cast<unsigned char>('0' + i)] = static_cast<signed char>(52 + i);
        v[static_cast<unsigned char>('+')] = 62;
        v[static_cast<unsigned char>('/')] = 63;
        v[static_cast<unsigned char>('=')] = 0;
    }
};
constexpr Base64Table kBase64;

// Equality of two hashes in time that does not depend on where they differ.
bool same_hash(const char *a, const char *b) {
    size_t la = std::strlen(a), lb = std::strlen(b);
    // A length difference is recorded up front because the loop covers only the shorter string;
    // without it a hash that is a prefix of the other would compare equal.
    unsigned char diff = la == lb ? 0 : 1;
    size_t n = la < lb ? la : lb;
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Whether a shadow password field can match any password at all.
bool usable_hash(const char *h) {
    if (h == nullptr || h[0] == '\0') return false;
    if (h[0] == '!' || h[0] == '*') return false;  // locked, or no password ("*", "*LK*", ...)
    if (std::strcmp(h, "LK") == 0) return false;
    return true;
}

// The account states a console login refuses, checked after the password
// matched: 0 may log in, else the reason logged and 2.
int account_state(void *hlog, const struct spwd *sp) {
    // Whole days since 1970 in UTC, the unit the shadow date fields use.
    long today = static_cast<long>(std::time(nullptr) / kSecondsPerDay);
    // An unset field reads as -1 and is skipped, as is 0. The expiry day itself is already
    // refused: with expire 20000, day 19999 passes and day 20000 does not.
    if (sp->sp_expire > 0 && today >= sp->sp_expire) {
        WM_LOG(hlog, LOG_LEVEL_WARN, "account expired. (expire=%ld today=%ld)", sp->sp_expire, today);
        return 2;
    }
    if (sp->sp_lstchg == 0) {
        WM_LOG(hlog, LOG_LEVEL_WARN, "password must be changed. (lastchg=0)");
        return 2;
    }
    // Negative values mean the field is unset, so the password has no age limit. With a last
    // change on day 20000 and a maximum of 5, until is 20005: day 20004 still passes, day 20005 is
    // refused.
    if (sp->sp_lstchg > 0 && sp->sp_max >= 0) {
        long long until = static_cast<long long>(sp->sp_lstchg) + sp->sp_max;
        if (today >= until) {
            WM_LOG(hlog, LOG_LEVEL_WARN, "password expired. (lastchg=%ld max=%ld today=%ld)", sp->sp_lstchg,
                   sp->sp_max, today);
            return 2;
        }
    }
    return 0;
}

}  // namespace

extern "C" {

// Formats into a fixed buffer, where vsnprintf cuts overlong text and still terminates it. The
// result is passed on as an argument of "%s", so a percent sign in a name is not read as a format
// again.
void login_log(void *hlog, int level, const char *file, int line, const char *func, const char *fmt, ...) {
    if (hlog == nullptr || fmt == nullptr) return;
    char text[VTQ_WM_LOG_TEXT_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    log_write(hlog, level, 0, file, line, func, "%s", text);
}

// Meaningful only if the caller set errno to 0 before the lookup, otherwise an older error shows
// through. The fallback 2 keeps a failed lookup from ever returning 0, which means success.
int get_errorcode(void) { return errno != 0 ? errno : 2; }

// Frees the array as well as its strings; num must count only the entries that were filled.
void free_strings(char **strs, int num) {
    if (strs == nullptr) return;
    for (int i = 0; i < num; ++i) std::free(strs[i]);
    std::free(strs);
}

void vtq_wm_free_grouplist(void *hlog, VTQ_WM_GROUPLIST *list) {
    WM_LOG(hlog, LOG_LEVEL_INFO, "start.");
    if (list != nullptr) {
        // The list structure itself stays with the caller. Resetting its fields afterwards makes a
        // second call on the same list harmless.
        free_strings(list->groups, list->num);
        list->groups = nullptr;
        list->num = 0;
    }
    WM_LOG(hlog, LOG_LEVEL_INFO, "end. ret=%d", 0);
}

// Sizes the id array with one getgrouplist call, fills it with a second, then turns ids into owned
// name copies. The list is filled only at the end, so every failure leaves it empty.
int get_grouplist(void *hlog, const char *user, VTQ_WM_GROUPLIST *list) {
    WM_LOG(hlog, LOG_LEVEL_INFO, "start.");
    int ret = -1;
    if (user == nullptr || list == nullptr) {
        WM_LOG(hlog, LOG_LEVEL_ERR, "invalid parameter.");
        WM_LOG(hlog, LOG_LEVEL_INFO, "end. ret=%d", ret);
        return ret;
    }
    list->num = 0;
    list->groups = nullptr;

    errno = 0;
    struct passwd *pw = getpwnam(user);
    if (pw == nullptr) {
        WM_LOG(hlog, LOG_LEVEL_ERR, "%s() failed. retcode=%d", "getpwnam", errno);
        WM_LOG(hlog, LOG_LEVEL_INFO, "end. ret=%d", ret);
        return ret;
    }
    // Copied out because a later password lookup may overwrite the static record behind pw.
    gid_t primary = pw->pw_gid;

    int count = 0;
    // With room for 0 ids the call stores only the number needed in count; its return value says
    // nothing useful here.
    getgrouplist(user, primary, nullptr, &count);
    if (count <= 0) {
        WM_LOG(hlog, LOG_LEVEL_INFO, "end. ret=%d", 0);
        return 0;
    }
    std::vector<gid_t> gids;
    // An allocation exception must not leave a function with C linkage, so it becomes the ordinary
    // -1 result.
    try {
        gids.resize(static_cast<size_t>(count));
    } catch (...) {
        WM_LOG(hlog, LOG_LEVEL_ERR, "malloc(gids) failed.");
        WM_LOG(hlog, LOG_LEVEL_INFO, "end. ret=%d", ret);
        return ret;
    }
    // -1 means the ids no longer fit, for instance when a group was added since the count was
    // taken.
    if (getgrouplist(user, primary, gids.data(), &count) == -1) {
        WM_LOG(hlog, LOG_LEVEL_ERR, "%s() failed. retcode=%d", "getgrouplist", -1);
        WM_LOG(hlog, LOG_LEVEL_INFO, "end. ret=%d", ret);
        return ret;
    }
    if (count <= 0) {
        WM_LOG(hlog, LOG_LEVEL_INFO, "end. ret=%d", 0);
        return 0;
    }
    char **names = static_cast<char **>(std::calloc(static_cast<size_t>(count), sizeof(char *)));
    if (names == nullptr) {
        WM_LOG(hlog, LOG_LEVEL_ERR, "malloc(groups) failed.");
        WM_LOG(hlog, LOG_LEVEL_INFO, "end. ret=%d", ret);
        return ret;
    }
    int num = 0;
    for (int i = 0; i < count; ++i) {
        struct group *gr = getgrgid(gids[static_cast<size_t>(i)]);
        if (gr == nullptr || gr->gr_name == nullptr) continue;  // an id without a group is skipped
        // getgrgid may reuse its storage on the next pass, so the name has to be duplicated.
        // Skipped ids leave no gaps, since num advances only on a stored copy.
        char *copy = strdup(gr->gr_name);
        if (copy == nullptr) {
            WM_LOG(hlog, LOG_LEVEL_ERR, "strdup(groupname) failed.");
            free_strings(names, num);
            WM_LOG(hlog, LOG_LEVEL_INFO, "end. ret=%d", ret);
            return ret;
        }
        names[num++] = copy;
    }
    // No resolvable group is still success, with num 0 and groups NULL.
    if (num == 0) {
        std::free(names);
    } else {
        list->num = num;
        list->groups = names;
        WM_LOG(hlog, LOG_LEVEL_INFO, "groupnum=%d", num);
        for (int i = 0; i < num; ++i) WM_LOG(hlog, LOG_LEVEL_DETAIL, "group[%d]=%s", i, names[i]);
    }
    ret = 0;
    WM_LOG(hlog, LOG_LEVEL_INFO, "end. ret=%d", ret);
    return ret;
}

// Each check returns through done at the first refusal, so later steps run only for an account
// that passed the earlier ones.
int vtq_wm_login_user_grouplist(void *hlog, const char *user, const char *password, const char *domain,
                                VTQ_WM_GROUPLIST *list) {
    (void)domain;
    WM_LOG(hlog, LOG_LEVEL_INFO, "start.");
    int ret = -1;
    if (list != nullptr) {
        list->num = 0;
        list->groups = nullptr;
    }
    if (user == nullptr || password == nullptr) {
        WM_LOG(hlog, LOG_LEVEL_ERR, "invalid parameter.");
        WM_LOG(hlog, LOG_LEVEL_INFO, "end. ret=%d", ret);
        return ret;
    }
    WM_LOG(hlog, LOG_LEVEL_TRACE, "username=%c***, password=***", user[0] != '\0' ? user[0] : ' ');

    auto done = [&](int r) {
        WM_LOG(hlog, LOG_LEVEL_INFO, "end. ret=%d", r);
        return r;
    };

    errno = 0;
    struct passwd *pw = getpwnam(user);
    if (pw == nullptr) {
        // Taken before the log call, which could change errno.
        ret = get_errorcode();
        WM_LOG(hlog, LOG_LEVEL_WARN, "%s() failed. retcode=%d", "getpwnam", errno);
        return done(ret);
    }
    // From here on 2 is the standing answer for a refusal; only the shadow lookup failure and the
    // final success path replace it.
    ret = 2;
    // The usual "x" passes this test and leaves the decision to the shadow entry.
    if (pw->pw_passwd == nullptr || pw->pw_passwd[0] == '\0' || std::strcmp(pw->pw_passwd, "*") == 0) {
        WM_LOG(hlog, LOG_LEVEL_WARN, "no usable password.");
        return done(ret);
    }

    errno = 0;
    struct spwd *sp = getspnam(user);
    if (sp == nullptr) {
        ret = get_errorcode();
        WM_LOG(hlog, LOG_LEVEL_WARN, "%s() failed. retcode=%d", "getspnam", errno);
        return done(ret);
    }
    if (!usable_hash(sp->sp_pwdp)) {
        WM_LOG(hlog, LOG_LEVEL_WARN, "no usable password.");
        return done(ret);
    }

    // crypt_r with its state on the heap: the same libxcrypt hash as crypt,
    // without the library's static buffer.
    std::unique_ptr<struct crypt_data, decltype(&std::free)> cd(
        static_cast<struct crypt_data *>(std::calloc(1, sizeof(struct crypt_data))), &std::free);
    if (!cd) {
        WM_LOG(hlog, LOG_LEVEL_ERR, "%s() failed. retcode=%d", "crypt", ENOMEM);
        return done(ret);
    }
    errno = 0;
    // The full stored hash serves as the setting: crypt_r reads the method, cost and salt from its
    // front. The result points into cd, which must therefore outlive the comparison.
    const char *hash = crypt_r(password, sp->sp_pwdp, cd.get());
    // libxcrypt may report failure with a string starting with '*' instead of NULL.
    if (hash == nullptr || hash[0] == '*') {
        WM_LOG(hlog, LOG_LEVEL_ERR, "%s() failed. retcode=%d", "crypt", errno);
        return done(ret);
    }
    if (!same_hash(hash, sp->sp_pwdp)) {
        WM_LOG(hlog, LOG_LEVEL_WARN, "password mismatch.");
        return done(ret);
    }
    if (account_state(hlog, sp) != 0) return done(ret);

    ret = 0;
    // A right password still yields -1 when the groups cannot be read, so a caller that asked for
    // them never takes an empty list for a complete one.
    if (list != nullptr && get_grouplist(hlog, user, list) != 0) ret = -1;
    return done(ret);
}

int vtq_wm_login_user(void *hlog, const char *user, const char *password, const char *domain) {
    return vtq_wm_login_user_grouplist(hlog, user, password, domain, nullptr);
}

int vtq_wm_base64_decode(const char *text, char *out, int outsize) {
    if (text == nullptr || out == nullptr || outsize <= 0) return -1;
    size_t len = std::strlen(text);
    if (len % 4 != 0) return -1;
    // The equal case is refused to keep room for the terminator: 8 characters give 6 bytes and
    // need an outsize of at least 7.
    if (len / 4 * 3 >= static_cast<size_t>(outsize)) return -1;
    size_t o = 0;
    for (size_t i = 0; i < len; i += 4) {
        int v[4];
        for (int k = 0; k < 4; ++k) {
            v[k] = kBase64.v[static_cast<unsigned char>(text[i + static_cast<size_t>(k)])];
            // Bytes of earlier groups are already in out and not yet terminated, so out must not
            // be read as a string after -1.
            if (v[k] < 0) return -1;
        }
        // Four 6-bit values become three bytes. "TWFu" gives 19, 22, 5, 46, which pack to 77, 97,
        // 110, the text "Man".
        out[o++] = static_cast<char>((v[0] << 2) | (v[1] >> 4));
        out[o++] = static_cast<char>(((v[1] & 0x0f) << 4) | (v[2] >> 2));
        out[o++] = static_cast<char>(((v[2] & 0x03) << 6) | v[3]);
    }
    out[o] = '\0';
    // Padding decodes to zero bytes, and strlen drops them: "TQ==" writes 77, 0, 0 and returns 1.
    return static_cast<int>(std::strlen(out));
}

}  // extern "C"
