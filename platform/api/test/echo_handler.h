// Request entry of the test echo server. Request codes:
//   0, 1  echo the input
//   2     fail with the result given as the first 4 input bytes (host order)
//   3     reply of N bytes (N = first 4 input bytes), byte i = (i * 7) & 0xff
//   4     sleep N ms (first 4 input bytes), then echo the input
//   5     rendezvous: wait (up to 5 s) until N requests (first 4 bytes) are
//         inside the entry at once; reply the largest number seen (4 bytes)
//   7     describe the input: {int idata_is_null, int idatasize}
//   8     call apisv_term from the handler; reply its result (4 bytes)
// Other codes fail with 0x8000010.
#pragma once

#include <atomic>

namespace echo {

int handler(int code, void *idata, int idatasize, void **odata, int *odatasize);

// Number of calls of the handler so far.
extern std::atomic<int> calls;

}  // namespace echo
