// The cert subcommand of the tessark program over the test PKI.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "TestPki.h"
#include "TestSupport.h"

using tsrktest::kPkiPassword;
using tsrktest::pkiCert;
using tsrktest::pkiFile;
using tsrktest::pkiPath;
using tsrktest::runCli;

namespace {

// Fixture shared by every test here; it carries no state of its own and only adds the test-PKI
// check before each test.
class CertCli : public ::testing::Test {
protected:
    // SetUp runs before each test body, so any test whose PKI files are needed goes through this
    // check first.
    void SetUp() override { TSRK_REQUIRE_TEST_PKI(); }
};

// Encodes the bytes as standard Base64 with padding. A 20-byte SHA-1 digest becomes 7 groups of 4,
// so 28 characters ending in one '='.
std::string base64(const unsigned char* bytes, unsigned int len) {
    unsigned char out[128];
    // EVP_EncodeBlock returns the number of characters written, not counting its trailing NUL, so
    // the string takes exactly n characters.
    int n = EVP_EncodeBlock(out, bytes, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// The lines the program prints for the digests, computed independently.
std::string digestLines(const std::string& name) {
    // The sha1 line hashes the whole certificate's DER bytes, which makes it a fingerprint of the
    // certificate.
    std::string der = pkiFile(name + ".der");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(der.data(), der.size(), md, &len, EVP_sha1(), nullptr);
    std::string lines = "sha1: " + base64(md, len) + "\n";
    auto cert = pkiCert(name + ".pem");
    // X509_pubkey_digest hashes only the subject public key bits, so this second line differs from
    // the certificate hash. md and len are reused and overwritten here.
    X509_pubkey_digest(cert.get(), EVP_sha1(), md, &len);
    return lines + "publicKeySha1: " + base64(md, len) + "\n";
}

TEST_F(CertCli, PrintsEverythingTheUtilitiesReadInEveryInputForm) {
    std::string expected =
        "subject: C=XX/O=Tessark Test/OU=Signers/CN=Last1024,First,10240001/GN=First/SN=Last1024/"
        "serialNumber=10240001\n"
        "issuer: C=XX/O=Tessark Test/CN=Tessark Test Intermediate CA\n"
        "serial: 1024\n"
        "notBefore: 2020-01-01T00:00:00Z\n"
        "notAfter: 2199-12-31T23:59:59Z\n"
        "publicKey: RSA 1024 bits\n" +
        digestLines("signer1024");
    // All four forms must print byte-for-byte the same text: PEM, DER with --der, DER detected on
    // its own, and PKCS#12 unlocked with the password.
    for (const auto& args : {std::vector<std::string>{"cert", pkiPath("signer1024.pem")},
                             std::vector<std::string>{"cert", pkiPath("signer1024.der"), "--der"},
                             // The encoding is detected.
                             std::vector<std::string>{"cert", pkiPath("signer1024.der")},
                             std::vector<std::string>{"cert", "--p12", pkiPath("signer1024.p12"), "--pass", std::string("pass:") + kPkiPassword}}) {
        // Labels each iteration by its second argument; for the PKCS#12 row that is "--p12" rather
        // than the file path.
        SCOPED_TRACE(args[1]);
        auto r = runCli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(CertCli, PoliciesAndOldUtcTimes) {
    auto r = runCli({"cert", pkiPath("policy.pem")});
    EXPECT_EQ(r.status, 0) << r.err;
    // A substring search, so other output lines may come before and after. Each policy OID starts
    // a block, and its qualifiers follow indented by two spaces.
    EXPECT_NE(r.out.find("policy: 1.3.6.1.4.1.55555.5.1\n"
                         "  CPS: http://cps.tessark.test/1.3.6.1.4.1.55555.5\n"
                         "  userNotice: Tessark test policy\n"
                         "policy: 1.3.6.1.4.1.55555.5.2\n"
                         "  userNotice: Tessark Test Org 1, 2\n"),
              std::string::npos)
        << r.out;
    r = runCli({"cert", pkiPath("spou.pem")});
    EXPECT_NE(r.out.find("policy: 1.2.3.4\n  CPS: http://cps.test/\n  userNotice: Test policy\n"), std::string::npos)
        << r.out;
    r = runCli({"cert", pkiPath("expired.pem")});
    EXPECT_EQ(r.status, 0) << r.err;
    // Dates before 2050 are encoded as UTCTime in X.509, while the 2199 notAfter in the first test
    // needs GeneralizedTime, so both encodings are covered.
    EXPECT_NE(r.out.find("notBefore: 2000-01-01T00:00:00Z\nnotAfter: 2001-01-01T00:00:00Z\n"), std::string::npos)
        << r.out;
    r = runCli({"cert", pkiPath("signer4096.pem")});
    EXPECT_NE(r.out.find("publicKey: RSA 4096 bits\n"), std::string::npos) << r.out;
}

// An unsupported key type still gives exit status 0: the rest of the certificate is printed and
// only the key line reports the refusal.
TEST_F(CertCli, EcCertificateIsShownWithItsKeyTypeRefused) {
    auto r = runCli({"cert", pkiPath("ec.pem")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("subject: C=XX/O=Tessark Test/OU=Signers/CN=EC Signer\n"), std::string::npos);
    EXPECT_NE(r.out.find("publicKey: not supported (id-ecPublicKey)\n"), std::string::npos) << r.out;
    // The digest lines do not depend on the key type, so they match the independently computed
    // ones here too.
    EXPECT_NE(r.out.find(digestLines("ec")), std::string::npos) << r.out;
}

TEST_F(CertCli, Failures) {
    tsrktest::TempDir dir;
    tsrktest::writeFile(dir.file("garbage"), "not a certificate");
    // Each row pairs arguments with the expected exit status and a fragment of the error text.
    // Usage errors exit with 2 and unreadable input with 3.
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string message;
    } rows[] = {
        {{"cert", pkiPath("signer2048.p12"), "--p12", "--pass", "pass:wrong"}, 3,
         "cannot read PKCS#12 file '" + pkiPath("signer2048.p12") + "': wrong password"},
        {{"cert", pkiPath("signer2048.p12"), "--p12"}, 2, "none was given (give --pass SRC"},
        {{"cert", pkiPath("signer2048.pem"), "--p12", "--pass", "pass:x"}, 3,
         "cannot read PKCS#12 file '" + pkiPath("signer2048.pem") + "': it is a PEM file, not PKCS#12"},
        {{"cert", pkiPath("signer2048.der"), "--p12", "--pass", "pass:x"}, 3, "not a PKCS#12 file"},
        {{"cert", pkiPath("ec.p12"), "--p12", "--pass", std::string("pass:") + kPkiPassword}, 4, "(error 7)"},
        {{"cert", dir.file("missing.pem")}, 3,
         "cannot read certificate '" + dir.file("missing.pem") + "': No such file or directory"},
        {{"cert", dir.file("garbage")}, 3, "'" + dir.file("garbage") + "': neither a PEM nor a DER certificate"},
        {{"cert", dir.file("garbage"), "--der"}, 3, "neither a PEM nor a DER certificate"},
        {{"cert", pkiPath("signer2048.key")}, 3, "no PEM certificate in it"},
        {{"cert"}, 2, "missing operand (FILE)"},
        {{"cert", "a", "b"}, 2, "unexpected operand 'b'"},
        {{"cert", "a", "--pass"}, 2, "option '--pass' needs a value"},
        {{"cert", "a", "--pass", "pass:x"}, 2, "only with --p12"},
        {{"cert", "a", "--bogus"}, 2, "unknown option '--bogus'"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        auto res = runCli(r.args);
        EXPECT_EQ(res.status, r.status) << res.err;
        EXPECT_EQ(res.out, "");
        // Every failure must write exactly one line to stderr and nothing to stdout.
        EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
        EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
    }
}

}  // namespace
