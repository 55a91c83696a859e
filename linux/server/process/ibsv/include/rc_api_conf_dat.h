// Records of the configuration requests of the information base server:
// cluster-wide settings (codes 16, 17, 29, 30, 36, 41, 56, 66), servers,
// server groups and exclusion rules (18, 35, 51, 54, 55, 62, 79, 80),
// heartbeat, network-partition and forced-stop information (22, 40, 42, 43,
// 82, 89). Host byte order; every byte a handler does not fill is zero; text
// fields are NUL-terminated within their width. Clients decode these layouts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "rc_api_dat.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- cluster-wide settings -----------------------------------------------------
typedef struct _VTQ_CLS_INFO {  // 16
    // No implicit padding may appear in this record. Three text fields of 256, 256 and 16 bytes
    // put bootto at 528, and a field inserted ahead of it would shift the numbers that clients
    // read by fixed offset.
    char name[256];
    char comment[256];
    char reserve[16];
    uint32_t bootto;
    uint32_t hbto;
    uint32_t hbitv;
    uint16_t hbport;
    uint16_t apiport;
    uint16_t trnport;
    // Three 16-bit ports end at offset 546, and stall needs a multiple of four. Naming the two gap
    // bytes lets them be zeroed as a field and keeps stall at 548.
    char pad1[2];
    int32_t stall;
    uint32_t toratio;
} VTQ_CLS_INFO;

// Not a superset by prefix of VTQ_CLS_INFO: ver and size come first, so name sits at 8 instead of
// 0, and the timeouts follow a reserve block in the middle. A pointer to one record can't be read
// as the other, even though many field names match.
typedef struct _VTQ_CLS_INFO_EX {  // 41
    int32_t ver;
    int32_t size;
    char name[256];
    char comment[256];
    uint32_t svcstartupdelay;
    // This spare area lies at 524 to 1547, not at the end. A setting carved from it must shrink
    // the array by the same number of bytes, or sysinfoflag and all that follows it move.
    char reserve[1024];
    int32_t sysinfoflag;
    uint32_t bootto;
    uint32_t hbto;
    uint32_t hbitv;
    uint16_t hbport;
    uint16_t apiport;
    uint16_t trnport;
    char pad1[2];
    int32_t stall;
    uint32_t toratio;
    uint16_t clsvport;
    // Fills 1582 and 1583, after the lone 16-bit clsvport, so that apito starts at 1584.
    char pad2[2];
    uint32_t apito;
    uint16_t lankhbport;
    uint16_t wmport;
    uint16_t alertport;
    // Starts at 1594, right after three 16-bit ports. Character arrays need no alignment, so the
    // gap is left until after action, where pad3 takes 1658 and 1659 to bring notify to 1660.
    char method[32];
    char action[32];
    char pad3[2];
    uint32_t notify;
    uint32_t maxreboot;
    uint32_t resettime;
    char mail[512];
    uint32_t hbdelay;
    uint32_t mondelay;
    int32_t logmethod;
    uint16_t logport;
    // Brings sigtermflag from 2198 to 2200, the next multiple of four.
    char pad4[2];
    int32_t sigtermflag;
    int32_t usehbflag;
    uint32_t monto;
    int32_t usewnflag;
    int32_t exclusion;
    int32_t altexecflag;
    int32_t foinfo;
    uint32_t deliverytype;
    uint32_t autoreturn;
} VTQ_CLS_INFO_EX;

// The ports here are 32 bits wide, while the same names in VTQ_CLS_INFO_EX are 16 bits. Copy them
// field by field: a block copy between the two records would merge neighbouring ports. With no
// 16-bit members, this layout needs no pad fields.
typedef struct _VTQ_CLSADD_INFO {  // 17
    uint32_t apito;
    uint32_t lankhbport;
    uint32_t wmport;
    uint32_t alertport;
    char method[32];
    uint32_t notify;
    uint32_t maxreboot;
    uint32_t resettime;
    uint32_t hbdelay;
    uint32_t mondelay;
    char mail[512];
    char reserve[1024];
} VTQ_CLSADD_INFO;

// Text and integers alternate without pad fields because fstopact is 32 bytes long and the 16-bit
// members come in even-sized runs. Adding or removing a single 16-bit member would make the
// compiler insert hidden bytes before the next 32-bit one.
typedef struct _VTQ_CLSADD_INFO_EX {  // 56
    int32_t ver;
    int32_t size;
    int32_t cialertflag;
    int32_t cialertgrp;
    int32_t cialertmon;
    int32_t cialertsrv;
    int32_t fstopflag;
    char fstopact[32];
    int32_t fstopto;
    int32_t enalertflag;
    int32_t cpufreqflag;
    int32_t autoactflag;
    int32_t rscactctrl;
    int32_t rscdeactctrl;
    int32_t monactctrl;
    int32_t nprecoveryact;
    int32_t procrecoveryact;
    int32_t harecoveryretry;
    int32_t harecoveryact;
    int32_t notrecoveryact;
    int32_t rscrecoveryact;
    int32_t fstopscriptflag;
    uint32_t fodelay;
    uint32_t grprepouse;
    uint32_t rscrepouse;
    uint32_t monrepouse;
    // Eight 16-bit members run from here to fstdisableflg, 16 bytes in all, so awssnsuse lands on
    // 148 with no gap.
    uint16_t ibport;
    uint16_t rsthttpport;
    uint16_t rstdport;
    uint16_t notautostartgrpflg;
    uint16_t rscrecoveryactflg;
    uint16_t rscrecoverydeactflg;
    uint16_t npdisableflg;
    uint16_t fstdisableflg;
    uint32_t awssnsuse;
    uint32_t awscwuse;
    uint32_t metricsitv;
    uint32_t dynotify;
    uint32_t dychksv;
    uint32_t dychksvto;
    // Four more 16-bit members fill 172 to 179, which leaves reserve starting on a multiple of
    // four.
    uint16_t nofailoverflg;
    uint16_t hbrepouse;
    uint16_t overridefinalact;
    uint16_t logsave;
    // Room for growth that keeps the record at 1204 bytes. For example, a new uint32_t placed at
    // 180 needs this array cut to 1020 bytes; the assertion on the offset of reserve then has to
    // become 184.
    char reserve[1024];
} VTQ_CLSADD_INFO_EX;

// The spare bytes come second here, at 4 to 19, so the ports begin at 20. The two 16-bit ports
// together fill one 32-bit slot and keep autorecovery at 24.
typedef struct _VTQ_MDAGENT_INFO {  // 29
    uint32_t flushsleept;
    char reserve[16];
    uint16_t agentport;
    uint16_t driverport;
    uint32_t autorecovery;
    uint32_t reqlimit;
} VTQ_MDAGENT_INFO;

// The numeric settings change from unsigned to signed at sendtimeout. sendto and sendtimeout are
// separate members, at 12 and 28, so take care not to fill one in place of the other.
typedef struct _VTQ_MDAGENTADD_INFO {  // 30
    uint32_t sync;
    uint32_t srvto;
    uint32_t conto;
    uint32_t sendto;
    uint32_t recvto;
    uint32_t ackto;
    uint32_t flushcount;
    int32_t sendtimeout;
    int32_t optmode;
    int32_t recoversize;
    int32_t recoverretry;
    int32_t mdstartwait;
    int32_t cpioto;
    int32_t statistics;
    char errcpact[32];
    char errdpact[32];
    uint32_t bmpsize;
    uint32_t mirroriosize;
    char reserve[1024];
} VTQ_MDAGENTADD_INFO;

typedef struct _VTQ_CLSJRA_INFO {  // 66
    char instpath[1024];
    int32_t heapsize;
    char loglevel[16];
    int32_t loggennum;
    int32_t logrotatemethod;
    int32_t logsize;
    char logstarttime[64];
    int32_t logrotateint;
    int32_t mearetry;
    int32_t changecnt;
    int32_t meaint;
    int32_t gcmeaint;
    int32_t wlmearetry;
    int32_t wlchangecnt;
    int32_t wlmeaint;
    int32_t wlavemeaint;
    int32_t adminport;
    int32_t conretry;
    int32_t conwait;
    int32_t lbadminport;
    int32_t healthchk;
    char htmldir[1024];
    char htmlfile[256];
    char htmlrefile[256];
    int32_t htmlretry;
    int32_t htmlwait;
    int32_t lbtype;
    int32_t port;
    // An 82-byte width is not a multiple of four, so this field ends at 2810 and leaves reserve
    // unaligned. That is harmless for characters, but a 32-bit member carved from the start of
    // reserve would first need two filler bytes.
    char mgmtip[82];
    char reserve[1024];
    // Rounds 3834 up to 3836. The int32_t members give the record 4-byte alignment, so the
    // compiler would add these two bytes anyway; declaring them makes them part of the zero-filled
    // contents.
    char pad1[2];
} VTQ_CLSJRA_INFO;

typedef struct _VTQ_MGIP_INFO {  // 36
    int32_t ver;
    int32_t size;
    // Each address field holds 45 characters and its NUL. The pair takes 92 bytes, a multiple of
    // four, so reserve starts at 100 without a pad.
    char mgipaddr[46];
    char subnetmask[46];
    char reserve[64];
} VTQ_MGIP_INFO;

// ---- servers ---------------------------------------------------------------------
typedef struct _VTQ_DEV_INFO {
    // One device entry is 2100 bytes, a multiple of four, so entries laid back to back after a
    // server record keep devid aligned. Changing this size moves each later entry in the replies
    // to 18, 35 and 51.
    char type[32];
    uint32_t devid;
    char info[1024];
    char extend[1024];
    char reserve[16];
} VTQ_DEV_INFO;

typedef struct _VTQ_SRV_INFO {  // 18; device records follow
    // This fixed part is 564 bytes, so the first VTQ_DEV_INFO begins at 564 and its devid at 596.
    // No member gives the number of devices. Text added here would push the device records along
    // as well as the fields.
    char name[256];
    char comment[256];
    char reserve[16];
    char version[16];
    char edition[16];
    uint32_t index;
} VTQ_SRV_INFO;

// Longer form of VTQ_SRV_INFO with ver and size in front, which moves name to 8. The fixed part is
// 3140 bytes, and the device records start there instead of at 564, so code that walks devices
// must use the size of the record it asked for.
typedef struct _VTQ_SRV_INFO_EX {  // 35; device records follow
    int32_t ver;
    int32_t size;
    char name[256];
    char comment[256];
    // Holds 15 characters and a NUL, enough for a full dotted IPv4 address but not for the longer
    // texts that the 46-byte address fields of other records take.
    char bmcip[16];
    int32_t vmflag;
    int32_t reserve2;
    char version[16];
    char edition[16];
    char path[1024];
    char ostype[256];
    uint32_t index;
    char product[256];
    char reserve[1024];
} VTQ_SRV_INFO_EX;

// Counts and offsets describe groups of the device records that follow the 1136-byte fixed part.
// Network, mdc and ro have their three counts together and then their three offsets, while ipmi
// has its count and offset side by side, so the members can't be indexed as one regular array of
// pairs.
typedef struct _VTQ_SRVADD_INFO {  // 51; device records follow
    int32_t ver;
    int32_t size;
    int32_t nwnum;
    int32_t mdcnum;
    int32_t ronum;
    int32_t nwoffset;
    int32_t mdcoffset;
    int32_t rooffset;
    int32_t ipminum;
    int32_t ipmioffset;
    char cpufreqstat[32];
    char vmtype[32];
    int32_t shtdwnctrl;
    int32_t reserve_int;
    char reserve[1024];
} VTQ_SRVADD_INFO;

typedef struct _RC_DAT_GET_SRV_ADDINFO_IN {  // 51
    char name[256];
} RC_DAT_GET_SRV_ADDINFO_IN;

typedef struct _RC_DAT_ENUM_SRVGRP_SRV_IN {  // 55
    char srvgrpname[256];
} RC_DAT_ENUM_SRVGRP_SRV_IN;

// The type field is ignored, yet it still occupies the first 32 bytes. A caller must send it so
// that grpname falls at 32 and the request reaches its full 288 bytes.
typedef struct _RC_DAT_ENUM_GRP_SRVGRP_IN {  // 62
    char type[32];  // not read
    char grpname[256];
} RC_DAT_ENUM_GRP_SRVGRP_IN;

typedef struct _RC_DAT_ENUM_XCLRULE_GRP_IN {  // 80
    char xclrulename[256];
} RC_DAT_ENUM_XCLRULE_GRP_IN;

// Replies of 40, 54, 55, 62, 79, 80: {num, VTQ_NAME names[num]}.
typedef RC_DAT_ENUM_SRV_OUT RC_DAT_ENUM_SRVGRP_OUT;
// These names are aliases of one type, so the compiler won't notice if one reply is passed where
// another is meant, and a change to RC_DAT_ENUM_SRV_OUT alters them all. A reply takes 4 + 564 *
// num bytes: 1696 for three names, 4 for none.
typedef RC_DAT_ENUM_SRV_OUT RC_DAT_ENUM_SRVGRP_SRV_OUT;
typedef RC_DAT_ENUM_SRV_OUT RC_DAT_ENUM_GRP_SRVGRP_OUT;
typedef RC_DAT_ENUM_SRV_OUT RC_DAT_ENUM_XCLRULE_OUT;
typedef RC_DAT_ENUM_SRV_OUT RC_DAT_ENUM_XCLRULE_GRP_OUT;
typedef RC_DAT_ENUM_SRV_OUT RC_DAT_ENUM_NP_OUT;

// ---- heartbeats, network partitions, forced stop ------------------------------------
typedef struct _VTQ_IC_INFO {  // 22
    // Field order differs from VTQ_NAME, where comment comes straight after name. Here type sits
    // between them at 256, so the common part of the two records can't be copied as a block.
    char name[256];
    char type[32];
    char comment[256];
    char reserve[16];
    uint32_t priority;
    uint32_t communicate;
    uint32_t devid;
} VTQ_IC_INFO;

// Has the same 572-byte size as VTQ_IC_INFO but a different layout, with name at 8 instead of 0.
// Length alone therefore can't tell the two records apart.
typedef struct _VTQ_NP_INFO {  // 42
    int32_t ver;
    int32_t size;
    char name[256];
    char type[32];
    char comment[256];
    char reserve[16];
    int32_t devid;
} VTQ_NP_INFO;

// These limits are part of the reply layout, not just loop bounds. Changing one resizes the ping
// record and breaks the size assertions below, along with clients built for the old layout.
#define VTQ_NP_PING_GRP_MAX 16   // address groups a ping record holds
#define VTQ_NP_PING_ADDR_MAX 16  // addresses a group holds
#define VTQ_NP_PING_ADDR_LEN 46

typedef struct _VTQ_NP_PING_ADDR_LIST {
    int32_t ver;
    int32_t size;
    // Number of leading rows of ipaddr in use. It must stay within 0 to VTQ_NP_PING_ADDR_MAX,
    // since a reader that loops up to a larger value would run past the array.
    int32_t ipaddrnum;
    // Rows are 46 bytes apart with no gaps, so sixteen of them take 736 bytes and reserve begins
    // at 12 + 736 = 748.
    char ipaddr[VTQ_NP_PING_ADDR_MAX][VTQ_NP_PING_ADDR_LEN];
    char reserve[16];
} VTQ_NP_PING_ADDR_LIST;

// Fixed at 24 + 16 * 764 = 12248 bytes however few groups are configured. Address j of group i
// lies at 24 + 764 * i + 12 + 46 * j; for i = 1 and j = 2 that is 892.
typedef struct _VTQ_NP_PING_INFO {  // 43
    int32_t ver;
    int32_t size;
    int32_t timeout;
    int32_t interval;
    int32_t errornum;
    // Tells how many leading entries of list are in use, with the same kind of bound: 0 to
    // VTQ_NP_PING_GRP_MAX. Unused entries still travel, zero-filled.
    int32_t ipaddrlistnum;
    VTQ_NP_PING_ADDR_LIST list[VTQ_NP_PING_GRP_MAX];
} VTQ_NP_PING_INFO;

typedef struct _VTQ_NP_HTTP_INFO {  // 82
    char hostname[1024];
    // Text here, unlike the binary port numbers of the cluster records, so a client has to parse
    // it and must not apply integer conversion to the bytes.
    char port[256];
    // The two 16-bit flags fill 1280 to 1283 together, which puts timeout at 1284 without a pad.
    uint16_t witnesshbuse;
    uint16_t ssluse;
    uint32_t timeout;
    uint32_t interval;
    uint32_t httpto;
    char requesturi[256];
    char reserve[1024];
} VTQ_NP_HTTP_INFO;

// The widest member is the 16-bit use, so the record needs just 2-byte alignment and its size of
// 3138 isn't rounded up to a multiple of four. Adding a 32-bit member would raise the alignment
// and could bring in hidden padding.
typedef struct _VTQ_FST_INFO {  // 89
    char type[32];
    char name[256];
    char comment[256];
    char env[32];
    uint16_t use;
    char action[256];
    char param1[1024];
    char param2[256];
    char reserve[1024];
} VTQ_FST_INFO;

typedef struct _RC_DAT_ENUM_NP_IN {  // 40
    char type[32];
} RC_DAT_ENUM_NP_IN;

// A request must still carry devid to fill the 260 bytes, although its value has no effect on
// which object is found.
typedef struct _RC_DAT_GET_NP_PING_INFO_IN {  // 43 (only name is read)
    char name[256];
    int32_t devid;
} RC_DAT_GET_NP_PING_INFO_IN;
typedef RC_DAT_GET_NP_PING_INFO_IN RC_DAT_GET_NP_HTTP_INFO_IN;  // 82

#ifdef __cplusplus
}

// The assertions pin the wire layout at build time, but C++ translation units alone evaluate them;
// a C file including this header gets no such check. A failure means that clients would misread
// the record, so restore the layout before thinking of changing the expected number.
static_assert(sizeof(VTQ_CLS_INFO) == 556 && offsetof(VTQ_CLS_INFO, bootto) == 528 &&
              offsetof(VTQ_CLS_INFO, hbport) == 540 && offsetof(VTQ_CLS_INFO, trnport) == 544 &&
              offsetof(VTQ_CLS_INFO, stall) == 548 && offsetof(VTQ_CLS_INFO, toratio) == 552);
static_assert(sizeof(VTQ_CLS_INFO_EX) == 2236 && offsetof(VTQ_CLS_INFO_EX, name) == 8 &&
              offsetof(VTQ_CLS_INFO_EX, svcstartupdelay) == 520 && offsetof(VTQ_CLS_INFO_EX, sysinfoflag) == 1548 &&
              offsetof(VTQ_CLS_INFO_EX, hbport) == 1564 && offsetof(VTQ_CLS_INFO_EX, stall) == 1572 &&
              offsetof(VTQ_CLS_INFO_EX, toratio) == 1576 && offsetof(VTQ_CLS_INFO_EX, clsvport) == 1580 &&
              offsetof(VTQ_CLS_INFO_EX, apito) == 1584 && offsetof(VTQ_CLS_INFO_EX, alertport) == 1592 &&
              offsetof(VTQ_CLS_INFO_EX, method) == 1594 && offsetof(VTQ_CLS_INFO_EX, action) == 1626 &&
              offsetof(VTQ_CLS_INFO_EX, notify) == 1660 && offsetof(VTQ_CLS_INFO_EX, mail) == 1672 &&
              offsetof(VTQ_CLS_INFO_EX, hbdelay) == 2184 && offsetof(VTQ_CLS_INFO_EX, logport) == 2196 &&
              offsetof(VTQ_CLS_INFO_EX, sigtermflag) == 2200 && offsetof(VTQ_CLS_INFO_EX, altexecflag) == 2220 &&
              offsetof(VTQ_CLS_INFO_EX, autoreturn) == 2232);
static_assert(sizeof(VTQ_CLSADD_INFO) == 1604 && offsetof(VTQ_CLSADD_INFO, method) == 16 &&
              offsetof(VTQ_CLSADD_INFO, notify) == 48 && offsetof(VTQ_CLSADD_INFO, mondelay) == 64 &&
              offsetof(VTQ_CLSADD_INFO, mail) == 68 && offsetof(VTQ_CLSADD_INFO, reserve) == 580);
static_assert(sizeof(VTQ_CLSADD_INFO_EX) == 1204 && offsetof(VTQ_CLSADD_INFO_EX, fstopact) == 28 &&
              offsetof(VTQ_CLSADD_INFO_EX, fstopto) == 60 && offsetof(VTQ_CLSADD_INFO_EX, fstopscriptflag) == 112 &&
              offsetof(VTQ_CLSADD_INFO_EX, monrepouse) == 128 && offsetof(VTQ_CLSADD_INFO_EX, ibport) == 132 &&
              offsetof(VTQ_CLSADD_INFO_EX, fstdisableflg) == 146 && offsetof(VTQ_CLSADD_INFO_EX, awssnsuse) == 148 &&
              offsetof(VTQ_CLSADD_INFO_EX, dychksvto) == 168 && offsetof(VTQ_CLSADD_INFO_EX, nofailoverflg) == 172 &&
              offsetof(VTQ_CLSADD_INFO_EX, logsave) == 178 && offsetof(VTQ_CLSADD_INFO_EX, reserve) == 180);
static_assert(sizeof(VTQ_MDAGENT_INFO) == 32 && offsetof(VTQ_MDAGENT_INFO, agentport) == 20 &&
              offsetof(VTQ_MDAGENT_INFO, autorecovery) == 24 && offsetof(VTQ_MDAGENT_INFO, reqlimit) == 28);
static_assert(sizeof(VTQ_MDAGENTADD_INFO) == 1152 && offsetof(VTQ_MDAGENTADD_INFO, optmode) == 32 &&
              offsetof(VTQ_MDAGENTADD_INFO, statistics) == 52 && offsetof(VTQ_MDAGENTADD_INFO, errcpact) == 56 &&
              offsetof(VTQ_MDAGENTADD_INFO, errdpact) == 88 && offsetof(VTQ_MDAGENTADD_INFO, bmpsize) == 120 &&
              offsetof(VTQ_MDAGENTADD_INFO, mirroriosize) == 124 && offsetof(VTQ_MDAGENTADD_INFO, reserve) == 128);
// Pinning reserve at 2810 as well as the total of 3836 catches a change that trailing padding
// could otherwise hide: one byte added to mgmtip and taken from pad1 would leave the size
// unchanged.
static_assert(sizeof(VTQ_CLSJRA_INFO) == 3836 && offsetof(VTQ_CLSJRA_INFO, heapsize) == 1024 &&
              offsetof(VTQ_CLSJRA_INFO, loglevel) == 1028 && offsetof(VTQ_CLSJRA_INFO, logstarttime) == 1056 &&
              offsetof(VTQ_CLSJRA_INFO, logrotateint) == 1120 && offsetof(VTQ_CLSJRA_INFO, healthchk) == 1172 &&
              offsetof(VTQ_CLSJRA_INFO, htmldir) == 1176 && offsetof(VTQ_CLSJRA_INFO, htmlfile) == 2200 &&
              offsetof(VTQ_CLSJRA_INFO, htmlrefile) == 2456 && offsetof(VTQ_CLSJRA_INFO, htmlretry) == 2712 &&
              offsetof(VTQ_CLSJRA_INFO, port) == 2724 && offsetof(VTQ_CLSJRA_INFO, mgmtip) == 2728 &&
              offsetof(VTQ_CLSJRA_INFO, reserve) == 2810);
static_assert(sizeof(VTQ_MGIP_INFO) == 164 && offsetof(VTQ_MGIP_INFO, mgipaddr) == 8 &&
              offsetof(VTQ_MGIP_INFO, subnetmask) == 54 && offsetof(VTQ_MGIP_INFO, reserve) == 100);
static_assert(sizeof(VTQ_DEV_INFO) == 2100 && offsetof(VTQ_DEV_INFO, devid) == 32 &&
              offsetof(VTQ_DEV_INFO, info) == 36 && offsetof(VTQ_DEV_INFO, extend) == 1060 &&
              offsetof(VTQ_DEV_INFO, reserve) == 2084);
static_assert(sizeof(VTQ_SRV_INFO) == 564 && offsetof(VTQ_SRV_INFO, version) == 528 &&
              offsetof(VTQ_SRV_INFO, edition) == 544 && offsetof(VTQ_SRV_INFO, index) == 560);
static_assert(sizeof(VTQ_SRV_INFO_EX) == 3140 && offsetof(VTQ_SRV_INFO_EX, name) == 8 &&
              offsetof(VTQ_SRV_INFO_EX, comment) == 264 && offsetof(VTQ_SRV_INFO_EX, bmcip) == 520 &&
              offsetof(VTQ_SRV_INFO_EX, vmflag) == 536 && offsetof(VTQ_SRV_INFO_EX, version) == 544 &&
              offsetof(VTQ_SRV_INFO_EX, edition) == 560 && offsetof(VTQ_SRV_INFO_EX, path) == 576 &&
              offsetof(VTQ_SRV_INFO_EX, ostype) == 1600 && offsetof(VTQ_SRV_INFO_EX, index) == 1856 &&
              offsetof(VTQ_SRV_INFO_EX, product) == 1860 && offsetof(VTQ_SRV_INFO_EX, reserve) == 2116);
static_assert(sizeof(VTQ_SRVADD_INFO) == 1136 && offsetof(VTQ_SRVADD_INFO, nwnum) == 8 &&
              offsetof(VTQ_SRVADD_INFO, nwoffset) == 20 && offsetof(VTQ_SRVADD_INFO, rooffset) == 28 &&
              offsetof(VTQ_SRVADD_INFO, ipminum) == 32 && offsetof(VTQ_SRVADD_INFO, ipmioffset) == 36 &&
              offsetof(VTQ_SRVADD_INFO, cpufreqstat) == 40 && offsetof(VTQ_SRVADD_INFO, vmtype) == 72 &&
              offsetof(VTQ_SRVADD_INFO, shtdwnctrl) == 104 && offsetof(VTQ_SRVADD_INFO, reserve) == 112);
static_assert(sizeof(RC_DAT_GET_SRV_ADDINFO_IN) == 256 && sizeof(RC_DAT_ENUM_SRVGRP_SRV_IN) == 256 &&
              sizeof(RC_DAT_ENUM_XCLRULE_GRP_IN) == 256);
static_assert(sizeof(RC_DAT_ENUM_GRP_SRVGRP_IN) == 288 && offsetof(RC_DAT_ENUM_GRP_SRVGRP_IN, grpname) == 32);
static_assert(sizeof(VTQ_IC_INFO) == 572 && offsetof(VTQ_IC_INFO, type) == 256 &&
              offsetof(VTQ_IC_INFO, comment) == 288 && offsetof(VTQ_IC_INFO, priority) == 560 &&
              offsetof(VTQ_IC_INFO, communicate) == 564 && offsetof(VTQ_IC_INFO, devid) == 568);
static_assert(sizeof(VTQ_NP_INFO) == 572 && offsetof(VTQ_NP_INFO, name) == 8 && offsetof(VTQ_NP_INFO, type) == 264 &&
              offsetof(VTQ_NP_INFO, comment) == 296 && offsetof(VTQ_NP_INFO, devid) == 568);
static_assert(sizeof(VTQ_NP_PING_ADDR_LIST) == 764 && offsetof(VTQ_NP_PING_ADDR_LIST, ipaddrnum) == 8 &&
              offsetof(VTQ_NP_PING_ADDR_LIST, ipaddr) == 12 && offsetof(VTQ_NP_PING_ADDR_LIST, reserve) == 748);
// The total rests on both the element size, asserted just above, and the number of groups, so a
// change to either limit shows up here.
static_assert(sizeof(VTQ_NP_PING_INFO) == 12248 && offsetof(VTQ_NP_PING_INFO, timeout) == 8 &&
              offsetof(VTQ_NP_PING_INFO, errornum) == 16 && offsetof(VTQ_NP_PING_INFO, ipaddrlistnum) == 20 &&
              offsetof(VTQ_NP_PING_INFO, list) == 24);
static_assert(sizeof(VTQ_NP_HTTP_INFO) == 2576 && offsetof(VTQ_NP_HTTP_INFO, port) == 1024 &&
              offsetof(VTQ_NP_HTTP_INFO, witnesshbuse) == 1280 && offsetof(VTQ_NP_HTTP_INFO, ssluse) == 1282 &&
              offsetof(VTQ_NP_HTTP_INFO, timeout) == 1284 && offsetof(VTQ_NP_HTTP_INFO, httpto) == 1292 &&
              offsetof(VTQ_NP_HTTP_INFO, requesturi) == 1296 && offsetof(VTQ_NP_HTTP_INFO, reserve) == 1552);
// Offsets 578, 834, 1858 and 2114 are not multiples of four because action follows a lone 16-bit
// member directly. Inserting a pad after use would shift all five fields behind it.
static_assert(sizeof(VTQ_FST_INFO) == 3138 && offsetof(VTQ_FST_INFO, name) == 32 &&
              offsetof(VTQ_FST_INFO, comment) == 288 && offsetof(VTQ_FST_INFO, env) == 544 &&
              offsetof(VTQ_FST_INFO, use) == 576 && offsetof(VTQ_FST_INFO, action) == 578 &&
              offsetof(VTQ_FST_INFO, param1) == 834 && offsetof(VTQ_FST_INFO, param2) == 1858 &&
              offsetof(VTQ_FST_INFO, reserve) == 2114);
static_assert(sizeof(RC_DAT_ENUM_NP_IN) == 32 && sizeof(RC_DAT_GET_NP_PING_INFO_IN) == 260);
#endif
