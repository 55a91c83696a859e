// The generator's value functions on their own: ranges and their bounds,
// bad texts, overflow, the replacement flag and the trace lines that report
// a replaced value.
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "sra_lcom.h"
#include "srmkconf_value.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::InstallTree;

// Runs tables of texts through value setters, unsigned parsers and integer formatters and compares
// what they store, return and log. The fixture starts the log inside its own install tree, and
// lines() reads the trace file and then deletes it, so each check of the log sees just what was
// written since the check before. The setters replace a bad or out-of-range text and raise a flag,
// the parsers store 0 and return 1, and the formatters return null when the buffer is too small.
class Value : public ::testing::Test {
protected:
    // The identifier given here must stay the one that lines() searches for, or the time and
    // identifier would remain in the lines and no expected text would match.
    void SetUp() override { lcom_log_init(dir_.c_str(), "valuetest", 0); }

    // Trace lines written since the last call, each without "<time> <ident>: ".
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        {
            // The inner block closes the stream before the file is unlinked. If nothing was traced
            // and the file does not exist, the loop ends at once and the result is empty, which is
            // what none() stands for.
            std::ifstream in(trace_);
            for (std::string l; std::getline(in, l);) {
                size_t p = l.find("valuetest: ");
                // "valuetest: " is 11 characters long, so the message starts at p + 11. A line
                // without the identifier is kept whole and makes the comparison fail visibly.
                if (p != std::string::npos) l = l.substr(p + 11);
                // rfind with position 0 tests only the start of the line, so the header of a new
                // trace file is dropped while a message that merely contains the words is kept.
                if (l.rfind("**** TRACE START", 0) != 0) out.push_back(l);
            }
        }
        // Deleting the file is what limits the next call to newer lines. The tests rely on later
        // messages going to a new file of the same name.
        unlink(trace_.c_str());
        return out;
    }

    // The three members are initialised in this order and each needs the one before it, so they
    // must not be reordered. dir_ ends in a slash because trace_ appends the file name directly.
    InstallTree tree_;
    std::string dir_ = tree_.dir() + "/log/";
    std::string trace_ = dir_ + "srm_trace.log";
};

// Both helpers build the same vector type that lines() returns, so a table row can state its
// expected log and be compared with EXPECT_EQ.
std::vector<std::string> none() { return {}; }
std::vector<std::string> one(const std::string &s) { return {s}; }

// ---- integers ---------------------------------------------------------------

TEST_F(Value, IntegerSettersKeepTheRange) {
    const std::string inval = "KEY had an invalid value, so it was changed to the default value (10).";
    const std::string over = "KEY exceeded the maximum value, so it was changed to the maximum value (60).";
    const std::string under = "KEY was smaller than 2, so it was changed to the minimum value (2).";
    // The text still names the configured minimum 2 as the limit that was missed, although the
    // value put in its place is 1.
    const std::string to_one = "KEY was smaller than 2, so it was changed to the minimum value (1).";
    // The setters differ only below zero: with the range 2 to 60, "0" and "1" give 2 from both,
    // while "-5" gives 2 from the plain one and 1 from the other. Text that is not a whole decimal
    // number gives the default 10, and so does a number too large for long, whereas one that only
    // exceeds int is still compared with the range.
    struct Case {
        const char *text;
        int min, max;
        int plain;      // srm_util_set_value
        int neg2one;    // srm_util_set_value_negative2one
        bool replaced;
        std::vector<std::string> plain_log, neg2one_log;
    } cases[] = {
        {"30", 2, 60, 30, 30, false, none(), none()},
        {"2", 2, 60, 2, 2, false, none(), none()},
        {"60", 2, 60, 60, 60, false, none(), none()},
        {"+7", 2, 60, 7, 7, false, none(), none()},
        {"61", 2, 60, 60, 60, true, one(over), one(over)},
        {"1", 2, 60, 2, 2, true, one(under), one(under)},
        {"0", 2, 60, 2, 2, true, one(under), one(under)},
        {"-5", 2, 60, 2, 1, true, one(under), one(to_one)},
        {"-2147483649", 2, 60, 2, 1, true, one(under), one(to_one)},  // past int, within long
        {nullptr, 2, 60, 10, 10, true, one(inval), one(inval)},
        {"", 2, 60, 10, 10, true, one(inval), one(inval)},
        {"abc", 2, 60, 10, 10, true, one(inval), one(inval)},
        {"12x", 2, 60, 10, 10, true, one(inval), one(inval)},
        {"0x10", 2, 60, 10, 10, true, one(inval), one(inval)},
        {"1.5", 2, 60, 10, 10, true, one(inval), one(inval)},
        {"99999999999999999999", 2, 60, 10, 10, true, one(inval), one(inval)},  // range error
        // a value past int is clamped to the maximum, never cut to 32 bits
        {"2147483648", 1, INT_MAX, INT_MAX, INT_MAX, true,
         one("KEY exceeded the maximum value, so it was changed to the maximum value (2147483647)."),
         one("KEY exceeded the maximum value, so it was changed to the maximum value (2147483647).")},
        {"4294967297", 1, INT_MAX, INT_MAX, INT_MAX, true,
         one("KEY exceeded the maximum value, so it was changed to the maximum value (2147483647)."),
         one("KEY exceeded the maximum value, so it was changed to the maximum value (2147483647).")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // No row expects -99, so a setter that leaves the field untouched fails. The flag starts
        // at 0 because the setters only ever raise it.
        int field = -99, result = 0;
        srm_util_set_value(&field, c.text, c.min, c.max, 10, &result, "KEY");
        EXPECT_EQ(field, c.plain);
        EXPECT_EQ(result, c.replaced ? 1 : 0);
        // Reading the log here also empties it, so the check of the second setter below does not
        // see the lines of the first.
        EXPECT_EQ(lines(), c.plain_log);

        // Both variables are reset, since a field or flag left over from the first setter could
        // hide that the second did nothing.
        field = -99;
        result = 0;
        srm_util_set_value_negative2one(&field, c.text, c.min, c.max, 10, &result, "KEY");
        EXPECT_EQ(field, c.neg2one);
        EXPECT_EQ(result, c.replaced ? 1 : 0);
        EXPECT_EQ(lines(), c.neg2one_log);
    }
}

TEST_F(Value, IntegerSettersNeitherClearTheFlagNorTalkWithoutKeyword) {
    // The flag starts raised, as if an earlier setting had already been replaced, so one flag can
    // be shared by a series of calls.
    int field = 0, result = 1;
    srm_util_set_value(&field, "5", 1, 9, 3, &result, "KEY");
    EXPECT_EQ(field, 5);
    EXPECT_EQ(result, 1);  // a valid value leaves an earlier replacement reported
    result = 0;
    // -4 is negative, so the result is 1 and not the minimum 2. The null keyword silences the
    // message but not the flag.
    srm_util_set_value_negative2one(&field, "-4", 2, 9, 3, &result, nullptr);
    EXPECT_EQ(field, 1);
    EXPECT_EQ(result, 1);
    srm_util_set_value(&field, "x", 2, 9, 3, &result, nullptr);
    EXPECT_EQ(field, 3);
    // One check covers all three calls: the first had nothing to report and the other two had no
    // keyword.
    EXPECT_EQ(lines(), none());
}

// ---- decimal numbers ---------------------------------------------------------

TEST_F(Value, DecimalSettersKeepTheRange) {
    const std::string inval = "RATE had an invalid value, so it was changed to the default value (80).";
    const std::string over = "RATE exceeded the maximum value, so it was changed to the maximum value (100).";
    const std::string under = "RATE was smaller than 10, so it was changed to the minimum value (10).";
    const std::string to_one = "RATE was smaller than 10, so it was changed to the minimum value (1).";
    // The rate is the common result divided by 100, so "50.5" gives 50.5 and 0.505. The exception
    // is a negative text, where the rate function falls back to 1 percent: "-3" gives 10 from the
    // common function but 0.01 as a rate. "0" is not negative and gives the minimum in both.
    struct Case {
        const char *text;
        double common;  // srm_util_convert_str2double_common
        double rate;    // srm_util_convert_str2rate (already divided by 100)
        bool replaced;
        std::vector<std::string> common_log, rate_log;
    } cases[] = {
        {"50.5", 50.5, 0.505, false, none(), none()},
        {"10", 10, 0.10, false, none(), none()},
        {"100", 100, 1.0, false, none(), none()},
        {"2.5e1", 25, 0.25, false, none(), none()},
        {"150", 100, 1.0, true, one(over), one(over)},
        {"5", 10, 0.10, true, one(under), one(under)},
        {"0", 10, 0.10, true, one(under), one(under)},
        {"-3", 10, 0.01, true, one(under), one(to_one)},
        {"-0.5", 10, 0.01, true, one(under), one(to_one)},
        {nullptr, 80, 0.8, true, one(inval), one(inval)},
        {"", 80, 0.8, true, one(inval), one(inval)},
        {"abc", 80, 0.8, true, one(inval), one(inval)},
        {"12.5%", 80, 0.8, true, one(inval), one(inval)},
        // not numbers a setting can hold: NaN would pass every range check
        {"nan", 80, 0.8, true, one(inval), one(inval)},
        {"inf", 80, 0.8, true, one(inval), one(inval)},
        {"-inf", 80, 0.8, true, one(inval), one(inval)},
        {"0x10", 80, 0.8, true, one(inval), one(inval)},
        {"1e999", 80, 0.8, true, one(inval), one(inval)},   // overflow
        {"1e-999", 80, 0.8, true, one(inval), one(inval)},  // underflow
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        double field = -99;
        int result = 0;
        srm_util_convert_str2double_common(&field, c.text, 10, 100, 80, &result, "RATE");
        // The comparison allows a few units of rounding in the last place, which quotients such as
        // 50.5 / 100 need.
        EXPECT_DOUBLE_EQ(field, c.common);
        EXPECT_EQ(result, c.replaced ? 1 : 0);
        EXPECT_EQ(lines(), c.common_log);

        field = -99;
        result = 0;
        srm_util_convert_str2rate(&field, c.text, 10, 100, 80, &result, "RATE");
        EXPECT_DOUBLE_EQ(field, c.rate);
        EXPECT_EQ(result, c.replaced ? 1 : 0);
        EXPECT_EQ(lines(), c.rate_log);
    }
}

TEST_F(Value, DecimalMessagesShowFractions) {
    double field = 0;
    int result = 0;
    // 9.75 lies above 2.25, and both bounds have fractions, so a message that printed whole
    // numbers would not match.
    srm_util_convert_str2double_common(&field, "9.75", 0.5, 2.25, 1.5, &result, "RATE");
    EXPECT_DOUBLE_EQ(field, 2.25);
    EXPECT_EQ(lines(), one("RATE exceeded the maximum value, so it was changed to the maximum value (2.25)."));
    // 0.25 is raised to the minimum 0.5 and then divided, giving 0.005. The message shows the
    // bound before the division, in the unit of the setting.
    srm_util_convert_str2rate(&field, "0.25", 0.5, 2.25, 1.5, &result, "RATE");
    EXPECT_DOUBLE_EQ(field, 0.005);
    EXPECT_EQ(lines(), one("RATE was smaller than 0.5, so it was changed to the minimum value (0.5)."));
}

// ---- unsigned parsers ---------------------------------------------------------

TEST_F(Value, UnsignedParsers) {
    // The two flags differ where a number fits 64 bits but not unsigned int: 4294967295 passes all
    // three parsers, and 4294967296 fails only the 32-bit one. A minus sign is refused even in
    // "-0" and after a space, because the C conversion functions accept it and wrap "-1" to the
    // largest value.
    struct Case {
        const char *text;
        bool ok64;  // srm_util_strtoul and srm_util_strtoull
        unsigned long long v64;
        bool ok32;  // srm_util_strtoui
        unsigned int v32;
    } cases[] = {
        {"0", true, 0, true, 0},
        {"42", true, 42, true, 42},
        {"+7", true, 7, true, 7},
        {"4294967295", true, 4294967295ULL, true, 4294967295U},
        {"4294967296", true, 4294967296ULL, false, 0},  // past unsigned int
        {"18446744073709551615", true, 18446744073709551615ULL, false, 0},
        {"18446744073709551616", false, 0, false, 0},  // past 64 bits
        {"-1", false, 0, false, 0},                    // not the largest value
        {" -1", false, 0, false, 0},
        {"-0", false, 0, false, 0},
        {nullptr, false, 0, false, 0},
        {"", false, 0, false, 0},
        {" ", false, 0, false, 0},
        {"+", false, 0, false, 0},
        {"12a", false, 0, false, 0},
        {"0x1f", false, 0, false, 0},
        {"1.0", false, 0, false, 0},
    };
    for (const Case &c : cases) {
        // A null text is reported as an empty one, so its expected message is "Can not get
        // value[NUM : ].".
        const char *shown = c.text ? c.text : "";
        SCOPED_TRACE(c.text ? c.text : "(null)");
        const std::vector<std::string> fail = one(std::string("Can not get value[NUM : ") + shown + "].");

        // The output starts at 99 while failing rows expect 0, which proves that a failed parse
        // stores 0 and does not leave the old value in place.
        unsigned long ul = 99;
        int result = 0;
        EXPECT_EQ(srm_util_strtoul(c.text, &ul, &result, "NUM"), c.ok64 ? 0 : 1);
        EXPECT_EQ(ul, c.v64);
        EXPECT_EQ(result, c.ok64 ? 0 : 1);
        EXPECT_EQ(lines(), c.ok64 ? none() : fail);

        unsigned long long ull = 99;
        result = 0;
        EXPECT_EQ(srm_util_strtoull(c.text, &ull, &result, "NUM"), c.ok64 ? 0 : 1);
        EXPECT_EQ(ull, c.v64);
        EXPECT_EQ(result, c.ok64 ? 0 : 1);
        EXPECT_EQ(lines(), c.ok64 ? none() : fail);

        // The narrower parser has its own expectations: for 4294967296 it must return 1, store 0
        // and log the failure that the two calls above did not have.
        unsigned int ui = 99;
        result = 0;
        EXPECT_EQ(srm_util_strtoui(c.text, &ui, &result, "NUM"), c.ok32 ? 0 : 1);
        EXPECT_EQ(ui, c.v32);
        EXPECT_EQ(result, c.ok32 ? 0 : 1);
        EXPECT_EQ(lines(), c.ok32 ? none() : fail);
    }
}

TEST_F(Value, UnsignedParsersWithoutOutputs) {
    // The value, the flag and the keyword may each be null; the return value alone then tells
    // success from failure.
    EXPECT_EQ(srm_util_strtoui("12", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(srm_util_strtoui("x", nullptr, nullptr, nullptr), 1);
    // Unlike the setters, a parser still logs without a keyword and leaves its place empty. There
    // is one line, from the "x", since the valid "12" logs nothing.
    EXPECT_EQ(lines(), one("Can not get value[ : x]."));
}

// ---- formatters ---------------------------------------------------------------

TEST_F(Value, Formatters) {
    // Each lambda fixes the number and leaves buffer and size open. As they capture nothing they
    // convert to the plain function pointer, so formatters with different argument types share one
    // table.
    struct Case {
        const char *name;
        char *(*fn)(char *, size_t);
        const char *text;
    } cases[] = {
        {"_itoa 0", [](char *b, size_t n) { return _itoa(0, b, n); }, "0"},
        {"_itoa max", [](char *b, size_t n) { return _itoa(UINT_MAX, b, n); }, "4294967295"},
        {"_dtoa -1", [](char *b, size_t n) { return _dtoa(-1, b, n); }, "-1"},
        {"_dtoa min", [](char *b, size_t n) { return _dtoa(INT_MIN, b, n); }, "-2147483648"},
        {"_dtoa max", [](char *b, size_t n) { return _dtoa(INT_MAX, b, n); }, "2147483647"},
        {"_lltoa 0", [](char *b, size_t n) { return _lltoa(0, b, n); }, "0"},
        {"_lltoa max", [](char *b, size_t n) { return _lltoa(ULLONG_MAX, b, n); }, "18446744073709551615"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t len = std::strlen(c.text);
        // The longest text has 20 digits, so 32 bytes leave room for the terminator and for
        // checking the bytes behind it.
        char buf[32];
        // The filler makes a missing terminator show up, because stale zero bytes would otherwise
        // end the string by chance.
        std::memset(buf, 'z', sizeof buf);
        EXPECT_EQ(c.fn(buf, sizeof buf), buf);
        EXPECT_STREQ(buf, c.text);
        std::memset(buf, 'z', sizeof buf);
        EXPECT_EQ(c.fn(buf, len + 1), buf);  // exactly the text and its NUL
        EXPECT_STREQ(buf, c.text);
        std::memset(buf, 'z', sizeof buf);
        // For "4294967295" the size is 10 and the text needs 11 bytes with its NUL. The call must
        // return null and leave an empty string.
        EXPECT_EQ(c.fn(buf, len), nullptr);  // one byte short: nothing cut is handed back
        EXPECT_STREQ(buf, "");
        EXPECT_EQ(buf[len], 'z');  // nothing written past the size
        // With size 0 there is no room even for the terminator, and with a null buffer there is
        // nowhere to write; both must give null.
        EXPECT_EQ(c.fn(buf, 0), nullptr);
        EXPECT_EQ(c.fn(nullptr, 8), nullptr);
    }
}

}  // namespace
