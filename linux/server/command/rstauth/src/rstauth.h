// vtqrstauth, the REST login check: one check per run, the answer in the
// exit code alone (see docs/rstauth.md for the standard-input framing).
//
// Contract of the module's pieces (main in rstauth_main.cpp strings them
// together):
// - Input: rstauth_read_input does the three reads of one buffered stream:
//   the length field (at most 4 characters, up to and including a line end),
//   the credential (at most N characters, N the field's leading digits), the
//   client address (at most 256 characters, up to and including a line end).
//   A line end at the end of the address is dropped (rstauth_chomp) before
//   the address is converted. A negative length is refused. rstauth_stdin
//   puts the reads under an interval timer of rstauthto seconds: the SIGALRM
//   handler only sets a flag; the read it interrupts fails (no SA_RESTART)
//   and the run ends with 99 on the main thread's ordinary end.
// - rstauth_debug_input takes the same three values from "--gdb <length>
//   <credential> <address>" and refuses (99) values over their fields'
//   widths: a length of more than 4 characters, a credential longer than the
//   given length, an address of more than 256 characters, fewer than three
//   values.
// - Conversions: ip_aton / ip6_aton give an address and a mask in network
//   order (0 or -1); ip4_to_ip6 writes the IPv4-mapped text of an IPv4 entry
//   (0 or -1); mask_ntom writes n leading one bits into 4 or 16 bytes.
//   /0 and /31 of an IPv4 entry give the full mask; 0.0.0.0 gets mask 0.
// - Lists: config_security_client builds the IPv4 and IPv6 lists of one
//   key; security_check / security6_check answer 0 for a match, -1 for none
//   or no list.
// - get_loginuser_password splits the decoded credential in place at its
//   first ':' (9 no colon, 10 both '\' and '@' in the user part).
// - rstauth_decide: the decision table (exit code from the switches, the
//   list the client matched and the worker's status).
// - Worker: rstauth_start_worker hands the worker a copy of everything it
//   reads, which it owns and frees, so a worker abandoned after the time
//   limit never reads memory the main thread has released.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#define RSTAUTH_TYPE "rstauth"
#define RSTAUTH_SIZE_FIELD 5    // the length field: at most 4 characters
#define RSTAUTH_ADDR_FIELD 257  // the client address: at most 256 characters
#define RSTAUTH_PATH_SIZE 1025
#define RSTAUTH_SLOT 256        // name slot of an enumeration

// Exit codes: the command's only answer.
enum {
    RSTAUTH_EXIT_NOAUTH = 10,   // login valid, no address check and no user permissions
    RSTAUTH_EXIT_REF = 11,      // login valid, reference permission
    RSTAUTH_EXIT_OPE = 12,      // login valid, operation permission
    RSTAUTH_EXIT_LOGIN = 90,    // login failed
    RSTAUTH_EXIT_ADDRESS = 91,  // client address in neither list
    RSTAUTH_EXIT_ERROR = 99,
};

// Worker status.
enum {
    RSTAUTH_USER_FAILED = -1,
    RSTAUTH_USER_REF = 0,
    RSTAUTH_USER_OPE = 1,
    RSTAUTH_USER_NOPERM = 2,
};

// One IPv4 list entry, address and mask in network byte order.
typedef struct _ETH_INFO {
    uint32_t ip;
    uint32_t mask;
} ETH_INFO;
static_assert(sizeof(ETH_INFO) == 8);

// One IPv6 list entry, address and mask in network order.
typedef struct _ETH6_INFO {
    uint8_t ip6[16];
    uint8_t mask6[16];
} ETH6_INFO;
static_assert(sizeof(ETH6_INFO) == 32);

typedef struct _SECURITY_CLIENT_LIST {
    std::vector<ETH_INFO> entries;
} SECURITY_CLIENT_LIST;
typedef struct _SECURITY6_CLIENT_LIST {
    std::vector<ETH6_INFO> entries;
} SECURITY6_CLIENT_LIST;

typedef struct _LOGINUSER_GROUP_LIST {
    std::vector<std::string> groups;
} LOGINUSER_GROUP_LIST;

typedef struct _LOGINUSER_CONFIG {
    int use = 0;
    LOGINUSER_GROUP_LIST group_list_ope;
    LOGINUSER_GROUP_LIST group_list_ref;
} LOGINUSER_CONFIG;

// The three input values.
typedef struct _RSTAUTH_INPUT {
    char b64_size_str[RSTAUTH_SIZE_FIELD] = {0};
    int b64_size = 0;
    std::string b64_data;
    char clientipaddr[RSTAUTH_ADDR_FIELD] = {0};
} RSTAUTH_INPUT;

// Everything read from the configuration.
typedef struct _RSTAUTH_CONFIG {
    int loglevel = 0;
    int logsize = 0;
    char ipath[RSTAUTH_PATH_SIZE] = {0};
    int core = 0;
    int rstauthto = 0;
    int security_check = 0;
    std::unique_ptr<SECURITY_CLIENT_LIST> ope4, ref4;
    std::unique_ptr<SECURITY6_CLIENT_LIST> ope6, ref6;
    LOGINUSER_CONFIG loginuser;
} RSTAUTH_CONFIG;

// Input.
int rstauth_read_input(FILE *fp, RSTAUTH_INPUT *in);
int rstauth_stdin(FILE *fp, int timeout, RSTAUTH_INPUT *in);
int rstauth_debug_input(int argc, char **argv, RSTAUTH_INPUT *in);
void rstauth_chomp(char *addr);

// Configuration (the library steps are counted and undone in reverse).
int rstauth_xml_init(void);
void rstauth_xml_term(void);
int rstauth_xml_getinfo(RSTAUTH_CONFIG *cfg);

// Conversions and lists.
int mask_ntom(int n, uint8_t *mask, int len);
int ip_aton(const char *text, uint32_t *ip, uint32_t *mask);
int ip6_aton(const char *text, uint8_t *ip6, uint8_t *mask6);
int ip4_to_ip6(const char *text, std::string *out);
int config_security_client(int *sw, std::unique_ptr<SECURITY_CLIENT_LIST> *list4,
                           std::unique_ptr<SECURITY6_CLIENT_LIST> *list6, const char *swkey, const char *listkey);
// Splits the entries into the two lists without the configuration (the
// conversions of config_security_client, for tests).
void build_security_lists(const std::vector<std::string> &entries, SECURITY_CLIENT_LIST *list4,
                          SECURITY6_CLIENT_LIST *list6);
int security_check(const SECURITY_CLIENT_LIST *list, uint32_t client);
int security6_check(const SECURITY6_CLIENT_LIST *list, const uint8_t *client6);

// Users and groups.
int get_loginuser_password(char *text, char **user, char **password, char **domain);
int config_loginuser_group(const char *key, LOGINUSER_GROUP_LIST *list);
int check_group_list(const LOGINUSER_GROUP_LIST *conf, const std::vector<std::string> &user_groups);

// Address check: 0 passed (*ip_permissions 1 operation, 0 reference), else
// the exit code (91, 99).
int rstauth_check_address(const RSTAUTH_CONFIG *cfg, const char *addr, int *ip_permissions);
// The worker: started, then joined until rstauthto seconds from now.
// 0 and *status, or 99 (thread, clock or time limit; the worker is then
// abandoned and still owns its copy).
int rstauth_run_worker(const RSTAUTH_CONFIG *cfg, const std::string &credential, int *status);
// The worker's body on the calling thread (tests and fuzzing).
int rstauth_login_user_status(const std::string &credential, const LOGINUSER_CONFIG &conf);
// Exit code of a finished check.
int rstauth_decide(int security_check, int ip_permissions, int use, int status);

#define RSTAUTH_TRACE(level, ...) trace((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#define RSTAUTH_TRACE2(level, ...) trace2((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
