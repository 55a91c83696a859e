// Value setters, parsers and formatters of the configuration generator
// (see srmkconf_value.h).
#include "srmkconf_value.h"

#include <errno.h>
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sra_lcom.h"
#include "vtqlog.h"

namespace {

// What a value below the minimum becomes.
enum class Below { Minimum, NegativeToOne };

// The two overloads let the checked template print either type with %s. The double form uses %g,
// so it shows six significant digits: 1234567 becomes "1.23457e+06".
std::string num_text(int v) { return std::to_string(v); }
std::string num_text(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

// The events carry an int.
int event_int(int v) { return v; }
// Rounds to the nearest int, halves away from zero, so 2.5 is sent as 3. Values outside the int
// range are cut to its ends first, because converting them directly would be undefined.
int event_int(double v) {
    if (!(v > INT_MIN)) return INT_MIN;  // NaN cannot reach here: it is never a valid value
    if (v >= INT_MAX) return INT_MAX;
    return static_cast<int>(std::lround(v));
}

// Always sends a string and an int, matching "sd"; a double goes through event_int, so the event
// may show a rounded value while the log text keeps the fraction.
template <typename T>
void event(int id, const char *keyword, T value) {
    log_write(phandle, LOG_LEVEL_EVENT, id, nullptr, 0, nullptr, "sd", keyword, event_int(value));
}

// The whole text must be one decimal number: "60s", "60 " and "" are refused, while leading blanks
// and a plus sign pass, as strtol skips them. On failure *out is left alone.
bool parse(const char *text, long *out) {
    if (text == nullptr || *text == '\0') return false;
    // strtol does not clear errno on success, so an old ERANGE would otherwise make a good number
    // look out of range.
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || (v == 0 && errno != 0)) return false;
    *out = v;
    return true;
}

bool parse(const char *text, double *out) {
    // strtod also reads hexadecimal numbers such as "0x10"; any x is refused here so that only
    // decimal text is accepted.
    if (text == nullptr || *text == '\0' || std::strpbrk(text, "xX") != nullptr) return false;
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(text, &end);
    // isfinite turns away "inf" and "nan", which strtod accepts; a NaN would slip through both
    // range comparisons in checked.
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// The range check the setters share: V is what the text is read into (long
// for the integer setters, so a value past int is clamped, not cut), T what
// is stored.
template <typename T, typename V>
T checked(const char *text, T min, T max, T def, Below below, int *result, const char *keyword) {
    // Unreadable text gives def, while a readable number out of range moves to the nearer limit.
    // With 2, 60480 and 60, "abc" gives 60, "70000" gives 60480 and "1" gives 2. result must not
    // be null; it is set to 1 on any change and never cleared, so one flag can serve many calls. A
    // null keyword turns off the messages.
    V v{};
    if (!parse(text, &v)) {
        *result = 1;
        if (keyword != nullptr) {
            lcom_putlog(5, "%s had an invalid value, so it was changed to the default value (%s).", keyword,
                        num_text(def).c_str());
            event(133, keyword, def);
        }
        return def;
    }
    if (v > static_cast<V>(max)) {
        v = max;
        *result = 1;
        if (keyword != nullptr) {
            lcom_putlog(5, "%s exceeded the maximum value, so it was changed to the maximum value (%s).", keyword,
                        num_text(max).c_str());
            event(135, keyword, max);
        }
    }
    if (v < static_cast<V>(min)) {
        *result = 1;
        // In this mode a negative number becomes 1 whatever min is: with min 10, "-5" gives 1 but
        // "5" gives 10.
        if (below == Below::NegativeToOne && v < 0) {
            v = 1;
            if (keyword != nullptr) {
                lcom_putlog(5, "%s was smaller than %s, so it was changed to the minimum value (1).", keyword,
                            num_text(min).c_str());
                event(136, keyword, T(1));
            }
        } else {
            v = min;
            if (keyword != nullptr) {
                lcom_putlog(5, "%s was smaller than %s, so it was changed to the minimum value (%s).", keyword,
                            num_text(min).c_str(), num_text(min).c_str());
                event(134, keyword, min);
            }
        }
    }
    // After the limits v lies within the range of T, so the cast loses nothing.
    return static_cast<T>(v);
}

// Unlike checked, this refuses a number that is too large instead of clamping it. Failure stores
// 0, sets result to 1 and returns 1; success leaves result as it was. value, result and keyword
// may each be null.
template <typename U>
int parse_unsigned(const char *text, U *value, int *result, const char *keyword, unsigned long long limit) {
    bool ok = text != nullptr;
    unsigned long long v = 0;
    if (ok) {
        // Skips the same blanks as strtoull does, so that the minus sign in " -1" is found as
        // well.
        const char *p = text;
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
        errno = 0;
        char *end = nullptr;
        // strtoull reads "-1" as its largest value: a minus sign is refused first
        ok = *p != '-';
        if (ok) v = std::strtoull(text, &end, 10);
        // limit is the largest value of U, so the cast below cannot cut off high bits.
        ok = ok && end != text && *end == '\0' && errno != ERANGE && v <= limit;
    }
    if (ok) {
        if (value != nullptr) *value = static_cast<U>(v);
        return 0;
    }
    if (value != nullptr) *value = 0;
    if (result != nullptr) *result = 1;
    lcom_putlog(2, "Can not get value[%s : %s].", keyword != nullptr ? keyword : "", text != nullptr ? text : "");
    return 1;
}

// buf when snprintf's n characters and the NUL fitted, else NULL and "".
char *fitted(char *buf, size_t size, int n) {
    // n does not count the NUL, so n equal to size is already too long: "123" needs a size of 4.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buf[0] = '\0';
        return nullptr;
    }
    return buf;
}

}  // namespace

extern "C" void srm_util_set_value(int *field, const char *text, int min, int max, int def, int *result,
                                   const char *keyword) {
    *field = checked<int, long>(text, min, max, def, Below::Minimum, result, keyword);
}

extern "C" void srm_util_set_value_negative2one(int *field, const char *text, int min, int max, int def,
                                                int *result, const char *keyword) {
    *field = checked<int, long>(text, min, max, def, Below::NegativeToOne, result, keyword);
}

extern "C" void srm_util_convert_str2double_common(double *field, const char *text, double min, double max,
                                                   double def, int *result, const char *keyword) {
    *field = checked<double, double>(text, min, max, def, Below::Minimum, result, keyword);
}

// min, max and def are percentages and only the stored result is a fraction: "50" gives 0.5, and a
// negative text becomes 1 and is stored as 0.01. Messages show the percentage.
extern "C" void srm_util_convert_str2rate(double *field, const char *text, double min, double max, double def,
                                          int *result, const char *keyword) {
    *field = checked<double, double>(text, min, max, def, Below::NegativeToOne, result, keyword) / 100.0;
}

// Accepts only an existing directory; anything else gives def, which is not itself checked. An
// empty or null text sets result without a message. field must have room for SRM_CONF_PATH_SIZE
// bytes.
extern "C" void srm_util_set_path(const char *text, char *field, const char *def, int *result, const char *keyword) {
    std::string value;
    if (text == nullptr || *text == '\0') {
        value = def;
        *result = 1;
    } else {
        size_t len = std::strlen(text);
        struct stat st;
        if (len >= 512) {
            lcom_putlog(5, "%s (%s) is too long. so it was changed to the default value(%s).", keyword, text, def);
            log_write(phandle, LOG_LEVEL_EVENT, 130, nullptr, 0, nullptr, "sss", keyword, text, def);
            value = def;
            *result = 1;
        } else if (stat(text, &st) != 0) {
            lcom_putlog(5, "%s (%s) was not found. so it was changed to the default value(%s).", keyword, text, def);
            log_write(phandle, LOG_LEVEL_EVENT, 131, nullptr, 0, nullptr, "sss", keyword, text, def);
            value = def;
            *result = 1;
        } else if (!S_ISDIR(st.st_mode)) {
            lcom_putlog(5, "%s (%s) is not directory, so it was changed to the default value(%s).", keyword, text,
                        def);
            log_write(phandle, LOG_LEVEL_EVENT, 132, nullptr, 0, nullptr, "sss", keyword, text, def);
            value = def;
            *result = 1;
        } else {
            value = text;
        }
    }
    // Makes the stored path end in exactly the slash it has or gains: "/var/data" becomes
    // "/var/data/", and "/var/data/" stays as it is.
    if (value.empty() || value.back() != '/') value += '/';
    std::snprintf(field, SRM_CONF_PATH_SIZE, "%s", value.c_str());
}

extern "C" int srm_util_strtoul(const char *text, unsigned long *value, int *result, const char *keyword) {
    return parse_unsigned(text, value, result, keyword, ULONG_MAX);
}

extern "C" int srm_util_strtoull(const char *text, unsigned long long *value, int *result, const char *keyword) {
    return parse_unsigned(text, value, result, keyword, ULLONG_MAX);
}

// With UINT_MAX as the limit, "4294967297" is refused; without it the cast would store 1.
extern "C" int srm_util_strtoui(const char *text, unsigned int *value, int *result, const char *keyword) {
    return parse_unsigned(text, value, result, keyword, UINT_MAX);
}

// Unsigned decimal only. Any value fits in 11 bytes, ten digits and the NUL; a smaller buffer may
// give NULL and an empty string.
extern "C" char *_itoa(unsigned int value, char *buf, size_t size) {
    if (buf == nullptr || size == 0) return nullptr;
    return fitted(buf, size, std::snprintf(buf, size, "%u", value));
}

// Takes a signed int, not a double; "-2147483648" needs 12 bytes with its NUL.
extern "C" char *_dtoa(int value, char *buf, size_t size) {
    if (buf == nullptr || size == 0) return nullptr;
    return fitted(buf, size, std::snprintf(buf, size, "%d", value));
}

// Takes an unsigned value; the largest has 20 digits, so 21 bytes are enough for any.
extern "C" char *_lltoa(unsigned long long value, char *buf, size_t size) {
    if (buf == nullptr || size == 0) return nullptr;
    return fitted(buf, size, std::snprintf(buf, size, "%llu", value));
}
