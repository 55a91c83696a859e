// Text width in display columns and character-set conversion with glibc
// iconv, for a status display that prints aligned tables.
#include <errno.h>
#include <iconv.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "clsinfo.h"
#include "statdisp.h"
#include "trace.h"

namespace {

// Measures how many display columns a text takes and converts text between character sets through
// iconv. The outer calls conv and conv_eucjp shorten the caller's text in place, convert it from
// UTF-8 and use a plain copy when the conversion returns an error. conv goes through convcode,
// which skips iconv when source and target names match, while conv_eucjp calls iconvcode directly.
// columnlen and convcode depend on the global _charset, so it has to be set before them.
constexpr int kErrParam = 6;
constexpr int kErrInternal = 255;
constexpr size_t kConvSize = 1024;
constexpr size_t kEucSize = 128;

// The blocks come from calloc, so they must go back through free and not delete.
struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
using Block = std::unique_ptr<char, FreeDeleter>;

// Logs the exit and hands ret back, so a return statement can do both; func is passed in because
// __func__ here would name this helper.
int leave(int ret, const char *func) {
    trace(16, __FILE_NAME__, __LINE__, func, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(ret));
    return ret;
}

// Cuts a text of `size` bytes or more to size - 1 bytes in place.
void cut_in_place(char *text, size_t size, const char *func) {
    if (std::strlen(text) >= size) {
        trace(1, __FILE_NAME__, __LINE__, func, "%s is too long.", text);
        text[size - 1] = '\0';
    }
}

}  // namespace

extern "C" {

int utf8len(const char *str) {
    if (str == nullptr) return 0;
    const size_t len = std::strlen(str);
    int cols = 0;
    size_t i = 0;
    while (i < len) {
        const auto c = static_cast<unsigned char>(str[i]);
        size_t step = 1;
        // Longest pattern first, because the shorter masks match the longer lead bytes too: 0xE3
        // also passes the 0xC0 test and would step 2 bytes instead of 3.
        if ((c & 0xFC) == 0xFC)
            step = 6;
        else if ((c & 0xF8) == 0xF8)
            step = 5;
        else if ((c & 0xF0) == 0xF0)
            step = 4;
        else if ((c & 0xE0) == 0xE0)
            step = 3;
        else if ((c & 0xC0) == 0xC0)
            step = 2;
        // Any multibyte character counts as two columns: the bytes 61 E3 81 82 give 1 + 2 = 3.
        cols += step == 1 ? 1 : 2;
        i += step;  // a lead byte cut off at the end still ends the walk here
    }
    return cols;
}

int columnlen(const char *str) {
    if (str == nullptr) return 0;
    if (strcasecmp(_charset, "UTF-8") == 0 || strcasecmp(_charset, "UTF8") == 0) return utf8len(str);
    return static_cast<int>(std::strlen(str));
}

int iconvcode(const char *orgbuf, int orgsize, char *convbuf, int convsize, const char *fromcode,
              const char *tocode) {
    RSTD_TRACE(16, "<<< ENTER >>>");
    if (orgsize <= 0) {
        RSTD_TRACE(1, "orgsize error(size:%d)", orgsize);
        return leave(kErrParam, __func__);
    }
    // A positive convsize also keeps the later convsize - 1 from wrapping around.
    if (convsize <= 0) {
        RSTD_TRACE(1, "convsize error(size:%d)", convsize);
        return leave(kErrParam, __func__);
    }
    if (orgbuf == nullptr || convbuf == nullptr || fromcode == nullptr || tocode == nullptr)
        return leave(kErrParam, __func__);

    // The result is built in a zeroed scratch block, so convbuf stays untouched on every error
    // return.
    Block tmark(static_cast<char *>(std::calloc(static_cast<size_t>(convsize), 1)));
    if (!tmark) {
        RSTD_TRACE(1, "malloc(%d) (tmark) failed(err:%d).", convsize, errno);
        return leave(kErrInternal, __func__);
    }
    RSTD_TRACE(16, "malloc(%d) (tmark) success.", convsize);
    Block fmark(static_cast<char *>(std::calloc(static_cast<size_t>(orgsize), 1)));
    if (!fmark) {
        RSTD_TRACE(1, "malloc(%d) (fmark) failed(err:%d).", orgsize, errno);
        return leave(kErrInternal, __func__);
    }
    RSTD_TRACE(16, "malloc(%d) (fmark) success.", orgsize);

    // iconv_open takes the target name first and the source second.
    iconv_t cd = iconv_open(tocode, fromcode);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        RSTD_TRACE(2, "iconv_open() failed(err:%d).", errno);
        return leave(kErrInternal, __func__);
    }
    // The text must end inside the input buffer the caller named.
    const size_t len = strnlen(orgbuf, static_cast<size_t>(orgsize));
    // strnlen answers orgsize when it finds no NUL, so a 1024-byte buffer may hold at most 1023
    // bytes of text.
    if (len >= static_cast<size_t>(orgsize)) {
        iconv_close(cd);
        RSTD_TRACE(2, "string leng(%d) is over(%d).", static_cast<int>(len), orgsize);
        return leave(kErrParam, __func__);
    }
    std::memcpy(fmark.get(), orgbuf, len);

    char *in = fmark.get();
    size_t inleft = len;
    char *out = tmark.get();
    size_t outleft = static_cast<size_t>(convsize) - 1;  // room for the NUL
    while (inleft > 0) {
        // iconv advances both pointers and lowers both counts itself. A stop here still ends in
        // return 0, so callers get the converted part and do not fall back.
        if (iconv(cd, &in, &inleft, &out, &outleft) == static_cast<size_t>(-1)) {
            // Invalid sequence or no room left: what was converted stays.
            RSTD_TRACE(2, "iconv() failed(err:%d).", errno);
            break;
        }
    }
    iconv(cd, nullptr, nullptr, &out, &outleft);  // flush a shift state
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    *out = '\0';
    iconv_close(cd);

    // Copies all convsize bytes, not just the text, so convbuf must really be that large; its tail
    // becomes zeros.
    std::memcpy(convbuf, tmark.get(), static_cast<size_t>(convsize));
    convbuf[convsize - 1] = '\0';
    tmark.reset();
    RSTD_TRACE(16, "free(tmark) success.");
    fmark.reset();
    RSTD_TRACE(16, "free(fmark) success.");
    return leave(0, __func__);
}

int convcode(const char *orgbuf, int orgsize, char *convbuf, int convsize, const char *fromcode) {
    if (_charset[0] == '\0') {
        RSTD_TRACE(1, "_charset is null.");
        return kErrParam;
    }
    // Case is ignored but spelling is not: "UTF-8" against a _charset of "UTF8" still goes through
    // iconv.
    if (fromcode != nullptr && strcasecmp(fromcode, _charset) == 0) {
        // This path never looks at orgsize, so orgbuf must end in a NUL.
        if (orgbuf == nullptr || convbuf == nullptr || convsize <= 0) return kErrParam;
        std::snprintf(convbuf, static_cast<size_t>(convsize), "%s", orgbuf);
        return 0;
    }
    return iconvcode(orgbuf, orgsize, convbuf, convsize, fromcode, _charset);
}

char *conv(char *istr) {
    // One buffer serves all calls: the next call clears it, so the caller must use or copy the
    // result first.
    static char buf[kConvSize];
    std::memset(buf, 0, sizeof buf);
    if (istr == nullptr) return buf;
    cut_in_place(istr, kConvSize, __func__);
    // The full buffer size can be passed as orgsize because the cut above leaves at most 1023
    // bytes, and the NUL is found within 1024.
    int ret = convcode(istr, static_cast<int>(kConvSize), buf, static_cast<int>(kConvSize), "UTF-8");
    if (ret != 0) {
        RSTD_TRACE(1, "convcode() failed(%d).", ret);
        std::snprintf(buf, sizeof buf, "%s", istr);
    }
    return buf;
}

char *conv_eucjp(char *istr) {
    static char buf[kEucSize];
    std::memset(buf, 0, sizeof buf);
    if (istr == nullptr) return buf;
    cut_in_place(istr, kEucSize, __func__);
    // The extra byte covers the NUL: a 5-byte text passes 6, and an empty one passes 1, which
    // still meets the orgsize check.
    int ret = iconvcode(istr, static_cast<int>(std::strlen(istr)) + 1, buf, static_cast<int>(kEucSize), "UTF-8",
                        "EUC-JP");
    if (ret != 0) {
        RSTD_TRACE(1, "iconvcode() failed(%d).", ret);
        std::snprintf(buf, sizeof buf, "%s", istr);
    }
    return buf;
}

}  // extern "C"
