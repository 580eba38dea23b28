// Streaming Base64 for the bulk paths (data file bodies of any size). The
// small Base64 texts of the format (digests, signature values, certificates)
// go through OpenSSL's codec in the conversion functions; these classes give
// exactly the same bytes for a stream, a table lookup per character.
#ifndef TESSARK_INTERNAL_BASE64_H
#define TESSARK_INTERNAL_BASE64_H

#include <cstddef>

namespace tessark {

// The value of each character in Base64 text: 0 to 63 for the alphabet,
// kBase64Pad for "=", kBase64Space for the white space a body may hold
// (blank, tab, carriage return, line feed), kBase64Invalid for the rest.
// A value with one of the two high bits set is not an alphabet character.
constexpr unsigned char kBase64Invalid = 0xFF;
constexpr unsigned char kBase64Pad = 0xFE;
constexpr unsigned char kBase64Space = 0xFD;
struct Base64Table {
    unsigned char v[256];
};
constexpr Base64Table makeBase64Table() {
    Base64Table t{};
    for (int i = 0; i < 256; i++) t.v[i] = kBase64Invalid;
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; i++) t.v[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    t.v[static_cast<unsigned char>('=')] = kBase64Pad;
    t.v[static_cast<unsigned char>(' ')] = kBase64Space;
    t.v[static_cast<unsigned char>('\t')] = kBase64Space;
    t.v[static_cast<unsigned char>('\r')] = kBase64Space;
    t.v[static_cast<unsigned char>('\n')] = kBase64Space;
    return t;
}
inline constexpr Base64Table kBase64Values = makeBase64Table();
inline unsigned char base64Value(char c) { return kBase64Values.v[static_cast<unsigned char>(c)]; }

// Encodes a byte stream as OpenSSL's EVP encoder does: lines of 64
// characters, each ended by a line feed, the last (shorter) line too; no
// output for an empty stream.
class Base64LineEncoder {
public:
    static constexpr size_t kLineBytes = 48;  // bytes per 64-character line
    // Capacity `out` needs for update() with n bytes.
    static constexpr size_t maxUpdateOutput(size_t n) { return (n + kLineBytes) / kLineBytes * 65; }
    static constexpr size_t kMaxFinishOutput = 66;

    // Encodes n bytes; returns the number of characters written to out.
    size_t update(const unsigned char* in, size_t n, char* out);
    // Writes the last line (if any); returns its length.
    size_t finish(char* out);

private:
    unsigned char carry_[kLineBytes] = {};
    size_t carried_ = 0;
};

// Decodes Base64 text made of alphabet characters and "=" (and, when asked,
// white space, which is skipped: blank, tab, carriage return, line feed).
// Padding may only complete the last group of four;
// anything after it, a misplaced "=", any other character, or an incomplete
// last group is an error. For such text the output equals that of OpenSSL's
// EVP decoder given the same text in one call.
class Base64Decoder {
public:
    explicit Base64Decoder(bool skipWhiteSpace = false) : skipWhiteSpace_(skipWhiteSpace) {}

    // Capacity `out` needs for update() with n characters.
    static constexpr size_t maxUpdateOutput(size_t n) { return (n + 3) / 4 * 3 + 3; }

    // Decodes n characters into out and sets *outLen; false on an error (the
    // decoder then stays failed).
    bool update(const char* in, size_t n, unsigned char* out, size_t* outLen);
    // True when the text ended on a complete group.
    bool finish() const { return !failed_ && held_ == 0; }
    bool failed() const { return failed_; }

private:
    unsigned char group_[4] = {};
    size_t held_ = 0;
    int padding_ = 0;      // "=" seen in the current group
    bool ended_ = false;   // a padded group has been completed
    bool failed_ = false;
    bool skipWhiteSpace_ = false;
};

}  // namespace tessark

#endif  // TESSARK_INTERNAL_BASE64_H
