// Subcommands that make and sign containers: create, sign, hash and
// set-signature.
#include <tessark/tessark.h>

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A MIME type from the file name's extension.
std::string guessMimeType(const std::string& file) {
    static const struct {
        const char* ext;
        const char* mime;
    } kTypes[] = {
        {"txt", "text/plain"},
        {"xml", "text/xml"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"csv", "text/csv"},
        {"pdf", "application/pdf"},
        {"json", "application/json"},
        {"rtf", "application/rtf"},
        {"zip", "application/zip"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"odt", "application/vnd.oasis.opendocument.text"},
        {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
    };
    const std::string base = getSimpleFileName(file.c_str());
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot + 1 < base.size()) {
        const std::string ext = lower(base.substr(dot + 1));
        for (const auto& t : kTypes)
            if (ext == t.ext) return t.mime;
    }
    return "application/octet-stream";
}

// Adds one file to the container with the given content type and computes
// its size and digest.
int addDataFile(SignedDoc* doc, const std::string& file, const char* contentType, const std::string& mime,
                const char* charset) {
    const bool hashcode = std::strcmp(contentType, CONTENT_HASHCODE) == 0;
    DataFile* df = nullptr;
    int err = DataFile_new(&df, doc, nullptr, file.c_str(), contentType, mime.c_str(), 0, nullptr, 0, nullptr,
                           charset);
    if (err) return failCode("create: " + file, err);
    if (hashcode) {
        // The element carries the document's digest, computed here.
        unsigned char digest[DIGEST_SHA1_LEN];
        int dlen = sizeof(digest);
        long size = 0;
        err = calculateFileDigest(file.c_str(), DIGEST_SHA1, digest, &dlen, &size);
        if (!err) err = tsrkDataFile_SetDetachedDigestValue(df, digest, dlen);
        if (!err) err = setString(&df->szDigestType, "sha1", -1);
        df->nSize = size;
        if (!err && std::strcmp(doc->szFormatVer, "1.0") != 0)
            err = generateDataFileXML(doc, df, file.c_str(), nullptr, nullptr);
    } else if (std::strcmp(contentType, CONTENT_EMBEDDED_BASE64) == 0 && std::strcmp(doc->szFormatVer, "1.0") != 0 &&
               file.size() < 200) {
        // The digest of a Base64 element is computed as the container is
        // written, in the same pass that encodes and writes the body: only
        // the size is needed now.
        long size = 0;
        err = calculateFileSize(file.c_str(), &size);
        if (!err) df->nSize = size;
    } else {
        err = calculateDataFileSizeAndDigest(doc, df->szId, file.c_str(), DIGEST_SHA1);
    }
    if (err) return failCode("create: " + file, err);
    return 0;
}

// ---- Embedding XML text ---------------------------------------------------
//
// An embedded XML document goes into the container without its XML
// declaration (and byte-order mark): UTF-8 as it is, ISO-8859-1 converted
// by the library as the format prescribes; other encodings are refused.

// A scratch directory for prepared copies, removed with what it holds.
class ScratchDir {
public:
    ScratchDir() = default;
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        for (const std::string& f : files_) unlink(f.c_str());
        for (const std::string& d : dirs_) rmdir(d.c_str());
        if (!path_.empty()) rmdir(path_.c_str());
    }
    // A path for a copy named `name`, in a folder of its own so that equal
    // names do not collide; empty on failure.
    std::string fileFor(const std::string& name) {
        if (path_.empty()) {
            char tmpl[] = "/tmp/tessark-xml-XXXXXX";
            if (!mkdtemp(tmpl)) return std::string();
            path_ = tmpl;
        }
        const std::string sub = path_ + "/" + std::to_string(dirs_.size());
        if (mkdir(sub.c_str(), 0700) != 0) return std::string();
        dirs_.push_back(sub);
        files_.push_back(sub + "/" + name);
        return files_.back();
    }

private:
    std::string path_;
    std::vector<std::string> dirs_;
    std::vector<std::string> files_;
};

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The value of the encoding pseudo-attribute of an XML declaration; empty
// when it has none.
std::string declaredEncoding(const std::string& decl) {
    size_t at = decl.find("encoding");
    if (at == std::string::npos) return std::string();
    at = decl.find('=', at);
    if (at == std::string::npos) return std::string();
    at = decl.find_first_of("\"'", at);
    if (at == std::string::npos) return std::string();
    const size_t end = decl.find(decl[at], at + 1);
    if (end == std::string::npos) return std::string();
    return decl.substr(at + 1, end - at - 1);
}

// What to embed for an XML file: `path` (the file itself or a prepared copy
// without declaration and byte-order mark) and its character set. Returns 0,
// or the exit status after a message.
int prepareXml(const std::string& file, ScratchDir& scratch, std::string& path, std::string& charset) {
    path = file;
    charset = "UTF-8";
    TessarkMemBuf raw = {nullptr, 0};
    int err = tsrkReadFile(file.c_str(), &raw);
    if (err) return failCode("create: " + file, err);
    std::string text(static_cast<const char*>(raw.pMem ? raw.pMem : ""), static_cast<size_t>(raw.nLen));
    tsrkMemBuf_free(&raw);
    if (text.compare(0, 2, "\xFE\xFF") == 0 || text.compare(0, 2, "\xFF\xFE") == 0)
        return fail("create: " + file + ": UTF-16 text cannot be embedded as XML; use --content base64");
    size_t pos = 0;
    const bool bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
    if (bom) pos = 3;
    std::string done;
    if (text.compare(pos, 5, "<?xml") == 0 && pos + 5 < text.size() &&
        (std::isspace(static_cast<unsigned char>(text[pos + 5])) || text[pos + 5] == '?')) {
        const size_t end = text.find("?>", pos);
        if (end == std::string::npos)
            return fail("create: " + file + ": its XML declaration does not end; use --content base64");
        const std::string enc = upper(declaredEncoding(text.substr(pos, end + 2 - pos)));
        if (enc == "ISO-8859-1" || enc == "ISO8859-1" || enc == "ISO_8859-1" || enc == "LATIN1" || enc == "LATIN-1") {
            if (bom)
                return fail("create: " + file + ": a UTF-8 byte-order mark with an ISO-8859-1 declaration; use --content base64");
            charset = "ISO-8859-1";
            done = "removed its XML declaration; embedded converted from ISO-8859-1 to UTF-8";
        } else if (enc.empty() || enc == "UTF-8" || enc == "UTF8") {
            done = bom ? "removed its byte-order mark and XML declaration; embedded as UTF-8"
                       : "removed its XML declaration; embedded as UTF-8";
        } else {
            return fail("create: " + file + ": encoding " + declaredEncoding(text.substr(pos, end + 2 - pos)) +
                        " cannot be embedded as XML; use --content base64");
        }
        pos = end + 2;
        // The line break after the declaration goes with it.
        if (text.compare(pos, 2, "\r\n") == 0)
            pos += 2;
        else if (pos < text.size() && text[pos] == '\n')
            pos += 1;
    } else if (bom) {
        done = "removed its byte-order mark; embedded as UTF-8";
    } else {
        return 0;
    }
    path = scratch.fileFor(getSimpleFileName(file.c_str()));
    if (path.empty()) return fail("create: " + file + ": cannot make a temporary copy");
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fwrite(text.data() + pos, 1, text.size() - pos, f) == text.size() - pos;
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) return fail("create: " + file + ": cannot write a temporary copy");
    std::fprintf(stderr, "tessark: create: %s: %s\n", file.c_str(), done.c_str());
    return 0;
}

int runCreate(const std::vector<std::string>& args) {
    std::string out, format, version, content = "base64", mime, error;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); i++) {
        std::string v;
        if (optionValue(args, i, "-o", out, error) || optionValue(args, i, "--format", format, error) ||
            optionValue(args, i, "--version", version, error) || optionValue(args, i, "--content", content, error) ||
            optionValue(args, i, "--mime", mime, error)) {
            if (!error.empty()) return fail("create: " + error);
        } else if (!args[i].empty() && args[i][0] == '-') {
            return fail("create: unknown option " + args[i]);
        } else {
            files.push_back(args[i]);
        }
    }
    if (out.empty()) return fail("create: -o OUT is required");
    if (files.empty()) return fail("create: no data files given");
    if (version.empty()) version = format == "ZT-XML" ? "1.0" : "1.3";
    if (format.empty()) format = version == "1.0" ? "ZT-XML" : "TESSARK-XML";
    const char* contentType = nullptr;
    if (content == "base64")
        contentType = CONTENT_EMBEDDED_BASE64;
    else if (content == "xml")
        contentType = CONTENT_EMBEDDED;
    else if (content == "detached")
        contentType = CONTENT_DETATCHED;
    else if (content == "hashcode")
        contentType = CONTENT_HASHCODE;
    else
        return fail("create: --content must be base64, xml, detached or hashcode");
    for (const std::string& f : files)
        if (!checkFileExists(f.c_str())) return fail("create: cannot read " + f);

    SignedDoc* raw = nullptr;
    int err = SignedDoc_new(&raw, format.c_str(), version.c_str());
    if (err) return failCode("create: " + format + " " + version, err);
    DocPtr doc(raw);
    ScratchDir scratch;
    const bool embedded = std::strcmp(contentType, CONTENT_EMBEDDED) == 0;
    for (const std::string& f : files) {
        std::string path = f, charset;
        if (embedded)
            if (int rc = prepareXml(f, scratch, path, charset)) return rc;
        int rc = addDataFile(doc.get(), path, contentType, mime.empty() ? guessMimeType(f) : mime,
                             embedded ? charset.c_str() : nullptr);
        if (rc) return rc;
    }
    err = createSignedDoc(doc.get(), nullptr, out.c_str());
    if (err) return failCode("create: " + out, err);
    return 0;
}

// ---- Reading a container -----------------------------------------------
//
// sign, hash and set-signature work on a container read from a file.
int readContainer(const std::string& what, const std::string& file, DocPtr& doc) {
    doc.reset();
    if (!checkFileExists(file.c_str())) return fail(what + ": cannot read " + file);
    SignedDoc* raw = nullptr;
    int err = tsrkSaxReadSignedDocFromFile(&raw, file.c_str(), 0, 0);
    doc.reset(raw);
    if (err || !raw) return failCode(what + ": " + file, err ? err : ERR_XML_PARSE);
    return 0;
}

int writeContainer(const std::string& what, SignedDoc* doc, const std::string& container, const std::string& out) {
    const std::string target = out.empty() ? container : out;
    int err = createSignedDoc(doc, container.c_str(), target.c_str());
    if (err) return failCode(what + ": " + target, err);
    return 0;
}

// A PKCS#12 file becomes a temporary PEM file with the key (encrypted with
// a random password) and the certificate, removed when this object dies.
class Pkcs12AsPem {
public:
    ~Pkcs12AsPem() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    int load(const std::string& p12, const std::string& pass) {
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        int err = ReadCertificateByPKCS12(&cert, p12.c_str(), pass.c_str(), &key);
        if (!err) {
            unsigned char rnd[18];
            RAND_bytes(rnd, sizeof(rnd));
            char hex[40];
            int hexLen = sizeof(hex);
            bin2hex(rnd, sizeof(rnd), hex, &hexLen);
            pass_.assign(hex, static_cast<size_t>(hexLen));
            char tmp[200];
            err = getTempFileName(tmp, sizeof(tmp));
            if (!err) {
                path_ = tmp;
                err = tsrkWriteKeyAndCertPem(key, cert, tmp, pass_.c_str());
            }
        }
        X509_free(cert);
        EVP_PKEY_free(key);
        return err;
    }
    const std::string& path() const { return path_; }
    const std::string& pass() const { return pass_; }

private:
    std::string path_;
    std::string pass_;
};

// A signature is made only with a certificate that is valid now: an
// expired or not yet valid one makes a signature that never verifies.
// `shown` names the file in messages, `certFile` holds the certificate.
int checkValidNow(const std::string& what, const std::string& shown, const std::string& certFile) {
    X509* x = nullptr;
    int err = ReadCertificate(&x, certFile.c_str());
    if (err) {
        // Signing reports a certificate it cannot read.
        X509_free(x);
        clearErrors();
        return 0;
    }
    const int rc = refuseUnlessValidNow(what + ": " + shown, x);
    X509_free(x);
    return rc;
}

int runSign(const std::vector<std::string>& args) {
    std::string container, key, cert, p12, pass, city, state, zip, country, out, error;
    std::vector<std::string> roles;
    bool allowExpired = false;
    for (size_t i = 0; i < args.size(); i++) {
        std::string role;
        if (args[i] == "--allow-expired") {
            allowExpired = true;
        } else if (optionValue(args, i, "--key", key, error) || optionValue(args, i, "--cert", cert, error) ||
            optionValue(args, i, "--p12", p12, error) || optionValue(args, i, "--pass", pass, error) ||
            optionValue(args, i, "--city", city, error) || optionValue(args, i, "--state", state, error) ||
            optionValue(args, i, "--zip", zip, error) || optionValue(args, i, "--country", country, error) ||
            optionValue(args, i, "-o", out, error)) {
            if (!error.empty()) return fail("sign: " + error);
        } else if (optionValue(args, i, "--role", role, error)) {
            if (!error.empty()) return fail("sign: " + error);
            roles.push_back(role);
        } else if (!args[i].empty() && args[i][0] == '-') {
            return fail("sign: unknown option " + args[i]);
        } else if (container.empty()) {
            container = args[i];
        } else {
            return fail("sign takes one container");
        }
    }
    if (container.empty()) return fail("sign: no container given");
    const bool withKey = !key.empty() || !cert.empty();
    if (withKey == !p12.empty()) return fail("sign: give either --key and --cert, or --p12");
    if (withKey && (key.empty() || cert.empty())) return fail("sign: --key and --cert go together");

    DocPtr doc;
    int rc = readContainer("sign", container, doc);
    if (rc) return rc;
    Pkcs12AsPem fromP12;
    if (!p12.empty()) {
        int err = fromP12.load(p12, pass);
        if (err) return failCode("sign: " + p12, err);
        key = cert = fromP12.path();
        pass = fromP12.pass();
    }
    if (!allowExpired)
        if (int rc2 = checkValidNow("sign", p12.empty() ? cert : p12, cert)) return rc2;
    SignatureInfo* sig = nullptr;
    int err = SignatureInfo_new(&sig, doc.get(), nullptr);
    if (!err) err = addAllDocInfos(doc.get(), sig);
    if (!err && (!city.empty() || !state.empty() || !zip.empty() || !country.empty()))
        err = setSignatureProductionPlace(sig, city.empty() ? nullptr : city.c_str(),
                                          state.empty() ? nullptr : state.c_str(), zip.empty() ? nullptr : zip.c_str(),
                                          country.empty() ? nullptr : country.c_str());
    for (const std::string& r : roles)
        if (!err) err = addSignerRole(sig, 0, r.c_str(), -1, 0);
    if (!err) err = calculateSigInfoSignature(doc.get(), sig, SIGNATURE_RSA, key.c_str(), pass.c_str(), cert.c_str());
    if (err) return failCode("sign", err);
    return writeContainer("sign", doc.get(), container, out);
}

int runHash(const std::vector<std::string>& args) {
    std::string container, cert, out, error;
    bool prefix = false, allowExpired = false;
    int enc = 2;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--allow-expired") {
            allowExpired = true;
        } else if (optionValue(args, i, "--cert", cert, error) || optionValue(args, i, "-o", out, error)) {
            if (!error.empty()) return fail("hash: " + error);
        } else if (args[i] == "--prefix") {
            prefix = true;
        } else if (args[i] == "--hex") {
            enc = 2;
        } else if (args[i] == "--base64") {
            enc = 1;
        } else if (!args[i].empty() && args[i][0] == '-') {
            return fail("hash: unknown option " + args[i]);
        } else if (container.empty()) {
            container = args[i];
        } else {
            return fail("hash takes one container");
        }
    }
    if (container.empty()) return fail("hash: no container given");
    if (cert.empty()) return fail("hash: --cert CERT.pem is required");
    DocPtr doc;
    int rc = readContainer("hash", container, doc);
    if (rc) return rc;
    if (!allowExpired)
        if (int rc2 = checkValidNow("hash", cert, cert)) return rc2;
    X509* x509 = nullptr;
    int err = ReadCertificate(&x509, cert.c_str());
    if (err) return failCode("hash: " + cert, err);
    SignatureInfo* sig = nullptr;
    err = tsrkPrepareSignature(doc.get(), &sig, nullptr, nullptr, nullptr, nullptr, nullptr, x509, nullptr);
    if (err) {
        // The certificate is the signature's only once it has been set.
        if (!sig || tsrkSigInfo_GetSignersCert(sig) != x509) X509_free(x509);
        return failCode("hash", err);
    }
    char hash[100];
    int len = sizeof(hash);
    err = tsrkGetSignedHash(sig, hash, &len, enc, prefix ? 1 : 0);
    if (err) return failCode("hash", err);
    rc = writeContainer("hash", doc.get(), container, out);
    if (rc) return rc;
    std::printf("%s\n%.*s\n", sig->szId, len, hash);
    return 0;
}

int runSetSignature(const std::vector<std::string>& args) {
    std::string container, sigId, hexFile, binFile, out, error;
    bool force = false;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--force") {
            force = true;
        } else if (optionValue(args, i, "--hex-file", hexFile, error) || optionValue(args, i, "--bin-file", binFile, error) ||
            optionValue(args, i, "-o", out, error)) {
            if (!error.empty()) return fail("set-signature: " + error);
        } else if (!args[i].empty() && args[i][0] == '-') {
            return fail("set-signature: unknown option " + args[i]);
        } else if (container.empty()) {
            container = args[i];
        } else if (sigId.empty()) {
            sigId = args[i];
        } else {
            return fail("set-signature takes a container and a signature Id");
        }
    }
    if (container.empty() || sigId.empty()) return fail("set-signature: give a container and a signature Id");
    if (hexFile.empty() == binFile.empty()) return fail("set-signature: give either --hex-file or --bin-file");
    DocPtr doc;
    int rc = readContainer("set-signature", container, doc);
    if (rc) return rc;
    SignatureInfo* sig = getSignatureWithId(doc.get(), sigId.c_str());
    if (!sig) return fail("set-signature: no signature " + sigId + " in " + container);
    if (sig->pSigValue && sig->pSigValue->mbufSignatureValue.nLen > 0) {
        // A confirmation is bound to the value it was given for.
        if (sig->pNotary)
            return fail("set-signature: " + sigId + " in " + container +
                        " has a value and a confirmation of it; the value cannot be replaced");
        if (!force)
            return fail("set-signature: " + sigId + " in " + container +
                        " already has a value; give --force to replace it");
    }
    int err;
    if (!hexFile.empty()) {
        err = setSignatureValueFromFile(sig, hexFile.c_str());
    } else {
        TessarkMemBuf value = {nullptr, 0};
        err = tsrkReadFile(binFile.c_str(), &value);
        if (!err)
            err = setSignatureValue(sig, static_cast<const unsigned char*>(value.pMem), static_cast<int>(value.nLen));
        tsrkMemBuf_free(&value);
    }
    if (err) return failCode("set-signature", err);
    return writeContainer("set-signature", doc.get(), container, out);
}

int runRemoveSignature(const std::vector<std::string>& args) {
    std::string container, sigId, out, error;
    for (size_t i = 0; i < args.size(); i++) {
        if (optionValue(args, i, "-o", out, error)) {
            if (!error.empty()) return fail("remove-signature: " + error);
        } else if (!args[i].empty() && args[i][0] == '-') {
            return fail("remove-signature: unknown option " + args[i]);
        } else if (container.empty()) {
            container = args[i];
        } else if (sigId.empty()) {
            sigId = args[i];
        } else {
            return fail("remove-signature takes a container and a signature Id");
        }
    }
    if (container.empty() || sigId.empty()) return fail("remove-signature: give a container and a signature Id");
    DocPtr doc;
    int rc = readContainer("remove-signature", container, doc);
    if (rc) return rc;
    if (!getSignatureWithId(doc.get(), sigId.c_str()))
        return fail("remove-signature: no signature " + sigId + " in " + container);
    clearErrors();
    int err = SignatureInfo_delete(doc.get(), sigId.c_str());
    if (err) return failCode("remove-signature", err);
    return writeContainer("remove-signature", doc.get(), container, out);
}

}  // namespace

const Command cmdCreate = {
    "create", "write a new container holding the given files",
    "create -o OUT [--format F --version V] [--content base64|xml|detached|hashcode] [--mime TYPE] FILE...",
    runCreate};
const Command cmdSign = {"sign", "add a signature made with a PEM key and certificate or a PKCS#12 file",
                         "sign CONTAINER (--key KEY.pem --cert CERT.pem | --p12 FILE.p12) [--pass PASS] [--role ROLE]... "
                         "[--city C] [--state S] [--zip Z] [--country C] [--allow-expired] [-o OUT]",
                         runSign};
const Command cmdHash = {"hash",
                         "add a signature for an outside signer; print its Id and the hash to sign",
                         "hash CONTAINER --cert CERT.pem [--prefix] [--hex|--base64] [--allow-expired] [-o OUT]", runHash};
const Command cmdSetSignature = {"set-signature", "put an outside signer's signature value into a prepared signature",
                                 "set-signature CONTAINER SIG-ID (--hex-file F | --bin-file F) [--force] [-o OUT]",
                                 runSetSignature};
const Command cmdRemoveSignature = {"remove-signature", "remove one signature (and its confirmation) from a container",
                                    "remove-signature CONTAINER SIG-ID [-o OUT]", runRemoveSignature};
