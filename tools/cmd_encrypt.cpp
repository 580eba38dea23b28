// The encrypt subcommand: a file encrypted for the holders of one or more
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

// Exit statuses of this command.
constexpr int kUsage = 2;
constexpr int kInputOutput = 3;
constexpr int kOther = 4;

struct EncDataFree {
    void operator()(TEncEncryptedData* p) const { tencEncryptedData_free(p); }
};
using EncDataPtr = std::unique_ptr<TEncEncryptedData, EncDataFree>;

int failWith(int status, const std::string& message) {
    fail(message);
    return status;
}

int failCodeWith(const std::string& what, int code) {
    failCode(what, code);
    return code == ERR_FILE_READ || code == ERR_FILE_WRITE || code == ERR_CERT_READ ? kInputOutput : kOther;
}

// The whole file, for encryption in memory.
bool readWhole(const std::string& file, std::string& data) {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    char block[65536];
    size_t n = 0;
    while ((n = std::fread(block, 1, sizeof(block), f)) > 0) data.append(block, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Adds one recipient: the certificate's key wraps the transport key, its
// common name is the key's Recipient.
int addRecipient(TEncEncryptedData* doc, const std::string& certFile) {
    X509* cert = nullptr;
    int err = ReadCertificate(&cert, certFile.c_str());
    if (err || !cert) {
        X509_free(cert);
        err = err ? err : ERR_CERT_READ;
        return failWith(kInputOutput, "encrypt: " + certFile + ": no PEM certificate can be read (error " +
                                          std::to_string(err) + " - " + getErrorString(err) + ")");
    }
    TessarkMemBuf cn = {nullptr, 0};
    std::string recipient;
    if (tsrkCertGetSubjectCN(cert, &cn) == ERR_OK && cn.pMem) recipient = static_cast<const char*>(cn.pMem);
    tsrkMemBuf_free(&cn);
    clearErrors();
    TEncEncryptedKey* key = nullptr;
    err = tencEncryptedKey_new(doc, &key, cert, TENC_ENC_METHOD_RSA1_5, nullptr,
                               recipient.empty() ? nullptr : recipient.c_str(), nullptr, nullptr);
    if (err) {
        // A key that was not appended does not own the certificate.
        if (!key) X509_free(cert);
        return failCodeWith("encrypt: " + certFile, err);
    }
    return 0;
}

// Adds a recipient stored in the configuration (tessark recipients add):
// its certificate, name and key names go into the key.
int addStoredRecipient(TEncEncryptedData* doc, const std::string& id) {
    TEncRecvInfo* r = nullptr;
    int err = tencRecvInfo_findById(nullptr, &r, id.c_str());
    std::unique_ptr<TEncRecvInfo, int (*)(TEncRecvInfo*)> rec(r, tencRecvInfo_free);
    if (err == ERR_BUF_LEN) return failWith(kUsage, "encrypt: --to " + id + ": not a recipient identifier");
    if (err) {
        failCode("encrypt: --to " + id + ": the stored certificate", err);
        return kInputOutput;
    }
    if (!rec)
        return failWith(kInputOutput, "encrypt: --to " + id +
                                          ": no such recipient in the configuration (see 'tessark recipients list')");
    X509* cert = X509_dup(rec->pCert);
    if (!cert) return failCodeWith("encrypt: --to " + id, ERR_BAD_ALLOC);
    TEncEncryptedKey* key = nullptr;
    err = tencEncryptedKey_new(doc, &key, cert, TENC_ENC_METHOD_RSA1_5, nullptr, rec->szRecipient, rec->szKeyName,
                               rec->szCarriedKeyName);
    if (err) {
        if (!key) X509_free(cert);
        return failCodeWith("encrypt: --to " + id, err);
    }
    return 0;
}

int runEncrypt(const std::vector<std::string>& args) {
    std::string input, out, compress = "never", mime, error;
    std::vector<std::string> recipients, stored;
    bool container = false;
    for (size_t i = 0; i < args.size(); i++) {
        std::string recipient;
        if (args[i] == "--container") {
            container = true;
        } else if (optionValue(args, i, "-o", out, error) || optionValue(args, i, "--compress", compress, error) ||
            optionValue(args, i, "--mime", mime, error)) {
            if (!error.empty()) return failWith(kUsage, "encrypt: " + error);
        } else if (optionValue(args, i, "--recipient", recipient, error)) {
            if (!error.empty()) return failWith(kUsage, "encrypt: " + error);
            recipients.push_back(recipient);
        } else if (optionValue(args, i, "--to", recipient, error)) {
            if (!error.empty()) return failWith(kUsage, "encrypt: " + error);
            stored.push_back(recipient);
        } else if (!args[i].empty() && args[i][0] == '-') {
            return failWith(kUsage, "encrypt: unknown option " + args[i]);
        } else if (input.empty()) {
            input = args[i];
        } else {
            return failWith(kUsage, "encrypt takes one file");
        }
    }
    if (input.empty()) return failWith(kUsage, "encrypt: no file given");
    if (out.empty()) return failWith(kUsage, "encrypt: -o OUT is required");
    if (recipients.empty() && stored.empty())
        return failWith(kUsage, "encrypt: at least one --recipient CERT.pem or --to ID is required");
    int option = TENC_COMPRESS_NEVER;
    if (compress == "always")
        option = TENC_COMPRESS_ALWAYS;
    else if (compress == "smaller")
        option = TENC_COMPRESS_SMALLER;
    else if (compress != "never")
        return failWith(kUsage, "encrypt: --compress must be always, smaller or never");
    if (container && !mime.empty())
        return failWith(kUsage, "encrypt: --mime cannot be given with --container (the container's type is used)");
    if (mime.empty()) mime = container ? TENC_MIME_TYPE_TESSARK : "application/octet-stream";

    struct stat in {};
    if (::stat(input.c_str(), &in) != 0)
        return failWith(kInputOutput, "encrypt: " + input + ": " + std::strerror(errno));
    if (!S_ISREG(in.st_mode) && !S_ISFIFO(in.st_mode))
        return failWith(kInputOutput, "encrypt: " + input + ": not a regular file");
    struct stat target {};
    if (::stat(out.c_str(), &target) == 0 && target.st_dev == in.st_dev && target.st_ino == in.st_ino)
        return failWith(kInputOutput, "encrypt: " + out + ": is the input file");

    TEncEncryptedData* raw = nullptr;
    int err = tencEncryptedData_new(&raw, TENC_XMLNS_XMLENC, TENC_ENC_METHOD_AES128, TENC_DEFAULT_ID, nullptr,
                                    mime.c_str());
    EncDataPtr doc(raw);
    if (err) return failCodeWith("encrypt", err);
    if (container) {
        // The document records the container's data files.
        SignedDoc* sig = nullptr;
        err = readContainerWith("sax", input, &sig);
        DocPtr sigDoc(sig);
        if (err) {
            fail("encrypt: " + input + ": not a signed container (error " + std::to_string(err) + " - " +
                 getErrorString(err) + ")");
            return kInputOutput;
        }
        err = tencOrigContent_registerTessark(doc.get(), sigDoc.get());
        if (err) return failCodeWith("encrypt: " + input, err);
    }
    for (const std::string& r : recipients) {
        int rc = addRecipient(doc.get(), r);
        if (rc) return rc;
    }
    if (!stored.empty()) {
        err = initConfigStore(nullptr);
        if (err) {
            failCode("encrypt: the configuration", err);
            return kInputOutput;
        }
        for (const std::string& id : stored) {
            int rc = addStoredRecipient(doc.get(), id);
            if (rc) {
                cleanupConfigStore(nullptr);
                return rc;
            }
        }
        cleanupConfigStore(nullptr);
    }

    if (option == TENC_COMPRESS_NEVER) {
        // Streamed: the file is never held in memory.
        err = tencEncryptFile(doc.get(), input.c_str(), out.c_str(), mime.c_str());
        if (err) return failCodeWith("encrypt: " + (err == ERR_FILE_READ ? input : out), err);
        return 0;
    }
    std::string data;
    if (!readWhole(input, data)) return failWith(kInputOutput, "encrypt: " + input + ": cannot be read");
    err = tencEncryptedData_AppendData(doc.get(), data.data(), static_cast<long>(data.size()));
    TEncEncryptionProperty* prop = nullptr;
    if (!err) err = tencEncryptionProperty_new(doc.get(), &prop, nullptr, nullptr, ENCPROP_FILENAME,
                                               getSimpleFileName(input.c_str()));
    if (!err) err = tencEncryptedData_encryptData(doc.get(), option);
    if (err) return failCodeWith("encrypt: " + input, err);
    err = tencGenEncryptedData_writeToFile(doc.get(), out.c_str());
    if (err) return failCodeWith("encrypt: " + out, err);
    return 0;
}

}  // namespace

const Command cmdEncrypt = {
    "encrypt", "encrypt a file for the holders of the given certificates (ENCDOC-XML)",
    "encrypt FILE -o OUT (--recipient CERT.pem | --to ID)... [--container] [--compress always|smaller|never] "
    "[--mime TYPE]\n"
    "  --to ID      a recipient stored with 'tessark recipients add'\n"
    "  --container  FILE is a signed container: the document records its data files (orig_file)",
    runEncrypt};
