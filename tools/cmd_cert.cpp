// The cert command: what the certificate utilities read from a certificate.
#include <tessark/tessark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"

namespace {

// get fills d with the raw digest, and encode turns it into Base64 in a 64-byte buffer, with len
// passed in as the capacity and returned as the length; a 20-byte SHA-1 digest becomes 28
// characters.
std::string digestText(int (*get)(X509*, TessarkMemBuf*), X509* cert, const char* label) {
    TessarkMemBuf d = {nullptr, 0};
    const int err = get(cert, &d);
    if (err != ERR_OK) cli::failCode(std::string("cert: computing the ") + label, err);
    unsigned char text[64];
    int len = sizeof(text);
    const int rc = encode(static_cast<const unsigned char*>(d.pMem), static_cast<int>(d.nLen), text, &len);
    // d is freed before the encoding result is checked, so the buffer is released whether or not
    // encoding worked.
    tsrkMemBuf_free(&d);
    if (rc < 0 || len <= 0) cli::fail(cli::kOther, std::string("cert: cannot encode the ") + label);
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
}

// The buffer is copied and freed before the error check; trailing NULs are cut because the length
// may count a terminator, e.g. nLen 8 holding "CN=Test" and a NUL gives "CN=Test".
std::string nameText(int (*get)(X509*, TessarkMemBuf*), X509* cert, const char* label) {
    TessarkMemBuf b = {nullptr, 0};
    const int err = get(cert, &b);
    std::string out = b.pMem ? std::string(static_cast<const char*>(b.pMem), static_cast<size_t>(b.nLen)) : "";
    tsrkMemBuf_free(&b);
    if (err != ERR_OK) cli::failCode(std::string("cert: reading the ") + label, err);
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

// hasCps and hasNotice tell an absent qualifier from an empty one, so JSON can print null rather
// than "".
struct Policy {
    std::string oid, cps, notice;
    bool hasCps, hasNotice;
};

// Every field is read before anything is printed, so a failure in any read leaves no partial
// output.
int runCert(const cli::Args& args) {
    const std::string file = args.operand(0);
    const bool p12 = args.has("p12");
    if (args.has("pass") && !p12) args.usage("--pass is used only with --p12");
    clearErrors();
    cli::CertPtr cert;
    Secret pass;
    if (p12)
        cert = std::move(cli::loadPkcs12(args, file, pass).cert);
    else
        cert = cli::loadCert("certificate", file);
    X509* x = cert.get();

    const std::string subject = nameText(tsrkCertGetSubjectDN, x, "subject");
    const std::string issuer = nameText(tsrkCertGetIssuerDN, x, "issuer");
    char serial[128];
    int err = ReadCertSerialNumber(serial, sizeof(serial), x);
    if (err != ERR_OK) cli::failCode("cert: reading the serial number", err);
    const std::string notBefore = cli::isoTime(getCertNotBeforeTimeT(x));
    const std::string notAfter = cli::isoTime(getCertNotAfterTimeT(x));
    EVP_PKEY* pub = nullptr;
    std::string keyType;
    int bits = 0;
    // A key that GetPublicKey returns is reported as RSA with its bit count; otherwise bits stays
    // 0 and the type is the OpenSSL short name of the key's base id, and both outputs read bits 0
    // as not supported.
    if (GetPublicKey(&pub, x) == ERR_OK) {
        keyType = "RSA";
        bits = EVP_PKEY_get_bits(pub);
        EVP_PKEY_free(pub);
    } else {
        keyType = OBJ_nid2sn(EVP_PKEY_get_base_id(X509_get0_pubkey(x)));
    }
    clearErrors();
    PolicyIdentifier* pols = nullptr;
    int nPols = 0;
    // Each entry's strings are copied, with nulls turned into empty strings, before
    // PolicyIdentifiers_free; the error is checked only after the array is freed.
    err = readCertPolicies(x, &pols, &nPols);
    std::vector<Policy> policies;
    for (int i = 0; i < nPols; i++)
        policies.push_back({pols[i].szOID ? pols[i].szOID : "", pols[i].szCPS ? pols[i].szCPS : "",
                            pols[i].szUserNotice ? pols[i].szUserNotice : "", pols[i].szCPS != nullptr,
                            pols[i].szUserNotice != nullptr});
    PolicyIdentifiers_free(pols, nPols);
    if (err != ERR_OK) cli::failCode("cert: reading the policies", err);
    const std::string sha1 = digestText(tsrkCertGetDigest, x, "sha1");
    const std::string keySha1 = digestText(tsrkCertGetPubkeyDigest, x, "publicKeySha1");
    clearErrors();

    if (args.has("json")) {
        cli::Json j;
        j.beginObject()
            .field("file", file)
            .field("subject", subject)
            .field("issuer", issuer)
            .field("serial", std::string(serial))
            .field("notBefore", notBefore)
            .field("notAfter", notAfter);
        // supported is true only when bits is above 0, and bits is null when it is 0.
        j.beginObject("publicKey").field("type", keyType).field("supported", bits > 0);
        if (bits > 0)
            j.field("bits", bits);
        else
            j.null("bits");
        // endObject closes publicKey before the policies array opens.
        j.endObject().beginArray("policies");
        for (const Policy& p : policies) {
            j.beginObject().field("oid", p.oid);
            if (p.hasCps) j.field("cps", p.cps); else j.null("cps");
            if (p.hasNotice) j.field("userNotice", p.notice); else j.null("userNotice");
            j.endObject();
        }
        // The final endObject closes the top-level object opened at the start.
        j.endArray().field("sha1", sha1).field("publicKeySha1", keySha1).endObject();
        j.print();
        return cli::kOk;
    }
    std::printf("subject: %s\nissuer: %s\nserial: %s\nnotBefore: %s\nnotAfter: %s\n", subject.c_str(), issuer.c_str(),
                serial, notBefore.c_str(), notAfter.c_str());
    if (bits > 0)
        std::printf("publicKey: RSA %d bits\n", bits);
    else
        std::printf("publicKey: not supported (%s)\n", keyType.c_str());
    for (const Policy& p : policies) {
        std::printf("policy: %s\n", p.oid.c_str());
        if (p.hasCps) std::printf("  CPS: %s\n", p.cps.c_str());
        if (p.hasNotice) std::printf("  userNotice: %s\n", p.notice.c_str());
    }
    std::printf("sha1: %s\npublicKeySha1: %s\n", sha1.c_str(), keySha1.c_str());
    return cli::kOk;
}

}  // namespace

namespace cmd {

const cli::Command cert = {
    "cert", "Print the names, serial, validity, key, policies and digests of a certificate.", "FILE", 1, 1,
    "Reads the certificate FILE, PEM or DER (the encoding is detected), or with --p12 the certificate of a "
    "PKCS#12 file, and prints its subject and issuer, serial number, validity (ISO 8601 UTC), public key, "
    "certificate policies and the Base64 SHA-1 digests of the certificate and of its public key.",
    {
        {"p12", 0, cli::Kind::Flag, nullptr, nullptr, "FILE is a PKCS#12 file."},
        {"pass", 0, cli::Kind::Value, "SRC", nullptr,
         "The password of the PKCS#12 file: pass:TEXT, env:VAR, file:PATH or fd:N; without it the terminal is "
         "asked (unless the file has no password)."},
        {"der", 0, cli::Kind::Flag, nullptr, nullptr, "Accepted for older scripts; the encoding is detected."},
        {"json", 0, cli::Kind::Flag, nullptr, nullptr,
         "Print one JSON document on standard output (see docs/cli-json.md)."},
    },
    {{"cert signer.pem", "shows the certificate signer.pem"},
     {"cert --p12 signer.p12 --pass env:P12PASS", "shows the certificate of a PKCS#12 file"},
     {"cert --json signer.der", "the same for a DER file, as JSON"}},
    runCert};

}  // namespace cmd
