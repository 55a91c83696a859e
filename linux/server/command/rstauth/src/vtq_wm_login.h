// Local-account login check of the REST login command: a user name and
// password checked against the server's own accounts, the user's group
// names, and the Base64 decoding the credential arrives in.
//
// Contract:
// - Accounts are the system's password, shadow and group databases
//   (getpwnam, getspnam, getgrouplist, getgrgid); the password is hashed with
//   libxcrypt's crypt using the shadow entry as its setting and compared with
//   that entry. The lookups use the C library's non-reentrant calls: one
//   check at a time per process (vtqrstauth runs exactly one).
// - vtq_wm_login_user_grouplist results: 0 the password is right and the
//   account may log in (with a list given, the list is filled); -1 a missing
//   user name or password, or the group list could not be built; 2 the
//   account cannot log in with this password: password-database field "*" or
//   empty, shadow field "*", empty, "LK" or beginning with '!' or '*' (no
//   usable password), crypt failed, the hash differs, the account has
//   expired (shadow expiry date reached), or the password has expired (last
//   change 0 = must be changed, or maximum age passed); for an unknown
//   account or a failed shadow lookup the lookup's errno, or 2 when that is 0
//   (get_errorcode). A REST login makes the account checks a console login
//   makes; expiry is looked at only after the password matched.
// - The domain is accepted and not used.
// - Nothing of the user name but its first character, and nothing of the
//   password, ever reaches the log ("username=%c***, password=***").
// - vtq_wm_base64_decode: the RFC 4648 standard alphabet, text length a
//   multiple of 4 and three quarters of it below the output size; '=' counts
//   as 0; any other byte (white space and line ends included) gives -1. The
//   output is NUL-terminated; the result is the length up to the first NUL
//   (so padding and an embedded NUL end the text). Empty text: "" and 0.
// - VTQ_WM_GROUPLIST: num names in groups (NULL when 0), each owned; the
//   caller frees a filled list with vtq_wm_free_grouplist.
// - Logging through the caller's log handle (NULL: silent); every function
//   that logs writes "start." and "end. ret=%d" at level 4; a line is cut at
//   511 characters; outside text goes to the log as data.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define VTQ_WM_LOG_TEXT_MAX 511

typedef struct _VTQ_WM_GROUPLIST {
    int num;
    char **groups;
} VTQ_WM_GROUPLIST;

int vtq_wm_login_user_grouplist(void *hlog, const char *user, const char *password, const char *domain,
                                VTQ_WM_GROUPLIST *list);
int vtq_wm_login_user(void *hlog, const char *user, const char *password, const char *domain);
int get_grouplist(void *hlog, const char *user, VTQ_WM_GROUPLIST *list);
void vtq_wm_free_grouplist(void *hlog, VTQ_WM_GROUPLIST *list);
int vtq_wm_base64_decode(const char *text, char *out, int outsize);
void login_log(void *hlog, int level, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
int get_errorcode(void);
void free_strings(char **strs, int num);

#ifdef __cplusplus
}
#endif
