// The commands' fallback to the trust configuration: verify without --ca
// and --responder, notarize without --url and sign --pkcs11 --confirm work
// with the configured CAs, responders, URLs, token and proxy.
#ifndef TESSARK_TOOLS_TRUST_OPS_H
#define TESSARK_TOOLS_TRUST_OPS_H

#include <tessark/tessark.h>

#include "cli.h"

// The checks of one signature against the configuration, in the order of
// verifySignatureAndNotary: the signer's configured CA, the signature with
// it, the confirmation with the configured responders. A check after a
// failed one is not made.
struct ConfigVerdict {
    int issuer = ERR_OK;
    int signature = ERR_OK;
    int confirmation = ERR_OK;
    bool signatureMade = false;
    bool confirmationMade = false;
    int first() const { return issuer ? issuer : signature ? signature : confirmation; }
};
// `file` is the container file; `paths` place detached data files.
ConfigVerdict verifyFromConfiguration(SignedDoc* doc, SignatureInfo* sig, const char* file, FilePath* paths,
                                      int nPaths);

// sign --pkcs11 --confirm: a new signature over every data file with the
// roles (at most one) and production place of the options, signed with the
// card in `slot` and confirmed in one call (signDocument). Fails like the
// other commands; the container is not written then.
void signAndConfirmWithCard(const cli::Args& args, SignedDoc* doc, const cli::Input& input, int slot,
                            const char* pin);

#endif
