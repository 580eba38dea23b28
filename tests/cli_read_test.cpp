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
    // "%d%*c" skips one separator of any kind, so both "2026.12.13" and "2026-12-13" parse. For
    // "...33Z", n is 7 with sign 'Z'; for "...33-02:00", n is 9 with sign '-', oh 2 and om 0.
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
    // timegm reads the fields as UTC, and the offset is then subtracted: for 06:25:33-02:00 the
    // factor is -1, so 7200 s are added, giving 08:25:33Z. 'Z' uses a factor of 0.
    time_t t = timegm(&tm) - (sign == '-' ? -1 : sign == '+' ? 1 : 0) * (oh * 3600 + om * 60);
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Every container version is listed with roles, a place and two signatures; only versions after
// 1.0 get a confirmation on the first signature.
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
        // The expected time comes from the container's own stamp, passed through isoUtc, so the
        // result does not depend on when the test runs.
        EXPECT_NE(std::string::npos, r.out.find("  S0: signer \"Last1024,First,10240001\", signed at " +
                                                isoUtc(doc->pSignatures[0]->szTimeStamp) + "\n"))
            << r.out;
        // Quotes, '<' and '&' inside roles are printed as they are, not escaped.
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

// Only embedded and embedded base64 data files carry a body; the others must fail with status 4
// and write no file.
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
    // With --keep-base64, D1 comes out as its base64 text rather than its decoded bytes.
    CommandResult r = runCli({"extract", path, "D1", "-o", dir.file("b64"), "--keep-base64"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(base64Of(plan.files[1].content), readFile(dir.file("b64")));
}

// A root element of the wrong kind exits with 4 and includes the library's error 13. An empty
// container that lacks D7, or a call with no -o, exits with 2, and a missing file exits with 3.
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

namespace {

// A body whose decoded size is not the data file's Size is not extracted:
// nothing is written, the old file stays.
TEST(CliRead, ExtractRefusesABodyOfAnotherSize) {
    TempDir dir;
    const std::string c = dir.file("c.xml");
    // Each body is "YWJj", 3 bytes once decoded; D0 claims 5 and D1 claims 2, so both are refused,
    // and only D2's Size of 3 matches.
    writeFile(c,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SignedDoc format=\"TESSARK-XML\" version=\"1.3\">\n"
              "<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"a.txt\" Id=\"D0\" MimeType=\"text/plain\" "
              "Size=\"5\">YWJj\n</DataFile>\n"
              "<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"b.txt\" Id=\"D1\" MimeType=\"text/plain\" "
              "Size=\"2\">YWJj\n</DataFile>\n"
              "<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"c.txt\" Id=\"D2\" MimeType=\"text/plain\" "
              "Size=\"3\">YWJj\n</DataFile>\n</SignedDoc>\n");
    writeFile(dir.file("old"), "old contents");
    for (const char* id : {"D0", "D1"}) {
        CommandResult r = runCli({"extract", c, id, "-o", dir.file("old")});
        EXPECT_EQ(4, r.status) << id;
        EXPECT_NE(std::string::npos, r.err.find("its body has 3 bytes, its Size says")) << r.err;
        EXPECT_EQ("old contents", readFile(dir.file("old")));
    }
    CommandResult r = runCli({"extract", c, "D2", "-o", dir.file("old")});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("abc", readFile(dir.file("old")));
    // Only the container and the target remain, so no temporary file is left behind.
    EXPECT_EQ("c.xml\nold\n", runCommand("ls -A " + shellQuote(dir.path())).out);
}

}  // namespace

namespace {

// One reading of the container: a fault anywhere in it fails the
// extraction after the body has gone by, as a fault of the container;
// nothing is written, to a file or to standard output, and nothing is left
// beside the target. Standard input is read the same way.
TEST(CliRead, ExtractRefusesAFaultAnywhereInTheContainer) {
    TempDir dir;
    // D0's body is complete and valid here, so any failure in the cases comes from the part of the
    // document after it.
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SignedDoc format=\"TESSARK-XML\" version=\"1.3\">\n"
        "<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"a.txt\" Id=\"D0\" MimeType=\"text/plain\" "
        "Size=\"3\">YWJj\n</DataFile>\n";
    struct Case {
        std::string tail;
        int status;
        std::string message;
    };
    // The tails in order: a correct end; an element after the root; a second data file reusing Id
    // D0; and D1 with a '*' in its base64 body.
    const std::vector<Case> cases = {
        {"</SignedDoc>\n", 0, ""},
        {"</SignedDoc>\n<x/>", 4, "cannot read container '"},
        {"<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"a.txt\" Id=\"D0\" MimeType=\"m\" Size=\"3\">YWJj"
         "</DataFile></SignedDoc>",
         4, "cannot read container '"},
        // Another data file's body that does not decode.
        {"<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"b\" Id=\"D1\" MimeType=\"m\" Size=\"3\">Y*Jj"
         "</DataFile></SignedDoc>",
         4, "cannot read container '"},
    };
    const std::string cli = shellQuote(TESSARK_CLI);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        const std::string path = dir.file("c.xml");
        writeFile(path, head + c.tail);
        writeFile(dir.file("old"), "old contents");
        CommandResult r = runCli({"extract", path, "D0", "-o", dir.file("old")});
        EXPECT_EQ(c.status, r.status) << r.err;
        // The old contents must remain on every failure, and "abc" is expected only in the clean
        // case.
        EXPECT_EQ(c.status ? "old contents" : "abc", readFile(dir.file("old")));
        if (c.status) {
            // The message starts with "tessark: cannot read container '<path>': ", which marks the
            // fault as the container's.
            EXPECT_EQ(0u, r.err.find("tessark: " + c.message + path + "': ")) << r.err;
        }
        // From standard input to standard output.
        r = runCommand("cd " + shellQuote(dir.path()) + " && " + cli + " extract - D0 -o - < c.xml");
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.status ? "" : "abc", r.out);
        if (c.status) {
            EXPECT_EQ(0u, r.err.find("tessark: " + c.message + "(standard input)': ")) << r.err;
        }
        // The directory must still hold only the container and the target after both runs.
        EXPECT_EQ("c.xml\nold\n", runCommand("ls -A " + shellQuote(dir.path())).out);
    }
}

}  // namespace
