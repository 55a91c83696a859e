// The ARP agent's records, codes and routines. The program is arpw_main.cpp
// (main only); the routines are the library arpwcore, which its unit test
// links as well.
#pragma once

#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cstddef>
#include <cstdint>

#include "mon_skel.h"

#define ARPW_RET_SUCCESS 0
#define ARPW_RET_FAIL_INIT 1
#define ARPW_RET_FAIL_IPADDR 2
#define ARPW_RET_FAIL_SOCKET 3
#define ARPW_RET_FAIL_SOCKIOCTL 4
#define ARPW_RET_FAIL_SOCKSEND 5
#define ARPW_RET_FAIL_UNKNOWN 98
#define ARPW_RET_WARN_OFFSET 100
#define ARPW_RET_FAIL_MALLOC 180
#define ARPW_RET_FAIL_INTERRUPTED 181
#define ARPW_RET_FAIL_TIMEOUT 182
#define ARPW_RET_WARN_INTERNAL 189
#define ARPW_RET_WARN_INITIALIZE 190

// Check points of a run. They are only kept in the process
// (arpw_set_checkpoint / arpw_get_checkpoint): the agent reports no progress.
#define ARPW_CP_PREPARING 1
#define ARPW_CP_INTERVAL 2
#define ARPW_CP_PROCESSING1 3
#define ARPW_CP_PROCESSING2 4
#define ARPW_CP_COMPLETE 256

// Controls of the configuration loader (arpw_ctrl_xml). Only ADDTAIL and
// REMOVEALL are carried out; the others are refused (98).
#define ARPW_LISTCTRL_ADDTAIL 1
#define ARPW_LISTCTRL_GETAT 2
#define ARPW_LISTCTRL_GETHEAD 3
#define ARPW_LISTCTRL_GETNEXT 4
#define ARPW_LISTCTRL_REMOVEAT 5
#define ARPW_LISTCTRL_REMOVEALL 6
#define ARPW_LISTCTRL_REFRESH 7
// Items the loader remembers at most.
#define ARPW_LIST_MAX 256

typedef struct _ARPW_OPTIONS {
    char type[32];
    char name[32];
} ARPW_OPTIONS;

typedef struct _ARPW_CONFIG {
    char inspath[1024];
    char type[32];
    int loglevel;
    int logsize;
    int timeout;
    int margin;
    int stacksize;
    int arpopcode;
    char ip[48];
    char object[32];
    char typename_[32];
    char grpname[32];
} ARPW_CONFIG;

typedef struct _ARPW_THREAD {
    int sock;
    int timeout;
    in_addr_t addr;
    unsigned char macaddr[6];
    struct sockaddr_ll sll;
} ARPW_THREAD;

// The frame on the wire: 60 bytes, multi-byte fields in network order.
#pragma pack(push, 1)
typedef struct _ARPW_PACKET {
    uint8_t targ_hw_addr[6];
    uint8_t src_hw_addr[6];
    uint16_t frame_type;
    uint16_t hw_type;
    uint16_t prot_type;
    uint8_t hw_addr_size;
    uint8_t prot_addr_size;
    uint16_t op;
    uint8_t sndr_hw_addr[6];
    uint8_t sndr_ip_addr[4];
    uint8_t rcpt_hw_addr[6];
    uint8_t rcpt_ip_addr[4];
    uint8_t padding[18];
} ARPW_PACKET;
#pragma pack(pop)
static_assert(sizeof(ARPW_PACKET) == 60, "ARP frame is 60 bytes");
static_assert(offsetof(ARPW_PACKET, src_hw_addr) == 6);
static_assert(offsetof(ARPW_PACKET, frame_type) == 12);
static_assert(offsetof(ARPW_PACKET, hw_type) == 14);
static_assert(offsetof(ARPW_PACKET, prot_type) == 16);
static_assert(offsetof(ARPW_PACKET, hw_addr_size) == 18);
static_assert(offsetof(ARPW_PACKET, prot_addr_size) == 19);
static_assert(offsetof(ARPW_PACKET, op) == 20);
static_assert(offsetof(ARPW_PACKET, sndr_hw_addr) == 22);
static_assert(offsetof(ARPW_PACKET, sndr_ip_addr) == 28);
static_assert(offsetof(ARPW_PACKET, rcpt_hw_addr) == 32);
static_assert(offsetof(ARPW_PACKET, rcpt_ip_addr) == 38);
static_assert(offsetof(ARPW_PACKET, padding) == 42);

extern ARPW_OPTIONS garpwopt;
extern ARPW_CONFIG garpwconf;
extern char garpwhostname[256];

// The agent's module state (its log handle).
MON_STATE *arpw_state(void);

// The whole run: options, configuration, one frame; answers the exit code.
int arpw_main(int argc, char **argv);

int arpw_log_init(void);
int arpw_get_option(int argc, char **argv);
int arpw_get_config(void);
// ctrl: ARPW_LISTCTRL_*; name: a policy, or NULL for the configuration.
// 0; 98 on a failure or a refused control; 180 out of memory.
int arpw_ctrl_xml(int ctrl, const char *name);
int arpw_ipck(char *addr);
int arpw_monitor_sync(ARPW_THREAD *th);
int arpw_get_ifinfo(ARPW_THREAD *th);
int arpw_send_arp(ARPW_THREAD *th);
int arpw_sendto(int sock, const ARPW_PACKET *pkt, const struct sockaddr_ll *sll, int timeout);
int arpw_set_resultmsg(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Keeps the run's check point (ARPW_CP_*) in the process; nothing is
// written to the resource table. Always 0.
int arpw_set_checkpoint(int checkpoint);
// The check point last set, 0 before any.
int arpw_get_checkpoint(void);
