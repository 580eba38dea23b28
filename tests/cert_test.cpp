// Certificate and key utilities over the test PKI.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "TestModel.h"
#include "TestPki.h"
#include "TestSupport.h"

using tsrktest::drainErrors;
using tsrktest::kPkiPassword;
using tsrktest::pkiCert;
using tsrktest::pkiFile;
using tsrktest::pkiKey;
using tsrktest::pkiPath;
using tsrktest::TempDir;
using tsrktest::X509Owner;
using tsrktest::EvpPkeyOwner;

namespace {

using tsrktest::MemBuf;
using tsrktest::sha1Of;

// Fixture for every test below: SetUp skips the test when the test PKI is absent, and both SetUp
// and TearDown empty the library's error list, so lastCode() and hasUnreadErrors() only ever see
// errors raised by the current test.
class Cert : public ::testing::Test {
protected:
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        clearErrors();
    }
    void TearDown() override { clearErrors(); }
};

// The newest recorded error code, 0 when none.
int lastCode() { return getLastError(); }

// A copy of a PKI certificate with another serial number.
X509Owner withSerial(const char* file, long serial) {
    // X509_dup gives a copy independent of the PKI certificate, so the original can be freed when
    // this function returns while the copy lives on in the returned owner.
    auto cert = pkiCert(file);
    X509Owner copy(X509_dup(cert.get()));
    // The serial is built as a separate ASN1_INTEGER and freed right after it is set, so the
    // certificate must keep its own copy of it; only the copy's serial changes.
    ASN1_INTEGER* n = ASN1_INTEGER_new();
    ASN1_INTEGER_set(n, serial);
    X509_set_serialNumber(copy.get(), n);
    ASN1_INTEGER_free(n);
    return copy;
}

// ---------------------------------------------------------------------------
// Reading certificates

TEST_F(Cert, ReadCertificateFromPem) {
    // ReadCertificate allocates a new object that the test then owns through X509Owner; comparing
    // it with the DER-loaded copy shows the PEM file yields the same certificate, and no unread
    // error is left behind on success.
    X509* cert = nullptr;
    ASSERT_EQ(ReadCertificate(&cert, pkiPath("signer2048.pem").c_str()), 0);
    X509Owner owner(cert);
    auto expected = pkiCert("signer2048.der");
    EXPECT_EQ(X509_cmp(cert, expected.get()), 0);
    EXPECT_EQ(hasUnreadErrors(), 0);
}

// Each row pairs a bad input with its code: a file that does not exist gives ERR_FILE_READ, while
// anything that exists but does not parse, including an intact DER file, gives
// ERR_NULL_CERT_POINTER, so this reader accepts PEM only.
TEST_F(Cert, ReadCertificateRejectsBadFiles) {
    TempDir dir;
    std::string pem = pkiFile("signer2048.pem");
    tsrktest::writeFile(dir.file("garbage.pem"), "this is not a certificate\n");
    tsrktest::writeFile(dir.file("truncated.pem"), pem.substr(0, pem.size() / 2));
    tsrktest::writeFile(dir.file("empty.pem"), "");
    struct Row {
        std::string file;
        int code;
    } rows[] = {{dir.file("missing.pem"), ERR_FILE_READ},
                {dir.file("garbage.pem"), ERR_NULL_CERT_POINTER},
                {dir.file("truncated.pem"), ERR_NULL_CERT_POINTER},
                {dir.file("empty.pem"), ERR_NULL_CERT_POINTER},
                {pkiPath("signer2048.der"), ERR_NULL_CERT_POINTER}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        X509* cert = nullptr;
        // On every failure the output pointer must stay null and the code returned must also be
        // the newest recorded error.
        EXPECT_EQ(ReadCertificate(&cert, r.file.c_str()), r.code);
        EXPECT_EQ(cert, nullptr);
        EXPECT_EQ(lastCode(), r.code);
        // Cleared per row so that the lastCode() check of the next row cannot pass on an error
        // left over from this one.
        clearErrors();
    }
    X509* cert = nullptr;
    // A null output pointer and a null path are both refused before any file access; the assertion
    // text afterwards names the path check, the failed check of the last call.
    EXPECT_EQ(ReadCertificate(nullptr, pkiPath("signer2048.pem").c_str()), ERR_NULL_PARAM);
    EXPECT_EQ(ReadCertificate(&cert, nullptr), ERR_NULL_PARAM);
    EXPECT_STREQ(getErrorInfo()->assertion, "((szCertfile))");
}

// Every key size, with and without "-chain" (which holds further certificates besides the
// signer's), must give a key of that size that matches the returned certificate, and that
// certificate must equal the plain PEM of the same size.
TEST_F(Cert, Pkcs12GivesMatchingCertificateAndKeyOfEverySize) {
    for (int bits : {1024, 2048, 4096}) {
        for (std::string suffix : {"", "-chain"}) {
            std::string name = "signer" + std::to_string(bits) + suffix + ".p12";
            SCOPED_TRACE(name);
            X509* cert = nullptr;
            EVP_PKEY* key = nullptr;
            ASSERT_EQ(ReadCertificateByPKCS12(&cert, pkiPath(name).c_str(), kPkiPassword, &key), 0);
            X509Owner c(cert);
            EvpPkeyOwner k(key);
            EXPECT_EQ(EVP_PKEY_get_bits(key), bits);
            EXPECT_EQ(X509_check_private_key(cert, key), 1);
            auto expected = pkiCert("signer" + std::to_string(bits) + ".pem");
            EXPECT_EQ(X509_cmp(cert, expected.get()), 0);
        }
    }
}

// Wrong, empty and null passwords, a cut or junk file and a PEM file all give the same code 82;
// only a missing file (ERR_NULL_POINTER) and an EC key in a readable file (ERR_PRIVKEY_READ) are
// told apart.
TEST_F(Cert, Pkcs12BadInput) {
    TempDir dir;
    std::string p12 = pkiFile("signer2048.p12");
    // Dropping the last 40 bytes leaves a structure that starts well but cannot be parsed to its
    // end.
    tsrktest::writeFile(dir.file("truncated.p12"), p12.substr(0, p12.size() - 40));
    // Three hundred copies of one byte, content that is not a PKCS#12 structure.
    tsrktest::writeFile(dir.file("garbage.p12"), std::string(300, '\x30'));
    struct Row {
        std::string file;
        const char* pass;
        int code;
    } rows[] = {{pkiPath("signer2048.p12"), "wrong", 82},
                {pkiPath("signer2048.p12"), "", 82},
                {pkiPath("signer2048.p12"), nullptr, 82},
                {dir.file("truncated.p12"), kPkiPassword, 82},
                {dir.file("garbage.p12"), kPkiPassword, 82},
                {pkiPath("signer2048.pem"), kPkiPassword, 82},
                {dir.file("missing.p12"), kPkiPassword, ERR_NULL_POINTER},
                {pkiPath("ec.p12"), kPkiPassword, ERR_PRIVKEY_READ}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file + " " + (r.pass ? r.pass : "(null)"));
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        // Certificate and key outputs both stay null on failure, so a caller never has half a
        // result to free.
        EXPECT_EQ(ReadCertificateByPKCS12(&cert, r.file.c_str(), r.pass, &key), r.code);
        EXPECT_EQ(cert, nullptr);
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(lastCode(), r.code);
        clearErrors();
    }
}

TEST_F(Cert, DecodeCertFromFullPem) {
    std::string pem = pkiFile("ocsp.pem");
    // decodeCert takes whole PEM text, header and footer lines included, and returns a new object
    // that X509Owner frees.
    X509Owner cert(decodeCert(pem.c_str()));
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_cmp(cert.get(), pkiCert("ocsp.der").get()), 0);

    // A null text is refused with ERR_NULL_POINTER, while each non-null text that does not decode
    // (junk, half a PEM, empty) gives ERR_CERT_READ; errors are cleared before each so lastCode()
    // belongs to that call.
    EXPECT_EQ(decodeCert(nullptr), nullptr);
    EXPECT_EQ(lastCode(), ERR_NULL_POINTER);
    for (std::string bad : {std::string("garbage"), pem.substr(0, pem.size() / 2), std::string()}) {
        clearErrors();
        EXPECT_EQ(decodeCert(bad.c_str()), nullptr);
        EXPECT_EQ(lastCode(), ERR_CERT_READ);
    }
}

TEST_F(Cert, DecodeDerAndRejectTruncatedOrGarbage) {
    std::string der = pkiFile("signer1024.der");
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = nullptr;
    // tsrkDecodeX509Data reads DER of an explicit length; the full length of the file gives the
    // same certificate as its PEM form.
    ASSERT_EQ(tsrkDecodeX509Data(&cert, bytes, static_cast<int>(der.size())), 0);
    X509Owner owner(cert);
    EXPECT_EQ(X509_cmp(cert, pkiCert("signer1024.pem").get()), 0);

    std::string garbage(200, '\xff');
    // Lengths of 0, 1, 16, half and all but one byte cut the DER short; -5 is a negative length,
    // and 200 bytes of 0xff are not DER at all. Each must give ERR_CERT_INVALID and leave the
    // output null.
    std::vector<std::pair<std::string, int>> bad = {
        {der, 0}, {der, 1}, {der, 16}, {der, static_cast<int>(der.size() / 2)}, {der, static_cast<int>(der.size()) - 1},
        {der, -5}, {garbage, 200}};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.second);
        X509* out = nullptr;
        EXPECT_EQ(tsrkDecodeX509Data(&out, reinterpret_cast<const unsigned char*>(b.first.data()), b.second),
                  ERR_CERT_INVALID);
        EXPECT_EQ(out, nullptr);
    }
    // Null output pointer and null data are checked before the length is looked at.
    EXPECT_EQ(tsrkDecodeX509Data(nullptr, bytes, 10), ERR_NULL_PARAM);
    EXPECT_EQ(tsrkDecodeX509Data(&cert, nullptr, 10), ERR_NULL_PARAM);
}

TEST_F(Cert, EncodeCertIsBoundedByTheCallersCapacity) {
    std::string der = pkiFile("signer4096.der");
    auto cert = pkiCert("signer4096.pem");
    // Ten spare bytes filled with 'x' show where the encoding stops: the byte just past the DER
    // must still be 'x'.
    std::vector<char> buf(der.size() + 10, 'x');
    int len = static_cast<int>(buf.size());
    // len goes in as the buffer's capacity and comes back as the number of bytes written.
    ASSERT_EQ(encodeCert(cert.get(), buf.data(), &len), 0);
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(len)), der);
    EXPECT_EQ(buf[der.size()], 'x');

    // One byte short: nothing written, the needed length reported.
    std::vector<char> small(der.size() - 1, 'x');
    // A buffer one byte short of the DER: ERR_BUF_LEN, the needed length reported back in len so
    // the caller can allocate and retry, and no byte of the buffer touched.
    len = static_cast<int>(small.size());
    EXPECT_EQ(encodeCert(cert.get(), small.data(), &len), ERR_BUF_LEN);
    EXPECT_EQ(len, static_cast<int>(der.size()));
    EXPECT_EQ(std::string(small.begin(), small.end()), std::string(small.size(), 'x'));

    // len is set to 100 before each null-argument call to show that a refused call resets it to 0
    // rather than leaving the old value.
    len = 100;
    EXPECT_EQ(encodeCert(nullptr, buf.data(), &len), ERR_NULL_PARAM);
    EXPECT_EQ(len, 0);
    len = 100;
    EXPECT_EQ(encodeCert(cert.get(), nullptr, &len), ERR_NULL_PARAM);
    EXPECT_EQ(len, 0);
    // A null length pointer is refused outright, as there is nowhere to report a length.
    EXPECT_EQ(encodeCert(cert.get(), buf.data(), nullptr), ERR_NULL_PARAM);
}

TEST_F(Cert, SaveCertWritesPemAndDer) {
    TempDir dir;
    auto cert = pkiCert("signer2048.pem");
    // The DER and PEM written must be byte for byte the PKI's own files, so saveCert's PEM layout
    // matches the one these files were made with.
    ASSERT_EQ(saveCert(cert.get(), dir.file("c.der").c_str(), FILE_FORMAT_DER), 0);
    EXPECT_EQ(tsrktest::readFile(dir.file("c.der")), pkiFile("signer2048.der"));
    ASSERT_EQ(saveCert(cert.get(), dir.file("c.pem").c_str(), FILE_FORMAT_PEM), 0);
    EXPECT_EQ(tsrktest::readFile(dir.file("c.pem")), pkiFile("signer2048.pem"));

    // 7 is neither FILE_FORMAT_DER nor FILE_FORMAT_PEM; a path under a missing directory fails at
    // the write with ERR_FILE_WRITE.
    EXPECT_EQ(saveCert(cert.get(), dir.file("c.x").c_str(), 7), ERR_INVALID_PARAMETER);
    EXPECT_EQ(saveCert(cert.get(), (dir.file("no-such-dir") + "/c.pem").c_str(), FILE_FORMAT_PEM), ERR_FILE_WRITE);
    EXPECT_EQ(saveCert(nullptr, dir.file("c.pem").c_str(), FILE_FORMAT_PEM), ERR_NULL_PARAM);
    EXPECT_EQ(saveCert(cert.get(), nullptr, FILE_FORMAT_PEM), ERR_NULL_PARAM);
}

// ---------------------------------------------------------------------------
// Keys

TEST_F(Cert, PublicKeysOfEverySupportedSize) {
    for (int bits : {1024, 2048, 4096}) {
        std::string name = "signer" + std::to_string(bits) + ".pem";
        SCOPED_TRACE(name);
        EVP_PKEY* key = nullptr;
        // ReadPublicKey takes the key from a PEM certificate file; GetPublicKey takes it from a
        // certificate object; EVP_PKEY_eq returning 1 shows both give the same key for each size.
        ASSERT_EQ(ReadPublicKey(&key, pkiPath(name).c_str()), 0);
        EvpPkeyOwner k(key);
        EXPECT_EQ(EVP_PKEY_get_bits(key), bits);
        auto cert = pkiCert(name);
        EVP_PKEY* fromCert = nullptr;
        ASSERT_EQ(GetPublicKey(&fromCert, cert.get()), 0);
        EvpPkeyOwner k2(fromCert);
        EXPECT_EQ(EVP_PKEY_eq(key, fromCert), 1);
    }
}

TEST_F(Cert, PublicKeyOfEcCertificateIsRefused) {
    auto ec = pkiCert("ec.pem");
    EVP_PKEY* key = nullptr;
    // An EC certificate is refused by both readers with ERR_PUBKEY_READ and no key is handed out.
    EXPECT_EQ(GetPublicKey(&key, ec.get()), ERR_PUBKEY_READ);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(ReadPublicKey(&key, pkiPath("ec.pem").c_str()), ERR_PUBKEY_READ);
    EXPECT_EQ(key, nullptr);
    // Cleared so the later error codes are checked alone; a path that cannot be opened then gives
    // ERR_FILE_READ, before any key type is looked at.
    clearErrors();
    EXPECT_EQ(ReadPublicKey(&key, "/nonexistent/cert.pem"), ERR_FILE_READ);
    EXPECT_EQ(ReadPublicKey(nullptr, pkiPath("ec.pem").c_str()), ERR_NULL_PARAM);
    EXPECT_EQ(GetPublicKey(&key, nullptr), ERR_NULL_PARAM);
}

// Writes a cut PEM, a cut DER and an empty file next to the PKI keys so that the table can mix
// formats, passwords and broken content.
TEST_F(Cert, ReadPrivateKeyInEveryForm) {
    TempDir dir;
    std::string pem = pkiFile("signer2048.key.enc.pem");
    tsrktest::writeFile(dir.file("truncated.pem"), pem.substr(0, pem.size() / 2));
    std::string der = pkiFile("signer2048.key.der");
    tsrktest::writeFile(dir.file("truncated.der"), der.substr(0, der.size() / 2));
    tsrktest::writeFile(dir.file("empty"), "");
    struct Row {
        std::string file;
        const char* pass;
        int format;
        int code;
        int bits;
    } rows[] = {
        {pkiPath("signer1024.key"), "", FILE_FORMAT_PEM, 0, 1024},
        {pkiPath("signer2048.key"), "", FILE_FORMAT_PEM, 0, 2048},
        {pkiPath("signer4096.key"), "", FILE_FORMAT_PEM, 0, 4096},
        {pkiPath("signer1024.key.enc.pem"), kPkiPassword, FILE_FORMAT_PEM, 0, 1024},
        {pkiPath("signer2048.key.des3.pem"), kPkiPassword, FILE_FORMAT_PEM, 0, 2048},
        {pkiPath("signer4096.key.der"), "", FILE_FORMAT_DER, 0, 4096},
        {pkiPath("signer2048.key.der"), kPkiPassword, FILE_FORMAT_DER, 0, 2048},
        {pkiPath("signer1024.key.enc.der"), kPkiPassword, FILE_FORMAT_DER, 0, 1024},
        {pkiPath("signer1024.key.enc.der"), "wrong", FILE_FORMAT_DER, ERR_NULL_KEY_POINTER, 0},
        {pkiPath("signer2048.key.enc.pem"), "wrong", FILE_FORMAT_PEM, ERR_NULL_KEY_POINTER, 0},
        {pkiPath("signer2048.key.enc.pem"), "", FILE_FORMAT_PEM, ERR_NULL_KEY_POINTER, 0},
        {pkiPath("signer2048.key.des3.pem"), "wrong", FILE_FORMAT_PEM, ERR_NULL_KEY_POINTER, 0},
        {pkiPath("signer2048.key"), "", FILE_FORMAT_DER, ERR_NULL_KEY_POINTER, 0},
        {pkiPath("signer2048.key.der"), "", FILE_FORMAT_PEM, ERR_NULL_KEY_POINTER, 0},
        {pkiPath("signer2048.key"), "", 2, ERR_NULL_KEY_POINTER, 0},
        {dir.file("truncated.pem"), kPkiPassword, FILE_FORMAT_PEM, ERR_NULL_KEY_POINTER, 0},
        {dir.file("truncated.der"), "", FILE_FORMAT_DER, ERR_NULL_KEY_POINTER, 0},
        {dir.file("empty"), "", FILE_FORMAT_DER, ERR_NULL_KEY_POINTER, 0},
        {dir.file("empty"), "", FILE_FORMAT_PEM, ERR_NULL_KEY_POINTER, 0},
        {pkiPath("signer2048.pem"), "", FILE_FORMAT_PEM, ERR_NULL_KEY_POINTER, 0},
        {pkiPath("ec.key"), "", FILE_FORMAT_PEM, ERR_PRIVKEY_READ, 0},
        {pkiPath("ec.key.der"), "", FILE_FORMAT_DER, ERR_PRIVKEY_READ, 0},
        {dir.file("missing.pem"), "", FILE_FORMAT_PEM, ERR_FILE_READ, 0},
    };
    // Rows cover plain and encrypted PEM and DER of each size. An unencrypted DER key read with a
    // password still succeeds; a wrong or empty password, a format that does not match the file,
    // format 2, cut files and a certificate file all give ERR_NULL_KEY_POINTER.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file + " format " + std::to_string(r.format));
        // ReadPrivateKey and ReadRSAPrivateKey must agree on every row, code and key alike.
        for (auto reader : {ReadPrivateKey, ReadRSAPrivateKey}) {
            EVP_PKEY* key = nullptr;
            EXPECT_EQ(reader(&key, r.file.c_str(), r.pass, r.format), r.code);
            // The owner takes the key before the result is checked, so a key handed out despite a
            // failure code would still be freed.
            EvpPkeyOwner k(key);
            if (r.code == 0) {
                ASSERT_NE(key, nullptr);
                EXPECT_EQ(EVP_PKEY_get_bits(key), r.bits);
                // Every success must be an RSA key of the row's size; EC keys in either format are
                // refused with ERR_PRIVKEY_READ.
                EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
            } else {
                EXPECT_EQ(key, nullptr);
                EXPECT_EQ(lastCode(), r.code);
            }
            // Cleared after each reader, so the second reader's lastCode() check sees only its own
            // error.
            clearErrors();
        }
    }
    EVP_PKEY* key = nullptr;
    // A null password is refused here with ERR_NULL_PARAM, though WritePrivateKey accepts one; an
    // unencrypted key is read with "" instead.
    EXPECT_EQ(ReadPrivateKey(&key, pkiPath("signer2048.key").c_str(), nullptr, FILE_FORMAT_PEM), ERR_NULL_PARAM);
    EXPECT_EQ(ReadPrivateKey(&key, nullptr, "", FILE_FORMAT_PEM), ERR_NULL_PARAM);
    EXPECT_EQ(ReadPrivateKey(nullptr, pkiPath("signer2048.key").c_str(), "", FILE_FORMAT_PEM), ERR_NULL_PARAM);
}

TEST_F(Cert, WrittenKeysReadBackInTheSameFormat) {
    TempDir dir;
    auto key = pkiKey("signer1024.key");
    auto cert = pkiCert("signer1024.pem");
    struct Row {
        const char* file;
        const char* pass;
        int format;
        bool encrypted;
    } rows[] = {{"k-enc.pem", "secret", FILE_FORMAT_PEM, true},
                {"k-plain.pem", "", FILE_FORMAT_PEM, false},
                {"k-null.pem", nullptr, FILE_FORMAT_PEM, false},
                {"k.der", nullptr, FILE_FORMAT_DER, false}};
    // Rows write encrypted PEM, PEM with an empty and with a null password, and DER, then read
    // each back in the format it was written in.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        std::string path = dir.file(r.file);
        ASSERT_EQ(WritePrivateKey(key.get(), path.c_str(), r.pass, r.format), 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // A written key file must be readable and writable by its owner only, mode 0600, whatever
        // the process umask allows.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string text = tsrktest::readFile(path);
        // Only a PEM written with a non-empty password carries an ENCRYPTED marker; an empty or
        // null password writes the key in the clear.
        EXPECT_EQ(text.find("ENCRYPTED") != std::string::npos, r.encrypted);
        EVP_PKEY* back = nullptr;
        // The null password of a row is passed to the reader as "", since ReadPrivateKey refuses
        // null.
        ASSERT_EQ(ReadPrivateKey(&back, path.c_str(), r.pass ? r.pass : "", r.format), 0);
        EvpPkeyOwner b(back);
        EXPECT_EQ(EVP_PKEY_eq(back, key.get()), 1);
        EXPECT_EQ(X509_check_private_key(cert.get(), back), 1);
        // An encrypted file must not open with the wrong password; back is then not overwritten,
        // so b still frees the key read above.
        if (r.encrypted) {
            EXPECT_EQ(ReadPrivateKey(&back, path.c_str(), "wrong", r.format), ERR_NULL_KEY_POINTER);
            clearErrors();
        }
    }
    // An existing file that others could read is narrowed to its owner.
    tsrktest::writeFile(dir.file("old.pem"), "old");
    // The old file is made readable by all first, so the check after the write shows
    // WritePrivateKey narrows the mode of a file that was already there.
    ASSERT_EQ(chmod(dir.file("old.pem").c_str(), 0644), 0);
    ASSERT_EQ(WritePrivateKey(key.get(), dir.file("old.pem").c_str(), "", FILE_FORMAT_PEM), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.file("old.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A full disk is a write error, not success.
    EXPECT_EQ(WritePrivateKey(key.get(), "/dev/full", "", FILE_FORMAT_PEM), ERR_FILE_WRITE);
    // 3 is not a known format; paths under a missing directory fail at the write, and null key or
    // path is refused first.
    EXPECT_EQ(WritePrivateKey(key.get(), dir.file("k.x").c_str(), "", 3), ERR_INVALID_PARAMETER);
    EXPECT_EQ(WritePrivateKey(key.get(), "/nonexistent/dir/k.pem", "", FILE_FORMAT_PEM), ERR_FILE_WRITE);
    EXPECT_EQ(WritePrivateKey(nullptr, dir.file("k.pem").c_str(), "", FILE_FORMAT_PEM), ERR_NULL_PARAM);
    EXPECT_EQ(WritePrivateKey(key.get(), nullptr, "", FILE_FORMAT_PEM), ERR_NULL_PARAM);
}

TEST_F(Cert, RsaKeysOutsideTheSupportedSizesAreRefused) {
    TempDir dir;
    // A 512-bit RSA key, below the sizes the readers take.
    EvpPkeyOwner small(EVP_RSA_gen(512));
    ASSERT_TRUE(small);
    for (int format : {FILE_FORMAT_PEM, FILE_FORMAT_DER}) {
        std::string path = dir.file("small" + std::to_string(format));
        // Writing does not check the key size, but reading it back in either format is refused
        // with ERR_PRIVKEY_READ and no key.
        ASSERT_EQ(WritePrivateKey(small.get(), path.c_str(), "", format), 0);
        EVP_PKEY* key = nullptr;
        EXPECT_EQ(ReadPrivateKey(&key, path.c_str(), "", format), ERR_PRIVKEY_READ);
        EXPECT_EQ(key, nullptr);
    }
    // A certificate for that key.
    X509Owner cert(X509_new());
    // A bare certificate with nothing but this public key is enough for GetPublicKey to apply the
    // same size check.
    X509_set_pubkey(cert.get(), small.get());
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(GetPublicKey(&key, cert.get()), ERR_PUBKEY_READ);
    EXPECT_EQ(key, nullptr);
}

TEST_F(Cert, KeyAndCertificateInOnePemFile) {
    TempDir dir;
    auto key = pkiKey("signer2048.key");
    auto cert = pkiCert("signer2048.pem");
    std::string path = dir.file("both.pem");
    // One PEM file with the certificate first and the key encrypted under "pw"; the certificate
    // and key readers each find their own part in it.
    ASSERT_EQ(tsrkWriteKeyAndCertPem(key.get(), cert.get(), path.c_str(), "pw"), 0);
    std::string text = tsrktest::readFile(path);
    // rfind with position 0 only matches at the very start, so the file must begin with the
    // certificate block.
    EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_NE(text.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
    X509* c = nullptr;
    ASSERT_EQ(ReadCertificate(&c, path.c_str()), 0);
    X509Owner co(c);
    EXPECT_EQ(X509_cmp(c, cert.get()), 0);
    EVP_PKEY* k = nullptr;
    ASSERT_EQ(ReadPrivateKey(&k, path.c_str(), "pw", FILE_FORMAT_PEM), 0);
    EvpPkeyOwner ko(k);
    EXPECT_EQ(EVP_PKEY_eq(k, key.get()), 1);

    // With every argument null the check that fails is the one on the certificate, as the recorded
    // assertion text shows.
    EXPECT_EQ(tsrkWriteKeyAndCertPem(nullptr, nullptr, nullptr, nullptr), ERR_NULL_PARAM);
    EXPECT_STREQ(getErrorInfo()->assertion, "((pCert))");
    // A null password with a valid key and certificate passes the argument checks, so this call
    // fails only when the file cannot be written.
    EXPECT_EQ(tsrkWriteKeyAndCertPem(key.get(), cert.get(), "/nonexistent/x.pem", nullptr), ERR_FILE_WRITE);
}

TEST_F(Cert, PemPasswordCallback) {
    char buf[8];
    std::memset(buf, 'x', sizeof(buf));
    char pw[] = "abc";
    // The callback copies the password into buf, at most size bytes, and returns the count: "abc"
    // into eight bytes returns 3 and the other five bytes come out zero.
    EXPECT_EQ(pemkey_callback(buf, sizeof(buf), 0, pw), 3);
    EXPECT_EQ(std::string(buf, sizeof(buf)), std::string("abc\0\0\0\0\0", 8));
    char longPw[] = "0123456789";
    // Ten characters into a four-byte buffer return 4 and fill all four with text, leaving no room
    // for a terminator inside them.
    EXPECT_EQ(pemkey_callback(buf, 4, 0, longPw), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(buf[4], 0);  // the rest of an earlier fill is untouched by the short call
    // A null buffer returns 0 and records ERR_NULL_POINTER; a null password also returns 0, so no
    // text is handed to the caller.
    EXPECT_EQ(pemkey_callback(nullptr, 8, 0, pw), 0);
    EXPECT_EQ(lastCode(), ERR_NULL_POINTER);
    EXPECT_EQ(pemkey_callback(buf, 8, 0, nullptr), 0);
}

// ---------------------------------------------------------------------------
// Serial numbers

TEST_F(Cert, SerialNumberFitsOrIsCutWithError) {
    // Serial 12345 needs five digits plus a terminator, six bytes, which fixes the limits tried
    // below.
    auto cert = withSerial("signer2048.pem", 12345);
    char serial[16];
    std::memset(serial, 'x', sizeof(serial));
    // With nMaxLen 5 the text is cut to four digits and terminated, and ERR_BUF_LEN is both
    // returned and recorded: a cut serial is never a silent success.
    EXPECT_EQ(ReadCertSerialNumber(serial, 5, cert.get()), ERR_BUF_LEN);
    EXPECT_STREQ(serial, "1234");
    EXPECT_EQ(lastCode(), ERR_BUF_LEN);
    EXPECT_EQ(serial[5], 'x');  // nothing written past nMaxLen
    clearErrors();
    // Six bytes are exactly enough, so the full serial comes back with code 0.
    EXPECT_EQ(ReadCertSerialNumber(serial, 6, cert.get()), 0);
    EXPECT_STREQ(serial, "12345");
    // A zero length leaves no room even for the terminator and is refused.
    EXPECT_EQ(ReadCertSerialNumber(serial, 0, cert.get()), ERR_BUF_LEN);

    // A null certificate is checked apart from a null buffer, and each has its own code.
    EXPECT_EQ(ReadCertSerialNumber(serial, 16, nullptr), ERR_NULL_CERT_POINTER);
    EXPECT_EQ(ReadCertSerialNumber(nullptr, 16, cert.get()), ERR_NULL_POINTER);
}

TEST_F(Cert, SerialNumbersFromFiles) {
    struct Row {
        const char* file;
        const char* serial;
    } rows[] = {{"signer1024.pem", "1024"}, {"signer2048.pem", "2048"}, {"ocsp.pem", "5001"}, {"rootca.pem", "1"}};
    for (const auto& r : rows) {
        char serial[32];
        // GetCertSerialNumber reads the certificate from a PEM file and gives the serial as
        // decimal text.
        EXPECT_EQ(GetCertSerialNumber(serial, sizeof(serial), pkiPath(r.file).c_str()), 0);
        EXPECT_STREQ(serial, r.serial);
    }
    char serial[32];
    EXPECT_EQ(GetCertSerialNumber(serial, sizeof(serial), "/nonexistent.pem"), ERR_FILE_READ);
    // The same DER file that ReadCertificate refuses gives ERR_NULL_CERT_POINTER here, so this
    // call reads PEM only too.
    EXPECT_EQ(GetCertSerialNumber(serial, sizeof(serial), pkiPath("signer2048.der").c_str()), ERR_NULL_CERT_POINTER);
    EXPECT_EQ(GetCertSerialNumber(nullptr, 32, pkiPath("signer2048.pem").c_str()), ERR_NULL_PARAM);
    EXPECT_EQ(GetCertSerialNumber(serial, 32, nullptr), ERR_NULL_PARAM);

    // A serial far beyond 64 bits.
    auto cert = pkiCert("signer2048.pem");
    X509Owner big(X509_dup(cert.get()));
    BIGNUM* bn = nullptr;
    // A 39-digit serial needs 40 bytes with its terminator: too many for the 32-byte buffer,
    // enough for 64, and printed in full rather than through a 64-bit integer.
    BN_dec2bn(&bn, "123456789012345678901234567890123456789");
    ASN1_INTEGER* n = BN_to_ASN1_INTEGER(bn, nullptr);
    X509_set_serialNumber(big.get(), n);
    ASN1_INTEGER_free(n);
    BN_free(bn);
    EXPECT_EQ(ReadCertSerialNumber(serial, sizeof(serial), big.get()), ERR_BUF_LEN);
    char wide[64];
    EXPECT_EQ(ReadCertSerialNumber(wide, sizeof(wide), big.get()), 0);
    EXPECT_STREQ(wide, "123456789012345678901234567890123456789");
}

// ---------------------------------------------------------------------------
// Issuer checks

TEST_F(Cert, IssuerSignatureChecks) {
    struct Row {
        const char* cert;
        const char* ca;
        int code;
    } rows[] = {{"signer1024.pem", "interca.pem", 0},  {"signer4096.pem", "interca.pem", 0},
                {"interca.pem", "rootca.pem", 0},      {"rootca.pem", "rootca.pem", 0},
                {"ec.pem", "interca.pem", 0},          {"signer2048.pem", "rootca.pem", 81},
                {"signer2048.pem", "signer1024.pem", 81}, {"signer2048.pem", "ec.pem", ERR_PUBKEY_READ}};
    // Each pair is checked twice, once with the issuer read from its file and once with it as an
    // object, and both calls must give the same code.
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.cert) + " by " + r.ca);
        auto cert = pkiCert(r.cert);
        auto ca = pkiCert(r.ca);
        // A self-signed root checks against itself; an EC leaf checks against the RSA
        // intermediate, since only the issuer's key is used. A wrong issuer gives 81, an EC issuer
        // gives ERR_PUBKEY_READ, and the path form also records that code as the last error.
        EXPECT_EQ(isCertSignedBy(cert.get(), pkiPath(r.ca).c_str()), r.code);
        if (r.code) {
            EXPECT_EQ(lastCode(), r.code);
        }
        clearErrors();
        EXPECT_EQ(isCertSignedByCERT(cert.get(), ca.get()), r.code);
        clearErrors();
    }
    auto cert = pkiCert("signer2048.pem");
    // A CA file that does not exist yields ERR_PUBKEY_READ, not ERR_FILE_READ, as failing to get
    // the issuer's key.
    EXPECT_EQ(isCertSignedBy(cert.get(), "/nonexistent.pem"), ERR_PUBKEY_READ);
    EXPECT_EQ(isCertSignedBy(nullptr, pkiPath("interca.pem").c_str()), ERR_NULL_PARAM);
    EXPECT_EQ(isCertSignedByCERT(cert.get(), nullptr), ERR_NULL_PARAM);
}

// ---------------------------------------------------------------------------
// Digests

TEST_F(Cert, CertificateDigestIsSha1OfDer) {
    for (const char* name : {"signer1024", "signer4096", "ec"}) {
        SCOPED_TRACE(name);
        auto cert = pkiCert(std::string(name) + ".pem");
        MemBuf d;
        // The digest is the SHA-1 of the certificate's DER, 20 bytes, whatever the key type.
        ASSERT_EQ(tsrkCertGetDigest(cert.get(), &d.b), 0);
        EXPECT_EQ(d.b.nLen, 20);
        EXPECT_EQ(d.text(), sha1Of(pkiFile(std::string(name) + ".der")));
        // The buffer holds a zero byte after the 20 digest bytes, so its memory is at least 21
        // bytes.
        EXPECT_EQ(static_cast<char*>(d.b.pMem)[20], 0);
    }
}

TEST_F(Cert, PublicKeyDigestMatchesTheOcspResponderKeyHash) {
    std::string der = pkiFile("ocsp-good-keyid.der");
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // The responder ID of this OCSP response is a key hash; that hash is the value the library's
    // public-key digest of the responder certificate must match.
    OCSP_RESPONSE* resp = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(resp, nullptr);
    OCSP_BASICRESP* basic = OCSP_response_get1_basic(resp);
    ASSERT_NE(basic, nullptr);
    const ASN1_OCTET_STRING* keyHash = nullptr;
    const X509_NAME* name = nullptr;
    // OCSP_resp_get0_id sets the key hash when the responder ID is byKey; keyHash only borrows
    // from basic, so it is copied into expected before basic and resp are freed.
    ASSERT_EQ(OCSP_resp_get0_id(basic, &keyHash, &name), 1);
    ASSERT_NE(keyHash, nullptr);
    std::string expected(reinterpret_cast<const char*>(ASN1_STRING_get0_data(keyHash)),
                         static_cast<size_t>(ASN1_STRING_length(keyHash)));
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(resp);

    auto responder = pkiCert("ocsp.pem");
    MemBuf d;
    // The responder's public-key digest must equal the hash in the response, and another
    // certificate's digest must differ from it.
    ASSERT_EQ(tsrkCertGetPubkeyDigest(responder.get(), &d.b), 0);
    EXPECT_EQ(d.text(), expected);
    MemBuf other;
    auto signer = pkiCert("signer2048.pem");
    ASSERT_EQ(tsrkCertGetPubkeyDigest(signer.get(), &other.b), 0);
    EXPECT_NE(other.text(), expected);

    // Null certificate and null output buffer are each refused by both digest calls.
    EXPECT_EQ(tsrkCertGetPubkeyDigest(nullptr, &d.b), ERR_NULL_PARAM);
    EXPECT_EQ(tsrkCertGetDigest(responder.get(), nullptr), ERR_NULL_PARAM);
}

// ---------------------------------------------------------------------------
// Names

TEST_F(Cert, DistinguishedNamesInCertificateOrder) {
    struct Row {
        const char* file;
        const char* subject;
        const char* issuer;
    } rows[] = {
        {"signer1024.pem",
         "C=XX/O=Tessark Test/OU=Signers/CN=Last1024,First,10240001/GN=First/SN=Last1024/serialNumber=10240001",
         "C=XX/O=Tessark Test/CN=Tessark Test Intermediate CA"},
        {"signer2048.pem",
         "C=XX/O=Tessark Test/OU=Signers/CN=\xC5\xBD" "ofia \xC3\x95" "berg/GN=\xC5\xBD" "ofia/SN=\xC3\x95" "berg/"
         "serialNumber=20480001",
         "C=XX/O=Tessark Test/CN=Tessark Test Intermediate CA"},
        {"ou2.pem", "C=XX/O=Tessark Test/OU=Unit One/OU=Unit Two/CN=Two Units",
         "C=XX/O=Tessark Test/CN=Tessark Test Intermediate CA"},
        {"rootca.pem", "C=XX/O=Tessark Test/CN=Tessark Test Root CA", "C=XX/O=Tessark Test/CN=Tessark Test Root CA"},
    };
    // Names come back as slash-separated short name=value parts in the order the certificate
    // stores them, country first here; repeated parts such as two OUs each appear, and non-ASCII
    // values are given as the UTF-8 bytes shown in the table.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        auto cert = pkiCert(r.file);
        MemBuf b;
        // The buffer is filled beforehand so the checks show that each getter replaces what the
        // buffer held instead of appending to it.
        ASSERT_EQ(tsrkMemAppendData(&b.b, "old content", -1), 0);  // released, not leaked
        ASSERT_EQ(tsrkCertGetSubjectDN(cert.get(), &b.b), 0);
        EXPECT_EQ(b.text(), r.subject);
        // tsrkCertGetDN with 0 as its last argument gives the subject, the same text as
        // tsrkCertGetSubjectDN.
        ASSERT_EQ(tsrkCertGetDN(cert.get(), &b.b, 0), 0);
        EXPECT_EQ(b.text(), r.subject);
        ASSERT_EQ(tsrkCertGetIssuerDN(cert.get(), &b.b), 0);
        EXPECT_EQ(b.text(), r.issuer);
        // The issuer name taken straight from the certificate gives the same text as
        // tsrkCertGetIssuerDN.
        ASSERT_EQ(tsrkCertGetDNFromName(X509_get_issuer_name(cert.get()), &b.b), 0);
        EXPECT_EQ(b.text(), r.issuer);
    }
}

TEST_F(Cert, NamePartGetters) {
    auto s1024 = pkiCert("signer1024.pem");
    auto s2048 = pkiCert("signer2048.pem");
    auto ou2 = pkiCert("ou2.pem");
    using Getter = int (*)(X509*, TessarkMemBuf*);
    struct Row {
        X509* cert;
        Getter get;
        std::string expected;
    } rows[] = {
        {s1024.get(), tsrkCertGetSubjectCN, "Last1024,First,10240001"},
        {s1024.get(), tsrkCertGetIssuerCN, "Tessark Test Intermediate CA"},
        {s1024.get(), tsrkCertGetSubjectFirstName, "First"},
        {s1024.get(), tsrkCertGetSubjectLastName, "Last1024"},
        {s1024.get(), tsrkCertGetSubjectPerCode, "10240001"},
        {s1024.get(), tsrkCertGetSubjectCountryName, "XX"},
        {s1024.get(), tsrkCertGetSubjectOrganization, "Tessark Test"},
        {s1024.get(), tsrkCertGetSubjectOrganizationUnit, "Signers"},
        {s2048.get(), tsrkCertGetSubjectFirstName, "\xC5\xBD" "ofia"},
        {s2048.get(), tsrkCertGetSubjectLastName, "\xC3\x95" "berg"},
        {ou2.get(), tsrkCertGetSubjectOrganizationUnit, "Unit One\nUnit Two"},
        {ou2.get(), tsrkCertGetSubjectFirstName, ""},
    };
    // Each getter replaces stale content with one name part; a certificate with two OUs gives both
    // joined by a line feed, and one without the part gives empty text.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.expected);
        MemBuf b;
        ASSERT_EQ(tsrkMemAppendData(&b.b, "stale", -1), 0);
        ASSERT_EQ(r.get(r.cert, &b.b), 0);
        EXPECT_EQ(b.text(), r.expected);
        // For an absent part the buffer is released entirely, a null pointer and length 0, not an
        // empty allocation.
        if (r.expected.empty()) {
            EXPECT_EQ(b.b.pMem, nullptr);
            EXPECT_EQ(b.b.nLen, 0);
        }
    }
    MemBuf b;
    // With last argument 1 this call succeeds and leaves the buffer empty for this certificate.
    EXPECT_EQ(tsrkCertGetDNPart(ou2.get(), &b.b, NID_organizationalUnitName, 1), 0);
    EXPECT_EQ(b.text(), "");
    // A null certificate or null buffer is refused before the part number is used.
    EXPECT_EQ(tsrkCertGetDNPart(nullptr, &b.b, 13, 0), ERR_NULL_PARAM);
    EXPECT_EQ(tsrkCertGetDNPart(ou2.get(), nullptr, 13, 0), ERR_NULL_PARAM);
}

TEST_F(Cert, NameValuesOfOtherStringTypesAreConvertedToUtf8) {
    // The name is built by hand because its string types do not occur in the PKI files; the test
    // frees it at the end.
    X509_NAME* name = X509_NAME_new();
    // U+017D U+00E4 as a BMPString, a Latin-1 T61String, and an entry of an
    // object OpenSSL does not know (left out).
    const unsigned char bmp[] = {0x01, 0x7D, 0x00, 0xE4};
    const unsigned char latin1[] = {'M', 0xFC, 'n'};
    X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_BMPSTRING, bmp, sizeof(bmp), -1, 0);
    ASN1_OBJECT* unknown = OBJ_txt2obj("1.2.3.4.5.6.7", 1);
    // The unknown object is added between the two known entries; the expected text has only two
    // parts, so the entry is dropped without breaking the parts around it.
    X509_NAME_add_entry_by_OBJ(name, unknown, MBSTRING_ASC, reinterpret_cast<const unsigned char*>("x"), 1, -1, 0);
    ASN1_OBJECT_free(unknown);
    X509_NAME_add_entry_by_NID(name, NID_organizationName, V_ASN1_T61STRING, latin1, sizeof(latin1), -1, 0);
    MemBuf b;
    EXPECT_EQ(tsrkCertGetDNFromName(name, &b.b), 0);
    // Both values come out as UTF-8 in insertion order, with the CN and O short names.
    EXPECT_EQ(b.text(), "CN=\xC5\xBD\xC3\xA4/O=M\xC3\xBCn");

    // A BMPString of odd length cannot be converted: a clear error, no text.
    X509_NAME* bad = X509_NAME_new();
    // The entry is first added with the whole 4-byte value, then its data is cut to 3 bytes
    // directly, giving a BMPString of odd length.
    ASSERT_EQ(X509_NAME_add_entry_by_NID(bad, NID_commonName, V_ASN1_BMPSTRING, bmp, 4, -1, 0), 1);
    ASN1_STRING_set(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(bad, 0)), bmp, 3);
    // The failure returns 120 and leaves the buffer freed with a null pointer, so no partial name
    // is returned.
    EXPECT_EQ(tsrkCertGetDNFromName(bad, &b.b), 120);
    EXPECT_EQ(b.b.pMem, nullptr);
    X509_NAME_free(bad);
    X509_NAME_free(name);
    EXPECT_EQ(tsrkCertGetDNFromName(nullptr, &b.b), ERR_NULL_PARAM);
}

// ---------------------------------------------------------------------------
// Policies

std::string orNull(const char* s) { return s ? std::string(s) : std::string("(null)"); }

TEST_F(Cert, PoliciesFromTheExtension) {
    auto cert = pkiCert("policy.pem");
    PolicyIdentifier* pols = nullptr;
    int n = -1;
    // policy.pem carries a certificate policies extension with two entries, read in extension
    // order.
    ASSERT_EQ(readCertPolicies(cert.get(), &pols, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(orNull(pols[0].szOID), "1.3.6.1.4.1.55555.5.1");
    EXPECT_EQ(orNull(pols[0].szCPS), "http://cps.tessark.test/1.3.6.1.4.1.55555.5");
    EXPECT_EQ(orNull(pols[0].szUserNotice), "Tessark test policy");
    EXPECT_EQ(isCompanyCPSPolicy(&pols[0]), 1);
    EXPECT_EQ(orNull(pols[1].szOID), "1.3.6.1.4.1.55555.5.2");
    // The second policy has no CPS pointer at all, not an empty string, and isCompanyCPSPolicy
    // returns 0 for it while the first gives 1.
    EXPECT_EQ(pols[1].szCPS, nullptr);
    // A notice reference replaces the explicit text.
    EXPECT_EQ(orNull(pols[1].szUserNotice), "Tessark Test Org 1, 2");
    EXPECT_EQ(isCompanyCPSPolicy(&pols[1]), 0);
    // Frees the array together with the strings of each of its n entries.
    PolicyIdentifiers_free(pols, n);
}

TEST_F(Cert, PolicyFromTheOrganizationalUnit) {
    auto cert = pkiCert("spou.pem");
    PolicyIdentifier* pols = nullptr;
    int n = 0;
    // spou.pem has no policy extension, so its single policy, OID, CPS URI and notice, is read
    // from the organizational unit text.
    ASSERT_EQ(readCertPolicies(cert.get(), &pols, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(orNull(pols[0].szOID), "1.2.3.4");
    EXPECT_EQ(orNull(pols[0].szCPS), "http://cps.test/");
    EXPECT_EQ(orNull(pols[0].szUserNotice), "Test policy");
    EXPECT_EQ(isCompanyCPSPolicy(&pols[0]), 0);
    PolicyIdentifiers_free(pols, n);

    // Appending to what the caller already has.
    pols = nullptr;
    // Starting from null and 0, each readCertPoliciesFromOU call adds to the array it is given, so
    // two calls on one certificate give two entries and n counts both.
    n = 0;
    ASSERT_EQ(readCertPoliciesFromOU(cert.get(), &pols, &n), 0);
    ASSERT_EQ(readCertPoliciesFromOU(cert.get(), &pols, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(orNull(pols[1].szUserNotice), "Test policy");
    PolicyIdentifiers_free(pols, n);
}

TEST_F(Cert, NoPolicies) {
    for (const char* name : {"signer2048.pem", "ou2.pem", "rootca.pem"}) {
        SCOPED_TRACE(name);
        auto cert = pkiCert(name);
        // Non-null garbage and a count of 5 go in; both must come back as null and 0 when a
        // certificate has no policies, so the caller's old values are never taken for results.
        PolicyIdentifier* pols = reinterpret_cast<PolicyIdentifier*>(0x1);
        int n = 5;
        ASSERT_EQ(readCertPolicies(cert.get(), &pols, &n), 0);
        EXPECT_EQ(pols, nullptr);
        EXPECT_EQ(n, 0);
    }
    auto cert = pkiCert("signer2048.pem");
    int n = 0;
    PolicyIdentifier* pols = nullptr;
    EXPECT_EQ(readCertPolicies(nullptr, &pols, &n), ERR_NULL_PARAM);
    EXPECT_EQ(readCertPolicies(cert.get(), nullptr, &n), ERR_NULL_PARAM);
    EXPECT_EQ(readCertPolicies(cert.get(), &pols, nullptr), ERR_NULL_PARAM);
    // Freeing a null array with a nonzero count must be harmless.
    PolicyIdentifiers_free(nullptr, 3);
    EXPECT_EQ(isCompanyCPSPolicy(nullptr), 0);
    // A policy with every field null is not a company CPS policy, and nothing in it is
    // dereferenced.
    PolicyIdentifier empty = {nullptr, nullptr, nullptr};
    EXPECT_EQ(isCompanyCPSPolicy(&empty), 0);
}

TEST_F(Cert, CopySubstring) {
    struct Row {
        const char* src;
        const char* label;
        const char* term;
        const char* expected;  // nullptr: nothing copied
    } rows[] = {
        {"SP Desc:Text\nSP URI:Cps\nSP OID:1.2.3", "SP URI:", "\n", "Cps"},
        {"SP Desc:Text\nSP URI:Cps\nSP OID:1.2.3", "SP OID:", "\n", "1.2.3"},
        {"SP Desc:Text\nSP URI:Cps", "SP Desc:", "\n", "Text"},
        {"SP Desc:\nSP URI:Cps", "SP Desc:", "\n", nullptr},
        {"nothing here", "SP Desc:", "\n", nullptr},
        {"a=1;b=2;", "b=", ";", "2"},
        {"a=1", "a=", "", nullptr},
    };
    // Each row finds the label, then copies the text up to the terminator into a new string freed
    // with std::free; an empty value, a missing label or an empty terminator give no string but
    // still code 0.
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.label) + " in " + r.src);
        // A non-null sentinel shows the output is always set, to null when nothing is copied.
        char* out = reinterpret_cast<char*>(0x1);
        ASSERT_EQ(tsrkCertCopySubstring(r.src, r.label, r.term, &out), 0);
        EXPECT_EQ(orNull(out), orNull(r.expected));
        std::free(out);
    }
    // A null source or a null output pointer is refused with ERR_NULL_PARAM.
    char* out = nullptr;
    EXPECT_EQ(tsrkCertCopySubstring(nullptr, "a", "b", &out), ERR_NULL_PARAM);
    EXPECT_EQ(tsrkCertCopySubstring("a", "a", "b", nullptr), ERR_NULL_PARAM);
}

// ---------------------------------------------------------------------------
// PEM text

std::string pemBody(const std::string& pemFile) {
    std::string text = pemFile;
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    const std::string end = "\n-----END CERTIFICATE-----\n";
    // Keeps only the base64 lines, for a file laid out as one header line, the body, and a footer
    // line ending in a line feed.
    return text.substr(begin.size(), text.size() - begin.size() - end.size());
}

TEST_F(Cert, PemTextWithAndWithoutHeaders) {
    for (const char* name : {"signer1024", "signer4096", "ec"}) {
        SCOPED_TRACE(name);
        auto cert = pkiCert(std::string(name) + ".der");
        std::string file = pkiFile(std::string(name) + ".pem");
        char* text = nullptr;
        // With 1 the text carries the header and footer lines and is allocated for the caller, who
        // frees it with std::free.
        ASSERT_EQ(getCertPEM(cert.get(), 1, &text), 0);
        // The file openssl wrote, without its final line feed.
        EXPECT_EQ(std::string(text), file.substr(0, file.size() - 1));
        std::free(text);
        text = nullptr;
        // With 0 only the base64 lines come back, in the same line layout as the file.
        ASSERT_EQ(getCertPEM(cert.get(), 0, &text), 0);
        EXPECT_EQ(std::string(text), pemBody(file));
        std::free(text);

        // A memory BIO collects what writeCertToXMLFile writes, which must be the bare body, with
        // no header or footer lines.
        BIO* mem = BIO_new(BIO_s_mem());
        ASSERT_EQ(writeCertToXMLFile(mem, cert.get()), 0);
        char* data = nullptr;
        long len = BIO_get_mem_data(mem, &data);
        EXPECT_EQ(std::string(data, static_cast<size_t>(len)), pemBody(file));
        BIO_free(mem);
    }
    auto cert = pkiCert("signer1024.pem");
    char* text = nullptr;
    EXPECT_EQ(getCertPEM(nullptr, 1, &text), ERR_NULL_PARAM);
    EXPECT_EQ(getCertPEM(cert.get(), 1, nullptr), ERR_NULL_PARAM);
    EXPECT_EQ(writeCertToXMLFile(nullptr, cert.get()), ERR_NULL_PARAM);
}

TEST_F(Cert, DecodePemBody) {
    std::string body = pemBody(pkiFile("signer2048.pem"));
    // The body is tried as the file gives it, with all line feeds removed, and with CRLF line
    // ends; tsrkDecodeX509PEMData must decode all three to the same certificate.
    std::string oneLine;
    for (char c : body)
        if (c != '\n') oneLine += c;
    std::string crlf;
    for (char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto expected = pkiCert("signer2048.der");
    for (const std::string& text : {body, oneLine, crlf}) {
        X509* cert = nullptr;
        ASSERT_EQ(tsrkDecodeX509PEMData(&cert, text.c_str(), static_cast<int>(text.size())), 0);
        X509Owner owner(cert);
        EXPECT_EQ(X509_cmp(cert, expected.get()), 0);
    }
    // Half a body, text that is not base64, a short base64 text and 64 'A's all give
    // ERR_CERT_INVALID with the output left null.
    std::vector<std::string> bad = {body.substr(0, body.size() / 2), "not base64 at all!", "QUJD",
                                    std::string(64, 'A')};
    for (const auto& text : bad) {
        SCOPED_TRACE(text.substr(0, 20));
        X509* cert = nullptr;
        EXPECT_EQ(tsrkDecodeX509PEMData(&cert, text.c_str(), static_cast<int>(text.size())), ERR_CERT_INVALID);
        EXPECT_EQ(cert, nullptr);
    }
    X509* cert = nullptr;
    // A zero length counts as no data even though the text itself is a valid body.
    EXPECT_EQ(tsrkDecodeX509PEMData(&cert, body.c_str(), 0), ERR_CERT_INVALID);
    EXPECT_EQ(tsrkDecodeX509PEMData(nullptr, body.c_str(), 10), ERR_NULL_PARAM);
    EXPECT_EQ(tsrkDecodeX509PEMData(&cert, nullptr, 10), ERR_NULL_PARAM);
}

// ---------------------------------------------------------------------------
// Validity

// Runs the body with the process (and the library) in the given zone.
class CertZone : public Cert {
protected:
    // useZone switches the time zone of the process for the running test; TearDown restores it
    // before the base TearDown so no later test runs in a changed zone.
    void useZone(const char* tz) { zone_.use(tz); }
    void TearDown() override {
        zone_.restore();
        Cert::TearDown();
    }

private:
    tsrktest::ZoneSwitch zone_;
};

TEST_F(Cert, ValidityTextsOfUtcAndGeneralizedTimes) {
    char version12[] = "1.2";
    char version13[] = "1.3";
    char format[] = "TESSARK-XML";
    SignedDoc doc12 = {format, version12, 0, nullptr, 0, nullptr};
    SignedDoc doc13 = {format, version13, 0, nullptr, 0, nullptr};
    struct Row {
        const char* file;
        const SignedDoc* doc;
        const char* from;
        const char* to;
    } rows[] = {
        {"signer2048.pem", nullptr, "2020-01-01T00:00:00Z", "2199-12-31T23:59:59Z"},
        {"signer2048.pem", &doc13, "2020-01-01T00:00:00Z", "2199-12-31T23:59:59Z"},
        {"signer2048.pem", &doc12, "2020.01.01T00:00:00Z", "2199.12.31T23:59:59Z"},
        {"expired.pem", nullptr, "2000-01-01T00:00:00Z", "2001-01-01T00:00:00Z"},
        {"expired.pem", &doc12, "2000.01.01T00:00:00Z", "2001.01.01T00:00:00Z"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.file) + (r.doc ? r.doc->szFormatVer : " no container"));
        auto cert = pkiCert(r.file);
        char text[64];
        // With no container or a 1.3 container the date is written with dashes, with a 1.2
        // container with dots; both forms keep the T and the trailing Z.
        ASSERT_EQ(getCertNotBefore(r.doc, cert.get(), text, sizeof(text)), 0);
        EXPECT_STREQ(text, r.from);
        ASSERT_EQ(getCertNotAfter(r.doc, cert.get(), text, sizeof(text)), 0);
        EXPECT_STREQ(text, r.to);
    }
    auto cert = pkiCert("signer2048.pem");
    // A four-byte limit on an eight-byte array filled with 'x': the call fails and writes nothing
    // at or past the limit.
    char small[8];
    std::memset(small, 'x', sizeof(small));
    EXPECT_NE(getCertNotAfter(nullptr, cert.get(), small, 4), 0);
    EXPECT_EQ(small[4], 'x');
    // A null certificate or a null output buffer is refused with ERR_NULL_PARAM.
    EXPECT_EQ(getCertNotBefore(nullptr, nullptr, small, 8), ERR_NULL_PARAM);
    EXPECT_EQ(getCertNotAfter(nullptr, cert.get(), nullptr, 8), ERR_NULL_PARAM);
}

TEST_F(CertZone, ValidityBoundsAreInclusiveInEveryZone) {
    const time_t notBefore = 1577836800;   // 2020-01-01T00:00:00Z
    const time_t notAfter = 7258118399;    // 2199-12-31T23:59:59Z
    const time_t expiredEnd = 978307200;   // 2001-01-01T00:00:00Z
    // The POSIX zone strings put the process at UTC, two hours east of it, and five hours west
    // under a made-up name; each result must be the same in all three, so local time never enters
    // the conversion.
    for (const char* tz : {"UTC0", "EET-2", "XST5"}) {
        SCOPED_TRACE(tz);
        useZone(tz);
        auto cert = pkiCert("signer1024.pem");
        EXPECT_EQ(getCertNotBeforeTimeT(cert.get()), notBefore);
        EXPECT_EQ(getCertNotAfterTimeT(cert.get()), notAfter);
        // Both bounds are inclusive: the exact notBefore and notAfter seconds are valid, and one
        // second outside either gives ERR_CERT_INVALID, which is also recorded.
        EXPECT_EQ(isCertValid(cert.get(), notBefore), 0);
        EXPECT_EQ(isCertValid(cert.get(), notAfter), 0);
        EXPECT_EQ(isCertValid(cert.get(), time(nullptr)), 0);
        clearErrors();
        EXPECT_EQ(isCertValid(cert.get(), notBefore - 1), ERR_CERT_INVALID);
        EXPECT_EQ(lastCode(), ERR_CERT_INVALID);
        EXPECT_EQ(isCertValid(cert.get(), notAfter + 1), ERR_CERT_INVALID);

        // expired.pem is valid up to and including its last second and invalid one second later
        // and at the current time.
        auto expired = pkiCert("expired.pem");
        EXPECT_EQ(getCertNotAfterTimeT(expired.get()), expiredEnd);
        EXPECT_EQ(isCertValid(expired.get(), expiredEnd), 0);
        EXPECT_EQ(isCertValid(expired.get(), expiredEnd + 1), ERR_CERT_INVALID);
        EXPECT_EQ(isCertValid(expired.get(), time(nullptr)), ERR_CERT_INVALID);
        clearErrors();
    }
    // A null certificate has no time, so 0 is returned; isCertValid refuses it with
    // ERR_NULL_PARAM.
    EXPECT_EQ(getCertNotBeforeTimeT(nullptr), 0);
    EXPECT_EQ(isCertValid(nullptr, 0), ERR_NULL_PARAM);
}

// ---------------------------------------------------------------------------
// A certificate object with nothing in it.

TEST_F(Cert, EmptyCertificateObjectGivesErrorsNotCrashes) {
    // A certificate straight from X509_new: no names, serial, key, policies or validity times.
    X509Owner empty(X509_new());
    ASSERT_TRUE(empty);
    MemBuf b;
    // An empty subject is not an error: the call succeeds with empty text, and the serial reads as
    // "0".
    EXPECT_EQ(tsrkCertGetSubjectDN(empty.get(), &b.b), 0);
    EXPECT_EQ(b.text(), "");
    char serial[16];
    EXPECT_EQ(ReadCertSerialNumber(serial, sizeof(serial), empty.get()), 0);
    EXPECT_STREQ(serial, "0");
    EVP_PKEY* key = nullptr;
    // With no public key GetPublicKey fails and hands out none; the policy reader finds no
    // policies, and the signature check against a real CA gives 81.
    EXPECT_NE(GetPublicKey(&key, empty.get()), 0);
    EXPECT_EQ(key, nullptr);
    PolicyIdentifier* pols = nullptr;
    int n = 0;
    EXPECT_EQ(readCertPolicies(empty.get(), &pols, &n), 0);
    EXPECT_EQ(n, 0);
    auto ca = pkiCert("interca.pem");
    EXPECT_EQ(isCertSignedByCERT(empty.get(), ca.get()), 81);

    // No validity times.
    char text[64];
    // Absent validity times give ERR_NULL_POINTER from the text getters and isCertValid, and 0
    // from the time_t getters; getCertPEM fails and leaves its output null.
    EXPECT_EQ(getCertNotBefore(nullptr, empty.get(), text, sizeof(text)), ERR_NULL_POINTER);
    EXPECT_EQ(getCertNotAfter(nullptr, empty.get(), text, sizeof(text)), ERR_NULL_POINTER);
    EXPECT_EQ(getCertNotBeforeTimeT(empty.get()), 0);
    EXPECT_EQ(getCertNotAfterTimeT(empty.get()), 0);
    EXPECT_EQ(isCertValid(empty.get(), time(nullptr)), ERR_NULL_POINTER);
    char* pem = nullptr;
    EXPECT_NE(getCertPEM(empty.get(), 1, &pem), 0);
    EXPECT_EQ(pem, nullptr);
}

}  // namespace
