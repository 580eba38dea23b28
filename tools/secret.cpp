// Reading secrets from the sources named on the command line, or from the
// terminal without echo.
#include "secret.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The last element is always the '\0' terminator. The new character overwrites it and a fresh
// terminator is pushed. The constructor reserved kMaxLen + 1, so this push never reallocates and
// leaves no old copy in freed memory.
bool Secret::append(char c) {
    if (size() >= kMaxLen) return false;
    buf_.back() = c;
    buf_.push_back('\0');  // within the reserved storage: never moves
    return true;
}

// Drops the last element, then overwrites the removed character's slot with the terminator. An
// empty secret is left as it is.
void Secret::popBack() {
    if (size() == 0) return;
    buf_.pop_back();
    buf_.back() = '\0';
}

// The stores go through a volatile pointer so that they are not dropped as dead writes. Shrinking
// to the terminator keeps the reserved storage.
void Secret::wipe() {
    volatile char* p = buf_.data();
    for (size_t i = 0; i < buf_.size(); i++) p[i] = '\0';
    buf_.resize(1);
}

namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// Returns false at the first character past kMaxLen. The partial text is left for the caller to
// wipe.
bool copyText(const char* text, Secret& secret) {
    for (const char* p = text; *p; ++p)
        if (!secret.append(*p)) return false;
    return true;
}

// Reads the first line of fd (without its line end) byte by byte, so that
// nothing after it is consumed.
enum class LineResult { Ok, TooLong, ReadError };
LineResult readLine(int fd, Secret& secret) {
    for (;;) {
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        // A read interrupted by a signal is retried instead of failing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LineResult::ReadError;
        // End of input ends the line just as '\n' does. A last line with no line end is accepted,
        // and an empty source gives an empty secret.
        if (n == 0 || c == '\n') break;
        if (!secret.append(c)) return LineResult::TooLong;
    }
    if (secret.size() > 0 && secret.c_str()[secret.size() - 1] == '\r') {
        // A file written with CR LF line ends: the CR is not part of it.
        secret.popBack();
    }
    return LineResult::Ok;
}

// On TooLong or ReadError the partial secret is wiped before returning false.
bool lineFrom(int fd, const std::string& what, const std::string& option, Secret& secret, std::string& error) {
    switch (readLine(fd, secret)) {
        case LineResult::Ok:
            return true;
        case LineResult::TooLong:
            error = option + ": the secret from " + what + " is longer than " + std::to_string(Secret::kMaxLen) +
                    " characters";
            break;
        case LineResult::ReadError:
            error = option + ": cannot read " + what + ": " + std::strerror(errno);
            break;
    }
    secret.wipe();
    return false;
}

bool promptOnTerminal(const std::string& option, const std::string& prompt, Secret& secret, std::string& error) {
    const int fd = STDIN_FILENO;
    if (!::isatty(fd)) {
        error = option + " is required when standard input is not a terminal (give " + option +
                " pass:TEXT, env:VAR, file:PATH or fd:N)";
        return false;
    }
    struct termios saved;
    if (::tcgetattr(fd, &saved) != 0) {
        error = option + ": cannot read the terminal's settings: " + std::strerror(errno);
        return false;
    }
    struct termios quiet = saved;
    // ECHONL is cleared too, so not even the newline echoes. ICANON stays set, so the read gets
    // the whole line after Enter, with line editing.
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    quiet.c_lflag |= ICANON;
    // Echo goes off (and what was typed ahead is dropped) before the prompt
    // shows, so that nothing typed after it is lost or echoed.
    if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
        error = option + ": cannot turn off the terminal's echo: " + std::strerror(errno);
        return false;
    }
    // The prompt goes to standard error, which keeps it out of standard output.
    ssize_t ignored = ::write(STDERR_FILENO, prompt.data(), prompt.size());
    (void)ignored;
    const bool ok = lineFrom(fd, "the terminal", option, secret, error);
    ::tcsetattr(fd, TCSANOW, &saved);
    // Enter was not echoed, so this newline moves the cursor past the prompt.
    ignored = ::write(STDERR_FILENO, "\n", 1);
    return ok;
}

}  // namespace

// The secret is wiped on entry and again on every failure. After a false return it never holds
// partial text.
bool readSecret(const std::string& source, const std::string& option, const std::string& prompt, Secret& secret,
                std::string& error) {
    secret.wipe();
    if (source.empty()) return promptOnTerminal(option, prompt, secret, error);
    if (startsWith(source, "pass:")) {
        if (copyText(source.c_str() + 5, secret)) return true;
        error = option + ": the secret is longer than " + std::to_string(Secret::kMaxLen) + " characters";
    } else if (startsWith(source, "env:")) {
        const std::string var = source.substr(4);
        // A bare "env:" counts as an unset variable, without calling getenv.
        const char* value = var.empty() ? nullptr : std::getenv(var.c_str());
        if (!value)
            error = option + ": the environment variable '" + var + "' is not set";
        else if (copyText(value, secret))
            return true;
        else
            error = option + ": the value of '" + var + "' is too long";
    } else if (startsWith(source, "file:")) {
        const std::string path = source.substr(5);
        // O_CLOEXEC keeps the descriptor out of any program this process executes.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = option + ": cannot open " + path + ": " + std::strerror(errno);
        } else {
            const bool ok = lineFrom(fd, path, option, secret, error);
            ::close(fd);
            if (ok) return true;
        }
    } else if (startsWith(source, "fd:")) {
        const std::string num = source.substr(3);
        char* end = nullptr;
        errno = 0;
        const long fd = num.empty() ? -1 : std::strtol(num.c_str(), &end, 10);
        // Only a whole decimal number from 0 to 1048576 is accepted; "fd:", "fd:-1" and "fd:3x"
        // all fail. The descriptor is not closed, because the caller opened it.
        if (fd < 0 || errno != 0 || !end || *end != '\0' || fd > 1 << 20) {
            error = option + ": fd: needs a file descriptor number";
        } else if (lineFrom(static_cast<int>(fd), "file descriptor " + num, option, secret, error)) {
            return true;
        }
    } else {
        // The value itself is never repeated: it may be the secret.
        error = option + ": the value must start with pass:, env:, file: or fd:";
    }
    secret.wipe();
    return false;
}
