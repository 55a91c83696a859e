// Log bridge: the merge of the servers' recorded user logs.
//
// The merge directory (gContext.mergedir) holds one folder per server, named
// after the server, each with that server's "userlog.txt". The merge reads
// them in 4096-byte buffers, orders the lines by their normalised time and
// writes each to "merged_userlog.txt" (mode 0600) in the merge directory:
//   <time> <masked server> <level> [<module>] <masked message>
// Memory is bounded: one 4096-byte buffer per server and one for the output.
//
// User-log line (as the log library writes it and the recording copies it):
//   Y/M/D h:m:s.ms <word> <word> <LEVEL> [<module>] <message>\n
// seven decimal numbers, two words the merge does not keep, a level of at
// most 5 characters, the module name of at most 31 characters in brackets
// (blanks before the "]" allowed), the message after blanks and tabs. The
// time is normalised to "%04d/%02d/%02d %02d:%02d:%02d.%03d" (23 characters;
// a time that does not come out at 23 characters is malformed).
//
// Decisions beyond the plain reading of lines:
// - A line of 4095 bytes or more is cut: its first 4094 bytes are merged as
//   a line and the rest up to its newline dropped (logged), and the merge of
//   that server goes on with the next line.
// - A message whose masked form does not fit even an empty output buffer is
//   cut to fit and ends with a newline, instead of ending the merge.
// - After a successful merge each server's userlog.txt is removed, so that
//   the collection that leaves the cluster holds the log only masked.
// - Equal times: the order rotates as the passes re-parse the head (see
//   aw_merge.cpp), every line is written once.
#pragma once

#include <stddef.h>

#include "aw_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AW_MERGE_BUFSIZE 4096
#define AW_USERLOG_NAME "userlog.txt"
#define AW_MERGED_NAME "merged_userlog.txt"

typedef struct {
    char timestr[24];  // normalised time, the sort key
    char level[6];
    char modname[32];
    const char *pmsg;  // message start in the source buffer
    size_t msgsize;    // bytes from pmsg to the line's end, newline included
} AW_MERGEMSG_DATA;

typedef struct _AW_MERGESRC_DATA {
    int handle;                    // the open userlog.txt, -1 when none
    char filepath[AW_PATH_SIZE];
    const char *srvname;           // into gContext.srvnames
    char maskedname[AW_NAME_SIZE];
    char buffer[AW_MERGE_BUFSIZE]; // up to 4095 bytes and a NUL
    size_t bufpos;                 // start of the current line
    size_t readsize;               // bytes held
    int eof;                       // the file gave no more data
    AW_MERGEMSG_DATA curmsg;
    int placed;                    // in the order
    int exhausted;                 // no complete line left, out of the merge
    int skipline;                  // dropping the rest of a cut line
} AW_MERGESRC_DATA;

typedef struct _AW_MERGEDST_DATA {
    int handle;
    char filepath[AW_PATH_SIZE];
    char buffer[AW_MERGE_BUFSIZE];
    size_t writesize;  // bytes waiting
} AW_MERGEDST_DATA;

// The whole merge. 0, or the failing step's AW_ERR_* result.
int aw_merge_userlog(void);
// Parses one line (size bytes, newline included when there is one). 0 or
// 999; message->pmsg points into line.
int aw_parse_userlog(const char *line, size_t size, AW_MERGEMSG_DATA *message);
// The level word of a user-log line (the same grammar; the recording looks
// for "ERROR") into a 6-byte buffer. 0; 999 for NULL arguments or size 0, a
// line without a level word, or one whose level word lies beyond size.
int aw_parse_userlog_level(const char *line, size_t size, char *level);
// The position after the first newline within size bytes; NULL when none.
char *aw_find_nextline(char *buffer, size_t size);

int aw_open_merge_files(void);
int aw_read_mergesrc_files(void);
int aw_parse_mergesrc_line(AW_MERGESRC_DATA *source);
int aw_merge_buffers(void);
int aw_write_mergedst_file(void);
int aw_close_merge_files(void);

#ifdef __cplusplus
}
#endif
