// Agent logging and alerts of the application monitor agents built on the
// agent frames (see vtqcommon.h for the frame).
//
// Trace lines: LogTrace writes "[<monitor>]<message>" to the agent's trace
// log (through the log library, filtered by the configured level) and, at
// every level, to the in-memory detail log of the run. The message is
// formatted from the caller's format, which is always a constant of the
// program; outside text (server answers, settings) goes in as a "%s"
// argument and is handed to the log library as data.
//
// Detail log: a list of complete lines, each ending with a newline:
//   first  "***** START [YYYY/MM/DD hh:mm:ss.mmm] [ppppp:tttttttt]"
//   each   "<L> MM/DD hh:mm:ss.mmm[ppppp:tttttttt]<source 15> <func 15> <message>"
//          L: 1 "E", 2 "W", 4 "I", 8/16/32 "T", other "-"; source: the base
//          name of the file cut to 10 characters, ":" and the line as %04d,
//          padded with blanks to 15 characters; func: cut to 15, padded alike;
//          the message cut to 511 characters and the line to 510 before its
//          newline.
//   last   "***** END [...] [...]", added by memlog_write_file
// memlog_write_file writes it to <install>/log/<monitor>_detail.err when
// glogdetail is set at the end of the run.
//
// Alerts: AlertOutX1 splits a text into pieces of at most 400 bytes (at a
// newline, else at 400 bytes, or 399 so that a Shift-JIS double-byte
// character stays whole) and sends each as event id 1 of the agent's log
// module with four string parameters: up to three tab-separated text fields
// and the monitor name after them, the rest empty. Each alert is followed by
// a pause of one second (a SIGTERM cuts the pause short).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// One detail-log line and the queue of them (the queue owns lines and nodes).
typedef struct _LOGMSG {
    char *pcontent;
    struct _LOGMSG *next;
} LOGMSG, *LOGMSGPtr;

typedef struct _LogQueue {
    LOGMSGPtr front;
    LOGMSGPtr rear;
} LogQueue;

extern void *ghtrace;        // trace log handle, NULL while none is open
extern LogQueue glogqueue;   // detail log of the run
extern int glogdetail;       // not 0: ExitFunc writes the detail file

#define MEMLOG_LEVEL_FRAME 0x8000  // level of the START and END lines
#define ALERT_PIECE_MAX 400

// Opens the trace log of the module: policy <module> gives /root/<module>/type
// (log name, default the module word), /root/<module>/log/level (4) and
// /root/<module>/log/size (1000000). 0, or the configuration library's
// failure code with the status text "Internal error. (status=%d) ".
int QebLogOpen(const char *module);
int QebLogClose(void);

int LogTrace(int level, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
// Logs text in pieces of n characters as "pipe(<number>):<piece>"; 0, -1.
int LogTrace_2(const char *text, int n, int number, int level);

int init_memlog_queue(LogQueue *queue);
int add_to_queue(LogQueue *queue, char *line);  // line: malloc'd, owned by the queue afterwards
int memlog_write_mem(int level, const char *file, int line, const char *func, const char *message);
int memlog_cre_datestr(char *out, int level);   // out: 24 bytes
void memlog_write_file(LogQueue *queue);
void memlog_term(LogQueue *queue);

// from, to: charset names for iconv; NULL or equal: no conversion.
int AlertOutX1(const char *file, int line, const char *func, const char *text, const char *from, const char *to);
int AlertOutY2(const char *file, int line, const char *func, int id, const char *piece);

// Seconds of the pause after each alert (1; tests of the splitting set 0).
extern int galertpause;

#ifdef __cplusplus
}
#endif

#define VTQ_TRACE(level, ...) LogTrace((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define VTQ_ENTRY() VTQ_TRACE(32, "entry-func")
#define VTQ_EXIT(rc) VTQ_TRACE(32, "exit-func(%d)", (int)(rc))
