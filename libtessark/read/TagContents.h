// The text of an element of a container file (readTagContents and
// checkAttrs are the exported forms, used by the verification layer).
#ifndef TESSARK_READ_TAGCONTENTS_H
#define TESSARK_READ_TAGCONTENTS_H

namespace tessark {

// The number of the `nAttrs` attributes (names and values) that the start
// tag `data` does not carry with exactly that value.
int countMissingAttrs(const char* data, int nAttrs, const char** attNames, const char** attValues);
// A malloc'ed copy of the content of the first `tagName` element whose
// start tag carries the given attributes (with its tags when `withTags`);
// 1 when the file cannot be read or holds no such element.
int readTagText(char** data, const char* fileName, const char* tagName, int nAttrs, const char** attNames,
                const char** attValues, int withTags);

}  // namespace tessark

#endif  // TESSARK_READ_TAGCONTENTS_H
