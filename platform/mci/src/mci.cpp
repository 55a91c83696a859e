// AES-256-GCM protection of stored passwords (see vtqmci.h).
#include "vtqmci.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "vtq_base.h"
#include "vtq_secret.h"

namespace {

// Encrypts a password into a prefixed Base64 text and decrypts it again, taking the key from the
// key file on each call. Packing and unpacking first check their arguments, then have read_key
// fill a self-wiping buffer, then run the cipher; both rely on the same byte layout of nonce,
// cipher text and tag, so a change on one side must be made on the other. No key is cached between
// calls, so a replaced key file takes effect at the next one. A key file must exist before either
// direction can succeed.
constexpr char kPrefix[] = "vtqmci1:";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// Wipes a byte container when it goes.
template <class T>
struct Wiped {
    // The destructor also runs on early returns, so error paths need no wiping of their own. It
    // clears just the current buffer: size the container once, since growing it could leave an
    // unwiped copy behind.
    T v;
    ~Wiped() {
        if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
    }
};

// Frees the context on every return path. Allocation may fail, so p must be tested before use;
// freeing a null context does nothing.
struct CipherCtx {
    EVP_CIPHER_CTX *p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// An empty result means the install tree is unknown; callers turn that into MCI_ERR_KEY.
std::string key_file() {
    std::string dir = vtq::install_dir();
    return dir.empty() ? std::string() : dir + "/etc/mci.key";
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Fills key only when it returns 0; after a failure it may hold some decoded bytes, which the
// caller's Wiped buffer clears.
int read_key(unsigned char key[kKeyLen]) {
    std::string path = key_file();
    if (path.empty()) return MCI_ERR_KEY;
    // No link is followed and a FIFO put in its place does not block us; what
    // was opened is then checked, not the name.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // With O_NOFOLLOW a link as the last path component fails with ELOOP, which counts as a
    // refused file rather than a missing one.
    if (fd < 0) return errno == ELOOP ? MCI_ERR_KEYFILE : MCI_ERR_KEY;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return MCI_ERR_KEY;
    }
    if (!vtq::secret_file_private(st)) {
        close(fd);
        return MCI_ERR_KEYFILE;
    }
    // Larger than the 65 bytes of a normal key file, so that trailing characters are read and can
    // be rejected.
    char buf[80];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    int rc = MCI_SUCCESS;
    // A short read sets rc here, which keeps both loops below from touching bytes of buf that were
    // never filled.
    if (n < static_cast<ssize_t>(2 * kKeyLen)) rc = MCI_ERR_KEY;
    for (ssize_t i = 2 * kKeyLen; rc == 0 && i < n; ++i)
        if (buf[i] != '\n') rc = MCI_ERR_KEY;  // only a newline may follow
    for (size_t i = 0; rc == 0 && i < kKeyLen; ++i) {
        // Two digits make one byte: 'a' and 'f' give 10 << 4 | 15 = 175. The sign test comes
        // first, so -1 is never shifted.
        int hi = hexval(buf[2 * i]), lo = hexval(buf[2 * i + 1]);
        if (hi < 0 || lo < 0) rc = MCI_ERR_KEY;
        else key[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return rc;
}

}  // namespace

extern "C" const char *mci_strerror(int rc) {
    switch (rc) {
    case MCI_SUCCESS: return "success";
    case MCI_ERR_PARAM: return "bad argument or password length";
    case MCI_ERR_FORMAT: return "not a protected password";
    case MCI_ERR_KEY: return "no usable key file";
    case MCI_ERR_AUTH: return "the protected password does not belong to this key";
    case MCI_ERR_SIZE: return "output buffer too small";
    case MCI_ERR_CRYPTO: return "the cipher library failed";
    case MCI_ERR_KEYFILE:
        return "key file refused: it must be a regular file owned by root with mode 0600 (no link, no FIFO)";
    }
    return "unknown result";
}

extern "C" int mci_key_path(char *buf, int size) {
    std::string path = key_file();
    // size is tested for being positive before the cast, as a negative value would become a huge
    // size_t. A path of 10 characters needs size 11 for its NUL.
    if (buf == nullptr || path.empty() || size <= 0 || path.size() >= static_cast<size_t>(size)) return MCI_ERR_KEY;
    std::memcpy(buf, path.c_str(), path.size() + 1);
    return MCI_SUCCESS;
}

extern "C" int mci_make_key(void) {
    std::string path = key_file();
    if (path.empty()) return MCI_ERR_KEY;
    // Tests existence alone: a malformed or badly owned file also gives success here, and read_key
    // reports it later.
    if (access(path.c_str(), F_OK) == 0) return MCI_SUCCESS;
    unsigned char key[kKeyLen];
    if (RAND_bytes(key, kKeyLen) != 1) return MCI_ERR_CRYPTO;
    // The extra byte is for the newline, not a NUL; hex is written by its size and is not a C
    // string.
    char hex[2 * kKeyLen + 1];
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < kKeyLen; ++i) {
        hex[2 * i] = digits[key[i] >> 4];
        hex[2 * i + 1] = digits[key[i] & 15];
    }
    hex[2 * kKeyLen] = '\n';
    OPENSSL_cleanse(key, sizeof key);
    // Written aside and linked into place, so a reader never sees half a
    // key and two makers at once keep the first one.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        OPENSSL_cleanse(hex, sizeof hex);
        return MCI_ERR_KEY;
    }
    bool ok = write(fd, hex, sizeof hex) == static_cast<ssize_t>(sizeof hex) && fsync(fd) == 0;
    // close stands first so that it runs even when the write failed; its own failure also counts.
    ok = close(fd) == 0 && ok;
    OPENSSL_cleanse(hex, sizeof hex);
    int rc = MCI_ERR_KEY;
    // link fails with EEXIST instead of replacing the target, as a rename would. That counts as
    // success, because a key is then in place, though not the one made here.
    if (ok && (link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST)) rc = MCI_SUCCESS;
    // After a successful link the key stays reachable under its real name; otherwise this drops
    // the unused file.
    unlink(tmp.c_str());
    return rc;
}

extern "C" int mci_pack_pwd(const char *plain, char *stored, int size) {
    // Done before the argument check, so a caller that ignores the result finds an empty string
    // rather than old buffer contents.
    if (stored != nullptr && size > 0) stored[0] = '\0';
    if (plain == nullptr || stored == nullptr || size <= 0) return MCI_ERR_PARAM;
    size_t len = std::strlen(plain);
    if (len == 0 || len > MCI_PLAIN_MAX) return MCI_ERR_PARAM;
    Wiped<std::vector<unsigned char>> key{std::vector<unsigned char>(kKeyLen)};
    if (int rc = read_key(key.v.data()); rc != 0) return rc;

    // For "secret" this is 12 + 6 + 16 = 34 bytes: nonce at 0, cipher text at 12, tag at 18.
    std::vector<unsigned char> raw(kNonceLen + len + kTagLen);
    // GCM loses its protection when a nonce repeats under one key, so each call must draw a new
    // one.
    if (RAND_bytes(raw.data(), kNonceLen) != 1) return MCI_ERR_CRYPTO;
    CipherCtx ctx;
    int outl = 0, fin = 0;
    // The order matters: the cipher is chosen first, then the nonce length, then key and nonce are
    // set. The update without an output buffer feeds the prefix as authenticated data and must
    // precede the password. The tag can be fetched only after the final call.
    if (ctx.p == nullptr || EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, key.v.data(), raw.data()) != 1 ||
        EVP_EncryptUpdate(ctx.p, nullptr, &outl, reinterpret_cast<const unsigned char *>(kPrefix), kPrefixLen) != 1 ||
        EVP_EncryptUpdate(ctx.p, raw.data() + kNonceLen, &outl, reinterpret_cast<const unsigned char *>(plain),
                          static_cast<int>(len)) != 1 ||
        EVP_EncryptFinal_ex(ctx.p, raw.data() + kNonceLen + outl, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTagLen, raw.data() + kNonceLen + len) != 1)
        return MCI_ERR_CRYPTO;

    // 34 raw bytes give 4 * 12 = 48 characters, plus one for the NUL that EVP_EncodeBlock writes
    // but leaves out of its count.
    std::vector<unsigned char> b64(4 * ((raw.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(b64.data(), raw.data(), static_cast<int>(raw.size()));
    // Checked before anything is copied, so stored is still "" on failure. The longest password
    // needs 8 + 380 + 1 = 389 bytes, within MCI_STORED_MAX.
    if (kPrefixLen + static_cast<size_t>(n) + 1 > static_cast<size_t>(size)) return MCI_ERR_SIZE;
    std::memcpy(stored, kPrefix, kPrefixLen);
    std::memcpy(stored + kPrefixLen, b64.data(), n);
    stored[kPrefixLen + n] = '\0';
    return MCI_SUCCESS;
}

extern "C" int mci_unpack_pwd(const char *stored, char *plain, int size) {
    if (plain != nullptr && size > 0) plain[0] = '\0';
    if (stored == nullptr || plain == nullptr || size <= 0) return MCI_ERR_PARAM;
    if (std::strncmp(stored, kPrefix, kPrefixLen) != 0) return MCI_ERR_FORMAT;
    const char *b64 = stored + kPrefixLen;
    size_t b64len = std::strlen(b64);
    // Rejecting length 0 also makes the look at the last two characters below valid.
    if (b64len == 0 || b64len % 4 != 0 || b64len > MCI_STORED_MAX) return MCI_ERR_FORMAT;
    std::vector<unsigned char> raw(b64len / 4 * 3);
    int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char *>(b64), static_cast<int>(b64len));
    if (n < 0) return MCI_ERR_FORMAT;
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (b64[b64len - 1] == '=') --n;
    if (b64[b64len - 2] == '=') --n;
    // The smallest valid content is 29 bytes: nonce, tag and one password byte. Without this test
    // the subtraction below could wrap around.
    if (n < static_cast<int>(kNonceLen + kTagLen + 1)) return MCI_ERR_FORMAT;
    size_t len = static_cast<size_t>(n) - kNonceLen - kTagLen;
    if (len > MCI_PLAIN_MAX) return MCI_ERR_FORMAT;
    // Comes before the key is read, so a small buffer is reported even when there is no usable
    // key.
    if (len + 1 > static_cast<size_t>(size)) return MCI_ERR_SIZE;

    Wiped<std::vector<unsigned char>> key{std::vector<unsigned char>(kKeyLen)};
    if (int rc = read_key(key.v.data()); rc != 0) return rc;
    Wiped<std::vector<unsigned char>> out{std::vector<unsigned char>(len + 16)};
    CipherCtx ctx;
    int outl = 0, fin = 0;
    if (ctx.p == nullptr || EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, key.v.data(), raw.data()) != 1 ||
        EVP_DecryptUpdate(ctx.p, nullptr, &outl, reinterpret_cast<const unsigned char *>(kPrefix), kPrefixLen) != 1 ||
        EVP_DecryptUpdate(ctx.p, out.v.data(), &outl, raw.data() + kNonceLen, static_cast<int>(len)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTagLen, raw.data() + kNonceLen + len) != 1)
        return MCI_ERR_CRYPTO;
    // The tag is compared only here, hence the separate result code. Until this succeeds the bytes
    // in out are unverified and must not reach plain.
    if (EVP_DecryptFinal_ex(ctx.p, out.v.data() + outl, &fin) != 1) return MCI_ERR_AUTH;
    // A NUL inside would make the caller see a shortened password. mci_pack_pwd cannot produce
    // one, since it measures with strlen.
    if (std::memchr(out.v.data(), '\0', len) != nullptr) return MCI_ERR_FORMAT;
    std::memcpy(plain, out.v.data(), len);
    plain[len] = '\0';
    return MCI_SUCCESS;
}
