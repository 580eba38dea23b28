// Commands that confirm and check: notarize (obtain OCSP confirmations for a
// container's signatures), verify (signatures and confirmations) and
// ocsp-check (the OCSP status of one certificate).
#include <tessark/tessark.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"

namespace {

// The CA chain for a responder certificate: the given CAs, the one that
// issued `last` (when there is one) moved to the end.
std::vector<X509*> chainEndingWith(const std::vector<cli::CertPtr>& cas, X509* last) {
    std::vector<X509*> out;
    X509* issuer = nullptr;
    // Moves only the first CA that issued last. With cas [Inter, Root] and a responder issued by
    // Inter, the result is [Root, Inter, null]. A null last keeps the given order.
    for (const cli::CertPtr& c : cas) {
        if (!issuer && last && X509_check_issued(c.get(), last) == X509_V_OK)
            issuer = c.get();
        else
            out.push_back(c.get());
    }
    if (issuer) out.push_back(issuer);
    // The trailing null ends the array for the library calls that take data().
    out.push_back(nullptr);
    return out;
}

// Returns the first CA that issued cert, or null when none did or cert is null.
X509* issuerOf(const std::vector<cli::CertPtr>& cas, X509* cert) {
    for (const cli::CertPtr& c : cas)
        if (cert && X509_check_issued(c.get(), cert) == X509_V_OK) return c.get();
    return nullptr;
}

// Prefers the common name and falls back to the whole subject when there is none.
std::string nameOf(X509* cert) {
    if (!cert) return "(no certificate)";
    std::string out = cli::commonNameOf(cert);
    if (out.empty()) out = cli::subjectOf(cert);
    return cli::printable(out.c_str());
}

// Accepts a bare name only. It rejects empty, ".", "..", and anything with "/" or "\", so a name
// taken from the container cannot reach another directory.
bool plainFileName(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
           n.find('\\') == std::string::npos;
}

// Splits at the last colon: "proxy.local:3128" gives host "proxy.local" and port "3128". ":3128"
// and "proxy.local:" are rejected. Without --proxy both stay empty, and callers then pass null.
void splitProxy(const cli::Args& args, std::string& host, std::string& port) {
    const std::string proxy = args.value("proxy");
    if (proxy.empty()) return;
    const size_t colon = proxy.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= proxy.size()) args.usage("--proxy needs HOST:PORT");
    host = proxy.substr(0, colon);
    port = proxy.substr(colon + 1);
}

// Returns the ISO form when cli::isoTime can convert the stamp. Otherwise it returns the raw stamp
// made printable, or "?" when there is none.
std::string timeText(const SignedDoc* doc, const char* stamp) {
    const std::string iso = cli::isoTime(doc, stamp);
    return iso.empty() ? cli::printable(stamp ? stamp : "?") : iso;
}

// A name-type responder Id is written as text, a key-hash Id as hex, and any other type as null.
void responderJson(cli::Json& j, const NotaryInfo* n) {
    j.beginObject("responder");
    if (n->nRespIdType == RESPID_NAME_TYPE)
        j.field("type", "name").field("value", static_cast<const char*>(n->mbufRespId.pMem));
    else if (n->nRespIdType == RESPID_KEY_TYPE)
        j.field("type", "keyHash").field("value", cli::hexOf(n->mbufRespId.pMem, n->mbufRespId.nLen));
    else
        j.field("type", "unknown").null("value");
    j.endObject();
}

// Option definitions shared by the commands registered below.
const cli::Option kCa = {"ca", 0, cli::Kind::List, "FILE", nullptr,
                         "A CA certificate (PEM or DER) of the signers' and the responder's chains."};
const cli::Option kResponder = {"responder", 0, cli::Kind::Value, "FILE", nullptr,
                                "The OCSP responder's certificate (PEM or DER)."};
const cli::Option kP12 = {"p12", 0, cli::Kind::Value, "FILE", nullptr,
                          "A PKCS#12 file whose key signs the OCSP requests (for a responder that wants them "
                          "signed)."};
const cli::Option kPass = {"pass", 0, cli::Kind::Value, "SRC", nullptr,
                           "The password of --p12: pass:TEXT, env:VAR, file:PATH or fd:N; without it the terminal "
                           "is asked."};
const cli::Option kJson = {"json", 0, cli::Kind::Flag, nullptr, nullptr,
                           "Print one JSON document on standard output (see docs/cli-json.md)."};

// ---------------------------------------------------------------- notarize

int runNotarize(const cli::Args& args) {
    cli::Input input("container", args.operand(0));
    const std::string url = args.value("url");
    if (url.empty()) args.usage("give the OCSP responder's address with --url URL");
    std::string proxyHost, proxyPort;
    splitProxy(args, proxyHost, proxyPort);
    // A confirmation is stored only once it has been checked: that needs
    // the responder's certificate and the CAs.
    if (!args.has("responder"))
        args.usage("give --responder FILE (the OCSP responder's certificate) and --ca FILE for its CA chain: a "
                   "confirmation that cannot be checked is not stored");
    // Both requirements are checked before any file is loaded or any output is opened.
    if (args.values("ca").empty())
        args.usage("give --ca FILE for the CA chain of the signer and the OCSP responder: a confirmation that "
                   "cannot be checked is not stored");
    std::vector<cli::CertPtr> cas = cli::loadCerts("CA certificate", args.values("ca"));
    cli::CertPtr responder = cli::loadCert("responder certificate", args.value("responder"));
    const std::string p12 = args.value("p12");
    Secret pass;
    // The password is read only when --p12 is given. It stays in pass until it is wiped after the
    // requests.
    if (!p12.empty()) cli::loadPkcs12(args, p12, pass);

    // Every file given on the command line is handed to containerOutput along with the container.
    std::vector<std::string> inputs = args.values("ca");
    inputs.push_back(args.value("responder"));
    if (!p12.empty()) inputs.push_back(p12);
    std::unique_ptr<cli::Output> out = cli::containerOutput(args, input, inputs);
    cli::DocPtr doc = cli::readContainer(args, input);

    const std::string sigId = args.value("sig");
    // Chain for checking answers, with the responder's issuer moved last; it is built once and
    // used for every signature.
    std::vector<X509*> responderChain = chainEndingWith(cas, responder.get());
    // A signature counts as completed only when it carries a non-empty signature value.
    auto hasValue = [](const SignatureInfo* s) {
        return s->pSigValue && s->pSigValue->mbufSignatureValue.pMem && s->pSigValue->mbufSignatureValue.nLen > 0;
    };
    // A confirmation held already is kept when it verifies; one that does
    // not (no responder certificate with it, or a wrong one) is replaced.
    auto confirmed = [&](SignatureInfo* s) {
        if (!s->pNotary) return false;
        // Any nonzero code, whatever its cause, sends the signature for a new confirmation.
        const int err = verifyNotaryInfoCERT(doc.get(), s, s->pNotary, responderChain.data(), nullptr, responder.get());
        clearErrors();
        return err == 0;
    };
    struct Outcome {
        SignatureInfo* sig;
        const char* result;  // confirmed, replaced, kept, skipped
    };
    std::vector<Outcome> outcomes;
    std::vector<SignatureInfo*> todo;
    int skipped = 0;
    // Sorts each signature into skipped, kept, or to be confirmed. With --sig only the matching Id
    // is considered.
    for (int i = 0; i < doc->nSignatures; ++i) {
        SignatureInfo* s = doc->pSignatures[i];
        if (!sigId.empty() && (!s->szId || sigId != s->szId)) continue;
        if (!hasValue(s)) {
            // A prepared signature the outside signer never completed.
            if (!args.has("json"))
                std::printf("%s: skipped: the signature has no value (give it one with set-signature, or remove it "
                            "with remove-signature)\n",
                            s->szId ? s->szId : "?");
            outcomes.push_back({s, "skipped"});
            ++skipped;
        } else if (!sigId.empty() || !confirmed(s)) {
            // Named with --sig, a signature gets a new confirmation in any case.
            todo.push_back(s);
        } else {
            outcomes.push_back({s, "kept"});
        }
    }
    // With --sig, a name that matches nothing is a usage error. A match that has no value falls
    // through to the next check.
    if (!sigId.empty() && todo.empty() && !skipped)
        cli::fail(cli::kUsage, "notarize: no signature " + sigId + " in '" + input.shown() + "'");
    if (todo.empty())
        cli::fail(cli::kOther, skipped ? "notarize: no signature with a value to confirm in '" + input.shown() + "'"
                                       : "notarize: no signature without a confirmation in '" + input.shown() + "'");
    for (SignatureInfo* sig : todo) {
        // The signer's issuer is the last CA of the request's chain.
        std::vector<X509*> chain = chainEndingWith(cas, tsrkSigInfo_GetSignersCert(sig));
        // Recorded before the request, because after a successful call the signature holds the new
        // confirmation.
        const bool replacing = sig->pNotary != nullptr;
        // The PKCS#12 file, its password and the proxy parts are passed as null when not given.
        const int err = getConfirmationWithIp(doc.get(), sig, chain.data(), responder.get(),
                                              p12.empty() ? nullptr : p12.c_str(), p12.empty() ? nullptr : pass.c_str(),
                                              url.c_str(), proxyHost.empty() ? nullptr : proxyHost.c_str(),
                                              proxyPort.empty() ? nullptr : proxyPort.c_str(), 0);
        if (err) cli::failLib("cannot confirm signature " + cli::printable(sig->szId) + " of", input.shown(), err);
        outcomes.push_back({sig, replacing ? "replaced" : "confirmed"});
        if (!args.has("json"))
            std::printf("%s: confirmed at %s (verified)%s\n", sig->szId,
                        sig->pNotary ? timeText(doc.get(), sig->pNotary->timeProduced).c_str() : "?",
                        replacing ? ", replacing the one it held" : "");
    }
    // The password is wiped once every request is made, before the container is written.
    pass.wipe();
    cli::writeContainer(doc.get(), input.path(), *out);
    if (args.has("json")) {
        cli::Json j;
        j.beginObject().field("container", input.shown()).field("output", out->shown()).beginArray("signatures");
        // Kept and skipped outcomes come first in container order, then the confirmed and replaced
        // ones. The listed order can therefore differ from the container's.
        for (const Outcome& o : outcomes) {
            j.beginObject().field("id", o.sig->szId).field("result", o.result);
            const NotaryInfo* n = o.sig->pNotary;
            // A skipped signature reports a null confirmation even when it holds an older one.
            if (n && std::strcmp(o.result, "skipped") != 0) {
                j.beginObject("confirmation")
                    .field("id", n->szId)
                    .fieldOrNull("producedAt", cli::isoTime(doc.get(), n->timeProduced));
                responderJson(j, n);
                j.endObject();
            } else {
                j.null("confirmation");
            }
            j.endObject();
        }
        j.endArray().endObject();
        j.print();
    }
    return cli::kOk;
}

// ---------------------------------------------------------------- verify

struct Check {
    const char* name;
    int code;          // 0 passed
    bool performed;    // false: not made (its input missing); counts as failed
    std::string note;
};

// Loads the CAs and optional responder, resolves the detached data files, then runs three checks
// per signature in order. Each later check depends on the earlier ones passing. Output is either
// one text line per signature or one JSON document.
int runVerify(const cli::Args& args) {
    cli::Input input("container", args.operand(0));
    std::vector<cli::CertPtr> cas = cli::loadCerts("CA certificate", args.values("ca"));
    cli::CertPtr responder;
    if (args.has("responder")) responder = cli::loadCert("responder certificate", args.value("responder"));
    std::vector<std::string> names, paths;
    for (const std::string& d : args.values("detached")) {
        // Splits at the first '=', so the path may itself contain '='. An empty name is rejected.
        const size_t eq = d.find('=');
        if (eq == std::string::npos || eq == 0) args.usage("--detached needs NAME=PATH, not '" + d + "'");
        names.push_back(d.substr(0, eq));
        paths.push_back(d.substr(eq + 1));
    }
    cli::DocPtr doc = cli::readContainer(args, input);
    const std::string& container = input.name();
    // A detached data file that --detached does not place is looked for next
    // to the container, by its plain file name only: a path the container
    // names is never opened.
    const size_t slash = container.rfind('/');
    // "docs/c.tsrk" gives "docs", "/c.tsrk" gives "/", and a bare name or standard input gives
    // ".".
    const std::string dir =
        input.isStdin() || slash == std::string::npos ? "." : container.substr(0, slash == 0 ? 1 : slash);
    for (int i = 0; i < doc->nDataFiles; ++i) {
        const DataFile* df = doc->pDataFiles[i];
        if (!df->szContentType || std::strcmp(df->szContentType, CONTENT_DETATCHED) != 0 || !df->szFileName) continue;
        const std::string name = df->szFileName;
        bool given = false;
        // A name given with --detached keeps its own path. Other names are added only when
        // plainFileName accepts them.
        for (const std::string& n : names) given = given || n == name;
        if (given || !plainFileName(name)) continue;
        names.push_back(name);
        paths.push_back(dir + "/" + name);
    }
    std::vector<FilePath> fp;
    // FilePath holds pointers into names and paths, so neither vector may grow or shrink after
    // this line.
    for (size_t i = 0; i < names.size(); ++i) fp.push_back({&names[i][0], &paths[i][0]});

    // Which data files the signatures' digests are compared with contents,
    // and which only carry a digest.
    std::vector<std::string> byContents, byDigest, missing;
    // Hash-code data files carry only a digest. A detached file is checked by contents when its
    // path exists, and is listed as missing otherwise. Every other type is checked by contents.
    for (int i = 0; i < doc->nDataFiles; ++i) {
        const DataFile* df = doc->pDataFiles[i];
        const std::string type = df->szContentType ? df->szContentType : "";
        const std::string id = df->szId ? df->szId : "";
        if (type == CONTENT_HASHCODE) {
            byDigest.push_back(id);
        } else if (type == CONTENT_DETATCHED) {
            bool found = false;
            for (size_t k = 0; k < names.size(); ++k)
                if (df->szFileName && names[k] == df->szFileName && checkFileExists(paths[k].c_str())) found = true;
            (found ? byContents : missing).push_back(id);
        } else {
            byContents.push_back(id);
        }
    }

    std::vector<X509*> chain = chainEndingWith(cas, responder.get());
    // A container with no signatures is never valid.
    bool allValid = doc->nSignatures > 0;
    cli::Json j;
    const bool json = args.has("json");
    if (json) {
        j.beginObject().field("container", input.shown()).field("format", doc->szFormat).field("version",
                                                                                              doc->szFormatVer);
        j.beginObject("dataFiles");
        j.beginArray("contentsChecked");
        for (const std::string& s : byContents) j.value(s);
        j.endArray().beginArray("digestOnly");
        for (const std::string& s : byDigest) j.value(s);
        j.endArray().beginArray("missing");
        for (const std::string& s : missing) j.value(s);
        j.endArray().endObject();
        j.beginArray("signatures");
    } else if (doc->nSignatures == 0) {
        std::printf("%s: no signatures\n", input.shown().c_str());
    }
    for (int i = 0; i < doc->nSignatures; ++i) {
        SignatureInfo* sig = doc->pSignatures[i];
        X509* signer = tsrkSigInfo_GetSignersCert(sig);
        clearErrors();
        std::vector<Check> checks;
        std::string note;
        // The signer's certificate was issued by one of the given CAs.
        X509* signerCA = issuerOf(cas, signer);
        // Without --ca the issuer check is not made and counts as failed.
        if (cas.empty()) {
            checks.push_back({"signerIssuer", ERR_SIGNERS_CERT_NOT_TRUSTED, false, "no --ca given"});
            note = " (give --ca to check the signer's certificate)";
        } else if (!signerCA) {
            checks.push_back({"signerIssuer", ERR_CERT_ISSUER, true, "none of the --ca certificates issued it"});
            note = " (none of the --ca certificates issued the signer's)";
        } else {
            checks.push_back({"signerIssuer", ERR_OK, true, ""});
        }
        // err carries the first failure forward, and each later check is then recorded as not made
        // with that same code.
        int err = checks.back().code;
        if (!err) {
            // Data file digests, signed properties, signature value and the
            // signer's certificate, in the library's order.
            err = verifySignatureInfoCERT(doc.get(), sig, signerCA, input.path().c_str(), 1, fp.data(),
                                          static_cast<int>(fp.size()));
            checks.push_back({"signature", err, true, ""});
        } else {
            checks.push_back({"signature", err, false, "not made: the signer's certificate is not trusted"});
        }
        clearErrors();
        // A valid signature without any confirmation fails with ERR_NO_OCSP.
        if (!err && !sig->pNotary) {
            err = ERR_NO_OCSP;
            checks.push_back({"confirmation", err, true, "the signature has no confirmation"});
        } else if (!err && !responder) {
            err = ERR_OCSP_RESP_NOT_TRUSTED;
            note = " (give --responder to check the confirmation)";
            checks.push_back({"confirmation", err, false, "no --responder given"});
        } else if (!err) {
            err = verifyNotaryInfoCERT(doc.get(), sig, sig->pNotary, chain.data(), nullptr, responder.get());
            checks.push_back({"confirmation", err, true, ""});
        } else {
            checks.push_back({"confirmation", err, false, "not made: the signature is not valid"});
        }
        clearErrors();
        // The hint for an untrusted answer is added only when no earlier note explains the
        // failure. An incomplete signature's hint always replaces the note.
        if (err == ERR_OCSP_NOT_TRUSTED && note.empty())
            note = " (the signature carries no certificate of its OCSP responder: run notarize again with "
                   "--responder FILE and --ca FILE)";
        if (err == ERR_INCOMPLETE_SIGNATURE)
            note = " (the signature has no value: give it one with set-signature, or remove it with "
                   "remove-signature)";
        if (err) allValid = false;
        if (!json) {
            std::printf("%s  signer: %s  signed: %s  ", sig->szId ? cli::printable(sig->szId).c_str() : "?",
                        nameOf(signer).c_str(), timeText(doc.get(), sig->szTimeStamp).c_str());
            if (err)
                std::printf("error %d - %s%s\n", err, getErrorString(err), note.c_str());
            else
                std::printf("valid\n");
            // Text mode prints one line per signature and skips the JSON below.
            continue;
        }
        j.beginObject().field("id", sig->szId).field("valid", err == 0);
        if (err)
            j.field("errorCode", err).field("error", getErrorString(err));
        else
            j.null("errorCode").null("error");
        j.beginObject("signer")
            .fieldOrNull("subject", cli::subjectOf(signer))
            .fieldOrNull("serial", cli::serialOf(signer))
            .endObject();
        j.fieldOrNull("signingTime", cli::isoTime(doc.get(), sig->szTimeStamp));
        j.beginArray("checks");
        for (const Check& c : checks) {
            j.beginObject().field("name", c.name);
            // A check that was not made reads "not made" even though its code is nonzero.
            j.field("result", !c.performed ? "not made" : c.code ? "failed" : "passed");
            if (c.code)
                j.field("errorCode", c.code).field("error", getErrorString(c.code));
            else
                j.null("errorCode").null("error");
            j.fieldOrNull("note", c.note).endObject();
        }
        j.endArray();
        const NotaryInfo* n = sig->pNotary;
        if (!n) {
            j.null("confirmation");
        } else {
            j.beginObject("confirmation")
                .field("id", n->szId)
                .fieldOrNull("producedAt", cli::isoTime(doc.get(), n->timeProduced));
            responderJson(j, n);
            j.endObject();
        }
        j.endObject();
    }
    if (json) {
        j.endArray().field("valid", allValid).endObject();
        j.print();
    }
    return allValid ? cli::kOk : cli::kVerifyFailed;
}

// ---------------------------------------------------------------- ocsp-check

int runOcspCheck(const cli::Args& args) {
    // --issuer and --url are both required before any certificate is loaded.
    if (!args.has("issuer")) args.usage("give the certificate's issuer with --issuer FILE");
    const std::string url = args.value("url");
    if (url.empty()) args.usage("give the OCSP responder's address with --url URL");
    cli::CertPtr cert = cli::loadCert("certificate", args.operand(0));
    cli::CertPtr issuer = cli::loadCert("issuer certificate", args.value("issuer"));
    cli::CertPtr responder;
    if (args.has("responder")) responder = cli::loadCert("responder certificate", args.value("responder"));
    const std::string p12 = args.value("p12");
    Secret pass;
    if (!p12.empty()) cli::loadPkcs12(args, p12, pass);
    // The issuer forms a one-certificate chain ended by null.
    X509* chain[] = {issuer.get(), nullptr};
    // Without --responder a null responder is passed. The two proxy arguments are always null.
    const int err = verifyCertificateByOCSP(cert.get(), chain, responder.get(), url.c_str(), nullptr, nullptr,
                                            p12.empty() ? nullptr : p12.c_str(), p12.empty() ? nullptr : pass.c_str(),
                                            nullptr);
    pass.wipe();
    clearErrors();
    // Only a good status gives kOk; revoked and unknown print their word and give kVerifyFailed.
    if (err == 0) {
        std::printf("good\n");
        return cli::kOk;
    }
    if (err == ERR_OCSP_CERT_REVOKED) {
        std::printf("revoked\n");
        return cli::kVerifyFailed;
    }
    if (err == ERR_OCSP_CERT_UNKNOWN) {
        std::printf("unknown\n");
        return cli::kVerifyFailed;
    }
    // An answer that does not verify is a failed check, not a fault.
    const bool verdict = err == ERR_OCSP_WRONG_RESPID || err == ERR_OCSP_WRONG_SIGNATURE || err == ERR_OCSP_SIGN ||
                         err == ERR_OCSP_RESP_NOT_TRUSTED || err == ERR_OCSP_NOT_TRUSTED;
    // Any error outside the list keeps the status cli::statusOf gives it.
    cli::fail(verdict ? cli::kVerifyFailed : cli::statusOf(err),
              "ocsp-check '" + args.operand(0) + "': " + cli::causeOf(err));
}

}  // namespace

namespace cmd {

// Help text and options for notarize; runNotarize handles it.
const cli::Command notarize = {
    "notarize", "Obtain OCSP confirmations for a container's signatures.", "CONTAINER", 1, 1,
    "Asks the OCSP responder at --url about the signer's certificate of every signature of CONTAINER that has no "
    "valid confirmation yet (or of the one --sig names, which gets a new one in any case), checks each answer "
    "against --responder and the --ca chain, and stores it with the signature. A confirmation that cannot be "
    "checked is never stored. A prepared signature without a value is skipped.\n"
    "\n"
    "The container is updated in place, or written to -o FILE ('-' for standard output); either way the file is "
    "written beside its target and renamed into place when complete.",
    {
        {"url", 0, cli::Kind::Value, "URL", nullptr, "The OCSP responder's address (http://HOST:PORT/PATH); required."},
        kCa,
        kResponder,
        {"sig", 0, cli::Kind::Value, "ID", nullptr, "Confirm only the signature with this Id."},
        kP12,
        kPass,
        {"proxy", 0, cli::Kind::Value, "HOST:PORT", nullptr, "Reach the responder through this HTTP proxy."},
        {"output", 'o', cli::Kind::Value, "FILE", nullptr,
         "Write the container here ('-' for standard output) instead of updating it in place."},
        cli::kReaderOption,
        kJson,
    },
    {{"notarize contract.tsrk --url http://ocsp.example:8080 --ca root.pem --ca inter.pem --responder ocsp.pem",
      "confirms every signature of contract.tsrk that has no valid confirmation"},
     {"notarize contract.tsrk --sig S1 --url http://ocsp.example:8080 --ca root.pem --responder ocsp.pem -o new.tsrk",
      "gives signature S1 a new confirmation, written to new.tsrk"}},
    runNotarize};

// Help text and options for verify; runVerify handles it.
const cli::Command verify = {
    "verify", "Verify a container's signatures and their confirmations.", "CONTAINER", 1, 1,
    "Checks every signature of CONTAINER ('-' for standard input): the signer's certificate was issued by one of "
    "the --ca certificates, the digests of the data files and signed properties, the signature value and the "
    "certificate's validity, and the signature's OCSP confirmation against --responder and the --ca chain. A check "
    "that cannot be made (a missing --ca or --responder) counts as failed. One line is printed per signature: its "
    "Id, signer, signing time (ISO 8601 UTC) and 'valid' or the error.\n"
    "\n"
    "A detached data file is read from the path --detached gives for its name, else from the file of that plain "
    "name beside the container; a path the container names is never opened.\n"
    "\n"
    "The exit status is 0 only when there is at least one signature and every signature and confirmation is "
    "valid, 1 otherwise.",
    {
        kCa,
        kResponder,
        {"detached", 0, cli::Kind::List, "NAME=PATH", nullptr,
         "Read the detached data file NAME from PATH."},
        cli::kReaderOption,
        kJson,
    },
    {{"verify contract.tsrk --ca root.pem --ca inter.pem --responder ocsp.pem",
      "verifies every signature and confirmation of contract.tsrk"},
     {"verify --json contract.tsrk --ca root.pem --ca inter.pem --responder ocsp.pem | python3 -m json.tool",
      "the same as JSON, for scripts"}},
    runVerify};

// Help text and options for ocsp-check; runOcspCheck handles it.
const cli::Command ocspCheck = {
    "ocsp-check", "Ask an OCSP responder about one certificate.", "CERT", 1, 1,
    "Asks the OCSP responder at --url about CERT (PEM or DER), issued by --issuer, and prints 'good', 'revoked' "
    "or 'unknown'. With --responder the answer is checked against that certificate. The exit status is 0 for "
    "good, 1 for revoked, unknown or an answer that does not verify.",
    {
        {"issuer", 0, cli::Kind::Value, "FILE", nullptr, "The certificate of CERT's issuer; required."},
        {"url", 0, cli::Kind::Value, "URL", nullptr, "The OCSP responder's address; required."},
        kResponder,
        kP12,
        kPass,
    },
    {{"ocsp-check signer.pem --issuer inter.pem --url http://ocsp.example:8080 --responder ocsp.pem",
      "prints the status of signer.pem"}},
    runOcspCheck};

}  // namespace cmd
