// The commands' fallback to the trust configuration: verify without --ca
// and --responder, notarize without --url and sign --pkcs11 --confirm work
// with the configured CAs, responders, URLs, token and proxy.
#ifndef TESSARK_TOOLS_TRUST_OPS_H
#define TESSARK_TOOLS_TRUST_OPS_H

#include <tessark/tessark.h>

#include <string>
#include <vector>

// Verifies every signature of doc against the configuration and prints one
// line per signature; paths place detached data files. Returns the
// program's exit status (0 all valid, 1 otherwise).
int verifyWithConfiguration(SignedDoc* doc, const std::string& container, std::vector<FilePath>& paths);

// Confirms the signatures of doc (the one with Id sigId when given; else
// every signature with a value whose confirmation does not verify) with the
// configured responders and writes the container to target. Returns the
// exit status.
int notarizeWithConfiguration(SignedDoc* doc, const std::string& container, const std::string& sigId,
                              const std::string& target);

// Signs doc with the card in the configured slot and confirms the
// signature in one call, then writes the container to target. Returns the
// exit status.
int signAndConfirmWithConfiguration(SignedDoc* doc, const std::string& container, const std::string& target,
                                    const char* pin, const char* role, const char* city, const char* state,
                                    const char* zip, const char* country, int slot);

#endif
