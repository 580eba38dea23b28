// The shared module of the tessark program: one declarative option table per
// command, the parser and the help made from it, and what every command
// does (reading containers, certificates, keys and PKCS#12 files, secrets,
// output files, JSON, one-line errors and exit statuses).
//
// A command is a `cli::Command` value: its name, a summary, its operands,
// its option table and examples, and the function that runs it. The
// function receives the parsed `cli::Args` and ends a failed run by throwing
// `cli::Error` (through the helpers `cli::fail...`), which main turns into
// one line "tessark: MESSAGE" on standard error and the exit status:
//
//   0  success (verify: every signature and confirmation valid)
//   1  a verification that failed
//   2  a usage error (unknown option, missing value, wrong operands)
//   3  an input/output or configuration error
//   4  any other library error
//
// A new command: a `const cli::Command` in namespace cmd in a file of its
// own (tools/cmd_NAME.cpp), declared in commands.h and listed in kCommands
// of tessark.cpp; --help, the manual page and the bash completion follow
// from its table. A command that prints JSON uses cli::Json and documents
// the shape in docs/cli-json.md.
#ifndef TESSARK_TOOLS_CLI_H
#define TESSARK_TOOLS_CLI_H

#include <tessark/tessark.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "secret.h"

namespace cli {

// ---------------------------------------------------------------- statuses

enum Status : int {
    kOk = 0,
    kVerifyFailed = 1,
    kUsage = 2,
    kInputOutput = 3,
    kOther = 4,
};

// An error that ends the command: the exit status and the one line shown
// (without the "tessark: " in front).
class Error : public std::runtime_error {
public:
    Error(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

[[noreturn]] void fail(int status, const std::string& message);
// "WHAT 'FILE': CAUSE", e.g. "cannot read key 'k.pem': No such file or directory".
[[noreturn]] void failFile(int status, const std::string& what, const std::string& file, const std::string& cause);
// A library error about a file: the cause is the library's message and
// code, the status follows from the code (statusOf).
[[noreturn]] void failLib(const std::string& what, const std::string& file, int code);
// A library error not about one file: "WHAT: CAUSE".
[[noreturn]] void failCode(const std::string& what, int code);
// The exit status for a library error code: 3 for input/output and
// configuration errors, 4 for any other.
int statusOf(int code);
// The cause text for a library error code: "MESSAGE (error CODE)".
std::string causeOf(int code);

// ---------------------------------------------------------------- tables

enum class Kind {
    Flag,   // no argument; may be given more than once (counted)
    Value,  // one argument; given again, the last one counts
    List,   // one argument; every use adds one
};

struct Option {
    const char* name;          // the long name without "--"
    char shortName;            // the one-letter name, or 0
    Kind kind;
    const char* arg;           // the argument's name in help ("FILE"); nullptr for a flag
    const char* defaultValue;  // what counts when it is not given; nullptr for none
    const char* help;          // what it does
};

struct Example {
    const char* line;  // the command line after "tessark "
    const char* what;  // what it does
};

class Args;

struct Command {
    const char* name;
    const char* summary;      // one line for the command list
    const char* operands;     // the operands in the synopsis ("CONTAINER"), or ""
    int minOperands;
    int maxOperands;          // -1: any number
    const char* description;  // the paragraphs of the help text
    std::vector<Option> options;
    std::vector<Example> examples;
    int (*run)(const Args& args);
};

// The --reader option of the commands that read a container.
inline constexpr Option kReaderOption = {
    "reader", 0, Kind::Value, "sax|pull", "sax",
    "The container reader: the SAX reader or the pull reader (a file one of them refuses can be tried with the "
    "other)."};

// The options every command takes (help, verbosity, quiet); listed in every
// help text after the command's own.
const std::vector<Option>& commonOptions();

// ---------------------------------------------------------------- parsing

class Args {
public:
    Args(const Command& command, const std::vector<std::string>& words, int verbosity = 0, bool quiet = false);

    const Command& command() const { return *command_; }
    // Whether the option was given on the command line.
    bool has(const char* name) const;
    // How often a flag was given.
    int count(const char* name) const;
    // The last value given, else the table's default, else "".
    std::string value(const char* name) const;
    // Every value given to a List (or Value) option, in order.
    const std::vector<std::string>& values(const char* name) const;
    const std::vector<std::string>& operands() const { return operands_; }
    const std::string& operand(size_t i) const { return operands_.at(i); }
    bool wantsHelp() const { return help_; }
    int verbosity() const { return verbosity_; }
    bool quiet() const { return quiet_; }
    // Ends with a usage error (status 2) naming the command:
    // "CMD: MESSAGE (see 'tessark CMD --help')".
    [[noreturn]] void usage(const std::string& message) const;
    // The value of `name`, which must be one of `allowed`; else a usage error.
    std::string choice(const char* name, const std::vector<std::string>& allowed) const;

private:
    struct Given {
        const Option* option;
        int count = 0;
        std::vector<std::string> values;
    };
    const Given* find(const char* name) const;
    const Option* lookup(const char* name) const;

    const Command* command_;
    std::vector<Given> given_;
    std::vector<std::string> operands_;
    bool help_ = false;
    int verbosity_ = 0;
    bool quiet_ = false;
};

// ---------------------------------------------------------------- help

// The full help of a command, made from its table.
std::string helpText(const Command& command);
// The exit statuses as the help and the manual page state them.
const char* exitStatusText();

// ---------------------------------------------------------------- run

// Applies the configuration (the usual files) and the debug level for this
// run: -v and -vv raise "DEBUG_LEVEL", -q silences the library's trace;
// without either the configured level counts, and without a configured one
// the trace is off (the program's own error line says what failed).
void applyConfiguration(const Args& args);
// Informational messages on standard error, silenced by -q.
void note(const Args& args, const std::string& message);

// ---------------------------------------------------------------- owners

struct DocFree {
    void operator()(SignedDoc* p) const { SignedDoc_free(p); }
};
using DocPtr = std::unique_ptr<SignedDoc, DocFree>;
struct CertFree {
    void operator()(X509* p) const { X509_free(p); }
};
using CertPtr = std::unique_ptr<X509, CertFree>;
struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// ---------------------------------------------------------------- inputs

// An input file named on the command line; "-" is standard input, copied
// to a temporary file that is removed when the object dies.
class Input {
public:
    Input(const std::string& what, const std::string& name);
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    const std::string& name() const { return name_; }  // as given ("-" for standard input)
    const std::string& path() const { return path_; }  // the file to read
    bool isStdin() const { return name_ == "-"; }
    // How the name appears in messages.
    std::string shown() const { return isStdin() ? "(standard input)" : name_; }

private:
    std::string name_, path_;
    bool temporary_ = false;
};

// Fails with the operating system's reason unless `file` can be opened for
// reading: "cannot read WHAT 'FILE': No such file or directory" (status 3).
void requireReadable(const std::string& what, const std::string& file);
// The whole content of a file (errors as requireReadable).
std::string readAll(const std::string& what, const std::string& file);

// Reads a container with the reader the command's "--reader" option names
// (sax, the default, or pull). Fails naming the file and the cause.
DocPtr readContainer(const Args& args, const Input& input);

// A certificate, PEM or DER (the encoding is detected).
CertPtr loadCert(const std::string& what, const std::string& file);
// Several certificates (for example every --ca).
std::vector<CertPtr> loadCerts(const std::string& what, const std::vector<std::string>& files);

// Reads the secret the option `option` names (e.g. "pass" for --pass): a
// source pass:, env:, file: or fd:; without one the terminal is asked with
// `prompt`, and off a terminal the run fails naming the option.
void readSecretOption(const Args& args, const char* option, const std::string& prompt, Secret& secret);

// Checks a PEM private key before it is used: an encrypted key needs the
// password of --pass (asked for on a terminal), a wrong one or a file that
// holds no key fails with its own message. `pass` receives the password
// ("" for a key that is not encrypted).
void checkKeyFile(const Args& args, const std::string& file, Secret& pass);

// A PKCS#12 file: the password of --pass (asked for on a terminal unless the
// file opens with an empty one), checked before use; a PEM file, a file that
// is no PKCS#12 file and a wrong password each fail with their own message.
struct Pkcs12 {
    CertPtr cert;
    KeyPtr key;
};
Pkcs12 loadPkcs12(const Args& args, const std::string& file, Secret& pass);

// ---------------------------------------------------------------- outputs

// A file written by the program: the work goes to a temporary file beside
// the target, renamed into place by commit(); an output that is the same
// file as one of the inputs is refused; "-" is standard output (the
// temporary file is copied there by commit()). Without commit() the
// temporary file is removed, so a failed run leaves the old file or nothing.
class Output {
public:
    Output(const std::string& target, const std::vector<std::string>& inputs);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    const std::string& path() const { return temp_; }  // write here
    const std::string& target() const { return target_; }
    bool isStdout() const { return target_ == "-"; }
    std::string shown() const { return isStdout() ? "(standard output)" : target_; }
    void commit();

private:
    std::string target_, temp_;
    bool done_ = false;
};

// The output of a command that updates a container: -o FILE when given
// (the container then counts among the inputs), else the container itself
// (updated in place; not possible for standard input).
std::unique_ptr<Output> containerOutput(const Args& args, const Input& container, std::vector<std::string> inputs);

// Writes a container to `out` (the library writes the temporary file, which
// is then renamed into place). `from` is the file it was read from.
void writeContainer(SignedDoc* doc, const std::string& from, Output& out);

// ---------------------------------------------------------------- text

// A text from a container as part of one line of output: control characters
// and the backslash become escapes (\n, \r, \t, \xNN, \\).
std::string printable(const char* s);
// A time as ISO 8601 UTC ("2026-12-13T06:00:00Z").
std::string isoTime(time_t t);
// A container's time stamp (in whatever form its version stores) as ISO
// 8601 UTC; "" when it cannot be read.
std::string isoTime(const SignedDoc* doc, const char* stamp);
// A certificate's subject DN, its CN, its serial number (decimal); "" for none.
std::string subjectOf(X509* cert);
std::string commonNameOf(X509* cert);
std::string serialOf(X509* cert);
std::string hexOf(const void* data, long len);

// ---------------------------------------------------------------- JSON

// Writes one JSON document (pretty-printed, UTF-8; bytes that are not UTF-8
// become U+FFFD) into a string, printed on standard output by print().
class Json {
public:
    Json& beginObject(const char* key = nullptr);
    Json& endObject();
    Json& beginArray(const char* key = nullptr);
    Json& endArray();
    Json& field(const char* key, const std::string& value);
    Json& field(const char* key, const char* value);  // null for nullptr
    Json& field(const char* key, long long value);
    Json& field(const char* key, int value) { return field(key, static_cast<long long>(value)); }
    Json& field(const char* key, long value) { return field(key, static_cast<long long>(value)); }
    Json& field(const char* key, bool value);
    Json& null(const char* key);
    // A string, or null when it is empty.
    Json& fieldOrNull(const char* key, const std::string& value);
    // Array elements.
    Json& value(const std::string& v) { return field(nullptr, v); }
    const std::string& text() const { return out_; }
    void print(FILE* to = stdout) const;
    static std::string quote(const std::string& s);

private:
    void prefix(const char* key);
    std::string out_;
    std::vector<bool> first_;
};

}  // namespace cli

#endif
