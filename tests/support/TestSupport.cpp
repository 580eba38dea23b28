/*
 * Shared helpers for the tests: temporary directories removed with rm -rf, whole-file reads and
 * writes, shell quoting, command runs that capture output through files, and a CLI runner.
 * ZoneSwitch and ConfigSandbox change process-wide state (TZ, HOME, the working directory and the
 * library's config file paths) and put it back afterwards.
 */
#include "TestSupport.h"

#include <tessark/tessark.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <cstring>
#include <ctime>

namespace tsrktest {

TempDir::TempDir() {
    char tmpl[] = "/tmp/tessark-test-XXXXXX";
    // mkdtemp replaces the six X's in place, so tmpl then holds the created directory's path.
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::string cmd = "rm -rf " + shellQuote(path_);
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each quote becomes close-quote, escaped quote, reopen: it's turns into 'it'\''s'.
std::string shellQuote(const std::string& word) {
    std::string q = "'";
    for (char c : word) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

CommandResult runCommand(const std::string& commandLine) {
    TempDir dir;
    // The parentheses make the redirections apply to the whole command line, pipelines included;
    // the files live in a TempDir removed on return.
    std::string full = "( " + commandLine + " ) >" + dir.file("out") + " 2>" + dir.file("err") + " </dev/null";
    int rc = std::system(full.c_str());
    CommandResult r;
    // status is -1 when system fails or the command did not exit normally, such as when killed by
    // a signal.
    r.status = (rc != -1 && WIFEXITED(rc)) ? WEXITSTATUS(rc) : -1;
    r.out = readFile(dir.file("out"));
    r.err = readFile(dir.file("err"));
    return r;
}

CommandResult runCli(const std::vector<std::string>& args, const std::string& env) {
    std::string line = env.empty() ? "" : env + " ";
    line += shellQuote(TESSARK_CLI);
    for (const auto& a : args) line += " " + shellQuote(a);
    return runCommand(line);
}

void ZoneSwitch::use(const char* tz) {
    // Only the first use saves TZ, so restore returns to the value from before the first use,
    // however many zones were used.
    if (!saved_) {
        const char* old = std::getenv("TZ");
        hadTz_ = old != nullptr;
        if (old) oldTz_ = old;
        saved_ = true;
    }
    setenv("TZ", tz, 1);
    tzset();
    initTessarkLib();
}

void ZoneSwitch::restore() {
    if (!saved_) return;
    if (hadTz_)
        setenv("TZ", oldTz_.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    initTessarkLib();
    saved_ = false;
}

std::vector<int> drainErrors() {
    std::vector<int> codes;
    while (ErrorInfo* e = getErrorInfo()) codes.push_back(e->code);
    clearErrors();
    return codes;
}

ConfigSandbox::ConfigSandbox() {
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd))) throw std::runtime_error("getcwd failed");
    savedCwd_ = cwd;
    const char* oldHome = std::getenv("HOME");
    hadHome_ = oldHome != nullptr;
    if (oldHome) savedHome_ = oldHome;
    savedGlobal_ = g_szGlobalConfigFile;
    savedPrivate_ = g_szPrivateConfigFile;
    for (const char* sub : {"etc", "home", "work"}) {
        if (mkdir(dir_.file(sub).c_str(), 0700) != 0) throw std::runtime_error("mkdir failed");
    }
    std::string global = this->global();
    // The size check keeps strcpy, including the terminator, within the array.
    if (global.size() >= sizeof(g_szGlobalConfigFile)) throw std::runtime_error("temporary path too long");
    std::strcpy(g_szGlobalConfigFile, global.c_str());
    g_szPrivateConfigFile[0] = 0;
    setenv("HOME", home().c_str(), 1);
    if (chdir(work().c_str()) != 0) throw std::runtime_error("chdir failed");
    // Called on entry and again in the destructor.
    cleanupConfigStore(nullptr);
}

ConfigSandbox::~ConfigSandbox() {
    cleanupConfigStore(nullptr);
    if (chdir(savedCwd_.c_str()) != 0) std::fprintf(stderr, "could not return to %s\n", savedCwd_.c_str());
    if (hadHome_)
        setenv("HOME", savedHome_.c_str(), 1);
    else
        unsetenv("HOME");
    std::snprintf(g_szGlobalConfigFile, sizeof(g_szGlobalConfigFile), "%s", savedGlobal_.c_str());
    std::snprintf(g_szPrivateConfigFile, sizeof(g_szPrivateConfigFile), "%s", savedPrivate_.c_str());
}

}  // namespace tsrktest
