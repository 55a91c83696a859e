// What the Lumeno administration tool's output means when it failed.
#pragma once

#include <string>

namespace lmxw {

struct Verdict {
    int result;  // 5, 103, 106 or 9
    int kind;    // 5 connect, 2 unknown host, 4 end of stream, 3 malformed address, 1 authority, 6 other
};

// The first rule whose text occurs anywhere in the output decides:
// "java.net.ConnectException" 5/5, "java.net.UnknownHostException" 5/2,
// "java.io.EOFException" 5/4, "java.net.MalformedURLException" 103/3,
// "Authentication failed" or "Invalid username/password" 106/1, else 9/6.
Verdict CheckLmxErr(const std::string &output);

}  // namespace lmxw
