// The wrapper agents built on the framework (vtq_psrw, vtq_jraw) as their
// cluster service runs them: of two stop signals sent one right after the
// other, the first decides how the agent ends, the second changes nothing.
// SIGUSR1 first: "normal exit." and the stop command runs; the configured
// stop signal first: "abnormal exit." and no stop command. Both end with 0.
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vtq_testsignal.h"
#include "vtq_testwrapper.h"

namespace {

using namespace wraptest;

struct Agent {
    const char *program, *type, *cmd, *stop_args;
};

class StopSignals : public Wrapper, public ::testing::WithParamInterface<Agent> {
protected:
    StopSignals() : Wrapper(GetParam().program, GetParam().type, GetParam().cmd) {}
};

// The two are sent while the agent waits between passes, or while it is
// stopped so that both are pending together when it goes on. The first of
// each pair has the lower number: the kernel hands out pending signals lowest
// first, which then is also the order in which they were sent.
TEST_P(StopSignals, OnlyTheFirstOfTwoCounts) {
    struct Case {
        const char *name;
        int stopsig;  // configured stop signal
        int first, second;
        bool normal;  // ended as after SIGUSR1
    };
    const Case cases[] = {
        {"SIGUSR1 then SIGTERM", SIGTERM, SIGUSR1, SIGTERM, true},
        {"SIGINT as stop signal then SIGUSR1", SIGINT, SIGINT, SIGUSR1, false},
    };
    const std::string stop = GetParam().stop_args;
    for (const Case &c : cases) {
        for (bool pending_together : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (pending_together ? ", both pending together" : ", sent at once"));
            configure("<polling><interval>1</interval></polling>",
                      "<rm><polling><kill>" + std::to_string(c.stopsig) + "</kill></polling></rm>");
            const size_t seen_log = texts().size();
            const size_t seen_stop = count(stop);
            pid_t child = start();
            ASSERT_GT(child, 0);
            ASSERT_TRUE(eventually([&] { return get("alive") != "0"; }));
            ASSERT_TRUE(vtq::test::signal_child_twice(child, c.first, c.second, pending_together));
            EXPECT_EQ(wait_child(), 0);
            std::vector<std::string> t = texts();
            t.erase(t.begin(), t.begin() + static_cast<long>(std::min(seen_log, t.size())));
            EXPECT_TRUE(has_text(t, "get signal(" + std::to_string(c.first) + ")!"));
            EXPECT_FALSE(has_text(t, "get signal(" + std::to_string(c.second) + ")!"));
            EXPECT_EQ(has_text(t, "normal exit."), c.normal);
            EXPECT_EQ(has_text(t, "abnormal exit."), !c.normal);
            EXPECT_EQ(count(stop) - seen_stop, c.normal ? 1u : 0u);
            shm_ok(tree_, {"set", "mon", "m1", "alive", "0"});
            shm_ok(tree_, {"set", "mon", "m1", "pid", "0"});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Agents, StopSignals,
                         ::testing::Values(Agent{"vtq_psrw", "psrw", "ha/sra/bin/vtqsraadmin", "-c stop -m m1"},
                                           Agent{"vtq_jraw", "jraw", "ha/jra/bin/vtqjra_monitor.sh", "stop m1"}),
                         [](const ::testing::TestParamInfo<Agent> &i) { return std::string(i.param.type); });

}  // namespace
