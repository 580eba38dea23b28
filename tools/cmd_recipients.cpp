// The recipients command: the recipients of encrypted documents kept in the
// user's private configuration, for `encrypt --to ID`.
#include <tessark/tessark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"

namespace {

// Deleter for RecvPtr, so a record returned by tencRecvInfo_findById or created in runAdd is
// released with tencRecvInfo_free.
struct RecvFree {
    void operator()(TEncRecvInfo* p) const { tencRecvInfo_free(p); }
};
using RecvPtr = std::unique_ptr<TEncRecvInfo, RecvFree>;

// Shown whenever the library answers ERR_BUF_LEN for an identifier, both on lookup and on store.
const char* const kIdRule =
    "an identifier has 1 to 64 bytes, no control characters or '=', and does not end in '_CARRIED'";

// The private configuration file alone, in an empty store: what is written
// back is exactly what the file held plus the change (not the settings of
// the other files, nor those of this run).
std::string loadPrivateFile() {
    cleanupConfigStore(nullptr);
    setPrivateConfigFile(nullptr);
    const std::string file = g_szPrivateConfigFile;
    clearErrors();
    if (file.empty())
        cli::fail(cli::kInputOutput, "no private configuration file: HOME is not set, or its path is too long");
    if (checkFileExists(file.c_str())) {
        const int err = readConfigFile(file.c_str(), ITEM_TYPE_PRIVATE);
        if (err) cli::failLib("cannot read configuration file", file, err);
    }
    return file;
}

// The stored recipient `id`, or none; a usage error for an identifier that
// cannot be one.
RecvPtr findRecipient(const cli::Args& args, const std::string& id) {
    TEncRecvInfo* raw = nullptr;
    const int err = tencRecvInfo_findById(nullptr, &raw, id.c_str());
    RecvPtr found(raw);
    if (err == ERR_BUF_LEN) args.usage("'" + cli::printable(id.c_str()) + "' cannot be a recipient: " + kIdRule);
    if (err) cli::fail(cli::kInputOutput, "the stored certificate of recipient '" + id + "' cannot be read: " +
                                              cli::causeOf(err));
    return found;
}

// Writes the whole store back to the private configuration file; the file name is used only in the
// error message.
void writeBack(const std::string& file) {
    const int err = writePrivateConfigFile();
    if (err) cli::failLib("cannot write configuration file", file, err);
}

// operand(0) is the action itself, so list needs exactly one operand. It does not call
// loadPrivateFile and sees the store as this run already loaded it.
int runList(const cli::Args& args) {
    if (args.operands().size() != 1) args.usage("list takes no identifier or certificate");
    TEncRecvInfoList list = {0, nullptr};
    const int err = tencRecvInfo_findAll(&list);
    // Whatever was found is printed and the list freed before an error is reported, so a partial
    // listing can precede the failure.
    for (int i = 0; i < list.nItems; i++) {
        const TEncRecvInfo* r = list.pItems[i];
        std::printf("%s\t%s\t%s\t%s\n", r->szId, cli::printable(r->szRecipient).c_str(),
                    cli::printable(cli::subjectOf(r->pCert).c_str()).c_str(), cli::serialOf(r->pCert).c_str());
    }
    tencRecvInfoList_free(&list);
    if (err) cli::fail(cli::kInputOutput, "recipients list: a stored recipient cannot be read: " + cli::causeOf(err));
    return cli::kOk;
}

// Operands are action, ID and CERT. The private file is loaded first so the duplicate check sees
// only its recipients, and an existing ID without --replace fails before the certificate is read.
int runAdd(const cli::Args& args) {
    if (args.operands().size() != 3) args.usage("add takes an identifier and a certificate file");
    const std::string &id = args.operand(1), &certFile = args.operand(2);
    const std::string file = loadPrivateFile();
    if (findRecipient(args, id) && !args.has("replace"))
        cli::fail(cli::kInputOutput, "recipients add: '" + id + "' is already stored in '" + file +
                                         "' (give --replace to replace it)");
    cli::CertPtr cert = cli::loadCert("recipient certificate", certFile);
    EVP_PKEY* key = nullptr;
    // Only an RSA public key is accepted. EVP_PKEY_free is a no-op on null, so a failed
    // GetPublicKey is also handled, and clearErrors drops what the check left behind.
    const bool rsa = GetPublicKey(&key, cert.get()) == ERR_OK && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    EVP_PKEY_free(key);
    clearErrors();
    if (!rsa)
        cli::failFile(cli::kInputOutput, "cannot use recipient certificate", certFile,
                      "documents are encrypted only for RSA keys");
    // --name wins whenever it is given; an empty name, given or from the certificate, is passed as
    // null.
    const std::string name = args.has("name") ? args.value("name") : cli::commonNameOf(cert.get());

    TEncRecvInfo* raw = nullptr;
    int err = tencRecvInfo_new(&raw, id.c_str(), name.empty() ? nullptr : name.c_str(), nullptr, nullptr, cert.get());
    // If tencRecvInfo_new fails, CertPtr still owns the certificate and frees it. Ownership moves
    // to the record only after success.
    if (err) cli::failCode("recipients add", err);
    (void)cert.release();  // now the record's
    RecvPtr record(raw);
    err = tencRecvInfo_store(record.get());
    // The store step can reject the identifier too, with the same usage message as the lookup.
    if (err == ERR_BUF_LEN) args.usage("'" + cli::printable(id.c_str()) + "' cannot be a recipient: " + kIdRule);
    if (err) cli::failCode("recipients add", err);
    // The file is rewritten only after the record was stored in memory.
    writeBack(file);
    return cli::kOk;
}

// The identifier must already be stored. It is deleted from the loaded store, and the private file
// is then rewritten.
int runRemove(const cli::Args& args) {
    if (args.operands().size() != 2) args.usage("remove takes one identifier");
    const std::string& id = args.operand(1);
    const std::string file = loadPrivateFile();
    RecvPtr existing = findRecipient(args, id);
    if (!existing) cli::fail(cli::kInputOutput, "recipients remove: '" + id + "' is not stored in '" + file + "'");
    const int err = tencRecvInfo_delete(existing.get());
    if (err) cli::failCode("recipients remove", err);
    writeBack(file);
    return cli::kOk;
}

// --name and --replace are refused for every action but add before any action runs; an unknown
// action is a usage error.
int runRecipients(const cli::Args& args) {
    const std::string& action = args.operand(0);
    for (const char* option : {"name", "replace"})
        if (args.has(option) && action != "add") args.usage(std::string("--") + option + " goes only with add");
    if (action == "list") return runList(args);
    if (action == "add") return runAdd(args);
    if (action == "remove") return runRemove(args);
    args.usage("unknown action '" + action + "' (the actions are list, add and remove)");
}

}  // namespace

namespace cmd {

const cli::Command recipients = {
    "recipients", "List, add or remove the recipients kept in the configuration for 'encrypt --to'.",
    "list | add ID CERT | remove ID", 1, 3,
    "Recipients are kept in the private configuration file ($HOME/.tessark.conf) as the items RECV_ID_RECIPIENT "
    "(the name given to the recipient's encrypted key), RECV_ID_KEY_NAME, RECV_ID_CARRIED_KEY_NAME and RECV_ID_CERT "
    "(the certificate's Base64 on one line), and 'tessark encrypt --to ID' encrypts for them.\n\n"
    "list prints one line per recipient of every configuration file: identifier, name, certificate subject and "
    "serial number, separated by tabs. add stores the certificate CERT (PEM or DER, an RSA key) under ID, named by "
    "--name or else by the certificate's common name; an ID already stored is replaced only with --replace. "
    "remove takes ID out. An identifier has 1 to 64 bytes, no control characters or '=', and does not end in "
    "'_CARRIED'. add and remove rewrite the private file in one step (a new file renamed into place) and keep its "
    "other settings, but not its comments.",
    {
        {"name", 0, cli::Kind::Value, "NAME", nullptr, "add: the recipient's name (default: the common name)."},
        {"replace", 0, cli::Kind::Flag, nullptr, nullptr, "add: replace a recipient stored under the same ID."},
    },
    {{"recipients add alice alice.pem", "keeps Alice's certificate under the identifier alice"},
     {"recipients add bob bob.der --name 'Bob Builder'", "keeps Bob's certificate with the name Bob Builder"},
     {"recipients list", "shows the recipients kept"},
     {"encrypt report.pdf -o report.cdoc --to alice --to bob", "encrypts report.pdf for both"},
     {"recipients remove bob", "forgets Bob"}},
    runRecipients};

}  // namespace cmd
