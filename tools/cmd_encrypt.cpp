// The encrypt command: a file encrypted for the holders of one or more
// certificates, as an encrypted XML document.
#include <tessark/tessark.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"

namespace {

// Deleter for EncDataPtr, so the document being built is released with tencEncryptedData_free when
// the pointer goes out of scope.
struct EncDataFree {
    void operator()(TEncEncryptedData* p) const { tencEncryptedData_free(p); }
};
using EncDataPtr = std::unique_ptr<TEncEncryptedData, EncDataFree>;

// Adds one recipient: the certificate's key wraps the transport key, its
// common name is the key's Recipient.
void addRecipient(TEncEncryptedData* doc, const std::string& certFile) {
    // The certificate's common name becomes the key's Recipient. An empty common name is passed as
    // null rather than as an empty string.
    cli::CertPtr cert = cli::loadCert("recipient certificate", certFile);
    const std::string recipient = cli::commonNameOf(cert.get());
    TEncEncryptedKey* key = nullptr;
    const int err = tencEncryptedKey_new(doc, &key, cert.get(), TENC_ENC_METHOD_RSA1_5, nullptr,
                                         recipient.empty() ? nullptr : recipient.c_str(), nullptr, nullptr);
    // A key that was appended owns the certificate.
    if (key) (void)cert.release();
    // The certificate is released before err is checked: whenever tencEncryptedKey_new produced a
    // key, the key owns the certificate even if an error is reported, so CertPtr must not free it
    // as well.
    if (err) cli::failLib("cannot encrypt for recipient certificate", certFile, err);
}

int runEncrypt(const cli::Args& args) {
    // Both required options are checked before any file is touched.
    if (!args.has("output")) args.usage("give the file to write with -o OUT ('-' for standard output)");
    if (args.values("recipient").empty()) args.usage("give at least one --recipient CERT");
    const std::string compress = args.choice("compress", {"always", "smaller", "never"});
    // args.choice limits compress to the three listed words, and the option table makes "never"
    // the default, which selects the streamed path below.
    const int option = compress == "always" ? TENC_COMPRESS_ALWAYS
                       : compress == "smaller" ? TENC_COMPRESS_SMALLER
                                               : TENC_COMPRESS_NEVER;
    const std::string mime = args.value("mime");
    cli::Input input("file", args.operand(0));
    struct stat in {};
    // stat rejects a missing input before anything is written.
    if (::stat(input.path().c_str(), &in) != 0)
        cli::failFile(cli::kInputOutput, "cannot read file", input.shown(), std::strerror(errno));
    // Directories and device files are refused, while a FIFO is accepted next to regular files so
    // that a pipe can be read.
    if (!S_ISREG(in.st_mode) && !S_ISFIFO(in.st_mode))
        cli::failFile(cli::kInputOutput, "cannot read file", input.shown(), "not a regular file");
    cli::requireReadable("file", input.path());
    // cli::Output is given every file this run reads, the recipient certificates as well as the
    // input.
    std::vector<std::string> inputs = args.values("recipient");
    inputs.push_back(input.path());
    cli::Output out(args.value("output"), inputs);

    TEncEncryptedData* raw = nullptr;
    // The document uses AES-128 for the content. The MIME type comes from --mime, whose default is
    // application/octet-stream.
    int err = tencEncryptedData_new(&raw, TENC_XMLNS_XMLENC, TENC_ENC_METHOD_AES128, TENC_DEFAULT_ID, nullptr,
                                    mime.c_str());
    EncDataPtr doc(raw);
    if (err) cli::failCode("encrypt", err);
    // Recipients are added in command-line order before any content is encrypted; the first
    // certificate that cannot be used ends the run.
    for (const std::string& r : args.values("recipient")) addRecipient(doc.get(), r);

    // The file name recorded is the one given, not a temporary copy's.
    const std::string name = input.isStdin() ? "stdin" : getSimpleFileName(input.name().c_str());
    // Without compression tencEncryptFile reads the input and writes the document itself. Its read
    // errors are blamed on the input and every other error on the output.
    if (option == TENC_COMPRESS_NEVER) {
        // Streamed: the file is never held in memory.
        err = tencEncryptFile(doc.get(), input.path().c_str(), out.path().c_str(), mime.c_str());
        if (err == ERR_FILE_READ) cli::failLib("cannot read file", input.shown(), err);
        if (err) cli::failLib("cannot encrypt into", out.shown(), err);
        // commit runs only after the encryption succeeded.
        out.commit();
        return cli::kOk;
    }
    // Compression needs the whole file, so it is read into memory.
    const std::string data = cli::readAll("file", input.path());
    // Each step after this one runs only if all earlier steps succeeded, so the first failure is
    // the one reported. This path records the file name as an ENCPROP_FILENAME property itself,
    // while the streamed call above is not given the name.
    err = tencEncryptedData_AppendData(doc.get(), data.data(), static_cast<long>(data.size()));
    TEncEncryptionProperty* prop = nullptr;
    if (!err) err = tencEncryptionProperty_new(doc.get(), &prop, nullptr, nullptr, ENCPROP_FILENAME, name.c_str());
    if (!err) err = tencEncryptedData_encryptData(doc.get(), option);
    if (err) cli::failLib("cannot encrypt file", input.shown(), err);
    // The document is written to out.path() and committed only if the write succeeded.
    err = tencGenEncryptedData_writeToFile(doc.get(), out.path().c_str());
    if (err) cli::failLib("cannot write encrypted document", out.shown(), err);
    out.commit();
    return cli::kOk;
}

}  // namespace

namespace cmd {

const cli::Command encrypt = {
    "encrypt", "Encrypt a file for the holders of the given certificates (ENCDOC-XML).", "FILE", 1, 1,
    "Encrypts FILE ('-' for standard input) with a new AES-128 key and writes the encrypted XML document to -o OUT "
    "('-' for standard output); the key is wrapped for every --recipient certificate (PEM or DER, RSA keys), "
    "whose common name names the recipient. Without compression the file is streamed and never held in memory. "
    "The document is written beside its target and renamed into place when complete; a target that is the input "
    "is refused.",
    {
        {"output", 'o', cli::Kind::Value, "OUT", nullptr, "The encrypted document to write; required."},
        {"recipient", 0, cli::Kind::List, "CERT", nullptr, "A recipient's certificate; at least one."},
        {"compress", 0, cli::Kind::Value, "always|smaller|never", "never",
         "Compress the file before encrypting it: always, only when that makes it smaller, or never."},
        {"mime", 0, cli::Kind::Value, "TYPE", "application/octet-stream", "The MIME type of the file."},
    },
    {{"encrypt report.pdf -o report.cdoc --recipient alice.pem --recipient bob.der --mime application/pdf",
      "encrypts report.pdf for Alice and Bob"}},
    runEncrypt};

}  // namespace cmd
