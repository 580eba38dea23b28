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
    // With an empty mentions list only the shape is checked; callers then compare the exact text.
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("tessark: ", 0), 0u) << r.err;
    for (const std::string& m : mentions) EXPECT_TRUE(contains(r.err, m)) << m << " in " << r.err;
}

// The commands and their options as the program's tables list them.
std::map<std::string, std::vector<std::string>> optionTables() {
    // Each --dump-options line is either a bare command name, which makes an entry with no
    // options, or "command TAB option [TAB ...]"; the second field is the option. For example,
    // "list\t--json\t..." adds "--json" under "list".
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
        // With no second tab, tab2 is npos and substr takes the rest of the line.
        const size_t tab2 = line.find('\t', tab + 1);
        out[line.substr(0, tab)].push_back(line.substr(tab + 1, tab2 - tab - 1));
    }
    return out;
}

// Runs a shell pipeline around the program ("TESSARK" stands for it).
CommandResult shell(const std::string& line) {
    // Every "TESSARK" is replaced with the quoted program path; 7 is the length of "TESSARK".
    std::string expanded = line;
    for (size_t at; (at = expanded.find("TESSARK")) != std::string::npos;)
        expanded.replace(at, 7, shellQuote(TESSARK_CLI));
    return runCommand(expanded);
}

// At least 8 commands are listed. Each command's help must be the same through "help NAME" and
// "NAME --help", start with its usage line, have Examples and Exit status sections, and mention
// every option from the table.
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
    // The command runs from inside dir, so "--json" after "--" is the file written there; it holds
    // "x", so the error is status 4 for reading a container named '--json', which shows the name
    // was taken as an operand.
    CommandResult r = runCli({"list", "--", "--json"}, "cd " + shellQuote(dir.path()) + " &&");
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(contains(r.err, "cannot read container '--json'")) << r.err;
}

class CliFiles : public ::testing::Test {
protected:
    // A version 1.3 container with every content type and with roles and a production place,
    // rebuilt for each test.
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

// The system's reason text, such as "No such file or directory" or "Is a directory", ends the
// message after the quoted path.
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

// A listing read from standard input must match the one read from the file; the od pipe prints
// D1's bytes as hex, so binary content is compared exactly.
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

// The output is refused both when it names the container directly and when it goes through a
// symlink, with status 3, and the container keeps its bytes.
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
    // No entry whose name contains "tessark-" is left in the directory.
    EXPECT_FALSE(contains(r.out, "tessark-")) << r.out;
}

TEST_F(CliFiles, ListJsonIsOneDocument) {
    CommandResult r = runCli({"list", "--json", container_});
    ASSERT_EQ(r.status, 0) << r.err;
    writeFile(dir_.file("list.json"), r.out);
    // json.tool succeeds only if the whole output is one JSON document.
    CommandResult parsed = runCommand("python3 -m json.tool " + shellQuote(dir_.file("list.json")));
    EXPECT_EQ(parsed.status, 0) << parsed.err << r.out;
    CommandResult fields = runCommand(
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); s=d[\"signatures\"][0]; "
        "print(d[\"format\"], d[\"version\"], len(d[\"dataFiles\"]), d[\"dataFiles\"][1][\"contentType\"], "
        "s[\"signer\"][\"commonName\"], s[\"claimedRoles\"][0], s[\"productionPlace\"][\"city\"], "
        "s[\"signingTime\"].endswith(\"Z\"), s[\"confirmation\"])' " +
        shellQuote(dir_.file("list.json")));
    EXPECT_EQ(fields.status, 0) << fields.err;
    // True is signingTime ending in "Z"; None is Python's printed form of a JSON null
    // confirmation.
    EXPECT_EQ(fields.out,
              "TESSARK-XML 1.3 4 EMBEDDED_BASE64 Last1024,First,10240001 Manager <R&D> Riverton & Co True None\n");
}

}  // namespace
