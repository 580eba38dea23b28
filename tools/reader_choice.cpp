// The container reader a command reads with: the SAX reader (the default)
// or the pull reader, so that a file one reader refuses can be tried with
// the other.
#include <tessark/tessark.h>

#include <string>
#include <vector>

#include "commands.h"

bool readerOption(const std::vector<std::string>& args, size_t& i, std::string& reader, std::string& error) {
    if (!optionValue(args, i, "--reader", reader, error)) return false;
    if (error.empty() && reader != "sax" && reader != "pull") error = "--reader takes sax or pull, not " + reader;
    return true;
}

int readContainerWith(const std::string& reader, const std::string& file, SignedDoc** doc) {
    *doc = nullptr;
    // Nothing is cached: the commands that read this way need no content.
    if (reader == "pull") return tsrkXRdrReadSignedDocFromFile(file.c_str(), doc, 0);
    return tsrkSaxReadSignedDocFromFile(doc, file.c_str(), 0, 0);
}
