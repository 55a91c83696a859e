/*
 * Forwards the agent's thread calls to the shared common_thread layer, which does the work, and
 * hands its results back as they are. Nothing is stored here: state lives behind the handle that
 * objhb_thread_handle_init() fills in and that the start, stop, mutex and condition calls then
 * take. The global mutex calls take no handle.
 */
#include "objhb_thread.h"

#include "vtqlog.h"

// Takes no handle: the trace level is set for the shared layer, not for one thread.
void objhb_thread_use_agent_level(void) { common_thread_set_tracelevel(LOG_LEVEL_FINE); }
int objhb_thread_handle_init(void **handle) { return common_thread_handle_init(handle); }
int objhb_thread_handle_term(void *handle) { return common_thread_handle_term(handle); }
int objhb_thread_start(void *handle, void *(*start)(void *), void *arg) { return common_thread_start(handle, start, arg); }
int objhb_thread_stop(void *handle) { return common_thread_stop(handle); }
int objhb_thread_mutex_lock(void *handle) { return common_thread_mutex_lock(handle); }
int objhb_thread_mutex_unlock(void *handle) { return common_thread_mutex_unlock(handle); }
int objhb_thread_cond_wait(void *handle, uint64_t abstime) { return common_thread_cond_wait(handle, abstime); }
int objhb_thread_cond_signal(void *handle) { return common_thread_cond_signal(handle); }
int objhb_thread_stat(void *handle) { return common_thread_stat(handle); }
int objhb_thread_setstacksize(int stacksize) { return common_thread_setstacksize(stacksize); }
int objhb_thread_global_mutex_init(void) { return common_thread_global_mutex_init(); }
int objhb_thread_global_mutex_term(void) { return common_thread_global_mutex_term(); }
int objhb_thread_global_mutex_lock(void) { return common_thread_global_mutex_lock(); }
int objhb_thread_global_mutex_unlock(void) { return common_thread_global_mutex_unlock(); }
void objhb_thread_exit(void *ret) { common_thread_exit(ret); }
