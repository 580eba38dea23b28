// The recipients subcommand: the recipients of encrypted documents kept in
// the user's private configuration, for `encrypt --to ID`.
#include <tessark/tessark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"

namespace {

// Exit statuses of this command.
constexpr int kUsage = 2;
constexpr int kConfig = 3;

struct RecvFree {
    void operator()(TEncRecvInfo* p) const { tencRecvInfo_free(p); }
};
using RecvPtr = std::unique_ptr<TEncRecvInfo, RecvFree>;

int failWith(int status, const std::string& message) {
    fail(message);
    return status;
}

int failCodeWith(int status, const std::string& what, int code) {
    failCode(what, code);
    return status;
}

// A certificate text field (a memory buffer the library fills).
std::string certText(int (*get)(X509*, TessarkMemBuf*), X509* cert) {
    TessarkMemBuf b = {nullptr, 0};
    std::string s;
    if (get(cert, &b) == ERR_OK && b.pMem) s.assign(static_cast<const char*>(b.pMem), static_cast<size_t>(b.nLen));
    tsrkMemBuf_free(&b);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

std::string serialOf(X509* cert) {
    char serial[100] = {0};
    if (ReadCertSerialNumber(serial, sizeof(serial), cert) != ERR_OK) return "?";
    return serial;
}

const char* kIdRule = "an identifier has 1 to 64 bytes, no control characters or '=', and does not end in \"_CARRIED\"";

// The private configuration file alone, in an empty store: what is written
// back is exactly what was read plus the change.
int loadPrivateFile(const std::string& what, std::string& file) {
    cleanupConfigStore(nullptr);
    setPrivateConfigFile(nullptr);
    file = g_szPrivateConfigFile;
    clearErrors();
    if (file.empty())
        return failWith(kConfig, what + ": no private configuration file (HOME is not set or too long)");
    if (checkFileExists(file.c_str())) {
        const int err = readConfigFile(file.c_str(), ITEM_TYPE_PRIVATE);
        if (err) return failCodeWith(kConfig, what + ": " + file, err);
    }
    return 0;
}

// The recipient `id` of the store, or none; a usage error for an identifier
// that cannot be one.
int findRecipient(const std::string& what, const std::string& id, RecvPtr& out) {
    TEncRecvInfo* raw = nullptr;
    const int err = tencRecvInfo_findById(nullptr, &raw, id.c_str());
    out.reset(raw);
    if (err == ERR_BUF_LEN) return failWith(kUsage, what + ": '" + id + "' cannot be a recipient: " + kIdRule);
    if (err) return failCodeWith(kConfig, what + ": the stored certificate of '" + id + "'", err);
    return 0;
}

int writeBack(const std::string& what, const std::string& file) {
    const int err = writePrivateConfigFile();
    if (err) return failCodeWith(kConfig, what + ": " + file, err);
    return 0;
}

int runList(const std::vector<std::string>& args) {
    if (!args.empty()) return failWith(kUsage, "recipients list takes no arguments");
    int err = initConfigStore(nullptr);
    if (err) return failCodeWith(kConfig, "recipients list: the configuration", err);
    TEncRecvInfoList list = {0, nullptr};
    err = tencRecvInfo_findAll(&list);
    for (int i = 0; i < list.nItems; i++) {
        const TEncRecvInfo* r = list.pItems[i];
        std::printf("%s\t%s\t%s\t%s\n", r->szId, r->szRecipient ? r->szRecipient : "",
                    certText(tsrkCertGetSubjectDN, r->pCert).c_str(), serialOf(r->pCert).c_str());
    }
    tencRecvInfoList_free(&list);
    if (err) return failCodeWith(kConfig, "recipients list: a stored recipient cannot be read", err);
    return 0;
}

int runAdd(const std::vector<std::string>& args) {
    std::string name, error;
    bool haveName = false, replace = false;
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); i++) {
        if (optionValue(args, i, "--name", name, error)) {
            if (!error.empty()) return failWith(kUsage, "recipients add: " + error);
            haveName = true;
        } else if (args[i] == "--replace") {
            replace = true;
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return failWith(kUsage, "recipients add: unknown option " + args[i]);
        } else {
            words.push_back(args[i]);
        }
    }
    if (words.size() != 2) return failWith(kUsage, "recipients add takes an identifier and a certificate file");
    const std::string &id = words[0], &certFile = words[1];
    const std::string what = "recipients add";
    std::string file;
    if (int rc = loadPrivateFile(what, file)) return rc;
    RecvPtr existing;
    if (int rc = findRecipient(what, id, existing)) return rc;
    if (existing && !replace)
        return failWith(kConfig, what + ": '" + id + "' is already stored in " + file + " (give --replace)");

    X509* raw = nullptr;
    int err = ReadCertificate(&raw, certFile.c_str());
    std::unique_ptr<X509, void (*)(X509*)> cert(raw, X509_free);
    if (err || !cert)
        return failWith(kConfig, what + ": " + certFile + ": no PEM certificate can be read (error " +
                                     std::to_string(err ? err : ERR_CERT_READ) + ")");
    EVP_PKEY* key = nullptr;
    const bool rsa = GetPublicKey(&key, cert.get()) == ERR_OK && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    EVP_PKEY_free(key);
    if (!rsa) return failWith(kConfig, what + ": " + certFile + ": documents are encrypted only for RSA keys");
    if (!haveName) name = certText(tsrkCertGetSubjectCN, cert.get());

    TEncRecvInfo* rec = nullptr;
    err = tencRecvInfo_new(&rec, id.c_str(), name.empty() ? nullptr : name.c_str(), nullptr, nullptr, cert.get());
    if (err) return failCodeWith(4, what, err);
    cert.release();  // now the record's
    RecvPtr record(rec);
    err = tencRecvInfo_store(record.get());
    if (err == ERR_BUF_LEN) return failWith(kUsage, what + ": '" + id + "' cannot be a recipient: " + kIdRule);
    if (err) return failCodeWith(4, what, err);
    return writeBack(what, file);
}

int runRemove(const std::vector<std::string>& args) {
    if (args.size() != 1 || (args[0].size() > 1 && args[0][0] == '-'))
        return failWith(kUsage, "recipients remove takes one identifier");
    const std::string& id = args[0];
    const std::string what = "recipients remove";
    std::string file;
    if (int rc = loadPrivateFile(what, file)) return rc;
    RecvPtr existing;
    if (int rc = findRecipient(what, id, existing)) return rc;
    if (!existing) return failWith(kConfig, what + ": '" + id + "' is not stored in " + file);
    const int err = tencRecvInfo_delete(existing.get());
    if (err) return failCodeWith(4, what, err);
    return writeBack(what, file);
}

int runRecipients(const std::vector<std::string>& args) {
    if (args.empty()) return failWith(kUsage, "recipients: give list, add or remove");
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    int rc;
    if (args[0] == "list")
        rc = runList(rest);
    else if (args[0] == "add")
        rc = runAdd(rest);
    else if (args[0] == "remove")
        rc = runRemove(rest);
    else
        rc = failWith(kUsage, "recipients: unknown action " + args[0] + " (list, add or remove)");
    cleanupConfigStore(nullptr);
    return rc;
}

}  // namespace

const Command cmdRecipients = {
    "recipients",
    "the recipients kept in the private configuration ($HOME/.tessark.conf) for 'encrypt --to ID'",
    "recipients list | add ID CERT.pem [--name NAME] [--replace] | remove ID\n"
    "  list    one line per recipient: identifier, name, certificate subject and serial number\n"
    "          (tab-separated), from every configuration file\n"
    "  add     stores the certificate (RSA) under ID; the name (the Recipient of encrypted\n"
    "          keys) defaults to the certificate's common name; --replace replaces a stored ID\n"
    "  remove  removes ID\n"
    "  add and remove rewrite the private configuration file in one step (its comments are not kept)",
    runRecipients};
