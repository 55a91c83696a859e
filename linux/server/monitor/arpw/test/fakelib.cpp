// A stand-in for a platform library loaded at run time by the ARP agent's
// binding: exports the resolved names with recognisable answers. Built
// twice: whole, and (ARPW_FAKE_LOG_ONLY) with the log calls only.

#define FAKE(name, value) \
    extern "C" __attribute__((visibility("default"))) int name(void) { return value; }

FAKE(log_init, 0)
FAKE(log_term, 4242)
FAKE(log_write, 0)
#ifndef ARPW_FAKE_LOG_ONLY
FAKE(xmllib_init, 0)
FAKE(xmllib_term, 0)
FAKE(xmllib_load_policy, 0)
FAKE(xmllib_unload_policy, 0)
FAKE(xmllib_load_config, 0)
FAKE(xmllib_unload_config, 0)
FAKE(xmllib_get_value, 0)
FAKE(xmllib_get_srvsep_value, 0)
FAKE(xmllib_enum_value, 0)
FAKE(shmcm_attach, 4343)
FAKE(shmcm_detach, 0)
FAKE(shmcm_getratio, 0)
FAKE(shmrm_attach, 0)
FAKE(shmrm_detach, 0)
FAKE(shmrm_getdescript, 0)
FAKE(shmrm_setdescript, 0)
FAKE(shmrm_getmonret, 0)
FAKE(shmrm_setmonret, 0)
#endif
