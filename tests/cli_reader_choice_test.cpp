// tessark list and tessark verify with either reader.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContainerFixtures.h"
#include "TestPki.h"
#include "TestSupport.h"

using namespace tsrktest;

namespace {

// Lists and verifies a valid container and a corrupted copy three ways: with the default reader,
// with "sax" given as a separate argument, and with "pull" given after "=" before the file. Each
// way must give the same status and output. The test then checks that an unknown reader name and a
// missing reader value both fail.
TEST(CliReaderChoice, ListAndVerifyAnswerAlikeWithEitherReader) {
    TSRK_REQUIRE_TEST_PKI();
    TempDir dir;
    ContainerPlan plan = allTypes("1.3");
    plan.roles = plan.place = plan.confirm = true;
    const std::string path = dir.file("c.tsrk");
    makeContainer(dir, plan, path);
    std::string bad = readFile(path);
    // "<SigningTime>" is 13 characters, so the tag is replaced by itself followed by the entity
    // reference "&e;". This gives one malformed copy that every reader is run against.
    bad.replace(bad.find("<SigningTime>"), 13, "<SigningTime>&e;");
    writeFile(dir.file("bad.tsrk"), bad);
    const std::vector<std::string> trust = {"--ca", pkiPath("rootca.pem"), "--ca", pkiPath("interca.pem"),
                                            "--responder", pkiPath("ocsp.pem")};
    for (const std::string& file : {path, dir.file("bad.tsrk")}) {
        SCOPED_TRACE(file);
        CommandResult plain = runCli({"list", file});
        CommandResult sax = runCli({"list", file, "--reader", "sax"});
        CommandResult pull = runCli({"list", "--reader=pull", file});
        EXPECT_EQ(plain.status, sax.status);
        EXPECT_EQ(plain.out, sax.out);
        EXPECT_EQ(plain.status, pull.status);
        EXPECT_EQ(plain.out, pull.out);
        std::vector<std::string> v = {"verify", file};
        v.insert(v.end(), trust.begin(), trust.end());
        CommandResult vs = runCli(v);
        v.push_back("--reader");
        v.push_back("pull");
        // v still holds the trust options, so this run differs from the one above only by
        // "--reader pull".
        CommandResult vp = runCli(v);
        EXPECT_EQ(vs.status, vp.status);
        EXPECT_EQ(vs.out, vp.out);
    }
    EXPECT_EQ(0, runCli({"list", path, "--reader", "pull"}).status);
    CommandResult r = runCli({"list", path, "--reader", "dom"});
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("--reader takes sax or pull")) << r.err;
    // "--reader" as the last argument has no value, and that must fail rather than fall back to a
    // default reader.
    EXPECT_NE(0, runCli({"verify", path, "--reader"}).status);
}

}  // namespace
