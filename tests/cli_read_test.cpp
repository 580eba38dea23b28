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

// A container's time stamp as the program shows it: ISO 8601 UTC, the
// stamp's own offset from UTC applied ("2026.12.13T06:25:33-02:00" in
// version 1.0, "2026-12-13T08:25:33Z" in the others).
std::string isoUtc(const char* stamp) {
    int y, mo, d, h, mi, s, oh = 0, om = 0;
    char sign = 'Z';
    const int n = std::sscanf(stamp, "%d%*c%d%*c%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &sign, &oh, &om);
    EXPECT_GE(n, 7) << stamp;
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    time_t t = timegm(&tm) - (sign == '-' ? -1 : sign == '+' ? 1 : 0) * (oh * 3600 + om * 60);
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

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
                                                isoUtc(doc->pSignatures[0]->szTimeStamp) + "\n"))
            << r.out;
        EXPECT_NE(std::string::npos, r.out.find("    claimed roles: \"Manager <R&D>\", \"Second \"quoted\" role\"\n"));
        EXPECT_NE(std::string::npos, r.out.find("    certified roles: \"Certified\"\n"));
        EXPECT_NE(std::string::npos, r.out.find("    production place: Riverton & Co, Lakeside, 12345, XX\n"));
        if (plan.confirm) {
            NotaryInfo* n = doc->pSignatures[0]->pNotary;
            EXPECT_NE(std::string::npos, r.out.find("    confirmation: N0, produced at " + isoUtc(n->timeProduced) +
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
        const bool body = std::string(plan.files[i].type) == CONTENT_EMBEDDED ||
                          std::string(plan.files[i].type) == CONTENT_EMBEDDED_BASE64;
        if (!body) {
            // A detached or hash-code data file's contents are not in the
            // container: refused, and nothing is written.
            EXPECT_EQ(4, r.status) << id;
            EXPECT_NE(std::string::npos, r.err.find("contents are not in the container")) << r.err;
            EXPECT_FALSE(fileExists(out)) << id;
            continue;
        }
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(plan.files[i].content, readFile(out)) << id;
    }
    CommandResult r = runCli({"extract", path, "D1", "-o", dir.file("b64"), "--keep-base64"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(base64Of(plan.files[1].content), readFile(dir.file("b64")));
}

TEST(CliRead, Failures) {
    TempDir dir;
    writeFile(dir.file("bad"), "<?xml version=\"1.0\"?><Foo/>");
    CommandResult r = runCli({"list", dir.file("bad")});
    EXPECT_EQ(4, r.status);
    EXPECT_NE(std::string::npos, r.err.find("cannot read container '" + dir.file("bad") + "'")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("error 13"));
    writeFile(dir.file("c"), "<?xml version=\"1.0\"?><SignedDoc format=\"TESSARK-XML\" version=\"1.3\"></SignedDoc>");
    r = runCli({"extract", dir.file("c"), "D7", "-o", dir.file("o")});
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find("has no data file D7"));
    EXPECT_FALSE(fileExists(dir.file("o")));
    r = runCli({"extract", dir.file("c"), "D7"});
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find("-o FILE")) << r.err;
    r = runCli({"list", dir.file("none")});
    EXPECT_EQ(3, r.status);
    EXPECT_EQ("tessark: cannot read container '" + dir.file("none") + "': No such file or directory\n", r.err);
}

}  // namespace
