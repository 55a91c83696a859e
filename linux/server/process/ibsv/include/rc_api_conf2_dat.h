// Records of the information API's configuration service (host byte
// order): group information with its failover policy (code 19), resource
// information by type (code 20), dependency lists (code 75), properties of
// resources and monitors (codes 31, 32), parameter values (codes 33, 34),
// monitor information (code 21), common settings (codes 46, 48, 68) and
// per-server parameter values (codes 47, 49). Filled by vtqibsv (handlers
// in src/api/rc_api_conf2.h); read by the REST back end's cluster map and by
// every program that reads these replies.
#pragma once

#include <cstddef>

#include "rc_api_dat.h"

// ---- records (host byte order) -------------------------------------------------
typedef struct _VTQ_GRP_INFO {
    // Texts are fixed arrays inside the record and there are no pointers, so the record can be
    // passed on as plain bytes.
    char name[256];
    char type[32];
    char comment[256];
    unsigned int failover;
    // The two shorts share one 4-byte slot at 548, so no padding follows and reserve starts at
    // 552.
    unsigned short checksvvuse;
    unsigned short checksvvto;
    char reserve[1024];
    unsigned int migflag;
    unsigned int forcestart;
    unsigned int start;
    unsigned int exclusive;
    unsigned int failback;
    // The policy list starts right behind this field, at byte 1600. A record of 1612 bytes
    // therefore carries (1612 - 1600) / 4 = 3 entries.
    unsigned int blacklistuse;
    // followed by unsigned int policy[n], n = (size - 1600) / 4
} VTQ_GRP_INFO;
// These checks fix the byte layout that readers rely on. A field added, resized or moved stops the
// build here instead of shifting the values a reader sees.
static_assert(sizeof(VTQ_GRP_INFO) == 1600);
static_assert(offsetof(VTQ_GRP_INFO, failover) == 544 && offsetof(VTQ_GRP_INFO, checksvvto) == 550);
static_assert(offsetof(VTQ_GRP_INFO, migflag) == 1576 && offsetof(VTQ_GRP_INFO, blacklistuse) == 1596);

// Common head of the resource records below, which hold it as their first member `cmn`. It lies at
// offset 0, so a reader can look at the head, for instance its type, before choosing the full
// record.
typedef struct _VTQ_RSC_INFO {
    char name[256];
    char type[32];
    char comment[256];
    // The underscore is needed because class is a keyword in C++.
    unsigned int class_;  // "class"
    unsigned int paramnum;
    unsigned int icon;
    char reserve[16];
    unsigned int actaction;
    unsigned int actretry;
    unsigned int actfo;
    unsigned int deactaction;
    unsigned int deactretry;
    char depends[1024];
} VTQ_RSC_INFO;
static_assert(sizeof(VTQ_RSC_INFO) == 1616);
static_assert(offsetof(VTQ_RSC_INFO, class_) == 544 && offsetof(VTQ_RSC_INFO, actaction) == 572);
static_assert(offsetof(VTQ_RSC_INFO, depends) == 592);

// The head takes 1616 bytes, so device starts there and mntretry follows at 1616 + 1024 + 16 + 16
// + 1024 + 1024 = 4720. The record's own type is a separate field from cmn.type.
typedef struct _VTQ_DISK_INFO {
    VTQ_RSC_INFO cmn;
    char device[1024];
    char fs[16];
    char type[16];
    char mntpoint[1024];
    char mntopt[1024];
    unsigned int mntretry, mntto, umntretry, umntto;
    char umntact[16];
    char fsckopt[1024];
    unsigned int fsckto;
    char reserve[16];
} VTQ_DISK_INFO;
static_assert(sizeof(VTQ_DISK_INFO) == 5796);
static_assert(offsetof(VTQ_DISK_INFO, mntretry) == 4720 && offsetof(VTQ_DISK_INFO, fsckto) == 5776);

// Each path is followed by its own two numbers: actpath ends at 2640, actsync and actto take 8
// bytes, and deactpath starts at 2648.
typedef struct _VTQ_EXEC_INFO {
    VTQ_RSC_INFO cmn;
    char actpath[1024];
    unsigned int actsync, actto;
    char deactpath[1024];
    unsigned int deactsync, deactto;
    char output[1024];
    char reserve[16];
} VTQ_EXEC_INFO;
static_assert(sizeof(VTQ_EXEC_INFO) == 4720);
static_assert(offsetof(VTQ_EXEC_INFO, deactpath) == 2648 && offsetof(VTQ_EXEC_INFO, output) == 3680);

typedef struct _VTQ_FIP_INFO {
    VTQ_RSC_INFO cmn;
    char ip[82];
    // ip ends at 1698, which is no multiple of 4. Naming the two bytes makes the gap before pingto
    // at 1700 a visible part of the record.
    char pad[2];
    unsigned int pingto;
    char reserve[16];
} VTQ_FIP_INFO;
static_assert(sizeof(VTQ_FIP_INFO) == 1720 && offsetof(VTQ_FIP_INFO, pingto) == 1700);

// The mount fields have the names they have in the disk record but other offsets, since hostname
// and sharename come first: mntretry is at 4960 here and at 4720 there. Access must go through the
// right type.
typedef struct _VTQ_NAS_INFO {
    VTQ_RSC_INFO cmn;
    char hostname[256];
    char sharename[1024];
    char fs[16];
    char mntpoint[1024];
    char mntopt[1024];
    unsigned int mntretry, mntto, umntretry, umntto;
    char umntact[16];
    unsigned int pingto;
    char reserve[16];
} VTQ_NAS_INFO;
static_assert(sizeof(VTQ_NAS_INFO) == 5012 && offsetof(VTQ_NAS_INFO, pingto) == 4992);

// The two device paths end at 1616 + 2048 = 3664, where type starts.
typedef struct _VTQ_RAW_INFO {
    VTQ_RSC_INFO cmn;
    char device[1024];
    char rawdevice[1024];
    char type[16];
    char reserve[16];
} VTQ_RAW_INFO;
static_assert(sizeof(VTQ_RAW_INFO) == 3696 && offsetof(VTQ_RAW_INFO, type) == 3664);

// The table takes 8 * 108 = 864 bytes inside VTQ_MD_INFO, from 4712 to 5576. Changing either
// number moves all fields behind it and trips the checks.
#define VTQ_MDC_MAX 8
#define VTQ_MDC_LEN 108
#pragma pack(push, 2)
// The pack of 2 lowers the record's alignment from 4 to 2, so code must not count on a 4-byte
// aligned start. The offsets come out the same as without it, because the fields already fill each
// gap.
typedef struct _VTQ_MD_INFO {
    VTQ_RSC_INFO cmn;
    unsigned short port;
    char fs[16];
    char diskname[1024];
    char cppath[1024];
    char dppath[1024];
    // dppath ends at 4706; these two bytes bring mdcnum to 4708, a multiple of 4.
    char pad[2];
    unsigned int mdcnum;
    char mdc[VTQ_MDC_MAX][VTQ_MDC_LEN];
    char nmppath[1024];
    char mntpoint[1024];
    char mntopt[1024];
    unsigned int mntretry, mntto, umntretry, umntto;
    char umntact[16];
    char fsckopt[1024];
    unsigned int fsckto;
    char reserve[16];
} VTQ_MD_INFO;
#pragma pack(pop)
static_assert(sizeof(VTQ_MD_INFO) == 9724);
static_assert(offsetof(VTQ_MD_INFO, fs) == 1618 && offsetof(VTQ_MD_INFO, mdcnum) == 4708);
static_assert(offsetof(VTQ_MD_INFO, mdc) == 4712 && offsetof(VTQ_MD_INFO, nmppath) == 5576);
static_assert(offsetof(VTQ_MD_INFO, fsckto) == 9704);

// clear and force are two separate numbers at 2640 and 2644, directly behind the group name.
typedef struct _VTQ_VXDG_INFO {
    VTQ_RSC_INFO cmn;
    char diskgrp[1024];
    unsigned int clear, force;
    char reserve[16];
} VTQ_VXDG_INFO;
static_assert(sizeof(VTQ_VXDG_INFO) == 2664 && offsetof(VTQ_VXDG_INFO, force) == 2644);

// Starts like the raw record, with device and rawdevice, but fs takes the place of type at 3664.
// The mount and fsck fields then follow in the order of the disk record.
typedef struct _VTQ_VXVOL_INFO {
    VTQ_RSC_INFO cmn;
    char device[1024];
    char rawdevice[1024];
    char fs[16];
    char mntpoint[1024];
    char mntopt[1024];
    unsigned int mntretry, mntto, umntretry, umntto;
    char umntact[16];
    char fsckopt[1024];
    unsigned int fsckto;
    char reserve[16];
} VTQ_VXVOL_INFO;
static_assert(sizeof(VTQ_VXVOL_INFO) == 6804 && offsetof(VTQ_VXVOL_INFO, fsckto) == 6784);

// The number comes first, so grpname starts at 4 and rscname at 260.
typedef struct _RC_DAT_GET_RSC_DEPENDENCY_IN {
    unsigned int opt;  // 0: what rscname depends on; 1: what depends on rscname
    char grpname[256];  // empty: look the group up
    char rscname[256];
} RC_DAT_GET_RSC_DEPENDENCY_IN;
static_assert(sizeof(RC_DAT_GET_RSC_DEPENDENCY_IN) == 516);

// Made of char arrays only, so it needs no alignment and an array of them has no gaps: entry 2
// starts at 2 * 272 = 544.
typedef struct _VTQ_NAME_INFO {
    char name[256];
    char reserve[16];
} VTQ_NAME_INFO;
static_assert(sizeof(VTQ_NAME_INFO) == 272);

// Code 31 head (1876 bytes) and code 32 head (1400 bytes), each followed by
// paramnum VTQ_PARAMS records.
typedef struct _VTQ_RSC_PROP {
    char name[256];
    char type[32];
    char comment[256];
    unsigned int class_;
    // Gives the length of the tail: 3 parameters make a reply of 1876 + 3 * 668 = 3880 bytes. At
    // the cap of 1024 below it is 685908 bytes, far within an int.
    unsigned int paramnum;
    unsigned int icon;
    char reserve[16];
    // This field has no counterpart in VTQ_RSC_INFO. It takes offset 572, where actaction lies
    // there, so the two records agree only up to here and must not be cast to each other.
    unsigned int start;
    unsigned int actaction, actretry, actfo, deactaction, deactretry;
    char depends[1024];
    char title[256];
} VTQ_RSC_PROP;
static_assert(sizeof(VTQ_RSC_PROP) == 1876);
static_assert(offsetof(VTQ_RSC_PROP, start) == 572 && offsetof(VTQ_RSC_PROP, depends) == 596);
static_assert(offsetof(VTQ_RSC_PROP, title) == 1620);

// The first 1144 bytes have the same fields at the same offsets as VTQ_MON_INFO; title is added
// behind threshold. A change to one of the two should be weighed against the other.
typedef struct _VTQ_MON_PROP {
    char name[256];
    char type[32];
    char comment[256];
    unsigned int paramnum;
    unsigned int startmonwait;
    int nice;
    char reserve[16];
    char target[256];
    unsigned int timing, interval, timeout, reconfirmation;
    char reltype[32];
    char relname[256];
    unsigned int action, retry, threshold;
    char title[256];
} VTQ_MON_PROP;
static_assert(sizeof(VTQ_MON_PROP) == 1400);
static_assert(offsetof(VTQ_MON_PROP, target) == 572 && offsetof(VTQ_MON_PROP, reltype) == 844);
static_assert(offsetof(VTQ_MON_PROP, action) == 1132 && offsetof(VTQ_MON_PROP, title) == 1144);

// Repeated in the tail of the properties replies, so record i starts at the head's size plus i *
// 668. The size is a multiple of 4, which keeps type and size aligned in each of them.
typedef struct _VTQ_PARAMS {
    char name[256];
    char comment[256];
    unsigned int type;
    int size;
    char path[128];
    unsigned int display;
    char reserve[16];
} VTQ_PARAMS;
static_assert(sizeof(VTQ_PARAMS) == 668);
static_assert(offsetof(VTQ_PARAMS, type) == 512 && offsetof(VTQ_PARAMS, path) == 520);
static_assert(offsetof(VTQ_PARAMS, display) == 648);

// type sits between the two texts, so path starts at 260 and not at 256.
typedef struct _RC_DAT_GET_PARAM_IN {
    char name[256];
    unsigned int type;  // 0 string, 1 integer
    char path[128];     // key below the object
} RC_DAT_GET_PARAM_IN;
static_assert(sizeof(RC_DAT_GET_PARAM_IN) == 388 && offsetof(RC_DAT_GET_PARAM_IN, path) == 260);

// Parameters counted in a properties reply at most: the reply size must stay
// far inside the int reply size of the entry.
#define RC_API_PARAMNUM_MAX 1024

// ---- monitor information (code 21) ------------------------------------------------
typedef struct _VTQ_MON_INFO {
    // Common head of the monitor records below, again held first as `cmn`. Unlike the resource
    // head it has no class_ or icon, so paramnum is at 544 here and at 548 there.
    char name[256];
    char type[32];
    char comment[256];
    unsigned int paramnum;
    unsigned int startmonwait;
    // Signed, unlike its neighbours, so that a negative value survives.
    int nice;
    char reserve[16];
    char target[256];
    unsigned int timing, interval, timeout, reconfirmation;
    char reltype[32];
    char relname[256];
    unsigned int action, retry, threshold;
} VTQ_MON_INFO;
static_assert(sizeof(VTQ_MON_INFO) == 1144);
static_assert(offsetof(VTQ_MON_INFO, target) == 572 && offsetof(VTQ_MON_INFO, relname) == 876);
static_assert(offsetof(VTQ_MON_INFO, threshold) == 1140);

// type takes 32 bytes before object, which puts object at 1176; the other monitor records that
// have an object start it at 1144.
typedef struct _VTQ_DISKW_INFO {
    VTQ_MON_INFO cmn;
    char type[32];
    char object[1024];
    char method[16];
    unsigned int size;
    char reserve[16];
} VTQ_DISKW_INFO;
static_assert(sizeof(VTQ_DISKW_INFO) == 2236 && offsetof(VTQ_DISKW_INFO, size) == 2216);

#define VTQ_IPW_MAX 8
#define VTQ_IPW_IPLEN 46
typedef struct _VTQ_IPW_INFO {
    VTQ_MON_INFO cmn;
    unsigned int num;
    // All eight slots are always part of the record, whatever num holds: 8 * 46 = 368 bytes from
    // 1148 to 1516.
    char ip[VTQ_IPW_MAX][VTQ_IPW_IPLEN];
    char reserve[16];
} VTQ_IPW_INFO;
static_assert(sizeof(VTQ_IPW_INFO) == 1532 && offsetof(VTQ_IPW_INFO, ip) == 1148);

typedef struct _VTQ_PIDW_INFO {
    VTQ_MON_INFO cmn;
    unsigned int pid;
    char reserve[16];
} VTQ_PIDW_INFO;
static_assert(sizeof(VTQ_PIDW_INFO) == 1164);

// Both names stand for one and the same type, so the compiler cannot tell them apart. A field
// added for one monitor would appear in the other as well.
typedef struct _VTQ_USERW_INFO {
    VTQ_MON_INFO cmn;
    char reserve[16];
} VTQ_USERW_INFO, VTQ_VXDW_INFO;
static_assert(sizeof(VTQ_USERW_INFO) == 1160);

// One layout under two names, as above, with a 256-byte object behind the head.
typedef struct _VTQ_MDW_INFO {
    VTQ_MON_INFO cmn;
    char object[256];
    char reserve[16];
} VTQ_MDW_INFO, VTQ_MIIW_INFO;
static_assert(sizeof(VTQ_MDW_INFO) == 1416);

typedef struct _VTQ_MDNW_INFO {
    VTQ_MON_INFO cmn;
    // The length is written out, so a change of VTQ_MDC_LEN does not reach this field.
    char mdc[108];
    char reserve[16];
} VTQ_MDNW_INFO;
static_assert(sizeof(VTQ_MDNW_INFO) == 1268);

// object and device together take 2048 bytes, so method starts at 3192 and size at 3208.
typedef struct _VTQ_RAWW_INFO {
    VTQ_MON_INFO cmn;
    char object[1024];
    char device[1024];
    char method[16];
    unsigned int size;
    char reserve[16];
} VTQ_RAWW_INFO;
static_assert(sizeof(VTQ_RAWW_INFO) == 3228 && offsetof(VTQ_RAWW_INFO, size) == 3208);

// Has no device field, so method follows object directly at 2168.
typedef struct _VTQ_VXVOLW_INFO {
    VTQ_MON_INFO cmn;
    char object[1024];
    char method[16];
    unsigned int size;
    char reserve[16];
} VTQ_VXVOLW_INFO;
static_assert(sizeof(VTQ_VXVOLW_INFO) == 2204 && offsetof(VTQ_VXVOLW_INFO, size) == 2184);

typedef struct _VTQ_MTW_INFO {
    VTQ_MON_INFO cmn;
    // The names in the tail have 32 bytes each, not the 256 of the name fields. With num 3 the
    // tail runs from 1164 to 1260.
    unsigned int num;
    char reserve[16];
    // followed by char mon[num][32]
} VTQ_MTW_INFO;
static_assert(sizeof(VTQ_MTW_INFO) == 1164);

// ---- common settings (codes 46, 48, 68) --------------------------------------------
#define VTQ_RSC_POLICY_MAX 32
// ver and size in front shift the familiar fields by 8 bytes: actaction would be at 544 without
// them and is at 552. The per-server tail begins at 2096, so two servers end it at 2104.
typedef struct _VTQ_RSC_COMMON {
    int ver;
    int size;
    char name[256];
    char type[32];
    char comment[256];
    unsigned int actaction, actto, actretry, actinterval;
    // Signed here, while actfo in VTQ_RSC_INFO is unsigned; a value copied between them can change
    // its meaning if negative.
    int actfo;
    unsigned int deactaction, deactto, deactretry, deactinterval;
    char depends[1024];
    char title[256];
    unsigned int icon;
    unsigned int class_;
    unsigned int paramnum;
    unsigned int ctlcmd;
    int actscriptflag;
    int deactscriptflag;
    unsigned char preactflg, predeactflg, postactflg, postdeactflg;
    unsigned short start;
    // start ends at 1898; the pad brings policynum to 1900.
    char pad[2];
    int policynum;
    // A fixed array, unlike the open-ended list behind VTQ_GRP_INFO. An index must stay below 32
    // even if policynum says more, or it runs into reserve.
    unsigned int policy[VTQ_RSC_POLICY_MAX];
    char reserve[64];
    // followed by unsigned int srvsep[servers]
} VTQ_RSC_COMMON;
static_assert(sizeof(VTQ_RSC_COMMON) == 2096);
static_assert(offsetof(VTQ_RSC_COMMON, actfo) == 568 && offsetof(VTQ_RSC_COMMON, depends) == 588);
static_assert(offsetof(VTQ_RSC_COMMON, icon) == 1868 && offsetof(VTQ_RSC_COMMON, preactflg) == 1892);
static_assert(offsetof(VTQ_RSC_COMMON, start) == 1896 && offsetof(VTQ_RSC_COMMON, policy) == 1904);

// Built like VTQ_MON_INFO after ver and size, but paramnum, startmonwait and nice have moved
// behind the texts, so target follows comment directly at 552.
typedef struct _VTQ_MON_COMMON {
    int ver;
    int size;
    char name[256];
    char type[32];
    char comment[256];
    char target[256];
    unsigned int timing, interval, timeout, reconfirmation;
    char reltype[32];
    char relname[256];
    unsigned int action, retry;
    int threshold;
    unsigned int startmonwait;
    int nice;
    char title[256];
    unsigned int icon, class_, paramnum, ctlcmd;
    int actscriptflag;
    unsigned int getdumpflag, actmigflag;
    char reserve[64];
} VTQ_MON_COMMON;
static_assert(sizeof(VTQ_MON_COMMON) == 1480);
static_assert(offsetof(VTQ_MON_COMMON, target) == 552 && offsetof(VTQ_MON_COMMON, relname) == 856);
static_assert(offsetof(VTQ_MON_COMMON, title) == 1132 && offsetof(VTQ_MON_COMMON, actmigflag) == 1412);

typedef struct _VTQ_MON_COMMON_EX {
    int ver;
    int size;
    char name[256];
    char type[32];
    char comment[256];
    char target[256];
    unsigned int timing, interval, timeout, reconfirmation;
    char reltype[32];
    char relname[256];
    unsigned int action, retry;
    int threshold;
    // Inserted in the middle, not added at the end: the record matches VTQ_MON_COMMON only for its
    // first 1124 bytes. startmonwait moves from 1124 to 1128 and title from 1132 to 1136, so the
    // shorter type cannot be used to read this one.
    int scrptthreshold;
    unsigned int startmonwait;
    int nice;
    char title[256];
    unsigned int icon, class_, paramnum, ctlcmd;
    // Two of these three flags are new against VTQ_MON_COMMON, which moves actscriptflag from 1404
    // to 1416.
    int rstscriptflag, foscriptflag, actscriptflag;
    unsigned int getdumpflag, actmigflag;
    int simuflag, tonoreconfirmationflag, tonorecoveryflag, metricsuse;
    char reserve[64];
} VTQ_MON_COMMON_EX;
static_assert(sizeof(VTQ_MON_COMMON_EX) == 1508);
static_assert(offsetof(VTQ_MON_COMMON_EX, scrptthreshold) == 1124 && offsetof(VTQ_MON_COMMON_EX, title) == 1136);
static_assert(offsetof(VTQ_MON_COMMON_EX, rstscriptflag) == 1408 && offsetof(VTQ_MON_COMMON_EX, metricsuse) == 1440);

// ---- per-server parameter values (codes 47, 49) ---------------------------------
// A chain of VTQ_VALUE records laid end to end: each a 304-byte head and its
// data area; `offset` is the reply offset of the next record, 0 in the last.
typedef struct _VTQ_VALUE {
    int ver;
    int size;
    char name[256];
    unsigned int type;  // 0 char, 1 int, 2 int->char, 3 on/off, 4 multi
    unsigned int display;
    // Counted from the start of the reply, not from this record. If the first record has 16 data
    // bytes, its offset is 304 + 16 = 320. The value 0 can mark the end because only the first
    // record lies there, and it is never a next one.
    int offset;
    int paramsize;
    int num;
    int srvsep;
    char reserve[16];
} VTQ_VALUE;
// The data area starts right behind these 304 bytes, so a larger head would move the data of every
// record in the chain.
static_assert(sizeof(VTQ_VALUE) == 304);
static_assert(offsetof(VTQ_VALUE, type) == 264 && offsetof(VTQ_VALUE, offset) == 272);
static_assert(offsetof(VTQ_VALUE, srvsep) == 284);

// A text value's size in bytes must lie in 1 to this.
#define RC_VTQVAL_CHAR_MAX 1024
