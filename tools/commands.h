// Subcommands of the tessark program.
#ifndef TESSARK_TOOLS_COMMANDS_H
#define TESSARK_TOOLS_COMMANDS_H

#include <tessark/tessark.h>

#include <memory>
#include <string>
#include <vector>

struct Command {
    const char* name;
    const char* summary;
    const char* usage;
    int (*run)(const std::vector<std::string>& args);
};

// Prints "tessark: MESSAGE" on standard error and returns 1.
int fail(const std::string& message);
// Prints "tessark: WHAT: error CODE - MESSAGE" for a library error and returns 1.
int failCode(const std::string& what, int code);

// A signature is made only with a certificate that is valid now: for one
// that is expired or not yet valid, prints "tessark: WHAT: the certificate is
// not valid now (...)" naming --allow-expired and returns 1; else 0.
int refuseUnlessValidNow(const std::string& what, X509* cert);

// Reads the value of an option that takes one ("--opt VALUE" or
// "--opt=VALUE") at args[i], moving i past it; false when args[i] is not that
// option. A missing value sets error (and still returns true).
bool optionValue(const std::vector<std::string>& args, size_t& i, const std::string& name, std::string& value,
                 std::string& error);

// Reads "--reader sax|pull" at args[i] like optionValue; another value sets
// error.
bool readerOption(const std::vector<std::string>& args, size_t& i, std::string& reader, std::string& error);
// Reads a container with the reader named ("sax" or "pull"); *doc receives
// what was read (also on failure). Returns the library's result.
int readContainerWith(const std::string& reader, const std::string& file, SignedDoc** doc);

struct DocFree {
    void operator()(SignedDoc* p) const { SignedDoc_free(p); }
};
using DocPtr = std::unique_ptr<SignedDoc, DocFree>;

extern const Command cmdVersion;
extern const Command cmdFormats;
extern const Command cmdErrors;
extern const Command cmdConfig;
extern const Command cmdCert;
extern const Command cmdCreate;
extern const Command cmdSign;
extern const Command cmdHash;
extern const Command cmdSetSignature;
extern const Command cmdRemoveSignature;
extern const Command cmdList;
extern const Command cmdExtract;
extern const Command cmdNotarize;
extern const Command cmdVerify;
extern const Command cmdOcspCheck;
extern const Command cmdCard;
// sign with --pkcs11: a signature made with a smart card.
extern const Command cmdSignCard;
extern const Command cmdEncrypt;
extern const Command cmdRecipients;

#endif
