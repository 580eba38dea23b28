// The decrypt command: an encrypted document opened with the recipient's
// private key (a PEM key file or a PKCS#12 file) or smart card, streamed
// into the output in constant memory.
#include <tessark/tessark.h>

#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"

namespace {

// "no recipient key ... is for this key" and the like: the library's
// cause, said for what was used.
[[noreturn]] void failDecrypt(const std::string& file, int code, const std::string& by) {
    // Two codes get a message that names what was used; every other code falls through to failLib.
    // E.g. with by "the key 'me.key'", ERR_NO_TRANSPORT_KEY_FOR_CARD reads "the document is not
    // encrypted for the key 'me.key'".
    if (code == ERR_NO_TRANSPORT_KEY_FOR_CARD)
        cli::failFile(cli::kOther, "cannot decrypt", file, "the document is not encrypted for " + by);
    if (code == ERR_DECRYPT_DATA)
        cli::failFile(cli::kOther, "cannot decrypt", file,
                      "the transport key or the cipher text does not decrypt with " + by + " (" +
                          cli::causeOf(code) + ")");
    cli::failLib("cannot decrypt", file, code);
}

int runDecrypt(const cli::Args& args) {
    // Counts the key sources given: 0 or 2 (e.g. --key with --p12) is a usage error.
    const int ways = (args.has("key") ? 1 : 0) + (args.has("p12") ? 1 : 0) + (args.has("pkcs11") ? 1 : 0);
    if (ways != 1) args.usage("give exactly one of --key KEY.pem, --p12 FILE or --pkcs11");
    if (!args.has("output")) args.usage("give the file to write with -o FILE ('-' for standard output)");
    if (args.has("cert") && !args.has("key")) args.usage("--cert goes with --key");
    // The card options are rejected unless --pkcs11 is given.
    if ((args.has("module") || args.has("slot") || args.has("pin")) && !args.has("pkcs11"))
        args.usage("--module, --slot and --pin go with --pkcs11");
    cli::applyConfiguration(args);
    cli::Input input("encrypted document", args.operand(0));
    // The input is checked as readable before the Output is created.
    cli::requireReadable("encrypted document", input.path());
    cli::Output out(args.value("output"), {input.path()});

    int err = ERR_OK;
    std::string by;
    if (args.has("pkcs11")) {
        // The driver: --module for this run (never written to a file), else
        // the configured one.
        const std::string driverKey =
            "TESSARK_DRIVER_" + std::to_string(ConfigItem_lookup_int("TESSARK_DEFAULT_DRIVER", 1)) + "_FILE";
        if (args.has("module")) {
            const int rc = createOrReplacePrivateConfigItem(nullptr, driverKey.c_str(), args.value("module").c_str());
            if (rc) cli::failLib("cannot use PKCS#11 driver", args.value("module"), rc);
        } else {
            const char* configured = ConfigItem_lookup(driverKey.c_str());
            if (!configured || !*configured)
                cli::fail(cli::kInputOutput,
                          "decrypt: no PKCS#11 driver: give --module LIB or set " + driverKey + " in the configuration");
        }
        if (args.has("slot")) {
            const std::string slot = args.value("slot");
            // The same rule as the card command's parseSlot: one to four digits, so "12" passes
            // and "1.0" or "00000" are rejected.
            if (slot.empty() || slot.size() > 4 || slot.find_first_not_of("0123456789") != std::string::npos)
                args.usage("--slot needs a slot number, not '" + slot + "'");
            // The slot goes into TESSARK_AUTH_KEY_SLOT and is read back below as an integer, so
            // the slot shown in messages and the PIN prompt is the one in force.
            const int rc = createOrReplacePrivateConfigItem(nullptr, "TESSARK_AUTH_KEY_SLOT", slot.c_str());
            if (rc) cli::failCode("cannot use slot " + slot, rc);
        }
        const int slot = ConfigItem_lookup_int("TESSARK_AUTH_KEY_SLOT", 0);
        by = "the card in slot " + std::to_string(slot);
        Secret pin;
        cli::readSecretOption(args, "pin", "PIN for the card in slot " + std::to_string(slot) + ": ", pin);
        // Neither the slot nor the driver is passed to this call; only the configuration items set
        // above carry them.
        err = tencSaxReadDecryptFile(input.path().c_str(), out.path().c_str(), pin.c_str());
        // The PIN is wiped right after the call, before any error is reported.
        pin.wipe();
    } else if (args.has("p12")) {
        Secret pass;
        cli::Pkcs12 p12 = cli::loadPkcs12(args, args.value("p12"), pass);
        // The password is wiped as soon as the PKCS#12 file is loaded; p12 owns the key and
        // certificate until the function returns.
        pass.wipe();
        by = "the key of '" + args.value("p12") + "'";
        err = tencSaxReadDecryptFileWithKey(input.path().c_str(), out.path().c_str(), p12.key.get(), p12.cert.get());
    } else {
        const std::string keyFile = args.value("key");
        Secret pass;
        cli::checkKeyFile(args, keyFile, pass);
        EVP_PKEY* k = nullptr;
        err = ReadPrivateKey(&k, keyFile.c_str(), pass.c_str(), FILE_FORMAT_PEM);
        pass.wipe();
        // KeyPtr takes ownership of k, so the key is freed on every return path after this line.
        cli::KeyPtr key(k);
        // A zero error code with no key is still a failure, reported as ERR_PRIVKEY_READ.
        if (err || !k) cli::failLib("cannot read key", keyFile, err ? err : ERR_PRIVKEY_READ);
        cli::CertPtr cert;
        if (args.has("cert")) cert = cli::loadCert("certificate", args.value("cert"));
        by = "the key '" + keyFile + "'";
        err = tencSaxReadDecryptFileWithKey(input.path().c_str(), out.path().c_str(), key.get(), cert.get());
        // When --cert was given, ERR_PRIVKEY_READ is reported as a certificate that does not match
        // the key; without --cert it goes to failDecrypt.
        if (err == ERR_PRIVKEY_READ && cert)
            cli::failFile(cli::kInputOutput, "cannot decrypt", input.shown(),
                          "the certificate '" + args.value("cert") + "' is not the key's");
    }
    // Write failures name the output file; all other failures name the input through failDecrypt.
    if (err == ERR_FILE_WRITE) cli::failLib("cannot write", out.shown(), err);
    if (err) failDecrypt(input.shown(), err, by);
    // The output is committed only after decryption succeeded.
    out.commit();
    cli::note(args, "decrypted " + input.shown() + " into " + out.shown());
    return cli::kOk;
}

}  // namespace

namespace cmd {

// Registers decrypt, with runDecrypt as the handler; -o is the only option with a short form.
const cli::Command decrypt = {
    "decrypt", "Decrypt an encrypted document with a key file, a PKCS#12 file or a smart card.", "FILE", 1, 1,
    "Decrypts the encrypted document FILE ('-' for standard input) into the file that -o names ('-' for standard "
    "output). The document's transport key is unwrapped with the recipient's private key: from a PEM key file "
    "(--key; its certificate, --cert, names the recipient when given, else the key's public key does), from a "
    "PKCS#12 file (--p12), or on a PKCS#11 smart card (--pkcs11; the card's certificate names the recipient). "
    "A recipient whose key entry carries no certificate is found by trying the key.\n"
    "\n"
    "The payload is deciphered as it is read, in constant memory, into a temporary file beside the target; the "
    "exact original is cut out by the size the document records, checked, and only then renamed into place. A "
    "document that cannot be decrypted leaves no output behind.",
    {
        {"output", 'o', cli::Kind::Value, "FILE", nullptr, "The file to write ('-' for standard output); required."},
        {"key", 0, cli::Kind::Value, "KEY.pem", nullptr, "The recipient's private key, a PEM file."},
        {"cert", 0, cli::Kind::Value, "CERT.pem", nullptr, "With --key: the recipient's certificate (PEM or DER)."},
        {"p12", 0, cli::Kind::Value, "FILE", nullptr, "The recipient's key and certificate as a PKCS#12 file."},
        {"pass", 0, cli::Kind::Value, "SRC", nullptr,
         "The password of an encrypted key or PKCS#12 file: pass:TEXT, env:VAR, file:PATH or fd:N (else asked on "
         "the terminal)."},
        {"pkcs11", 0, cli::Kind::Flag, nullptr, nullptr, "Decrypt with the key on a PKCS#11 smart card."},
        {"module", 0, cli::Kind::Value, "LIB", nullptr,
         "With --pkcs11: the PKCS#11 driver (else the configured TESSARK_DRIVER_n_FILE)."},
        {"slot", 0, cli::Kind::Value, "N", nullptr,
         "With --pkcs11: the slot of the card (else the configured TESSARK_AUTH_KEY_SLOT, default 0)."},
        {"pin", 0, cli::Kind::Value, "SRC", nullptr,
         "With --pkcs11: the card's PIN: pass:TEXT, env:VAR, file:PATH or fd:N (else asked on the terminal)."},
    },
    {{"decrypt report.xml -o report.pdf --key me.key --pass env:KEYPASS", "decrypts with an encrypted key file"},
     {"decrypt report.xml -o report.pdf --p12 me.p12", "decrypts with a PKCS#12 file (the password is asked for)"},
     {"decrypt report.xml -o - --pkcs11 --slot 1 --pin file:pin.txt | less",
      "decrypts with the card in slot 1 onto standard output"}},
    runDecrypt};

}  // namespace cmd
