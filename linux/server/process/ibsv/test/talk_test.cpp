// The talk client against a scripted peer (a real API server on loopback
// that answers what the test says), the byte order of talk records, and the
// talk server's rule never to wait on the cache lock.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ibsv.h"
#include "ibsv_cachectrl.h"
#include "log_records.h"
#include "rc_gmint_talk.h"
#include "rc_talk.h"
#include "rc_trace.h"
#include "vtq_testtree.h"
#include "vtqapi_direct.h"
#include "vtqapicl.h"
#include "vtqxml.h"

namespace {

using Bytes = std::vector<unsigned char>;
using vtq::test::InstallTree;

Bytes be32(uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes raw(const void *p, size_t n) {
    auto *b = static_cast<const unsigned char *>(p);
    return Bytes(b, b + n);
}

// What the scripted peer answers, and what it was sent.
struct Peer {
    std::mutex mu;
    int result = 0;
    Bytes reply;
    Bytes last;
    std::atomic<int> calls{0};
    // A frozen peer takes requests and answers none until thawed (at most
    // 10 s, so that no test can hang on it).
    std::mutex frozen_mu;
    std::condition_variable thawed;
    bool frozen = false;
} g_peer;

void freeze(bool on) {
    {
        std::lock_guard<std::mutex> lk(g_peer.frozen_mu);
        g_peer.frozen = on;
    }
    g_peer.thawed.notify_all();
}

int peer_entry(int code, void *idata, int idatasize, void **odata, int *odatasize) {
    ++g_peer.calls;
    {
        std::unique_lock<std::mutex> lk(g_peer.frozen_mu);
        g_peer.thawed.wait_for(lk, std::chrono::seconds(10), [] { return !g_peer.frozen; });
    }
    std::lock_guard<std::mutex> lk(g_peer.mu);
    g_peer.last = raw(idata, static_cast<size_t>(idatasize));
    if (code != 0 || g_peer.result != 0) return g_peer.result != 0 ? g_peer.result : RC_ERROR_OTHER;
    *odata = std::malloc(g_peer.reply.size() + 1);
    if (!g_peer.reply.empty()) std::memcpy(*odata, g_peer.reply.data(), g_peer.reply.size());
    *odatasize = static_cast<int>(g_peer.reply.size());
    return 0;
}

class IbsvTalk : public ::testing::Test {
protected:
    void SetUp() override {
        maxsrvnum = 4;
        maxhbnum = maxbmchbnum = maxnpnum = maxfstnum = 2;
        maxgrpnum = maxrscnum = maxmonnum = 2;
        std::snprintf(gibsvpolinfo.instpath, sizeof gibsvpolinfo.instpath, "%s", tree_.dir().c_str());
        std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "s1");
        tree_.write_file("etc/cluster.key", std::string(32, 'k'), 0600);
        vtq::api::ServerOptions opt;
        opt.tcp_addr = "127.0.0.1";
        opt.key_file = tree_.path("etc/cluster.key");
        ASSERT_EQ(vtq::api::apisv_init_ex(peer_entry, CONN_MODE_IB, opt), 0);
        const std::string port = std::to_string(vtq::api::apisv_tcp_port());
        const std::string dev = "<device name=\"0\"><type>lan</type><info>127.0.0.1</info></device>";
        tree_.write_config("<ibsv><log><level>63</level><size>4000000</size></log></ibsv>"
                           "<cluster><name>c</name><heartbeat><timeout>5000</timeout></heartbeat>"
                           "<api><ibport>" +
                           port + "</ibport></api></cluster>" + "<server name=\"s1\"><priority>0</priority>" + dev +
                           "</server><server name=\"s2\"><priority>1</priority>" + dev + "</server>" +
                           "<heartbeat><types name=\"lankhb\"/><lankhb name=\"hb1\"/></heartbeat>");
        ASSERT_EQ(xmllib_init("VTQ_TYPE_IBSV"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        ASSERT_EQ(rc_trace_open_forib(), 0);
        ASSERT_EQ(ibsv_cache_allocate(), 0);
        ASSERT_EQ(ibsv_cache_create(), 0);
        ASSERT_EQ(apicl_init("ibsvtalk"), 0);
        rc_grpint_apiclflg = 1;
        pthread_mutex_lock(&ibsv_cachectl_mutex);
        ibsv_connect_allsrv();
        pthread_mutex_unlock(&ibsv_cachectl_mutex);
        g_peer.result = 0;
        g_peer.reply.clear();
        g_peer.calls = 0;
        rc_apiclw_reset_peers();
        rc_apiclw_set_backoff(5000);
        ASSERT_EQ(rc_apiclw_settout(180), 0);
    }
    void TearDown() override {
        freeze(false);
        rc_apiclw_reset_peers();
        rc_grpint_apiclflg = 0;
        ibsv_disconnect_allsrv();
        apicl_term("ibsvtalk");
        apisv_term();
        rc_trace_close_forib();
        xmllib_unload_config();
        xmllib_term();
        ibsv_cache_free();
    }
    // s2's state marked cached, so that an invalidation shows.
    void cache_s2() { ASSERT_EQ(ibsv_set_srv_stat_cache("s2", 1), 0); }
    bool s2_cached() {
        unsigned st = 0;
        return ibsv_get_srv_stat_cache("s2", &st) == IBSV_CACHE_HIT;
    }
    int connects() {
        int n = 0;
        for (auto &l : ibsvtest::log_texts(tree_)) n += l == "s2 connected.";
        return n;
    }
    InstallTree tree_;
};

TEST_F(IbsvTalk, RequestTravelsBigEndianAndReplyArrivesInHostOrder) {
    RC_TALKDAT_TO_EXTEND_IN ext{{RC_TALKCTL_TO_EXTEND}, 0x01020304, 5};
    ASSERT_EQ(rc_apiclw_rc_talk("s2", &ext, sizeof ext, nullptr, nullptr), 0);
    EXPECT_EQ(g_peer.last, cat({be32(14), be32(0x01020304), be32(5)}));
    g_peer.reply = be32(1);
    RC_TALKDAT in{RC_TALKCTL_GET_SRV_STAT};
    int state = 0, osize = sizeof state;
    ASSERT_EQ(rc_apiclw_rc_talk("s2", &in, sizeof in, &state, &osize), 0);
    EXPECT_EQ(g_peer.last, be32(52));
    EXPECT_EQ(state, 1);
    EXPECT_EQ(osize, 4);
    EXPECT_EQ(connects(), 1);  // one connection, opened at start, kept
}

// Replies that do not match their record: refused, nothing read or written
// past the bytes received, not retried, and the peer's cache entries stale.
TEST_F(IbsvTalk, MalformedRepliesAreRefused) {
    struct Case {
        int code;
        Bytes reply;
    };
    const Case cases[] = {
        {RC_TALKCTL_GET_ALLGRP_STAT, cat({be32(0x7fffffff), Bytes(256, 0)})},            // huge count
        {RC_TALKCTL_GET_ALLGRP_STAT, cat({be32(2), Bytes(256, 0), Bytes(532, 0)})},      // one item short
        {RC_TALKCTL_GET_ICRSCSVSTAT, cat({be32(0xffffffff)})},                           // count, no items
        {RC_TALKCTL_GET_ALLGRP_SRV, Bytes(256 + 100, 0)},                                // not whole items
        {RC_TALKCTL_GET_SRV_STAT, Bytes(3, 0)},                                          // short word
        {RC_TALKCTL_GET_SRV_FLG, Bytes(12, 0)},                                          // short record
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        cache_s2();
        g_peer.calls = 0;
        g_peer.reply = c.reply;
        RC_TALKDAT in{c.code};
        Bytes out(2048, 0xee);
        int osize = static_cast<int>(out.size());
        EXPECT_EQ(rc_apiclw_rc_talk("s2", &in, sizeof in, out.data(), &osize), AC_ERROR_RANGE);
        EXPECT_EQ(g_peer.calls.load(), 1);
        EXPECT_FALSE(s2_cached());
    }
}

TEST_F(IbsvTalk, PeerRefusalIsNotALostConnection) {
    cache_s2();
    g_peer.result = RC_ERROR_OTHER;
    RC_TALKDAT in{RC_TALKCTL_SET_OCWMINFO};
    EXPECT_EQ(rc_apiclw_rc_talk("s2", &in, sizeof in, nullptr, nullptr), RC_ERROR_OTHER);
    EXPECT_EQ(g_peer.calls.load(), 1);  // not sent again
    EXPECT_TRUE(s2_cached());           // nothing invalidated
    EXPECT_EQ(connects(), 1);           // not reconnected
}

TEST_F(IbsvTalk, ClosedGateAndUnknownHostSendNothing) {
    cache_s2();
    rc_grpint_apiclflg = 0;
    RC_TALKDAT in{RC_TALKCTL_GET_SRV_STAT};
    int state = 0, osize = 4;
    EXPECT_EQ(rc_apiclw_rc_talk("s2", &in, sizeof in, &state, &osize), RC_ERROR_API);
    EXPECT_EQ(in.code, RC_TALKCTL_GET_SRV_STAT);  // record untouched
    // the local server is still answered
    RC_TALKDAT end{RC_TALKCTL_GET_GRP_END};
    osize = 4;
    EXPECT_EQ(rc_apiclw_rc_talk("s1", &end, sizeof end, &state, &osize), 0);
    EXPECT_EQ(state, 1);
    rc_grpint_apiclflg = 1;
    RC_TALKDAT other{RC_TALKCTL_GET_SRV_STAT};
    osize = 4;
    EXPECT_EQ(rc_apiclw_rc_talk("s9", &other, sizeof other, &state, &osize), RC_ERROR_API);
    EXPECT_EQ(g_peer.calls.load(), 0);
    EXPECT_TRUE(s2_cached());
}

TEST_F(IbsvTalk, TooSmallBufferIsNotRetriedDownPeerInvalidates) {
    g_peer.reply = Bytes(300, 1);
    RC_TALKDAT in{RC_TALKCTL_GET_GRP_SRV};
    Bytes out(256);
    int osize = 256;
    EXPECT_EQ(rc_apiclw_rc_talk("s2", &in, sizeof in, out.data(), &osize), AC_ERROR_BUFFER);
    EXPECT_EQ(g_peer.calls.load(), 1);
    cache_s2();
    apisv_term();
    RC_TALKDAT st{RC_TALKCTL_GET_SRV_STAT};
    osize = 4;
    EXPECT_EQ(rc_apiclw_rc_talk("s2", &st, sizeof st, out.data(), &osize), AC_ERROR_DOWN);
    EXPECT_FALSE(s2_cached());
}

// A talk to a peer that takes the request and never answers ends at the
// talk time-out, and the cache lock the caller held is free meanwhile; for
// the back-off window the peer is answered at once without being asked; the
// first talk after the window asks it again, and its answer ends the window.
TEST_F(IbsvTalk, SilentPeerIsBoundedHoldsNoCacheLockThenBacksOff) {
    ASSERT_EQ(rc_apiclw_settout(1), 0);
    rc_apiclw_set_backoff(1500);
    g_peer.reply = be32(1);
    freeze(true);
    const auto t0 = std::chrono::steady_clock::now();
    auto talk = std::async(std::launch::async, [] {
        pthread_mutex_lock(&ibsv_cachectl_mutex);  // as a request handler does
        pthread_mutex_lock(&ibsv_cachectl_mutex);
        RC_TALKDAT in{RC_TALKCTL_GET_SRV_STAT};
        int state = 0, osize = sizeof state;
        int r = rc_apiclw_rc_talk("s2", &in, sizeof in, &state, &osize);
        // Both holds are the caller's again.
        int unlocked = pthread_mutex_unlock(&ibsv_cachectl_mutex) == 0;
        unlocked += pthread_mutex_unlock(&ibsv_cachectl_mutex) == 0;
        return std::make_pair(r, unlocked);
    });
    while (g_peer.calls.load() == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(g_peer.calls.load(), 1);
    // Another request takes the cache while the talk waits.
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 300 * 1000 * 1000;
    if (until.tv_nsec >= 1000000000) until.tv_sec += 1, until.tv_nsec -= 1000000000;
    ASSERT_EQ(pthread_mutex_timedlock(&ibsv_cachectl_mutex, &until), 0);
    pthread_mutex_unlock(&ibsv_cachectl_mutex);
    ASSERT_EQ(talk.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [r, holds] = talk.get();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r, AC_ERROR_DOWN);
    EXPECT_EQ(holds, 2);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << "one attempt, not repeated after its time-out";
    freeze(false);

    // In the window: at once, nothing sent, the peer's entries not cached.
    cache_s2();
    const int sent = g_peer.calls.load();
    const auto t1 = std::chrono::steady_clock::now();
    RC_TALKDAT in{RC_TALKCTL_GET_SRV_STAT};
    int state = 0, osize = sizeof state;
    EXPECT_EQ(rc_apiclw_rc_talk("s2", &in, sizeof in, &state, &osize), AC_ERROR_DOWN);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(500));
    EXPECT_EQ(g_peer.calls.load(), sent);
    EXPECT_FALSE(s2_cached());

    // After the window the peer is asked again and answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    RC_TALKDAT again{RC_TALKCTL_GET_SRV_STAT};
    osize = sizeof state;
    EXPECT_EQ(rc_apiclw_rc_talk("s2", &again, sizeof again, &state, &osize), 0);
    EXPECT_EQ(state, 1);
    RC_TALKDAT third{RC_TALKCTL_GET_SRV_STAT};
    osize = sizeof state;
    EXPECT_EQ(rc_apiclw_rc_talk("s2", &third, sizeof third, &state, &osize), 0);
}

// The start of an outage is one line at the error level (so the default
// level shows it), whether the peer did not answer in time or is gone; the
// talks that fail after it in the same outage add no error line, and after
// a talk that went through, the next outage is said again.
TEST_F(IbsvTalk, OutageStartIsOneErrorLine) {
    ASSERT_EQ(rc_apiclw_settout(1), 0);
    rc_apiclw_set_backoff(300);
    g_peer.reply = be32(1);
    auto error_lines = [&] {
        size_t n = 0;
        std::ifstream in(tree_.path("log/ibsv.log"));
        for (std::string l; std::getline(in, l);)
            n += l.find(" ERROR ") != std::string::npos && l.find("s2") != std::string::npos &&
                 l.find("cannot be reached") != std::string::npos;
        return n;
    };
    auto talk = [] {
        RC_TALKDAT in{RC_TALKCTL_GET_SRV_STAT};
        int state = 0, osize = sizeof state;
        return rc_apiclw_rc_talk("s2", &in, sizeof in, &state, &osize);
    };
    struct Outage {
        const char *name;
        std::function<void()> begin;
    } outages[] = {
        {"silent peer (time-out)", [] { freeze(true); }},
        {"peer gone", [] { apisv_term(); }},
    };
    size_t expected = 0;
    for (const auto &o : outages) {
        ASSERT_EQ(talk(), 0) << o.name << ": the peer answers before its outage";
        o.begin();
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(talk(), AC_ERROR_DOWN) << o.name;
            std::this_thread::sleep_for(std::chrono::milliseconds(350));  // past the back-off: tried again
        }
        ++expected;
        EXPECT_EQ(error_lines(), expected) << o.name;
        freeze(false);
    }
}

// Callers asking the same of a slow peer share one exchange and all get its
// answer, each in host order.
TEST_F(IbsvTalk, ConcurrentSameTalksShareOneExchange) {
    g_peer.reply = be32(1);
    freeze(true);
    auto ask = [] {
        return std::async(std::launch::async, [] {
            RC_TALKDAT in{RC_TALKCTL_GET_SRV_STAT};
            int state = 0, osize = sizeof state;
            int r = rc_apiclw_rc_talk("s2", &in, sizeof in, &state, &osize);
            return std::make_pair(r, state);
        });
    };
    std::vector<std::future<std::pair<int, int>>> asks;
    for (int i = 0; i < 4; ++i) asks.push_back(ask());
    for (int i = 0; i < 1000 && rc_apiclw_waiters("s2") < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(rc_apiclw_waiters("s2"), 3);
    freeze(false);
    for (auto &a : asks) {
        ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(a.get(), std::make_pair(0, 1));
    }
    EXPECT_EQ(g_peer.calls.load(), 1);
}

// The talk server answers "set cache invalid", "event notice" and "all
// group states" at once while another thread holds the cache lock; the
// invalidations are carried out once the lock is free.
TEST_F(IbsvTalk, TalkServerNeverWaitsOnTheCacheLock) {
    cache_s2();
    std::promise<void> locked, release;
    std::thread holder([&] {
        pthread_mutex_lock(&ibsv_cachectl_mutex);
        locked.set_value();
        release.get_future().wait();
        pthread_mutex_unlock(&ibsv_cachectl_mutex);
    });
    locked.get_future().wait();
    auto ask = [](Bytes rec) {
        return std::async(std::launch::async, [rec]() mutable {
            void *out = nullptr;
            int size = 0;
            int r = rc_api_rctalk_callback(rec.data(), static_cast<int>(rec.size()), &out, &size);
            std::free(out);
            return r;
        });
    };
    Bytes inval = cat({be32(51), Bytes(256, 0)});
    inval[4] = 's', inval[5] = '2';
    auto a = ask(inval);
    auto b = ask(cat({be32(50), Bytes(792, 0)}));  // node table not attached: offline, so applied
    auto c = ask(be32(43));
    for (auto *f : {&a, &b, &c}) {
        ASSERT_EQ(f->wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(f->get(), 0);
    }
    EXPECT_EQ(rc_api_rctalk_deferred_count(), 2);
    EXPECT_TRUE(s2_cached());
    release.set_value();
    holder.join();
    rc_api_rctalk_deferred_run();
    EXPECT_EQ(rc_api_rctalk_deferred_count(), 0);
    EXPECT_FALSE(s2_cached());
}

// Notices handed on while the lock is busy are kept once each and never
// pile up: a flood collapses into one invalidation of the whole cache.
TEST_F(IbsvTalk, HandedOnNoticesDoNotPileUp) {
    cache_s2();
    std::promise<void> locked, release;
    std::thread holder([&] {
        pthread_mutex_lock(&ibsv_cachectl_mutex);
        locked.set_value();
        release.get_future().wait();
        pthread_mutex_unlock(&ibsv_cachectl_mutex);
    });
    locked.get_future().wait();
    auto send = [](const std::string &srv) {
        Bytes rec = cat({be32(51), Bytes(256, 0)});
        std::copy(srv.begin(), srv.end(), rec.begin() + 4);
        void *out = nullptr;
        int size = 0;
        return rc_api_rctalk_callback(rec.data(), static_cast<int>(rec.size()), &out, &size);
    };
    int failed = std::async(std::launch::async, [&] {
                     int f = 0;
                     for (int i = 0; i < 3; ++i) f += send("s2") != 0;
                     return f;
                 }).get();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(rc_api_rctalk_deferred_count(), 1);
    std::async(std::launch::async, [&] {
        for (int i = 0; i < 1100; ++i) send("x" + std::to_string(i));
    }).wait();
    EXPECT_LE(rc_api_rctalk_deferred_count(), 1024);
    release.set_value();
    holder.join();
    rc_api_rctalk_deferred_run();
    EXPECT_EQ(rc_api_rctalk_deferred_count(), 0);
    EXPECT_FALSE(s2_cached());
}

// Byte order of records with doubles, raw fields and lists.
TEST(IbsvTalkConvert, FieldsConvertedAsTheirRecordsSay) {
    RC_TALKDAT_GET_RSC_DATA_OUT d{};
    d.use = 1;
    d.cpu_resource_data_average = 1.5;
    ASSERT_EQ(rc_api_convert_rctalk_odata(RC_TALKCTL_GET_RSC_DATA, &d, sizeof d, 1), 0);
    Bytes b = raw(&d, sizeof d);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), be32(1));
    // 1.5 big-endian: 3f f8 00 ...
    EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 16), (Bytes{0x3f, 0xf8, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(rc_api_convert_double(rc_api_convert_double(2.25)), 2.25);

    RC_TALKDAT_GET_SRV_FLG_OUT f{7, 1, 2, 3};  // cmn is raw
    ASSERT_EQ(rc_api_convert_rctalk_odata(RC_TALKCTL_GET_SRV_FLG, &f, sizeof f, 1), 0);
    EXPECT_EQ(raw(&f, sizeof f), cat({raw(&f.cmn, 4), be32(1), be32(2), be32(3)}));
    EXPECT_EQ(f.cmn, 7);

    // a list: items and count both ways
    Bytes list(4 + 2 * 260, 0);
    uint32_t n = 2, s0 = 5, s1 = 6;
    std::memcpy(list.data(), &n, 4);
    std::memcpy(list.data() + 4 + 256, &s0, 4);
    std::memcpy(list.data() + 4 + 260 + 256, &s1, 4);
    Bytes host = list;
    ASSERT_EQ(rc_api_convert_rctalk_odata(RC_TALKCTL_GET_ICRSCSVSTAT, list.data(), static_cast<int>(list.size()), 1), 0);
    EXPECT_EQ(Bytes(list.begin(), list.begin() + 4), be32(2));
    EXPECT_EQ(Bytes(list.begin() + 4 + 260 + 256, list.begin() + 4 + 260 + 260), be32(6));
    ASSERT_EQ(rc_api_convert_rctalk_odata(RC_TALKCTL_GET_ICRSCSVSTAT, list.data(), static_cast<int>(list.size()), 0), 0);
    EXPECT_EQ(list, host);

    // the event notice: four ints converted, the two raw ones as they are
    RC_TALKDAT_IBSV_EVENT_NOTICE_IN ev{};
    ev.shmevtinfo.ver = 1;
    ev.shmevtinfo.seqno = 9;
    ev.shmevtinfo.reserved = 0x11223344;
    std::strcpy(ev.shmevtinfo.srcname, "abc");
    rc_api_convert_rctalk_idata(RC_TALKCTL_IBSV_EVENT_NOTICE, &ev, sizeof ev, 1);
    Bytes e = raw(&ev, sizeof ev);
    EXPECT_EQ(Bytes(e.begin() + 4, e.begin() + 8), be32(1));
    EXPECT_EQ(Bytes(e.begin() + 16, e.begin() + 20), be32(9));
    EXPECT_EQ(ev.shmevtinfo.reserved, 0x11223344);
    EXPECT_STREQ(ev.shmevtinfo.srcname, "abc");
    // codes outside the table convert nothing
    EXPECT_EQ(rc_api_convert_rctalk_odata(56, &f, sizeof f, 0), -1);
    EXPECT_EQ(rc_api_convert_rctalk_odata(-1, &f, sizeof f, 0), -1);
}

}  // namespace
