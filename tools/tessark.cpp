// The tessark command-line program: a table of commands over the public API,
// each with its own option table (see cli.h).
#include <tessark/tessark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"

namespace {

// This order is the order of the usage listing and of dumpOptions.
const cli::Command* const kCommands[] = {
    &cmd::version, &cmd::formats,  &cmd::errors,  &cmd::config, &cmd::cert,      &cmd::create,
    &cmd::sign,    &cmd::hash,     &cmd::setSignature, &cmd::removeSignature, &cmd::list, &cmd::extract,
    &cmd::notarize, &cmd::verify, &cmd::ocspCheck, &cmd::card,  &cmd::encrypt,
};

// An exact, case-sensitive match on the name; an unknown name gives nullptr.
const cli::Command* findCommand(const std::string& name) {
    for (const cli::Command* c : kCommands)
        if (name == c->name) return c;
    return nullptr;
}

// main passes stdout when help is asked for and stderr when no command is given.
void usage(FILE* out) {
    std::fprintf(out, "usage: tessark [-v|-vv|-q] COMMAND [OPTIONS] [OPERANDS]\n"
                      "       tessark help COMMAND | tessark COMMAND --help\n"
                      "       tessark --version\n\ncommands:\n");
    for (const cli::Command* c : kCommands) std::fprintf(out, "  %-16s %s\n", c->name, c->summary);
    std::fprintf(out, "\nRun 'tessark help COMMAND' for the options and examples of one command.\n\n"
                      "Exit status: %s\n", cli::exitStatusText());
}

// Every command's options, one line each: COMMAND <tab> --LONG <tab> -S <tab> ARG.
void dumpOptions() {
    for (const cli::Command* c : kCommands) {
        std::printf("%s\n", c->name);
        // The command's own options come first, then the options common to all commands.
        for (const auto* list : {&c->options, &cli::commonOptions()})
            for (const cli::Option& o : *list)
                std::printf("%s\t--%s\t%s\t%s\n", c->name, o.name,
                            o.shortName ? (std::string("-") + o.shortName).c_str() : "", o.arg ? o.arg : "");
    }
}

// Parsing happens first, so bad options and --help return before the library is initialized. The
// library is set up only around c.run.
int run(const cli::Command& c, const std::vector<std::string>& words, int verbosity, bool quiet) {
    try {
        cli::Args args(c, words, verbosity, quiet);
        if (args.wantsHelp()) {
            std::fputs(cli::helpText(c).c_str(), stdout);
            return cli::kOk;
        }
        initTessarkLib();
        cli::applyConfiguration(args);
        const int rc = c.run(args);
        // After the command runs, errors are cleared, the configuration store is released and the
        // library is finalized, in that order. The catch paths skip the last two steps.
        clearErrors();
        cleanupConfigStore(nullptr);
        finalizeTessarkLib();
        return rc;
    } catch (const cli::Error& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "tessark: %s\n", e.what());
        clearErrors();
        return e.status();
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "tessark: %s: out of memory\n", c.name);
        return cli::kOther;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    int verbosity = 0;
    bool quiet = false;
    size_t i = 0;
    // Options before the command: -v, -vv, -q, --version, --help.
    for (; i < words.size() && !words[i].empty() && words[i][0] == '-'; i++) {
        const std::string& w = words[i];
        if (w == "-v" || w == "--verbose") {
            verbosity++;
        } else if (w == "-vv") {
            verbosity += 2;
        } else if (w == "-q" || w == "--quiet") {
            quiet = true;
        } else if (w == "--version") {
            // The library is initialized so that its name and version can be asked for; the
            // program then exits without finalizing it.
            initTessarkLib();
            std::printf("tessark %s (%s %s)\n", getLibVersion(), getLibName(), getLibVersion());
            return 0;
        } else if (w == "--help" || w == "-h") {
            usage(stdout);
            return 0;
        } else if (w == "--dump-options") {
            dumpOptions();
            return 0;
        } else {
            std::fprintf(stderr, "tessark: unknown option '%s' (see 'tessark --help')\n", w.c_str());
            return cli::kUsage;
        }
    }
    if (i >= words.size()) {
        usage(stderr);
        return cli::kUsage;
    }
    const std::string name = words[i++];
    // Everything after the command name is passed on unchanged, so options after the name belong
    // to that command.
    std::vector<std::string> rest(words.begin() + static_cast<long>(i), words.end());
    // "help" is not in kCommands and is handled here. Only the first word after it is used.
    if (name == "help") {
        if (rest.empty()) {
            usage(stdout);
            return 0;
        }
        if (const cli::Command* c = findCommand(rest[0])) {
            std::fputs(cli::helpText(*c).c_str(), stdout);
            return 0;
        }
        std::fprintf(stderr, "tessark: help: unknown command '%s' (see 'tessark --help')\n", rest[0].c_str());
        return cli::kUsage;
    }
    // The program's exit status is whatever run returns.
    if (const cli::Command* c = findCommand(name)) return run(*c, rest, verbosity, quiet);
    std::fprintf(stderr, "tessark: unknown command '%s' (see 'tessark --help')\n", name.c_str());
    return cli::kUsage;
}
