// Value functions of the configuration generator vtqsrmkconf: the setters
// that check a settings value from hasrm.conf against its range, and the
// parsers and formatters of the same module that the generator itself does
// not call.
//
// Every replaced value sets *result to 1 (a result that is already 1 stays
// 1; nothing sets it back to 0). The trace lines go to the log utility
// (sra_lcom.h, level 5 for a replaced value, 2 for a parser failure); the
// events of module "sra" (130 to 136) go through its `phandle`, which
// vtqsrmkconf does not open, so they write nothing there. The setters write
// their messages only when a keyword is given.
//
// Valid texts:
// - integers: a complete decimal number that strtol reads without a range
//   error ("12", "-3", "+4"; not "", "1x", "0x10", "1.5", or one past long);
// - decimal numbers (the double setters): a complete number that strtod
//   reads without a range error (neither overflow nor underflow), finite,
//   and not in strtod's hexadecimal form ("2.5", "-1e2"; not "nan", "inf",
//   "0x1p3", "1e999", "1e-999");
// - unsigned numbers (the strto* parsers): a complete decimal number without
//   a minus sign that fits the type ("0", "+7", "18446744073709551615" for
//   the 64-bit ones, "4294967295" at most for srm_util_strtoui). strtoul
//   itself would read "-1" as the largest value; a negative text is a bad
//   value here.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Size of a path field of the settings record (srm_util_set_path).
#define SRM_CONF_PATH_SIZE 1024

// *field from text within [min, max]: no text or an invalid one gives def
// (event 133, "%s had an invalid value, so it was changed to the default
// value (%d)."); a value above max gives max (135, "%s exceeded the maximum
// value, so it was changed to the maximum value (%d)."); then a value below
// min gives min (134, "%s was smaller than %d, so it was changed to the
// minimum value (%d).").
void srm_util_set_value(int *field, const char *text, int min, int max, int def, int *result, const char *keyword);
// As srm_util_set_value, except that a negative value below min gives 1
// (event 136, "%s was smaller than %d, so it was changed to the minimum
// value (1)."); a value from 0 up to below min still gives min (134).
void srm_util_set_value_negative2one(int *field, const char *text, int min, int max, int def, int *result,
                                     const char *keyword);
// field (SRM_CONF_PATH_SIZE bytes) from a directory text, always ending with
// '/': no text gives def without a message; a text of 512 characters or
// more (130), one that names nothing (131) or no directory (132) gives def.
void srm_util_set_path(const char *text, char *field, const char *def, int *result, const char *keyword);
// *field from a decimal number within [min, max], with the replacements and
// events of srm_util_set_value; the numbers in the trace lines are written
// with "%g" (the events carry them rounded to an int).
void srm_util_convert_str2double_common(double *field, const char *text, double min, double max, double def,
                                        int *result, const char *keyword);
// A rate given in percent: as srm_util_convert_str2double_common, except that
// a negative value below min gives 1 (event 136, "%s was smaller than %g, so
// it was changed to the minimum value (1)."); the value stored is the
// percentage (replacements included) divided by 100.
void srm_util_convert_str2rate(double *field, const char *text, double min, double max, double def, int *result,
                               const char *keyword);
// Unsigned parsers: 0 with *value set, or 1 for a bad text (see above) with
// *value 0, *result 1 and the trace line "Can not get value[%s : %s]."
// (keyword, text; "" for either when NULL) at level 2. value and result may
// be NULL (nothing stored there).
int srm_util_strtoul(const char *text, unsigned long *value, int *result, const char *keyword);
int srm_util_strtoull(const char *text, unsigned long long *value, int *result, const char *keyword);
int srm_util_strtoui(const char *text, unsigned int *value, int *result, const char *keyword);
// The number as text in buf ("%u", "%d" and "%llu"): buf when the whole
// text and its NUL fit in size bytes; NULL otherwise (buf NULL or size 0
// included), with buf then holding "" when it has room for one byte.
char *_itoa(unsigned int value, char *buf, size_t size);
char *_dtoa(int value, char *buf, size_t size);
char *_lltoa(unsigned long long value, char *buf, size_t size);

#ifdef __cplusplus
}
#endif
