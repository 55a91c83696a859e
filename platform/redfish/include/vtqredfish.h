// libvtqredfish: power actions on a server through its BMC's Redfish
// service, over HTTPS only (a BMC speaks nothing else).
//
// The BMC address is "host", "host:port", "[v6addr]" or "[v6addr]:port"
// (port 443 when none is given). The user and password go to the BMC as
// HTTP Basic credentials inside the TLS connection and nowhere else: the
// library writes no log and keeps no copy after a call.
//
// Trust: the BMC's certificate chain is verified against the CA file named
// by the configuration key "/root/cluster/redfish/cafile" (PEM) when it is
// set and not empty, else against the system's trust store; the certificate
// must name the host of the address (DNS name or IP address). A certificate
// that fails either check fails the call; there is no switch to skip it.
// The key is read by redfish_init from the loaded cluster configuration
// (the caller has the configuration library started and loaded; an absent
// key or an unloaded configuration means the system's trust store).
//
// Requests, per call:
//   GET  /redfish/v1/Systems                  the system collection; the
//                                             first member is the server
//   POST <member>/Actions/ComputerSystem.Reset  body {"ResetType":"<type>"}
//   GET  <member>                             its "PowerState"
// An answer that cannot be understood (not JSON, no member, an unknown power
// state) is a failure: the caller never sees a state it did not get.
//
// Time: every call ends within its time-out (milliseconds, > 0), covering
// all of its requests together.
//
// Thread safety: redfish_init / redfish_term are not to be called while
// another call runs; the request calls may run on several threads at once.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Power states answered by redfish_get_powerstate (the Redfish "PowerState").
enum {
    REDFISH_POWERSTATE_OFF = 0,          // "Off"
    REDFISH_POWERSTATE_ON = 1,           // "On"
    REDFISH_POWERSTATE_POWERINGON = 2,   // "PoweringOn"
    REDFISH_POWERSTATE_POWERINGOFF = 3,  // "PoweringOff"
    REDFISH_POWERSTATE_PAUSED = 4,       // "Paused"
};

// Results. 0 is success; the errors are 0x100 and above so that they never
// meet a power state.
enum {
    REDFISH_SUCCESS = 0,
    REDFISH_ERR_PARAM = 0x101,     // NULL or empty argument, bad address, time-out <= 0
    REDFISH_ERR_NOT_INIT = 0x102,  // redfish_init not called (or failed)
    REDFISH_ERR_CONFIG = 0x103,    // the CA file setting could not be read
    REDFISH_ERR_CONNECT = 0x104,   // no connection to the BMC (name, refused)
    REDFISH_ERR_TLS = 0x105,       // TLS failed, or the certificate was refused
    REDFISH_ERR_TIMEOUT = 0x106,   // the time-out passed
    REDFISH_ERR_AUTH = 0x107,      // the BMC refused the credentials (401, 403)
    REDFISH_ERR_HTTP = 0x108,      // another status than 2xx
    REDFISH_ERR_ANSWER = 0x109,    // an answer that cannot be understood
    REDFISH_ERR_NOMEM = 0x10a,     // out of memory
};

// Starts the library for a module (its name, e.g. "forcestop"; not empty)
// and reads the CA file setting. Calling it again re-reads the setting.
int redfish_init(const char *module);
// Ends the library; 0 also when it was not started.
int redfish_term(void);

// Sends ComputerSystem.Reset with the given reset type ("ForceOff",
// "ForceRestart", "PowerCycle", "Nmi", ...) to the BMC's first system.
// 0 when the BMC answered 2xx.
int redfish_post_request(int timeout_ms, const char *address, const char *user, const char *password,
                         const char *resettype);

// The first system's power state (REDFISH_POWERSTATE_*) or an error
// (REDFISH_ERR_*).
int redfish_get_powerstate(int timeout_ms, const char *address, const char *user, const char *password);

#ifdef __cplusplus
}
#endif
