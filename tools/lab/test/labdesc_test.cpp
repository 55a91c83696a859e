/*
 * Checks how a lab description is read and what configuration comes out of it, without starting a
 * lab. The text goes through parse_description, which fills a Description or returns false with a
 * reason in err. render_config then turns that Description and a server's folder into
 * configuration text, which the tests search for fragments. One test also loads the text with the
 * configuration library, whose calls share state within the process and so run in a fixed order:
 * init, load, get, unload, term.
 */
#include "labdesc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "vtq_testtree.h"
#include "vtqxml.h"

using lab::Description;

TEST(LabDescription, BuildsServersKeysAndSeeds) {
    Description d;
    std::string err;
    // The value of the set line has extra blanks around it: the rendered element must hold "a
    // &amp; b", so outer blanks go, inner ones stay and the ampersand is escaped.
    ASSERT_TRUE(lab::parse_description("# three servers\ncluster c9\nport 30000\nserver a\nserver b 127.0.0.7\n"
                                       "group g1\nresource g1 fip fip1\nmonitor psw m1\nheartbeat lankhb hb1\n"
                                       "set /root/cluster/api/timeout  a & b \n",
                                       d, err))
        << err;
    EXPECT_EQ(d.cluster, "c9");
    EXPECT_EQ(d.port, 30000);
    ASSERT_EQ(d.servers.size(), 2u);
    EXPECT_EQ(d.servers[0].address, "127.0.0.1");
    EXPECT_EQ(d.servers[1].address, "127.0.0.7");
    std::string conf = lab::render_config(d, "/x/a");
    // The fragment for server b spans a line break and its indentation, so a change of layout in
    // render_config fails here too.
    for (const char *frag :
         {"<path>/x/a</path>", "<name>c9</name>", "<ibport>30000</ibport>", "<timeout>a &amp; b</timeout>",
          "<server name=\"b\">\n    <priority>1</priority>", "<info>127.0.0.7</info>", "<resource name=\"fip@fip1\"/>",
          "<types name=\"psw\"/>", "<psw name=\"m1\"/>", "<lankhb name=\"hb1\"/>"})
        EXPECT_NE(conf.find(frag), std::string::npos) << frag << "\n" << conf;
    EXPECT_EQ(lab::type_words(d), (std::vector<std::string>{"fip", "psw", "lankhb"}));
    // One seed for each of the group, resource, monitor and heartbeat lines; the set line adds
    // none.
    ASSERT_EQ(d.seeds.size(), 4u);
    EXPECT_EQ(d.seeds[1], (std::vector<std::string>{"add-resource", "g1", "fip", "fip1"}));
}

TEST(LabDescription, RefusesBadLines) {
    struct Case {
        const char *text;
        const char *why;
    } cases[] = {
        {"cluster c\n", "no server"},
        {"server a\nserver a\n", "twice"},
        {"server a 10.0.0.1\n", "127.0.0.0/8"},
        {"server ../x\n", "bad server name"},
        {"server a\nport 70000\n", "bad port"},
        {"server a\nset root/x 1\n", "bad key path"},
        {"server a\nset /root/a@/b 1\n", "bad key path"},
        {"server a\nfrobnicate\n", "cannot read"},
        {"server a\nresource g1 fip\n", "cannot read"},
        {"server a\nnetwork wifi\n", "\"loopback\" or \"netns\""},
        {"server a\nserver b 10.0.0.2\n", "line 2: server addresses must be in 127.0.0.0/8"},
        {"server a 127.0.0.2\nnetwork netns\n", "line 1: server addresses on the lab's own network"},
        {"network netns\nserver a 10.0.0.0\n", "own network must be in 10.0.0.0/8"},
        {"network netns\nserver a 10.255.255.255\n", "own network must be in 10.0.0.0/8"},
        {"network netns\nserver a 10.1\n", "bad server address"},
        {"network netns\nserver a\nserver b 10.99.0.1\n", "line 3: address used twice"},
    };
    for (const auto &c : cases) {
        Description d;
        std::string err;
        EXPECT_FALSE(lab::parse_description(c.text, d, err)) << c.text;
        // A refusal for some other reason must not pass as the expected one.
        EXPECT_NE(err.find(c.why), std::string::npos) << c.text << " -> " << err;
    }
}

TEST(LabDescription, OwnNetworkGivesPrivateAddressesAndNoPort) {
    Description d;
    std::string err;
    // the mode may be named after the servers
    ASSERT_TRUE(lab::parse_description("server a\nserver b 10.7.0.9\nserver c\nnetwork netns\n", d, err)) << err;
    EXPECT_EQ(d.network, lab::NetworkMode::Netns);
    ASSERT_EQ(d.servers.size(), 3u);
    EXPECT_EQ(d.servers[0].address, "10.99.0.1");
    EXPECT_EQ(d.servers[1].address, "10.7.0.9");
    EXPECT_EQ(d.servers[2].address, "10.99.0.3");
    // no port named: the configuration leaves it to the policy's default
    std::string conf = lab::render_config(d, "/x/a");
    EXPECT_EQ(conf.find("ibport"), std::string::npos) << conf;
    EXPECT_NE(conf.find("<info>10.7.0.9</info>"), std::string::npos) << conf;
}

// A type-level key set before or after a named element of the type reads
// back through the configuration library, as every program reads it.
TEST(LabDescription, TypeLevelKeysReadBackInEitherOrder) {
    const std::string named = "set /root/resource/lbpp@pp1/parameters/port 1\n";
    const std::string type_level = "set /root/resource/lbpp/parameters/timeout 7\n";
    for (bool type_first : {false, true}) {
        SCOPED_TRACE(type_first ? "type-level key first" : "type-level key after the named one");
        Description d;
        std::string err;
        const std::string resource = "resource g1 lbpp pp1\n";
        std::string text = std::string("server s1\ngroup g1\n") +
                           (type_first ? type_level + resource + named : resource + named + type_level);
        ASSERT_TRUE(lab::parse_description(text, d, err)) << err;
        const std::string conf = lab::render_config(d, "/x");
        const size_t unnamed_at = conf.find("<lbpp>"), named_at = conf.find("<lbpp name=\"pp1\">");
        ASSERT_NE(unnamed_at, std::string::npos) << conf;
        ASSERT_NE(named_at, std::string::npos) << conf;
        // The two elements must appear in the order the description first mentions them, which
        // shows that both orders are really exercised.
        EXPECT_EQ(unnamed_at < named_at, type_first) << conf;
        vtq::test::InstallTree tree;
        // Rendered again because the configuration carries the server's folder, which here has to
        // be the tree's.
        tree.write_file("etc/vtq.conf", lab::render_config(d, tree.dir()));
        ASSERT_EQ(xmllib_init("labtest"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        auto get = [](const char *path) {
            char buf[64] = "";
            // Passes the buffer's capacity in. A failed read comes back as "rc N", which cannot
            // equal an expected value and shows the code in the failure message.
            int size = sizeof buf;
            int rc = xmllib_get_value(path, VTQ_XMLTYPE_STRING, buf, &size);
            return rc == 0 ? std::string(buf) : "rc " + std::to_string(rc);
        };
        EXPECT_EQ(get("/root/resource/lbpp/parameters/timeout"), "7");
        EXPECT_EQ(get("/root/resource/lbpp@pp1/parameters/port"), "1");
        // Ends this round's use of the library, so that the second order is read from its own
        // tree.
        xmllib_unload_config();
        xmllib_term();
    }
}

// The shipped example a newcomer (and the demo) makes a lab from: it is read
// whole, and two "set" lines appended for its REST ports (as the demo does)
// replace the example's values rather than adding second elements.
TEST(LabDescription, ShippedRestExampleTakesAppendedPorts) {
    std::ifstream in(std::string(VTQ_LAB_EXAMPLES_DIR) + "/rest-cluster.desc");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(text.empty());
    // Appended directly, so the example has to end with a newline, or the first set would join its
    // last line.
    text += "set /root/cluster/rstd/http/port 40001\nset /root/cluster/rstd/service/port 40002\n";
    Description d;
    std::string err;
    ASSERT_TRUE(lab::parse_description(text, d, err)) << err;
    EXPECT_EQ(d.servers.size(), 3u);
    const std::string conf = lab::render_config(d, "/x/node1");
    // Counts occurrences, since a plain find would not notice a second element left beside the
    // replaced one.
    auto count = [&](const std::string &frag) {
        size_t n = 0;
        for (size_t at = conf.find(frag); at != std::string::npos; at = conf.find(frag, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("<port>40001</port>"), 1u) << conf;
    EXPECT_EQ(count("<port>40002</port>"), 1u) << conf;
    EXPECT_EQ(count("<port>29080</port>") + count("<port>29081</port>"), 0u) << conf;
    // what the information base server stopped on without it
    EXPECT_NE(conf.find("<timeout>30000</timeout>"), std::string::npos) << conf;
}
