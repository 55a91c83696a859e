// Readers of the cloud service's answers (see cloud_internal.h).
#include <string>
#include <utility>
#include <vector>

#include "cloud_internal.h"
#include "vtq_json.h"
#include "vtqcloud.h"

namespace vtq::cloud {

namespace {

// Each word's index is its VTQCLOUD_PFTYPE_* value, so the order must follow those defines:
// "azure" at index 2 is VTQCLOUD_PFTYPE_AZURE. A new word also needs a larger bound in the loop of
// answer_platform.
const char *const kPlatforms[] = {"unknown", "aws", "azure", "gcp", "oci"};

}  // namespace

bool plain_name(const std::string &n) {
    if (n.empty() || n.size() > 255 || n[0] == '.') return false;
    // '/' is not in the set, so a name cannot lead out of the folder it is written into; the
    // first-character test above already refused "." and "..".
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.'))
            return false;
    return true;
}

bool answer_state(const std::string &body, std::string *state) {
    vtq::json::Value v;
    if (!vtq::json::parse(body, &v)) return false;
    std::string s = v.str("state");
    if (s != "pending" && s != "running" && s != "stopping" && s != "stopped" && s != "deallocated") return false;
    *state = s;
    return true;
}

int answer_platform(const std::string &body) {
    vtq::json::Value v;
    const vtq::json::Value *p = nullptr;
    if (!vtq::json::parse(body, &v) || (p = v.get("platform")) == nullptr || p->type != vtq::json::Value::String)
        return -1;
    // A string that matches no word stays at unknown, which is a valid result; -1 is kept for a
    // missing or non-string member.
    int type = VTQCLOUD_PFTYPE_UNKNOWN;
    for (int i = 0; i < 5; ++i)
        if (p->s == kPlatforms[i]) type = i;
    return type;
}

bool answer_files(const std::string &body, std::vector<std::pair<std::string, std::string>> *files) {
    vtq::json::Value v;
    const vtq::json::Value *list = nullptr;
    if (!vtq::json::parse(body, &v) || (list = v.get("files")) == nullptr || list->type != vtq::json::Value::Array)
        return false;
    // Entries gather here and move out only after the last one passed, so one bad entry leaves
    // *files untouched.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &f : list->a) {
        const vtq::json::Value *n = f.get("name"), *c = f.get("content");
        if (n == nullptr || c == nullptr || n->type != vtq::json::Value::String ||
            c->type != vtq::json::Value::String || !plain_name(n->s))
            return false;
        out.emplace_back(n->s, c->s);
    }
    *files = std::move(out);
    return true;
}

}  // namespace vtq::cloud
