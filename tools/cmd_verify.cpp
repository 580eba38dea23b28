// Subcommands that confirm and check: notarize (obtain OCSP confirmations
// for a container's signatures), verify (signatures and confirmations) and
// ocsp-check (the OCSP status of one certificate).
#include <tessark/tessark.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "trust_ops.h"

namespace {

struct CertFree {
    void operator()(X509* p) const { X509_free(p); }
};
using CertPtr = std::unique_ptr<X509, CertFree>;

int readCert(const std::string& what, const std::string& file, CertPtr& out) {
    X509* c = nullptr;
    int err = ReadCertificate(&c, file.c_str());
    if (err) return failCode(what + ": " + file, err);
    out.reset(c);
    return 0;
}

int readContainer(const std::string& what, const std::string& file, DocPtr& doc, const std::string& reader = "sax") {
    SignedDoc* raw = nullptr;
    int err = readContainerWith(reader, file, &raw);
    doc.reset(raw);
    if (err || !raw) return failCode(what + ": " + file, err ? err : ERR_XML_PARSE);
    return 0;
}

// The CA chain for a responder certificate: the given CAs, the one that
// issued `last` (when there is one) moved to the end.
std::vector<X509*> chainEndingWith(const std::vector<CertPtr>& cas, X509* last) {
    std::vector<X509*> out;
    X509* issuer = nullptr;
    for (const CertPtr& c : cas) {
        if (!issuer && last && X509_check_issued(c.get(), last) == X509_V_OK)
            issuer = c.get();
        else
            out.push_back(c.get());
    }
    if (issuer) out.push_back(issuer);
    out.push_back(nullptr);
    return out;
}

X509* issuerOf(const std::vector<CertPtr>& cas, X509* cert) {
    for (const CertPtr& c : cas)
        if (cert && X509_check_issued(c.get(), cert) == X509_V_OK) return c.get();
    return nullptr;
}

std::string nameOf(X509* cert) {
    if (!cert) return "(no certificate)";
    TessarkMemBuf b = {nullptr, 0};
    std::string out;
    if (tsrkCertGetSubjectCN(cert, &b) == 0 && b.pMem) out.assign(static_cast<const char*>(b.pMem), static_cast<size_t>(b.nLen));
    tsrkMemBuf_free(&b);
    if (out.empty() && tsrkCertGetSubjectDN(cert, &b) == 0 && b.pMem)
        out.assign(static_cast<const char*>(b.pMem), static_cast<size_t>(b.nLen));
    tsrkMemBuf_free(&b);
    for (char& ch : out)
        if (ch == '\n') ch = ' ';
    return out;
}

bool plainFileName(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
           n.find('\\') == std::string::npos;
}

bool splitProxy(const std::string& proxy, std::string& host, std::string& port) {
    size_t colon = proxy.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= proxy.size()) return false;
    host = proxy.substr(0, colon);
    port = proxy.substr(colon + 1);
    return true;
}

// ---------------------------------------------------------------- notarize

int runNotarize(const std::vector<std::string>& args) {
    std::string container, sigId, url, responderFile, p12, pass, proxy, out, error;
    std::vector<std::string> caFiles;
    for (size_t i = 0; i < args.size(); i++) {
        std::string ca;
        if (optionValue(args, i, "--sig", sigId, error) || optionValue(args, i, "--url", url, error) ||
            optionValue(args, i, "--responder", responderFile, error) || optionValue(args, i, "--p12", p12, error) ||
            optionValue(args, i, "--pass", pass, error) || optionValue(args, i, "--proxy", proxy, error) ||
            optionValue(args, i, "-o", out, error)) {
            if (!error.empty()) return fail("notarize: " + error);
        } else if (optionValue(args, i, "--ca", ca, error)) {
            if (!error.empty()) return fail("notarize: " + error);
            caFiles.push_back(ca);
        } else if (!args[i].empty() && args[i][0] == '-') {
            return fail("notarize: unknown option " + args[i]);
        } else if (container.empty()) {
            container = args[i];
        } else {
            return fail("notarize takes one container");
        }
    }
    if (container.empty()) return fail("notarize: no container given");
    if (url.empty() && caFiles.empty() && responderFile.empty() && p12.empty() && proxy.empty()) {
        // Everything from the trust configuration.
        const int err = initConfigStore(nullptr);
        DocPtr doc;
        int rc = err ? failCode("notarize: configuration", err) : readContainer("notarize", container, doc);
        if (!rc) rc = notarizeWithConfiguration(doc.get(), container, sigId, out.empty() ? container : out);
        cleanupConfigStore(nullptr);
        return rc;
    }
    if (url.empty()) return fail("notarize: --url URL is required with --ca, --responder, --p12 or --proxy");
    std::string proxyHost, proxyPort;
    if (!proxy.empty() && !splitProxy(proxy, proxyHost, proxyPort)) return fail("notarize: --proxy needs HOST:PORT");
    std::vector<CertPtr> cas;
    for (const std::string& f : caFiles) {
        CertPtr c;
        if (int rc = readCert("notarize", f, c)) return rc;
        cas.push_back(std::move(c));
    }
    CertPtr responder;
    if (!responderFile.empty())
        if (int rc = readCert("notarize", responderFile, responder)) return rc;
    DocPtr doc;
    if (int rc = readContainer("notarize", container, doc)) return rc;

    // A confirmation is stored only once it has been checked: that needs
    // the responder's certificate and the CAs.
    if (!responder)
        return fail("notarize: give --responder FILE (the OCSP responder's certificate) and --ca FILE for its CA "
                    "chain: a confirmation that cannot be checked is not stored");
    if (cas.empty())
        return fail("notarize: give --ca FILE for the CA chain of the signer and the OCSP responder: a "
                    "confirmation that cannot be checked is not stored");
    std::vector<X509*> responderChain = chainEndingWith(cas, responder.get());
    auto hasValue = [](const SignatureInfo* s) {
        return s->pSigValue && s->pSigValue->mbufSignatureValue.pMem && s->pSigValue->mbufSignatureValue.nLen > 0;
    };
    // A confirmation held already is kept when it verifies; one that does
    // not (no responder certificate with it, or a wrong one) is replaced.
    auto confirmed = [&](SignatureInfo* s) {
        if (!s->pNotary) return false;
        int err = verifyNotaryInfoCERT(doc.get(), s, s->pNotary, responderChain.data(), nullptr, responder.get());
        clearErrors();
        return err == 0;
    };
    std::vector<SignatureInfo*> todo;
    int skipped = 0;
    for (int i = 0; i < doc->nSignatures; ++i) {
        SignatureInfo* s = doc->pSignatures[i];
        if (!sigId.empty() && (!s->szId || sigId != s->szId)) continue;
        if (!hasValue(s)) {
            // A prepared signature the outside signer never completed.
            std::printf("%s: skipped: the signature has no value (give it one with set-signature, or remove it "
                        "with remove-signature)\n",
                        s->szId ? s->szId : "?");
            ++skipped;
        } else if (!sigId.empty() || !confirmed(s)) {
            // Named with --sig, a signature gets a new confirmation in any case.
            todo.push_back(s);
        }
    }
    if (!sigId.empty() && todo.empty() && !skipped)
        return fail("notarize: no signature " + sigId + " in " + container);
    if (todo.empty())
        return fail(skipped ? "notarize: no signature with a value to confirm in " + container
                            : "notarize: no signature without a confirmation in " + container);
    for (SignatureInfo* sig : todo) {
        // The signer's issuer is the last CA of the request's chain.
        std::vector<X509*> chain = chainEndingWith(cas, tsrkSigInfo_GetSignersCert(sig));
        const bool replacing = sig->pNotary != nullptr;
        int err = getConfirmationWithIp(doc.get(), sig, chain.data(), responder.get(),
                                        p12.empty() ? nullptr : p12.c_str(), p12.empty() ? nullptr : pass.c_str(),
                                        url.c_str(), proxyHost.empty() ? nullptr : proxyHost.c_str(),
                                        proxyPort.empty() ? nullptr : proxyPort.c_str(), 0);
        if (err) return failCode("notarize: " + std::string(sig->szId), err);
        std::printf("%s: confirmed at %s (verified)%s\n", sig->szId,
                    sig->pNotary && sig->pNotary->timeProduced ? sig->pNotary->timeProduced : "?",
                    replacing ? ", replacing the one it held" : "");
    }
    const std::string target = out.empty() ? container : out;
    int err = createSignedDoc(doc.get(), container.c_str(), target.c_str());
    if (err) return failCode("notarize: " + target, err);
    return 0;
}

// ---------------------------------------------------------------- verify

int runVerify(const std::vector<std::string>& args) {
    std::string container, responderFile, error, reader = "sax";
    std::vector<std::string> caFiles, detached;
    for (size_t i = 0; i < args.size(); i++) {
        std::string v;
        if (readerOption(args, i, reader, error)) {
            if (!error.empty()) return fail("verify: " + error);
        } else if (optionValue(args, i, "--responder", responderFile, error)) {
            if (!error.empty()) return fail("verify: " + error);
        } else if (optionValue(args, i, "--ca", v, error)) {
            if (!error.empty()) return fail("verify: " + error);
            caFiles.push_back(v);
        } else if (optionValue(args, i, "--detached", v, error)) {
            if (!error.empty()) return fail("verify: " + error);
            if (v.find('=') == std::string::npos || v.find('=') == 0)
                return fail("verify: --detached needs NAME=PATH");
            detached.push_back(v);
        } else if (!args[i].empty() && args[i][0] == '-') {
            return fail("verify: unknown option " + args[i]);
        } else if (container.empty()) {
            container = args[i];
        } else {
            return fail("verify takes one container");
        }
    }
    if (container.empty()) return fail("verify: no container given");
    std::vector<CertPtr> cas;
    for (const std::string& f : caFiles) {
        CertPtr c;
        if (int rc = readCert("verify", f, c)) return rc;
        cas.push_back(std::move(c));
    }
    CertPtr responder;
    if (!responderFile.empty())
        if (int rc = readCert("verify", responderFile, responder)) return rc;
    std::vector<std::string> names, paths;
    for (const std::string& d : detached) {
        names.push_back(d.substr(0, d.find('=')));
        paths.push_back(d.substr(d.find('=') + 1));
    }
    DocPtr doc;
    if (int rc = readContainer("verify", container, doc, reader)) return rc;
    // A detached data file that --detached does not place is looked for next
    // to the container, by its plain file name only: a path the container
    // names is never opened.
    const size_t slash = container.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : container.substr(0, slash == 0 ? 1 : slash);
    for (int i = 0; i < doc->nDataFiles; ++i) {
        const DataFile* df = doc->pDataFiles[i];
        if (!df->szContentType || std::strcmp(df->szContentType, CONTENT_DETATCHED) != 0 || !df->szFileName) continue;
        const std::string name = df->szFileName;
        bool given = false;
        for (const std::string& n : names) given = given || n == name;
        if (given || !plainFileName(name)) continue;
        names.push_back(name);
        paths.push_back(dir + "/" + name);
    }
    std::vector<FilePath> fp;
    for (size_t i = 0; i < names.size(); ++i) fp.push_back({&names[i][0], &paths[i][0]});
    if (doc->nSignatures == 0) {
        std::printf("%s: no signatures\n", container.c_str());
        return 1;
    }
    if (caFiles.empty() && responderFile.empty()) {
        // The CAs and responders of the trust configuration.
        const int err = initConfigStore(nullptr);
        const int rc = err ? failCode("verify: configuration", err) : verifyWithConfiguration(doc.get(), container, fp);
        cleanupConfigStore(nullptr);
        return rc;
    }
    std::vector<X509*> chain = chainEndingWith(cas, responder.get());
    bool allValid = true;
    for (int i = 0; i < doc->nSignatures; ++i) {
        SignatureInfo* sig = doc->pSignatures[i];
        X509* signer = tsrkSigInfo_GetSignersCert(sig);
        clearErrors();
        int err;
        std::string note;
        X509* signerCA = issuerOf(cas, signer);
        if (cas.empty()) {
            err = ERR_SIGNERS_CERT_NOT_TRUSTED;
            note = " (give --ca to check the signer's certificate)";
        } else if (!signerCA) {
            err = ERR_CERT_ISSUER;
            note = " (none of the --ca certificates issued the signer's)";
        } else {
            err = verifySignatureInfoCERT(doc.get(), sig, signerCA, container.c_str(), 1, fp.data(),
                                          static_cast<int>(fp.size()));
        }
        if (!err && !sig->pNotary) {
            err = ERR_NO_OCSP;
        } else if (!err && !responder) {
            err = ERR_OCSP_RESP_NOT_TRUSTED;
            note = " (give --responder to check the confirmation)";
        } else if (!err) {
            err = verifyNotaryInfoCERT(doc.get(), sig, sig->pNotary, chain.data(), nullptr, responder.get());
        }
        if (err == ERR_OCSP_NOT_TRUSTED && note.empty())
            note = " (the signature carries no certificate of its OCSP responder: run notarize again with "
                   "--responder FILE and --ca FILE)";
        if (err == ERR_INCOMPLETE_SIGNATURE)
            note = " (the signature has no value: give it one with set-signature, or remove it with "
                   "remove-signature)";
        std::printf("%s  signer: %s  signed: %s  ", sig->szId ? sig->szId : "?", nameOf(signer).c_str(),
                    sig->szTimeStamp ? sig->szTimeStamp : "?");
        if (err) {
            allValid = false;
            std::printf("error %d - %s%s\n", err, getErrorString(err), note.c_str());
        } else {
            std::printf("valid\n");
        }
    }
    clearErrors();
    return allValid ? 0 : 1;
}

// ---------------------------------------------------------------- ocsp-check

int runOcspCheck(const std::vector<std::string>& args) {
    std::string certFile, issuerFile, url, responderFile, p12, pass, error;
    for (size_t i = 0; i < args.size(); i++) {
        if (optionValue(args, i, "--issuer", issuerFile, error) || optionValue(args, i, "--url", url, error) ||
            optionValue(args, i, "--responder", responderFile, error) || optionValue(args, i, "--p12", p12, error) ||
            optionValue(args, i, "--pass", pass, error)) {
            if (!error.empty()) return fail("ocsp-check: " + error);
        } else if (!args[i].empty() && args[i][0] == '-') {
            return fail("ocsp-check: unknown option " + args[i]);
        } else if (certFile.empty()) {
            certFile = args[i];
        } else {
            return fail("ocsp-check takes one certificate");
        }
    }
    if (certFile.empty()) return fail("ocsp-check: no certificate given");
    if (issuerFile.empty()) return fail("ocsp-check: --issuer CA.pem is required");
    if (url.empty()) return fail("ocsp-check: --url URL is required");
    CertPtr cert, issuer, responder;
    if (int rc = readCert("ocsp-check", certFile, cert)) return rc;
    if (int rc = readCert("ocsp-check", issuerFile, issuer)) return rc;
    if (!responderFile.empty())
        if (int rc = readCert("ocsp-check", responderFile, responder)) return rc;
    X509* chain[] = {issuer.get(), nullptr};
    int err = verifyCertificateByOCSP(cert.get(), chain, responder.get(), url.c_str(), nullptr, nullptr,
                                      p12.empty() ? nullptr : p12.c_str(), p12.empty() ? nullptr : pass.c_str(),
                                      nullptr);
    clearErrors();
    if (err == 0) {
        std::printf("good\n");
        return 0;
    }
    if (err == ERR_OCSP_CERT_REVOKED) {
        std::printf("revoked\n");
        return 1;
    }
    if (err == ERR_OCSP_CERT_UNKNOWN) {
        std::printf("unknown\n");
        return 1;
    }
    return failCode("ocsp-check", err);
}

}  // namespace

const Command cmdNotarize = {
    "notarize", "obtain OCSP confirmations for a container's signatures",
    "notarize CONTAINER [--sig ID] [--url URL [--ca FILE]... [--responder FILE] [--p12 FILE --pass P] "
    "[--proxy HOST:PORT]] [-o OUT]\n  without --url: the responders, CAs, URL, token and proxy of the configuration",
    runNotarize};
const Command cmdVerify = {
    "verify", "verify a container's signatures and confirmations",
    "verify CONTAINER [--ca FILE]... [--responder FILE] [--detached NAME=PATH]... [--reader sax|pull]\n"
    "  without --ca and --responder: the CAs and responders of the configuration", runVerify};
const Command cmdOcspCheck = {
    "ocsp-check", "ask an OCSP responder about one certificate",
    "ocsp-check CERT --issuer CA.pem --url URL [--responder FILE] [--p12 FILE --pass P]", runOcspCheck};
