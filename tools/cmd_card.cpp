// Smart-card subcommands: card list (the driver, its slots and the
// certificates on their tokens) and sign --pkcs11 (a signature made with the
// card).
#include <tessark/tessark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "commands.h"
#include "secret.h"

#include <memory>

namespace {

// A blank-padded Cryptoki text as a string without the padding.
std::string padded(const unsigned char* text, size_t len) {
    // All len bytes are copied, so the field needs no terminating NUL; trailing blanks and NULs
    // are then cut, e.g. "SoftHSM" followed by 25 blanks in a 32-byte field gives "SoftHSM", and
    // an all-blank field gives an empty string.
    std::string s(reinterpret_cast<const char*>(text), len);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// The configuration key that names the driver in use: "TESSARK_DRIVER_<n>_FILE"
// with n from "TESSARK_DEFAULT_DRIVER".
std::string driverKey() {
    // The number is read as an integer with 1 passed as the fallback, so a driver number of 3
    // gives "TESSARK_DRIVER_3_FILE".
    return "TESSARK_DRIVER_" + std::to_string(ConfigItem_lookup_int("TESSARK_DEFAULT_DRIVER", 1)) + "_FILE";
}

// The driver file: --module when given (it then stands in the configuration
// for this run, never written to a file), else the configured one.
std::string chooseDriver(const cli::Args& args, const std::string& what) {
    const std::string key = driverKey();
    const std::string module = args.value("module");
    if (!module.empty()) {
        // The module is stored under the same key that the else branch reads, so the configuration
        // and the returned path name the same driver; a nonzero error code is reported with the
        // module's path.
        const int err = createOrReplacePrivateConfigItem(nullptr, key.c_str(), module.c_str());
        if (err) cli::failLib("cannot use PKCS#11 driver", module, err);
        return module;
    }
    const char* configured = ConfigItem_lookup(key.c_str());
    // A missing key and a key with an empty value are treated alike, as no driver.
    if (!configured || !*configured)
        cli::fail(cli::kInputOutput,
                  what + ": no PKCS#11 driver: give --module LIB or set " + key + " in the configuration");
    return configured;
}

// Accepts only one to four decimal digits, so atoi cannot overflow: "0042" gives 42 and "9999" is
// the largest; "", "-1" or "1a" return false and leave slot as it was.
bool parseSlot(const std::string& text, int& slot) {
    if (text.empty() || text.size() > 4) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    slot = std::atoi(text.c_str());
    return true;
}

// Any part that cannot be read is shown as "(unreadable)" instead of stopping the listing; the
// caller keeps ownership of cert.
void printCertificate(X509* cert) {
    TessarkMemBuf b = {nullptr, 0};
    // The subject is copied into a std::string before tsrkMemBuf_free releases b, so the text
    // outlives the buffer.
    const std::string subject =
        tsrkCertGetSubjectDN(cert, &b) == ERR_OK && b.pMem ? static_cast<const char*>(b.pMem) : "(unreadable)";
    tsrkMemBuf_free(&b);
    char serial[200] = {0};
    if (ReadCertSerialNumber(serial, sizeof(serial), cert) != ERR_OK) std::strcpy(serial, "(unreadable)");
    std::string key = "(unreadable)";
    EVP_PKEY* pkey = nullptr;
    // EVP_PKEY_free accepts a null pointer, so the free below is right whether or not a key was
    // returned; a 2048-bit RSA key prints as "RSA 2048 bits", any type other than RSA or EC as
    // "other".
    if (GetPublicKey(&pkey, cert) == ERR_OK && pkey) {
        const int id = EVP_PKEY_get_base_id(pkey);
        key = std::string(id == EVP_PKEY_RSA ? "RSA" : id == EVP_PKEY_EC ? "EC" : "other") + " " +
              std::to_string(EVP_PKEY_get_bits(pkey)) + " bits";
    }
    EVP_PKEY_free(pkey);
    std::printf("  certificate: %s\n    serial: %s\n    key: %s\n", subject.c_str(), serial, key.c_str());
}

// Called from runCard while a Driver keeps the library loaded.
void listSlots(const std::string& file) {
    CK_INFO info;
    std::memset(&info, 0, sizeof(info));
    CK_RV rv = getDriverInfo(&info);
    if (rv != CKR_OK)
        cli::failFile(cli::kOther, "cannot use PKCS#11 driver", file,
                      "the driver gives no information (CK_RV " + std::to_string(rv) + ")");
    std::printf("driver: %s\n", file.c_str());
    // Cryptoki text fields are fixed-width and blank-padded, so each one goes through padded
    // before printing.
    std::printf("manufacturer: %s\n", padded(info.manufacturerID, sizeof(info.manufacturerID)).c_str());
    std::printf("description: %s\n", padded(info.libraryDescription, sizeof(info.libraryDescription)).c_str());
    std::printf("cryptoki: %d.%d\n", info.cryptokiVersion.major, info.cryptokiVersion.minor);
    std::printf("version: %d.%d\n", info.libraryVersion.major, info.libraryVersion.minor);

    CK_ULONG count = 0;
    // Two-call pattern: the first call with a null buffer asks only for the count, the second
    // fills the vector; with zero slots the second call is skipped.
    rv = GetSlotIds(nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    if (rv == CKR_OK && count > 0) rv = GetSlotIds(slots.data(), &count);
    if (rv != CKR_OK) cli::failLib("cannot list the slots of PKCS#11 driver", file, ERR_PKCS_SLOT_LIST);
    // The second call may report fewer slots than the first, so the vector is cut to the count it
    // returned.
    slots.resize(count);
    if (slots.empty()) std::printf("no slot holds a token\n");
    for (size_t i = 0; i < slots.size(); i++) {
        CK_TOKEN_INFO tok;
        std::memset(&tok, 0, sizeof(tok));
        // A token that cannot be read or is not initialised is reported with its index and
        // Cryptoki id and skipped, so one bad slot does not end the listing.
        if (GetTokenInfo(&tok, slots[i]) != CKR_OK) {
            std::printf("slot %zu: id %lu, token not readable\n", i, slots[i]);
            continue;
        }
        if (!(tok.flags & CKF_TOKEN_INITIALIZED)) {
            std::printf("slot %zu: id %lu, token not initialised\n", i, slots[i]);
            continue;
        }
        std::printf("slot %zu: id %lu, token \"%s\"\n", i, slots[i], padded(tok.label, sizeof(tok.label)).c_str());
        X509* certs[TSRK_PKCS11_FIND_MAX] = {nullptr};
        // n goes in as the capacity of certs and comes back as the number found.
        int n = TSRK_PKCS11_FIND_MAX;
        const int err = tsrkLocateCertificates(slots[i], certs, &n);
        if (err) {
            std::printf("  certificates not readable: error %d - %s\n", err, getErrorString(err));
            continue;
        }
        if (n == 0) std::printf("  no certificates\n");
        for (int k = 0; k < n; k++) {
            printCertificate(certs[k]);
            // Each certificate is freed right after printing.
            X509_free(certs[k]);
        }
    }
}

// The driver, loaded for the run and closed again.
class Driver {
public:
    // A load that returns no handle is reported as ERR_PKCS_LIB_LOAD.
    explicit Driver(const std::string& file) : file_(file), lib_(initPKCS11Library(file.c_str())) {
        if (!lib_) cli::failLib("cannot load PKCS#11 driver", file, ERR_PKCS_LIB_LOAD);
    }
    ~Driver() { closePKCS11Library(lib_, 0); }
    // Copying is deleted so only one destructor closes the library handle.
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

private:
    std::string file_;
    void* lib_;
};

// The driver stays loaded for the whole listing because driver lives until runCard returns.
int runCard(const cli::Args& args) {
    if (args.operand(0) != "list") args.usage("unknown action '" + args.operand(0) + "' (the action is list)");
    const std::string file = chooseDriver(args, "card list");
    Driver driver(file);
    listSlots(file);
    return cli::kOk;
}

}  // namespace

int runSignWithCard(const cli::Args& args) {
    // The options of key-file signing are rejected together with --pkcs11.
    for (const char* n : {"key", "cert", "p12", "pass"})
        if (args.has(n)) args.usage(std::string("--") + n + " does not go with --pkcs11");
    // The configured TESSARK_SIGNATURE_SLOT, with 0 as its fallback, is used unless --slot parses.
    int slot = ConfigItem_lookup_int("TESSARK_SIGNATURE_SLOT", 0);
    if (args.has("slot") && !parseSlot(args.value("slot"), slot))
        args.usage("--slot needs a slot number, not '" + args.value("slot") + "'");
    const std::string file = chooseDriver(args, "sign");
    cli::Input input("container", args.operand(0));
    std::unique_ptr<cli::Output> out = cli::containerOutput(args, input, {});
    cli::DocPtr doc = cli::readContainer(args, input);
    // A signature is made only with a certificate that is valid now, as
    // with a key file; the card's certificate is read without the PIN.
    const std::string card = "the card in slot " + std::to_string(slot);
    if (!args.has("allow-expired")) {
        X509* raw = nullptr;
        // raw goes straight into a CertPtr, so it is freed whether or not the check below runs.
        const int err0 = findUsersCertificate(slot, &raw);
        cli::CertPtr cert(raw);
        if (err0 == ERR_OK) refuseUnlessValidNow(args, card, cert.get());
        // A certificate that cannot be read here is reported by the signing.
        clearErrors();
    }
    Secret pin;
    cli::readSecretOption(args, "pin", "PIN for " + card + ": ", pin);
    SignatureInfo* sig = prepareSignature(args, doc.get(), input);
    const int err = calculateSignatureWithNatID(doc.get(), sig, slot, pin.c_str());
    // The PIN is wiped right after signing, before the error check, so it is cleared on failure
    // too.
    pin.wipe();
    if (err) cli::failLib("cannot sign '" + input.shown() + "' with", card, err);
    // The container is written only once signing has succeeded.
    cli::writeContainer(doc.get(), input.path(), *out);
    return cli::kOk;
}

namespace cmd {

// Registers card, with --module as its only option and runCard as the handler.
const cli::Command card = {
    "card", "List the PKCS#11 driver's slots and the certificates on their tokens.", "list", 1, 1,
    "card list loads the PKCS#11 driver (--module, or TESSARK_DRIVER_<n>_FILE of the configuration with n from "
    "TESSARK_DEFAULT_DRIVER) and prints its description, then every slot with a token: its label and the "
    "certificates on it (subject, serial number, key). No PIN is needed.",
    {
        {"module", 0, cli::Kind::Value, "LIB", nullptr, "The PKCS#11 driver (a shared library)."},
    },
    {{"card list --module /usr/lib/softhsm/libsofthsm2.so", "lists the SoftHSM2 tokens and their certificates"}},
    runCard};

}  // namespace cmd
