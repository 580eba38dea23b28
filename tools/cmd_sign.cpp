// Subcommands that make and sign containers: create, sign, hash and
// set-signature.
#include <tessark/tessark.h>

#include <libxml/globals.h>
#include <libxml/parser.h>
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
#include "secret.h"

namespace {

// Lower-cases byte by byte; the cast to unsigned char keeps bytes above 127 from reaching
// std::tolower as negative values.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A MIME type from the file name's extension.
std::string guessMimeType(const std::string& file) {
    // Lookup is an exact match on the lower-cased extension, so an extension missing from this
    // table falls back to the generic type below.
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
    // The extension is taken from the simple file name, so a dot in a directory name is never read
    // as one: "/a.b/readme" has no dot in "readme" and gets the generic type.
    const std::string base = getSimpleFileName(file.c_str());
    const size_t dot = base.rfind('.');
    // A name ending in a dot, such as "notes.", has nothing after it and falls through to the
    // generic type.
    if (dot != std::string::npos && dot + 1 < base.size()) {
        // Case is ignored: "SCAN.PDF" gives "pdf", which maps to application/pdf.
        const std::string ext = lower(base.substr(dot + 1));
        for (const auto& t : kTypes)
            if (ext == t.ext) return t.mime;
    }
    // Used for every name with no extension or an unlisted one.
    return "application/octet-stream";
}

// Adds one file to the container with the given content type and computes
// its size and digest.
// Its Id is "D" and the number nextId, counted by the caller: the Id the
// library would choose, without a scan of every data file per file added.
void addDataFile(SignedDoc* doc, int nextId, const std::string& file, const char* contentType,
                 const std::string& mime, const char* charset) {
    // Hashcode content keeps only a SHA-1 digest in the container, so that branch computes the
    // digest itself instead of letting the library read the body.
    const bool hashcode = std::strcmp(contentType, CONTENT_HASHCODE) == 0;
    DataFile* df = nullptr;
    const std::string id = "D" + std::to_string(nextId);
    // The library creates the element with the given Id; any failure ends the command before a
    // size or digest is computed.
    int err = DataFile_new(&df, doc, id.c_str(), file.c_str(), contentType, mime.c_str(), 0, nullptr, 0, nullptr,
                           charset);
    if (err) cli::failLib("cannot add data file", file, err);
    if (hashcode) {
        // The element carries the document's digest, computed here.
        unsigned char digest[DIGEST_SHA1_LEN];
        int dlen = sizeof(digest);
        long size = 0;
        // The digest and the file size come from one pass over the file.
        err = calculateFileDigest(file.c_str(), DIGEST_SHA1, digest, &dlen, &size);
        if (!err) err = tsrkDataFile_SetDetachedDigestValue(df, digest, dlen);
        if (!err) err = setString(&df->szDigestType, "sha1", -1);
        df->nSize = size;
        // Version 1.0 containers skip this step; other versions get the element's XML generated
        // now from the computed digest.
        if (!err && std::strcmp(doc->szFormatVer, "1.0") != 0)
            err = generateDataFileXML(doc, df, file.c_str(), nullptr, nullptr);
    } else if (std::strcmp(contentType, CONTENT_EMBEDDED_BASE64) == 0 && std::strcmp(doc->szFormatVer, "1.0") != 0 &&
               file.size() < 200) {
        // The digest of a Base64 element is computed as the container is
        // written, in the same pass that encodes and writes the body: only
        // the size is needed now.
        long size = 0;
        // The Base64 shortcut applies only to paths shorter than 200 characters in a non-1.0
        // container; anything else takes the last branch.
        err = calculateFileSize(file.c_str(), &size);
        if (!err) df->nSize = size;
    } else {
        // Detached and embedded-XML files, and Base64 files outside the case above, get their size
        // and SHA-1 digest from the library by the element's Id.
        err = calculateDataFileSizeAndDigest(doc, df->szId, file.c_str(), DIGEST_SHA1);
    }
    if (err) cli::failLib("cannot add data file", file, err);
}

// ---- Embedding XML text ---------------------------------------------------
//
// An embedded XML document goes into the container without its XML
// declaration (and byte-order mark): UTF-8 as it is, ISO-8859-1 converted
// by the library as the format prescribes; other encodings are refused.

// A scratch directory for prepared copies, removed with what it holds.
class ScratchDir {
public:
    // Nothing is created until the first fileFor call, so an unused scratch directory leaves
    // nothing to remove.
    ScratchDir() = default;
    // Copying is refused so that only one object deletes these paths.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        // Files go first, then the numbered subfolders, then the base folder; rmdir only removes
        // empty directories, so any other order would leave folders behind.
        for (const std::string& f : files_) unlink(f.c_str());
        for (const std::string& d : dirs_) rmdir(d.c_str());
        // Removes the base folder, if one was made, once its subfolders are gone.
        if (!path_.empty()) rmdir(path_.c_str());
    }
    // A path for a copy named `name`, in a folder of its own so that equal
    // names do not collide; empty on failure.
    std::string fileFor(const std::string& name) {
        // The base folder is made lazily with mkdtemp, which replaces the six X characters and
        // creates the directory in one step.
        if (path_.empty()) {
            char tmpl[] = "/tmp/tessark-xml-XXXXXX";
            // On failure path_ stays empty, so a later call tries again.
            if (!mkdtemp(tmpl)) return std::string();
            path_ = tmpl;
        }
        // Subfolders are numbered by how many exist so far: two copies named "a.xml" become
        // <base>/0/a.xml and <base>/1/a.xml.
        const std::string sub = path_ + "/" + std::to_string(dirs_.size());
        // Mode 0700 keeps the copies readable only by the user running the command.
        if (mkdir(sub.c_str(), 0700) != 0) return std::string();
        dirs_.push_back(sub);
        // Only the path is recorded; the caller writes the file, and the destructor unlinks
        // whatever exists there.
        files_.push_back(sub + "/" + name);
        return files_.back();
    }

private:
    // Empty until fileFor first succeeds in making the base folder.
    std::string path_;
    std::vector<std::string> dirs_;
    std::vector<std::string> files_;
};

// Upper-cases byte by byte, used so encoding names compare without regard to case.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The value of the encoding pseudo-attribute of an XML declaration; empty
// when it has none.
std::string declaredEncoding(const std::string& decl) {
    // Only the first "encoding" in the declaration text is looked at.
    size_t at = decl.find("encoding");
    if (at == std::string::npos) return std::string();
    at = decl.find('=', at);
    if (at == std::string::npos) return std::string();
    // The value may be quoted with either kind of quote, and the closing quote must match the
    // opening one: in encoding='latin1' the ' at the start is matched by the next ', giving
    // latin1.
    at = decl.find_first_of("\"'", at);
    if (at == std::string::npos) return std::string();
    const size_t end = decl.find(decl[at], at + 1);
    // A missing closing quote gives an empty result, which the caller treats as no declared
    // encoding.
    if (end == std::string::npos) return std::string();
    return decl.substr(at + 1, end - at - 1);
}

// libxml2's own messages about the checked file (its input conversion, for
// example) are not shown: the one-line error says what is wrong.
void ignoreXmlMessage(void*, const char*, ...) {}

// Silences libxml2's global error output for as long as an object lives: the constructor saves the
// current handlers and the destructor puts them back.
class QuietXml {
public:
    // The current generic and structured handlers and their contexts are captured before anything
    // is replaced.
    QuietXml()
        : generic_(xmlGenericError), genericCtx_(xmlGenericErrorContext), structured_(xmlStructuredError),
          structuredCtx_(xmlStructuredErrorContext) {
        // Generic messages go to a function that discards them.
        xmlSetGenericErrorFunc(nullptr, ignoreXmlMessage);
        // Clearing the structured handler leaves only the silenced generic handler to receive
        // messages.
        xmlSetStructuredErrorFunc(nullptr, nullptr);
    }
    ~QuietXml() {
        // Restores the saved handlers even when the scope is left early, so later XML parsing in
        // the process reports as before.
        xmlSetGenericErrorFunc(genericCtx_, generic_);
        xmlSetStructuredErrorFunc(structuredCtx_, structured_);
    }
    // Copying is refused because a copy would restore the handlers a second time.
    QuietXml(const QuietXml&) = delete;
    QuietXml& operator=(const QuietXml&) = delete;

private:
    // Saved handler and context pairs, put back by the destructor.
    xmlGenericErrorFunc generic_;
    void* genericCtx_;
    xmlStructuredErrorFunc structured_;
    void* structuredCtx_;
};

// What to embed for an XML file: `path` (the file itself or a prepared copy
// without declaration and byte-order mark) and its character set.
void prepareXml(const cli::Args& args, const std::string& file, ScratchDir& scratch, std::string& path,
                std::string& charset) {
    // By default the file itself is embedded as UTF-8, and no temporary copy is made.
    path = file;
    charset = "UTF-8";
    // The whole file is read into memory, because both the parse and the copy work on this text.
    const std::string text = cli::readAll("data file", file);
    // A UTF-16 byte-order mark in either byte order ends the command before parsing is tried.
    if (text.compare(0, 2, "\xFE\xFF") == 0 || text.compare(0, 2, "\xFF\xFE") == 0)
        cli::failFile(cli::kOther, "cannot embed", file, "UTF-16 text cannot be embedded as XML; use --content base64");
    {
        // Only a well-formed document is embedded as XML (read without
        // network, document types or entity substitution).
        QuietXml quiet;
        // xmlReadMemory takes an int length, so text longer than INT_MAX is treated as unparsable
        // rather than truncated.
        xmlDocPtr parsed = text.size() > 0x7FFFFFFF ? nullptr
                                                    : xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr,
                                                                    nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                                                 XML_PARSE_NOWARNING);
        // The parse only checks well-formedness; the tree is freed at once and the original text
        // is what gets embedded.
        if (!parsed) cli::failFile(cli::kOther, "cannot embed", file, "not well-formed XML; use --content base64");
        xmlFreeDoc(parsed);
    }
    size_t pos = 0;
    // A UTF-8 byte-order mark is skipped by starting the declaration search at offset 3.
    const bool bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
    if (bom) pos = 3;
    std::string done;
    // The character after "<?xml" must be whitespace or '?', so "<?xml-stylesheet ...?>" is not
    // taken for a declaration.
    if (text.compare(pos, 5, "<?xml") == 0 && pos + 5 < text.size() &&
        (std::isspace(static_cast<unsigned char>(text[pos + 5])) || text[pos + 5] == '?')) {
        // The declaration ends at the first "?>" after its start.
        const size_t end = text.find("?>", pos);
        if (end == std::string::npos)
            cli::failFile(cli::kOther, "cannot embed", file, "its XML declaration does not end; use --content base64");
        // The declared encoding is upper-cased, so "latin1" and "LATIN1" both match below.
        const std::string enc = upper(declaredEncoding(text.substr(pos, end + 2 - pos)));
        // Every spelling here selects ISO-8859-1, which the library converts.
        if (enc == "ISO-8859-1" || enc == "ISO8859-1" || enc == "ISO_8859-1" || enc == "LATIN1" || enc == "LATIN-1") {
            // A UTF-8 byte-order mark cannot be reconciled with a declared ISO-8859-1, so the file
            // is refused.
            if (bom)
                cli::failFile(cli::kOther, "cannot embed", file,
                              "a UTF-8 byte-order mark with an ISO-8859-1 declaration; use --content base64");
            charset = "ISO-8859-1";
            done = "removed its XML declaration; embedded converted from ISO-8859-1 to UTF-8";
        } else if (enc.empty() || enc == "UTF-8" || enc == "UTF8") {
            done = bom ? "removed its byte-order mark and XML declaration; embedded as UTF-8"
                       : "removed its XML declaration; embedded as UTF-8";
        } else {
            // The message repeats the encoding as written in the file, not the upper-cased form.
            cli::failFile(cli::kOther, "cannot embed", file,
                          "encoding " + declaredEncoding(text.substr(pos, end + 2 - pos)) +
                              " cannot be embedded as XML; use --content base64");
        }
        // Skips past the "?>".
        pos = end + 2;
        // The line break after the declaration goes with it.
        if (text.compare(pos, 2, "\r\n") == 0)
            pos += 2;
        else if (pos < text.size() && text[pos] == '\n')
            pos += 1;
    } else if (bom) {
        done = "removed its byte-order mark; embedded as UTF-8";
    } else {
        // A file with neither a byte-order mark nor a declaration needs no copy: path still names
        // the original file.
        return;
    }
    // The copy keeps the original's simple file name, in a subfolder of its own.
    path = scratch.fileFor(getSimpleFileName(file.c_str()));
    if (path.empty()) cli::failFile(cli::kInputOutput, "cannot embed", file, "cannot make a temporary copy");
    FILE* f = std::fopen(path.c_str(), "wb");
    // Writes everything after the removed prefix; a short write, like a failed open, counts as
    // failure.
    bool ok = f && std::fwrite(text.data() + pos, 1, text.size() - pos, f) == text.size() - pos;
    // A failing fclose also counts as failure, since buffered data may not have reached the file.
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) cli::failFile(cli::kInputOutput, "cannot embed", file, "cannot write a temporary copy");
    // Tells the user what was removed and how the text is embedded.
    cli::note(args, "create: " + file + ": " + done);
}

// Builds a new container from the operand files, writes it to -o, and returns the success code.
int runCreate(const cli::Args& args) {
    // Rejects any --content value outside the four listed.
    const std::string content = args.choice("content", {"base64", "xml", "detached", "hashcode"});
    std::string format = args.value("format"), version = args.value("version");
    // Defaults fill each other in: with neither option the result is 1.3 and TESSARK-XML; --format
    // ZT-XML alone gives version 1.0; --version 1.0 alone gives ZT-XML.
    if (version.empty()) version = format == "ZT-XML" ? "1.0" : "1.3";
    if (format.empty()) format = version == "1.0" ? "ZT-XML" : "TESSARK-XML";
    const char* contentType = content == "base64" ? CONTENT_EMBEDDED_BASE64
                              : content == "xml"  ? CONTENT_EMBEDDED
                              : content == "detached" ? CONTENT_DETATCHED
                                                      : CONTENT_HASHCODE;
    const std::vector<std::string>& files = args.operands();
    for (const std::string& f : files) {
        // A data file given as "-" is refused, and every operand must be readable, before the
        // container is made.
        if (f == "-") args.usage("a data file is read from a file, not from standard input");
        cli::requireReadable("data file", f);
    }
    cli::Output out(args.value("output"), files);
    SignedDoc* raw = nullptr;
    int err = SignedDoc_new(&raw, format.c_str(), version.c_str());
    // The container is owned by the smart pointer from here on, including on the failure path
    // below.
    cli::DocPtr doc(raw);
    if (err) cli::fail(cli::kUsage, "create: cannot make a container of format " + format + " " + version + ": " +
                                        cli::causeOf(err));
    ScratchDir scratch;
    const bool embedded = std::strcmp(contentType, CONTENT_EMBEDDED) == 0;
    const std::string mime = args.value("mime");
    // The first free Id is read once; each added file then takes the next number, as addDataFile
    // expects.
    int nextId = getNextDataFileId(doc.get());
    for (const std::string& f : files) {
        std::string path = f, charset;
        // Only XML content is prepared; path may become a temporary copy, and charset becomes
        // UTF-8 or ISO-8859-1.
        if (embedded) prepareXml(args, f, scratch, path, charset);
        // The MIME type is guessed from the original operand name, and the charset is passed only
        // for embedded XML.
        addDataFile(doc.get(), nextId++, path, contentType, mime.empty() ? guessMimeType(f) : mime,
                    embedded ? charset.c_str() : nullptr);
    }
    // An empty path marks a new container with no existing file to update.
    cli::writeContainer(doc.get(), std::string(), out);
    return cli::kOk;
}

// A PKCS#12 file becomes a temporary PEM file with the key (encrypted with
// a random password) and the certificate, removed when this object dies.
class Pkcs12AsPem {
public:
    // Removes the temporary PEM file, if one was made, when the object goes out of scope.
    ~Pkcs12AsPem() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    void load(const cli::Args& args, const std::string& p12) {
        // Holds the PKCS#12 file's password while the file is loaded.
        Secret pass;
        cli::Pkcs12 loaded = cli::loadPkcs12(args, p12, pass);
        // Eighteen random bytes become the PEM password as hex, 36 characters at two per byte,
        // which fits the 40-character buffer; hexLen reports how many were written.
        unsigned char rnd[18];
        RAND_bytes(rnd, sizeof(rnd));
        char hex[40];
        int hexLen = sizeof(hex);
        bin2hex(rnd, sizeof(rnd), hex, &hexLen);
        pass_.assign(hex, static_cast<size_t>(hexLen));
        char tmp[200];
        int err = getTempFileName(tmp, sizeof(tmp));
        // The temporary path is recorded before writing, so the destructor removes it even if the
        // write fails.
        if (!err) {
            path_ = tmp;
            // Key and certificate go into one file, so callers use this one path for both.
            err = tsrkWriteKeyAndCertPem(loaded.key.get(), loaded.cert.get(), tmp, pass_.c_str());
        }
        if (err) cli::failLib("cannot use PKCS#12 file", p12, err);
    }
    const std::string& path() const { return path_; }
    const std::string& pass() const { return pass_; }

private:
    // Empty until a temporary file name has been obtained.
    std::string path_;
    // The random password protecting the key in the temporary file.
    std::string pass_;
};

// A certificate file the library reads as PEM: the file itself, or a
// temporary PEM copy of a DER file.
class PemCert {
public:
    // Only a temporary copy is removed; a certificate used in place is left alone.
    ~PemCert() {
        if (!temp_.empty()) unlink(temp_.c_str());
    }
    void load(const std::string& file) {
        // The certificate is parsed first, so a file that is neither PEM nor DER fails here.
        cert_ = cli::loadCert("certificate", file);
        path_ = file;
        // A file containing "-----BEGIN " is taken to be PEM and used as it is.
        if (cli::readAll("certificate", file).find("-----BEGIN ") != std::string::npos) return;
        char tmp[200];
        int err = getTempFileName(tmp, sizeof(tmp));
        if (!err) {
            // Both path_ and temp_ name the copy: path_ is what callers use and temp_ is what the
            // destructor removes.
            temp_ = path_ = tmp;
            // A copy is written in PEM for the library.
            err = saveCert(cert_.get(), tmp, FILE_FORMAT_PEM);
        }
        if (err) cli::failLib("cannot use certificate", file, err);
    }
    const std::string& path() const { return path_; }
    X509* cert() const { return cert_.get(); }

private:
    cli::CertPtr cert_;
    std::string path_, temp_;
};

// Each named option that is present ends the command with a usage message naming it and the form
// it conflicts with.
void refuseSecretOptions(const cli::Args& args, std::initializer_list<const char*> names, const char* form) {
    for (const char* n : names)
        if (args.has(n)) args.usage(std::string("--") + n + " does not go with " + form);
}

// Signs the container with a PEM key and certificate or with a PKCS#12 file, then writes the
// container in place or to -o.
int runSignWithKey(const cli::Args& args) {
    refuseSecretOptions(args, {"module", "slot", "pin", "confirm"}, "a key file (they are for --pkcs11)");
    const bool withKey = args.has("key") || args.has("cert");
    // Equality means both forms were given or neither was, and both cases are refused.
    if (withKey == args.has("p12")) args.usage("give either --key and --cert, or --p12 (or --pkcs11)");
    if (withKey && (!args.has("key") || !args.has("cert"))) args.usage("--key and --cert go together");
    cli::Input input("container", args.operand(0));
    std::vector<std::string> inputs;
    for (const char* n : {"key", "cert", "p12"})
        if (args.has(n)) inputs.push_back(args.value(n));
    // The output is settled before any password is asked for or the container is read, and the
    // key, certificate and PKCS#12 files are passed along as inputs.
    std::unique_ptr<cli::Output> out = cli::containerOutput(args, input, inputs);

    std::string key, certPath, shown;
    Secret keyPass;
    // These objects outlive the signing call below, so their temporary files still exist when the
    // library reads them.
    Pkcs12AsPem fromP12;
    PemCert pem;
    std::string pass;
    if (args.has("p12")) {
        fromP12.load(args, args.value("p12"));
        // A PKCS#12 file becomes one PEM file that serves as both key and certificate.
        key = certPath = fromP12.path();
        pass = fromP12.pass();
        shown = args.value("p12");
    } else {
        key = args.value("key");
        // Checks the key file and fills keyPass when the key needs a password.
        cli::checkKeyFile(args, key, keyPass);
        pem.load(args.value("cert"));
        certPath = pem.path();
        shown = args.value("cert");
    }
    cli::DocPtr doc = cli::readContainer(args, input);
    if (!args.has("allow-expired")) {
        X509* x = nullptr;
        // The validity check uses the same PEM file the library will sign with.
        if (ReadCertificate(&x, certPath.c_str()) == ERR_OK) {
            cli::CertPtr owned(x);
            refuseUnlessValidNow(args, "certificate '" + shown + "'", x);
        }
        // Signing reports a certificate it cannot read.
        clearErrors();
    }
    // The signature is created over every data file, with any production place and roles given.
    SignatureInfo* sig = prepareSignature(args, doc.get(), input);
    const int err = calculateSigInfoSignature(doc.get(), sig, SIGNATURE_RSA, key.c_str(),
                                              args.has("p12") ? pass.c_str() : keyPass.c_str(), certPath.c_str());
    // The key password is wiped as soon as signing returns, whether or not it succeeded.
    keyPass.wipe();
    if (err) cli::failLib("cannot sign with", shown, err);
    cli::writeContainer(doc.get(), input.path(), *out);
    return cli::kOk;
}

// --pkcs11 selects card signing; every other form goes to key-file signing.
int runSign(const cli::Args& args) {
    if (args.has("pkcs11")) return runSignWithCard(args);
    return runSignWithKey(args);
}

// Adds a prepared signature for an outside signer's certificate, writes the container, then prints
// the signature's Id and the hash to sign.
int runHash(const cli::Args& args) {
    if (!args.has("cert")) args.usage("give the signer's certificate with --cert FILE");
    if (args.has("hex") && args.has("base64")) args.usage("--hex and --base64 exclude each other");
    // Standard output carries the printed lines, so it cannot also take the container.
    if (args.value("output") == "-") args.usage("the hash goes to standard output: give -o a file");
    // The value passed as the hash encoding is 1 for Base64 and 2 otherwise, so hex is the
    // default.
    const int enc = args.has("base64") ? 1 : 2;
    cli::Input input("container", args.operand(0));
    std::unique_ptr<cli::Output> out = cli::containerOutput(args, input, {args.value("cert")});
    cli::CertPtr cert = cli::loadCert("certificate", args.value("cert"));
    cli::DocPtr doc = cli::readContainer(args, input);
    if (!args.has("allow-expired")) refuseUnlessValidNow(args, "certificate '" + args.value("cert") + "'", cert.get());
    {
        // The outside signer's key must be one the library signs with.
        EVP_PKEY* pub = nullptr;
        // Only the result matters: the extracted key is freed at once, and a key the library
        // cannot use ends the command here.
        const int keyErr = GetPublicKey(&pub, cert.get());
        EVP_PKEY_free(pub);
        if (keyErr) cli::failLib("cannot use certificate", args.value("cert"), keyErr);
    }
    SignatureInfo* sig = nullptr;
    X509* x509 = cert.get();
    // The signature is prepared from the certificate alone; the other inputs are passed as null.
    int err = tsrkPrepareSignature(doc.get(), &sig, nullptr, nullptr, nullptr, nullptr, nullptr, x509, nullptr);
    // The certificate is the signature's once it has been set.
    if (sig && tsrkSigInfo_GetSignersCert(sig) == x509) (void)cert.release();
    if (err) cli::failLib("cannot prepare a signature in", input.shown(), err);
    char hash[100];
    int len = sizeof(hash);
    // --prefix asks for the hash with its DigestInfo prefix; len comes back as the number of
    // characters written.
    err = tsrkGetSignedHash(sig, hash, &len, enc, args.has("prefix") ? 1 : 0);
    if (err) cli::failLib("cannot compute the hash to sign in", input.shown(), err);
    cli::writeContainer(doc.get(), input.path(), *out);
    // The hash is printed with an explicit length, so only the len characters returned are output.
    std::printf("%s\n%.*s\n", sig->szId, len, hash);
    return cli::kOk;
}

// Puts an outside signer's value into an existing signature, read from a hex text file or a raw
// binary file.
int runSetSignature(const cli::Args& args) {
    // Exactly one of the two value files must be given.
    if (args.has("hex-file") == args.has("bin-file")) args.usage("give either --hex-file FILE or --bin-file FILE");
    cli::Input input("container", args.operand(0));
    const std::string sigId = args.operand(1);
    const std::string valueFile = args.has("hex-file") ? args.value("hex-file") : args.value("bin-file");
    std::unique_ptr<cli::Output> out = cli::containerOutput(args, input, {valueFile});
    // The value file is read even for --hex-file, but in that case the library reads the file
    // again itself.
    const std::string value = cli::readAll("signature value", valueFile);
    cli::DocPtr doc = cli::readContainer(args, input);
    SignatureInfo* sig = getSignatureWithId(doc.get(), sigId.c_str());
    // Clears errors the lookup may leave, so a missing signature is reported only by the message
    // below.
    clearErrors();
    if (!sig) cli::fail(cli::kUsage, "set-signature: no signature " + sigId + " in '" + input.shown() + "'");
    // Only a non-empty existing value counts as present.
    if (sig->pSigValue && sig->pSigValue->mbufSignatureValue.nLen > 0) {
        // A confirmation is bound to the value it was given for.
        if (sig->pNotary)
            cli::fail(cli::kOther, "set-signature: " + sigId + " in '" + input.shown() +
                                       "' has a value and a confirmation of it; the value cannot be replaced");
        // A value without a confirmation is replaced only with --force.
        if (!args.has("force"))
            cli::fail(cli::kOther, "set-signature: " + sigId + " in '" + input.shown() +
                                       "' already has a value; give --force to replace it");
    }
    int err;
    if (args.has("hex-file"))
        err = setSignatureValueFromFile(sig, valueFile.c_str());
    else
        err = setSignatureValue(sig, reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
    if (err) cli::failLib("cannot set the signature value from", valueFile, err);
    cli::writeContainer(doc.get(), input.path(), *out);
    return cli::kOk;
}

// Removes one signature by Id and writes the container in place or to -o.
int runRemoveSignature(const cli::Args& args) {
    cli::Input input("container", args.operand(0));
    const std::string sigId = args.operand(1);
    std::unique_ptr<cli::Output> out = cli::containerOutput(args, input, {});
    cli::DocPtr doc = cli::readContainer(args, input);
    // The signature is looked up first, so an unknown Id is a usage error instead of a library
    // failure.
    const bool found = getSignatureWithId(doc.get(), sigId.c_str()) != nullptr;
    clearErrors();
    if (!found) cli::fail(cli::kUsage, "remove-signature: no signature " + sigId + " in '" + input.shown() + "'");
    const int err = SignatureInfo_delete(doc.get(), sigId.c_str());
    if (err) cli::failLib("cannot remove signature " + sigId + " from", input.shown(), err);
    cli::writeContainer(doc.get(), input.path(), *out);
    return cli::kOk;
}

// Shared by the commands that update a container in place unless -o is given.
const cli::Option kOutput = {"output", 'o', cli::Kind::Value, "FILE", nullptr,
                             "Write the container here ('-' for standard output) instead of updating it in place."};
// Shared by sign and hash; it skips the check that the signer's certificate is valid at the
// current time.
const cli::Option kAllowExpired = {"allow-expired", 0, cli::Kind::Flag, nullptr, nullptr,
                                   "Sign even with a certificate that is not valid now (expired or not yet valid)."};

}  // namespace

// Makes a signature in the container, adds a reference to every data file, the production place
// and each --role, and ends the command on the first failure.
SignatureInfo* prepareSignature(const cli::Args& args, SignedDoc* doc, const cli::Input& input) {
    SignatureInfo* sig = nullptr;
    int err = SignatureInfo_new(&sig, doc, nullptr);
    // Each step runs only while no earlier step has failed.
    if (!err) err = addAllDocInfos(doc, sig);
    const std::string city = args.value("city"), state = args.value("state"), zip = args.value("zip"),
                      country = args.value("country");
    // The production place is set only when at least one of its four parts was given, and each
    // missing part is passed as null.
    if (!err && (!city.empty() || !state.empty() || !zip.empty() || !country.empty()))
        err = setSignatureProductionPlace(sig, city.empty() ? nullptr : city.c_str(),
                                          state.empty() ? nullptr : state.c_str(), zip.empty() ? nullptr : zip.c_str(),
                                          country.empty() ? nullptr : country.c_str());
    for (const std::string& r : args.values("role"))
        if (!err) err = addSignerRole(sig, 0, r.c_str(), -1, 0);
    if (err) cli::failLib("cannot prepare a signature in", input.shown(), err);
    return sig;
}

// Ends the command when the certificate is not valid at the current time; a null certificate is
// passed over without a check.
void refuseUnlessValidNow(const cli::Args&, const std::string& what, X509* cert) {
    if (!cert) return;
    if (isCertValid(cert, std::time(nullptr)) == ERR_OK) return;
    // Errors left by the failed check are cleared before the command's own message is issued.
    clearErrors();
    cli::fail(cli::kOther, "cannot sign with " + what + ": the certificate is not valid now (valid from " +
                               cli::isoTime(getCertNotBeforeTimeT(cert)) + " to " +
                               cli::isoTime(getCertNotAfterTimeT(cert)) +
                               "); give --allow-expired to sign with it anyway");
}

namespace cmd {

// Needs -o; each FILE becomes one data file, as described in the help text.
const cli::Command create = {
    "create", "Write a new container holding the given files.", "FILE...", 1, -1,
    "Writes a new container to -o FILE ('-' for standard output) holding each FILE as a data file. --content "
    "chooses how: base64 embeds the file Base64-encoded; xml embeds an XML document as it is (its XML declaration "
    "and byte-order mark removed; UTF-8 or ISO-8859-1 only); detached and hashcode keep only the digest in the "
    "container (the file stays outside). The MIME type follows from the file name's extension unless --mime is "
    "given. The container is written beside its target and renamed into place when complete; a target that is "
    "one of the FILEs is refused.",
    {
        {"output", 'o', cli::Kind::Value, "FILE", nullptr, "The container to write ('-' for standard output); required."},
        {"format", 0, cli::Kind::Value, "FORMAT", nullptr,
         "The container format: TESSARK-XML, or ZT-XML for version 1.0 (default: from the version)."},
        {"version", 0, cli::Kind::Value, "VERSION", nullptr,
         "The format version: 1.0 (ZT-XML), 1.1, 1.2 or 1.3 (TESSARK-XML; default 1.3)."},
        {"content", 0, cli::Kind::Value, "base64|xml|detached|hashcode", "base64", "How the files go into the container."},
        {"mime", 0, cli::Kind::Value, "TYPE", nullptr, "The MIME type of every file."},
    },
    {{"create -o contract.tsrk contract.pdf annex.pdf", "makes a container of two files"},
     {"create --version 1.0 --content xml -o old.tsrk form.xml", "embeds an XML form in a version 1.0 container"}},
    [](const cli::Args& args) {
        // A new container has no existing file to update, so -o is required here rather than being
        // optional as for the other commands.
        if (!args.has("output")) args.usage("give the container to write with -o FILE");
        return runCreate(args);
    }};

// Dispatches to card signing or key-file signing through runSign.
const cli::Command sign = {
    "sign", "Add a signature made with a key file, a PKCS#12 file or a PKCS#11 smart card.", "CONTAINER", 1, 1,
    "Adds a signature over every data file of CONTAINER, made with the PEM key --key and the certificate --cert "
    "(PEM or DER), with the key and certificate of the PKCS#12 file --p12, or with --pkcs11 by the smart card in "
    "--slot through the PKCS#11 driver --module (or TESSARK_DRIVER_<n>_FILE of the configuration). An encrypted key, "
    "a PKCS#12 file and a card need --pass or --pin: pass:TEXT, env:VAR, file:PATH or fd:N; without one the "
    "terminal is asked without echo, and off a terminal the command fails. The certificate must be valid now "
    "unless --allow-expired is given.\n"
    "\n"
    "The container is updated in place, or written to -o FILE; either way the file is written beside its target "
    "and renamed into place when complete.",
    {
        {"key", 0, cli::Kind::Value, "FILE", nullptr, "The signer's private key (PEM), with --cert."},
        {"cert", 0, cli::Kind::Value, "FILE", nullptr, "The signer's certificate (PEM or DER), with --key."},
        {"p12", 0, cli::Kind::Value, "FILE", nullptr, "A PKCS#12 file holding the signer's key and certificate."},
        {"pass", 0, cli::Kind::Value, "SRC", nullptr,
         "The password of an encrypted --key or of --p12: pass:TEXT, env:VAR, file:PATH or fd:N."},
        {"pkcs11", 0, cli::Kind::Flag, nullptr, nullptr, "Sign with a PKCS#11 smart card."},
        {"module", 0, cli::Kind::Value, "LIB", nullptr,
         "With --pkcs11: the PKCS#11 driver (default: TESSARK_DRIVER_<n>_FILE of the configuration)."},
        {"slot", 0, cli::Kind::Value, "N", nullptr,
         "With --pkcs11: the slot number (default: TESSARK_SIGNATURE_SLOT of the configuration, else 0)."},
        {"pin", 0, cli::Kind::Value, "SRC", nullptr, "With --pkcs11: the card's PIN: pass:TEXT, env:VAR, file:PATH or fd:N."},
        {"confirm", 0, cli::Kind::Flag, nullptr, nullptr,
         "With --pkcs11: also obtain and check the OCSP confirmation with the trust configuration, in one step "
         "(at most one --role; see 'tessark trust')."},
        {"role", 0, cli::Kind::List, "ROLE", nullptr, "A role the signer claims."},
        {"city", 0, cli::Kind::Value, "CITY", nullptr, "The production place: city."},
        {"state", 0, cli::Kind::Value, "STATE", nullptr, "The production place: state or province."},
        {"zip", 0, cli::Kind::Value, "CODE", nullptr, "The production place: postal code."},
        {"country", 0, cli::Kind::Value, "COUNTRY", nullptr, "The production place: country."},
        kAllowExpired,
        kOutput,
    },
    {{"sign contract.tsrk --key me.key --cert me.pem --pass env:KEYPASS", "signs with a key file"},
     {"sign contract.tsrk --p12 me.p12 --role Director --city Riverton", "signs with a PKCS#12 file (the password is asked for)"},
     {"sign contract.tsrk --pkcs11 --slot 1 --pin file:/run/pin", "signs with the card in slot 1"},
     {"sign contract.tsrk --pkcs11 --pin file:/run/pin --confirm", "signs with the card and confirms the signature"}},
    runSign};

// The first half of outside signing; set-signature completes it with the value made by the signer.
const cli::Command hash = {
    "hash", "Prepare a signature for an outside signer and print the hash it must sign.", "CONTAINER", 1, 1,
    "Adds a prepared signature for the certificate --cert (PEM or DER) to CONTAINER and prints two lines: the "
    "signature's Id and the hash to sign (hexadecimal, or Base64 with --base64; with --prefix the DigestInfo "
    "prefix comes first). Give the outside signer's value to set-signature afterwards.",
    {
        {"cert", 0, cli::Kind::Value, "FILE", nullptr, "The outside signer's certificate; required."},
        {"prefix", 0, cli::Kind::Flag, nullptr, nullptr, "Print the hash with the DigestInfo prefix of RSA signatures."},
        {"hex", 0, cli::Kind::Flag, nullptr, nullptr, "Print the hash in hexadecimal (the default)."},
        {"base64", 0, cli::Kind::Flag, nullptr, nullptr, "Print the hash in Base64."},
        kAllowExpired,
        {"output", 'o', cli::Kind::Value, "FILE", nullptr, "Write the container here instead of updating it in place."},
    },
    {{"hash contract.tsrk --cert signer.pem", "prints the new signature's Id and the hex hash to sign"}},
    runHash};

// Needs the container and the signature Id printed by hash.
const cli::Command setSignature = {
    "set-signature", "Put an outside signer's signature value into a prepared signature.", "CONTAINER SIG-ID", 2, 2,
    "Sets the value of the prepared signature SIG-ID of CONTAINER from --hex-file (hexadecimal text) or --bin-file "
    "(the raw bytes). A signature that has a value already is changed only with --force, and never once it has a "
    "confirmation.",
    {
        {"hex-file", 0, cli::Kind::Value, "FILE", nullptr, "The signature value as hexadecimal text."},
        {"bin-file", 0, cli::Kind::Value, "FILE", nullptr, "The signature value as raw bytes."},
        {"force", 0, cli::Kind::Flag, nullptr, nullptr, "Replace a value the signature has (without a confirmation)."},
        kOutput,
    },
    {{"set-signature contract.tsrk S1 --bin-file s1.sig", "completes signature S1 with the value in s1.sig"}},
    runSetSignature};

// Takes only -o besides the container and the signature Id.
const cli::Command removeSignature = {
    "remove-signature", "Remove one signature (and its confirmation) from a container.", "CONTAINER SIG-ID", 2, 2,
    "Removes the signature SIG-ID and its confirmation from CONTAINER.",
    {kOutput},
    {{"remove-signature contract.tsrk S1", "removes signature S1"}},
    runRemoveSignature};

}  // namespace cmd
