// The encrypt command of the tessark program, used as a new user would.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EncTestSupport.h"
#include "TestPki.h"
#include "TestSupport.h"

using namespace tsrktest;

namespace {

// Each test gets its own TempDir, so output files never carry over between tests.
class CliEncrypt : public ::testing::Test {
protected:
    void SetUp() override { TSRK_REQUIRE_TEST_PKI(); }
    TempDir dir;
};

// The plain text of a written document for one recipient, unwrapped with
// its private key and deciphered by the library in memory.
std::string decryptFor(const std::string& xml, const std::string& recipient) {
    // Finds the recipient entry whose embedded certificate matches the named PEM file by X509_cmp,
    // unwraps that entry's transport key with the private key, and decrypts a fresh copy of the
    // parsed data with it; it records a failure and returns "" if no entry matches.
    ParsedEncDoc p = parseEncDoc(xml);
    EvpPkeyOwner key = pkiKey(recipient + ".key");
    X509Owner cert = pkiCert(recipient + ".pem");
    for (const auto& k : p.keys) {
        X509* c = nullptr;
        if (tsrkDecodeX509PEMData(&c, k.certBase64.c_str(), static_cast<int>(k.certBase64.size())) != ERR_OK) continue;
        // Taking ownership here frees the decoded certificate on both the continue path and the
        // return path.
        X509Owner owned(c);
        if (X509_cmp(c, cert.get()) != 0) continue;
        const std::string tk = unwrapKey(key.get(), k.wrapped);
        EncDataPtr d = toEncData(p);
        EXPECT_EQ(tencEncryptedData_decrypt_withKey(d.get(), reinterpret_cast<const unsigned char*>(tk.data()),
                                                    static_cast<int>(tk.size())),
                  ERR_OK);
        return memBufText(d->mbufEncryptedData);
    }
    ADD_FAILURE() << "no key for " << recipient;
    return std::string();
}

// A failure prints nothing on standard output and exactly one newline-terminated line on standard
// error; rfind(..., 0) == 0 checks that the line starts with "tessark: ".
void expectFailure(const CommandResult& r, int status, const std::string& mention) {
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("tessark: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(mention), std::string::npos) << r.err;
}

TEST_F(CliEncrypt, StreamsAFileForSeveralRecipients) {
    std::string plain(100000, '\0');
    // Byte i is (i*7919)%251, so every value lies in 0..250; for example i=1 gives 7919-7781=138.
    // The appended 0x01 makes 100001 bytes.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 7919) % 251);
    plain += "\x01";
    writeFile(dir.file("report.bin"), plain);
    CommandResult r = runCli({"encrypt", dir.file("report.bin"), "-o", dir.file("report.xml"), "--recipient",
                              pkiPath("signer2048.pem"), "--recipient", pkiPath("recipient3072.pem"), "--mime",
                              "application/pdf"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A successful encrypt writes nothing to either stream.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const std::string xml = readFile(dir.file("report.xml"));
    EXPECT_EQ(decryptFor(xml, "signer2048"), plain);
    EXPECT_EQ(decryptFor(xml, "recipient3072"), plain);
    ParsedEncDoc p = parseEncDoc(xml);
    // keys[1] is the second --recipient, so the entries follow the order of the command line.
    EXPECT_EQ(p.id, "ED0");
    EXPECT_EQ(p.mimeType, "application/pdf");
    ASSERT_EQ(p.keys.size(), 2u);
    EXPECT_EQ(p.keys[1].recipient, "Recipient 3072");
    EXPECT_EQ(p.property("Filename")->content, "report.bin");
    // 100000 patterned bytes plus the appended one give 100001.
    EXPECT_EQ(p.property("OriginalSize")->content, "100001");
    EXPECT_EQ(p.property("OriginalMimeType")->content, "application/pdf");
    // The format name and version are joined by '|'.
    EXPECT_EQ(p.property("DocumentFormat")->content, "ENCDOC-XML|1.0");
    // Only the document is left beside the input.
    EXPECT_EQ(runCommand("ls -A " + shellQuote(dir.path())).out, "report.bin\nreport.xml\n");
}

// Each mode rewrites a.xml from the same 50000 'a' bytes; "always" and "smaller" give the ZIP MIME
// type, since a run of one character compresses, while the original type stays in
// OriginalMimeType.
TEST_F(CliEncrypt, CompressionOptions) {
    const std::string text(50000, 'a');
    writeFile(dir.file("a.txt"), text);
    for (const std::string option : {"always", "smaller", "never"}) {
        CommandResult r = runCli({"encrypt", dir.file("a.txt"), "-o", dir.file("a.xml"), "--recipient",
                                  pkiPath("signer1024.pem"), "--compress", option, "--mime", "text/plain"});
        ASSERT_EQ(r.status, 0) << option << r.err;
        const std::string xml = readFile(dir.file("a.xml"));
        EXPECT_EQ(decryptFor(xml, "signer1024"), text) << option;
        ParsedEncDoc p = parseEncDoc(xml);
        EXPECT_EQ(p.mimeType, option == "never" ? "text/plain" : TENC_MIME_TYPE_ZIP) << option;
        EXPECT_EQ(p.property("OriginalSize")->content, "50000");
        EXPECT_EQ(p.property("OriginalMimeType")->content, "text/plain");
        EXPECT_EQ(p.property("Filename")->content, "a.txt");
    }
}

// Every usage error exits with status 2 before anything is written, so out.xml never appears.
TEST_F(CliEncrypt, UsageErrors) {
    writeFile(dir.file("in.txt"), "x");
    const std::string cert = pkiPath("signer2048.pem");
    const std::string in = dir.file("in.txt"), out = dir.file("out.xml");
    expectFailure(runCli({"encrypt", in, "--recipient", cert}), 2, "-o OUT");
    expectFailure(runCli({"encrypt", in, "-o", out}), 2, "--recipient");
    expectFailure(runCli({"encrypt", "-o", out, "--recipient", cert}), 2, "missing operand (FILE)");
    expectFailure(runCli({"encrypt", in, "-o", out, "--recipient", cert, "--compress", "maybe"}), 2, "--compress");
    expectFailure(runCli({"encrypt", in, "-o", out, "--recipient", cert, "--fast"}), 2, "--fast");
    expectFailure(runCli({"encrypt", in, in, "-o", out, "--recipient", cert}), 2, "unexpected operand");
    // --recipient as the last argument has no value and is reported by name.
    expectFailure(runCli({"encrypt", in, "-o", out, "--recipient"}), 2, "--recipient");
    EXPECT_FALSE(checkFileExists(out.c_str()));
}

// Errors in reading the input, the certificate or the output directory exit with 3; ec.pem fails
// later, with 4. The input keeps its contents, and the directory holds only in.txt afterwards.
TEST_F(CliEncrypt, InputOutputAndKeyErrors) {
    writeFile(dir.file("in.txt"), "keep me");
    const std::string cert = pkiPath("signer2048.pem");
    const std::string in = dir.file("in.txt"), out = dir.file("out.xml");
    expectFailure(runCli({"encrypt", dir.file("none.txt"), "-o", out, "--recipient", cert}), 3, "none.txt");
    expectFailure(runCli({"encrypt", dir.path(), "-o", out, "--recipient", cert}), 3, "not a regular file");
    expectFailure(runCli({"encrypt", in, "-o", out, "--recipient", dir.file("none.pem")}), 3, "none.pem");
    expectFailure(runCli({"encrypt", in, "-o", out, "--recipient", pkiPath("signer2048.key")}), 3,
                  "signer2048.key': no PEM certificate");
    expectFailure(runCli({"encrypt", in, "-o", dir.file("no/out.xml"), "--recipient", cert}), 3, "no/out.xml");
    for (const char* mode : {"never", "always"})
        expectFailure(runCli({"encrypt", in, "-o", in, "--recipient", cert, "--compress", mode}), 3, "input");
    expectFailure(runCli({"encrypt", in, "-o", out, "--recipient", pkiPath("ec.pem")}), 4, "ec.pem");
    EXPECT_EQ(readFile(in), "keep me");
    EXPECT_EQ(runCommand("ls -A " + shellQuote(dir.path())).out, "in.txt\n");
}

}  // namespace
