// The state machine and talk records in process: the merge of answered
// states, what a state change does to the folders, the event ring, the
// recording time left, and the all-server talk record.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "aw_bridge.h"
#include "aw_thread.h"
#include "bridge_fixture.h"

namespace fs = std::filesystem;

namespace {

// Each test starts with two servers, this process as the first of them, and a message timeout of
// 30 seconds. The event thread handle is created but no thread is started on it, so pushed events
// stay in the ring where a test can count them.
class StateMachine : public ::testing::Test {
protected:
    // An ASSERT that fails here ends SetUp and skips the test body, but gtest still runs TearDown.
    void SetUp() override {
        env_.set_servers({"s1", "s2"});
        gContext.selfname = gContext.srvnames[0];
        gContext.msgtimeout = 30;
        ASSERT_EQ(aw_thread_global_mutex_init(), 0);
        ASSERT_EQ(aw_alloc_internal_data(), 0);
        ASSERT_EQ(aw_thread_handle_init(&gContext.event_thread_handle), 0);
        ASSERT_EQ(aw_open_state_file(), 0);
    }
    // Releases in the reverse order of SetUp. The handle was never started, so it can be freed
    // without a stop, and the global pointer is cleared so that nothing reaches the freed handle
    // afterwards.
    void TearDown() override {
        aw_close_state_file();
        aw_thread_handle_term(gContext.event_thread_handle);
        gContext.event_thread_handle = nullptr;
        aw_free_internal_data();
        aw_thread_global_mutex_term();
    }
    // Entries waiting in the 16-slot ring. Adding 16 keeps the difference positive once tail has
    // wrapped: head 14 and tail 1 give (1 - 14 + 16) % 16 = 3.
    int events() const { return (gContext.event_queue.tail - gContext.event_queue.head + 16) % 16; }
    bool exists(const std::string &rel) const { return fs::exists(env_.tree.path(rel)); }
    // Reads the state back from disk as four raw bytes in host order. Any other file length gives
    // -1, which cannot be mistaken for state 0.
    int stored() const {
        std::string s = env_.tree.read_file("work/dbridge/state.dat");
        int v = -1;
        if (s.size() == 4) memcpy(&v, s.data(), 4);
        return v;
    }
    dbtest::BridgeEnv env_;
};

// Each case folds its answers from 0, the way replies come in one at a time. States 2 and 3
// together give 4 in either order, while the out-of-range answers 7 and -1 leave no trace in the
// result.
TEST(StateMerge, AnswersCombine) {
    struct Case {
        std::vector<int> answers;
        int merged;
    } cases[] = {
        {{0}, 0}, {{0, 1}, 1}, {{2, 3}, 4}, {{3, 2}, 4}, {{1, 3}, 3}, {{2, 2}, 2}, {{4, 0}, 4}, {{7, 1}, 1}, {{-1}, 0},
    };
    for (const auto &c : cases) {
        int m = 0;
        for (int a : c.answers) m = aw_merge_state(m, a);
        EXPECT_EQ(m, c.merged);
    }
}

TEST_F(StateMachine, ChangesTouchFoldersAndFileAsOneStep) {
    EXPECT_EQ(stored(), 0);  // a new file reads 0
    ASSERT_EQ(aw_set_state(AW_STATE_MONITORING), 0);
    EXPECT_EQ(stored(), 1);
    EXPECT_EQ(events(), 0);
    // monitoring -> recording: folder made, rectime set, event thread woken once
    ASSERT_EQ(aw_set_state(AW_STATE_RECORDING), 0);
    EXPECT_TRUE(exists("work/dbridge/rec"));
    // rectime is nonzero only while recording; the return to monitoring below must set it to 0
    // again.
    EXPECT_GT(gContext.rectime, 0u);
    EXPECT_EQ(events(), 1);
    EXPECT_EQ(gContext.event_queue.events[gContext.event_queue.head], AW_EVENT_NOP);
    // the same state again: nothing at all
    ASSERT_EQ(aw_set_state(AW_STATE_RECORDING), 0);
    EXPECT_EQ(events(), 1);
    EXPECT_NE(env_.log().find("state not changed(2)."), std::string::npos);
    // back to monitoring keeps the recording folder; initial removes it
    ASSERT_EQ(aw_set_state(AW_STATE_MONITORING), 0);
    EXPECT_EQ(gContext.rectime, 0u);
    EXPECT_TRUE(exists("work/dbridge/rec"));
    // A file inside the collect folder makes the removal below prove that folders go with their
    // contents.
    env_.tree.write_file("work/dbridge/collect/x", "x");
    ASSERT_EQ(aw_set_state(AW_STATE_INITIALIZING), 0);
    EXPECT_FALSE(exists("work/dbridge/rec"));
    EXPECT_FALSE(exists("work/dbridge/collect"));
    EXPECT_EQ(stored(), 0);
}

// Starts from recording, so an unchanged file must read 2 and cannot be confused with the 0 of a
// new file.
TEST_F(StateMachine, CollectingStateWithoutCollectThreadFailsUnchanged) {
    ASSERT_EQ(aw_set_state(AW_STATE_RECORDING), 0);
    // no collect thread handle: the change fails and the word stays
    EXPECT_EQ(aw_set_state(AW_STATE_COLLECTING_AND_MON), 999);
    EXPECT_EQ(stored(), 2);
}

// One of the 16 slots stays free, because head equal to tail already means empty. The fifteenth
// push is therefore the last that fits.
TEST_F(StateMachine, EventRingHoldsFifteen) {
    for (int i = 0; i < 15; ++i) ASSERT_EQ(aw_push_event(AW_EVENT_ERRMESSAGE), 0) << i;
    EXPECT_EQ(aw_push_event(AW_EVENT_ERRMESSAGE), 999);
    EXPECT_NE(env_.log().find("event queue full."), std::string::npos);
    AW_THREAD_T *h = gContext.event_thread_handle;
    gContext.event_thread_handle = nullptr;
    EXPECT_EQ(aw_push_event(AW_EVENT_NOP), 999);
    // The handle goes back so that TearDown can free it.
    gContext.event_thread_handle = h;
}

TEST_F(StateMachine, RecordingTimeLeft) {
    // Starts at 1 so that the 0 expected below must have been written by the call.
    uint64_t ms = 1;
    ASSERT_EQ(aw_get_msgto_remain(&ms), 0);
    EXPECT_EQ(ms, 0u);  // not recording
    // 25 of the 30 seconds are used, which leaves at most 5000 ms. The lower bound of 4000 gives a
    // slow machine one second between the two calls.
    aw_set_rectime(aw_abstime() - 25000);
    ASSERT_EQ(aw_get_msgto_remain(&ms), 0);
    EXPECT_GT(ms, 4000u);
    EXPECT_LE(ms, 5000u);
    // 31 seconds is past the timeout. The unsigned result must stop at 0, since a plain
    // subtraction would wrap to a huge wait.
    aw_set_rectime(aw_abstime() - 31000);
    ASSERT_EQ(aw_get_msgto_remain(&ms), 0);
    EXPECT_EQ(ms, 0u);
}

TEST_F(StateMachine, TalkRecordsAndByteOrder) {
    AW_APICL_ALLSRV_DATA d{};
    ASSERT_EQ(aw_alloc_apicl_allsrv(AW_TALKCTL_SET_STATE, &d), 0);
    EXPECT_EQ(d.idatasize, 12);
    EXPECT_EQ(d.odatasize, 0);
    EXPECT_EQ(d.odatalist, nullptr);
    // The state is stored in host order and then converted in place. As the third 32-bit word it
    // fills bytes 8 to 11, so the value 3 lands in byte 11.
    static_cast<_AW_TALKDAT_SET_STATE_IN *>(d.idata)->state = 3;
    aw_hton_talk_idata(AW_TALKCTL_SET_STATE, d.idata);
    const auto *b = static_cast<const unsigned char *>(d.idata);
    EXPECT_EQ(b[3], 0);  // code 0, big-endian
    EXPECT_EQ(b[11], 3);
    EXPECT_EQ(b[8], 0);
    aw_free_apicl_allsrv(&d);
    EXPECT_EQ(d.idata, nullptr);
    ASSERT_EQ(aw_alloc_apicl_allsrv(AW_TALKCTL_GET_LOCALTIME, &d), 0);
    EXPECT_EQ(d.idatasize, 8);
    EXPECT_EQ(d.odatasize, 48);
    aw_free_apicl_allsrv(&d);
    EXPECT_EQ(aw_alloc_apicl_allsrv(6, &d), 999);
    EXPECT_EQ(aw_alloc_apicl_allsrv(0, nullptr), 999);
    aw_free_apicl_allsrv(&d);  // safe on an empty record
}

TEST_F(StateMachine, TalkHandlerAnswersInNetworkOrder) {
    aw_set_state(AW_STATE_MONITORING);
    gContext.leaderpri = 1;
    struct Case {
        uint32_t code;
        int result;
        int osize;
        uint32_t value;
    } cases[] = {{1, 0, 4, 1}, {4, 0, 4, 1}, {5, 0, 4, 0}, {3, 999, 0, 0}};
    for (const auto &c : cases) {
        uint32_t in[2] = {htonl(c.code), 0};
        void *out = nullptr;
        // Starts at -1 to show that the handler sets the size to 0 even when it refuses a code, as
        // with code 3.
        int osize = -1;
        EXPECT_EQ(aw_talk(in, 8, &out, &osize), c.result) << c.code;
        EXPECT_EQ(osize, c.osize);
        if (out != nullptr) {
            uint32_t v;
            memcpy(&v, out, 4);
            EXPECT_EQ(ntohl(v), c.value) << c.code;
        }
        // The reply buffer belongs to the caller and is released with free(), which accepts the
        // null left by a refused code.
        free(out);
    }
    // SET_STATE decodes its state from offset 8
    uint32_t set[3] = {htonl(0), 0, htonl(2)};
    void *out = nullptr;
    int osize = 0;
    EXPECT_EQ(aw_talk(set, 12, &out, &osize), 0);
    EXPECT_EQ(stored(), 2);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
