// vtqpubsub: publishes one message to the SNS topics of the cluster
// configuration through the cloud library; traces through the shared trace
// module as "pubsub", and tells failures to the event log (events 1, 2).
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "trace.h"
#include "vtqcloud.h"
#include "vtqlog.h"
#include "vtqxml.h"

// Takes a message from the command line and sends it to one configured topic or to a list of up to
// eight. main() runs the checks, the configuration loading and the publishing inside a lambda,
// whose return value becomes the exit code, and then does reporting and cleanup in one place. The
// option check fills the global message that the publishing functions read, and xmlstep records
// how far the XML setup came so that cleanup undoes just that part. The trace has to be open
// around all of this, because nearly every step writes to it and events use its handle.
#define TR(lv, ...) trace((lv), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define TRXML(r, ...) tracexml((r), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define TRSYS(r, e, ...) tracesys((r), (e), __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// Includes the terminating null, so the longest accepted message is 1023 bytes.
constexpr int kMsgSize = 1024;
constexpr int kMaxTopics = 8;
constexpr int kArnSize = 512, kRegionSize = 32;
const char *const kList = "/root/cluster/cloud/aws/sns/topicarns";

// One topic as passed to the cloud library. The fields are plain arrays because xmllib_get_value()
// fills a caller's buffer of a stated size.
struct PUBSUB_INFO {
    char arn[kArnSize];
    char region[kRegionSize];
};

// Number of XML setup steps completed, 0 to 4; raised in pubsub_init_xml() and reset in
// pubsub_term_xml().
int xmlstep = 0;
int loglevel = 4, logsize = 1000000;
char message[kMsgSize] = "";

// Writes an event through the handle of the open trace, so it must run before traceclose();
// without a handle the event is dropped silently. The types argument is the format for the values
// after it. File and line in the record are those of this function, not of its caller.
void pubsub_event(int eid, const char *types, ...) {
    void *h = nullptr;
    if (tracehandle(&h) != 0) return;
    va_list ap;
    va_start(ap, types);
    log_vwrite(h, LOG_LEVEL_EVENT, eid, __FILE__, __LINE__, __func__, types, ap);
    va_end(ap);
}

void pubsub_set_loginfo_default() {
    loglevel = 4;
    logsize = 1000000;
}

// Each success raises xmlstep before the next step begins. If loading "pubsub" fails, for example,
// xmlstep stays at 2, and pubsub_term_xml() then unloads "all" and ends the library but leaves the
// other two alone. Every failure is reported as 4.
int pubsub_init_xml() {
    int r = xmllib_init("pubsub");
    TRXML(r, "xmllib_init(pubsub)");
    if (r != 0) return 4;
    xmlstep = 1;
    r = xmllib_load_policy("all");
    TRXML(r, "xmllib_load_policy(all)");
    if (r != 0) return 4;
    xmlstep = 2;
    r = xmllib_load_policy("pubsub");
    TRXML(r, "xmllib_load_policy(pubsub)");
    if (r != 0) return 4;
    xmlstep = 3;
    r = xmllib_load_config();
    TRXML(r, "xmllib_load_config()");
    if (r != 0) return 4;
    xmlstep = 4;
    return 0;
}

// Undoes the setup in reverse order. A failing step does not stop the rest; it only turns the
// result into 4. Resetting xmlstep makes a second call do nothing.
int pubsub_term_xml() {
    int ret = 0, r;
    if (xmlstep >= 4) {
        r = xmllib_unload_config();
        TRXML(r, "xmllib_unload_config()");
        if (r != 0) ret = 4;
    }
    if (xmlstep >= 3) {
        r = xmllib_unload_policy("pubsub");
        TRXML(r, "xmllib_unload_policy(pubsub)");
        if (r != 0) ret = 4;
    }
    if (xmlstep >= 2) {
        r = xmllib_unload_policy("all");
        TRXML(r, "xmllib_unload_policy(all)");
        if (r != 0) ret = 4;
    }
    if (xmlstep >= 1) {
        r = xmllib_term();
        TRXML(r, "xmllib_term()");
        if (r != 0) ret = 4;
    }
    xmlstep = 0;
    return ret;
}

int get_int(const char *path, int *v) {
    int size = 4;
    int r = xmllib_get_value(path, VTQ_XMLTYPE_INT, v, &size);
    TRXML(r, "xmllib_get_value(%s)", path);
    return r;
}

int get_text(const std::string &path, char *buf, int size) {
    int r = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_STRING, buf, &size);
    TRXML(r, "xmllib_get_value(%s)", path.c_str());
    return r;
}

// Needs the loaded configuration. The trace was first opened with default settings so that the
// loading itself could be traced; here it is closed and opened again with the configured ones.
void pubsub_set_loginfo() {
    int level = 4, size = 1000000;
    // The default is assigned again on failure, so the result does not depend on what the failed
    // call left in the variable.
    if (get_int("/root/pubsub/log/level", &level) != 0) level = 4;
    if (get_int("/root/pubsub/log/size", &size) != 0) size = 1000000;
    loglevel = level;
    logsize = size;
    traceclose();
    traceopen("pubsub", loglevel, logsize, nullptr);
    TR(4, "loglevel       : %d", loglevel);
    TR(4, "logsize        : %d", logsize);
}

void pubsub_set_coredump() {
    char inspath[1024] = "";
    int core = 0;
    get_text("/root/all/path", inspath, sizeof inspath);
    get_int("/root/all/core", &core);
    TR(4, "inspath        : %s", inspath);
    TR(4, "core           : %d", core);
    // Core dumps are enabled by the value 1 alone; any other value leaves both the directory and
    // the limit as they were.
    if (core != 1) return;
    std::string bin = std::string(inspath) + "/bin";
    // With a relative core pattern, Linux writes a core file to the current directory, so this
    // decides where it lands. Failures here and in setrlimit() are traced but do not end the run.
    int r = chdir(bin.c_str());
    TRSYS(r, errno, "chdir(%s)", bin.c_str());
    struct rlimit rl {RLIM_INFINITY, RLIM_INFINITY};
    r = setrlimit(RLIMIT_CORE, &rl);
    TRSYS(r, errno, "setrlimit(RLIMIT_CORE)");
}

// Walks the arguments in pairs, option then value. In "-m --help" the second word is therefore the
// message, while in "-m x --help" it stands in an option's place and asks for help. -m ignores
// case and the last one wins; --help must match exactly. Returns 0, 2 or 98.
int pubsub_check_opt(int argc, char **argv) {
    if (argc < 2) {
        TR(1, "%s", "no option");
        return 2;
    }
    for (int i = 1; i < argc; i += 2) {
        if (strcasecmp(argv[i], "-m") == 0) {
            if (i + 1 >= argc) {
                TR(1, "%s", "  -m: no message specified.");
                return 2;
            }
            const char *m = argv[i + 1];
            // The comparison includes equality to keep room for the terminator: 1023 bytes pass,
            // 1024 are refused instead of being cut.
            if (std::strlen(m) >= sizeof message) {
                TR(1, "%s", "  -m: message length is too long.");
                return 2;
            }
            std::snprintf(message, sizeof message, "%s", m);
            TR(4, "  -m: %s", message);
        } else if (std::strcmp(argv[i], "--help") == 0) {
            TR(4, "%s", "  --help: help option");
            return 98;
        } else {
            TR(1, "invalid option: %s", argv[i]);
            return 2;
        }
    }
    return 0;
}

int pubsub_exec_topic_publish(const PUBSUB_INFO &t) {
    int r = vtqcloud_aws_publish_topic(t.arn, message, t.region);
    if (r != 0) {
        TR(1, "vtqcloud_aws_publish_topic() failed(%d).", r);
        pubsub_event(1, "%s", t.arn);
        return 7;
    }
    return 0;
}

// Publishes to the topic list if that path exists, otherwise to the single topic. The switch "use"
// must be readable, or the result is 4; when it is 0 the run succeeds without sending anything.
int pubsub_publish_topic() {
    int use = 0;
    if (get_int("/root/cluster/cloud/aws/sns/use", &use) != 0) return 4;
    TR(4, "awssnsuse      : %d", use);
    if (use == 0) return 0;
    int size = 0;
    // The first call passes no buffer and a size of 0 to learn how many bytes the names need. "Not
    // enough size" is thus an expected answer, and the size divided by the slot width gives the
    // number of topics.
    int r = xmllib_enum_value(kList, nullptr, &size);
    int count = 0;
    bool listed = true;
    if (r == VTQ_XMLERR_SUCCESS || r == VTQ_XMLERR_NOTENOUGH_SIZE) {
        count = size / VTQ_XML_ENUM_SLOT;
    } else if (r == VTQ_XMLERR_NOTEXIST_PATH) {
        listed = false;
    } else {
        TR(1, "xmllib_enum_value(%s) failed(%d).", kList, r);
        return 4;
    }
    TR(4, "topiccnt(list) : %d", count);
    if (listed) {
        std::vector<char> names;
        try {
            // An empty list still gets one slot, so the buffer is never empty.
            names.resize(static_cast<size_t>(size > 0 ? size : VTQ_XML_ENUM_SLOT));
        } catch (...) {
            TR(1, "malloc() failed. (errno=%d)", ENOMEM);
            return 5;
        }
        if (count > 0) {
            r = xmllib_enum_value(kList, names.data(), &size);
            if (r != 0) {
                TR(1, "xmllib_enum_value(%s) failed(%d).", kList, r);
                return 4;
            }
            // Counted again from what the second call reported, since that is what the buffer now
            // holds.
            count = size / VTQ_XML_ENUM_SLOT;
        }
        // Too many topics is a warning, not an error: of ten listed topics the first eight are
        // published and the exit code can still be 0.
        if (count > kMaxTopics) {
            TR(2, "Maximum number of items exceeded. It will be truncated to %d.", kMaxTopics);
            count = kMaxTopics;
        }
        // Collects failures bitwise so that one bad topic does not stop the others. An unreadable
        // ARN adds 4 and a failed publish adds 7; as 4|7 is 7, a mix of both ends as 7.
        int result = 0;
        for (int i = 0; i < count; ++i) {
            // A name may fill its whole slot without a terminator, so the length search is bounded
            // by the slot width.
            std::string name(names.data() + i * VTQ_XML_ENUM_SLOT, strnlen(names.data() + i * VTQ_XML_ENUM_SLOT,
                                                                            VTQ_XML_ENUM_SLOT));
            PUBSUB_INFO t{};
            std::string base = std::string(kList) + "@" + name;
            if (get_text(base + "/topicarn", t.arn, sizeof t.arn) != 0) {
                result |= 4;
                continue;
            }
            TR(4, "topic[%d].arn   : %s", i, t.arn);
            int rsize = sizeof t.region;
            std::string rkey = base + "/region";
            r = xmllib_get_value(rkey.c_str(), VTQ_XMLTYPE_STRING, t.region, &rsize);
            // The region is optional. After any failure it is emptied and the topic is published
            // anyway; a missing path is not even traced, as it is an ordinary configuration.
            if (r != 0) {
                t.region[0] = '\0';
                if (r != VTQ_XMLERR_NOTEXIST_PATH) TR(4, "xmllib_get_value(%s) failed(%d).", rkey.c_str(), r);
            }
            TR(4, "topic[%d].region: %s", i, t.region);
            result |= pubsub_exec_topic_publish(t);
        }
        return result;
    }
    // The single form reads no region; it goes out empty because the structure is
    // zero-initialised.
    PUBSUB_INFO t{};
    if (get_text("/root/cluster/cloud/aws/sns/topicarn", t.arn, sizeof t.arn) != 0) return 4;
    TR(4, "topicarn       : %s", t.arn);
    TR(4, "region         : %s", t.region);
    return pubsub_exec_topic_publish(t);
}

void pubsub_put_usage() {
    std::fputs("\nUsage: Send message for AWS SNS.\n         vtqpubsub -m <message>\n\n", stderr);
}

void pubsub_put_resultmsg(int code) {
    switch (code) {
    case 0: std::fputs("Command succeeded.\n", stdout); break;
    case 2: std::fputs("Invalid option.\n", stderr); break;
    case 3: std::fputs("Log in as root.\n", stderr); break;
    case 98: pubsub_put_usage(); break;
    default: std::fprintf(stderr, "Internal error. (ret=%d)\n", code); break;
    }
}

}  // namespace

int main(int argc, char **argv) {
    pubsub_set_loginfo_default();
    traceopen("pubsub", loglevel, logsize, nullptr);
    TR(8, "%s", "<<< ENTER >>>");
    bool cloud = false;
    // The lambda lets each check return early while control still reaches the common reporting and
    // cleanup below.
    int ret = [&]() -> int {
        const char *name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
        if (const char *slash = std::strrchr(name, '/')) name = slash + 1;
        if (strcasecmp(name, "vtqpubsub") != 0) {
            TR(1, "Invalid command name. (name=%s)", name);
            return 1;
        }
        if (getuid() != 0) {
            TR(1, "Not root. (uid=%d)", static_cast<int>(getuid()));
            return 3;
        }
        umask(077);
        int r = pubsub_init_xml();
        if (r != 0) return r;
        pubsub_set_loginfo();
        pubsub_set_coredump();
        // Checked after the configuration is loaded, so the option traces already follow the
        // configured log level.
        if ((r = pubsub_check_opt(argc, argv)) != 0) return r;
        if ((r = vtqcloud_init()) != 0) {
            TR(1, "vtqcloud_init() failed(%d).", r);
            return 6;
        }
        // Set after a successful vtqcloud_init(), so that vtqcloud_term() is not called for a
        // library that failed to start.
        cloud = true;
        return pubsub_publish_topic();
    }();
    pubsub_put_resultmsg(ret);
    std::fflush(stdout);
    // Code 7 is left out because each failed publish has already written event 1 with its topic,
    // and 98 because asking for help is no failure.
    if (ret != 0 && ret != 7 && ret != 98) pubsub_event(2, "%d", ret);
    if (cloud) {
        int r = vtqcloud_term();
        if (r != 0) TR(1, "vtqcloud_term() failed(%d).", r);
    }
    // Works after a partial or skipped setup too, thanks to xmlstep. It traces its own calls, so
    // the trace is closed after it.
    pubsub_term_xml();
    TR(8, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(ret));
    traceclose();
    return ret;
}
