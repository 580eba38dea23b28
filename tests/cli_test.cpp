/*
 * Tests the informational subcommands (version, formats, errors, help) and config, which prints
 * settings from a named file or from the default files. Each run goes through runCli with an
 * optional shell prefix. CliConfig builds that prefix to change into a private work directory and
 * to set or unset HOME, so the home and working-directory files can be tested apart. Failures
 * share one convention: non-zero status, empty standard output and a single line on standard error
 * starting "tessark: ".
 */
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

using tsrktest::CommandResult;
using tsrktest::runCli;
using tsrktest::shellQuote;
using tsrktest::TempDir;
using tsrktest::writeFile;

namespace {

// Splits on newlines with getline, so a trailing newline adds no empty entry and a last line
// without one is still kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A failure: non-zero status, nothing on standard output, one line on
// standard error.
void expectFailure(const CommandResult& r, const std::string& mention) {
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("tessark: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(mention), std::string::npos) << r.err;
}

TEST(Cli, Version) {
    CommandResult r = runCli({"version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "CTessark 2.6.0.17\n");
    EXPECT_EQ(r.err, "");
    expectFailure(runCli({"version", "extra"}), "version");
}

TEST(Cli, Formats) {
    CommandResult r = runCli({"formats"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ZT-XML 1.0\nTESSARK-XML 1.1\nTESSARK-XML 1.2\nTESSARK-XML 1.3\n");
    expectFailure(runCli({"formats", "x"}), "formats");
}

TEST(Cli, Errors) {
    CommandResult r = runCli({"errors"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> all = lines(r.out);
    // Codes 0 to 157 give 158 lines. The last code has an empty description, so its line ends with
    // the tab.
    ASSERT_EQ(all.size(), 158u);
    EXPECT_EQ(all[0], "0\tNO_ERRORS\tNo errors");
    EXPECT_EQ(all[99], "99\tUSER\tError opening configuration file");
    EXPECT_EQ(all[157], "157\tNO_ERRORS\t");

    r = runCli({"errors", "100"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "100\tUSER\tError in configuration file\n");
    // Each of these is refused: the first code past the end (158), a negative number, non-numeric
    // text, an empty string, and digits followed by junk.
    for (const char* bad : {"158", "-1", "abc", "", "12x"}) expectFailure(runCli({"errors", bad}), "error code");
    expectFailure(runCli({"errors", "1", "2"}), "unexpected operand '2'");
}

TEST(Cli, HelpAndUnknownCommands) {
    for (const char* cmd : {"version", "formats", "errors", "config"}) {
        CommandResult r = runCli({cmd, "--help"});
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_EQ(r.out.rfind(std::string("usage: tessark ") + cmd, 0), 0u) << r.out;
    }
    CommandResult r = runCli({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("  config "), std::string::npos) << r.out;
    r = runCli({"frobnicate"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    // Running with no arguments at all must fail.
    EXPECT_NE(runCli({}).status, 0);
}

// Runs the program in `dir`/work with HOME at `dir`/home.
class CliConfig : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(home().c_str(), 0700), 0);
        ASSERT_EQ(mkdir(work().c_str(), 0700), 0);
    }
    std::string home() const { return dir.file("home"); }
    std::string work() const { return dir.file("work"); }
    // The cd runs first so tessark.conf in the work directory is found. A non-empty homeSetting
    // replaces the default HOME assignment, so a caller can pass "unset HOME;" instead.
    CommandResult run(const std::vector<std::string>& args, const std::string& homeSetting = "") {
        std::string env = "cd " + shellQuote(work()) + " && " +
                          (homeSetting.empty() ? "HOME=" + shellQuote(home()) : homeSetting);
        return runCli(args, env);
    }
    TempDir dir;
};

TEST_F(CliConfig, NamedFileIsShownExactly) {
    std::string f = dir.file("own.conf");
    writeFile(f, "A=1\n# comment\nB=x=y\nA=2\n C = spaced \n");
    CommandResult r = run({"config", "--file", f});
    EXPECT_EQ(r.status, 0) << r.err;
    // Each setting is prefixed "global" and two spaces. Comments are dropped and duplicates kept
    // in file order. " C = spaced " becomes "global   C = spaced": the leading space stays and the
    // trailing one goes.
    EXPECT_EQ(r.out, "global  A=1\nglobal  B=x=y\nglobal  A=2\nglobal   C = spaced\n");
    EXPECT_EQ(r.err, "");
    r = run({"config", "--file=" + f, "B"});
    EXPECT_EQ(r.status, 0);
    // The value is everything after the first '=', so "B=x=y" yields "x=y".
    EXPECT_EQ(r.out, "x=y\n");
    r = run({"config", "A", "--file", f});
    // The key may come before --file. With A set twice, the first value, 1, is returned.
    EXPECT_EQ(r.out, "1\n");
    expectFailure(run({"config", "--file", f, "MISSING"}), "MISSING");
}

TEST_F(CliConfig, DefaultFilesWithPrivateOverrides) {
    // The machine's global file may exist: only the keys set here are checked.
    writeFile(home() + "/.tessark.conf", "TSRK_CLI_TEST_K=home\nTSRK_CLI_TEST_H=1\n");
    writeFile(work() + "/tessark.conf", "TSRK_CLI_TEST_K=work\nTSRK_CLI_TEST_W=2\n");
    CommandResult r = run({"config"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> mine;
    for (const std::string& l : lines(r.out))
        if (l.find("TSRK_CLI_TEST_") != std::string::npos) mine.push_back(l);
    // Both default files are marked private and listed home file first, then the work file; the
    // machine's global settings are filtered out.
    EXPECT_EQ(mine, (std::vector<std::string>{"private TSRK_CLI_TEST_K=home", "private TSRK_CLI_TEST_H=1",
                                              "private TSRK_CLI_TEST_K=work", "private TSRK_CLI_TEST_W=2"}));
    r = run({"config", "TSRK_CLI_TEST_K"});
    EXPECT_EQ(r.status, 0);
    // For a key set in both files, the home file's value wins.
    EXPECT_EQ(r.out, "home\n");
    r = run({"config", "TSRK_CLI_TEST_W"});
    EXPECT_EQ(r.out, "2\n");

    // Without HOME only the working-directory file (and the global one) count.
    r = run({"config", "TSRK_CLI_TEST_K"}, "unset HOME;");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "work\n");
}

TEST_F(CliConfig, Failures) {
    expectFailure(run({"config", "--file", dir.file("absent.conf")}), "absent.conf");
    expectFailure(run({"config", "--file"}), "--file");
    expectFailure(run({"config", "--bogus"}), "--bogus");
    expectFailure(run({"config", "A", "B"}), "unexpected operand 'B'");

    std::string bad = dir.file("bad.conf");
    // A 5000-character line makes the file invalid, reported as error 100 with the file's path.
    writeFile(bad, "A=1\n" + std::string(5000, 'x') + "\n");
    expectFailure(run({"config", "--file", bad}), "'" + bad + "': Error in configuration file (error 100)");
    // The 8-byte string keeps the NUL byte after "B=", which is also refused with error 100.
    writeFile(bad, std::string("A=1\nB=\0\n", 8));
    expectFailure(run({"config", "--file", bad}), "'" + bad + "': Error in configuration file (error 100)");
    // A directory given as --file is reported with the system's message for it.
    expectFailure(run({"config", "--file", dir.path()}), "'" + dir.path() + "': Is a directory");
}

}  // namespace
