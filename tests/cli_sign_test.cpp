// The create, sign, hash and set-signature subcommands.
#include <tessark/tessark.h>

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestPki.h"
#include "TestSupport.h"
#include "TestXml.h"

using namespace tsrktest;

namespace {

// Like the other files' failure check, but with an optional status: the default -1 accepts any
// non-zero status. It does not check the "tessark: " prefix.
void expectOneLineFailure(const CommandResult& r, const std::string& mention, int status = -1) {
    EXPECT_NE(0, r.status);
    if (status >= 0) {
        EXPECT_EQ(status, r.status) << r.err;
    }
    EXPECT_EQ("", r.out);
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(mention)) << r.err;
}

}  // namespace

// With no options, create writes TESSARK-XML 1.3 with base64-embedded files. "plain text\n" gives
// Size="11", and an unknown extension gives application/octet-stream. Ids follow argument order:
// D0, D1.
TEST(CliCreate, DefaultsAndContentTypes) {
    TempDir dir;
    const std::string a = dir.file("a.txt"), x = dir.file("doc.xml"), b = dir.file("blob.weird");
    writeFile(a, "plain text\n");
    writeFile(x, "<note>hi</note>");
    writeFile(b, std::string(300, '\x01'));

    CommandResult r = runCli({"create", "-o", dir.file("c.xml"), a, b});
    ASSERT_EQ(0, r.status) << r.err;
    std::string c = readFile(dir.file("c.xml"));
    EXPECT_TRUE(wellFormed(c));
    EXPECT_NE(std::string::npos, c.find("<SignedDoc format=\"TESSARK-XML\" version=\"1.3\""));
    EXPECT_NE(std::string::npos, c.find("ContentType=\"EMBEDDED_BASE64\" Filename=\"a.txt\" Id=\"D0\" MimeType=\"text/plain\" Size=\"11\""));
    EXPECT_NE(std::string::npos, c.find("Filename=\"blob.weird\" Id=\"D1\" MimeType=\"application/octet-stream\" Size=\"300\""));

    struct Case {
        std::vector<std::string> opts;
        std::string file;
        std::string want;
    } cases[] = {
        {{"--content", "xml", "--version", "1.2"}, x, "<DataFile ContentType=\"EMBEDDED\" Filename=\"doc.xml\" Id=\"D0\" MimeType=\"text/xml\" Size=\"15\"><note>hi</note></DataFile>"},
        {{"--content", "detached", "--format", "TESSARK-XML", "--version", "1.1"}, a, "ContentType=\"DETATCHED\""},
        {{"--content", "hashcode", "--mime", "x/y"}, a, "ContentType=\"HASHCODE\" Filename=\"a.txt\" Id=\"D0\" MimeType=\"x/y\" Size=\"11\" DigestType=\"sha1\" DigestValue=\""},
        {{"--version", "1.0"}, a, "<SignedDoc format=\"ZT-XML\" version=\"1.0\">"},
    };
    // Each case overwrites k.xml. "<note>hi</note>" is 15 bytes and is embedded inline as XML.
    // Version 1.0 alone switches the format name to ZT-XML. hashcode adds a sha1 digest attribute.
    for (const Case& k : cases) {
        std::vector<std::string> args = {"create", "-o", dir.file("k.xml")};
        args.insert(args.end(), k.opts.begin(), k.opts.end());
        args.push_back(k.file);
        r = runCli(args);
        ASSERT_EQ(0, r.status) << r.err;
        c = readFile(dir.file("k.xml"));
        EXPECT_TRUE(wellFormed(c));
        EXPECT_NE(std::string::npos, c.find(k.want)) << c;
    }
}

// Usage mistakes exit 2 and unreadable inputs exit 3. Every refusal leaves c.xml uncreated and the
// input untouched.
TEST(CliCreate, Refusals) {
    TempDir dir;
    writeFile(dir.file("a.txt"), "x");
    expectOneLineFailure(runCli({"create", dir.file("a.txt")}), "-o FILE", 2);
    expectOneLineFailure(runCli({"create", "-o", dir.file("c.xml")}), "missing operand (FILE...)", 2);
    expectOneLineFailure(runCli({"create", "-o", dir.file("c.xml"), dir.file("missing")}),
                         "cannot read data file '" + dir.file("missing") + "': No such file or directory", 3);
    expectOneLineFailure(runCli({"create", "-o", dir.file("c.xml"), "--content", "zip", dir.file("a.txt")}),
                         "--content takes base64, xml, detached or hashcode, not 'zip'", 2);
    // Version 1.0 with the TESSARK-XML format is refused as a usage error; the message carries the
    // library's error code.
    expectOneLineFailure(runCli({"create", "-o", dir.file("c.xml"), "--version", "1.0", "--format", "TESSARK-XML",
                                 dir.file("a.txt")}),
                         "error 90", 2);
    writeFile(dir.file("bad.xml"), "<");
    // No status is given here, so any non-zero exit is accepted for malformed XML content.
    expectOneLineFailure(runCli({"create", "-o", dir.file("c.xml"), "--content", "xml", dir.file("bad.xml")}),
                         "error 38");
    // A target that is one of the files is refused, and the file kept.
    expectOneLineFailure(runCli({"create", "-o", dir.file("a.txt"), dir.file("a.txt")}),
                         "output '" + dir.file("a.txt") + "' is the same file as the input", 3);
    EXPECT_EQ("x", readFile(dir.file("a.txt")));
    EXPECT_FALSE(fileExists(dir.file("c.xml")));
}

// The commands that change a container check their own arguments first and
// name what is missing.
TEST(CliSign, CommandsThatReadAContainer) {
    // A fresh unsigned container is made first, so every refusal below comes from the command's
    // own checks rather than a missing file.
    TempDir dir;
    writeFile(dir.file("a.txt"), "x");
    ASSERT_EQ(0, runCli({"create", "-o", dir.file("c.xml"), dir.file("a.txt")}).status);
    const std::string c = dir.file("c.xml");
    expectOneLineFailure(runCli({"sign", c}), "--key and --cert, or --p12", 2);
    expectOneLineFailure(runCli({"sign", c, "--key", "k.pem"}), "--key and --cert go together", 2);
    expectOneLineFailure(runCli({"hash", c}), "--cert", 2);
    expectOneLineFailure(runCli({"set-signature", c, "S0"}), "--hex-file FILE or --bin-file FILE", 2);
    // What is missing is named.
    expectOneLineFailure(runCli({"sign", c, "--key", "k.pem", "--cert", "c.pem"}),
                         "cannot read key 'k.pem': No such file or directory", 3);
    expectOneLineFailure(runCli({"hash", c, "--cert", "c.pem"}), "cannot read certificate 'c.pem': No such file", 3);
    writeFile(dir.file("f"), "00");
    // The container was never signed, so S0 does not exist; the hex file's content does not
    // matter.
    expectOneLineFailure(runCli({"set-signature", c, "S0", "--hex-file", dir.file("f")}), "no signature S0", 2);
    expectOneLineFailure(runCli({"sign", dir.file("none.xml"), "--p12", "x.p12"}), "cannot read", 3);
    // --help after a subcommand succeeds without any container.
    EXPECT_EQ(0, runCli({"sign", "--help"}).status);
}
