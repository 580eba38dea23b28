// Smart-card access on real SoftHSM2 tokens: the driver wrappers, the key
// and certificate searches, signing containers with the card in every format
// version (confirmed by a real `openssl ocsp` responder, written, read back
// and verified; the value compared with `openssl pkeyutl -sign`), decrypting
// what `openssl pkeyutl -encrypt` made, and the failures a user meets.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <algorithm>
#include <mutex>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "CertWatch.h"
#include "TestModel.h"
#include "TestPki.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "TestTokens.h"

namespace {

using tsrktest::DocPtr;
using tsrktest::pkiFile;
using tsrktest::pkiPath;
using tsrktest::readFile;
using tsrktest::runCommand;
using tsrktest::shellQuote;
using tsrktest::TempDir;
using tsrktest::writeFile;

// i2d_X509 allocates the DER buffer because der starts null. A negative length gives an empty
// string, and the buffer is freed with OPENSSL_free.
std::string derOf(X509* cert) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    std::string s(reinterpret_cast<const char*>(der), len > 0 ? static_cast<size_t>(len) : 0);
    OPENSSL_free(der);
    return s;
}

// The errors of the calling thread, newest first, as "code assertion; ".
std::string errorsText() {
    // A null assertion is written as empty text; the records are cleared after reading, so later
    // checks see only new errors.
    std::string out;
    while (ErrorInfo* e = getErrorInfo())
        out += std::to_string(e->code) + " " + (e->assertion ? e->assertion : "") + "; ";
    clearErrors();
    return out;
}

// A CKR_OK from getDriverInfo is read as "a driver is still loaded"; the tests expect false after
// every card operation.
bool driverLoaded() {
    CK_INFO info;
    return getDriverInfo(&info) == CKR_OK;
}

// A configuration of its own for every test, naming the SoftHSM2 driver.
class Card : public ::testing::Test {
protected:
    // module_ is kept for the tests that load the driver themselves. All nine token labels, ""
    // included, must exist before any test runs.
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        TSRK_REQUIRE_TEST_TOKENS();
        sandbox_.reset(new tsrktest::ConfigSandbox());
        module_ = tsrktest::tokenModule();
        pin_ = tsrktest::tokenPin();
        ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "TESSARK_DRIVER_1_FILE", module_.c_str()), 0);
        slots_ = tsrktest::tokenSlots();
        for (const char* label :
             {"signer1024", "signer2048", "signer4096", "twokeys", "keynocert", "longid", "empty", "wrongpin", ""})
            ASSERT_TRUE(slots_.count(label)) << "token " << label << " missing";
        clearErrors();
    }
    void TearDown() override {
        EXPECT_FALSE(driverLoaded()) << "a driver was left loaded";
        sandbox_.reset();
    }

    // at() throws for a label that is not a token, which would end the test with an exception.
    int slot(const std::string& label) { return slots_.at(label); }

    // A container of the given version with one embedded data file.
    DocPtr newContainer(const std::string& version, const std::string& name = "doc.txt") {
        DocPtr doc = tsrktest::newDoc(version);
        const std::string path = dir_.file(name);
        writeFile(path, "a document to be signed with a card\n");
        DataFile* df = nullptr;
        // The data file is embedded as base64; its size and SHA-1 digest are computed next, which
        // the signature's data file information needs.
        EXPECT_EQ(DataFile_new(&df, doc.get(), nullptr, path.c_str(), CONTENT_EMBEDDED_BASE64, "text/plain", 0, nullptr,
                               0, nullptr, nullptr),
                  0);
        EXPECT_EQ(calculateDataFileSizeAndDigest(doc.get(), df->szId, path.c_str(), DIGEST_SHA1), 0) << errorsText();
        return doc;
    }

    // addAllDocInfos adds the container's data file information to the new signature before
    // signing.
    SignatureInfo* newSignature(SignedDoc* doc) {
        SignatureInfo* sig = nullptr;
        EXPECT_EQ(SignatureInfo_new(&sig, doc, nullptr), 0);
        EXPECT_EQ(addAllDocInfos(doc, sig), 0);
        return sig;
    }

    // The 35-byte DigestInfo that the signature's value signs.
    static std::string digestInfo(SignatureInfo* sig) {
        // len goes in as the buffer size and comes back as the number of bytes tsrkGetSignedHash
        // wrote.
        char buf[64];
        int len = sizeof(buf);
        EXPECT_EQ(tsrkGetSignedHash(sig, buf, &len, 0, 1), 0);
        return std::string(buf, static_cast<size_t>(len));
    }

    // `openssl pkeyutl -sign` of data with a key file of the test PKI.
    std::string opensslSign(const std::string& key, const std::string& data) {
        // PKCS#1 v1.5 padding over the given bytes as they are, with no hashing, so the result can
        // be compared byte for byte with the card's value over the same DigestInfo. An empty
        // string means openssl failed.
        const std::string in = dir_.file("tbs.bin"), out = dir_.file("sig.bin");
        writeFile(in, data);
        tsrktest::CommandResult r = runCommand("openssl pkeyutl -sign -inkey " + shellQuote(pkiPath(key)) +
                                               " -pkeyopt rsa_padding_mode:pkcs1 -in " + shellQuote(in) + " -out " +
                                               shellQuote(out));
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? readFile(out) : std::string();
    }

    std::unique_ptr<tsrktest::ConfigSandbox> sandbox_;
    TempDir dir_;
    std::string module_, pin_;
    std::map<std::string, int> slots_;
};

// ---------------------------------------------------------------- wrappers

TEST_F(Card, DriverIsLoadedOnceUsedAndClosed) {
    // The test loads the driver itself; the checks below call it directly.
    void* lib = initPKCS11Library(module_.c_str());
    ASSERT_NE(lib, nullptr);
    // One driver at a time: a second load is refused while the first is in use.
    EXPECT_EQ(initPKCS11Library(module_.c_str()), nullptr);
    CK_INFO info;
    ASSERT_EQ(getDriverInfo(&info), CKR_OK);
    // manufacturerID is a fixed-width field padded with spaces, so only its first 7 bytes are
    // compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.manufacturerID), 7), "SoftHSM");
    CK_SLOT_ID ids[TSRK_PKCS11_SLOTS];
    // n goes in as the table size and comes back as the number of slots.
    CK_ULONG n = TSRK_PKCS11_SLOTS;
    ASSERT_EQ(GetSlotIds(ids, &n), CKR_OK);
    EXPECT_EQ(n, 10u);  // nine tokens and SoftHSM2's free one
    CK_SLOT_INFO slotInfo;
    // Slot 0 has a token present.
    ASSERT_EQ(GetSlotInfo(&slotInfo, ids[0]), CKR_OK);
    EXPECT_TRUE(slotInfo.flags & CKF_TOKEN_PRESENT);
    // A card operation does not load a second driver beside it.
    X509* cert = nullptr;
    // The operation is refused while this driver is loaded, leaves cert null, and does not unload
    // the driver the test loaded.
    EXPECT_EQ(findUsersCertificate(slot("signer1024"), &cert), ERR_PKCS_LIB_LOAD);
    EXPECT_EQ(cert, nullptr);
    EXPECT_TRUE(driverLoaded());
    // A handle that is not the loaded driver's closes nothing.
    int other = 0;
    // A pointer to a local int stands for a foreign handle.
    closePKCS11Library(&other, 0);
    EXPECT_TRUE(driverLoaded());
    closePKCS11Library(lib, 0);
    EXPECT_FALSE(driverLoaded());
    // Once the driver is closed, the wrappers fail: GetSlotIds reports not initialised and
    // OpenSession returns 0.
    EXPECT_EQ(GetSlotIds(ids, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(OpenSession(ids[0], nullptr), 0u);
    // Loaded again after closing.
    lib = initPKCS11Library(module_.c_str());
    ASSERT_NE(lib, nullptr);
    // A null handle also closes the one loaded driver.
    closePKCS11Library(nullptr, 0);
    EXPECT_FALSE(driverLoaded());
    // With nothing loaded, the card operation loads its own driver, reads the certificate, and
    // unloads it.
    EXPECT_EQ(findUsersCertificate(slot("signer1024"), &cert), 0) << errorsText();
    X509_free(cert);
}

// Signing one signature twice with the same card: the second decoding of the
// card's certificate is the object the signature already holds (the thread's
// certificate cache), and the signature keeps one reference to it.
TEST_F(Card, SigningASignatureAgainKeepsOneReferenceToTheCertificate) {
    // A ticket of -1 means the thread never reached watch(), which the check after join catches.
    int ticket = -1;
    // All the work runs in a thread of its own. The test expects the watched certificate to be
    // freed once the thread has ended and its container is gone.
    std::thread t([&] {
        DocPtr doc = newContainer("1.3");
        SignatureInfo* sig = newSignature(doc.get());
        ASSERT_EQ(calculateSignatureWithNatID(doc.get(), sig, slot("signer2048"), pin_.c_str()), 0) << errorsText();
        X509* first = tsrkSigInfo_GetSignersCert(sig);
        ASSERT_NE(first, nullptr);
        ticket = tsrktest::CertWatch::watch(first);
        ASSERT_EQ(calculateSignatureWithNatID(doc.get(), sig, slot("signer2048"), pin_.c_str()), 0) << errorsText();
        // Signing again keeps the same X509 object rather than a second decoded copy.
        EXPECT_EQ(tsrkSigInfo_GetSignersCert(sig), first);
    });
    t.join();
    ASSERT_GE(ticket, 0);
    EXPECT_TRUE(tsrktest::CertWatch::freed(ticket));
}

TEST_F(Card, DriverFilesThatAreNoDriverAreRefused) {
    // A path that does not exist, a shared library that is not a driver, and a PEM file.
    for (const std::string& file : {std::string("/nonexistent/libdriver.so"), std::string(TESSARK_LIBRARY),
                                    pkiPath("signer2048.pem")}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(initPKCS11Library(file.c_str()), nullptr);
        // lib is preset to a non-null value, so the test also checks that a failed load sets it to
        // null.
        void* lib = &lib;
        CK_SLOT_ID ids[TSRK_PKCS11_SLOTS];
        EXPECT_EQ(loadAndTestDriver(file.c_str(), &lib, ids, TSRK_PKCS11_SLOTS, 0), ERR_PKCS_LIB_LOAD);
        EXPECT_EQ(lib, nullptr);
        EXPECT_FALSE(driverLoaded());
    }
    // A null path loads nothing.
    EXPECT_EQ(initPKCS11Library(nullptr), nullptr);
}

TEST_F(Card, LoadAndTestDriverFillsTheSlotTableAndChecksTheSlot) {
    void* lib = nullptr;
    CK_SLOT_ID ids[TSRK_PKCS11_SLOTS];
    // Slot 8 is a valid slot number; the call fills the table with the driver's slot IDs.
    ASSERT_EQ(loadAndTestDriver(module_.c_str(), &lib, ids, TSRK_PKCS11_SLOTS, 8), 0) << errorsText();
    ASSERT_NE(lib, nullptr);
    // Ten slots are filled, and every cell after them is marked TSRK_PKCS11_NO_SLOT.
    for (int i = 0; i < 10; i++) EXPECT_NE(ids[i], static_cast<CK_SLOT_ID>(TSRK_PKCS11_NO_SLOT)) << i;
    for (int i = 10; i < TSRK_PKCS11_SLOTS; i++) EXPECT_EQ(ids[i], static_cast<CK_SLOT_ID>(TSRK_PKCS11_NO_SLOT)) << i;
    closePKCS11Library(lib, 0);

    // A slot number the driver does not have: 59, and the driver is closed.
    for (int bad : {10, 19, 1000, -1}) {
        SCOPED_TRACE(bad);
        // Preset to a non-null value again, so that each failure must clear it.
        lib = &lib;
        EXPECT_EQ(loadAndTestDriver(module_.c_str(), &lib, ids, TSRK_PKCS11_SLOTS, bad), ERR_PKCS_WRONG_SLOT);
        EXPECT_EQ(lib, nullptr);
        EXPECT_FALSE(driverLoaded());
    }
    // A table too small for the driver's slots holds what fits.
    CK_SLOT_ID two[2];
    // Slot 1 fits in the two-entry table, so the load succeeds.
    EXPECT_EQ(loadAndTestDriver(module_.c_str(), &lib, two, 2, 1), 0);
    closePKCS11Library(lib, 0);
    // With no place to return the handle, the call stops with a parameter error.
    EXPECT_EQ(loadAndTestDriver(module_.c_str(), nullptr, ids, TSRK_PKCS11_SLOTS, 0), ERR_NULL_PARAM);
}

// ---------------------------------------------------------------- searches

TEST_F(Card, KeysAndCertificatesAreFoundByTheirId) {
    void* lib = nullptr;
    CK_SLOT_ID ids[TSRK_PKCS11_SLOTS];
    ASSERT_EQ(loadAndTestDriver(module_.c_str(), &lib, ids, TSRK_PKCS11_SLOTS, slot("signer2048")), 0);
    // A logged-in session, so private keys are visible.
    const CK_SESSION_HANDLE h = OpenSession(ids[slot("signer2048")], pin_.c_str());
    ASSERT_NE(h, 0u);
    // A flat table with TSRK_PKCS11_KEYS cells of TSRK_PKCS11_ID_LEN bytes each; idLen and keys
    // are indexed by the same position.
    CK_BYTE idData[TSRK_PKCS11_KEYS * TSRK_PKCS11_ID_LEN] = {0};
    CK_ULONG idLen[TSRK_PKCS11_KEYS] = {0};
    CK_OBJECT_HANDLE keys[TSRK_PKCS11_KEYS] = {0};
    // signer2048's token holds one key, whose ID is the single byte 0x01.
    EXPECT_EQ(LocatePrivateKey(h, idData, idLen, keys), CKR_OK);
    EXPECT_NE(keys[0], 0u);
    EXPECT_EQ(keys[1], 0u);
    EXPECT_EQ(idLen[0], 1u);
    EXPECT_EQ(idData[0], 0x01);

    CK_BYTE cert[TSRK_PKCS11_CERT_BUF];
    CK_ULONG certLen = sizeof(cert);
    int sel = -1;
    // The certificate is found by the key IDs; sel returns the position of the key whose ID
    // matched.
    EXPECT_NE(LocateCertificate(h, cert, &certLen, idData, idLen, &sel), 0u);
    EXPECT_EQ(sel, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cert), certLen), pkiFile("signer2048.der"));

    // A buffer too small for the certificate is not written past: nothing
    // is read and error 56 is recorded.
    clearErrors();
    // 300 bytes filled with 0xA5 but declared as 100: the call must write nothing past byte 100
    // and must set the length to 0.
    std::vector<CK_BYTE> small(300, 0xA5);
    CK_ULONG smallLen = 100;
    LocateCertificate(h, small.data(), &smallLen, nullptr, nullptr, nullptr);
    EXPECT_EQ(smallLen, 0u);
    EXPECT_TRUE(std::all_of(small.begin() + 100, small.end(), [](CK_BYTE b) { return b == 0xA5; }));
    EXPECT_EQ(getLastError(), ERR_CERT_LENGTH);
    closePKCS11Library(lib, h);

    // Without logging in the private key stays hidden; the certificate does not.
    ASSERT_EQ(loadAndTestDriver(module_.c_str(), &lib, ids, TSRK_PKCS11_SLOTS, slot("signer2048")), 0);
    // A session without a PIN.
    const CK_SESSION_HANDLE pub = OpenSession(ids[slot("signer2048")], nullptr);
    ASSERT_NE(pub, 0u);
    CK_OBJECT_HANDLE none[TSRK_PKCS11_KEYS] = {0};
    CK_ULONG noLen[TSRK_PKCS11_KEYS] = {0};
    EXPECT_EQ(LocatePrivateKey(pub, idData, noLen, none), CKR_OK);
    EXPECT_EQ(none[0], 0u);
    certLen = sizeof(cert);
    // Without an ID table, the certificate is still found.
    LocateCertificate(pub, cert, &certLen, nullptr, nullptr, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cert), certLen), pkiFile("signer2048.der"));
    // n goes in as the array size and comes back as the number of certificates decoded; the caller
    // frees each one.
    X509* certs[4] = {nullptr};
    int n = 4;
    EXPECT_EQ(tsrkLocateCertificates(ids[slot("twokeys")], certs, &n), 0) << errorsText();
    EXPECT_EQ(n, 2);
    for (int i = 0; i < n; i++) X509_free(certs[i]);
    // As many as the array holds, and nothing past it.
    X509* one[2] = {nullptr, reinterpret_cast<X509*>(&n)};
    n = 1;
    EXPECT_EQ(tsrkLocateCertificates(ids[slot("twokeys")], one, &n), 0) << errorsText();
    EXPECT_EQ(n, 1);
    EXPECT_EQ(one[1], reinterpret_cast<X509*>(&n));
    X509_free(one[0]);
    n = 4;
    // An empty token gives success with n set to 0.
    EXPECT_EQ(tsrkLocateCertificates(ids[slot("empty")], certs, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(tsrkLocateCertificates(ids[slot("empty")], nullptr, &n), ERR_NULL_PARAM);
    closePKCS11Library(lib, pub);
    n = 4;
    // This search uses the driver that is already loaded, so after closing it fails and reports 0
    // certificates.
    EXPECT_EQ(tsrkLocateCertificates(ids[slot("twokeys")], certs, &n), ERR_PKCS_LIB_LOAD);
    EXPECT_EQ(n, 0);
}

TEST_F(Card, AKeyIdLongerThanItsCellIsNeverCopiedPastIt) {
    void* lib = nullptr;
    CK_SLOT_ID ids[TSRK_PKCS11_SLOTS];
    ASSERT_EQ(loadAndTestDriver(module_.c_str(), &lib, ids, TSRK_PKCS11_SLOTS, slot("longid")), 0);
    const CK_SESSION_HANDLE h = OpenSession(ids[slot("longid")], pin_.c_str());
    ASSERT_NE(h, 0u);
    // The table, then guard bytes that must stay as they are.
    std::vector<CK_BYTE> idData(TSRK_PKCS11_KEYS * TSRK_PKCS11_ID_LEN + 64, 0);
    // Guard bytes of 0x5A after the table, which must stay as they are.
    std::fill(idData.begin() + TSRK_PKCS11_KEYS * TSRK_PKCS11_ID_LEN, idData.end(), 0x5A);
    CK_ULONG idLen[TSRK_PKCS11_KEYS] = {0};
    CK_OBJECT_HANDLE keys[TSRK_PKCS11_KEYS] = {0};
    clearErrors();
    EXPECT_EQ(LocatePrivateKey(h, idData.data(), idLen, keys), CKR_OK);
    EXPECT_NE(keys[0], 0u);
    EXPECT_EQ(idLen[0], 0u);  // refused, not cut
    // The first cell stays all zero, so no part of the long ID was copied.
    EXPECT_TRUE(std::all_of(idData.begin(), idData.begin() + TSRK_PKCS11_ID_LEN, [](CK_BYTE b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(idData.begin() + TSRK_PKCS11_KEYS * TSRK_PKCS11_ID_LEN, idData.end(),
                            [](CK_BYTE b) { return b == 0x5A; }));
    // The search still returns CKR_OK, but the refusal is recorded in the thread's errors.
    EXPECT_EQ(getLastError(), ERR_PKCS_PK);
    closePKCS11Library(lib, h);

    // The card operations read the ID at its full length: the card signs.
    DocPtr doc = newContainer("1.3");
    SignatureInfo* sig = newSignature(doc.get());
    ASSERT_EQ(calculateSignatureWithNatID(doc.get(), sig, slot("longid"), pin_.c_str()), 0) << errorsText();
    // The longid token holds signer2048's certificate, and the signature carries it.
    EXPECT_EQ(derOf(tsrkSigInfo_GetSignersCert(sig)), pkiFile("signer2048.der"));
}

TEST_F(Card, CertificateListingGoesToTheDebugLog) {
    const std::string log = dir_.file("debug.log");
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "DEBUG_FILE", log.c_str()), 0);
    void* lib = nullptr;
    CK_SLOT_ID ids[TSRK_PKCS11_SLOTS];
    ASSERT_EQ(loadAndTestDriver(module_.c_str(), &lib, ids, TSRK_PKCS11_SLOTS, 0), 0);
    CK_SLOT_ID found = 0;
    char label[64] = {0};
    // Searches every slot; the call returns 0 but reports TSRK_PKCS11_NO_SLOT, and the listing is
    // still written to the debug log.
    EXPECT_EQ(tsrkLocateSlotWithSignatureCert(lib, ids, &found, label, sizeof(label)), 0);
    EXPECT_EQ(found, static_cast<CK_SLOT_ID>(TSRK_PKCS11_NO_SLOT));
    // A null result pointer or a null driver handle is a parameter error.
    EXPECT_EQ(tsrkLocateSlotWithSignatureCert(lib, ids, nullptr, label, sizeof(label)), ERR_NULL_PARAM);
    EXPECT_EQ(tsrkLocateSlotWithSignatureCert(nullptr, ids, &found, label, sizeof(label)), ERR_NULL_PARAM);
    closePKCS11Library(lib, 0);
    const std::string text = readFile(log);
    // The signers' certificates allow digital signatures and non-repudiation.
    EXPECT_NE(text.find("Key usage digital signature: 1 non-repudiation: 1"), std::string::npos) << text;
}

// ---------------------------------------------------------------- signing

struct SignCase {
    // Container format version, for example "1.3".
    std::string version;
    // Key size of the signer's token, which is also part of its label: signer1024, signer2048 or
    // signer4096.
    int bits;
};

// gtest calls this to print a parameter, for example "1.3 2048".
void PrintTo(const SignCase& c, std::ostream* os) { *os << c.version << " " << c.bits; }

// Test names cannot contain dots: "1.3" with 2048 becomes "v13_2048".
std::string signCaseName(const ::testing::TestParamInfo<SignCase>& i) {
    std::string v = i.param.version;
    v.erase(std::remove(v.begin(), v.end(), '.'), v.end());
    return "v" + v + "_" + std::to_string(i.param.bits);
}

class CardSigning : public Card, public ::testing::WithParamInterface<SignCase> {
protected:
    // Without the test PKI, no responder is started and responder_ stays null; the test's first
    // assertion then fails with an empty message.
    static void SetUpTestSuite() {
        if (tsrktest::pkiDir().empty()) return;
        responder_ = new tsrktest::OcspResponder(tsrktest::pkiResponderOptions());
    }
    static void TearDownTestSuite() {
        delete responder_;
        responder_ = nullptr;
    }
    // One responder is shared by every case in the suite and deleted after the last one.
    static tsrktest::OcspResponder* responder_;
};
tsrktest::OcspResponder* CardSigning::responder_ = nullptr;

// The whole life of a card signature: signed on the token, confirmed by the
// responder, written, read back, verified; the value is the one OpenSSL
// makes with the same key over the same DigestInfo.
TEST_P(CardSigning, SignedOnTheTokenConfirmedWrittenReadAndVerified) {
    ASSERT_TRUE(responder_ && responder_->ok()) << (responder_ ? responder_->error() : "");
    tsrktest::OcspChain chain;
    chain.load();
    // For example, 2048 gives "signer2048", which is both the token label and the prefix of the
    // PKI files.
    const std::string signer = "signer" + std::to_string(GetParam().bits);
    DocPtr doc = newContainer(GetParam().version);
    SignatureInfo* sig = newSignature(doc.get());
    // Text that must be escaped: signed as the key-file path signs it.
    ASSERT_EQ(setSignatureProductionPlace(sig, "Rock & Roll <City>", nullptr, "1&2", "XX"), 0);
    ASSERT_EQ(addSignerRole(sig, 0, "Director & <Chair>", -1, 0), 0);
    ASSERT_EQ(calculateSignatureWithNatID(doc.get(), sig, slot(signer), pin_.c_str()), 0) << errorsText();
    EXPECT_FALSE(driverLoaded());
    EXPECT_EQ(derOf(tsrkSigInfo_GetSignersCert(sig)), pkiFile(signer + ".der"));
    const TessarkMemBuf& value = sig->pSigValue->mbufSignatureValue;
    // An RSA value is as long as the key, for example 256 bytes for 2048 bits.
    ASSERT_EQ(value.nLen, GetParam().bits / 8);
    const std::string cardValue(static_cast<const char*>(value.pMem), static_cast<size_t>(value.nLen));
    const std::string tbs = digestInfo(sig);
    ASSERT_EQ(tbs.size(), 35u);
    EXPECT_EQ(cardValue, opensslSign(signer + ".key", tbs)) << "the card signed other bytes than the key file would";

    // The confirmation comes from the suite's responder, reached at its URL, with the chain loaded
    // above.
    ASSERT_EQ(getConfirmation(doc.get(), sig, chain.cas.data(), chain.ocsp.get(), nullptr, nullptr,
                              responder_->url().c_str(), nullptr, nullptr),
              0)
        << errorsText();
    const std::string file = dir_.file("card.tsrk");
    // Written to a file and verified against that file while still in memory.
    ASSERT_EQ(createSignedDoc(doc.get(), nullptr, file.c_str()), 0) << errorsText();
    EXPECT_EQ(verifySigDocCERT(doc.get(), chain.inter.get(), chain.cas.data(), nullptr, chain.ocsp.get(),
                               file.c_str(), 1, nullptr, 0),
              0)
        << errorsText();

    SignedDoc* raw = nullptr;
    // The file is read back and verified again; the card's value must survive unchanged.
    ASSERT_EQ(tsrkSaxReadSignedDocFromFile(&raw, file.c_str(), 0, 1 << 20), 0) << errorsText();
    DocPtr back(raw);
    ASSERT_EQ(back->nSignatures, 1);
    const TessarkMemBuf& backValue = back->pSignatures[0]->pSigValue->mbufSignatureValue;
    EXPECT_EQ(std::string(static_cast<const char*>(backValue.pMem), static_cast<size_t>(backValue.nLen)), cardValue);
    EXPECT_EQ(verifySigDocCERT(back.get(), chain.inter.get(), chain.cas.data(), nullptr, chain.ocsp.get(),
                               file.c_str(), 1, nullptr, 0),
              0)
        << errorsText();
}

// Four versions times three key sizes: 12 cases.
std::vector<SignCase> signCases() {
    std::vector<SignCase> cases;
    for (const char* v : {"1.0", "1.1", "1.2", "1.3"})
        for (int bits : {1024, 2048, 4096}) cases.push_back({v, bits});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryVersionAndKeySize, CardSigning, ::testing::ValuesIn(signCases()), signCaseName);

TEST_F(Card, SlotNumberNIsTheNthToken) {
    // Each token's slot number reaches that token, for reading and signing.
    for (const char* label : {"signer1024", "signer2048", "signer4096"}) {
        SCOPED_TRACE(label);
        X509* cert = nullptr;
        ASSERT_EQ(findUsersCertificate(slot(label), &cert), 0) << errorsText();
        // The owner frees the certificate at the end of each iteration.
        tsrktest::X509Owner owner(cert);
        EXPECT_EQ(derOf(cert), pkiFile(std::string(label) + ".der"));
        DocPtr doc = newContainer("1.3");
        SignatureInfo* sig = newSignature(doc.get());
        ASSERT_EQ(calculateSignatureWithNatID(doc.get(), sig, slot(label), pin_.c_str()), 0) << errorsText();
        EXPECT_EQ(derOf(tsrkSigInfo_GetSignersCert(sig)), pkiFile(std::string(label) + ".der"));
    }
}

TEST_F(Card, TheSigningKeyIsAKeyWithItsOwnCertificate) {
    // Two keys, each with its certificate: the first key the token reports
    // (SoftHSM2 reports them in no fixed order) signs, with its certificate.
    void* lib = nullptr;
    CK_SLOT_ID ids[TSRK_PKCS11_SLOTS];
    // The test loads the driver itself to see which key the token reports first.
    ASSERT_EQ(loadAndTestDriver(module_.c_str(), &lib, ids, TSRK_PKCS11_SLOTS, slot("twokeys")), 0);
    const CK_SESSION_HANDLE h = OpenSession(ids[slot("twokeys")], pin_.c_str());
    ASSERT_NE(h, 0u);
    CK_BYTE idData[TSRK_PKCS11_KEYS * TSRK_PKCS11_ID_LEN] = {0};
    CK_ULONG idLen[TSRK_PKCS11_KEYS] = {0};
    CK_OBJECT_HANDLE keys[TSRK_PKCS11_KEYS] = {0};
    ASSERT_EQ(LocatePrivateKey(h, idData, idLen, keys), CKR_OK);
    // The token holds two keys.
    ASSERT_NE(keys[1], 0u);
    CK_BYTE cert[TSRK_PKCS11_CERT_BUF];
    CK_ULONG certLen = sizeof(cert);
    int sel = -1;
    LocateCertificate(h, cert, &certLen, idData, idLen, &sel);
    EXPECT_EQ(sel, 0);
    const std::string first(reinterpret_cast<char*>(cert), certLen);
    // Its ID is key position 0's.
    EXPECT_EQ(idData[0], first == pkiFile("signer1024.der") ? 0x11 : 0x22);
    closePKCS11Library(lib, h);

    DocPtr doc = newContainer("1.3");
    SignatureInfo* sig = newSignature(doc.get());
    ASSERT_EQ(calculateSignatureWithNatID(doc.get(), sig, slot("twokeys"), pin_.c_str()), 0) << errorsText();
    const std::string signer = derOf(tsrkSigInfo_GetSignersCert(sig));
    ASSERT_TRUE(signer == pkiFile("signer1024.der") || signer == pkiFile("signer2048.der"));
    // The key file is chosen from the certificate the signature holds, so the OpenSSL comparison
    // also shows that the key and the certificate belong together.
    const std::string key = signer == pkiFile("signer1024.der") ? "signer1024.key" : "signer2048.key";
    EXPECT_EQ(std::string(static_cast<const char*>(sig->pSigValue->mbufSignatureValue.pMem),
                          static_cast<size_t>(sig->pSigValue->mbufSignatureValue.nLen)),
              opensslSign(key, digestInfo(sig)));

    // A key without a certificate is passed over, whatever its position.
    DocPtr doc2 = newContainer("1.3");
    SignatureInfo* sig2 = newSignature(doc2.get());
    // The keynocert token signs with signer2048's key and certificate.
    ASSERT_EQ(calculateSignatureWithNatID(doc2.get(), sig2, slot("keynocert"), pin_.c_str()), 0) << errorsText();
    EXPECT_EQ(derOf(tsrkSigInfo_GetSignersCert(sig2)), pkiFile("signer2048.der"));
    EXPECT_EQ(std::string(static_cast<const char*>(sig2->pSigValue->mbufSignatureValue.pMem),
                          static_cast<size_t>(sig2->pSigValue->mbufSignatureValue.nLen)),
              opensslSign("signer2048.key", digestInfo(sig2)));
}

// ---------------------------------------------------------------- failures

TEST_F(Card, AWrongPinHasItsOwnCodeIsTriedOnceAndNeverLogged) {
    // Debug output at level 8 goes to a file, so the PIN checks and the count of logins below can
    // read it.
    const std::string log = dir_.file("debug.log");
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "DEBUG_FILE", log.c_str()), 0);
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "DEBUG_LEVEL", "8"), 0);
    const std::string wrong = "wrong-pin-24680";
    DocPtr doc = newContainer("1.3");
    SignatureInfo* sig = newSignature(doc.get());
    clearErrors();
    EXPECT_EQ(calculateSignatureWithNatID(doc.get(), sig, slot("wrongpin"), wrong.c_str()), ERR_PKCS_LOGIN);
    EXPECT_FALSE(driverLoaded());
    // A refused login leaves no signature value.
    EXPECT_TRUE(!sig->pSigValue || sig->pSigValue->mbufSignatureValue.nLen == 0);
    ErrorInfo* e = getErrorInfo();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, ERR_PKCS_LOGIN);
    // The error record carries the driver's PKCS#11 return name as its assertion text.
    EXPECT_STREQ(e->assertion, "CKR_PIN_INCORRECT");
    clearErrors();
    unsigned char plain[256];
    int plainLen = sizeof(plain);
    const unsigned char block[256] = {1};
    // Decryption with the wrong PIN is refused with the same code.
    EXPECT_EQ(decryptWithNatID(slot("wrongpin"), wrong.c_str(), block, sizeof(block), plain, &plainLen),
              ERR_PKCS_LOGIN);
    EXPECT_FALSE(driverLoaded());
    // The token counts every refused PIN: the right one still works.
    ASSERT_EQ(calculateSignatureWithNatID(doc.get(), sig, slot("wrongpin"), pin_.c_str()), 0) << errorsText();
    const std::string text = readFile(log);
    // The log must not be empty, otherwise the absence checks below would prove nothing.
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(wrong), std::string::npos);
    EXPECT_EQ(text.find(pin_), std::string::npos);
    // The login is tried once per operation.
    size_t logins = 0;
    // Each "Login: " line counts as one login: two refused operations and one accepted one give 3.
    for (size_t at = text.find("Login: "); at != std::string::npos; at = text.find("Login: ", at + 1)) ++logins;
    EXPECT_EQ(logins, 3u);
}

TEST_F(Card, FailuresGiveTheirCodesAndLeaveNoDriverLoaded) {
    DocPtr doc = newContainer("1.3");
    SignatureInfo* sig = newSignature(doc.get());
    // cert is preset to its own address, so the test shows that every certificate failure sets it
    // to null.
    X509* cert = reinterpret_cast<X509*>(&cert);
    unsigned char plain[512];
    int plainLen = sizeof(plain);
    const unsigned char block[256] = {1};
    struct Failure {
        const char* what;
        int got;
        int want;
    };
    // Each call runs as the array is built, in order, before the loop checks the codes.
    const Failure failures[] = {
        {"sign on an empty token", calculateSignatureWithNatID(doc.get(), sig, slot("empty"), pin_.c_str()),
         ERR_PKCS_CERT_LOC},
        {"certificate of an empty token", findUsersCertificate(slot("empty"), &cert), ERR_PKCS_CERT_LOC},
        {"decrypt on an empty token",
         decryptWithNatID(slot("empty"), pin_.c_str(), block, sizeof(block), plain, &plainLen), ERR_DECRYPT},
        {"sign on the uninitialised token", calculateSignatureWithNatID(doc.get(), sig, slot(""), pin_.c_str()),
         ERR_NO_CARD},
        {"certificate of the uninitialised token", findUsersCertificate(slot(""), &cert), ERR_NO_CARD},
        {"decrypt on the uninitialised token",
         decryptWithNatID(slot(""), pin_.c_str(), block, sizeof(block), plain, &plainLen), ERR_NO_CARD},
        {"sign on a slot beyond the tokens", calculateSignatureWithNatID(doc.get(), sig, 10, pin_.c_str()),
         ERR_PKCS_WRONG_SLOT},
        {"certificate of a negative slot", findUsersCertificate(-1, &cert), ERR_PKCS_WRONG_SLOT},
        {"sign without a container", calculateSignatureWithNatID(nullptr, sig, 0, pin_.c_str()), ERR_NULL_PARAM},
        {"sign without a signature", calculateSignatureWithNatID(doc.get(), nullptr, 0, pin_.c_str()),
         ERR_NULL_PARAM},
        {"decrypt without a length", decryptWithNatID(0, pin_.c_str(), block, sizeof(block), plain, nullptr),
         ERR_NULL_PARAM},
    };
    for (const Failure& f : failures) {
        EXPECT_EQ(f.got, f.want) << f.what;
    }
    // After the last certificate failure, cert is null.
    EXPECT_EQ(cert, nullptr);
    EXPECT_TRUE(!sig->pSigValue || sig->pSigValue->mbufSignatureValue.nLen == 0);
    EXPECT_FALSE(driverLoaded());

    // No driver configured, or one that cannot be loaded.
    ASSERT_EQ(ConfigItem_delete("TESSARK_DRIVER_1_FILE"), 0);
    EXPECT_EQ(calculateSignatureWithNatID(doc.get(), sig, 0, pin_.c_str()), ERR_PKCS_LIB_LOAD);
    // Driver 2 made the default takes over, and the card is read again.
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "TESSARK_DRIVER_2_FILE", module_.c_str()), 0);
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "TESSARK_DEFAULT_DRIVER", "2"), 0);
    EXPECT_EQ(findUsersCertificate(slot("signer1024"), &cert), 0) << errorsText();
    X509_free(cert);
    // A default driver path that does not exist makes loading fail.
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "TESSARK_DRIVER_2_FILE", "/nonexistent.so"), 0);
    EXPECT_EQ(findUsersCertificate(0, &cert), ERR_PKCS_LIB_LOAD);
}

// ---------------------------------------------------------------- decryption

TEST_F(Card, DecryptsWhatOpensslEncryptedForTheCertificate) {
    std::string transport;
    // Sixteen bytes: 0xA0 up to 0xAF.
    for (int i = 0; i < 16; i++) transport += static_cast<char>(0xA0 + i);
    for (const char* label : {"signer1024", "signer2048", "signer4096"}) {
        SCOPED_TRACE(label);
        const std::string in = dir_.file("key.bin"), out = dir_.file("key.enc");
        writeFile(in, transport);
        // openssl wraps the bytes with the certificate's public key using PKCS#1 v1.5 padding; the
        // card must unwrap them to the same 16 bytes.
        tsrktest::CommandResult r =
            runCommand("openssl pkeyutl -encrypt -certin -inkey " + shellQuote(pkiPath(std::string(label) + ".pem")) +
                       " -pkeyopt rsa_padding_mode:pkcs1 -in " + shellQuote(in) + " -out " + shellQuote(out));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string enc = readFile(out);
        unsigned char plain[512];
        // plainLen goes in as the buffer size and comes back as the number of decrypted bytes.
        int plainLen = sizeof(plain);
        ASSERT_EQ(decryptWithNatID(slot(label), pin_.c_str(), reinterpret_cast<const unsigned char*>(enc.data()),
                                   static_cast<int>(enc.size()), plain, &plainLen),
                  0)
            << errorsText();
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), static_cast<size_t>(plainLen)), transport);
        EXPECT_FALSE(driverLoaded());

        // A buffer too small: 119, the driver's code in the record, and no
        // byte written past the buffer.
        std::vector<unsigned char> small(64, 0xA5);
        int smallLen = 8;
        clearErrors();
        EXPECT_EQ(decryptWithNatID(slot(label), pin_.c_str(), reinterpret_cast<const unsigned char*>(enc.data()),
                                   static_cast<int>(enc.size()), small.data(), &smallLen),
                  ERR_DECRYPT);
        ErrorInfo* e = getErrorInfo();
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->assertion, "CKR_BUFFER_TOO_SMALL");
        EXPECT_TRUE(std::all_of(small.begin() + 8, small.end(), [](unsigned char b) { return b == 0xA5; }));
        clearErrors();
        // A block made for another key does not decrypt.
        std::string garbled = enc;
        // Flipping one byte in the middle breaks the padding check on the card.
        garbled[garbled.size() / 2] ^= 0x55;
        plainLen = sizeof(plain);
        EXPECT_EQ(decryptWithNatID(slot(label), pin_.c_str(), reinterpret_cast<const unsigned char*>(garbled.data()),
                                   static_cast<int>(garbled.size()), plain, &plainLen),
                  ERR_DECRYPT);
    }
}

TEST_F(Card, CardOperationsFromSeveralThreadsTakeTurns) {
    std::mutex mutex;
    std::vector<std::string> failures;
    // Both threads report through this lambda, so the mutex guards the shared list.
    auto failed = [&](const std::string& what, int err) {
        std::lock_guard<std::mutex> g(mutex);
        failures.push_back(what + ": " + std::to_string(err));
    };
    // Four rounds of reading the certificate and signing. The file is named after the label, so
    // the two threads never write the same file.
    auto work = [&](const std::string& label) {
        for (int i = 0; i < 4; i++) {
            X509* cert = nullptr;
            int err = findUsersCertificate(slot(label), &cert);
            if (err != 0 || !cert) failed(label + " certificate", err);
            X509_free(cert);
            DocPtr doc = newContainer("1.3", label + ".txt");
            SignatureInfo* sig = nullptr;
            err = SignatureInfo_new(&sig, doc.get(), nullptr);
            if (!err) err = addAllDocInfos(doc.get(), sig);
            if (!err) err = calculateSignatureWithNatID(doc.get(), sig, slot(label), pin_.c_str());
            if (err) failed(label + " signature", err);
        }
    };
    // Two threads on two different tokens; any failed call is reported as its label and code.
    std::thread a(work, "signer1024"), b(work, "signer2048");
    a.join();
    b.join();
    // The collected failures are printed when the list is not empty.
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
