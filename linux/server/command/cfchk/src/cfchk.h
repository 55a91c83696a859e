// vtqcfchk's summary reader: the rows of <outdir>/cfchk_result.csv that the
// command prints.
//
// A line (at most 2047 characters, its line end not counted) is split into
// fields, the maximal runs of characters other than ',' and '"', so quoted
// fields lose their quotes and empty fields do not count. Rows whose field 0
// is exactly "0" are printed as "<field 1>:<field 3>\n" on `out`, in file
// order; other rows are skipped. 0 when the whole file was read; 255 when it
// cannot be opened, a line has no field at all, or a used row has fewer than
// five fields (the rows printed before stay printed).
#pragma once

#include <stdio.h>

int cfchk_totalresult(const char *outdir, FILE *out);
