// The cert subcommand: what the certificate utilities read from a certificate.
#include <tessark/tessark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.h"

namespace {

struct CertHolder {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    ~CertHolder() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

std::string bufText(const TessarkMemBuf& b) {
    return b.pMem ? std::string(static_cast<const char*>(b.pMem), static_cast<size_t>(b.nLen)) : std::string();
}

// Prints "label: text" for a name read into a buffer.
int printName(const char* label, int (*get)(X509*, TessarkMemBuf*), X509* cert) {
    TessarkMemBuf b = {nullptr, 0};
    int err = get(cert, &b);
    if (err == ERR_OK) std::printf("%s: %s\n", label, bufText(b).c_str());
    tsrkMemBuf_free(&b);
    return err == ERR_OK ? 0 : failCode(std::string("reading the ") + label, err);
}

int printTime(const char* label, int (*get)(const SignedDoc*, X509*, char*, int), X509* cert) {
    char text[64];
    int err = get(nullptr, cert, text, sizeof(text));
    if (err != ERR_OK) return failCode(std::string("reading ") + label, err);
    std::printf("%s: %s\n", label, text);
    return 0;
}

// A digest as Base64 text.
int printDigest(const char* label, int (*get)(X509*, TessarkMemBuf*), X509* cert) {
    TessarkMemBuf d = {nullptr, 0};
    int err = get(cert, &d);
    if (err != ERR_OK) return failCode(std::string("computing the ") + label, err);
    unsigned char text[64];
    int len = sizeof(text);
    int rc = encode(static_cast<const unsigned char*>(d.pMem), static_cast<int>(d.nLen), text, &len);
    tsrkMemBuf_free(&d);
    if (rc < 0 || len <= 0) return fail(std::string("cannot encode the ") + label);
    std::printf("%s: %.*s\n", label, len, reinterpret_cast<const char*>(text));
    return 0;
}

int runCert(const std::vector<std::string>& args) {
    std::string file;
    bool der = false, p12 = false, havePass = false;
    std::string pass;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        if (a == "--der") {
            der = true;
        } else if (a == "--p12") {
            p12 = true;
        } else if (a == "--pass") {
            if (i + 1 >= args.size()) return fail("--pass needs a value");
            pass = args[++i];
            havePass = true;
        } else if (!a.empty() && a[0] == '-') {
            return fail("unknown option " + a);
        } else if (file.empty()) {
            file = a;
        } else {
            return fail("only one certificate file may be given");
        }
    }
    if (file.empty()) return fail("cert needs a certificate file");
    if (der && p12) return fail("--der and --p12 exclude each other");
    if (havePass && !p12) return fail("--pass is used only with --p12");

    clearErrors();
    CertHolder h;
    int err = ERR_OK;
    if (p12) {
        err = ReadCertificateByPKCS12(&h.cert, file.c_str(), havePass ? pass.c_str() : nullptr, &h.key);
    } else if (der) {
        TessarkMemBuf data = {nullptr, 0};
        err = tsrkReadFile(file.c_str(), &data);
        if (err == ERR_OK)
            err = tsrkDecodeX509Data(&h.cert, static_cast<const unsigned char*>(data.pMem),
                                     static_cast<int>(data.nLen));
        tsrkMemBuf_free(&data);
    } else {
        err = ReadCertificate(&h.cert, file.c_str());
    }
    if (err != ERR_OK) return failCode("reading " + file, err);

    int rc = 0;
    rc |= printName("subject", tsrkCertGetSubjectDN, h.cert);
    rc |= printName("issuer", tsrkCertGetIssuerDN, h.cert);
    char serial[128];
    err = ReadCertSerialNumber(serial, sizeof(serial), h.cert);
    if (err == ERR_OK)
        std::printf("serial: %s\n", serial);
    else
        rc |= failCode("reading the serial number", err);
    rc |= printTime("notBefore", getCertNotBefore, h.cert);
    rc |= printTime("notAfter", getCertNotAfter, h.cert);

    EVP_PKEY* pub = nullptr;
    if (GetPublicKey(&pub, h.cert) == ERR_OK) {
        std::printf("publicKey: RSA %d bits\n", EVP_PKEY_get_bits(pub));
        EVP_PKEY_free(pub);
    } else {
        std::printf("publicKey: not supported (%s)\n", OBJ_nid2sn(EVP_PKEY_get_base_id(X509_get0_pubkey(h.cert))));
    }

    PolicyIdentifier* pols = nullptr;
    int nPols = 0;
    err = readCertPolicies(h.cert, &pols, &nPols);
    if (err != ERR_OK) rc |= failCode("reading the policies", err);
    for (int i = 0; i < nPols; i++) {
        std::printf("policy: %s\n", pols[i].szOID ? pols[i].szOID : "");
        if (pols[i].szCPS) std::printf("  CPS: %s\n", pols[i].szCPS);
        if (pols[i].szUserNotice) std::printf("  userNotice: %s\n", pols[i].szUserNotice);
    }
    PolicyIdentifiers_free(pols, nPols);

    rc |= printDigest("sha1", tsrkCertGetDigest, h.cert);
    rc |= printDigest("publicKeySha1", tsrkCertGetPubkeyDigest, h.cert);
    clearErrors();
    return rc ? 1 : 0;
}

}  // namespace

const Command cmdCert = {"cert", "print the names, serial, validity, policies and digests of a certificate",
                         "cert FILE [--der] [--p12 [--pass PASSWORD]]", runCert};
