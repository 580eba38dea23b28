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
#include "trust_ops.h"
#include "secret.h"

namespace {

// A blank-padded Cryptoki text as a string without the padding.
std::string padded(const unsigned char* text, size_t len) {
    std::string s(reinterpret_cast<const char*>(text), len);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// The configuration store, read from the usual files and emptied again when
// the object dies.
struct ConfigUse {
    int err;
    ConfigUse() : err(initConfigStore(nullptr)) {}
    ~ConfigUse() { cleanupConfigStore(nullptr); }
};

// The configuration key that names the driver in use: "TESSARK_DRIVER_<n>_FILE"
// with n from "TESSARK_DEFAULT_DRIVER".
std::string driverKey() {
    return "TESSARK_DRIVER_" + std::to_string(ConfigItem_lookup_int("TESSARK_DEFAULT_DRIVER", 1)) + "_FILE";
}

// The driver file: --module when given (it then stands in the configuration
// for this run, never written to a file), else the configured one.
int chooseDriver(const std::string& what, const std::string& module, std::string& file) {
    const std::string key = driverKey();
    if (!module.empty()) {
        const int err = createOrReplacePrivateConfigItem(nullptr, key.c_str(), module.c_str());
        if (err) return failCode(what + ": " + module, err);
        file = module;
        return 0;
    }
    const char* configured = ConfigItem_lookup(key.c_str());
    if (!configured || !*configured)
        return fail(what + ": no PKCS#11 driver: give --module LIB or set " + key + " in the configuration");
    file = configured;
    return 0;
}

bool parseSlot(const std::string& text, int& slot) {
    if (text.empty() || text.size() > 4) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    slot = std::atoi(text.c_str());
    return true;
}

void printCertificate(X509* cert) {
    TessarkMemBuf b = {nullptr, 0};
    const std::string subject =
        tsrkCertGetSubjectDN(cert, &b) == ERR_OK && b.pMem ? static_cast<const char*>(b.pMem) : "(unreadable)";
    tsrkMemBuf_free(&b);
    char serial[200] = {0};
    if (ReadCertSerialNumber(serial, sizeof(serial), cert) != ERR_OK) std::strcpy(serial, "(unreadable)");
    std::string key = "(unreadable)";
    EVP_PKEY* pkey = nullptr;
    if (GetPublicKey(&pkey, cert) == ERR_OK && pkey) {
        const int id = EVP_PKEY_get_base_id(pkey);
        key = std::string(id == EVP_PKEY_RSA ? "RSA" : id == EVP_PKEY_EC ? "EC" : "other") + " " +
              std::to_string(EVP_PKEY_get_bits(pkey)) + " bits";
    }
    EVP_PKEY_free(pkey);
    std::printf("  certificate: %s\n    serial: %s\n    key: %s\n", subject.c_str(), serial, key.c_str());
}

int listSlots(const std::string& file) {
    CK_INFO info;
    std::memset(&info, 0, sizeof(info));
    CK_RV rv = getDriverInfo(&info);
    if (rv != CKR_OK) return fail("card list: " + file + ": the driver gives no information (CK_RV " +
                                  std::to_string(rv) + ")");
    std::printf("driver: %s\n", file.c_str());
    std::printf("manufacturer: %s\n", padded(info.manufacturerID, sizeof(info.manufacturerID)).c_str());
    std::printf("description: %s\n", padded(info.libraryDescription, sizeof(info.libraryDescription)).c_str());
    std::printf("cryptoki: %d.%d\n", info.cryptokiVersion.major, info.cryptokiVersion.minor);
    std::printf("version: %d.%d\n", info.libraryVersion.major, info.libraryVersion.minor);

    CK_ULONG count = 0;
    rv = GetSlotIds(nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    if (rv == CKR_OK && count > 0) rv = GetSlotIds(slots.data(), &count);
    if (rv != CKR_OK) return failCode("card list: " + file, ERR_PKCS_SLOT_LIST);
    slots.resize(count);
    if (slots.empty()) std::printf("no slot holds a token\n");
    for (size_t i = 0; i < slots.size(); i++) {
        CK_TOKEN_INFO tok;
        std::memset(&tok, 0, sizeof(tok));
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
        int n = TSRK_PKCS11_FIND_MAX;
        const int err = tsrkLocateCertificates(slots[i], certs, &n);
        if (err) {
            std::printf("  certificates not readable: error %d - %s\n", err, getErrorString(err));
            continue;
        }
        if (n == 0) std::printf("  no certificates\n");
        for (int k = 0; k < n; k++) {
            printCertificate(certs[k]);
            X509_free(certs[k]);
        }
    }
    return 0;
}

int runCard(const std::vector<std::string>& args) {
    std::string verb, module, error;
    for (size_t i = 0; i < args.size(); i++) {
        if (optionValue(args, i, "--module", module, error)) {
            if (!error.empty()) return fail("card: " + error);
        } else if (!args[i].empty() && args[i][0] == '-') {
            return fail("card: unknown option " + args[i]);
        } else if (verb.empty()) {
            verb = args[i];
        } else {
            return fail("card: unexpected argument " + args[i]);
        }
    }
    if (verb != "list") return fail(verb.empty() ? "card: give what to do: list" : "card: unknown action " + verb);
    ConfigUse config;
    if (config.err) return failCode("card list: configuration", config.err);
    std::string file;
    int rc = chooseDriver("card list", module, file);
    if (rc) return rc;
    void* lib = initPKCS11Library(file.c_str());
    if (!lib) return failCode("card list: " + file, ERR_PKCS_LIB_LOAD);
    rc = listSlots(file);
    closePKCS11Library(lib, 0);
    return rc;
}

int runSignCard(const std::vector<std::string>& args) {
    std::string container, module, slotText, pinSource, city, state, zip, country, out, error;
    bool havePin = false, allowExpired = false, confirm = false;
    std::vector<std::string> roles;
    for (size_t i = 0; i < args.size(); i++) {
        std::string role;
        if (args[i] == "--pkcs11") continue;
        if (args[i] == "--allow-expired") {
            allowExpired = true;
            continue;
        }
        if (args[i] == "--confirm") {
            confirm = true;
            continue;
        }
        if (optionValue(args, i, "--pin", pinSource, error)) {
            if (!error.empty()) return fail("sign: " + error);
            havePin = true;
        } else if (optionValue(args, i, "--module", module, error) || optionValue(args, i, "--slot", slotText, error) ||
                   optionValue(args, i, "--city", city, error) || optionValue(args, i, "--state", state, error) ||
                   optionValue(args, i, "--zip", zip, error) || optionValue(args, i, "--country", country, error) ||
                   optionValue(args, i, "-o", out, error)) {
            if (!error.empty()) return fail("sign: " + error);
        } else if (optionValue(args, i, "--role", role, error)) {
            if (!error.empty()) return fail("sign: " + error);
            roles.push_back(role);
        } else if (!args[i].empty() && args[i][0] == '-') {
            return fail("sign: unknown option " + args[i] + " (with --pkcs11)");
        } else if (container.empty()) {
            container = args[i];
        } else {
            return fail("sign takes one container");
        }
    }
    if (container.empty()) return fail("sign: no container given");
    if (havePin && pinSource.empty()) return fail("sign: --pin needs a source: pass:TEXT, env:VAR, file:PATH or fd:N");
    if (confirm && roles.size() > 1) return fail("sign: --confirm takes at most one --role");
    ConfigUse config;
    if (config.err) return failCode("sign: configuration", config.err);
    int slot = ConfigItem_lookup_int("TESSARK_SIGNATURE_SLOT", 0);
    if (!slotText.empty() && !parseSlot(slotText, slot)) return fail("sign: --slot needs a slot number");
    std::string file;
    int rc = chooseDriver("sign", module, file);
    if (rc) return rc;
    if (!checkFileExists(container.c_str())) return fail("sign: cannot read " + container);

    SignedDoc* raw = nullptr;
    int err = tsrkSaxReadSignedDocFromFile(&raw, container.c_str(), 0, 0);
    DocPtr doc(raw);
    if (err || !raw) return failCode("sign: " + container, err ? err : ERR_XML_PARSE);
    // A signature is made only with a certificate that is valid now, as
    // with a key file; the card's certificate is read without the PIN.
    if (!allowExpired) {
        X509* card = nullptr;
        const int err0 = findUsersCertificate(slot, &card);
        const int rc0 = err0 == ERR_OK ? refuseUnlessValidNow("sign: card in slot " + std::to_string(slot), card) : 0;
        X509_free(card);
        if (rc0) return rc0;
        // A certificate that cannot be read here is reported by the signing.
        clearErrors();
    }
    Secret pin;
    if (!readSecret(pinSource, "--pin", "PIN for the card in slot " + std::to_string(slot) + ": ", pin, error))
        return fail("sign: " + error);
    if (confirm) {
        // Signed and confirmed in one call, with the trust configuration.
        const auto opt = [](const std::string& v) { return v.empty() ? nullptr : v.c_str(); };
        rc = signAndConfirmWithConfiguration(doc.get(), container, out.empty() ? container : out, pin.c_str(),
                                             roles.empty() ? nullptr : roles.front().c_str(), opt(city), opt(state),
                                             opt(zip), opt(country), slot);
        pin.wipe();
        return rc;
    }
    SignatureInfo* sig = nullptr;
    err = SignatureInfo_new(&sig, doc.get(), nullptr);
    if (!err) err = addAllDocInfos(doc.get(), sig);
    if (!err && (!city.empty() || !state.empty() || !zip.empty() || !country.empty()))
        err = setSignatureProductionPlace(sig, city.empty() ? nullptr : city.c_str(),
                                          state.empty() ? nullptr : state.c_str(), zip.empty() ? nullptr : zip.c_str(),
                                          country.empty() ? nullptr : country.c_str());
    for (const std::string& r : roles)
        if (!err) err = addSignerRole(sig, 0, r.c_str(), -1, 0);
    if (err) return failCode("sign: " + container, err);
    err = calculateSignatureWithNatID(doc.get(), sig, slot, pin.c_str());
    pin.wipe();
    if (err) return failCode("sign: " + container + ": card in slot " + std::to_string(slot), err);
    const std::string target = out.empty() ? container : out;
    err = createSignedDoc(doc.get(), container.c_str(), target.c_str());
    if (err) return failCode("sign: " + target, err);
    return 0;
}

}  // namespace

const Command cmdCard = {"card", "list the PKCS#11 driver's slots and the certificates on their tokens",
                         "card list [--module LIB]", runCard};
const Command cmdSignCard = {"sign", "add a signature made with a PKCS#11 smart card",
                             "sign CONTAINER --pkcs11 [--module LIB] [--slot N] [--pin SRC] [--role ROLE]... "
                             "[--city C] [--state S] [--zip Z] [--country C] [--allow-expired] [--confirm] [-o OUT]\n"
                             "  --confirm: also obtain and check the OCSP confirmation with the trust configuration\n"
                             "  SRC: pass:TEXT, env:VAR, file:PATH or fd:N; without --pin the PIN is asked for on "
                             "the terminal",
                             runSignCard};
