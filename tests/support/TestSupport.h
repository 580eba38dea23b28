// Helpers shared by the tests.
#ifndef TESSARK_TESTS_SUPPORT_H
#define TESSARK_TESTS_SUPPORT_H

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tsrktest {

// A directory under /tmp removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes bytes to a file; throws on failure.
void writeFile(const std::string& path, const std::string& bytes);
// Reads a whole file; throws on failure.
std::string readFile(const std::string& path);
// Whether a file (or anything else) is at path.
inline bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

struct CommandResult {
    int status = -1;      // exit status, or -1 when it did not exit normally
    std::string out;      // standard output
    std::string err;      // standard error
};
// Runs a shell command line, capturing standard output and error.
CommandResult runCommand(const std::string& commandLine);
// Quotes a word for the shell.
std::string shellQuote(const std::string& word);
// Runs the tessark program with the given arguments.
CommandResult runCli(const std::vector<std::string>& args, const std::string& env = "");

// Runs f with what goes to stream (stdout or stderr) written to a file
// instead; returns what was written.
template <typename F>
std::string captureOutput(FILE* stream, F&& f) {
    TempDir dir;
    const std::string path = dir.file("captured");
    std::fflush(stream);
    const int fd = fileno(stream);
    const int saved = dup(fd);
    FILE* sink = std::fopen(path.c_str(), "w");
    EXPECT_NE(sink, nullptr);
    if (!sink) {
        close(saved);
        return std::string();
    }
    dup2(fileno(sink), fd);
    f();
    std::fflush(stream);
    dup2(saved, fd);
    close(saved);
    std::fclose(sink);
    return readFile(path);
}

// Reads and clears the calling thread's error ring: codes, newest first.
std::vector<int> drainErrors();

// Puts the process, and the library, into other time zones (POSIX TZ rules)
// for a while: the first use() saves the zone in force, restore() and the
// destructor bring it back (and capture it into the library again).
class ZoneSwitch {
public:
    ZoneSwitch() = default;
    ~ZoneSwitch() { restore(); }
    ZoneSwitch(const ZoneSwitch&) = delete;
    ZoneSwitch& operator=(const ZoneSwitch&) = delete;
    void use(const char* tz);
    void restore();

private:
    bool saved_ = false;
    bool hadTz_ = false;
    std::string oldTz_;
};

// Runs a test away from the machine's configuration: the global file, HOME
// and the current directory point into a fresh temporary directory (files
// global(), privateFile() and workFile() are not created), and the store is
// emptied. Everything is restored, and the store emptied, on destruction.
class ConfigSandbox {
public:
    ConfigSandbox();
    ~ConfigSandbox();
    ConfigSandbox(const ConfigSandbox&) = delete;
    ConfigSandbox& operator=(const ConfigSandbox&) = delete;
    const TempDir& dir() const { return dir_; }
    std::string global() const { return dir_.file("etc/tessark.conf"); }
    std::string home() const { return dir_.file("home"); }
    std::string privateFile() const { return home() + "/.tessark.conf"; }
    std::string work() const { return dir_.file("work"); }
    std::string workFile() const { return work() + "/tessark.conf"; }

private:
    TempDir dir_;
    std::string savedCwd_;
    bool hadHome_ = false;
    std::string savedHome_;
    std::string savedGlobal_;
    std::string savedPrivate_;
};

}  // namespace tsrktest

#endif
