// The thread handle of the heartbeat agents (common_thread.h) under the
// object-storage agent's names; entry and exit lines are traced at level 32
// once objhb_thread_use_agent_level() has run.
#pragma once

#include <stdint.h>

#include "common_thread.h"

#define OBJHB_THREAD_SUCCESS COMMON_THREAD_SUCCESS
#define OBJHB_THREAD_FAILURE COMMON_THREAD_FAILURE
#define OBJHB_THREAD_TIMEOUT COMMON_THREAD_TIMEOUT
#define OBJHB_THREAD_STOP COMMON_THREAD_STOP
#define OBJHB_THREAD_START COMMON_THREAD_START
#define OBJHB_THREAD_INFINITE COMMON_THREAD_INFINITE

void objhb_thread_use_agent_level(void);
int objhb_thread_handle_init(void **handle);
int objhb_thread_handle_term(void *handle);
int objhb_thread_start(void *handle, void *(*start)(void *), void *arg);
int objhb_thread_stop(void *handle);
int objhb_thread_mutex_lock(void *handle);
int objhb_thread_mutex_unlock(void *handle);
int objhb_thread_cond_wait(void *handle, uint64_t abstime);
int objhb_thread_cond_signal(void *handle);
int objhb_thread_stat(void *handle);
int objhb_thread_setstacksize(int stacksize);
int objhb_thread_global_mutex_init(void);
int objhb_thread_global_mutex_term(void);
int objhb_thread_global_mutex_lock(void);
int objhb_thread_global_mutex_unlock(void);
void objhb_thread_exit(void *ret);
