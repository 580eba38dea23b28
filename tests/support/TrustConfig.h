// Trust configurations for the tests: the lines of a configuration file
// that names the test PKI's CAs and OCSP responders, changed key by key.
#ifndef TESSARK_TESTS_TRUST_CONFIG_H
#define TESSARK_TESTS_TRUST_CONFIG_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

#include "TestPki.h"

namespace tsrktest {

// The Base64 text of the SHA-1 of a certificate's public key (a by-key
// responder id), computed without the library.
inline std::string keyHashOf(const std::string& pkiName) {
    X509Owner cert = pkiCert(pkiName);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_pubkey_digest(cert.get(), EVP_sha1(), md, &len);
    unsigned char text[64] = {0};
    const int n = EVP_EncodeBlock(text, md, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
}

class TrustLines {
public:
    // The root and intermediate CA (files relative to CA_CERT_PATH, the test
    // PKI's directory).
    static TrustLines cas() {
        TrustLines t;
        t.set("CA_CERT_PATH", pkiDir());
        t.set("CA_CERTS", "0");
        t.addCA("Tessark Test Root CA", "rootca.pem");
        t.addCA("Tessark Test Intermediate CA", "interca.pem");
        return t;
    }
    // The CAs and two responders of the intermediate CA: number 1 by name,
    // with two certificate files (ocsp-short.pem valid until 2100, then
    // ocsp.pem until 2199); number 2 by key hash (ocsp2.pem). Empty URLs are
    // left out; requests unsigned and direct.
    static TrustLines full(const std::string& defaultUrl, const std::string& byNameUrl, const std::string& byKeyUrl) {
        TrustLines t = cas();
        t.set("TESSARK_OCSP_RESPONDER_CERTS", "2");
        t.set("TESSARK_OCSP_RESPONDER_CERT_1_CN", "Tessark Test OCSP Responder");
        t.set("TESSARK_OCSP_RESPONDER_CERT_1_CA", "Tessark Test Intermediate CA");
        t.set("TESSARK_OCSP_RESPONDER_CERT_1", "ocsp-short.pem");
        t.set("TESSARK_OCSP_RESPONDER_CERT_1_1", "ocsp.pem");
        if (!byNameUrl.empty()) t.set("TESSARK_OCSP_RESPONDER_CERT_1_URL", byNameUrl);
        t.set("TESSARK_OCSP_RESPONDER_CERT_2_HASH", keyHashOf("ocsp2.pem"));
        t.set("TESSARK_OCSP_RESPONDER_CERT_2_CA", "Tessark Test Intermediate CA");
        t.set("TESSARK_OCSP_RESPONDER_CERT_2", "ocsp2.pem");
        if (!byKeyUrl.empty()) t.set("TESSARK_OCSP_RESPONDER_CERT_2_URL", byKeyUrl);
        if (!defaultUrl.empty()) t.set("TESSARK_OCSP_URL", defaultUrl);
        t.set("SIGN_OCSP", "FALSE");
        t.set("USE_PROXY", "FALSE");
        return t;
    }

    TrustLines with(const std::string& key, const std::string& value) const {
        TrustLines t = *this;
        t.set(key, value);
        return t;
    }
    TrustLines without(const std::string& key) const {
        TrustLines t = *this;
        for (auto it = t.lines_.begin(); it != t.lines_.end();)
            it = it->first == key ? t.lines_.erase(it) : it + 1;
        return t;
    }
    void set(const std::string& key, const std::string& value) {
        for (auto& l : lines_)
            if (l.first == key) {
                l.second = value;
                return;
            }
        lines_.emplace_back(key, value);
    }
    // Appends CA number CA_CERTS + 1.
    void addCA(const std::string& cn, const std::string& file) {
        int n = 0;
        for (auto& l : lines_)
            if (l.first == "CA_CERTS") n = std::stoi(l.second);
        ++n;
        set("CA_CERTS", std::to_string(n));
        set("CA_CERT_" + std::to_string(n) + "_CN", cn);
        set("CA_CERT_" + std::to_string(n), file);
    }
    std::string text() const {
        std::string out;
        for (const auto& l : lines_) out += l.first + "=" + l.second + "\n";
        return out;
    }

private:
    std::vector<std::pair<std::string, std::string>> lines_;
};

}  // namespace tsrktest

#endif
