// Connection modes of the cluster API: which service a server process offers
// and which one a client asks for. Shared by libvtqapisv and libvtqapicl.
#pragma once

#ifndef CONN_MODE_RC
#define CONN_MODE_RC 0       // resource-controller service: local socket only
#define CONN_MODE_IB 1       // information base server (local socket and peer TCP)
#define CONN_MODE_DBRIDGE 2  // log-collection bridge (local socket and peer TCP)
#endif

// Largest request or reply payload that travels in one frame (16 MiB).
#define VTQ_API_MAX_PAYLOAD (16 * 1024 * 1024)
