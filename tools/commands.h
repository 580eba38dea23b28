// The commands of the tessark program. A command is a cli::Command (see
// cli.h) defined in namespace cmd in its own tools/cmd_*.cpp, declared here
// and listed in kCommands of tessark.cpp.
#ifndef TESSARK_TOOLS_COMMANDS_H
#define TESSARK_TOOLS_COMMANDS_H

#include <tessark/tessark.h>

#include <string>

#include "cli.h"

namespace cmd {
extern const cli::Command version;
extern const cli::Command formats;
extern const cli::Command errors;
extern const cli::Command config;
extern const cli::Command cert;
extern const cli::Command create;
extern const cli::Command sign;
extern const cli::Command hash;
extern const cli::Command setSignature;
extern const cli::Command removeSignature;
extern const cli::Command list;
extern const cli::Command extract;
extern const cli::Command notarize;
extern const cli::Command verify;
extern const cli::Command ocspCheck;
extern const cli::Command card;
extern const cli::Command encrypt;
}  // namespace cmd

// A new signature over every data file of `doc`, with the roles and
// production place the sign options give.
SignatureInfo* prepareSignature(const cli::Args& args, SignedDoc* doc, const cli::Input& input);
// A signature is made only with a certificate that is valid now: for one
// that is expired or not yet valid, fails naming --allow-expired.
void refuseUnlessValidNow(const cli::Args& args, const std::string& what, X509* cert);
// sign --pkcs11: a signature made with a smart card.
int runSignWithCard(const cli::Args& args);

#endif
