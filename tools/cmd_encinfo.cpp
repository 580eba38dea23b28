// The enc-info command: what an encrypted document says about itself, read
// without decrypting it: its recipients, properties, original contents and
// the format and library that wrote it.
#include <tessark/tessark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"

namespace {

// Deleter for EncDataPtr: the parsed document is released with tencEncryptedData_free when the
// owning pointer goes out of scope, and unique_ptr never calls it with a null pointer.
struct EncDataFree {
    void operator()(TEncEncryptedData* p) const { tencEncryptedData_free(p); }
};
using EncDataPtr = std::unique_ptr<TEncEncryptedData, EncDataFree>;

// Maps a null C string to an empty std::string, because building a std::string from a null pointer
// is undefined behaviour.
std::string text(const char* s) { return s ? s : ""; }

// The two halves of a "NAME|VERSION" property.
void halves(const TEncEncryptedData* d, const char* name, std::string& first, std::string& second) {
    // The lookup is allowed to find nothing; clearErrors runs right after it whether or not the
    // property was found.
    const TEncEncryptionProperty* p = tencEncryptedData_FindEncryptionPropertyByName(d, name);
    clearErrors();
    // A missing property or a null content gives an empty string, so both halves come out empty
    // and the text output shows "(not recorded)".
    const std::string c = p ? text(p->szContent) : "";
    // Only the first bar splits: "NAME|1.2" gives "NAME" and "1.2", "A|B|C" gives "A" and "B|C",
    // and a content with no bar gives the whole text as the first half and an empty second half,
    // since substr(0, npos) takes everything.
    const size_t bar = c.find('|');
    first = c.substr(0, bar);
    second = bar == std::string::npos ? "" : c.substr(bar + 1);
}

// The issuer's distinguished name, as the subject's is shown.
std::string issuerOf(X509* cert) {
    // The buffer starts empty so tsrkMemBuf_free is always called on a known state, also when the
    // issuer lookup fails.
    TessarkMemBuf b = {nullptr, 0};
    std::string out;
    // The bytes are copied only on ERR_OK with non-null memory and are read as a NUL-terminated
    // string; any failure leaves the issuer as an empty string.
    if (tsrkCertGetIssuerDN(cert, &b) == ERR_OK && b.pMem) out = static_cast<const char*>(b.pMem);
    tsrkMemBuf_free(&b);
    clearErrors();
    return out;
}

// One decoded original-content entry. All four fields stay text as stored, size included, so
// nothing is parsed as a number here.
struct OrigContent {
    std::string name, size, mime, dfId;
};

// One field of an "orig_file" content: "%7C" stands for "|" and "%25" for
// "%"; any other "%" is itself.
std::string unescapeField(const std::string& f) {
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) {
        // i + 2 < f.size() guarantees that both code characters at i+1 and i+2 exist before substr
        // reads them.
        if (f[i] == '%' && i + 2 < f.size()) {
            const std::string code = f.substr(i + 1, 2);
            if (code == "7C" || code == "7c") {
                out += '|';
                i += 2;
                continue;
            }
            if (code == "25") {
                out += '%';
                i += 2;
                continue;
            }
        }
        out += f[i];
    }
    return out;
}

// The "orig_file" properties: "NAME|SIZE|MIME|DATAFILE-ID" each.
std::vector<OrigContent> origContents(const TEncEncryptedData* d) {
    // Each property named ENCPROP_ORIG_CONTENT adds one entry, in stored order; null entries,
    // nameless entries and other names are skipped.
    std::vector<OrigContent> out;
    for (int i = 0; i < d->encProperties.nEncryptionProperties; ++i) {
        const TEncEncryptionProperty* p = d->encProperties.arrEncryptionProperties[i];
        if (!p || !p->szName || std::string(p->szName) != ENCPROP_ORIG_CONTENT) continue;
        std::vector<std::string> fields;
        const std::string c = text(p->szContent);
        size_t start = 0;
        // The content is split on raw bars before unescaping, so an escaped "%7C" inside a field
        // never splits it. At most three bars are consumed here, and the fourth field is taken
        // from what remains.
        for (size_t bar = c.find('|'); fields.size() < 3 && bar != std::string::npos; bar = c.find('|', start)) {
            fields.push_back(unescapeField(c.substr(start, bar - start)));
            start = bar + 1;
        }
        // The last field runs up to the next bar or the end. "a.txt|12|text/plain|D0" gives four
        // fields, while "a|b|c|d|e" gives "a", "b", "c", "d" and drops "e".
        fields.push_back(unescapeField(c.substr(start, c.find('|', start) - start)));
        // Short contents are padded with empty fields. "a|b" gives "a", "b", "", "", and an empty
        // content still yields one entry with four empty fields.
        fields.resize(4);
        out.push_back({fields[0], fields[1], fields[2], fields[3]});
    }
    return out;
}

// Any status other than the two encrypted ones is shown as "none".
const char* statusName(int status) {
    switch (status) {
        case TENC_DATA_STATUS_ENCRYPTED_AND_NOT_COMPRESSED: return "encrypted";
        case TENC_DATA_STATUS_ENCRYPTED_AND_COMPRESSED: return "encrypted, compressed";
        default: return "none";
    }
}

// The document is parsed once and the derived values (format, library, original contents, payload
// size) are computed before choosing between JSON and text, so both outputs report the same data.
int runEncInfo(const cli::Args& args) {
    cli::applyConfiguration(args);
    cli::Input input("encrypted document", args.operand(0));
    cli::requireReadable("encrypted document", input.path());
    TEncEncryptedData* raw = nullptr;
    // The SAX reader may leave a partly built document in raw even on error; it is handed to
    // EncDataPtr before err is checked so it is still released.
    const int err = tencSaxReadEncryptedData(&raw, input.path().c_str());
    EncDataPtr d(raw);
    if (err) cli::failLib("cannot read encrypted document", input.shown(), err);
    std::string format, formatVersion, library, libraryVersion;
    halves(d.get(), ENCPROP_FORMAT_VERSION, format, formatVersion);
    halves(d.get(), ENCPROP_LIB_VERSION, library, libraryVersion);
    const std::vector<OrigContent> contents = origContents(d.get());
    // The cipher text length as held in the document's buffer; neither output decrypts or inspects
    // it.
    const long payload = d->mbufEncryptedData.nLen;

    // The JSON branch returns on its own, so --json never prints any of the text lines below.
    if (args.has("json")) {
        cli::Json j;
        j.beginObject();
        j.field("file", input.shown());
        j.fieldOrNull("format", format).fieldOrNull("formatVersion", formatVersion);
        j.fieldOrNull("library", library).fieldOrNull("libraryVersion", libraryVersion);
        j.field("id", d->szId).field("type", d->szType).field("mimeType", d->szMimeType);
        j.field("encryptionMethod", d->szEncryptionMethod);
        j.field("payload", statusName(d->nDataStatus)).field("cipherTextBytes", payload);
        j.beginArray("recipients");
        for (int i = 0; i < d->nEncryptedKeys; ++i) {
            const TEncEncryptedKey* k = d->arrEncryptedKeys[i];
            j.beginObject();
            j.field("id", k->szId).field("recipient", k->szRecipient).field("keyName", k->szKeyName);
            j.field("carriedKeyName", k->szCarriedKeyName).field("encryptionMethod", k->szEncryptionMethod);
            // Certificate details appear only when the key carries its certificate. Otherwise
            // subject, serial and issuer are written as null, so every recipient object has the
            // same keys.
            if (k->pCert) {
                j.field("subject", cli::subjectOf(k->pCert)).field("serial", cli::serialOf(k->pCert));
                j.field("issuer", issuerOf(k->pCert));
            } else {
                j.null("subject").null("serial").null("issuer");
            }
            j.field("transportKeyBytes", k->mbufTransportKey.nLen);
            j.endObject();
        }
        j.endArray();
        j.field("propertiesId", d->encProperties.szId);
        j.beginArray("properties");
        // Every property is listed as stored, including the version and original-content ones that
        // are also decoded into their own fields.
        for (int i = 0; i < d->encProperties.nEncryptionProperties; ++i) {
            const TEncEncryptionProperty* p = d->encProperties.arrEncryptionProperties[i];
            j.beginObject().field("name", p->szName).field("id", p->szId).field("target", p->szTarget);
            j.field("content", p->szContent).endObject();
        }
        j.endArray();
        j.beginArray("originalContents");
        for (const OrigContent& c : contents)
            j.beginObject().field("name", c.name).field("size", c.size).field("mimeType", c.mime)
                .field("dataFileId", c.dfId).endObject();
        j.endArray();
        j.endObject();
        j.print();
        return cli::kOk;
    }

    // Pads the label to 18 columns and escapes the value with cli::printable. For example, "file:"
    // followed by "x" prints "file:" padded to 18 characters, one space, then "x".
    auto line = [](const char* label, const std::string& value) {
        std::printf("%-18s %s\n", label, cli::printable(value.c_str()).c_str());
    };
    line("file:", input.shown());
    // An empty format prints "(not recorded)" even when a version half exists; otherwise the
    // format and version are joined with one space.
    line("format:", format.empty() ? "(not recorded)" : format + " " + formatVersion);
    line("written by:", library.empty() ? "(not recorded)" : library + " " + libraryVersion);
    // Only a null field prints "(none)"; an empty string is printed as empty.
    auto orNone = [](const char* s) { return s ? std::string(s) : std::string("(none)"); };
    line("id:", orNone(d->szId));
    line("type:", orNone(d->szType));
    line("MIME type:", orNone(d->szMimeType));
    line("method:", orNone(d->szEncryptionMethod));
    line("payload:", std::string(statusName(d->nDataStatus)) + ", " + std::to_string(payload) +
                         " bytes of cipher text");
    // Unlike JSON, the text form leaves out the issuer and prints the id and key names only when
    // they are set.
    std::printf("recipients: %d\n", d->nEncryptedKeys);
    for (int i = 0; i < d->nEncryptedKeys; ++i) {
        const TEncEncryptedKey* k = d->arrEncryptedKeys[i];
        std::printf("  [%d] %s\n", i, cli::printable(k->szRecipient ? k->szRecipient : "(no name)").c_str());
        if (k->szId) std::printf("      id: %s\n", cli::printable(k->szId).c_str());
        if (k->szKeyName) std::printf("      key name: %s\n", cli::printable(k->szKeyName).c_str());
        if (k->szCarriedKeyName) std::printf("      carried key name: %s\n", cli::printable(k->szCarriedKeyName).c_str());
        if (k->pCert) {
            std::printf("      subject: %s\n", cli::printable(cli::subjectOf(k->pCert).c_str()).c_str());
            std::printf("      serial: %s\n", cli::serialOf(k->pCert).c_str());
        } else {
            std::printf("      certificate: none\n");
        }
        std::printf("      transport key: %ld bytes\n", k->mbufTransportKey.nLen);
    }
    std::printf("properties: %d\n", d->encProperties.nEncryptionProperties);
    for (int i = 0; i < d->encProperties.nEncryptionProperties; ++i) {
        const TEncEncryptionProperty* p = d->encProperties.arrEncryptionProperties[i];
        // A property without a name shows "(no name)" and a null content shows as empty.
        std::printf("  %s = %s\n", cli::printable(p->szName ? p->szName : "(no name)").c_str(),
                    cli::printable(p->szContent ? p->szContent : "").c_str());
    }
    std::printf("original contents: %zu\n", contents.size());
    // One line per original content, with every field escaped because all of them come from the
    // document.
    for (const OrigContent& c : contents)
        std::printf("  %s, %s bytes, %s, data file %s\n", cli::printable(c.name.c_str()).c_str(),
                    cli::printable(c.size.c_str()).c_str(), cli::printable(c.mime.c_str()).c_str(),
                    cli::printable(c.dfId.c_str()).c_str());
    return cli::kOk;
}

}  // namespace

namespace cmd {

const cli::Command encInfo = {
    "enc-info", "Show what an encrypted document says about itself, without decrypting it.", "FILE", 1, 1,
    "Reads the encrypted document FILE ('-' for standard input) and prints, without decrypting anything: the "
    "format and the library that wrote it, its Id, type and MIME type, every recipient (name, key names, the "
    "subject and serial number of the certificate when the document carries it), every encryption property, and "
    "the original contents it records (file name, size, MIME type and data file Id). Texts from the document are "
    "shown with control characters escaped.\n"
    "\n"
    "With --json one JSON document is printed instead.",
    {
        {"json", 0, cli::Kind::Flag, nullptr, nullptr, "Print one JSON document on standard output."},
    },
    {{"enc-info report.xml", "shows the recipients and properties of report.xml"},
     {"enc-info --json report.xml", "the same as JSON, for scripts"}},
    runEncInfo};

}  // namespace cmd
