// tessark card list and tessark sign --pkcs11 on the SoftHSM2 test tokens,
// as a new user runs them; the secret sources that --pin takes.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestPki.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "TestTokens.h"
#include "secret.h"

namespace {

using tsrktest::CommandResult;
using tsrktest::pkiPath;
using tsrktest::readFile;
using tsrktest::runCli;
using tsrktest::runCommand;
using tsrktest::shellQuote;
using tsrktest::TempDir;
using tsrktest::writeFile;

// True when part occurs anywhere in s; an empty part always matches, because find returns 0 for
// it.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The shape every CLI failure here must have: a non-zero exit and exactly one newline in stderr,
// so a single message line (a message with no trailing newline counts zero and fails), which also
// carries the expected mention.
void expectOneLineFailure(const CommandResult& r, const std::string& mention) {
    EXPECT_NE(0, r.status);
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    EXPECT_TRUE(contains(r.err, mention)) << r.err;
}

// Fixture for CLI runs against the test tokens: each test gets its own config sandbox and temp
// directory holding a.txt, plus the module path, PIN and label-to-slot map fetched in SetUp.
class CliCard : public ::testing::Test {
protected:
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        TSRK_REQUIRE_TEST_TOKENS();
        // A fresh sandbox per test keeps the TESSARK_DRIVER_1_FILE configuration written in one
        // test from reaching the others.
        sandbox_ = std::make_unique<tsrktest::ConfigSandbox>();
        module_ = tsrktest::tokenModule();
        pin_ = tsrktest::tokenPin();
        slots_ = tsrktest::tokenSlots();
        writeFile(dir_.file("a.txt"), "a document for the card\n");
    }
    // Slot number for a token label, as text for --slot; at() throws for an unknown label rather
    // than inventing a slot, and the empty label is the uninitialised token.
    std::string slot(const std::string& label) { return std::to_string(slots_.at(label)); }
    // Creates a container from a.txt in the given format version and returns its path; a failed
    // create is only recorded with EXPECT, so the caller still gets the path.
    std::string newContainer(const std::string& name, const std::string& version = "1.3") {
        const std::string c = dir_.file(name);
        CommandResult r = runCli({"create", "--version", version, "-o", c, dir_.file("a.txt")});
        EXPECT_EQ(r.status, 0) << r.err;
        return c;
    }
    // Base arguments for a card signature; callers add the PIN source and other options with
    // with().
    std::vector<std::string> signArgs(const std::string& c, const std::string& label) {
        return {"sign", c, "--pkcs11", "--module", module_, "--slot", slot(label)};
    }
    // a is taken by value, so the caller's list is untouched and the joined copy is returned.
    static std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    std::unique_ptr<tsrktest::ConfigSandbox> sandbox_;
    TempDir dir_;
    std::string module_, pin_;
    std::map<std::string, int> slots_;
};

TEST_F(CliCard, ListShowsTheDriverItsSlotsAndTheCertificates) {
    CommandResult r = runCli({"card", "list", "--module", module_});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "driver: " + module_ + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "manufacturer: SoftHSM\n")) << r.out;
    // The ": " after the number keeps "slot 1" from matching "slot 10"; the label is then looked
    // for only up to the end of that slot line.
    for (const auto& s : slots_) {
        if (s.first.empty()) continue;  // the uninitialised token
        const std::string line = "slot " + std::to_string(s.second) + ": ";
        const size_t at = r.out.find(line);
        ASSERT_NE(at, std::string::npos) << s.first << "\n" << r.out;
        EXPECT_TRUE(contains(r.out.substr(at, r.out.find('\n', at) - at), "token \"" + s.first + "\"")) << r.out;
    }
    EXPECT_TRUE(contains(r.out, "slot " + slot("") + ": id ")) << r.out;
    EXPECT_TRUE(contains(r.out, "token not initialised\n")) << r.out;
    // The certificates on a token, under its slot line.
    const size_t big = r.out.find("token \"signer4096\"");
    ASSERT_NE(big, std::string::npos);
    // The section runs to the next "\nslot "; for the last slot find gives npos and substr takes
    // the rest of the output.
    const std::string bigSlot = r.out.substr(big, r.out.find("\nslot ", big) - big);
    EXPECT_TRUE(contains(bigSlot, "certificate: C=XX/O=Tessark Test/OU=Signers/CN=Last4096,First,40960001")) << bigSlot;
    EXPECT_TRUE(contains(bigSlot, "serial: 4096\n")) << bigSlot;
    EXPECT_TRUE(contains(bigSlot, "key: RSA 4096 bits")) << bigSlot;
    const size_t empty = r.out.find("token \"empty\"");
    ASSERT_NE(empty, std::string::npos);
    // The line right after the empty token's slot line must be exactly "  no certificates\n",
    // which is 18 characters; compare returns 0 on a match.
    EXPECT_EQ(r.out.compare(r.out.find('\n', empty) + 1, 18, "  no certificates\n"), 0) << r.out;
    const size_t two = r.out.find("token \"twokeys\"");
    const std::string twoSlot = r.out.substr(two, r.out.find("\nslot ", two) - two);
    size_t certs = 0;
    // Restarting at at + 1 steps past each match, so every "certificate: " in the section is
    // counted once.
    for (size_t at = twoSlot.find("certificate: "); at != std::string::npos; at = twoSlot.find("certificate: ", at + 1))
        ++certs;
    EXPECT_EQ(certs, 2u) << twoSlot;

    // The driver from the configuration, and the failures.
    expectOneLineFailure(runCli({"card", "list"}), "TESSARK_DRIVER_1_FILE");
    // With the driver named in the sandbox's work file, card list needs no --module.
    writeFile(sandbox_->workFile(), "TESSARK_DRIVER_1_FILE=" + module_ + "\n");
    r = runCli({"card", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "token \"signer2048\"")) << r.out;
    // A module file that does not exist fails with a message carrying "error 57"; card with no
    // subcommand names "list".
    expectOneLineFailure(runCli({"card", "list", "--module", dir_.file("nodriver.so")}), "error 57");
    expectOneLineFailure(runCli({"card"}), "list");
}

// Four signatures on one container, one per PIN source, then notarized through a local OCSP
// responder and verified with the test CA chain.
TEST_F(CliCard, SignsWithEveryPinSourceAndTheResultVerifies) {
    tsrktest::OcspResponder responder(tsrktest::pkiResponderOptions());
    ASSERT_TRUE(responder.ok()) << responder.error();
    const std::string c = newContainer("card.tsrk");
    const std::string pinFile = dir_.file("pin.txt");
    // The CRLF and second line check that file: and fd: take only the first line, without its
    // carriage return.
    writeFile(pinFile, pin_ + "\r\nnot this line\n");
    // pass:, env:, file: and fd:, one signature each.
    CommandResult r = runCli(with(signArgs(c, "signer1024"), {"--pin", "pass:" + pin_, "--role", "R&D <lead>",
                                                              "--city", "Tallinn & Co"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // A successful sign prints nothing on stdout.
    EXPECT_EQ(r.out, "");
    // The second runCli argument supplies the environment variable; the PIN is shell-quoted for
    // it.
    r = runCli(with(signArgs(c, "signer2048"), {"--pin", "env:TSRK_TEST_PIN"}), "TSRK_TEST_PIN=" + shellQuote(pin_));
    ASSERT_EQ(r.status, 0) << r.err;
    r = runCli(with(signArgs(c, "signer4096"), {"--pin", "file:" + pinFile}));
    ASSERT_EQ(r.status, 0) << r.err;
    // fd:3 needs descriptor 3 open in the CLI process, so this run builds a shell line by hand and
    // redirects the PIN file onto it with 3<.
    std::string line = shellQuote(TESSARK_CLI);
    for (const std::string& a : with(signArgs(c, "longid"), {"--pin", "fd:3"})) line += " " + shellQuote(a);
    r = runCommand(line + " 3<" + shellQuote(pinFile));
    ASSERT_EQ(r.status, 0) << r.err;

    const std::vector<std::string> trust = {"--ca", pkiPath("rootca.pem"), "--ca", pkiPath("interca.pem"),
                                            "--responder", pkiPath("ocsp.pem")};
    r = runCli(with({"notarize", c, "--url", responder.url()}, trust));
    ASSERT_EQ(r.status, 0) << r.err;
    r = runCli(with({"verify", c}, trust));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // S0 to S3 must all appear, and four lines mean one line per signature.
    for (const char* id : {"S0 ", "S1 ", "S2 ", "S3 "}) EXPECT_TRUE(contains(r.out, id)) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
    r = runCli({"list", c});
    EXPECT_TRUE(contains(r.out, "R&D <lead>")) << r.out;
    EXPECT_TRUE(contains(r.out, "Last4096")) << r.out;
}

// A card whose certificate is not valid now makes signatures that never
// verify: sign refuses it before asking for the PIN, unless insisted.
TEST_F(CliCard, ExpiredCardCertificateIsRefusedUnlessInsisted) {
    const std::string c = newContainer("expired.tsrk");
    const std::string before = readFile(c);
    CommandResult r = runCli(with(signArgs(c, "expired"), {"--pin", "pass:" + pin_}));
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "not valid now")) << r.err;
    EXPECT_TRUE(contains(r.err, "--allow-expired")) << r.err;
    // The refusal is a single line, and the unchanged bytes show nothing was written before it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(readFile(c), before);
    r = runCli(with(signArgs(c, "expired"), {"--pin", "pass:" + pin_, "--allow-expired"}));
    EXPECT_EQ(r.status, 0) << r.err;
    r = runCli({"list", c});
    EXPECT_TRUE(contains(r.out, "S0")) << r.out;
}

TEST_F(CliCard, RefusedAndMissingPinsFailWithoutShowingThem) {
    const std::string c = newContainer("card.tsrk");
    const std::string before = readFile(c);
    const std::string wrong = "wrong-pin-13579";
    // The slot labelled wrongpin rejects this PIN with "error 60"; the message names the container
    // and neither stream contains the PIN tried.
    CommandResult r = runCli(with(signArgs(c, "wrongpin"), {"--pin", "pass:" + wrong}));
    expectOneLineFailure(r, "error 60");
    EXPECT_TRUE(contains(r.err, c)) << r.err;
    EXPECT_FALSE(contains(r.err + r.out, wrong));
    EXPECT_EQ(readFile(c), before);
    // Off a terminal, without --pin: a message that names the option.
    r = runCli(signArgs(c, "signer2048"));
    expectOneLineFailure(r, "--pin");
    EXPECT_TRUE(contains(r.err, "not a terminal")) << r.err;
    // A value without a source is never echoed: it may be the PIN itself.
    r = runCli(with(signArgs(c, "signer2048"), {"--pin", pin_}));
    expectOneLineFailure(r, "pass:, env:, file: or fd:");
    EXPECT_FALSE(contains(r.err, pin_)) << r.err;
    expectOneLineFailure(runCli(with(signArgs(c, "signer2048"), {"--pin", "env:TSRK_NO_SUCH_VARIABLE"})),
                         "TSRK_NO_SUCH_VARIABLE");
    expectOneLineFailure(runCli(with(signArgs(c, "signer2048"), {"--pin", "file:" + dir_.file("nopin")})),
                         dir_.file("nopin"));
    expectOneLineFailure(runCli(with(signArgs(c, "signer2048"), {"--pin", "fd:x"})), "fd:");
    // The token listed with no certificates fails with "error 62", and slot 99 fails with "error
    // 59".
    expectOneLineFailure(runCli(with(signArgs(c, "empty"), {"--pin", "pass:" + pin_})), "error 62");
    expectOneLineFailure(runCli({"sign", c, "--pkcs11", "--module", module_, "--slot", "99", "--pin", "pass:" + pin_}),
                         "error 59");
    expectOneLineFailure(runCli({"sign", c, "--pkcs11", "--module", module_, "--slot", "x"}), "--slot");
    // --key together with --pkcs11 is refused by naming --key.
    expectOneLineFailure(runCli({"sign", c, "--pkcs11", "--key", "k.pem"}), "--key");
    // None of the failures above changed the container.
    EXPECT_EQ(readFile(c), before);
    r = runCli({"sign", "--help"});
    EXPECT_TRUE(contains(r.out, "--pkcs11")) << r.out;
}

// Reads from the pty until `want` has been seen or the peer is gone.
bool readUntil(int fd, std::string& seen, const std::string& want, int timeoutMs) {
    // With an empty want the loop ends only when read gives 0 or an error as the child side
    // closes, and that counts as success; with a non-empty want it is a failure. The timeout
    // applies to each poll, not in total.
    while (want.empty() || !contains(seen, want)) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) return want.empty();
        seen.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Runs the CLI on a pseudo-terminal so it prompts, answers the prompt, and checks the PIN never
// shows in the terminal output.
TEST_F(CliCard, AsksForThePinOnATerminalWithoutEcho) {
    const std::string c = newContainer("card.tsrk");
    const std::string out = dir_.file("signed.tsrk");
    const std::vector<std::string> args = with(signArgs(c, "signer2048"), {"-o", out});
    int master = -1;
    // forkpty gives the child the terminal slave as stdin, stdout and stderr, so the CLI sees a
    // terminal.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // execv needs writable char pointers; prog and copy keep the strings alive until the exec.
        std::vector<char*> argv;
        std::string prog = TESSARK_CLI;
        argv.push_back(&prog[0]);
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(TESSARK_CLI, argv.data());
        // _exit stops a child whose exec failed from running the parent's test code or exit
        // handlers.
        _exit(127);
    }
    std::string seen;
    const bool prompted = readUntil(master, seen, "PIN for the card in slot " + slot("signer2048") + ": ", 20000);
    EXPECT_TRUE(prompted) << seen;
    const std::string answer = pin_ + "\n";
    // The PIN goes in only after the prompt, so whatever echo setting the CLI has made by then is
    // what the final check tests.
    if (prompted) {
        EXPECT_EQ(write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    }
    // Draining to the end keeps the child from blocking on a full terminal buffer and puts any
    // echoed text into seen.
    readUntil(master, seen, "", 20000);
    close(master);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
    EXPECT_FALSE(contains(seen, pin_)) << "the PIN was echoed: " << seen;
    CommandResult r = runCli({"list", out});
    EXPECT_TRUE(contains(r.out, "S0: signer")) << r.out;
}

// ---------------------------------------------------------------- secrets

TEST(Secret, EverySourceGivesItsFirstLine) {
    TempDir dir;
    writeFile(dir.file("crlf"), "from-file\r\nsecond line\n");
    writeFile(dir.file("bare"), "no-newline");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Closing the write end lets a reader of the pipe see end of file after "rest".
    ASSERT_EQ(write(fds[1], "from-pipe\nrest", 14), 14);
    close(fds[1]);
    setenv("TSRK_SECRET_TEST", "from-env", 1);
    const struct {
        std::string source, want;
    } cases[] = {
        {"pass:from pass", "from pass"},
        {"pass:", ""},
        {"env:TSRK_SECRET_TEST", "from-env"},
        {"file:" + dir.file("crlf"), "from-file"},
        {"file:" + dir.file("bare"), "no-newline"},
        {"fd:" + std::to_string(fds[0]), "from-pipe"},
    };
    for (const auto& c : cases) {
        Secret s;
        std::string error;
        // readSecret takes the source, the option name for messages, the prompt, the output secret
        // and an error string.
        EXPECT_TRUE(readSecret(c.source, "--pin", "PIN: ", s, error)) << c.source << ": " << error;
        EXPECT_EQ(std::string(s.c_str(), s.size()), c.want) << c.source;
    }
    // What follows the first line stays in the pipe.
    char rest[8] = {0};
    // The fd: source must stop at the newline, leaving the four bytes of "rest"; the zeroed buffer
    // makes them a terminated string.
    EXPECT_EQ(read(fds[0], rest, sizeof(rest)), 4);
    EXPECT_EQ(std::string(rest), "rest");
    close(fds[0]);
    // Removed so later tests in this process do not see it.
    unsetenv("TSRK_SECRET_TEST");
}

TEST(Secret, FailuresNameTheOptionAndNeverTheSecret) {
    TempDir dir;
    // One byte over the limit, for both the file: and pass: cases.
    writeFile(dir.file("long"), std::string(Secret::kMaxLen + 1, 'x'));
    const struct {
        std::string source, mention;
    } cases[] = {
        {"s3cr3t-1234", "pass:, env:, file: or fd:"},
        {"env:TSRK_SECRET_UNSET", "TSRK_SECRET_UNSET"},
        {"env:", "not set"},
        {"file:" + dir.file("missing"), dir.file("missing")},
        {"file:" + dir.file("long"), "longer than"},
        {"fd:", "fd:"},
        {"fd:-3", "fd:"},
        {"fd:987", "987"},
        {"pass:" + std::string(Secret::kMaxLen + 1, 'y'), "longer than"},
    };
    for (const auto& c : cases) {
        Secret s;
        std::string error;
        EXPECT_FALSE(readSecret(c.source, "--pass", "", s, error)) << c.source;
        // A failed read leaves the secret empty.
        EXPECT_EQ(s.size(), 0u);
        // rfind with position 0 is 0 only when the error starts with the option name.
        EXPECT_EQ(error.rfind("--pass", 0), 0u) << error;
        EXPECT_TRUE(contains(error, c.mention)) << error;
        // The first case's value has no source prefix and may be the secret itself, so no message
        // may repeat it.
        EXPECT_FALSE(contains(error, "s3cr3t")) << error;
    }
}

}  // namespace
