// The tessark command-line program: a table of subcommands over the public API.
#include <tessark/tessark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"

namespace {

const Command* const kCommands[] = {
    &cmdVersion,
    &cmdFormats,
    &cmdErrors,
    &cmdConfig,
    &cmdCert,
    &cmdCreate,
    &cmdSign,
    &cmdHash,
    &cmdSetSignature,
    &cmdRemoveSignature,
    &cmdList,
    &cmdExtract,
    &cmdNotarize,
    &cmdVerify,
    &cmdOcspCheck,
    &cmdCard,
    &cmdEncrypt,
    &cmdRecipients,
};

// A command whose arguments select another form of it: sign --pkcs11.
const Command* variantOf(const Command* c, const std::vector<std::string>& args) {
    if (c == &cmdSign)
        for (const auto& a : args)
            if (a == "--pkcs11") return &cmdSignCard;
    return c;
}

void usage(FILE* out) {
    std::fprintf(out, "usage: tessark COMMAND [ARGS...]\n\ncommands:\n");
    for (const Command* c : kCommands) std::fprintf(out, "  %-14s %s\n", c->name, c->summary);
    std::fprintf(out, "\nRun 'tessark COMMAND --help' for the options of one command.\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        usage(stdout);
        return 0;
    }
    for (const Command* c : kCommands) {
        if (name != c->name) continue;
        std::vector<std::string> args(argv + 2, argv + argc);
        for (const auto& a : args) {
            if (a == "--help" || a == "-h") {
                std::printf("usage: tessark %s\n%s\n", c->usage, c->summary);
                if (c == &cmdSign) std::printf("   or: tessark %s\n%s\n", cmdSignCard.usage, cmdSignCard.summary);
                return 0;
            }
        }
        c = variantOf(c, args);
        initTessarkLib();
        int rc = c->run(args);
        finalizeTessarkLib();
        return rc;
    }
    std::fprintf(stderr, "tessark: unknown command '%s' (see 'tessark --help')\n", name.c_str());
    return 2;
}
