// Fuzz target: reading encrypted documents. Oracle: the in-memory reader
// followed by decryption with a fixed test key, and streaming decryption
// with the same key, either both succeed with the same bytes or both fail;
// a failed streaming decryption leaves no output file.
//
// Input: one byte of options, then the document. Bit 0 stretches the
// payload's text (every line feed after the keys followed by blanks) so
// that it crosses the readers' read pieces and takes the streaming bypass;
// bit 1 decrypts without the certificate (the key is found by itself).
#include <tessark/tessark.h>

#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "FuzzSupport.h"

namespace {

const char kKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBALz9UBtXdajIASn1\n"
    "TfIjE5HDvuc96+OaDBkp5f+8OM45GFoT5Ph18D34TqRXM7qK7Bmg33N30HxxkTjU\n"
    "Ey5KKfVRKAvI8EOHur5PnwOl28Og/S5m1IITMkw3Fu64CAqtWuIwG6CUZJ1CbYqD\n"
    "6DRvtpt3ekxA3fGWE20Vy3Ggotk3AgMBAAECgYEAluPU4o+YtFJDg6GEQzA4Pqg/\n"
    "slbhEI583FZ0eRNpc1VomPrLVIitcHzhJRsuhODIEso7vfBKeCEgZnQEgG/cQM3X\n"
    "O2pVpCc4vl3qVcrmQfTuT96cLI71kU0XtZeDcfmiPuU8m4bU3j5CE1wwWvT6kMMS\n"
    "X8TeXnCx77Qx4dsfcDECQQDuTYmR61163gbG3fhCI/C2NrXs84mwXWVjpLrxe0WM\n"
    "gZmuNkueSWa929fUa5kDGW5h9h9XVQcHqv0RnI5/xpHJAkEAywZC0e4XoanDeTtM\n"
    "t8kenOeqzPuJI8gJuw/Uj8N0vADlLDJEgDb3vdgUFYVtdma70I+OYSGcD4sq3rkr\n"
    "JpuS/wJAZ7qKimDINQZWLtRKDwgz7CzObdDoe0N8Ma5vzVNaR7nWGlX5/nF27me2\n"
    "f/lCBm5YdP28ULhrMfRE6hiakpXtuQJASbRMLcox6g6nWCue/lmVM4EnEKOAdez5\n"
    "G1/z2v0qM9ZfXFwjYiiSZ+k54VY/FuzU4jI7jieVcE8lkRXIBIwWIQJAGjl5xM61\n"
    "UA3BXSUATz6+FNNOVsq9S+na75ZGgQgPNO+HgNoZ7bnQnMlCGWp/9l3Zq7+Ypbpb\n"
    "o7Oqtu07UI62eA==\n"
    "-----END PRIVATE KEY-----\n";

const char kCertPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIB/jCCAWegAwIBAgICEJIwDQYJKoZIhvcNAQELBQAwGTEXMBUGA1UEAwwORnV6\n"
    "eiBSZWNpcGllbnQwIBcNMjYxMjEzMDYxNzE5WhgPMjEyNjExMTkwNjE3MTlaMBkx\n"
    "FzAVBgNVBAMMDkZ1enogUmVjaXBpZW50MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCB\n"
    "iQKBgQC8/VAbV3WoyAEp9U3yIxORw77nPevjmgwZKeX/vDjOORhaE+T4dfA9+E6k\n"
    "VzO6iuwZoN9zd9B8cZE41BMuSin1USgLyPBDh7q+T58DpdvDoP0uZtSCEzJMNxbu\n"
    "uAgKrVriMBuglGSdQm2Kg+g0b7abd3pMQN3xlhNtFctxoKLZNwIDAQABo1MwUTAd\n"
    "BgNVHQ4EFgQU2Vzamdd0bOjgeYuusAFdjqWmdSkwHwYDVR0jBBgwFoAU2Vzamdd0\n"
    "bOjgeYuusAFdjqWmdSkwDwYDVR0TAQH/BAUwAwEB/zANBgkqhkiG9w0BAQsFAAOB\n"
    "gQBPXoRzma5cf4Wl/M1FAkc2OcYrPYdkBSJmUd7nHDYxU8hdFDXxuW72xgwvejom\n"
    "RlR1gSaR711lwV+UEDsVUbuhtUV85DeimIhFjj0x62A5LiGqAWaZnjCVphfqT3/9\n"
    "q9Ur0+cCfH3xxSrApm5YX6ZeaZiqyTRtw9ZACs5mbFKqYg==\n"
    "-----END CERTIFICATE-----\n";

EVP_PKEY* testKey() {
    static EVP_PKEY* key = [] {
        BIO* b = BIO_new_mem_buf(kKeyPem, -1);
        EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        if (!k) std::abort();
        return k;
    }();
    return key;
}

X509* testCert() {
    static X509* cert = [] {
        BIO* b = BIO_new_mem_buf(kCertPem, -1);
        X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        if (!c) std::abort();
        return c;
    }();
    return cert;
}

std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int options = data[0];
    std::string doc(reinterpret_cast<const char*>(data + 1), size - 1);
    if (options & 1) {
        // After the recipients' keys: the payload's lines.
        const size_t from = doc.rfind("KeyInfo>");
        std::string stretched;
        for (size_t i = 0; i < doc.size(); ++i) {
            stretched += doc[i];
            if (doc[i] == '\n' && from != std::string::npos && i > from) stretched.append(1000, ' ');
        }
        doc.swap(stretched);
    }
    static const std::string in = tsrkfuzz::tempPath("encreader-in");
    static const std::string out = tsrkfuzz::tempPath("encreader-out");
    unlink(out.c_str());
    {
        FILE* f = std::fopen(in.c_str(), "wb");
        if (!f) std::abort();
        if (!doc.empty()) std::fwrite(doc.data(), 1, doc.size(), f);
        std::fclose(f);
    }
    const X509* cert = (options & 2) ? nullptr : testCert();

    TEncEncryptedData* d = nullptr;
    int rcMem = tencSaxReadEncryptedData(&d, in.c_str());
    if (rcMem != ERR_OK && d) std::abort();
    std::string plainMem;
    if (rcMem == ERR_OK) {
        if (!d) std::abort();
        rcMem = tencEncryptedData_decryptWithPrivateKey(d, testKey(), const_cast<X509*>(cert));
        if (rcMem == ERR_OK)
            plainMem.assign(static_cast<const char*>(d->mbufEncryptedData.pMem ? d->mbufEncryptedData.pMem : ""),
                            static_cast<size_t>(d->mbufEncryptedData.nLen));
        tencEncryptedData_free(d);
    }
    clearErrors();

    const int rcStream = tencSaxReadDecryptFileWithKey(in.c_str(), out.c_str(), testKey(), const_cast<X509*>(cert));
    struct stat st {};
    const bool outExists = ::stat(out.c_str(), &st) == 0;
    if (rcStream != ERR_OK && outExists) std::abort();
    if ((rcMem == ERR_OK) != (rcStream == ERR_OK)) {
        std::fprintf(stderr, "in memory %d, streamed %d\n", rcMem, rcStream);
        std::abort();
    }
    if (rcStream == ERR_OK && readAll(out) != plainMem) {
        std::fprintf(stderr, "the readers give different bytes\n");
        std::abort();
    }
    unlink(out.c_str());
    clearErrors();
    return 0;
}
