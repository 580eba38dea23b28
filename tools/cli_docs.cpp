// The manual page and the bash completion of the tessark program, made from
// the commands' option tables (see cli.h).
#include <tessark/tessark.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli.h"

namespace cli {

namespace {

// Text for roff: backslashes and hyphens escaped, no line starting with a
// control character.
std::string roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

// A paragraph: roff text on lines of its own, none starting with '.' or '\''.
std::string paragraph(const std::string& text) {
    std::string out = roff(text);
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out + "\n";
}

std::string paragraphs(const char* text) {
    std::string out, line;
    std::istringstream in(text ? text : "");
    bool first = true;
    for (std::string l; std::getline(in, l);) {
        if (l.empty()) {
            first = false;
            out += ".PP\n";
            continue;
        }
        (void)first;
        out += paragraph(l);
    }
    return out;
}

std::string optionSynopsis(const Option& o) {
    std::string h;
    if (o.shortName) h += std::string("\\fB\\-") + o.shortName + "\\fR, ";
    h += "\\fB\\-\\-" + roff(o.name) + "\\fR";
    if (o.arg) h += " \\fI" + roff(o.arg) + "\\fR";
    return h;
}

std::string optionText(const Option& o) {
    std::string body = o.help;
    if (o.kind == Kind::List) body += " May be given more than once.";
    if (o.defaultValue) body += std::string(" Default: ") + (*o.defaultValue ? o.defaultValue : "(empty)") + ".";
    return body;
}

std::string optionsRoff(const std::vector<Option>& options) {
    std::string out;
    for (const Option& o : options) out += ".TP\n" + optionSynopsis(o) + "\n" + paragraph(optionText(o));
    return out;
}

}  // namespace

std::string manPage(const std::vector<const Command*>& commands) {
    std::string m;
    m += ".\\\" The manual page of the tessark program, made from its option tables by\n";
    m += ".\\\" 'tessark --dump-man' (scripts/update-cli-docs.sh); do not edit by hand.\n";
    m += std::string(".TH TESSARK 1 \"\" \"tessark ") + getLibVersion() + "\" \"User Commands\"\n";
    m += ".SH NAME\ntessark \\- make, sign, confirm, verify, extract and encrypt signed XML document containers\n";
    m += ".SH SYNOPSIS\n";
    m += ".B tessark\n[\\fB\\-v\\fR|\\fB\\-vv\\fR|\\fB\\-q\\fR] \\fICOMMAND\\fR [\\fIOPTIONS\\fR] [\\fIOPERANDS\\fR]\n.br\n";
    m += ".B tessark help\n\\fICOMMAND\\fR\n.br\n.B tessark\n\\fB\\-\\-version\\fR\n";
    m += ".SH DESCRIPTION\n";
    m += paragraph("tessark works on signed XML document containers through the CTessark library: it makes "
                   "containers, signs them with a key file, a PKCS#12 file, an outside signer or a PKCS#11 smart "
                   "card, obtains OCSP confirmations, verifies signatures and confirmations, lists and extracts "
                   "data files, and encrypts files for the holders of certificates.");
    m += ".PP\n";
    m += paragraph("Options may stand before, between and after the operands; --opt VALUE and --opt=VALUE are "
                   "the same, a one-letter option takes its value as -o FILE or -oFILE, and -- ends the options. "
                   "A container or input file named - is read from standard input; -o - writes to standard "
                   "output. Every file the program writes is written to a temporary file beside it and renamed "
                   "into place when complete; an output that is the same file as one of the inputs is refused.");
    m += ".PP\n";
    m += paragraph("Errors are one line on standard error, 'tessark: WHAT 'FILE': CAUSE'. Times are shown in ISO "
                   "8601 UTC. Every command applies the configuration (global file, ~/.tessark.conf, "
                   "./tessark.conf); DEBUG_LEVEL and DEBUG_FILE there control the library's trace.");
    m += ".SH COMMON OPTIONS\n";
    m += optionsRoff(commonOptions());
    m += ".SH COMMANDS\n";
    for (const Command* c : commands) {
        m += ".SS \"" + roff(c->name) + "\"\n";
        m += ".B tessark " + roff(c->name) + "\n[\\fIOPTIONS\\fR]";
        if (c->operands && *c->operands) m += " \\fI" + roff(c->operands) + "\\fR";
        m += "\n.PP\n" + paragraph(c->summary);
        if (c->description && *c->description) m += ".PP\n" + paragraphs(c->description);
        if (!c->options.empty()) m += ".PP\nOptions:\n.RS\n" + optionsRoff(c->options) + ".RE\n";
        m += ".PP\nExamples:\n.RS\n";
        for (const Example& e : c->examples) m += ".TP\n.B tessark " + roff(e.line) + "\n" + paragraph(e.what);
        m += ".RE\n";
    }
    m += ".SH PASSWORDS AND PINS\n";
    m += paragraph("--pass and --pin take a source, never the secret itself: pass:TEXT (the text; visible to other "
                   "users in the process list), env:VAR (an environment variable), file:PATH (the first line of a "
                   "file), fd:N (the first line read from an open file descriptor). Without the option the "
                   "program asks on the terminal without echo; when standard input is not a terminal it fails "
                   "with a message that names the option. A secret is never printed or logged.");
    m += ".SH JSON OUTPUT\n";
    m += paragraph("list, verify, cert and notarize print one JSON document on standard output with --json; the "
                   "shapes are described in docs/cli-json.md of the source tree.");
    m += ".SH EXIT STATUS\n";
    m += ".TP\n0\nSuccess (verify: there is a signature and every signature and confirmation is valid).\n";
    m += ".TP\n1\nA verification that failed.\n";
    m += ".TP\n2\nA usage error: an unknown option, a missing value or operand, options that do not go together.\n";
    m += ".TP\n3\nAn input/output or configuration error: a file that cannot be read or written, a wrong password.\n";
    m += ".TP\n4\nAny other library error.\n";
    m += ".SH FILES\n.TP\n.I ~/.tessark.conf\nThe private configuration file.\n.TP\n.I ./tessark.conf\n"
         "A configuration file in the working directory.\n";
    return m;
}

std::string bashCompletion(const std::vector<const Command*>& commands) {
    std::string names, s;
    for (const Command* c : commands) names += std::string(names.empty() ? "" : " ") + c->name;
    s += "# bash completion for tessark, made from its option tables by 'tessark --dump-completion'\n";
    s += "# (scripts/update-cli-docs.sh); do not edit by hand.\n";
    s += "_tessark() {\n";
    s += "    local cur prev cmd i\n";
    s += "    cur=${COMP_WORDS[COMP_CWORD]}\n";
    s += "    prev=${COMP_WORDS[COMP_CWORD-1]}\n";
    s += "    cmd=\n";
    s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
    s += "        case ${COMP_WORDS[i]} in -*) ;; *) cmd=${COMP_WORDS[i]}; break ;; esac\n";
    s += "    done\n";
    s += "    local commands=\"" + names + "\"\n";
    s += "    if [[ -z $cmd ]]; then\n";
    s += "        COMPREPLY=($(compgen -W \"$commands help -v -vv -q --help --version\" -- \"$cur\"))\n";
    s += "        return\n";
    s += "    fi\n";
    s += "    local opts= valued= choices=\n";
    s += "    case $cmd in\n";
    s += "        help) COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\")); return ;;\n";
    for (const Command* c : commands) {
        std::string opts, valued, choices;
        for (const auto* list : {&c->options, &commonOptions()}) {
            for (const Option& o : *list) {
                opts += std::string(opts.empty() ? "" : " ") + "--" + o.name;
                if (o.shortName) opts += std::string(" -") + o.shortName;
                if (o.kind == Kind::Flag) continue;
                valued += std::string(" --") + o.name;
                if (o.shortName) valued += std::string(" -") + o.shortName;
                const std::string arg = o.arg ? o.arg : "";
                if (arg.find('|') != std::string::npos) {
                    std::string words = arg;
                    for (char& ch : words)
                        if (ch == '|') ch = ' ';
                    choices += std::string("                --") + o.name + ") COMPREPLY=($(compgen -W \"" + words +
                               "\" -- \"$cur\")); return ;;\n";
                }
            }
        }
        s += std::string("        ") + c->name + ")\n";
        s += "            opts=\"" + opts + "\"\n";
        s += "            valued=\"" + valued + " \"\n";
        if (!choices.empty()) s += "            case $prev in\n" + choices + "            esac\n";
        s += "            ;;\n";
    }
    s += "        *) return ;;\n";
    s += "    esac\n";
    s += "    if [[ $valued == *\" $prev \"* ]]; then\n";
    s += "        COMPREPLY=($(compgen -f -- \"$cur\"))\n";
    s += "        return\n";
    s += "    fi\n";
    s += "    if [[ $cur == -* ]]; then\n";
    s += "        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n";
    s += "    else\n";
    s += "        COMPREPLY=($(compgen -f -- \"$cur\"))\n";
    s += "    fi\n";
    s += "}\n";
    s += "complete -o filenames -F _tessark tessark\n";
    return s;
}

}  // namespace cli
