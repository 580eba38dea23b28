// The verification primitives: RSA signature values over a digest, byte
// comparison, attribute and element search in files, detached file lists,
// certificate stores and the file-name variant of the confirmation check.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestPki.h"
#include "TestModel.h"
#include "TestSupport.h"

namespace {

using tsrktest::pkiCert;
using tsrktest::pkiKey;
using tsrktest::pkiPath;
using tsrktest::TempDir;
using tsrktest::writeFile;

// Copies the raw digest bytes returned by tsrktest::sha1Of into a byte vector; every caller passes
// 20 as its length.
std::vector<unsigned char> sha1(const std::string& s) {
    const std::string d = tsrktest::sha1Of(s);
    return std::vector<unsigned char>(d.begin(), d.end());
}

// A PKCS#1 v1.5 signature (block type 1) over exactly `block`.
std::vector<unsigned char> rawSign(EVP_PKEY* key, const std::vector<unsigned char>& block) {
    // No message digest is set on the context, so OpenSSL pads `block` as it is and does not hash
    // it. A verifier that recovers the block therefore gets exactly these bytes. EXPECT_EQ is used
    // rather than ASSERT_EQ because ASSERT_EQ can only be used in functions returning void.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    size_t len = 0;
    // The first call, with a null output, only reports the largest signature size. The second call
    // writes the signature and may shorten `len`, which is why the vector is resized.
    EXPECT_EQ(EVP_PKEY_sign(ctx, nullptr, &len, block.data(), block.size()), 1);
    std::vector<unsigned char> sig(len);
    EXPECT_EQ(EVP_PKEY_sign(ctx, sig.data(), &len, block.data(), block.size()), 1);
    sig.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return sig;
}

// Returns the first `an` bytes at `a` followed by all of `b`; `a` must hold at least `an` bytes.
std::vector<unsigned char> concat(const unsigned char* a, size_t an, const std::vector<unsigned char>& b) {
    std::vector<unsigned char> out(a, a + an);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Each block below is signed directly and checked against the same 20-byte digest. Only two blocks
// are accepted: the bare digest, and the 15 bytes of g_sigPrefix followed by the digest.
TEST(SignatureValue, OnlyTheDigestOrItsSha1DigestInfoIsAccepted) {
    TSRK_REQUIRE_TEST_PKI();
    const auto digest = sha1("signed info");
    static const unsigned char sha256Prefix[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // The same cases run for the 1024-, 2048- and 4096-bit signer keys.
    for (const char* bits : {"1024", "2048", "4096"}) {
        auto cert = pkiCert(std::string("signer") + bits + ".pem");
        auto key = pkiKey(std::string("signer") + bits + ".key");
        struct Case {
            const char* name;
            std::vector<unsigned char> block;
            int expected;
        };
        // Gives 21 bytes: the digest plus one zero byte.
        std::vector<unsigned char> longer = digest;
        longer.push_back(0);
        std::vector<unsigned char> prefixedOther = concat(g_sigPrefix, 15, sha1("something else"));
        std::vector<unsigned char> badPrefix = concat(g_sigPrefix, 15, digest);
        // Flips the lowest bit of byte 3 of the prefix, so the length stays 35 bytes but the
        // prefix no longer matches.
        badPrefix[3] ^= 1;
        // Gives 15 + 20 + 1 = 36 bytes: the accepted form with one extra byte.
        std::vector<unsigned char> trailing = concat(g_sigPrefix, 15, digest);
        trailing.push_back(0x00);
        // Also 35 bytes, like the accepted prefixed form, so only the prefix content differs.
        std::vector<unsigned char> garbageThenDigest(15, 0xAA);
        garbageThenDigest.insert(garbageThenDigest.end(), digest.begin(), digest.end());
        // Gives 19 + 20 + 12 = 51 bytes: the sha256Prefix table, the SHA-1 digest, then 12 zero
        // bytes.
        std::vector<unsigned char> sha256Info(sha256Prefix, sha256Prefix + 19);
        sha256Info.insert(sha256Info.end(), digest.begin(), digest.end());
        sha256Info.insert(sha256Info.end(), 12, 0);
        std::vector<Case> cases = {
            {"bare digest", digest, 0},
            {"SHA-1 DigestInfo", concat(g_sigPrefix, 15, digest), 0},
            {"DigestInfo of another digest", prefixedOther, ERR_COMPARE},
            {"another prefix before the digest", garbageThenDigest, ERR_COMPARE},
            {"a changed prefix", badPrefix, ERR_COMPARE},
            {"a byte after the DigestInfo", trailing, ERR_COMPARE},
            {"a byte after the digest", longer, ERR_COMPARE},
            {"a SHA-256 DigestInfo holding the digest", sha256Info, ERR_COMPARE},
        };
        // A block that does not match is reported as ERR_COMPARE, not as a failure to read the
        // signature.
        for (const Case& c : cases) {
            auto sig = rawSign(key.get(), c.block);
            EXPECT_EQ(verifyNatIDSignature(digest.data(), 20, DIGEST_SHA1, sig.data(), static_cast<int>(sig.size()),
                                           cert.get()),
                      c.expected)
                << bits << ": " << c.name;
            // The value made over this digest never verifies another.
            auto other = sha1("other");
            // The cross-check runs only for blocks that were accepted, since a rejected signature
            // has nothing to mismatch.
            if (c.expected == 0) {
                EXPECT_EQ(verifyNatIDSignature(other.data(), 20, DIGEST_SHA1, sig.data(),
                                               static_cast<int>(sig.size()), cert.get()),
                          ERR_COMPARE);
            }
        }
        // A value that is not a signature by this key.
        std::vector<unsigned char> junk(EVP_PKEY_get_size(key.get()), 0x5A);
        // A buffer of key-size bytes that are all 0x5A is rejected as ERR_COMPARE.
        EXPECT_EQ(verifyNatIDSignature(digest.data(), 20, DIGEST_SHA1, junk.data(), static_cast<int>(junk.size()),
                                       cert.get()),
                  ERR_COMPARE);
        auto good = rawSign(key.get(), digest);
        // A valid signature passed with its length one byte short is refused.
        EXPECT_EQ(verifyNatIDSignature(digest.data(), 20, DIGEST_SHA1, good.data(),
                                       static_cast<int>(good.size()) - 1, cert.get()),
                  ERR_COMPARE);
        // Digest type 1 is refused with ERR_UNSUPPORTED_DIGEST even though the signature is valid.
        EXPECT_EQ(verifyNatIDSignature(digest.data(), 20, 1, good.data(), static_cast<int>(good.size()), cert.get()),
                  ERR_UNSUPPORTED_DIGEST);
    }
    // A null digest is refused with ERR_NULL_PARAM before the null certificate or digest type
    // matter.
    EXPECT_EQ(verifyNatIDSignature(nullptr, 20, 0, digest.data(), 20, nullptr), ERR_NULL_PARAM);
    auto ec = pkiCert("ec.pem");
    // The certificate from ec.pem is refused with ERR_CERT_READ.
    EXPECT_EQ(verifyNatIDSignature(digest.data(), 20, 0, digest.data(), 20, ec.get()), ERR_CERT_READ);
    clearErrors();
}

TEST(SignatureValue, DataAndFileSignatures) {
    TSRK_REQUIRE_TEST_PKI();
    TempDir dir;
    std::string data(40000, 'x');
    writeFile(dir.file("d.bin"), data);
    // 512 bytes holds a signature from a key of up to 4096 bits. `len` goes in as the buffer size
    // and is then used as the signature's length.
    unsigned char sig[512];
    int len = sizeof sig;
    ASSERT_EQ(signData(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()), sig, &len,
                       DIGEST_SHA1, pkiPath("signer2048.key").c_str(), tsrktest::kPkiPassword),
              0);
    auto cert = pkiCert("signer2048.pem");
    // verifySignature takes the data and a certificate object. verifyFileSignature reads the data
    // file and the certificate from their paths; both must agree.
    EXPECT_EQ(verifySignature(data.data(), data.size(), DIGEST_SHA1, sig, len, cert.get()), 0);
    EXPECT_EQ(verifyFileSignature(dir.file("d.bin").c_str(), DIGEST_SHA1, sig, len, pkiPath("signer2048.pem").c_str()),
              0);
    // Flipping one bit of byte 10 makes both forms report ERR_COMPARE.
    sig[10] ^= 1;
    EXPECT_EQ(verifySignature(data.data(), data.size(), DIGEST_SHA1, sig, len, cert.get()), ERR_COMPARE);
    EXPECT_EQ(verifyFileSignature(dir.file("d.bin").c_str(), DIGEST_SHA1, sig, len, pkiPath("signer2048.pem").c_str()),
              ERR_COMPARE);
    // A missing data file gives ERR_FILE_READ, and a missing certificate file gives ERR_CERT_READ.
    EXPECT_EQ(verifyFileSignature(dir.file("none").c_str(), DIGEST_SHA1, sig, len, pkiPath("signer2048.pem").c_str()),
              ERR_FILE_READ);
    EXPECT_EQ(verifyFileSignature(dir.file("d.bin").c_str(), DIGEST_SHA1, sig, len, dir.file("none.pem").c_str()),
              ERR_CERT_READ);
    clearErrors();
}

TEST(VerifyHelpers, CompareByteArrays) {
    const unsigned char a[] = {1, 2, 3}, b[] = {1, 2, 4};
    EXPECT_EQ(compareByteArrays(a, 3, a, 3), 0);
    EXPECT_EQ(compareByteArrays(a, 3, b, 3), ERR_COMPARE);
    // The same first bytes with different lengths (3 and 2) still count as a mismatch.
    EXPECT_EQ(compareByteArrays(a, 3, a, 2), ERR_COMPARE);
    EXPECT_EQ(compareByteArrays(nullptr, 3, a, 3), ERR_NULL_PARAM);
    clearErrors();
}

TEST(VerifyHelpers, CheckAttrsAndReadTagContents) {
    const char* names[] = {"Id"};
    const char* d1[] = {"D1"};
    const char* d2[] = {"D2"};
    const char* d11[] = {"D11"};
    // checkAttrs returns 0 on a match and 1 otherwise. The D11/D1 pairs show that values must
    // match whole, neither being a prefix of the other. With zero names, any text matches.
    EXPECT_EQ(checkAttrs("DataFile Id=\"D1\"", 1, names, d1), 0);
    EXPECT_EQ(checkAttrs("DataFile Id=\"D1\"", 1, names, d2), 1);
    EXPECT_EQ(checkAttrs("DataFile Id=\"D11\"", 1, names, d1), 1);
    EXPECT_EQ(checkAttrs("DataFile Id=\"D1\"", 1, names, d11), 1);
    EXPECT_EQ(checkAttrs("x", 0, nullptr, nullptr), 0);

    TempDir dir;
    std::string big(5000, 'p');
    // The 5000 filler bytes place element D1 well after D0 in the file. D1 also contains a nested
    // DataFile element.
    writeFile(dir.file("c.xml"), "<SignedDoc>\n<DataFile Id=\"D0\" x=\"1\"><a>zero</a></DataFile>\n" + big +
                                     "<DataFile Id=\"D1\"><DataFile Id=\"in\">n</DataFile><b>one</b></DataFile>\n"
                                     "</SignedDoc>");
    char* data = nullptr;
    // With the last argument 0, only the content is returned, and it runs to the outer end tag, so
    // the nested DataFile stays inside. With 1, the whole element including its own tags is
    // returned. The caller frees the result.
    ASSERT_EQ(readTagContents(&data, dir.file("c.xml").c_str(), "DataFile", 1, names, d1, 0), 0);
    EXPECT_STREQ(data, "<DataFile Id=\"in\">n</DataFile><b>one</b>");
    std::free(data);
    const char* d0[] = {"D0"};
    ASSERT_EQ(readTagContents(&data, dir.file("c.xml").c_str(), "DataFile", 1, names, d0, 1), 0);
    EXPECT_STREQ(data, "<DataFile Id=\"D0\" x=\"1\"><a>zero</a></DataFile>");
    std::free(data);
    // A missing Id and a missing file both return 1; the missing file leaves `data` null.
    EXPECT_EQ(readTagContents(&data, dir.file("c.xml").c_str(), "DataFile", 1, names, d2, 0), 1);
    EXPECT_EQ(readTagContents(&data, dir.file("none.xml").c_str(), "DataFile", 1, names, d0, 0), 1);
    EXPECT_EQ(data, nullptr);

    std::string window(3000, 'a');
    window.replace(100, 3, "key");
    window.replace(2500, 3, "key");
    // In the 3000-byte text, the occurrence at offset 2500 is returned, not the one at 100.
    EXPECT_EQ(findString(&window[0], "key"), &window[2500]);
    std::string small = "xxkeyxx";
    EXPECT_EQ(findString(&small[0], "key"), &small[2]);
    clearErrors();
}

TEST(VerifyHelpers, DetachedFileList) {
    SignedDoc* raw = nullptr;
    // Three data files are added: one embedded and two detached.
    ASSERT_EQ(SignedDoc_new(&raw, "TESSARK-XML", "1.3"), 0);
    DataFile* df = nullptr;
    ASSERT_EQ(DataFile_new(&df, raw, nullptr, "a.txt", CONTENT_EMBEDDED_BASE64, "text/plain", 1, nullptr, 0, nullptr,
                           nullptr),
              0);
    ASSERT_EQ(DataFile_new(&df, raw, nullptr, "big.iso", CONTENT_DETATCHED, "application/octet-stream", 1, nullptr, 0,
                           nullptr, nullptr),
              0);
    ASSERT_EQ(DataFile_new(&df, raw, nullptr, "more.bin", CONTENT_DETATCHED, "application/octet-stream", 1, nullptr,
                           0, nullptr, nullptr),
              0);
    FilePath* paths = nullptr;
    // Starting at -1 shows that the count is really written.
    int n = -1;
    // Only the two detached files are listed, in the order they were added, each with a null
    // szPath. FilePaths_free needs the same count.
    ASSERT_EQ(findDetatchedDataFiles(raw, &paths, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(paths[0].szFileName, "big.iso");
    EXPECT_STREQ(paths[1].szFileName, "more.bin");
    EXPECT_EQ(paths[0].szPath, nullptr);
    FilePaths_free(paths, n);
    SignedDoc_free(raw);
}

TEST(VerifyHelpers, StoresAndTheFileVariantOfTheConfirmationCheck) {
    TSRK_REQUIRE_TEST_PKI();
    auto root = pkiCert("rootca.pem");
    auto inter = pkiCert("interca.pem");
    // The certificate array ends with a null entry.
    X509* certs[] = {root.get(), inter.get(), nullptr};
    X509_STORE* store = nullptr;
    ASSERT_EQ(setup_verifyCERT(&store, nullptr, certs), 0);
    ASSERT_NE(store, nullptr);
    // The caller owns the store and frees it.
    X509_STORE_free(store);
    EXPECT_EQ(setup_verifyCERT(nullptr, nullptr, certs), ERR_NULL_PARAM);

    SignedDoc* raw = nullptr;
    ASSERT_EQ(SignedDoc_new(&raw, "TESSARK-XML", "1.3"), 0);
    SignatureInfo* sig = nullptr;
    ASSERT_EQ(SignatureInfo_new(&sig, raw, nullptr), 0);
    TempDir dir;
    const char* missing[] = {"/nonexistent/ca.pem", nullptr};
    // An unreadable CA file gives ERR_CERT_READ, reported here even though the confirmation is
    // null.
    EXPECT_EQ(verifyNotaryInfo(raw, sig, nullptr, missing, dir.path().c_str(), pkiPath("ocsp.pem").c_str()),
              ERR_CERT_READ);
    const char* none[] = {nullptr};
    NotaryInfo* notary = nullptr;
    ASSERT_EQ(NotaryInfo_new(&notary, raw, sig), 0);
    // With no CA files and a fresh NotaryInfo, the result is ERR_CERT_INVALID; a null directory
    // gives ERR_NULL_PARAM instead.
    EXPECT_EQ(verifyNotaryInfo(raw, sig, notary, none, dir.path().c_str(), pkiPath("ocsp.pem").c_str()),
              ERR_CERT_INVALID);
    EXPECT_EQ(verifyNotaryInfo(raw, sig, notary, none, nullptr, pkiPath("ocsp.pem").c_str()), ERR_NULL_PARAM);
    // A signature without a confirmation never verifies.
    auto ocsp = pkiCert("ocsp.pem");
    EXPECT_EQ(verifyNotaryInfoCERT(raw, sig, nullptr, certs, nullptr, ocsp.get()), ERR_NULL_PARAM);
    // A confirmation that holds no response.
    EXPECT_NE(verifyNotaryInfoCERT(raw, sig, notary, certs, nullptr, ocsp.get()), 0);
    SignedDoc_free(raw);
    clearErrors();
}

// A store that cannot be made is reported in the debug log (standard error
// by default) and by its code; standard output stays the caller's.
TEST(VerifyHelpers, AStoreThatCannotBeMadeIsLoggedNotPrinted) {
    TSRK_REQUIRE_TEST_PKI();
    auto inter = pkiCert("interca.pem");
    X509* certs[] = {inter.get(), nullptr};
    X509_STORE* store = nullptr;
    int rc = 0;
    std::string out;
    // Standard output is captured inside the capture of standard error, so both streams are
    // collected from the one call.
    std::string err = tsrktest::captureOutput(stderr, [&] {
        // An empty directory name makes setup_verifyCERT fail with ERR_CERT_STORE_READ.
        out = tsrktest::captureOutput(stdout, [&] { rc = setup_verifyCERT(&store, "", certs); });
    });
    EXPECT_EQ(rc, ERR_CERT_STORE_READ);
    // On failure, no store is handed back.
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(out, "");
    // The log line carries the function name followed by a tab and a bracket, plus the loading
    // message.
    EXPECT_NE(err.find("setup_verifyCERT\t["), std::string::npos) << err;
    EXPECT_NE(err.find("Error loading directory"), std::string::npos) << err;
    clearErrors();
}

TEST(VerifyHelpers, AlgorithmIdentifiers) {
    X509_ALGOR* cid = setCIDAlgorithm(EVP_sha1());
    ASSERT_NE(cid, nullptr);
    const ASN1_OBJECT* obj = nullptr;
    int ptype = 0;
    // Passing null for the parameter value asks only for the object and its parameter type.
    X509_ALGOR_get0(&obj, &ptype, nullptr, cid);
    EXPECT_EQ(OBJ_obj2nid(obj), NID_sha1);
    // The SHA-1 identifier carries an ASN.1 NULL parameter.
    EXPECT_EQ(ptype, V_ASN1_NULL);
    X509_ALGOR_free(cid);
    X509_ALGOR* sig = setSignAlgorithm(EVP_sha1());
    ASSERT_NE(sig, nullptr);
    X509_ALGOR_get0(&obj, &ptype, nullptr, sig);
    // SHA-1 given to setSignAlgorithm yields sha1WithRSAEncryption. Each returned X509_ALGOR is
    // freed by the caller.
    EXPECT_EQ(OBJ_obj2nid(obj), NID_sha1WithRSAEncryption);
    X509_ALGOR_free(sig);
}

}  // namespace
