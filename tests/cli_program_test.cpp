// The tessark program as a user and a script meet it: option tables, help,
// one-line errors with their exit statuses, standard streams, output files
// and JSON.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ContainerFixtures.h"
#include "TestPki.h"
#include "TestSupport.h"

using namespace tsrktest;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// One line on standard error, "tessark: " and the mentions in it, nothing on
// standard output, and the status.
void expectOneLine(const CommandResult& r, int status, const std::vector<std::string>& mentions) {
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("tessark: ", 0), 0u) << r.err;
    for (const std::string& m : mentions) EXPECT_TRUE(contains(r.err, m)) << m << " in " << r.err;
}

// The commands and their options as the program's tables list them.
std::map<std::string, std::vector<std::string>> optionTables() {
    CommandResult r = runCli({"--dump-options"});
    EXPECT_EQ(r.status, 0);
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            out[line];
            continue;
        }
        const size_t tab2 = line.find('\t', tab + 1);
        out[line.substr(0, tab)].push_back(line.substr(tab + 1, tab2 - tab - 1));
    }
    return out;
}

// Runs a shell pipeline around the program ("TESSARK" stands for it).
CommandResult shell(const std::string& line) {
    std::string expanded = line;
    for (size_t at; (at = expanded.find("TESSARK")) != std::string::npos;)
        expanded.replace(at, 7, shellQuote(TESSARK_CLI));
    return runCommand(expanded);
}

TEST(CliProgram, EveryCommandHasFullHelpWithAnExample) {
    const auto tables = optionTables();
    ASSERT_GE(tables.size(), 8u);
    for (const auto& [name, options] : tables) {
        SCOPED_TRACE(name);
        CommandResult viaHelp = runCli({"help", name});
        CommandResult viaOption = runCli({name, "--help"});
        EXPECT_EQ(viaHelp.status, 0);
        EXPECT_EQ(viaOption.status, 0);
        EXPECT_EQ(viaHelp.out, viaOption.out);
        EXPECT_EQ(viaHelp.out.rfind("usage: tessark " + name, 0), 0u) << viaHelp.out;
        EXPECT_TRUE(contains(viaHelp.out, "\nExamples:\n  tessark " + name)) << viaHelp.out;
        EXPECT_TRUE(contains(viaHelp.out, "\nExit status:\n")) << viaHelp.out;
        // Every option of the table is explained.
        for (const std::string& o : options) EXPECT_TRUE(contains(viaHelp.out, o)) << o;
    }
    CommandResult r = runCli({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "tessark 2.6.0.17 (CTessark 2.6.0.17)\n");
}

TEST(CliProgram, UsageErrorsNameTheOptionAndExitWith2) {
    TempDir dir;
    writeFile(dir.file("c.tsrk"), "x");
    struct Row {
        std::vector<std::string> args;
        std::string mention;
    } rows[] = {
        {{"list", "--bogus", dir.file("c.tsrk")}, "unknown option '--bogus'"},
        {{"list", "-Z", dir.file("c.tsrk")}, "unknown option '-Z'"},
        {{"verify", dir.file("c.tsrk"), "--ca"}, "option '--ca' needs a value (FILE)"},
        {{"list", "--json=yes", dir.file("c.tsrk")}, "option '--json' takes no value"},
        {{"list"}, "missing operand (CONTAINER)"},
        {{"list", "a", "b"}, "unexpected operand 'b'"},
        {{"list", dir.file("c.tsrk"), "--reader", "dom"}, "--reader takes sax or pull, not 'dom'"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mention);
        expectOneLine(runCli(row.args), 2, {row.mention});
    }
    // "--" ends the options: a file named like an option is an operand.
    writeFile(dir.file("--json"), "x");
    CommandResult r = runCli({"list", "--", "--json"}, "cd " + shellQuote(dir.path()) + " &&");
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(contains(r.err, "cannot read container '--json'")) << r.err;
}

class CliFiles : public ::testing::Test {
protected:
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        ContainerPlan plan = allTypes("1.3");
        plan.roles = plan.place = true;
        container_ = dir_.file("c.tsrk");
        makeContainer(dir_, plan, container_);
    }
    TempDir dir_;
    std::string container_;
};

TEST_F(CliFiles, MissingFilesAreNamedWithTheSystemsReason) {
    const std::string missing = dir_.file("missing.tsrk");
    CommandResult r = runCli({"list", missing});
    expectOneLine(r, 3, {});
    EXPECT_EQ(r.err, "tessark: cannot read container '" + missing + "': No such file or directory\n");
    r = runCli({"verify", container_, "--ca", dir_.file("nope.pem")});
    expectOneLine(r, 3, {"cannot read CA certificate '" + dir_.file("nope.pem") + "': No such file or directory"});
    r = runCli({"list", dir_.path()});
    expectOneLine(r, 3, {"cannot read container '" + dir_.path() + "': Is a directory"});
}

TEST_F(CliFiles, DashIsStandardInputAndOutput) {
    CommandResult fromFile = runCli({"list", container_});
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;
    CommandResult fromStdin = shell("TESSARK list - < " + shellQuote(container_));
    ASSERT_EQ(fromStdin.status, 0) << fromStdin.err;
    EXPECT_EQ(fromStdin.out, fromFile.out);
    CommandResult out = shell("TESSARK extract " + shellQuote(container_) + " D1 -o - | od -An -tx1");
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, " 00 01 fe ff 70 61 79 6c 6f 61 64\n");
    out = shell("cat " + shellQuote(container_) + " | TESSARK extract - D0 -o -");
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "<a x=\"1\">text &amp; more<b/></a>");
}

// A container goes through a pipe: signed to standard output, listed from
// standard input; an in-place update of standard input is refused.
TEST_F(CliFiles, ContainersThroughPipes) {
    const std::string key = " --key " + shellQuote(pkiPath("signer2048.key")) + " --cert " +
                            shellQuote(pkiPath("signer2048.pem"));
    CommandResult r = shell("TESSARK sign " + shellQuote(container_) + key + " -o - | TESSARK sign -" + key +
                            " -o - | TESSARK list -");
    ASSERT_EQ(r.status, 0) << r.err;
    // The fixture holds one signature; two more came through the pipe.
    EXPECT_TRUE(contains(r.out, "Signatures: 3\n")) << r.out;
    r = shell("TESSARK sign -" + key + " < " + shellQuote(container_));
    expectOneLine(r, 2, {"a container read from standard input needs -o FILE"});
}

// An update in place replaces the file a link names (the link stays) and
// keeps the file's mode.
TEST_F(CliFiles, UpdatesInPlaceKeepLinksAndModes) {
    ASSERT_EQ(chmod(container_.c_str(), 0640), 0);
    ASSERT_EQ(symlink(container_.c_str(), dir_.file("link.tsrk").c_str()), 0);
    CommandResult r = runCli({"remove-signature", dir_.file("link.tsrk"), "S0"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(lstat(dir_.file("link.tsrk").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(container_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(contains(runCli({"list", container_}).out, "Signatures: 0\n"));
}

TEST_F(CliFiles, AnOutputThatIsAnInputIsRefused) {
    const std::string before = readFile(container_);
    ASSERT_EQ(symlink(container_.c_str(), dir_.file("link.tsrk").c_str()), 0);
    for (const std::string& target : {container_, dir_.file("link.tsrk")}) {
        SCOPED_TRACE(target);
        CommandResult r = runCli({"extract", container_, "D0", "-o", target});
        expectOneLine(r, 3, {"output '" + target + "' is the same file as the input"});
        EXPECT_EQ(readFile(container_), before);
    }
    // Nothing is left beside the target.
    CommandResult r = runCommand("ls -A " + shellQuote(dir_.path()));
    EXPECT_FALSE(contains(r.out, "tessark-")) << r.out;
}

TEST_F(CliFiles, ListJsonIsOneDocument) {
    CommandResult r = runCli({"list", "--json", container_});
    ASSERT_EQ(r.status, 0) << r.err;
    writeFile(dir_.file("list.json"), r.out);
    CommandResult parsed = runCommand("python3 -m json.tool " + shellQuote(dir_.file("list.json")));
    EXPECT_EQ(parsed.status, 0) << parsed.err << r.out;
    CommandResult fields = runCommand(
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); s=d[\"signatures\"][0]; "
        "print(d[\"format\"], d[\"version\"], len(d[\"dataFiles\"]), d[\"dataFiles\"][1][\"contentType\"], "
        "s[\"signer\"][\"commonName\"], s[\"claimedRoles\"][0], s[\"productionPlace\"][\"city\"], "
        "s[\"signingTime\"].endswith(\"Z\"), s[\"confirmation\"])' " +
        shellQuote(dir_.file("list.json")));
    EXPECT_EQ(fields.status, 0) << fields.err;
    EXPECT_EQ(fields.out,
              "TESSARK-XML 1.3 4 EMBEDDED_BASE64 Last1024,First,10240001 Manager <R&D> Riverton & Co True None\n");
}

}  // namespace

namespace {

class CliSecrets : public ::testing::Test {
protected:
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        ContainerPlan plan = allTypes("1.3");
        plan.sign = false;
        container_ = dir_.file("c.tsrk");
        makeContainer(dir_, plan, container_);
        writeFile(dir_.file("pass.txt"), std::string(kPkiPassword) + "\n");
    }
    // sign with the given options, standard input not a terminal.
    CommandResult sign(const std::string& options) {
        return shell("TESSARK sign " + shellQuote(container_) + " -o " + shellQuote(dir_.file("out.tsrk")) + " " +
                     options + " < /dev/null");
    }
    TempDir dir_;
    std::string container_;
};

TEST_F(CliSecrets, KeysAndPkcs12FilesFailWithTheirOwnMessages) {
    const std::string enc = pkiPath("signer2048.key.enc.pem"), des3 = pkiPath("signer2048.key.des3.pem");
    const std::string cert = " --cert " + shellQuote(pkiPath("signer2048.pem"));
    struct Row {
        std::string options;
        int status;
        std::string mention;
    } rows[] = {
        {"--key " + shellQuote(enc) + cert, 2,
         "cannot read key '" + enc + "': the key is encrypted and no password was given (give --pass SRC"},
        {"--key " + shellQuote(enc) + cert + " --pass pass:Wr0ngS3cret", 3,
         "cannot read key '" + enc + "': wrong password"},
        {"--key " + shellQuote(enc) + cert + " --pass Wr0ngS3cret", 2, "--pass: the value must start with pass:"},
        {"--key " + shellQuote(pkiPath("signer2048.pem")) + cert, 3, "no private key in it"},
        {"--p12 " + shellQuote(pkiPath("signer2048.p12")) + " --pass pass:Wr0ngS3cret", 3,
         "cannot read PKCS#12 file '" + pkiPath("signer2048.p12") + "': wrong password"},
        {"--p12 " + shellQuote(pkiPath("signer2048.p12")), 2, "none was given (give --pass SRC"},
        {"--p12 " + shellQuote(pkiPath("signer2048.pem")) + " --pass pass:x", 3, "it is a PEM file, not PKCS#12"},
        {"--p12 " + shellQuote(pkiPath("signer2048.p12")) + " --pass env:TSRK_NO_SUCH_VARIABLE", 3,
         "'TSRK_NO_SUCH_VARIABLE' is not set"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.options);
        CommandResult r = sign(row.options);
        expectOneLine(r, row.status, {row.mention});
        // The secret given is never repeated.
        EXPECT_FALSE(contains(r.err, "Wr0ngS3cret")) << r.err;
        EXPECT_FALSE(fileExists(dir_.file("out.tsrk")));
    }
}

TEST_F(CliSecrets, EverySourceAndEncodingSigns) {
    const std::string cert = " --cert " + shellQuote(pkiPath("signer2048.pem"));
    const std::string file = shellQuote("file:" + dir_.file("pass.txt"));
    const std::vector<std::string> ways = {
        "--key " + shellQuote(pkiPath("signer2048.key.enc.pem")) + cert + " --pass " + file,
        "--key " + shellQuote(pkiPath("signer2048.key.des3.pem")) + cert + " --pass env:TSRK_TEST_PASS",
        "--key " + shellQuote(pkiPath("signer2048.key.enc.pem")) + cert + " --pass fd:3 3< " +
            shellQuote(dir_.file("pass.txt")),
        // A key that is not encrypted needs no password; the certificate may be DER.
        "--key " + shellQuote(pkiPath("signer2048.key")) + " --cert " + shellQuote(pkiPath("signer2048.der")),
        "--p12 " + shellQuote(pkiPath("signer2048.p12")) + " --pass=" + file,
    };
    for (const std::string& w : ways) {
        SCOPED_TRACE(w);
        CommandResult r = shell("TSRK_TEST_PASS=" + std::string(kPkiPassword) + " TESSARK sign " +
                                shellQuote(container_) + " -o " + shellQuote(dir_.file("out.tsrk")) + " " + w +
                                " < /dev/null");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        r = runCli({"list", dir_.file("out.tsrk")});
        EXPECT_TRUE(contains(r.out, "Signatures: 1\n")) << r.out;
    }
}

// The fullest trace never shows a password or PIN.
TEST_F(CliSecrets, TheTraceNeverShowsTheSecret) {
    for (const std::string& way : {"--key " + shellQuote(pkiPath("signer2048.key.enc.pem")) + " --cert " +
                                       shellQuote(pkiPath("signer2048.pem")),
                                   "--p12 " + shellQuote(pkiPath("signer2048.p12"))}) {
        CommandResult r = shell("TESSARK -vv sign " + shellQuote(container_) + " -o " +
                                shellQuote(dir_.file("out.tsrk")) + " " + way + " --pass pass:" + kPkiPassword +
                                " < /dev/null");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_GT(r.err.size(), 0u);
        EXPECT_FALSE(contains(r.err, kPkiPassword)) << r.err;
        EXPECT_FALSE(contains(r.out, kPkiPassword));
    }
}

// The library's trace: off unless configured, raised by -v/-vv, silenced by -q.
TEST(CliTrace, VerbosityAndTheConfiguredDebugLevel) {
    TempDir dir;
    writeFile(dir.file("bad.tsrk"), "<?xml version=\"1.0\"?><Foo/>");
    const std::string log = dir.file("trace.log");
    const std::string in = "cd " + shellQuote(dir.path()) + " && HOME=" + shellQuote(dir.path()) + " ";
    auto run = [&](const std::string& options) {
        unlink(log.c_str());
        return runCommand(in + shellQuote(TESSARK_CLI) + " " + options + " list bad.tsrk");
    };
    // Without configuration and options: the one error line only.
    CommandResult r = run("");
    expectOneLine(r, 4, {"cannot read container 'bad.tsrk'"});
    r = run("-v");
    EXPECT_EQ(r.status, 4);
    EXPECT_GT(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // DEBUG_LEVEL and DEBUG_FILE of a configuration file take effect.
    writeFile(dir.file("tessark.conf"), "DEBUG_LEVEL=4\nDEBUG_FILE=" + log + "\n");
    r = run("");
    expectOneLine(r, 4, {"cannot read container 'bad.tsrk'"});
    EXPECT_TRUE(fileExists(log));
    r = run("-q");
    expectOneLine(r, 4, {"cannot read container 'bad.tsrk'"});
    EXPECT_FALSE(fileExists(log));
    r = runCommand(in + shellQuote(TESSARK_CLI) + " list -q bad.tsrk");
    EXPECT_FALSE(fileExists(log));
}

}  // namespace

namespace {

// The manual page and the bash completion are what the option tables make
// (run scripts/update-cli-docs.sh after changing a table), cover every
// command and option, and work.
TEST(CliDocs, ManualPageAndCompletionFollowTheTables) {
    CommandResult man = runCli({"--dump-man"});
    ASSERT_EQ(man.status, 0);
    EXPECT_EQ(man.out, readFile(std::string(TESSARK_SOURCE_DIR) + "/docs/tessark.1"))
        << "docs/tessark.1 is out of date: run scripts/update-cli-docs.sh";
    CommandResult completion = runCli({"--dump-completion"});
    ASSERT_EQ(completion.status, 0);
    EXPECT_EQ(completion.out, readFile(std::string(TESSARK_SOURCE_DIR) + "/docs/tessark.bash-completion"))
        << "docs/tessark.bash-completion is out of date: run scripts/update-cli-docs.sh";

    const std::string page = std::string(TESSARK_SOURCE_DIR) + "/docs/tessark.1";
    CommandResult rendered = runCommand("MANWIDTH=100 man -l " + shellQuote(page));
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    CommandResult warnings = runCommand("groff -man -ww -z " + shellQuote(page));
    EXPECT_EQ(warnings.err, "");
    const std::string readme = readFile(std::string(TESSARK_SOURCE_DIR) + "/README.md");
    const auto tables = optionTables();
    for (const auto& [name, options] : tables) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(contains(rendered.out, "\n   " + name + "\n       tessark " + name)) << "man page";
        EXPECT_TRUE(contains(readme, "tessark " + name + " ")) << "README";
        // Completing "tessark NAME --" offers every option of the table.
        CommandResult offered = runCommand(
            "bash -c 'source " + shellQuote(std::string(TESSARK_SOURCE_DIR) + "/docs/tessark.bash-completion") +
            "; COMP_WORDS=(tessark " + name + " --); COMP_CWORD=2; _tessark; printf \"%s\\n\" \"${COMPREPLY[@]}\"'");
        for (const std::string& o : options) {
            EXPECT_TRUE(contains(rendered.out, o)) << o << " in the man page";
            EXPECT_TRUE(contains(offered.out, o + "\n")) << o << " offered: " << offered.out;
        }
    }
    EXPECT_TRUE(contains(rendered.out, "EXIT STATUS"));
    EXPECT_TRUE(contains(readme, "Exit status"));
    // Choices are completed.
    CommandResult choices = runCommand(
        "bash -c 'source " + shellQuote(std::string(TESSARK_SOURCE_DIR) + "/docs/tessark.bash-completion") +
        "; COMP_WORDS=(tessark list --reader \"\"); COMP_CWORD=3; _tessark; printf \"%s\\n\" \"${COMPREPLY[@]}\"'");
    EXPECT_EQ(choices.out, "sax\npull\n");
}

}  // namespace
