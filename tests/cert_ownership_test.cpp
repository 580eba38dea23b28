// Ownership of certificate objects: every record holds a reference of its
// own, so that the same object set twice, kept by two records, or handed out
// again by the per-thread certificate cache is freed exactly once, in
// whatever order its holders go (CertWatch sees a leak; the sanitizer build
// sees a double free or a use after free).
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CertWatch.h"
#include "ContainerFixtures.h"
#include "TestPki.h"
#include "TestSupport.h"

using namespace tsrktest;

namespace {

// Runs f on a thread of its own and waits for it: the references that the
// thread's certificate cache kept are dropped when it ends.
void onOwnThread(const std::function<void()>& f) {
    std::thread t(f);
    t.join();
}

std::string derOf(X509* x) {
    unsigned char* p = nullptr;
    const int n = x ? i2d_X509(x, &p) : 0;
    std::string out = n > 0 ? std::string(reinterpret_cast<char*>(p), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(p);
    return out;
}

// One kind of record that keeps a certificate through its public setter.
class Record {
public:
    virtual ~Record() = default;
    virtual int set(X509* x) = 0;
    virtual X509* get() = 0;
};

class ValueRecord : public Record {
public:
    ValueRecord() { EXPECT_EQ(0, tsrkCertValue_new(&v_, CERT_TYPE_SIGNER, "S0-SIGNER_CERT", nullptr)); }
    ~ValueRecord() override { tsrkCertValue_free(v_); }
    int set(X509* x) override { return tsrkCertValue_SetCert(v_, x); }
    X509* get() override { return tsrkCertValue_GetCert(v_); }

private:
    CertValue* v_ = nullptr;
};

class SignatureRecord : public Record {
public:
    explicit SignatureRecord(int type) : doc_(newDoc("1.3")), type_(type) {
        EXPECT_EQ(0, SignatureInfo_new(&sig_, doc_.get(), nullptr));
    }
    int set(X509* x) override {
        return type_ == CERT_TYPE_SIGNER ? tsrkSigInfo_SetSignersCert(sig_, x) : tsrkSigInfo_SetOCSPRespondersCert(sig_, x);
    }
    X509* get() override {
        return type_ == CERT_TYPE_SIGNER ? tsrkSigInfo_GetSignersCert(sig_) : tsrkSigInfo_GetOCSPRespondersCert(sig_);
    }

private:
    DocPtr doc_;
    SignatureInfo* sig_ = nullptr;
    int type_;
};

class RecipientRecord : public Record {
public:
    RecipientRecord() {
        EXPECT_EQ(0, tencEncryptedData_new(&d_, nullptr, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(0, tencEncryptedKey_new(d_, &k_, nullptr, TENC_ENC_METHOD_RSA1_5, "K0", "someone", nullptr, nullptr));
    }
    ~RecipientRecord() override { tencEncryptedData_free(d_); }
    int set(X509* x) override { return tencEncryptedKey_SetCertificate(k_, x); }
    X509* get() override { return tencEncryptedKey_GetCertificate(k_); }

private:
    TEncEncryptedData* d_ = nullptr;
    TEncEncryptedKey* k_ = nullptr;
};

struct Kind {
    const char* what;
    std::function<std::unique_ptr<Record>()> make;
};
std::vector<Kind> kinds() {
    return {{"certificate value", [] { return std::unique_ptr<Record>(new ValueRecord); }},
            {"signer of a signature", [] { return std::unique_ptr<Record>(new SignatureRecord(CERT_TYPE_SIGNER)); }},
            {"responder of a signature",
             [] { return std::unique_ptr<Record>(new SignatureRecord(CERT_TYPE_RESPONDER)); }},
            {"recipient key", [] { return std::unique_ptr<Record>(new RecipientRecord); }}};
}

// The same object set twice into one record: the record keeps the reference
// it has. A caller that set its only reference again has nothing left to
// free; a caller with a reference of its own keeps it, as the setters say.
TEST(CertOwnership, SameCertificateSetTwiceIntoOneRecord) {
    TSRK_REQUIRE_TEST_PKI();
    for (const Kind& k : kinds()) {
        X509* x = pkiCert("signer2048.pem").release();
        const int ticket = CertWatch::watch(x);
        {
            std::unique_ptr<Record> r = k.make();
            ASSERT_EQ(0, r->set(x)) << k.what;
            ASSERT_EQ(0, r->set(x)) << k.what;  // the record's own pointer again
            EXPECT_EQ(x, r->get()) << k.what;
            ASSERT_TRUE(X509_up_ref(x));  // now a reference of the caller's
            X509* held = r->get();
            ASSERT_EQ(0, r->set(x)) << k.what;
            EXPECT_EQ(x, r->get()) << k.what;
            if (held == x) X509_free(x);  // not taken: still the caller's
            EXPECT_FALSE(CertWatch::freed(ticket)) << k.what;
        }
        EXPECT_TRUE(CertWatch::freed(ticket)) << k.what;
    }
    clearErrors();
}

// One object in two records, each with a reference of its own, freed in
// both orders: the second record's certificate is whole after the first
// record went.
TEST(CertOwnership, OneCertificateInTwoRecordsFreedInBothOrders) {
    TSRK_REQUIRE_TEST_PKI();
    const std::string der = pkiFile("signer2048.der");
    for (const Kind& a : kinds()) {
        for (const Kind& b : kinds()) {
            for (bool aFirst : {true, false}) {
                X509* x = pkiCert("signer2048.pem").release();
                const int ticket = CertWatch::watch(x);
                std::unique_ptr<Record> ra = a.make(), rb = b.make();
                ASSERT_EQ(0, ra->set(x));
                ASSERT_TRUE(X509_up_ref(x));
                ASSERT_EQ(0, rb->set(x));
                std::unique_ptr<Record>& first = aFirst ? ra : rb;
                std::unique_ptr<Record>& second = aFirst ? rb : ra;
                first.reset();
                EXPECT_FALSE(CertWatch::freed(ticket)) << a.what << " / " << b.what;
                EXPECT_EQ(der, derOf(second->get())) << a.what << " / " << b.what;
                second.reset();
                EXPECT_TRUE(CertWatch::freed(ticket)) << a.what << " / " << b.what;
            }
        }
    }
    clearErrors();
}

class CachedCerts : public ::testing::Test {
protected:
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        clearErrors();
        ContainerPlan plan = allTypes("1.3");
        plan.confirm = true;
        path_ = dir_.file("c.tsrk");
        makeContainer(dir_, plan, path_);
        text_ = readFile(path_);
    }
    void TearDown() override { clearErrors(); }

    // The container read by one of the readers.
    static DocPtr read(const std::string& text, int how, int* err) {
        SignedDoc* d = nullptr;
        *err = how == 0 ? tsrkSaxReadSignedDocFromMemory(&d, text.data(), static_cast<int>(text.size()), 1 << 20)
                        : tsrkXRdrReadSignedDocFromMemory(text.data(), static_cast<int>(text.size()), &d, 1 << 20);
        return DocPtr(d);
    }
    // Every certificate a read container holds, watched.
    static std::vector<int> watchAll(SignedDoc* d) {
        std::vector<int> tickets;
        for (int i = 0; d && i < d->nSignatures; i++) {
            SignatureInfo* s = d->pSignatures[i];
            for (int k = 0; s->pCertValues && k < s->pCertValues->nCertValues; k++)
                if (X509* x = s->pCertValues->pCertValues[k]->pCert) tickets.push_back(CertWatch::watch(x));
        }
        return tickets;
    }
    static void expectAllFreed(const std::vector<int>& tickets, const std::string& what) {
        for (int t : tickets) EXPECT_TRUE(CertWatch::freed(t)) << what;
    }

    TempDir dir_;
    std::string path_, text_;
};

// The first element of the given name, with its content.
std::string elementOf(const std::string& text, const std::string& name) {
    size_t from = text.find("<" + name + ">");
    if (from == std::string::npos) from = text.find("<" + name + " ");
    const std::string close = "</" + name + ">";
    const size_t to = from == std::string::npos ? from : text.find(close, from);
    if (to == std::string::npos) return std::string();
    return text.substr(from, to + close.size() - from);
}
// The content of an element.
std::string bodyOf(const std::string& element) {
    const size_t from = element.find('>') + 1;
    return element.substr(from, element.rfind("</") - from);
}

// A container that names the same certificate more than once: each record
// that keeps it holds its own reference.
TEST_F(CachedCerts, ContainerNamingTheSameCertificateTwice) {
    const std::string signer = elementOf(text_, "X509Certificate");
    const std::string responder = elementOf(text_, "EncapsulatedX509Certificate");
    ASSERT_FALSE(signer.empty());
    ASSERT_FALSE(responder.empty()) << text_;
    std::string asResponder = text_;
    const std::string responderBody = bodyOf(responder);
    asResponder.replace(asResponder.find(responderBody), responderBody.size(), bodyOf(signer));
    std::string twiceSigner = text_;
    twiceSigner.insert(twiceSigner.find(signer), signer);
    std::string twiceResponder = text_;
    twiceResponder.insert(twiceResponder.find(responder), responder);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"signer's certificate as the responder's", asResponder},
        {"signer's certificate twice", twiceSigner},
        {"responder's certificate twice", twiceResponder},
    };
    for (const auto& c : cases) {
        for (int how : {0, 1}) {
            std::vector<int> tickets;
            onOwnThread([&] {
                int err = 0;
                DocPtr d = read(c.second, how, &err);
                tickets = watchAll(d.get());
                if (!err) {
                    EXPECT_FALSE(tickets.empty()) << c.first;
                }
                clearErrors();
            });
            expectAllFreed(tickets, std::string(c.first) + (how ? " (pull)" : " (SAX)"));
        }
    }
}

// The cache hands two readers of one thread the same object; either
// container can go first, and the other's certificate stays whole.
TEST_F(CachedCerts, TheSameObjectInTwoContainersFreedInBothOrders) {
    for (bool firstGoesFirst : {true, false}) {
        std::vector<int> tickets;
        onOwnThread([&] {
            int e1 = 0, e2 = 0;
            DocPtr a = read(text_, 0, &e1), b = read(text_, 1, &e2);
            ASSERT_EQ(0, e1);
            ASSERT_EQ(0, e2);
            X509* ca = tsrkSigInfo_GetSignersCert(a->pSignatures[0]);
            X509* cb = tsrkSigInfo_GetSignersCert(b->pSignatures[0]);
            ASSERT_NE(nullptr, ca);
            EXPECT_EQ(ca, cb);  // shared, one reference each
            tickets = watchAll(a.get());
            const std::string der = derOf(ca);
            DocPtr& first = firstGoesFirst ? a : b;
            DocPtr& second = firstGoesFirst ? b : a;
            first.reset();
            EXPECT_EQ(der, derOf(tsrkSigInfo_GetSignersCert(second->pSignatures[0])));
            second.reset();
        });
        expectAllFreed(tickets, firstGoesFirst ? "SAX first" : "pull first");
    }
}

// Finalizing a confirmation with the responder certificate the signature
// already holds: the certificate stays the caller's (here: the signature's)
// and the reference the call took for the signature is given back.
TEST_F(CachedCerts, FinalizingWithTheHeldResponderCertificate) {
    OcspChain chain;
    chain.load();
    std::vector<int> tickets;
    onOwnThread([&] {
        int err = 0;
        DocPtr d = read(text_, 0, &err);
        ASSERT_EQ(0, err);
        SignatureInfo* sig = d->pSignatures[0];
        X509* held = tsrkSigInfo_GetOCSPRespondersCert(sig);
        ASSERT_NE(nullptr, held);
        tickets = watchAll(d.get());
        finalizeAndVerifyNotary(d.get(), sig, sig->pNotary, chain.cas.data(), held);
        EXPECT_EQ(held, tsrkSigInfo_GetOCSPRespondersCert(sig));
        clearErrors();
    });
    expectAllFreed(tickets, "finalized with the held certificate");
}

}  // namespace
