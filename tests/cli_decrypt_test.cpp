// The decrypt and enc-info commands through the built program: documents
// written by tessark encrypt come back byte for byte with a key file, a
// PKCS#12 file or a SoftHSM2 token; failures are one line naming the file,
// with the documented exit status, and leave no output; enc-info shows the
// recipients and properties without decrypting.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "TestPki.h"
#include "TestSupport.h"
#include "TestTokens.h"

using namespace tsrktest;

namespace {

// Seeds a Mersenne Twister with the given seed and keeps the low 8 bits of each draw, so the same
// seed gives the same bytes on every run.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// True whenever stat succeeds, so a file, a directory or any other entry counts; the tests use it
// to check that a failed command left nothing at the output path.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts newline characters, so "msg\n" gives 1, and a message with no final newline gives 0.
int lines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

class CliDecrypt : public ::testing::Test {
protected:
    // Every test here starts from doc.xml, which holds plain_ encrypted for the certificates of
    // signer1024 and signer2048, so either private key can open it.
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        // 70001 seeded random bytes followed by sixteen 0x10 bytes (70017 in all); the tail has
        // the shape of a full block of PKCS#7 padding, so the byte-for-byte comparisons fail if
        // decryption drops it.
        plain_ = randomBytes(70001, 7) + std::string(16, '\x10');
        writeFile(dir_.file("plain.bin"), plain_);
        CommandResult r = runCli({"encrypt", dir_.file("plain.bin"), "-o", doc(), "--recipient",
                                  pkiPath("signer1024.pem"), "--recipient", pkiPath("signer2048.pem")});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string doc() const { return dir_.file("doc.xml"); }

    TempDir dir_;
    std::string plain_;
};

TEST_F(CliDecrypt, EveryKindOfKeyGivesBackTheExactFile) {
    const std::string out = dir_.file("out.bin");
    // Four ways to give the key: a bare key, a key with its own certificate, a password-protected
    // PEM key, and a PKCS#12 file; passwords use the "pass:" form.
    const std::vector<std::vector<std::string>> ways = {
        {"--key", pkiPath("signer2048.key")},
        {"--key", pkiPath("signer1024.key"), "--cert", pkiPath("signer1024.pem")},
        {"--key", pkiPath("signer2048.key.enc.pem"), "--pass", "pass:test1234"},
        {"--p12", pkiPath("signer1024.p12"), "--pass", "pass:test1234"},
    };
    // After each way the output is unlinked, so the next run starts with no out.bin.
    for (const auto& way : ways) {
        // way[1] is the key or PKCS#12 path, so a failure names the file that was used.
        SCOPED_TRACE(way[1]);
        std::vector<std::string> args = {"decrypt", doc(), "-o", out};
        args.insert(args.end(), way.begin(), way.end());
        CommandResult r = runCli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // EXPECT_TRUE with == reports only the mismatch, where EXPECT_EQ would print both
        // 70017-byte strings.
        EXPECT_TRUE(readFile(out) == plain_);
        ::unlink(out.c_str());
    }
    // Standard output, and standard input.
    CommandResult r = runCommand(shellQuote(TESSARK_CLI) + " decrypt - -o - --key " +
                                 shellQuote(pkiPath("signer2048.key")) + " < " + shellQuote(doc()) + " > " +
                                 shellQuote(out));
    // "-" for both the document and -o makes decrypt read standard input and write standard
    // output, and the shell redirections connect these to doc.xml and out.bin.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(out) == plain_);
}

TEST_F(CliDecrypt, FailuresAreOneLineWithTheirStatusAndLeaveNoOutput) {
    const std::string out = dir_.file("out.bin");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    // The statuses group the failures: 2 for usage (no key, two keys, no -o), 3 for files and keys
    // that cannot be used, and 4 for a key the document was not encrypted for.
    const std::vector<Case> cases = {
        {"not a recipient", {"decrypt", doc(), "-o", out, "--key", pkiPath("signer4096.key")}, 4,
         "not encrypted for"},
        {"a certificate that is not the key's",
         {"decrypt", doc(), "-o", out, "--key", pkiPath("signer2048.key"), "--cert", pkiPath("signer1024.pem")}, 3,
         "is not the key's"},
        {"a wrong password", {"decrypt", doc(), "-o", out, "--p12", pkiPath("signer1024.p12"), "--pass", "pass:nope"},
         3, "wrong password"},
        {"a missing document", {"decrypt", dir_.file("none.xml"), "-o", out, "--key", pkiPath("signer2048.key")}, 3,
         "none.xml"},
        {"no key given", {"decrypt", doc(), "-o", out}, 2, "--key"},
        {"two keys given",
         {"decrypt", doc(), "-o", out, "--key", pkiPath("signer2048.key"), "--p12", pkiPath("signer1024.p12")}, 2,
         "exactly one"},
        {"no output", {"decrypt", doc(), "--key", pkiPath("signer2048.key")}, 2, "-o"},
        {"the input as output", {"decrypt", doc(), "-o", doc(), "--key", pkiPath("signer2048.key")}, 3, "input"},
    };
    // No case is expected to create out.bin, so exists() must stay false after each one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CommandResult r = runCli(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(lines(r.err), 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_TRUE(r.out.empty());
        EXPECT_FALSE(exists(out));
    }
    // A damaged document: nothing written, the old output kept.
    std::string xml = readFile(doc());
    // Five characters before the last closing CipherValue tag lies inside the base64 ciphertext;
    // swapping 'A' and 'B' there damages the ciphertext and leaves the XML well formed.
    const size_t at = xml.rfind("</tenc:CipherValue>") - 5;
    xml[at] = xml[at] == 'A' ? 'B' : 'A';
    writeFile(dir_.file("bad.xml"), xml);
    // A file already at the output path must survive a failed decryption unchanged.
    writeFile(out, "old");
    CommandResult r = runCli({"decrypt", dir_.file("bad.xml"), "-o", out, "--key", pkiPath("signer2048.key")});
    // A damaged document fails with the same status, 4, as a document that was not encrypted for
    // the key.
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(contains(r.err, "bad.xml")) << r.err;
    EXPECT_EQ(readFile(out), "old");
}

TEST_F(CliDecrypt, EncInfoShowsRecipientsAndPropertiesWithoutDecrypting) {
    CommandResult r = runCli({"enc-info", doc()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "ENCDOC-XML 1.0")) << r.out;
    // The writing library's name and version, taken from the library itself, appear in the
    // listing.
    EXPECT_TRUE(contains(r.out, std::string(getLibName()) + " " + getLibVersion())) << r.out;
    EXPECT_TRUE(contains(r.out, "recipients: 2")) << r.out;
    EXPECT_TRUE(contains(r.out, "serial: 1024")) << r.out;
    EXPECT_TRUE(contains(r.out, "serial: 2048")) << r.out;
    // plain_.size() is 70017, the 70001 random bytes plus the 16-byte tail.
    EXPECT_TRUE(contains(r.out, "OriginalSize = " + std::to_string(plain_.size()))) << r.out;
    EXPECT_TRUE(contains(r.out, "Filename = plain.bin")) << r.out;

    r = runCli({"enc-info", "--json", doc()});
    ASSERT_EQ(r.status, 0) << r.err;
    writeFile(dir_.file("info.json"), r.out);
    // Checks the JSON in Python: the format and version fields, the recipient serials in the order
    // --recipient gave them, a subject containing "Signers" for each, and OriginalSize, taken from
    // the name/content property list, equal to argv[2].
    CommandResult check = runCommand(
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
        "assert d[\"format\"] == \"ENCDOC-XML\" and d[\"formatVersion\"] == \"1.0\"; "
        "assert [k[\"serial\"] for k in d[\"recipients\"]] == [\"1024\", \"2048\"]; "
        "assert all(\"Signers\" in k[\"subject\"] for k in d[\"recipients\"]); "
        "p = {x[\"name\"]: x[\"content\"] for x in d[\"properties\"]}; "
        "assert p[\"OriginalSize\"] == sys.argv[2], p' " +
        shellQuote(dir_.file("info.json")) + " " + std::to_string(plain_.size()));
    EXPECT_EQ(check.status, 0) << check.err << r.out;

    // Not an encrypted document.
    writeFile(dir_.file("plain.xml"), "<?xml version=\"1.0\"?><other/>");
    // A well-formed XML file that is not an encrypted document fails with status 4 and a single
    // line naming the file.
    r = runCli({"enc-info", dir_.file("plain.xml")});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_TRUE(contains(r.err, "plain.xml")) << r.err;
}

// The card: SoftHSM2 tokens of the test run (see TestTokens.h).
class CliDecryptCard : public ::testing::Test {
protected:
    // tokenSlots maps token names to slot numbers; the signer2048 token must be present, because
    // the test decrypts with it.
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        TSRK_REQUIRE_TEST_TOKENS();
        slots_ = tokenSlots();
        ASSERT_TRUE(slots_.count("signer2048"));
    }
    TempDir dir_;
    std::map<std::string, int> slots_;
};

// The document is encrypted with the same two certificates as the fixture's, so the signer2048
// token's key is one of the recipients.
TEST_F(CliDecryptCard, TheCardOpensWhatWasEncryptedForItsCertificate) {
    const std::string plain = randomBytes(10001, 3);
    writeFile(dir_.file("plain.bin"), plain);
    const std::string doc = dir_.file("doc.xml"), out = dir_.file("out.bin");
    CommandResult r = runCli({"encrypt", dir_.file("plain.bin"), "-o", doc, "--recipient", pkiPath("signer1024.pem"),
                              "--recipient", pkiPath("signer2048.pem")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The PIN goes in a file with a trailing newline and is passed as "file:"; the later call uses
    // "pass:", so both PIN forms are run.
    writeFile(dir_.file("pin.txt"), tokenPin() + "\n");
    const std::string slot = std::to_string(slots_.at("signer2048"));
    r = runCli({"decrypt", doc, "-o", out, "--pkcs11", "--module", tokenModule(), "--slot", slot, "--pin",
                "file:" + dir_.file("pin.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(out) == plain);
    ::unlink(out.c_str());
    // A card that is not a recipient.
    ASSERT_TRUE(slots_.count("signer4096") || slots_.count("empty"));
    // Uses the signer4096 token when the run has one, and otherwise the empty token.
    const std::string other = std::to_string(slots_.count("signer4096") ? slots_.at("signer4096") : slots_.at("empty"));
    r = runCli({"decrypt", doc, "-o", out, "--pkcs11", "--module", tokenModule(), "--slot", other, "--pin",
                "pass:" + tokenPin()});
    // Any nonzero status is accepted, because the chosen token may hold a key that is not a
    // recipient or may hold no key at all.
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_FALSE(exists(out));
}

}  // namespace
