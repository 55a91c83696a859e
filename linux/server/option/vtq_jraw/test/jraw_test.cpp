// vtq_jraw as its cluster service runs it, with a stub vtqjra_monitor.sh in
// <install>/ha/jra/bin that records its arguments.
#include "vtq_testwrapper.h"
#include "vtq_testsignal.h"

namespace {

using namespace wraptest;

class Jraw : public Wrapper {
protected:
    Jraw() : Wrapper("vtq_jraw", "jraw", "ha/jra/bin/vtqjra_monitor.sh") {}
};

TEST_F(Jraw, StartsRestartsOn191AndStopsOnSigusr1) {
    tree_.write_file("work/stub.exit", "5");  // the script's exit code is not a failure
    start();
    ASSERT_TRUE(eventually([&] { return count("start m1") == 1; }));
    auto c = calls();
    EXPECT_EQ(c[0].path.rfind(tree_.path("ha/jra/bin") + ":", 0), 0u) << c[0].path;
    // the alive tick is written on every pass
    ASSERT_TRUE(eventually([&] { return get("alive") != "0"; }));
    std::string first = get("alive");
    EXPECT_TRUE(eventually([&] { return get("alive") != first; }));
    shm_ok(tree_, {"set", "mon", "m1", "ret", "191"});
    ASSERT_TRUE(eventually([&] { return count("start m1") >= 2; }));
    shm_ok(tree_, {"set", "mon", "m1", "ret", "0"});
    vtq::test::signal_child(child_, SIGUSR1);
    EXPECT_EQ(wait_child(), 0);
    EXPECT_EQ(count("stop m1"), 1u);
}

TEST_F(Jraw, SignalWhileTheStartRunsIsNotLost) {
    tree_.write_file("work/stub.sleep", "60");
    shm_ok(tree_, {"set", "mon", "m1", "ret", "191"});  // would ask for another start at once
    start();
    ASSERT_TRUE(eventually([&] { return count("start m1") == 1; }));
    int stub = calls()[0].pid;
    unlink(tree_.path("work/stub.sleep").c_str());
    vtq::test::signal_child(child_, SIGUSR1);
    EXPECT_EQ(wait_child(), 0);
    EXPECT_FALSE(running(stub));
    EXPECT_EQ(count("start m1"), 1u);
    EXPECT_EQ(count("stop m1"), 1u);
}

TEST_F(Jraw, ConfiguredStopSignalStopsWithoutStopCommand) {
    configure("<polling><interval>1</interval></polling>", "<rm><polling><kill>1</kill></polling></rm>");
    start();
    ASSERT_TRUE(eventually([&] { return count("start m1") == 1; }));
    vtq::test::signal_child(child_, SIGHUP);
    EXPECT_EQ(wait_child(), 0);
    EXPECT_EQ(count("stop m1"), 0u);
}

}  // namespace
