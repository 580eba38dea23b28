// tessark list and tessark extract on containers the writer makes.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContainerFixtures.h"
#include "TestPki.h"
#include "TestSupport.h"

using namespace tsrktest;

namespace {

TEST(CliRead, ListShowsDataFilesSignaturesAndConfirmations) {
    TSRK_REQUIRE_TEST_PKI();
    TempDir dir;
    for (const char* ver : {"1.0", "1.1", "1.2", "1.3"}) {
        SCOPED_TRACE(ver);
        ContainerPlan plan = allTypes(ver);
        plan.roles = plan.place = true;
        plan.confirm = std::string(ver) != "1.0";
        plan.secondSignature = true;
        const std::string path = dir.file(std::string("c") + ver);
        DocPtr doc = makeContainer(dir, plan, path);
        // The second signature has no confirmation.
        CommandResult r = runCli({"list", path});
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.out.find(std::string("Container: ") + formatOf(ver) + " " + ver + "\n"));
        EXPECT_NE(std::string::npos, r.out.find("Data files: " + std::to_string(plan.files.size()) + "\n"));
        EXPECT_NE(std::string::npos,
                  r.out.find("  D1: file \"data.bin\", size 11, MIME type application/octet-stream, content type "
                             "EMBEDDED_BASE64\n"));
        EXPECT_NE(std::string::npos, r.out.find("Signatures: 2\n"));
        EXPECT_NE(std::string::npos, r.out.find("  S0: signer \"Last1024,First,10240001\", signed at " +
                                                std::string(doc->pSignatures[0]->szTimeStamp) + "\n"));
        EXPECT_NE(std::string::npos, r.out.find("    claimed roles: \"Manager <R&D>\", \"Second \"quoted\" role\"\n"));
        EXPECT_NE(std::string::npos, r.out.find("    certified roles: \"Certified\"\n"));
        EXPECT_NE(std::string::npos, r.out.find("    production place: Riverton & Co, Lakeside, 12345, XX\n"));
        if (plan.confirm) {
            NotaryInfo* n = doc->pSignatures[0]->pNotary;
            EXPECT_NE(std::string::npos, r.out.find("    confirmation: N0, produced at " + std::string(n->timeProduced) +
                                                    ", responder \"" + memText(n->mbufRespId) + "\"\n"))
                << r.out;
        } else {
            EXPECT_NE(std::string::npos, r.out.find("    confirmation: none\n"));
        }
    }
}

TEST(CliRead, ExtractEveryContentType) {
    TSRK_REQUIRE_TEST_PKI();
    TempDir dir;
    ContainerPlan plan = allTypes("1.3");
    const std::string path = dir.file("c.tsrk");
    makeContainer(dir, plan, path);
    for (size_t i = 0; i < plan.files.size(); i++) {
        const std::string id = "D" + std::to_string(i);
        const std::string out = dir.file("out" + id);
        CommandResult r = runCli({"extract", path, id, "-o", out});
        ASSERT_EQ(0, r.status) << r.err;
        const bool body = std::string(plan.files[i].type) == CONTENT_EMBEDDED ||
                          std::string(plan.files[i].type) == CONTENT_EMBEDDED_BASE64;
        EXPECT_EQ(body ? plan.files[i].content : std::string(), readFile(out)) << id;
    }
    CommandResult r = runCli({"extract", path, "D1", "-o", dir.file("b64"), "--keep-base64"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(base64Of(plan.files[1].content), readFile(dir.file("b64")));
}

TEST(CliRead, Failures) {
    TempDir dir;
    writeFile(dir.file("bad"), "<?xml version=\"1.0\"?><Foo/>");
    CommandResult r = runCli({"list", dir.file("bad")});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("error 13"));
    writeFile(dir.file("c"), "<?xml version=\"1.0\"?><SignedDoc format=\"TESSARK-XML\" version=\"1.3\"></SignedDoc>");
    r = runCli({"extract", dir.file("c"), "D7", "-o", dir.file("o")});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("has no data file D7"));
    r = runCli({"extract", dir.file("c"), "D7"});
    EXPECT_EQ(1, r.status);
    r = runCli({"list", dir.file("none")});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("error 2"));
}

}  // namespace
