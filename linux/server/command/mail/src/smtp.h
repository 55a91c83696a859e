// The SMTP client of vtqmail: one call of smtp_send delivers one prepared
// mail to one SMTP server (connection, greeting, EHLO or HELO, optional TLS
// as implicit TLS or STARTTLS, optional AUTH CRAM-MD5, LOGIN or PLAIN, the
// envelope, the message, QUIT), all within one time budget, and writes
// event 5 (failed, with a reason) or 6 (accepted) of the module "mail".
//
// The TLS library is not linked: ssl_init loads it at run time from the
// paths in /root/webmgr/server/encryption/ssllib and cryptolib and finds its
// functions by name. The server's certificate is always verified against
// the library's default trust locations (SSL_CERT_FILE and SSL_CERT_DIR are
// honoured) and must name the configured server (its host name, or its
// address when an address is configured). Credentials never travel before
// TLS is up when TLS is configured. With STARTTLS the first greeting is
// EHLO (STARTTLS is an EHLO extension); HELO is used only with neither TLS
// nor authentication.
//
// Replies are assembled across reads up to 64 KiB (smtp_reply.h); a reply
// holding a NUL byte, a last line too short to carry a code, and a
// CRAM-MD5 challenge that decodes to more than 511 bytes end the attempt
// with SMTP_ERR_RESPONSE.
//
// Single-threaded: the TLS library handles are module-wide.
#pragma once

#include <sys/types.h>

#define SMTP_ERR_SOCKET 0x500001
#define SMTP_ERR_RESOLVE 0x500002
#define SMTP_ERR_CONNECT 0x500003
#define SMTP_ERR_SEND 0x500004
#define SMTP_ERR_RECV 0x500005
#define SMTP_ERR_CLOSED 0x500006
#define SMTP_ERR_TIMEOUT 0x500007
#define SMTP_ERR_DLOPEN 0x500008
#define SMTP_ERR_DLSYM 0x500009
#define SMTP_ERR_SSL 0x50000a
#define SMTP_ERR_RESPONSE 0x500012
#define SMTP_ERR_AUTHMETHOD 0x500014
#define SMTP_ERR_SENDMSG 0x500015
#define SMTP_ERR_PARAM 0x500021
#define SMTP_ERR_CONFIG 9

typedef enum { SMTP_NOAUTH = 0, SMTP_CRAMMD5 = 1, SMTP_LOGIN = 2, SMTP_PLAIN = 3 } AUTHMETHOD;
typedef enum { SMTP_NOENCODE = 0, SMTP_ENCODE = 1 } ISENCODE;

typedef struct _SMTP_INFO {
    char smtp_server[256];
    unsigned smtp_port;
    unsigned smtp_timeout;  // seconds for the whole dialogue
    AUTHMETHOD smtp_auth;
    char user_name[256];
    char passwd[256];
    char from_addr[512];
    char to_addr[512];  // "," or ";" between recipients
    char mail_subject[256];
    ISENCODE mail_sub_isencode;
    char mail_charset[128];
    char mail_message[1024];
    int ssl_method;  // 0 none, 1 implicit TLS, 2 STARTTLS
} SMTP_INFO;

// 0 when the server accepted the mail, else an SMTP_ERR_* code. log: the
// caller's log handle (may be NULL).
int smtp_send(SMTP_INFO *info, void *log);

// 1 when the text begins with "<" and ends with ">".
int check_mailaddress(const char *text);
// The local time as "%a, %d %b %Y %H:%M:%S %z" in English names; "" when
// the local time cannot be had.
void getrfctime(char *buf, size_t size);
