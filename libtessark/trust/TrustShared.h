// Helpers shared by the trust-configuration searches and the one-call
// operations built on them.
#ifndef TESSARK_TRUST_TRUSTSHARED_H
#define TESSARK_TRUST_TRUSTSHARED_H

#include <tessark/TessarkConfig.h>

#include <string>
#include <vector>

#include "internal/Owners.h"

namespace tessark {
namespace trust {

// Configuration keys of CA n and responder n.
std::string caKey(int n, const char* suffix = "");
std::string responderKey(int n, const char* suffix = "");
// "TESSARK_OCSP_RESPONDER_CERT_<n>" (m == 0) or "..._<n>_<m>".
std::string responderFileKey(int n, int m);

// The value of `key` (private items first); false when the key is absent.
bool lookup(const std::string& key, std::string& value);

// The Base64 text of a responder's key hash, as configured in
// TESSARK_OCSP_RESPONDER_CERT_<n>_HASH (no line breaks).
std::string keyHashText(const unsigned char* bytes, size_t len);

// A responder answers only for the certificates of the CA it is configured
// with: some responder entry of this name (or key hash) must name the CA
// that issued `subject` in its _CA key, else 126.
int checkResponderServes(const char* cn, const char* hash, X509* subject);

// A chain array as the interface passes it: TSRK_MAX_CA_CHAIN certificates
// and the terminating NULL, every certificate freed when the owner dies.
class ChainArray {
public:
    ChainArray() = default;
    ~ChainArray() { clear(); }
    ChainArray(const ChainArray&) = delete;
    ChainArray& operator=(const ChainArray&) = delete;
    X509** data() { return certs_; }
    int* count() { return &count_; }
    // The certificate that issued what the chain is for: its last entry.
    X509* last() const {
        X509* c = nullptr;
        for (int i = 0; i < TSRK_MAX_CA_CHAIN && certs_[i]; ++i) c = certs_[i];
        return c;
    }
    void clear() {
        for (X509*& c : certs_) {
            X509_free(c);
            c = nullptr;
        }
        count_ = TSRK_MAX_CA_CHAIN;
    }

private:
    X509* certs_[TSRK_MAX_CA_CHAIN + 1] = {};
    int count_ = TSRK_MAX_CA_CHAIN;
};

// The chain of the CA named `cn`, top first, proved: each certificate is
// signed by the one above it, the top by itself, and when `child` is given
// the bottom CA signed it. At most maxCerts certificates; a longer chain or
// one that loops fails with 81.
int buildChain(const char* cn, X509* child, int maxCerts, std::vector<X509Ptr>& topFirst);

}  // namespace trust
}  // namespace tessark

#endif  // TESSARK_TRUST_TRUSTSHARED_H
