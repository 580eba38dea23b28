// Secrets for the tessark program (passwords, PINs), named on the command
// line by their source:
//   pass:TEXT   the text itself (visible to other users in the process list)
//   env:VAR     the value of the environment variable VAR
//   file:PATH   the first line of the file PATH
//   fd:N        the first line read from the open file descriptor N
// With no source given, the program asks on the terminal without echo when
// its standard input is a terminal, and fails otherwise. A secret never
// appears in a message.
#ifndef TESSARK_TOOLS_SECRET_H
#define TESSARK_TOOLS_SECRET_H

#include <cstddef>
#include <string>
#include <vector>

// A secret text, wiped from memory when the object dies. Its storage never
// moves, so no copy is left behind.
class Secret {
public:
    static constexpr size_t kMaxLen = 4096;
    Secret() { buf_.reserve(kMaxLen + 1); buf_.push_back('\0'); }
    ~Secret() { wipe(); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    const char* c_str() const { return buf_.data(); }
    size_t size() const { return buf_.size() - 1; }
    // Appends one character; false when the secret would grow past kMaxLen.
    bool append(char c);
    // Removes the last character.
    void popBack();
    void wipe();

private:
    std::vector<char> buf_;
};

// Reads the secret that `source` names into `secret`; an empty source asks
// on the terminal with `prompt`. On failure returns false with `error` set
// to a message that names `option` and the cause (never the secret).
bool readSecret(const std::string& source, const std::string& option, const std::string& prompt, Secret& secret,
                std::string& error);

#endif
