// Decrypting documents with a real SoftHSM2 token: finding the card's key
// among the recipients' keys by its certificate, unwrapping the transport key
// on the card and deciphering the payload to the exact original bytes; and
// the failures a user meets (no key for the card, a wrong PIN, a transport
// key of the wrong length, a card that cannot be read).
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "EncTestSupport.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "TestTokens.h"

namespace {

using namespace tsrktest;

// Reads error records with getErrorInfo until it returns null, writing each code and its assertion
// text (empty when the assertion is null), then clears the records. A failed expectation therefore
// shows every recorded error, and the next step starts with none.
std::string errorsText() {
    std::string out;
    while (ErrorInfo* e = getErrorInfo())
        out += std::to_string(e->code) + " " + (e->assertion ? e->assertion : "") + "; ";
    clearErrors();
    return out;
}

// The tests read a CKR_OK from getDriverInfo as "a driver is still loaded"; after every card
// operation they expect false, because each operation must unload its driver.
bool driverLoaded() {
    CK_INFO info;
    return getDriverInfo(&info) == CKR_OK;
}

// The bytes depend only on the seed, since the low byte of each mt19937 draw is used, so a failing
// case repeats exactly. For example, n = 0 gives an empty string.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// Returns an empty owner when the file cannot be opened or holds no readable PEM certificate. Only
// the first certificate in the file is read.
X509Owner certFromFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return X509Owner();
    X509Owner c(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return c;
}

// d2i_X509 moves p forward, but p is a copy, so der is untouched. Bytes that are not a DER
// certificate give an empty owner.
X509Owner certFromBase64(const std::string& text) {
    const std::string der = base64Decode(text);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Owner(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// A recipient: a certificate file and the name the key records.
struct Recipient {
    // Passed as the key's recipient text; tencEncryptedKey_GetRecipient returns it after
    // read-back, which is how the tests tell the keys apart.
    std::string name;
    // Path of a PEM certificate; its public key wraps the transport key for this recipient.
    std::string certPath;
};

// Each test gets its own configuration. Driver 1 is the SoftHSM2 module and the key slot is
// signer2048's token; useCard moves that slot to another token before a find or decrypt call.
class CardEnc : public ::testing::Test {
protected:
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        TSRK_REQUIRE_TEST_TOKENS();
        // The sandbox is created before any configuration item is written, and it is dropped only
        // in TearDown, after the driver check.
        sandbox_.reset(new ConfigSandbox());
        pin_ = tokenPin();
        ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "TESSARK_DRIVER_1_FILE", tokenModule().c_str()), 0);
        slots_ = tokenSlots();
        // Every label the tests use must be in the map, including "" for the uninitialised token.
        // Without this check a missing token would show up later as an exception from slots_.at
        // rather than a clear failure.
        for (const char* label : {"signer2048", "wrongpin", "empty", ""})
            ASSERT_TRUE(slots_.count(label)) << "token " << label << " missing";
        // Tests that never call useCard decrypt with signer2048's token. The errors are cleared
        // last, so setup leaves no records behind.
        useCard("signer2048");
        clearErrors();
    }
    void TearDown() override {
        // Checked before the sandbox is dropped: any test that leaves a driver loaded fails here,
        // even if all its own checks passed.
        EXPECT_FALSE(driverLoaded()) << "a driver was left loaded";
        sandbox_.reset();
    }

    // The find and decrypt calls take the card from this configured slot, so switching tokens only
    // needs this item. slots_.at throws for a label that is not a token.
    void useCard(const std::string& label) {
        ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "TESSARK_AUTH_KEY_SLOT",
                                                   std::to_string(slots_.at(label)).c_str()),
                  0);
    }

    // A self-signed certificate with the serial number of signer2048 (2048)
    // and the same subject: another issuer's certificate, for another key.
    Recipient sameSerialOtherIssuer() {
        // Both files go in the test's temporary directory; openssl writes them, and only the
        // certificate is used afterwards.
        const std::string key = dir_.file("impostor.key"), cert = dir_.file("impostor.pem");
        // Prints the subject in RFC 2253 form, for example "subject=CN=Signer,O=Test" followed by
        // a newline.
        CommandResult subj = runCommand("openssl x509 -noout -subject -nameopt RFC2253 -in " +
                                        shellQuote(pkiPath("signer2048.pem")));
        EXPECT_EQ(subj.status, 0) << subj.err;
        // Keeps the text after the first '=', which drops the "subject=" prefix; the trailing
        // newline and spaces are then trimmed. Example: "subject=CN=Signer,O=Test\n" becomes
        // "CN=Signer,O=Test".
        std::string dn = subj.out.substr(subj.out.find('=') + 1);
        while (!dn.empty() && (dn.back() == '\n' || dn.back() == ' ')) dn.pop_back();
        // RFC 2253 order is reversed and comma-separated; -subj wants /A=B/C=D
        // from the most significant part.
        std::vector<std::string> parts;
        size_t start = 0;
        // Splits at commas that are not preceded by a backslash, so escaped commas stay inside
        // their part. The loop runs up to i == dn.size() so the last part is flushed. Example:
        // "CN=Signer,O=Test" gives {"CN=Signer", "O=Test"}, and reversing gives
        // "/O=Test/CN=Signer".
        for (size_t i = 0; i <= dn.size(); ++i)
            if (i == dn.size() || (dn[i] == ',' && (i == 0 || dn[i - 1] != '\\'))) {
                parts.push_back(dn.substr(start, i - start));
                start = i + 1;
            }
        std::string slashed;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) slashed += "/" + *it;
        // The certificate is self-signed with its own 1024-bit key and an explicit serial of 2048.
        // Stderr is merged into r.out so openssl's messages appear if the command fails.
        CommandResult r = runCommand("openssl req -x509 -newkey rsa:1024 -nodes -days 30 -set_serial 2048 -keyout " +
                                     shellQuote(key) + " -out " + shellQuote(cert) + " -subj " + shellQuote(slashed) +
                                     " 2>&1");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return {"impostor", cert};
    }

    // A document encrypted in memory for the recipients, written, and read
    // back as a reader builds it: the payload, the properties and every
    // recipient's key with its certificate and its encrypted transport key.
    EncDataPtr encryptAndReadBack(const std::string& payload, int compress, const std::vector<Recipient>& to) {
        TEncEncryptedData* raw = nullptr;
        // The MIME type set here is checked again after decryption, to show it survives the round
        // trip.
        EXPECT_EQ(tencEncryptedData_new(&raw, TENC_XMLNS_XMLENC, TENC_ENC_METHOD_AES128, nullptr, nullptr,
                                        "application/octet-stream"),
                  ERR_OK);
        EncDataPtr d(raw);
        // If creation fails, the empty pointer is returned; callers stop on ASSERT_TRUE(d).
        if (!d) return d;
        EXPECT_EQ(tencEncryptedData_SetId_default(d.get()), ERR_OK);
        EXPECT_EQ(tencEncryptedData_SetType_default(d.get()), ERR_OK);
        EXPECT_EQ(tencEncryptedData_AppendData(d.get(), payload.data(), static_cast<long>(payload.size())), ERR_OK);
        // Each recipient gets a key built from its certificate. release() gives up the owner's
        // hold, so the certificate is not freed when cert goes out of scope.
        for (const Recipient& r : to) {
            X509Owner cert = certFromFile(r.certPath);
            EXPECT_TRUE(cert) << r.certPath;
            TEncEncryptedKey* k = nullptr;
            EXPECT_EQ(tencEncryptedKey_new(d.get(), &k, cert.release(), TENC_ENC_METHOD_RSA1_5, nullptr,
                                           r.name.c_str(), nullptr, nullptr),
                      ERR_OK)
                << errorsText();
        }
        // The compression option is the test's parameter; the XML is then copied into a string and
        // the library's buffer freed.
        EXPECT_EQ(tencEncryptedData_encryptData(d.get(), compress), ERR_OK) << errorsText();
        TessarkMemBuf buf = {nullptr, 0};
        EXPECT_EQ(tencGenEncryptedData_toXML(d.get(), &buf), ERR_OK);
        const std::string xml = memBufText(buf);
        tsrkMemBuf_free(&buf);

        // The document is rebuilt from its XML. toEncData fills in the data part, and each key is
        // added by hand with its method, recipient, certificate and wrapped transport key, in the
        // document's order.
        const ParsedEncDoc p = parseEncDoc(xml);
        EncDataPtr back = toEncData(p);
        for (const auto& key : p.keys) {
            TEncEncryptedKey* k = nullptr;
            EXPECT_EQ(tencEncryptedKey_new(back.get(), &k, nullptr, key.method.c_str(), nullptr, key.recipient.c_str(),
                                           nullptr, nullptr),
                      ERR_OK);
            X509Owner cert = certFromBase64(key.certBase64);
            EXPECT_TRUE(cert);
            EXPECT_EQ(tencEncryptedKey_SetCertificate(k, cert.release()), ERR_OK);
            // The wrapped transport key goes straight into the key's buffer, exactly as read from
            // the XML.
            EXPECT_EQ(tsrkMemAssignData(&k->mbufTransportKey, key.wrapped.data(), static_cast<long>(key.wrapped.size())),
                      ERR_OK);
        }
        // The rebuilt document holds no plain transport key, so decryption has to unwrap it on the
        // card.
        EXPECT_EQ(back->nKeyStatus, TENC_KEY_STATUS_NOT_INITIALIZED);
        return back;
    }

    // Held by pointer so TearDown can check the driver before the configuration is dropped.
    std::unique_ptr<ConfigSandbox> sandbox_;
    TempDir dir_;
    std::string pin_;
    // Maps token label to slot number; "" is the uninitialised token.
    std::map<std::string, int> slots_;
};

// ---------------------------------------------------------------- round trips

TEST_F(CardEnc, FindsTheCardsKeyAndDecryptsTheExactBytes) {
    const Recipient card{"card", pkiPath("signer2048.pem")};
    const Recipient other{"other", pkiPath("signer1024.pem")};
    const Recipient impostor = sameSerialOtherIssuer();
    // Sizes 0, 1, 16 and 4097, each tried with every compression option; 12 documents in all.
    for (size_t size : {0u, 1u, 16u, 4097u}) {
        for (int compress : {TENC_COMPRESS_ALWAYS, TENC_COMPRESS_NEVER, TENC_COMPRESS_SMALLER}) {
            SCOPED_TRACE("size " + std::to_string(size) + ", compression option " + std::to_string(compress));
            // Random bytes that end like the fill (a last byte 0x01): the
            // recorded size, not the form of the end, decides the length.
            std::string payload = randomBytes(size, static_cast<unsigned>(size * 7 + compress));
            if (!payload.empty()) payload.back() = '\x01';
            // The card's key comes last: keys for another certificate, and
            // for one with the same serial number from another issuer, are
            // not the card's.
            EncDataPtr d = encryptAndReadBack(payload, compress, {other, impostor, card});
            ASSERT_TRUE(d);
            // Three keys come back in the order they were written, so position 2 is the card's.
            ASSERT_EQ(d->nEncryptedKeys, 3);
            TEncEncryptedKey* key = nullptr;
            ASSERT_EQ(tencEncryptedData_findEncryptedKeyByPKCS11(d.get(), &key), ERR_OK) << errorsText();
            // Finding the third key shows that both earlier ones were skipped: the other
            // certificate, and the impostor with the same serial but another issuer.
            ASSERT_EQ(key, d->arrEncryptedKeys[2]);
            EXPECT_STREQ(tencEncryptedKey_GetRecipient(key), "card");
            ASSERT_EQ(tencEncryptedData_decrypt(d.get(), key, pin_.c_str()), ERR_OK) << errorsText();
            EXPECT_EQ(d->nDataStatus, TENC_DATA_STATUS_UNENCRYPTED_AND_NOT_COMPRESSED);
            EXPECT_EQ(d->nKeyStatus, TENC_KEY_STATUS_INITIALIZED);
            // After decryption the document holds the unwrapped transport key at its fixed length.
            EXPECT_EQ(d->mbufTransportKey.nLen, TENC_TRANSPORT_KEY_LEN);
            EXPECT_EQ(memBufText(d->mbufEncryptedData), payload);
            EXPECT_STREQ(tencEncryptedData_GetMimeType(d.get()), "application/octet-stream");
            EXPECT_FALSE(driverLoaded());
        }
    }
}

// ---------------------------------------------------------------- failures

TEST_F(CardEnc, ADocumentWithoutAKeyForTheCardGives125) {
    // None of these three recipients is signer2048, which is the token in the configured slot.
    const Recipient impostor = sameSerialOtherIssuer();
    EncDataPtr d =
        encryptAndReadBack("not for this card", TENC_COMPRESS_NEVER,
                           {{"other", pkiPath("signer1024.pem")}, impostor, {"other2", pkiPath("signer4096.pem")}});
    ASSERT_TRUE(d);
    // A key without a certificate is passed over.
    TEncEncryptedKey* bare = nullptr;
    // Added after read-back, so this fourth key has no certificate at all.
    ASSERT_EQ(tencEncryptedKey_new(d.get(), &bare, nullptr, TENC_ENC_METHOD_RSA1_5, nullptr, "bare", nullptr, nullptr),
              ERR_OK);
    // The result is preset to a real key, so the test also checks that a failed search sets it to
    // null.
    TEncEncryptedKey* key = d->arrEncryptedKeys[0];
    clearErrors();
    EXPECT_EQ(tencEncryptedData_findEncryptedKeyByPKCS11(d.get(), &key), ERR_NO_TRANSPORT_KEY_FOR_CARD);
    EXPECT_EQ(key, nullptr);
    ErrorInfo* e = getErrorInfo();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, ERR_NO_TRANSPORT_KEY_FOR_CARD);
    EXPECT_STREQ(getErrorString(ERR_NO_TRANSPORT_KEY_FOR_CARD), "No transport key for this smartcard!");
    clearErrors();
    EXPECT_FALSE(driverLoaded());
}

TEST_F(CardEnc, AWrongPinGivesTheCardsErrorAndLeavesTheDocumentAsItWas) {
    // Switches the key slot to this token; the document below is encrypted for signer1024 to match
    // it.
    useCard("wrongpin");  // a token with signer1024's key
    const std::string log = dir_.file("debug.log");
    // Debug output at level 8 goes to a file, so the test can check afterwards that no PIN was
    // written to it.
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "DEBUG_FILE", log.c_str()), 0);
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "DEBUG_LEVEL", "8"), 0);
    const std::string payload = randomBytes(100, 5);
    EncDataPtr d = encryptAndReadBack(payload, TENC_COMPRESS_NEVER, {{"card", pkiPath("signer1024.pem")}});
    ASSERT_TRUE(d);
    TEncEncryptedKey* key = nullptr;
    ASSERT_EQ(tencEncryptedData_findEncryptedKeyByPKCS11(d.get(), &key), ERR_OK) << errorsText();
    // The ciphertext is kept to show that the refused decryption changes nothing.
    const std::string cipher = memBufText(d->mbufEncryptedData);
    const std::string wrong = "wrong-pin-13579";
    clearErrors();
    EXPECT_EQ(tencEncryptedData_decrypt(d.get(), key, wrong.c_str()), ERR_PKCS_LOGIN);
    ErrorInfo* e = getErrorInfo();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, ERR_PKCS_LOGIN);
    clearErrors();
    EXPECT_EQ(d->nKeyStatus, TENC_KEY_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(d->nDataStatus, TENC_DATA_STATUS_ENCRYPTED_AND_NOT_COMPRESSED);
    EXPECT_EQ(memBufText(d->mbufEncryptedData), cipher);
    EXPECT_FALSE(driverLoaded());
    // The refusal is counted on the token; the right PIN still works.
    ASSERT_EQ(tencEncryptedData_decrypt(d.get(), key, pin_.c_str()), ERR_OK) << errorsText();
    EXPECT_EQ(memBufText(d->mbufEncryptedData), payload);
    // The log must not be empty, so the absence of both PINs is a real check and not the result of
    // missing output.
    const std::string text = readFile(log);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(wrong), std::string::npos);
    EXPECT_EQ(text.find(pin_), std::string::npos);
}

TEST_F(CardEnc, ATransportKeyThatIsNot16BytesIsRefused) {
    const std::string payload = randomBytes(40, 9);
    // signer2048's certificate wraps the odd-length keys, so the card can still unwrap them and
    // only the length check refuses them.
    X509Owner cert = pkiCert("signer2048.pem");
    // Lengths on both sides of 16 and common AES sizes; each one gets a fresh document, so earlier
    // attempts cannot affect it.
    for (size_t len : {1u, 15u, 17u, 24u, 32u}) {
        SCOPED_TRACE("transport key of " + std::to_string(len) + " bytes");
        EncDataPtr d = encryptAndReadBack(payload, TENC_COMPRESS_NEVER, {{"card", pkiPath("signer2048.pem")}});
        ASSERT_TRUE(d);
        TEncEncryptedKey* key = nullptr;
        ASSERT_EQ(tencEncryptedData_findEncryptedKeyByPKCS11(d.get(), &key), ERR_OK) << errorsText();
        const std::string odd = randomBytes(len, static_cast<unsigned>(len));
        // wrappedLen goes in as the buffer size and comes back as the wrapped length.
        unsigned char wrapped[512];
        int wrappedLen = sizeof(wrapped);
        ASSERT_EQ(tencEncryptWithCert(cert.get(), reinterpret_cast<const unsigned char*>(odd.data()),
                                      static_cast<int>(odd.size()), wrapped, &wrappedLen),
                  ERR_OK);
        // Replaces the wrapped transport key read from the document with the odd-length one.
        ASSERT_EQ(tsrkMemAssignData(&key->mbufTransportKey, wrapped, wrappedLen), ERR_OK);
        const std::string cipher = memBufText(d->mbufEncryptedData);
        clearErrors();
        EXPECT_EQ(tencEncryptedData_decrypt(d.get(), key, pin_.c_str()), ERR_DECRYPT_DATA);
        EXPECT_EQ(d->nKeyStatus, TENC_KEY_STATUS_NOT_INITIALIZED);
        EXPECT_EQ(d->nDataStatus, TENC_DATA_STATUS_ENCRYPTED_AND_NOT_COMPRESSED);
        EXPECT_EQ(memBufText(d->mbufEncryptedData), cipher);
        clearErrors();
    }
}

TEST_F(CardEnc, CardAndArgumentErrorsArePassedOnUnchanged) {
    EncDataPtr d = encryptAndReadBack("some bytes", TENC_COMPRESS_NEVER, {{"card", pkiPath("signer2048.pem")}});
    ASSERT_TRUE(d);
    // The document's only key; found is preset to it, so a failed search must visibly change it.
    TEncEncryptedKey* key = d->arrEncryptedKeys[0];
    TEncEncryptedKey* found = key;
    // Every call takes the same arguments, and each row ignores the ones it does not use, so one
    // loop can run them all.
    struct Failure {
        const char* what;
        const char* card;  // the token in the configured slot
        int (*call)(TEncEncryptedData*, TEncEncryptedKey*, TEncEncryptedKey**, const char*);
        int want;
    };
    const Failure failures[] = {
        {"find on an empty token", "empty",
         [](TEncEncryptedData* doc, TEncEncryptedKey*, TEncEncryptedKey** out, const char*) {
             return tencEncryptedData_findEncryptedKeyByPKCS11(doc, out);
         },
         ERR_PKCS_CERT_LOC},
        {"find on the uninitialised token", "",
         [](TEncEncryptedData* doc, TEncEncryptedKey*, TEncEncryptedKey** out, const char*) {
             return tencEncryptedData_findEncryptedKeyByPKCS11(doc, out);
         },
         ERR_NO_CARD},
        {"decrypt on an empty token", "empty",
         [](TEncEncryptedData* doc, TEncEncryptedKey* k, TEncEncryptedKey**, const char* pin) {
             return tencEncryptedData_decrypt(doc, k, pin);
         },
         ERR_DECRYPT},
        {"decrypt on the uninitialised token", "",
         [](TEncEncryptedData* doc, TEncEncryptedKey* k, TEncEncryptedKey**, const char* pin) {
             return tencEncryptedData_decrypt(doc, k, pin);
         },
         ERR_NO_CARD},
        {"find without a document", "signer2048",
         [](TEncEncryptedData*, TEncEncryptedKey*, TEncEncryptedKey** out, const char*) {
             return tencEncryptedData_findEncryptedKeyByPKCS11(nullptr, out);
         },
         ERR_NULL_PARAM},
        {"find without a result", "signer2048",
         [](TEncEncryptedData* doc, TEncEncryptedKey*, TEncEncryptedKey**, const char*) {
             return tencEncryptedData_findEncryptedKeyByPKCS11(doc, nullptr);
         },
         ERR_NULL_PARAM},
        {"decrypt without a key", "signer2048",
         [](TEncEncryptedData* doc, TEncEncryptedKey*, TEncEncryptedKey**, const char* pin) {
             return tencEncryptedData_decrypt(doc, nullptr, pin);
         },
         ERR_NULL_PARAM},
        {"decrypt without a PIN", "signer2048",
         [](TEncEncryptedData* doc, TEncEncryptedKey* k, TEncEncryptedKey**, const char*) {
             return tencEncryptedData_decrypt(doc, k, nullptr);
         },
         ERR_NULL_PARAM},
    };
    const std::string cipher = memBufText(d->mbufEncryptedData);
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        // Each row sets its own token. found and the error records are reset so that nothing is
        // carried over from the previous row.
        useCard(f.card);
        found = key;
        clearErrors();
        EXPECT_EQ(f.call(d.get(), key, &found, pin_.c_str()), f.want);
        ErrorInfo* e = getErrorInfo();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, f.want);
        clearErrors();
        // No failure may change the encrypted bytes, so the document stays decryptable for the
        // last step.
        EXPECT_EQ(memBufText(d->mbufEncryptedData), cipher);
        EXPECT_FALSE(driverLoaded());
    }

    // A document that is not encrypted: 118, and the card is not asked.
    useCard("signer2048");
    // The first decryption, with the right card, must succeed; the second call then finds the data
    // already decrypted and refuses.
    ASSERT_EQ(tencEncryptedData_decrypt(d.get(), key, pin_.c_str()), ERR_OK) << errorsText();
    EXPECT_EQ(tencEncryptedData_decrypt(d.get(), key, pin_.c_str()), ERR_ENC_DATA_STATUS);
    EXPECT_EQ(memBufText(d->mbufEncryptedData), "some bytes");
    clearErrors();
}

}  // namespace

// ---------------------------------------------------------------- streaming decryption


// Files encrypted by the streaming writer for another recipient and the
// card come back byte for byte, through streaming decryption and through the
// in-memory reader with the card, whatever their size and however they end.
TEST_F(CardEnc, BothReadersGiveBackEverySizeWithTheCard) {
    std::vector<std::string> plains;
    // Sizes at and around 16 and 4096, plus 10001 and 1 MiB; the seed is size + 1.
    for (size_t size : {0u, 1u, 15u, 16u, 17u, 100u, 4095u, 4096u, 4097u, 8192u, 10000u, 10001u, 1u << 20})
        plains.push_back(randomBytes(size, static_cast<unsigned>(size + 1)));
    // Each of these plaintexts totals 4096 bytes: 4095 random bytes plus 0x01, 4080 plus sixteen
    // 0x10 bytes, and 4080 plus fifteen zero bytes plus 0x10.
    for (const std::string& end : {std::string("\x01", 1), std::string(16, '\x10'), std::string(15, '\0') + "\x10"})
        plains.push_back(randomBytes(4096 - end.size(), 3) + end);
    // The same three files are overwritten for every plaintext.
    const std::string in = dir_.file("plain.bin"), doc = dir_.file("doc.xml"), out = dir_.file("out.bin");
    for (const std::string& plain : plains) {
        SCOPED_TRACE("size " + std::to_string(plain.size()));
        writeFile(in, plain);
        TEncEncryptedData* raw = nullptr;
        ASSERT_EQ(tencEncryptedData_new(&raw, TENC_XMLNS_XMLENC, TENC_ENC_METHOD_AES128, nullptr, nullptr, nullptr),
                  ERR_OK);
        EncDataPtr d(raw);
        // Two recipients; the configured card holds signer2048's key, so it must pick the second
        // key.
        for (const char* pki : {"signer1024.pem", "signer2048.pem"}) {
            TEncEncryptedKey* k = nullptr;
            ASSERT_EQ(tencEncryptedKey_new(d.get(), &k, certFromFile(pkiPath(pki)).release(), TENC_ENC_METHOD_RSA1_5,
                                           nullptr, pki, nullptr, nullptr),
                      ERR_OK);
        }
        ASSERT_EQ(tencEncryptFile(d.get(), in.c_str(), doc.c_str(), nullptr), ERR_OK) << errorsText();
        // Streaming decryption takes the card from the configured slot and needs only the PIN.
        ASSERT_EQ(tencSaxReadDecryptFile(doc.c_str(), out.c_str(), pin_.c_str()), ERR_OK) << errorsText();
        // Comparing inside EXPECT_TRUE keeps a failure from printing both strings, which reach 1
        // MiB.
        EXPECT_TRUE(readFile(out) == plain);
        EXPECT_FALSE(driverLoaded());

        raw = nullptr;
        // The same file is read again into memory, and its key is found and decrypted with the
        // card.
        ASSERT_EQ(tencSaxReadEncryptedData(&raw, doc.c_str()), ERR_OK) << errorsText();
        EncDataPtr back(raw);
        TEncEncryptedKey* key = nullptr;
        ASSERT_EQ(tencEncryptedData_findEncryptedKeyByPKCS11(back.get(), &key), ERR_OK) << errorsText();
        ASSERT_EQ(tencEncryptedData_decrypt(back.get(), key, pin_.c_str()), ERR_OK) << errorsText();
        EXPECT_TRUE(memBufText(back->mbufEncryptedData) == plain);
    }
}

// A card that cannot open the document: no output file appears, and one
// that was there stays as it was.
TEST_F(CardEnc, StreamingDecryptionThatFailsLeavesNoOutput) {
    const std::string in = dir_.file("plain.bin"), doc = dir_.file("doc.xml"), out = dir_.file("out.bin");
    writeFile(in, randomBytes(5000, 4));
    TEncEncryptedData* raw = nullptr;
    ASSERT_EQ(tencEncryptedData_new(&raw, TENC_XMLNS_XMLENC, TENC_ENC_METHOD_AES128, nullptr, nullptr, nullptr),
              ERR_OK);
    EncDataPtr d(raw);
    TEncEncryptedKey* k = nullptr;
    // The only recipient is signer1024; only the wrongpin token holds that key.
    ASSERT_EQ(tencEncryptedKey_new(d.get(), &k, certFromFile(pkiPath("signer1024.pem")).release(),
                                   TENC_ENC_METHOD_RSA1_5, nullptr, "r", nullptr, nullptr),
              ERR_OK);
    ASSERT_EQ(tencEncryptFile(d.get(), in.c_str(), doc.c_str(), nullptr), ERR_OK);
    struct Case {
        const char* card;
        const char* pin;
        int want;
    };
    const std::string wrong = "wrong-pin-24680";
    const Case cases[] = {
        {"signer2048", pin_.c_str(), ERR_NO_TRANSPORT_KEY_FOR_CARD},  // not a recipient
        {"wrongpin", wrong.c_str(), ERR_PKCS_LOGIN},                   // signer1024's key, a wrong PIN
        {"empty", pin_.c_str(), ERR_FILE_READ},                        // no certificate on the card
    };
    // Each case must fail with its code, create no output file, and leave no driver loaded.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        useCard(c.card);
        clearErrors();
        EXPECT_EQ(tencSaxReadDecryptFile(doc.c_str(), out.c_str(), c.pin), c.want) << errorsText();
        EXPECT_FALSE(fileExists(out));
        EXPECT_FALSE(driverLoaded());
    }
    // An existing output file must not be truncated or replaced when decryption fails.
    writeFile(out, "kept");
    useCard("signer2048");
    EXPECT_EQ(tencSaxReadDecryptFile(doc.c_str(), out.c_str(), pin_.c_str()), ERR_NO_TRANSPORT_KEY_FOR_CARD);
    EXPECT_EQ(readFile(out), "kept");
    // The right card and PIN (counted refusals do not stop it).
    useCard("wrongpin");
    ASSERT_EQ(tencSaxReadDecryptFile(doc.c_str(), out.c_str(), pin_.c_str()), ERR_OK) << errorsText();
    // The right PIN on the wrongpin token decrypts, even though earlier refusals were counted on
    // it.
    EXPECT_EQ(readFile(out), readFile(in));
    clearErrors();
}
