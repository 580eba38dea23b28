// The text of an element of a container file, found by its name and
// attribute values in the file's bytes.
#include <tessark/TessarkLib.h>
#include <tessark/TessarkMem.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/Errors.h"
#include "internal/Owners.h"
#include "read/TagContents.h"

namespace tessark {

// For each pair, finds the first occurrence of the name as a substring of data, then the first
// double quote after it. The value must follow that quote and be closed by another. Example: in <x
// Id="S0"> with "Id"/"S0", q is the quote, q+1 reads S0 and q[3] is the closing quote, so the pair
// is present. An error code from the checks is also nonzero, which readTagText treats as no match.
int countMissingAttrs(const char* data, int nAttrs, const char** attNames, const char** attValues) {
    if (nAttrs == 0) return 0;
    TSRK_RETURN_IF_NULL_PARAM(data);
    TSRK_RETURN_IF_NULL_PARAM(attNames);
    TSRK_RETURN_IF_NULL_PARAM(attValues);
    int missing = 0;
    for (int i = 0; i < nAttrs; ++i) {
        TSRK_RETURN_IF_NOT(attNames[i] && attValues[i], ERR_NULL_POINTER);
        const char* p = std::strstr(data, attNames[i]);
        const char* q = p ? std::strchr(p, '"') : nullptr;
        size_t vl = std::strlen(attValues[i]);
        // q[1 + vl] is read only after strncmp matched vl non-null characters, so it stays within
        // the string.
        if (!q || std::strncmp(q + 1, attValues[i], vl) != 0 || q[1 + vl] != '"') ++missing;
    }
    return missing;
}

// Reads the whole file and returns in *data a malloc'd copy of the first element named tagName
// whose start tag carries every given name/value pair. It returns 0 on success and 1 when the file
// can't be read or nothing matches. withTags nonzero keeps the start and end tags. The open
// pattern requires a space after the name, so a start tag without attributes, like <tag>, is never
// found.
int readTagText(char** data, const char* fileName, const char* tagName, int nAttrs, const char** attNames,
                const char** attValues, int withTags) {
    TSRK_RETURN_IF_NULL_PARAM(data);
    TSRK_RETURN_IF_NULL_PARAM(fileName);
    TSRK_RETURN_IF_NULL_PARAM(tagName);
    *data = nullptr;
    try {
        MemBuf file;
        if (tsrkReadFile(fileName, file.get()) != ERR_OK || !file->pMem) return 1;
        std::string text(static_cast<const char*>(file->pMem), static_cast<size_t>(file->nLen));
        const std::string open = "<" + std::string(tagName) + " ";
        const std::string close = "</" + std::string(tagName) + ">";
        size_t pos = 0;
        while ((pos = text.find(open, pos)) != std::string::npos) {
            size_t gt = text.find('>', pos);
            // A start tag with no closing '>' ends the whole search with 1.
            if (gt == std::string::npos) return 1;
            std::string startTag = text.substr(pos, gt - pos + 1);
            if (countMissingAttrs(startTag.c_str(), nAttrs, attNames, attValues) != 0) {
                pos = gt + 1;
                continue;
            }
            // Find the matching end tag, counting nested elements of the same name.
            int depth = 0;
            size_t scan = gt + 1, end = std::string::npos;
            while (true) {
                size_t nextOpen = text.find(open, scan);
                size_t nextClose = text.find(close, scan);
                if (nextClose == std::string::npos) break;
                if (nextOpen != std::string::npos && nextOpen < nextClose) {
                    ++depth;
                    scan = nextOpen + open.size();
                } else if (depth > 0) {
                    --depth;
                    scan = nextClose + close.size();
                } else {
                    end = nextClose;
                    break;
                }
            }
            size_t from = withTags ? pos : gt + 1;
            // Without a matching end tag, the text runs to the end of the file.
            size_t to = end == std::string::npos ? text.size() : (withTags ? end + close.size() : end);
            std::string out = text.substr(from, to - from);
            char* copy = static_cast<char*>(std::malloc(out.size() + 1));
            // The returned buffer belongs to the caller, who frees it with free.
            TSRK_RETURN_IF_BAD_ALLOC(copy);
            std::memcpy(copy, out.c_str(), out.size() + 1);
            *data = copy;
            return 0;
        }
        return 1;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

}  // namespace tessark
