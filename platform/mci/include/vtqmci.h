// Stored-password protection: a password kept in the cluster configuration
// in protected form, turned back into plain text by the programs that need
// it (mci_unpack_pwd), and protected for the configuration by the tool
// vtqmcipack (mci_pack_pwd).
//
// Scheme: AES-256-GCM with the cluster's password key.
//   key file   <install>/etc/mci.key: 64 hexadecimal characters (32 bytes)
//              and an optional newline; made by mci_make_key (mode 0600,
//              owner root). A key file that is not a regular file owned by
//              root without permission bits for group or others is refused
//              (MCI_ERR_KEYFILE); it is opened without following a link and
//              without waiting on a FIFO. Every server of a cluster needs the same key,
//              since the configuration that holds the protected passwords is
//              the same on all of them: make it once and copy it.
//   stored     "vtqmci1:" followed by the standard Base64 (with padding) of
//              a 12-byte random nonce, the cipher text (as long as the
//              password) and the 16-byte authentication tag. The prefix is
//              the authenticated data, so a changed text, another key or a
//              cut text is refused (MCI_ERR_AUTH) instead of giving a wrong
//              password.
//   plain      1 to MCI_PLAIN_MAX bytes, no NUL.
//
// Results: 0 success; the failure codes are chosen clear of every result an
// agent gives of its own (agents hand them on as their exit code).
// The key and the plain text are wiped from memory after use. Thread-safe.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define MCI_SUCCESS 0
#define MCI_ERR_PARAM 171   // NULL argument, size 0 or less, empty or too long password
#define MCI_ERR_FORMAT 172  // the stored text is not a protected password of this scheme
#define MCI_ERR_KEY 173     // key file missing, unreadable or malformed; install tree unknown
#define MCI_ERR_AUTH 174    // does not belong to this key (changed, cut, or made with another key)
#define MCI_ERR_SIZE 175    // the output buffer is too small
#define MCI_ERR_CRYPTO 176  // the cipher library failed (or no random bytes)
#define MCI_ERR_KEYFILE 177 // key file refused: not a regular file owned by root that only
                            // root may read (a link, a FIFO, another owner, mode not 0600/0400)

#define MCI_PLAIN_MAX 255   // longest password
#define MCI_STORED_MAX 400  // longest stored form with its NUL

// Turns a stored (protected) password into plain text: at most size - 1
// bytes and a NUL into plain. On failure plain gets "" when size > 0.
int mci_unpack_pwd(const char *stored, char *plain, int size);

// Protects a plain password: the stored form and a NUL into stored (size
// MCI_STORED_MAX is always enough).
int mci_pack_pwd(const char *plain, char *stored, int size);

// Creates the key file with 32 random bytes when it does not exist yet
// (an existing one is kept). 0, MCI_ERR_KEY when it cannot be written,
// MCI_ERR_CRYPTO without random bytes.
int mci_make_key(void);

// A short text for a result of this library (never NULL).
const char *mci_strerror(int rc);

// Path of the key file into buf: 0, or MCI_ERR_KEY (install tree unknown
// or buf too small).
int mci_key_path(char *buf, int size);

#ifdef __cplusplus
}
#endif
