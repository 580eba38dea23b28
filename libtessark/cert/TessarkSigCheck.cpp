// Signature checks with contexts a thread keeps (see SigCheck.h).
#include "cert/SigCheck.h"

#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <cstring>

#include "internal/Owners.h"

namespace tessark {

namespace {

// The digests of the RSA signature algorithms taken here.
struct DigestOf {
    int sigNid;
    int mdNid;
    const char* name;
};
constexpr DigestOf kDigests[] = {
    {NID_sha1WithRSAEncryption, NID_sha1, "SHA1"},
    {NID_sha224WithRSAEncryption, NID_sha224, "SHA2-224"},
    {NID_sha256WithRSAEncryption, NID_sha256, "SHA2-256"},
    {NID_sha384WithRSAEncryption, NID_sha384, "SHA2-384"},
    {NID_sha512WithRSAEncryption, NID_sha512, "SHA2-512"},
};
constexpr size_t kDigestCount = sizeof(kDigests) / sizeof(kDigests[0]);

const DigestOf* digestOfSignature(const X509_ALGOR* alg) {
    if (!alg) return nullptr;
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    const int nid = oid ? OBJ_obj2nid(oid) : NID_undef;
    for (const DigestOf& d : kDigests)
        if (d.sigNid == nid) return &d;
    return nullptr;
}

// This thread's digest algorithms (fetched once) and a digest context for
// each, started again for every digest: a context restarted with the
// algorithm it holds takes no new reference on the shared algorithm object.
class ThreadDigests {
public:
    ThreadDigests() = default;
    ThreadDigests(const ThreadDigests&) = delete;
    ThreadDigests& operator=(const ThreadDigests&) = delete;
    ~ThreadDigests();
    // The digest of `len` bytes into `out` (EVP_MAX_MD_SIZE), its length in
    // *outLen; false when it cannot be made.
    bool digest(size_t index, const unsigned char* data, size_t len, unsigned char* out, unsigned int* outLen) {
        Slot& s = slots_[index];
        if (!s.md && !s.failed) {
            s.md = EVP_MD_fetch(nullptr, kDigests[index].name, nullptr);
            s.ctx = s.md ? EVP_MD_CTX_new() : nullptr;
            s.failed = !s.md || !s.ctx;
        }
        if (s.failed) return false;
        return EVP_DigestInit_ex(s.ctx, s.md, nullptr) == 1 && EVP_DigestUpdate(s.ctx, data, len) == 1 &&
               EVP_DigestFinal_ex(s.ctx, out, outLen) == 1;
    }

private:
    struct Slot {
        EVP_MD* md = nullptr;
        EVP_MD_CTX* ctx = nullptr;
        bool failed = false;
    };
    Slot slots_[kDigestCount];
};

// What a kept context is set up for.
constexpr int kRecover = -1;  // EVP_PKEY_verify_recover, PKCS#1 padding
// (otherwise the index of the digest in kDigests: EVP_PKEY_verify, PKCS#1
// padding, that digest)

// The public-key contexts of this thread, by key and use. An entry holds a
// reference on its key: while it is kept, the key cannot be freed, so no
// other key can appear at its address, and the pointer names the key.
// Every object here belongs to this thread alone; the keys themselves may
// be shared with other threads (a caller's CA certificates), which OpenSSL
// allows for keys that are only read.
class KeyContexts {
public:
    KeyContexts() = default;
    KeyContexts(const KeyContexts&) = delete;
    KeyContexts& operator=(const KeyContexts&) = delete;
    ~KeyContexts();
    EVP_PKEY_CTX* get(EVP_PKEY* key, int use) {
        for (Entry& e : entries_)
            if (e.key && e.key.get() == key && e.use == use) return e.ctx.get();
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
        if (!ctx) return nullptr;
        bool ok;
        if (use == kRecover) {
            ok = EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
                 EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1;
        } else {
            EVP_MD* md = EVP_MD_fetch(nullptr, kDigests[use].name, nullptr);
            ok = md && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                 EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                 EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1;
            EVP_MD_free(md);
        }
        if (!ok || EVP_PKEY_up_ref(key) != 1) return nullptr;
        Entry& e = entries_[next_];
        next_ = (next_ + 1) % kEntries;
        e.ctx = std::move(ctx);
        e.key.reset(key);
        e.use = use;
        return e.ctx.get();
    }

private:
    static constexpr size_t kEntries = 8;
    // An entry's context holds a reference on the key of its own, so the
    // order in which the two are released does not matter.
    struct Entry {
        EvpPkeyCtxPtr ctx;
        EvpPkeyPtr key;
        int use = 0;
    };
    Entry entries_[kEntries];
    size_t next_ = 0;
};

thread_local ThreadDigests t_digests;
thread_local KeyContexts t_keyContexts;
// Set when the two above are gone (the thread is ending): a check made
// after them, from a destructor that runs later, takes OpenSSL's calls.
thread_local bool t_keptGone = false;

ThreadDigests::~ThreadDigests() {
    t_keptGone = true;
    for (Slot& s : slots_) {
        EVP_MD_CTX_free(s.ctx);
        EVP_MD_free(s.md);
    }
}

KeyContexts::~KeyContexts() { t_keptGone = true; }

// The outcome of the kept-context path.
enum class Check { Valid, Invalid, Undecided };

// A decided check as OpenSSL's verification calls answer: 1 or 0.
int verdict(Check c) { return c == Check::Valid ? 1 : 0; }

// An RSA PKCS#1 v1.5 signature `sig` by `key` over `data` under `alg`, as
// ASN1_item_verify_ex checks it: Undecided when the algorithm or the key is
// not one taken here.
Check rsaSignature(EVP_PKEY* key, const X509_ALGOR* alg, const ASN1_BIT_STRING* sig, const unsigned char* data,
                   size_t len) {
    const DigestOf* d = digestOfSignature(alg);
    if (t_keptGone || !d || !key || !sig || EVP_PKEY_get_id(key) != EVP_PKEY_RSA) return Check::Undecided;
    // A signature whose bit string leaves bits unused is refused.
    if (ASN1_STRING_type(sig) == V_ASN1_BIT_STRING && (sig->flags & 0x7) != 0) return Check::Invalid;
    const size_t index = static_cast<size_t>(d - kDigests);
    EVP_PKEY_CTX* ctx = t_keyContexts.get(key, static_cast<int>(index));
    if (!ctx) return Check::Undecided;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (!t_digests.digest(index, data, len, md, &mdLen)) return Check::Undecided;
    const int rc = EVP_PKEY_verify(ctx, ASN1_STRING_get0_data(sig), static_cast<size_t>(ASN1_STRING_length(sig)), md,
                                   mdLen);
    return rc == 1 ? Check::Valid : Check::Invalid;
}

// The bytes of the first element inside the DER SEQUENCE at `der`: a
// certificate's to-be-signed part. False when `der` does not read so.
bool firstElement(const unsigned char* der, long len, const unsigned char*& start, long& elementLen) {
    const unsigned char* p = der;
    long inner = 0;
    int tag = 0, cls = 0;
    if (ASN1_get_object(&p, &inner, &tag, &cls, len) != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE) return false;
    start = p;
    const long left = len - (p - der);
    long content = 0;
    if (ASN1_get_object(&p, &content, &tag, &cls, left) != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE) return false;
    elementLen = (p - start) + content;
    return elementLen <= left;
}

}  // namespace

int certSignedByKey(X509* cert, EVP_PKEY* key) {
    if (!cert || !key) return X509_verify(cert, key);
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(&sig, &alg, cert);
    // The algorithm outside must be the one the signed part names.
    if (!alg || !digestOfSignature(alg) || X509_ALGOR_cmp(alg, X509_get0_tbs_sigalg(cert)) != 0)
        return X509_verify(cert, key);
    unsigned char* der = nullptr;
    const int derLen = i2d_X509(cert, &der);
    OpenSslMemPtr owner(der);
    const unsigned char* tbs = nullptr;
    long tbsLen = 0;
    if (derLen <= 0 || !firstElement(der, derLen, tbs, tbsLen)) return X509_verify(cert, key);
    const Check c = rsaSignature(key, alg, sig, tbs, static_cast<size_t>(tbsLen));
    return c == Check::Undecided ? X509_verify(cert, key) : verdict(c);
}

int basicResponseSignedByKey(OCSP_BASICRESP* basic, EVP_PKEY* key) {
    const X509_ALGOR* alg = basic ? OCSP_resp_get0_tbs_sigalg(basic) : nullptr;
    const ASN1_OCTET_STRING* sig = basic ? OCSP_resp_get0_signature(basic) : nullptr;
    const OCSP_RESPDATA* data = basic ? OCSP_resp_get0_respdata(basic) : nullptr;
    if (!key || !alg || !sig || !data || !digestOfSignature(alg)) return -1;
    unsigned char* der = nullptr;
    const int derLen = i2d_OCSP_RESPDATA(const_cast<OCSP_RESPDATA*>(data), &der);
    OpenSslMemPtr owner(der);
    if (derLen <= 0) return -1;
    const Check c = rsaSignature(key, alg, sig, der, static_cast<size_t>(derLen));
    return c == Check::Undecided ? -1 : verdict(c);
}

bool rsaRecoverPkcs1(EVP_PKEY* key, const unsigned char* sig, size_t sigLen, unsigned char* out, size_t* outLen) {
    EVP_PKEY_CTX* kept = key && !t_keptGone ? t_keyContexts.get(key, kRecover) : nullptr;
    if (kept) return EVP_PKEY_verify_recover(kept, out, outLen, sig, sigLen) == 1;
    EvpPkeyCtxPtr ctx(key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr);
    return ctx && EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_verify_recover(ctx.get(), out, outLen, sig, sigLen) == 1;
}

}  // namespace tessark
