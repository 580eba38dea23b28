// The tessark program refuses what must not pass and keeps the caller's
// data: expired signers, wrong keys and values, values set twice, prepared
// signatures without value, confirmations that cannot be checked, a wrong
// issuer, and XML files embedded with their declaration.
#include <tessark/tessark.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "TestModel.h"
#include "TestPki.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "TestXml.h"

namespace {

using tsrktest::CommandResult;
using tsrktest::pkiKey;
using tsrktest::pkiPath;
using tsrktest::readFile;
using tsrktest::runCli;
using tsrktest::TempDir;
using tsrktest::writeFile;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// a is taken by value, so the caller's vector is untouched; the result is a followed by more.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// RSA PKCS#1 v1.5 over `data` with a key of the test PKI, as an outside
// signer makes it.
std::string outsideSign(const std::string& keyName, const std::string& data) {
    // Signs the given bytes with PKCS#1 v1.5 padding and no hashing step, so data must already be
    // a DigestInfo for a standard signature.
    auto key = pkiKey(keyName);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    size_t len = 0;
    std::string sig;
    // The first EVP_PKEY_sign call, with a null buffer, only reports the length; the second fills
    // sig and may lower len, hence the second resize. If any setup step fails, an empty string is
    // returned.
    if (EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_sign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
        sig.resize(len);
        EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &len,
                      reinterpret_cast<const unsigned char*>(data.data()), data.size());
        sig.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    return sig;
}

// Two upper-case hex digits per byte; the three-byte buffer leaves room for snprintf's terminator.
// Example: bytes 0x0A 0xFF give "0AFF".
std::string hexOf(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", c);
        out += two;
    }
    return out;
}

// Reads two digits at a time, so an odd last digit is dropped, and a pair that is not hex makes
// std::stoi throw. Example: "0AFF" gives bytes 0x0A 0xFF.
std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

class CliVerdicts : public ::testing::Test {
protected:
    // Every container is made from a.txt; trust_ carries the root and intermediate CAs and the
    // responder certificate that notarize and verify need to check a confirmation.
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        writeFile(dir_.file("a.txt"), "first\n");
        trust_ = {"--ca", pkiPath("rootca.pem"), "--ca", pkiPath("interca.pem"), "--responder", pkiPath("ocsp.pem")};
    }
    // Each call creates a one-file container at the given name; if create fails, that is reported,
    // but the path is still returned.
    std::string created(const std::string& name = "c.tsrk") {
        std::string c = dir_.file(name);
        CommandResult r = runCli({"create", "-o", c, dir_.file("a.txt")});
        EXPECT_EQ(r.status, 0) << r.err;
        return c;
    }
    CommandResult signWith(const std::string& c, const std::string& key, const std::string& cert,
                           const std::vector<std::string>& more = {}) {
        // The password goes in the "pass:" form, and more is appended after the fixed options.
        return runCli(with({"sign", c, "--key", pkiPath(key), "--cert", pkiPath(cert), "--pass",
                            std::string("pass:") + tsrktest::kPkiPassword},
                           more));
    }
    // Prepares a signature of signer2048 for an outside signer: its Id and
    // the DigestInfo to sign.
    std::pair<std::string, std::string> prepare(const std::string& c) {
        // hash prints two lines: the new signature's Id, then the DigestInfo in hex. Trailing CR
        // and LF are trimmed so that unhex sees only digit pairs.
        CommandResult r = runCli({"hash", c, "--cert", pkiPath("signer2048.pem"), "--prefix", "--hex"});
        EXPECT_EQ(r.status, 0) << r.err;
        size_t nl = r.out.find('\n');
        std::string id = r.out.substr(0, nl);
        std::string hex = r.out.substr(nl + 1);
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
        return {id, unhex(hex)};
    }
    TempDir dir_;
    std::vector<std::string> trust_;
};

// Item: the signer's certificate must be valid at the signing time.
TEST_F(CliVerdicts, ExpiredSignerIsRefusedUnlessInsisted) {
    tsrktest::OcspResponder responder(tsrktest::pkiResponderOptions());
    ASSERT_TRUE(responder.ok()) << responder.error();
    std::string c = created();
    // The container's bytes before any refused command; every refusal must leave the file
    // identical to this.
    const std::string before = readFile(c);
    CommandResult r = signWith(c, "expired.key", "expired.pem");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "not valid now")) << r.err;
    EXPECT_TRUE(contains(r.err, "--allow-expired")) << r.err;
    // The refusal is exactly one line on standard error.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(readFile(c), before);
    // The same for an outside signer's prepared signature.
    r = runCli({"hash", c, "--cert", pkiPath("expired.pem")});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "--allow-expired")) << r.err;
    EXPECT_EQ(readFile(c), before);
    // Insisted on: signed, confirmed, and never valid.
    r = signWith(c, "expired.key", "expired.pem", {"--allow-expired"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = runCli(with({"notarize", c, "--url", responder.url()}, trust_));
    ASSERT_EQ(r.status, 0) << r.err;
    // With --allow-expired the signature and its confirmation are stored, but verify still exits
    // with status 1 and reports code 24.
    r = runCli(with({"verify", c}, trust_));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "error 24")) << r.out;
}

// Item: key and certificate must match, also when their sizes do.
TEST_F(CliVerdicts, KeyOfAnotherCertificateIsRefused) {
    std::string c = created();
    const std::string before = readFile(c);
    // policy.key does not belong to signer2048.pem; code 37 is expected and the file must stay
    // unchanged.
    CommandResult r = signWith(c, "policy.key", "signer2048.pem");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "error 37")) << r.err;
    EXPECT_EQ(readFile(c), before);
}

// Items: an outside signer's value is checked before it is stored, and a
// value is never set twice into the same element.
TEST_F(CliVerdicts, OutsideSignerValues) {
    std::string c = created();
    auto prepared = prepare(c);
    const std::string id = prepared.first, digestInfo = prepared.second;
    // 35 bytes is a 15-byte SHA-1 algorithm prefix plus a 20-byte hash under PKCS#1, which is what
    // substr(15) below relies on to take the bare hash.
    ASSERT_EQ(digestInfo.size(), 35u);
    const std::string afterHash = readFile(c);
    struct Bad {
        const char* name;
        std::string value;
    };
    // Three wrong values: a constant byte pattern, a signature over the bare hash without its
    // prefix, and a well-formed signature made with a different key. Each must fail with code 23.
    for (const Bad& b : {Bad{"random bytes", std::string(256, '\x5A')},
                         Bad{"without the DigestInfo", outsideSign("signer2048.key", digestInfo.substr(15))},
                         Bad{"made with another key", outsideSign("policy.key", digestInfo)}}) {
        SCOPED_TRACE(b.name);
        // 256 bytes is the length of a 2048-bit RSA signature, so each value is refused for its
        // content, not its length.
        ASSERT_EQ(b.value.size(), 256u);
        writeFile(dir_.file("bad.hex"), hexOf(b.value));
        CommandResult r = runCli({"set-signature", c, id, "--hex-file", dir_.file("bad.hex")});
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, "error 23")) << r.err;
        EXPECT_EQ(readFile(c), afterHash) << "the container is left unchanged";
    }
    const std::string value = outsideSign("signer2048.key", digestInfo);
    // The trailing newline checks that a hex file ending in a line break is accepted.
    writeFile(dir_.file("v.hex"), hexOf(value) + "\n");
    CommandResult r = runCli({"set-signature", c, id, "--hex-file", dir_.file("v.hex")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string once = readFile(c);
    // Twice: refused without --force; with it the value is replaced, and
    // the container reads and verifies as before.
    r = runCli({"set-signature", c, id, "--hex-file", dir_.file("v.hex")});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "--force")) << r.err;
    EXPECT_EQ(readFile(c), once);
    // Forcing the same value again must leave the file byte-identical to the one after the first
    // set.
    r = runCli({"set-signature", c, id, "--hex-file", dir_.file("v.hex"), "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(c), once);
    // The container must still read after the forced replacement.
    r = runCli({"list", c});
    EXPECT_EQ(r.status, 0) << r.err;
    r = runCli({"verify", c, "--ca", pkiPath("rootca.pem"), "--ca", pkiPath("interca.pem")});
    EXPECT_TRUE(contains(r.out, "error 128")) << r.out << " (valid but for the missing confirmation)";
}

// Item: a prepared signature without value is skipped by notarize, named by
// verify, and can be removed.
TEST_F(CliVerdicts, SignatureWithoutValue) {
    tsrktest::OcspResponder responder(tsrktest::pkiResponderOptions());
    ASSERT_TRUE(responder.ok()) << responder.error();
    std::string c = created();
    // S0 gets a full signature; prepare then adds a second one that has an Id but no value.
    ASSERT_EQ(signWith(c, "signer2048.key", "signer2048.pem").status, 0);
    const std::string id = prepare(c).first;
    // notarize confirms S0 and skips the prepared signature instead of failing on it.
    CommandResult r = runCli(with({"notarize", c, "--url", responder.url()}, trust_));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "S0: confirmed at")) << r.out;
    EXPECT_TRUE(contains(r.out, id + ": skipped: the signature has no value")) << r.out;
    r = runCli(with({"verify", c}, trust_));
    EXPECT_EQ(r.status, 1);
    // verify names the signature without a value by code 144 and points to remove-signature.
    EXPECT_TRUE(contains(r.out, "error 144")) << r.out;
    EXPECT_TRUE(contains(r.out, "remove-signature")) << r.out;
    r = runCli({"remove-signature", c, id});
    ASSERT_EQ(r.status, 0) << r.err;
    // After removal only the confirmed S0 is left, so verify passes.
    r = runCli(with({"verify", c}, trust_));
    EXPECT_EQ(r.status, 0) << r.out;
    // Removing the same Id a second time fails.
    EXPECT_NE(runCli({"remove-signature", c, id}).status, 0);
}

// Item: a confirmation stored without the responder's certificate is named
// by verify (126), and a second notarize replaces it.
TEST_F(CliVerdicts, UncheckableConfirmationIsReplaced) {
    tsrktest::OcspResponder responder(tsrktest::pkiResponderOptions());
    ASSERT_TRUE(responder.ok()) << responder.error();
    std::string c = created();
    ASSERT_EQ(signWith(c, "signer2048.key", "signer2048.pem").status, 0);
    // What an earlier program stored: a confirmation without the responder
    // certificate.
    {
        // The block makes the DocPtr release the document before the command-line program touches
        // the file again.
        SignedDoc* raw = nullptr;
        ASSERT_EQ(tsrkSaxReadSignedDocFromFile(&raw, c.c_str(), 0, 0), 0);
        tsrktest::DocPtr doc(raw);
        ASSERT_EQ(getConfirmation(doc.get(), doc->pSignatures[0], nullptr, nullptr, nullptr, nullptr,
                                  responder.url().c_str(), nullptr, nullptr),
                  0);
        // Called with c for both file arguments, so the container is rewritten at its own path
        // with the new confirmation.
        ASSERT_EQ(createSignedDoc(doc.get(), c.c_str(), c.c_str()), 0);
    }
    CommandResult r = runCli(with({"verify", c}, trust_));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "error 126")) << r.out;
    EXPECT_TRUE(contains(r.out, "--responder")) << r.out;
    // The unverifiable confirmation is replaced by a checked one, after which verify passes.
    r = runCli(with({"notarize", c, "--url", responder.url()}, trust_));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "replacing the one it held")) << r.out;
    r = runCli(with({"verify", c}, trust_));
    EXPECT_EQ(r.status, 0) << r.out;
}

// Item: ocsp-check asks about the issuer it is given.
TEST_F(CliVerdicts, OcspCheckUsesTheGivenIssuer) {
    tsrktest::OcspResponder responder(tsrktest::pkiResponderOptions());
    ASSERT_TRUE(responder.ok()) << responder.error();
    // rootca.pem is not the signer's issuer, so the answer must not be "good" and code 81 is
    // expected on standard error.
    CommandResult r = runCli({"ocsp-check", pkiPath("signer2048.pem"), "--issuer", pkiPath("rootca.pem"), "--url",
                              responder.url(), "--responder", pkiPath("ocsp.pem")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out, "good\n");
    EXPECT_TRUE(contains(r.err, "error 81")) << r.err;
    r = runCli({"ocsp-check", pkiPath("signer2048.pem"), "--issuer", pkiPath("interca.pem"), "--url",
                responder.url(), "--responder", pkiPath("ocsp.pem")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "good\n");
}

// Item: XML files with a declaration are embedded without it (UTF-8 as it
// is, ISO-8859-1 converted), other encodings refused; in every version.
TEST_F(CliVerdicts, XmlContentWithDeclaration) {
    tsrktest::OcspResponder responder(tsrktest::pkiResponderOptions());
    ASSERT_TRUE(responder.ok()) << responder.error();
    const std::string utf8 = dir_.file("u.xml"), latin1 = dir_.file("l.xml"), other = dir_.file("o.xml");
    // u.xml has a UTF-8 byte-order mark and declaration; l.xml declares ISO-8859-1 and ends its
    // declaration with CRLF; o.xml declares an encoding that create must refuse.
    writeFile(utf8, "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<doc>\xC3\xA9t\xC3\xA9</doc>\n");
    writeFile(latin1, "<?xml version='1.0' encoding='ISO-8859-1'?>\r\n<doc>\xE9t\xE9</doc>\n");
    writeFile(other, "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<doc/>\n");
    for (const char* version : {"1.0", "1.2", "1.3"}) {
        SCOPED_TRACE(version);
        // File names carry the version, e.g. x1.2.tsrk, so the versions do not overwrite one
        // another.
        const std::string c = dir_.file(std::string("x") + version + ".tsrk");
        CommandResult r = runCli({"create", "--content", "xml", "--version", version, "-o", c, utf8, latin1});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "u.xml: removed its byte-order mark and XML declaration")) << r.err;
        EXPECT_TRUE(contains(r.err, "l.xml: removed its XML declaration; embedded converted from ISO-8859-1")) << r.err;
        const std::string text = readFile(c);
        EXPECT_TRUE(tsrktest::wellFormed(text));
        // The search starts at offset 10 to pass the container's own declaration; any later
        // "<?xml" would be an embedded declaration left in place.
        EXPECT_EQ(text.find("<?xml", 10), std::string::npos) << text;
        EXPECT_NE(text.find("Filename=\"u.xml\""), std::string::npos) << text;
        // Both files hold the same text, so after conversion the accented letters must appear as
        // UTF-8 right before a closing DataFile tag.
        EXPECT_NE(text.find("<doc>\xC3\xA9t\xC3\xA9</doc>\n</DataFile>"), std::string::npos) << text;
        ASSERT_EQ(signWith(c, "signer2048.key", "signer2048.pem").status, 0);
        r = runCli(with({"notarize", c, "--url", responder.url()}, trust_));
        ASSERT_EQ(r.status, 0) << r.err;
        r = runCli(with({"verify", c}, trust_));
        EXPECT_EQ(r.status, 0) << r.out << r.err;

        const std::string refused = dir_.file(std::string("o") + version + ".tsrk");
        r = runCli({"create", "--content", "xml", "--version", version, "-o", refused, other});
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, "--content base64")) << r.err;
        // The refused create leaves no container at that path.
        EXPECT_EQ(checkFileExists(refused.c_str()), 0);
    }
}

}  // namespace
