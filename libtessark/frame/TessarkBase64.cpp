// Streaming Base64 for the bulk paths.
#include "internal/Base64.h"

#include <cstring>

namespace tessark {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr unsigned char kInvalid = kBase64Invalid;
constexpr unsigned char kPad = kBase64Pad;
constexpr unsigned char kSpace = kBase64Space;
constexpr const Base64Table& kDecode = kBase64Values;

// Two Base64 characters for each 12-bit value: a line is encoded with two
// lookups per three bytes.
struct PairTable {
    // Indexed by a 12-bit value: the first character comes from its top six bits, the second from
    // its low six, so one lookup yields two output characters.
    char pairs[4096][2];
    PairTable() {
        for (int i = 0; i < 4096; i++) {
            pairs[i][0] = kAlphabet[i >> 6];
            pairs[i][1] = kAlphabet[i & 63];
        }
    }
};
// A namespace-scope constant, so the table is filled once and only read after that.
const PairTable kPairs;

// One full line: 48 bytes to 64 characters and a line feed.
inline char* encodeLine(const unsigned char* in, char* out) {
    for (size_t i = 0; i < Base64LineEncoder::kLineBytes; i += 3) {
        // Three bytes make 24 bits, split into two 12-bit halves. For "Man", v is 0x4D616E: 0x4D6
        // gives "TW" and 0x16E gives "Fu", so the output is "TWFu".
        const unsigned v = (static_cast<unsigned>(in[i]) << 16) | (static_cast<unsigned>(in[i + 1]) << 8) | in[i + 2];
        std::memcpy(out, kPairs.pairs[v >> 12], 2);
        std::memcpy(out + 2, kPairs.pairs[v & 0xFFF], 2);
        out += 4;
    }
    *out++ = '\n';
    return out;
}

}  // namespace

// Returns the number of characters written. Only complete lines are written, 65 characters for
// each 48 bytes, so out needs room for that many per line.
size_t Base64LineEncoder::update(const unsigned char* in, size_t n, char* out) {
    char* o = out;
    if (carried_ > 0) {
        const size_t take = n < kLineBytes - carried_ ? n : kLineBytes - carried_;
        std::memcpy(carry_ + carried_, in, take);
        carried_ += take;
        in += take;
        n -= take;
        // The carry is still short of a line, so all input went into it and nothing is written.
        if (carried_ < kLineBytes) return 0;
        o = encodeLine(carry_, o);
        carried_ = 0;
    }
    while (n >= kLineBytes) {
        o = encodeLine(in, o);
        in += kLineBytes;
        n -= kLineBytes;
    }
    // The tail, under 48 bytes, waits for the next update or for finish.
    if (n > 0) {
        std::memcpy(carry_, in, n);
        carried_ = n;
    }
    return static_cast<size_t>(o - out);
}

// Padding appears only here, so a stream has '=' at most in its last group. With nothing carried
// there is no output, not even a line feed.
size_t Base64LineEncoder::finish(char* out) {
    if (carried_ == 0) return 0;
    char* o = out;
    size_t i = 0;
    for (; i + 3 <= carried_; i += 3) {
        const unsigned v = (static_cast<unsigned>(carry_[i]) << 16) | (static_cast<unsigned>(carry_[i + 1]) << 8) |
                           carry_[i + 2];
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    const size_t rest = carried_ - i;
    if (rest > 0) {
        // With one byte 0x4D left, v is 0x4D0000, which gives "TQ==".
        const unsigned v = (static_cast<unsigned>(carry_[i]) << 16) |
                           (rest > 1 ? static_cast<unsigned>(carry_[i + 1]) << 8 : 0u);
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = rest > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o++ = '\n';
    // Cleared so the encoder can start a new stream.
    carried_ = 0;
    return static_cast<size_t>(o - out);
}

// State persists between calls: held_ digits of an unfinished group, their padding_, ended_ after
// a padded group, and failed_, which rejects every later call. A false return leaves *outLen at 0.
bool Base64Decoder::update(const char* in, size_t n, unsigned char* out, size_t* outLen) {
    unsigned char* o = out;
    *outLen = 0;
    if (failed_) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
    const unsigned char* end = p + n;
    while (p < end) {
        // The fast path: whole groups of four plain characters.
        if (held_ == 0 && !ended_) {
            while (end - p >= 4) {
                const unsigned char a = kDecode.v[p[0]], b = kDecode.v[p[1]], c = kDecode.v[p[2]], d = kDecode.v[p[3]];
                // A plain digit is below 64. A value with either top bit set is handled one
                // character at a time below.
                if ((a | b | c | d) & 0xC0) break;
                const unsigned v = (static_cast<unsigned>(a) << 18) | (static_cast<unsigned>(b) << 12) |
                                   (static_cast<unsigned>(c) << 6) | d;
                o[0] = static_cast<unsigned char>(v >> 16);
                o[1] = static_cast<unsigned char>(v >> 8);
                o[2] = static_cast<unsigned char>(v);
                o += 3;
                p += 4;
            }
            if (p == end) break;
        }
        const unsigned char v = kDecode.v[*p++];
        // Whitespace that is not skipped falls through to the failure below. Once ended_ is set,
        // any further character fails.
        if (v == kSpace && skipWhiteSpace_) continue;
        if (v == kInvalid || v == kSpace || ended_) {
            failed_ = true;
            return false;
        }
        if (v == kPad) {
            // "=" only in the third or fourth place, and then to the end of the group.
            if (held_ < 2) {
                failed_ = true;
                return false;
            }
            padding_++;
        } else if (padding_ > 0) {
            failed_ = true;
            return false;
        }
        // A pad counts as six zero bits.
        group_[held_++] = v == kPad ? 0 : v;
        if (held_ == 4) {
            const unsigned w = (static_cast<unsigned>(group_[0]) << 18) | (static_cast<unsigned>(group_[1]) << 12) |
                               (static_cast<unsigned>(group_[2]) << 6) | group_[3];
            const unsigned char bytes[3] = {static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 8),
                                            static_cast<unsigned char>(w)};
            // One '=' keeps two bytes, two keep one.
            const size_t keep = 3 - static_cast<size_t>(padding_);
            std::memcpy(o, bytes, keep);
            o += keep;
            held_ = 0;
            if (padding_ > 0) ended_ = true;
            padding_ = 0;
        }
    }
    *outLen = static_cast<size_t>(o - out);
    return true;
}

}  // namespace tessark
