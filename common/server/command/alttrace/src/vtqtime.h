// Timestamp texts "YYYY/MM/DD hh:mm:ss.mmm" (23 characters) and their
// arithmetic: parsing in the zone in force (or a given one), differences
// in milliseconds, and a time plus an offset.
#pragma once

#include <stddef.h>
#include <time.h>

struct vtqtime {
    time_t datetime;  // seconds as mktime gives them in the zone in force
    int msec;         // 0 to 999
};

struct vtqtime_timestr_range {
    unsigned start;
    unsigned end;  // exclusive
};

// Digit positions of a timestamp text.
extern const vtqtime_timestr_range TIMESTR_RANGES[7];

#define VTQTIME_TEXT_LEN 23
#define VTQTIME_INVALID_MARK "0000/00/00 00:00:00.000"

// 0 valid; 21 no text; 22 shorter than 23 characters; 23 a separator
// missing; 24 a non-digit in a digit range. Characters after the 23rd are
// not looked at.
int vtqtime_is_invalid_timeformat(const char *text);
// The time of a text (zone: set first when given). 0; 1 no time or text;
// 2 shorter than 23 characters; 5 mktime failed; a zone failure's result.
int vtqtime_get_from_str(vtqtime *out, const char *text, const char *zone);
// The same after validating the text (its result when invalid).
int vtqtime_get_from_str_s(vtqtime *out, const char *text, const char *zone);
// *out = end - start in milliseconds. 0; 1 a missing argument; 4 beyond the
// 32-bit range (about 24.8 days either way); an errno of difftime.
int vtqtime_diff(int *out, const vtqtime *start, const vtqtime *end);
// text + offset milliseconds into out (size bytes). Offset 0 copies the text
// unchanged without any zone. 0; 1 no output, no text or size 0; 2 a text
// shorter than 23 characters; 5 mktime failed; 6 localtime failed; a zone
// failure's result.
int vtqtime_correct(char *out, size_t size, const char *text, int offset, const char *zone);
int vtqtime_correct_s(char *out, size_t size, const char *text, int offset, const char *zone);
// The daylight-saving flag given to mktime (-1: the C library decides).
void vtqtime_set_dst(int flag);
int vtqtime_get_dst();
// Sets TZ to the zone (putenv, then tzset). 0; 1 no zone; 3 longer than 252
// characters; 8 putenv failed.
int vtqtime_set_tzname(const char *zone);
