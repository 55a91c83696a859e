// The CloudWatch metrics run of vtqperfc: every metrics-enabled monitor that
// is up gets its average response time computed and sent, in batches of 20
// entries, through the cloud library.
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "perfc.h"
#include "vtqcloud.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

// Both the number of entry buffers allocated and the fill level that triggers a flush, so the
// index n stays below it whenever an entry is formatted.
constexpr int kBatch = 20;
constexpr int kEntrySize = 1024;
// Monitor states that are sent.
constexpr int kOnline = 1, kCaution = 3, kOnlineFailure = 257;

// size is a by-value parameter, so the library gets the address of a local copy and callers learn
// only the return code.
int get_text(const std::string &path, char *buf, int size) {
    return xmllib_get_value(path.c_str(), VTQ_XMLTYPE_STRING, buf, &size);
}

// Names of a list key: 0 (none configured: empty), or the library's result.
int list_names(const std::string &path, std::vector<std::string> &names) {
    names.clear();
    int size = 0;
    // The first call passes no buffer and only asks for the size, so VTQ_XMLERR_NOTENOUGH_SIZE is
    // the answer that leads on to the second, filling call.
    int r = xmllib_enum_value(path.c_str(), nullptr, &size);
    if (r == VTQ_XMLERR_SUCCESS || r == VTQ_XMLERR_NOTEXIST_PATH) return 0;
    if (r != VTQ_XMLERR_NOTENOUGH_SIZE) return r;
    if (size <= 0) return 0;  // only unnamed elements: an empty list
    std::vector<char> buf(static_cast<size_t>(size));
    if ((r = xmllib_enum_value(path.c_str(), buf.data(), &size)) != 0) return r;
    // Names sit in fixed-width slots: a size of three slots is read at offsets 0, 1 and 2 slots,
    // and an incomplete tail is ignored. strnlen bounds a name that fills its slot without a
    // terminator.
    for (int off = 0; off + VTQ_XML_ENUM_SLOT <= size; off += VTQ_XML_ENUM_SLOT)
        names.emplace_back(buf.data() + off, strnlen(buf.data() + off, VTQ_XML_ENUM_SLOT));
    return 0;
}

int perfc_metrics_get_info(PERFC_METRICS_INFO *mi) {
    std::snprintf(mi->namespace_, sizeof mi->namespace_, "%s", g_perfc.ns);
    std::snprintf(mi->instanceid, sizeof mi->instanceid, "%s", g_perfc.instanceid);
    int r = get_text("/root/cluster/cloud/metrics/monitor_respons_time/name", mi->metricsname, sizeof mi->metricsname);
    if (r != 0) {
        PERFC_LOG(1, "xmllib_get_value(/root/cluster/cloud/metrics/monitor_respons_time/name) failed. (ret=%#x)", r);
        return 14;
    }
    std::snprintf(mi->unit, sizeof mi->unit, "%s", "Milliseconds");
    if ((r = get_text("/root/cluster/name", mi->clustername, sizeof mi->clustername)) != 0) {
        PERFC_LOG(1, "xmllib_get_value(/root/cluster/name) failed. (ret=%#x)", r);
        return 14;
    }
    if (perfc_get_hostname(g_perfc.hostname, sizeof g_perfc.hostname) != 0) return 6;
    // Only the pointer is stored, so g_perfc.hostname must stay unchanged until the entries have
    // been formatted.
    mi->servername = g_perfc.hostname;
    return 0;
}

int perfc_metrics_get_moninfo(std::vector<PERFC_METRICS_MONINFO> &list) {
    std::vector<std::string> types;
    int r = list_names("/root/monitor/types", types);
    if (r != 0) {
        PERFC_LOG(1, "xmllib_enum_value(/root/monitor/types) failed. (ret=%#x)", r);
        return 14;
    }
    // After the loop this is the number of policies loaded, and on a failure also the index of the
    // one that failed; unload releases just those below it.
    size_t loaded = 0;
    for (; loaded < types.size(); ++loaded) {
        if ((r = xmllib_load_policy(types[loaded].c_str())) != 0) {
            PERFC_LOG(1, "xmllib_load_policy(%s) failed. (ret=%#x)", types[loaded].c_str(), r);
            break;
        }
    }
    auto unload = [&] {
        // Goes backwards, last loaded first. The test comes before the decrement, so the unsigned
        // index never wraps: loaded = 3 visits 2, 1, 0, and 0 visits nothing. The body overwrites
        // r, which is why the return code is kept in result.
        for (size_t i = loaded; i-- > 0;)
            if ((r = xmllib_unload_policy(types[i].c_str())) != 0)
                PERFC_LOG(1, "xmllib_unload_policy(%s) failed. (ret=%#x)", types[i].c_str(), r);
    };
    if (loaded < types.size()) {
        unload();
        // With an empty list, perfc_metrics_put_metric_data later finds nothing to send and
        // returns 20.
        return 0;  // the list stays empty
    }
    int result = 0;
    for (const auto &t : types) {
        std::vector<std::string> mons;
        if ((r = list_names("/root/monitor/" + t, mons)) != 0) {
            PERFC_LOG(1, "xmllib_enum_value(/root/monitor/%s) failed. (ret=%#x)", t.c_str(), r);
            result = 14;
            break;
        }
        for (const auto &m : mons) {
            int use = 0, size = 4;
            std::string key = "/root/monitor/" + t + "@" + m + "/perf/metrics/use";
            if ((r = xmllib_get_value(key.c_str(), VTQ_XMLTYPE_INT, &use, &size)) != 0) {
                PERFC_LOG(1, "xmllib_get_value(%s) failed. (ret=%#x)", key.c_str(), r);
                continue;
            }
            if (use == 0) continue;
            int st = 0;
            if ((r = shmrm_getmonstat(t.c_str(), m.c_str(), &st)) != 0) {
                PERFC_LOG(1, "shmrm_getmonstat(%s, %s) failed. (ret=%d)", t.c_str(), m.c_str(), r);
                // The remaining monitors are still examined; 16 is returned at the end unless a
                // later failure to list a type replaces it with 14.
                result = 16;
                continue;
            }
            if (st != kOnline && st != kCaution && st != kOnlineFailure) {
                PERFC_LOG(8, "monstat=%x, type=%s, name=%s.", static_cast<unsigned>(st), t.c_str(), m.c_str());
                continue;
            }
            // Zero initialisation leaves result at 0, meaning usable, until perfc_metrics_send
            // sets it to 1 for a monitor without data.
            PERFC_METRICS_MONINFO mi{};
            std::snprintf(mi.type, sizeof mi.type, "%.31s", t.c_str());
            std::snprintf(mi.name, sizeof mi.name, "%.31s", m.c_str());
            list.push_back(mi);
        }
    }
    unload();
    return result;
}

int perfc_metrics_put_metric_data(PERFC_METRICS_INFO *mi) {
    std::vector<std::vector<char>> texts;
    std::vector<char *> ptrs;
    try {
        texts.assign(kBatch, std::vector<char>(kEntrySize, '\0'));
        // These pointers stay valid because texts is not resized afterwards; the same buffers are
        // refilled for each batch.
        for (auto &t : texts) ptrs.push_back(t.data());
    } catch (...) {
        PERFC_LOG(1, "%s", "allocation of the entries failed.");
        return 15;
    }
    int n = 0, last_fail = 0, sent = 0;
    // Sends the first n entries and empties the batch. A failure is remembered but does not stop
    // later batches, and sent counts attempts, so sent == 0 means that no call was made, not that
    // every call failed.
    auto flush = [&] {
        int r = vtqcloud_aws_put_metric_data(mi, ptrs.data(), n);
        ++sent;
        if (r != 0) {
            PERFC_LOG(1, "vtqcloud_aws_put_metric_data() failed(ret=%d).", r);
            last_fail = r;
        }
        n = 0;
    };
    for (int i = 0; i < mi->monnum; ++i) {
        const PERFC_METRICS_MONINFO &m = mi->moninfo[i];
        if (m.result == 1) continue;
        std::snprintf(ptrs[n], kEntrySize,
                      "MetricName=%s,Timestamp=%s%s,Unit=%s,Value=%ld,Dimensions=[{Name=%s,Value=%s},{Name=%s,Value=%s},"
                      "{Name=%s,Value=%s},{Name=%s,Value=%s},{Name=%s,Value=%s}]",
                      mi->metricsname, m.responsedate, mi->utcoffset, mi->unit, m.responsetime, "InstanceId",
                      mi->instanceid, "ClusterName", mi->clustername, "ServerName", mi->servername, "MonitorType",
                      m.type, "MonitorName", m.name);
        PERFC_LOG(8, "metricsdata[%d]=%s.", n, ptrs[n]);
        // With 45 usable monitors, this flushes after the 20th and the 40th, and the call after
        // the loop sends the last 5.
        if (++n == kBatch) flush();
    }
    if (n > 0) flush();
    if (sent == 0) {
        PERFC_LOG(4, "%s", "No data to send.");
        return 20;
    }
    // The last failing batch decides the code, and a later success does not clear it: a rejected
    // first batch followed by a good second one still returns 19.
    if (last_fail == VTQCLOUD_METRICS_REJECTED) return 19;
    if (last_fail != 0) return 17;
    return 0;
}

}  // namespace

int perfc_metrics_send(PERFC_INFO *info) {
    PERFC_METRICS_INFO mi{};
    std::vector<PERFC_METRICS_MONINFO> list;
    // Each flag is set only once its resource has been acquired. The work runs in a lambda so that
    // every early return still reaches the cleanup below.
    bool attached = false, cloud = false;
    int ret = [&]() -> int {
        int r = shmrm_attach();
        if (r != 0) {
            PERFC_LOG(1, "shmrm_attach() failed. (ret=%d)", r);
            return 16;
        }
        attached = true;
        if ((r = vtqcloud_init()) != 0) {
            PERFC_LOG(1, "vtqcloud_init() failed. (ret=%d)", r);
            return 17;
        }
        cloud = true;
        if ((r = perfc_metrics_get_info(&mi)) != 0) {
            PERFC_LOG(1, "perfc_metrics_get_info() failed. (ret=%d)", r);
            return r;
        }
        if ((r = perfc_metrics_get_moninfo(list)) != 0) {
            PERFC_LOG(1, "perfc_metrics_get_moninfo() failed. (ret=%d)", r);
            return r;
        }
        // Writes sign, hours and minutes, so 20700 seconds east of UTC becomes +0545; the text is
        // appended to each response date to form the Timestamp.
        if ((r = perfc::utc_offset(time(nullptr), mi.utcoffset, sizeof mi.utcoffset)) != 0) {
            PERFC_LOG(1, "perfc_metrics_get_utcoffset() failed. (ret=%d)", r);
            return r;
        }
        PERFC_LOG(4, "offset is %s.", mi.utcoffset);
        for (auto &m : list) {
            // Set again for each monitor, so that a timeout left by one does not carry over to the
            // next.
            g_perfc.flag.store(PERFC_FLAG_RUNNING);
            std::snprintf(info->targettype, sizeof info->targettype, "%s", m.type);
            std::snprintf(info->targetname, sizeof info->targetname, "%s", m.name);
            perfc_get_mypolicy(info);
            PERFC_MON_STATISTICS st{};
            r = perfc_get_moninfo(info, &st);
            m.responsetime = st.responsetime;
            std::snprintf(m.responsedate, sizeof m.responsedate, "%s", st.responsedate);
            // An empty date counts as a failure too: read_window returns 0 with an empty date and
            // an average of 0 when no sample falls in the window, and that 0 must not be sent as a
            // measurement.
            if (r != 0 || m.responsedate[0] == '\0') {
                PERFC_LOG(1, "perfc_get_moninfo failed. (ret=%d)", r);
                m.result = 1;
            }
        }
        mi.monnum = static_cast<int>(list.size());
        // Borrows the vector's storage, so list must not grow between here and the send.
        mi.moninfo = list.data();
        if ((r = perfc_metrics_put_metric_data(&mi)) != 0) {
            PERFC_LOG(1, "perfc_metrics_put_metric_data() failed. (ret=%d)", r);
            return r;
        }
        return 0;
    }();
    int r;
    // Cleanup failures are only logged; ret keeps the outcome of the run.
    if (attached && (r = shmrm_detach()) != 0) PERFC_LOG(1, "shmrm_detach() failed. (ret=%d)", r);
    if (cloud && (r = vtqcloud_term()) != 0) PERFC_LOG(1, "vtqcloud_term() failed. (ret=%d)", r);
    return ret;
}
