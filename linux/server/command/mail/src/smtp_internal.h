// The session of one smtp_send call and the pieces the TLS binding shares
// with the dialogue (smtp.cpp, smtp_ssl.cpp).
#pragma once

#include <stddef.h>

#include "smtp.h"
#include "smtp_reply.h"
#include "vtqlog.h"

struct SMTP_CONTEXT {
    int sockfd = -1;
    long long start_ms = 0;     // monotonic start of the budget
    unsigned timeout = 0;       // seconds
    long long rem_ms = 0;       // left of the budget at the last check
    char stat_code[8] = {0};    // code of the last reply
    smtpreply::ReplyAssembler reply;
    void *log = nullptr;
    int ssl_use = 0;            // 1 once TLS is established
    void *tls = nullptr;        // SSL *
    void *tls_ctx = nullptr;    // SSL_CTX *
    void *tls_bio = nullptr;    // BIO *
    const char *server = "";    // the configured name, for the certificate check
};

#define SMTPLOG(ctx, level, ...) log_write((ctx)->log, (level), 0, __FILE__, __LINE__, __func__, __VA_ARGS__)

int check_timeout(SMTP_CONTEXT *ctx);
int read_wait(SMTP_CONTEXT *ctx);
int write_wait(SMTP_CONTEXT *ctx);
// Reads one complete reply; its code in ctx->stat_code.
int recv_data(SMTP_CONTEXT *ctx);
// Sends text (when given; secret: not traced) and, with an expected code,
// reads and checks the reply.
int send_data(SMTP_CONTEXT *ctx, const char *text, size_t len, const char *expect, bool secret = false);

int ssl_init(SMTP_CONTEXT *ctx, int method);
void ssl_term(SMTP_CONTEXT *ctx);
// TLS read/write on an established session: > 0 bytes, or an SMTP_ERR_* code as a negative number.
int ssl_read_some(SMTP_CONTEXT *ctx, char *buf, int size);
int ssl_write_all(SMTP_CONTEXT *ctx, const char *buf, int size);
