// Document encryption: the transport key, AES-128-CBC over the payload with
// the format's fill, zlib compression, and streaming file encryption.
#include <tessark/TessarkEnc.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkEncGen.h>
#include <tessark/TessarkLib.h>
#include <tessark/TessarkPKCS11.h>

#include "enc/EncShared.h"
#include "internal/Errors.h"
#include "internal/FileName.h"
#include "internal/Owners.h"

using namespace tessark;

namespace {

constexpr int kBlock = 16;
// zlib's deflate cannot expand data by more than about 1032 to 1: a
// recorded original size beyond this bound is not believed.
constexpr long kMaxInflateRatio = 1032;
constexpr long kInflateSlack = 4096;

// The buffer of an owner, handed over: the owner is left empty.
TessarkMemBuf take(MemBuf& owner) {
    // The struct is copied, then the owner's copy is set to null and zero, so the memory is
    // referred to only by the returned value.
    TessarkMemBuf b = *owner.get();
    *owner.get() = {nullptr, 0};
    return b;
}

// Moves `from` into `to`, freeing what `to` held.
void replaceBuf(TessarkMemBuf& to, TessarkMemBuf from) {
    // The old contents of `to` are released before the assignment, so a buffer that is replaced in
    // place is not left behind.
    tsrkMemBuf_free(&to);
    to = from;
}

// A key counts only when it has memory and is exactly TENC_TRANSPORT_KEY_LEN bytes long; the
// AES-128 calls below read that many bytes from it.
bool hasKey(const TessarkMemBuf* pKey) { return pKey && pKey->pMem && pKey->nLen == TENC_TRANSPORT_KEY_LEN; }

// The fill of the format for `len` plain bytes: (15 - r) zero bytes and the
// byte 16 - r, with r = len mod 16; none when r is 0.
int fillFor(long len, unsigned char* fill) {
    // Example: len 20 gives r 4 and d 12. The fill is 11 zero bytes and then 0x0C, and together
    // they bring the length to 32.
    const int r = static_cast<int>(len % kBlock);
    if (r == 0) return 0;
    const int d = kBlock - r;
    std::memset(fill, 0, static_cast<size_t>(d));
    fill[d - 1] = static_cast<unsigned char>(d);
    return d;
}

// IV, then the cipher text of the input, its fill and the PKCS#7 block.
int encipher(const TessarkMemBuf* pIn, TessarkMemBuf* pOut, const TessarkMemBuf* pKey, const unsigned char* iv) {
    // Debug output from this helper carries the public entry point's name, so log lines match the
    // name callers use.
    static const char* const func = "encryptDecrypt";
    TSRK_RETURN_IF_NOT(hasKey(pKey), ERR_TRANSPORT_KEY_NOT_READY);
    const long len = pIn->nLen;
    // The upper bound keeps the output size, which is IV + len + fill + 2 * kBlock, from
    // overflowing a long.
    TSRK_RETURN_IF_NOT(len >= 0 && (len == 0 || pIn->pMem) && len < LONG_MAX - 4 * kBlock, ERR_INVALID_PARAMETER);
    unsigned char fill[kBlock];
    const int fillLen = fillFor(len, fill);
    MemBuf out;
    // The fill makes the data a whole number of blocks, so PKCS#7 then adds exactly one full
    // block. The second spare block is slack beyond what the cipher writes.
    TSRK_RETURN_IF_ERR(tsrkMemSetLength(out.get(), TENC_IV_LEN + len + fillLen + 2 * kBlock));
    auto* o = static_cast<unsigned char*>(out->pMem);
    std::memcpy(o, iv, TENC_IV_LEN);
    long pos = TENC_IV_LEN;
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    TSRK_RETURN_IF_BAD_ALLOC(ctx);
    TSRK_RETURN_IF_NOT(EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                         static_cast<const unsigned char*>(pKey->pMem), iv, 1) == 1,
                       ERR_DECRYPT_DATA);
    const auto* in = static_cast<const unsigned char*>(pIn->pMem);
    for (long off = 0; off < len;) {
        // The input is fed in pieces of at most INT_MAX / 2 bytes, because the EVP length
        // arguments are int. CBC keeps any partial block across calls, so the piece size need not
        // be a multiple of 16.
        const int n = static_cast<int>(std::min<long>(len - off, INT_MAX / 2));
        int outl = 0;
        TSRK_RETURN_IF_NOT(EVP_CipherUpdate(ctx.get(), o + pos, &outl, in + off, n) == 1, ERR_DECRYPT_DATA);
        pos += outl;
        off += n;
    }
    int outl = 0;
    if (fillLen) {
        TSRK_RETURN_IF_NOT(EVP_CipherUpdate(ctx.get(), o + pos, &outl, fill, fillLen) == 1, ERR_DECRYPT_DATA);
        pos += outl;
    }
    // Encryption keeps the PKCS#7 padding on. After the fill the total is block-aligned, so Final
    // always writes one block of sixteen 0x10 bytes.
    TSRK_RETURN_IF_NOT(EVP_CipherFinal_ex(ctx.get(), o + pos, &outl) == 1, ERR_DECRYPT_DATA);
    pos += outl;
    // For len 20 this is 16 + 20 + 12 + 16 = 64. Any other count means the cipher did not behave
    // as expected, and the result is discarded.
    TSRK_RETURN_IF_NOT(pos == TENC_IV_LEN + len + fillLen + kBlock, ERR_DECRYPT_DATA);
    out->nLen = pos;
    o[pos] = 0;
    tsrkDebug(4, func, "Encrypted %ld bytes with %d bytes of fill into %ld bytes", len, fillLen, pos);
    replaceBuf(*pOut, take(out));
    return ERR_OK;
}

// Every deciphered byte of IV + cipher text; nothing is removed. The IV is
// copied to `iv`.
int decipher(const TessarkMemBuf* pIn, TessarkMemBuf* pOut, const TessarkMemBuf* pKey, unsigned char* iv) {
    TSRK_RETURN_IF_NOT(hasKey(pKey), ERR_DECRYPT_DATA);
    const long len = pIn->nLen;
    // At least the IV and one block, and whole blocks only.
    TSRK_RETURN_IF_NOT(pIn->pMem && len >= TENC_IV_LEN + kBlock && len % kBlock == 0, ERR_DECRYPT_DATA);
    const auto* in = static_cast<const unsigned char*>(pIn->pMem);
    std::memcpy(iv, in, TENC_IV_LEN);
    MemBuf out;
    const long cipherLen = len - TENC_IV_LEN;
    // With padding off the output is at most cipherLen bytes. The extra block is spare room.
    TSRK_RETURN_IF_ERR(tsrkMemSetLength(out.get(), cipherLen + kBlock));
    auto* o = static_cast<unsigned char*>(out->pMem);
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    TSRK_RETURN_IF_BAD_ALLOC(ctx);
    // Padding is switched off, so Final never strips or checks bytes. The caller decides what is
    // fill, either by the recorded size or by withoutFill.
    TSRK_RETURN_IF_NOT(EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                         static_cast<const unsigned char*>(pKey->pMem), iv, 0) == 1 &&
                           EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1,
                       ERR_DECRYPT_DATA);
    long pos = 0;
    for (long off = 0; off < cipherLen;) {
        // Pieces are rounded down to a multiple of 16. With padding off each update then emits
        // every byte it is given, which the check after Final depends on.
        const int n = static_cast<int>(std::min<long>(cipherLen - off, (INT_MAX / 2) & ~(kBlock - 1)));
        int outl = 0;
        TSRK_RETURN_IF_NOT(EVP_CipherUpdate(ctx.get(), o + pos, &outl, in + TENC_IV_LEN + off, n) == 1,
                           ERR_DECRYPT_DATA);
        pos += outl;
        off += n;
    }
    int outl = 0;
    TSRK_RETURN_IF_NOT(EVP_CipherFinal_ex(ctx.get(), o + pos, &outl) == 1, ERR_DECRYPT_DATA);
    pos += outl;
    TSRK_RETURN_IF_NOT(pos == cipherLen, ERR_DECRYPT_DATA);
    out->nLen = pos;
    o[pos] = 0;
    replaceBuf(*pOut, take(out));
    return ERR_OK;
}

void cutTo(TessarkMemBuf& buf, long len) {
    if (len < buf.nLen) {
        // The bytes past the new length are wiped before the length shrinks, so cut plain text or
        // fill does not stay readable in the buffer. A larger `len` changes nothing.
        OPENSSL_cleanse(static_cast<char*>(buf.pMem) + len, static_cast<size_t>(buf.nLen - len));
        buf.nLen = len;
    }
}

int setDecimal(TEncEncryptedData* pEncData, const char* name, long value) {
    // Sizes are stored as decimal text in the named encryption property.
    const std::string text = std::to_string(value);
    return enc::setProperty(pEncData, name, text.c_str());
}

// Reads until `want` bytes or the end of the input, over short reads.
// Sets `failed` when the input reports an error.
size_t readFull(FILE* f, unsigned char* buf, size_t want, bool& failed) {
    size_t got = 0;
    while (got < want) {
        // A short read is not taken as the end. Only a read that returns 0 stops the loop, and
        // then ferror tells an error apart from end of file.
        size_t n = std::fread(buf + got, 1, want - got, f);
        got += n;
        if (n == 0) {
            failed = std::ferror(f) != 0;
            break;
        }
    }
    return got;
}

// An empty write succeeds without calling fwrite.
bool writeAll(FILE* f, const void* data, size_t n) { return n == 0 || std::fwrite(data, 1, n, f) == n; }

}  // namespace

namespace tessark {
namespace enc {

// This function guesses the fill from its form when no recorded size can be used. It first drops
// one trailing block of sixteen 0x10 bytes, the PKCS#7 block.
long withoutFill(const unsigned char* p, long len) {
    static const char* const func = "encryptDecrypt";
    if (len >= kBlock) {
        bool pkcs = true;
        for (int i = 1; i <= kBlock && pkcs; ++i) pkcs = p[len - i] == kBlock;
        if (pkcs) {
            len -= kBlock;
            tsrkDebug(4, func, "Removed the padding block, length now %ld", len);
        }
    }
    // It then drops a trailing byte d (1 to 15) when the d - 1 bytes before it are zero. Example:
    // a block ending in ...00 00 03 loses 3 bytes.
    if (len > 0) {
        const int d = p[len - 1];
        if (d > 0 && d < kBlock && len >= d) {
            bool zeros = true;
            for (int i = 2; i <= d && zeros; ++i) zeros = p[len - i] == 0;
            if (zeros) {
                len -= d;
                tsrkDebug(4, func, "Removed %d bytes of fill, length now %ld", d, len);
            }
        }
    }
    return len;
}

// This checks that the `extra` bytes after `origSize` in the deciphered text are exactly one of
// the two tails a writer produces. `tail` holds the last `tailLen` bytes of the plain text.
bool fillFits(const unsigned char* tail, long tailLen, long plainLen, long origSize) {
    if (origSize < 0 || origSize > plainLen || tailLen < 0 || tailLen > plainLen) return false;
    const long extra = plainLen - origSize;
    // No writer adds more than a fill of under 16 bytes and one PKCS#7 block, so anything over 32
    // extra bytes is rejected before the form is tested.
    if (extra > tailLen || extra > 2 * kBlock) return false;
    const unsigned char* b = tail + tailLen - extra;
    // d - 1 zero bytes and the byte d, then (when asked) sixteen 0x10 bytes.
    auto form = [b, extra](int d, bool block) {
        if (extra != d + (block ? kBlock : 0)) return false;
        for (int i = 0; i + 1 < d; ++i)
            if (b[i] != 0) return false;
        if (d > 0 && b[d - 1] != d) return false;
        for (int i = 0; block && i < kBlock; ++i)
            if (b[d + i] != kBlock) return false;
        return true;
    };
    const int r = static_cast<int>(origSize % kBlock);
    // The in-memory writer always adds a fill and then a PKCS#7 block. Example: origSize 20 gives
    // r 4, d 12, and extra must be 12 + 16 = 28.
    if (form(r ? kBlock - r : 0, true)) return true;  // written from memory
    const long t = origSize % TENC_FILE_BLOCK;        // written from a file
    // The file writer adds nothing after a whole file block. Example: origSize 4096 with
    // TENC_FILE_BLOCK 4096 must have no extra bytes at all.
    if (t == 0) return extra == 0;
    const int d = kBlock - static_cast<int>(t % kBlock);
    // The file writer adds the PKCS#7 block only when the filled last block is shorter than a file
    // block. Example: t = 4090 gives d = 6 and 4090 + 6 = 4096, so the extra must be exactly 6
    // bytes.
    return form(d, t + d != TENC_FILE_BLOCK);
}

}  // namespace enc
}  // namespace tessark

// ---------------------------------------------------------------- the transport key

int tencEncryptedData_initTransportKey(TEncEncryptedData* pEncData) {
    static const char* const func = "tencEncryptedData_initTransportKey";
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    // The system's random source is added to OpenSSL's generator; without
    // it, the generator's own seeding serves. A generator that fails gives
    // no key at all.
    if (RAND_load_file("/dev/urandom", 1024) <= 0) tsrkDebug(1, func, "Could not read /dev/urandom");
    unsigned char salt[8], material[128], iv[TENC_IV_LEN], key[EVP_MAX_KEY_LENGTH];
    // On every return, this guard wipes the salt, the random material and the derived key from the
    // stack.
    struct Wipe {
        unsigned char *a, *b, *c;
        ~Wipe() {
            OPENSSL_cleanse(a, 8);
            OPENSSL_cleanse(b, 128);
            OPENSSL_cleanse(c, EVP_MAX_KEY_LENGTH);
        }
    } wipe{salt, material, key};
    TSRK_RETURN_IF_NOT(RAND_bytes(salt, sizeof(salt)) == 1 && RAND_bytes(material, sizeof(material)) == 1 &&
                           RAND_bytes(iv, sizeof(iv)) == 1,
                       ERR_TRANSPORT_KEY_NOT_READY);
    // With MD5 and one iteration, EVP_BytesToKey derives the key from random salt and random
    // material. The IV comes from RAND_bytes instead, since no IV is asked of it. The returned key
    // length must match TENC_TRANSPORT_KEY_LEN.
    TSRK_RETURN_IF_NOT(EVP_BytesToKey(EVP_aes_128_cbc(), EVP_md5(), salt, material, sizeof(material), 1, key,
                                      nullptr) == TENC_TRANSPORT_KEY_LEN,
                       ERR_TRANSPORT_KEY_NOT_READY);
    // Any previous key is wiped before the new one is copied over it.
    if (pEncData->mbufTransportKey.pMem)
        OPENSSL_cleanse(pEncData->mbufTransportKey.pMem, static_cast<size_t>(pEncData->mbufTransportKey.nLen));
    TSRK_RETURN_IF_ERR(tsrkMemAssignData(&pEncData->mbufTransportKey, key, TENC_TRANSPORT_KEY_LEN));
    std::memcpy(pEncData->initVector, iv, sizeof(iv));
    // The key and the IV are both in place before the status says so, so a failure above leaves
    // the old status.
    pEncData->nKeyStatus = TENC_KEY_STATUS_INITIALIZED;
    tsrkDebug(3, func, "New transport key and IV");
    return ERR_OK;
}

// ---------------------------------------------------------------- the cipher step

int encryptDecrypt(TessarkMemBuf* pInData, TessarkMemBuf* pOutData, const TessarkMemBuf* pKey, int operation,
                   unsigned char* iv) {
    TSRK_RETURN_IF_NULL_PARAM(pInData);
    TSRK_RETURN_IF_NULL_PARAM(pOutData);
    TSRK_RETURN_IF_NULL_PARAM(pKey);
    TSRK_RETURN_IF_NULL_PARAM(iv);
    // A nonzero `operation` encrypts, using `iv` as input. Zero decrypts, and the IV read from the
    // data is written back to `iv`.
    if (operation) return encipher(pInData, pOutData, pKey, iv);
    TSRK_RETURN_IF_ERR(decipher(pInData, pOutData, pKey, iv));
    // With no recorded size here, the fill is stripped by its form.
    cutTo(*pOutData, enc::withoutFill(static_cast<const unsigned char*>(pOutData->pMem), pOutData->nLen));
    return ERR_OK;
}

// ---------------------------------------------------------------- documents

int tencEncryptedData_encryptData(TEncEncryptedData* pEncData, int nCompressOption) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    // Compression records the original size itself and moves the status to compressed. With
    // TENC_COMPRESS_SMALLER it may leave the data as it was.
    if (nCompressOption == TENC_COMPRESS_ALWAYS || nCompressOption == TENC_COMPRESS_SMALLER)
        TSRK_RETURN_IF_ERR(tencEncryptedData_compressData(pEncData, nCompressOption));
    TSRK_RETURN_IF_NOT(pEncData->nDataStatus == TENC_DATA_STATUS_UNENCRYPTED_AND_NOT_COMPRESSED ||
                           pEncData->nDataStatus == TENC_DATA_STATUS_UNENCRYPTED_AND_COMPRESSED,
                       ERR_ENC_DATA_STATUS);
    // Decryption cuts the plain text to the recorded length: the fill is
    // never confused with the payload's own last bytes.
    if (pEncData->nDataStatus == TENC_DATA_STATUS_UNENCRYPTED_AND_NOT_COMPRESSED)
        TSRK_RETURN_IF_ERR(setDecimal(pEncData, ENCPROP_ORIG_SIZE, pEncData->mbufEncryptedData.nLen));
    // The transport key is created here only when none is present yet. An existing key and IV are
    // reused.
    if (pEncData->nKeyStatus == TENC_KEY_STATUS_NOT_INITIALIZED)
        TSRK_RETURN_IF_ERR(tencEncryptedData_initTransportKey(pEncData));
    MemBuf out;
    TSRK_RETURN_IF_ERR(
        encipher(&pEncData->mbufEncryptedData, out.get(), &pEncData->mbufTransportKey, pEncData->initVector));
    // The plain payload is wiped before its buffer is replaced by the cipher text.
    OPENSSL_cleanse(pEncData->mbufEncryptedData.pMem, static_cast<size_t>(pEncData->mbufEncryptedData.nLen));
    replaceBuf(pEncData->mbufEncryptedData, take(out));
    pEncData->nDataStatus = pEncData->nDataStatus == TENC_DATA_STATUS_UNENCRYPTED_AND_COMPRESSED
                                ? TENC_DATA_STATUS_ENCRYPTED_AND_COMPRESSED
                                : TENC_DATA_STATUS_ENCRYPTED_AND_NOT_COMPRESSED;
    return ERR_OK;
}

int tencEncryptedData_decryptData(TEncEncryptedData* pEncData) {
    static const char* const func = "tencEncryptedData_decryptData";
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    const bool compressed = pEncData->nDataStatus == TENC_DATA_STATUS_ENCRYPTED_AND_COMPRESSED;
    TSRK_RETURN_IF_NOT(compressed || pEncData->nDataStatus == TENC_DATA_STATUS_ENCRYPTED_AND_NOT_COMPRESSED,
                       ERR_ENC_DATA_STATUS);
    // The key must have been set, either by tencEncryptedData_initTransportKey or by
    // decryptWithTransportKey.
    TSRK_RETURN_IF_NOT(pEncData->nKeyStatus == TENC_KEY_STATUS_INITIALIZED, ERR_TRANSPORT_KEY_NOT_READY);
    const long orig = enc::originalSize(pEncData);
    MemBuf plain;
    // This matches the empty cipher value that tencEncryptFile writes for an empty input file.
    // decipher would reject it as shorter than IV plus one block.
    if (!compressed && pEncData->mbufEncryptedData.nLen == 0 && orig == 0) {
        // An empty file is encrypted into an empty cipher value.
        TSRK_RETURN_IF_ERR(tsrkMemSetLength(plain.get(), 0));
    } else {
        TSRK_RETURN_IF_ERR(
            decipher(&pEncData->mbufEncryptedData, plain.get(), &pEncData->mbufTransportKey, pEncData->initVector));
    }
    if (!compressed) {
        auto* p = static_cast<const unsigned char*>(plain->pMem);
        // A recorded size is used only when it lies between 0 and the deciphered length. Otherwise
        // the fill is guessed by withoutFill.
        if (orig >= 0 && orig <= plain->nLen) {
            tsrkDebug(4, func, "Deciphered %ld bytes, original size %ld", plain->nLen, orig);
            // What follows the recorded size is the writer's fill: anything
            // else is the mark of a wrong transport key or a damaged text.
            const long tailLen = std::min<long>(plain->nLen, 2 * kBlock);
            TSRK_RETURN_IF_NOT(enc::fillFits(p + plain->nLen - tailLen, tailLen, plain->nLen, orig), ERR_DECRYPT_DATA);
            cutTo(*plain.get(), orig);
        } else {
            tsrkDebug(4, func, "Deciphered %ld bytes, no usable original size", plain->nLen);
            cutTo(*plain.get(), enc::withoutFill(p, plain->nLen));
        }
    }
    // A compressed payload keeps its fill: zlib finds the end of its own
    // stream, and a check by form could cut the stream's last bytes.
    replaceBuf(pEncData->mbufEncryptedData, take(plain));
    pEncData->nDataStatus = compressed ? TENC_DATA_STATUS_UNENCRYPTED_AND_COMPRESSED
                                       : TENC_DATA_STATUS_UNENCRYPTED_AND_NOT_COMPRESSED;
    // The status is already compressed-and-unencrypted, as decompression requires, and
    // decompression then restores the size and MIME type.
    if (compressed) return tencEncryptedData_decompressData(pEncData);
    return ERR_OK;
}

namespace {

bool isEncrypted(const TEncEncryptedData* pEncData) {
    return pEncData->nDataStatus == TENC_DATA_STATUS_ENCRYPTED_AND_NOT_COMPRESSED ||
           pEncData->nDataStatus == TENC_DATA_STATUS_ENCRYPTED_AND_COMPRESSED;
}

// Takes the clear transport key (exactly 16 bytes) and decrypts the payload
// with it, however the key was obtained.
int decryptWithTransportKey(TEncEncryptedData* pEncData, const unsigned char* tKey, int keyLen) {
    // A key of any other length is refused before the stored key is touched.
    TSRK_RETURN_IF_NOT(keyLen == TENC_TRANSPORT_KEY_LEN, ERR_DECRYPT_DATA);
    if (pEncData->mbufTransportKey.pMem)
        OPENSSL_cleanse(pEncData->mbufTransportKey.pMem, static_cast<size_t>(pEncData->mbufTransportKey.nLen));
    TSRK_RETURN_IF_ERR(tsrkMemAssignData(&pEncData->mbufTransportKey, tKey, keyLen));
    pEncData->nKeyStatus = TENC_KEY_STATUS_INITIALIZED;
    return tencEncryptedData_decryptData(pEncData);
}

}  // namespace

int tencEncryptedData_decrypt(TEncEncryptedData* pEncData, TEncEncryptedKey* pEncKey, const char* pin) {
    static const char* const func = "tencEncryptedData_decrypt";
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_NULL_PARAM(pEncKey);
    TSRK_RETURN_IF_NULL_PARAM(pin);
    TSRK_RETURN_IF_NOT(isEncrypted(pEncData), ERR_ENC_DATA_STATUS);
    // The key status is reset first, so if the card step fails, no earlier key stays marked as
    // usable.
    pEncData->nKeyStatus = TENC_KEY_STATUS_NOT_INITIALIZED;
    const int slot = enc::cardSlot();
    const TessarkMemBuf& wrapped = pEncKey->mbufTransportKey;
    // The wrapped key's length must fit in the int that the card call takes.
    TSRK_RETURN_IF_NOT(wrapped.pMem && wrapped.nLen > 0 && wrapped.nLen <= INT_MAX, ERR_DECRYPT_DATA);
    // The card's output is never longer than its input.
    MemBuf key;
    TSRK_RETURN_IF_ERR(tsrkMemSetLength(key.get(), wrapped.nLen));
    // On every return, the unwrapped key is wiped from the buffer.
    struct Wipe {
        TessarkMemBuf* b;
        ~Wipe() {
            if (b->pMem) OPENSSL_cleanse(b->pMem, static_cast<size_t>(b->nLen));
        }
    } wipe{key.get()};
    // `keyLen` goes in as the buffer size and comes back as the length the card wrote.
    int keyLen = static_cast<int>(wrapped.nLen);
    TSRK_RETURN_IF_ERR(decryptWithNatID(slot, pin, static_cast<const unsigned char*>(wrapped.pMem),
                                        static_cast<int>(wrapped.nLen), static_cast<unsigned char*>(key->pMem),
                                        &keyLen));
    tsrkDebug(3, func, "The card in slot %d gave a transport key of %d bytes", slot, keyLen);
    // decryptWithTransportKey checks that the card gave exactly a transport-key length.
    return decryptWithTransportKey(pEncData, static_cast<const unsigned char*>(key->pMem), keyLen);
}

// This path is the same as tencEncryptedData_decrypt, but the caller supplies the clear transport
// key instead of a card.
int tencEncryptedData_decrypt_withKey(TEncEncryptedData* pEncData, const unsigned char* tKey, int keyLen) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_NULL_PARAM(tKey);
    TSRK_RETURN_IF_NOT(isEncrypted(pEncData), ERR_ENC_DATA_STATUS);
    return decryptWithTransportKey(pEncData, tKey, keyLen);
}

// ---------------------------------------------------------------- compression

int tencEncryptedData_compressData(TEncEncryptedData* pEncData, int nCompressOption) {
    static const char* const func = "tencEncryptedData_compressData";
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_NOT(nCompressOption == TENC_COMPRESS_ALWAYS || nCompressOption == TENC_COMPRESS_SMALLER,
                       ERR_COMPRESS);
    TSRK_RETURN_IF_NOT(pEncData->nDataStatus == TENC_DATA_STATUS_UNENCRYPTED_AND_NOT_COMPRESSED, ERR_ENC_DATA_STATUS);
    TessarkMemBuf& data = pEncData->mbufEncryptedData;
    const uLong inLen = static_cast<uLong>(data.nLen);
    uLongf outLen = compressBound(inLen);
    // The first test catches a compressBound that wrapped around. The second keeps the size within
    // the long that the buffer length uses.
    TSRK_RETURN_IF_NOT(outLen >= inLen && outLen < static_cast<uLong>(LONG_MAX), ERR_COMPRESS);
    MemBuf out;
    TSRK_RETURN_IF_ERR(tsrkMemSetLength(out.get(), static_cast<long>(outLen)));
    static const Bytef kEmpty[1] = {0};
    // An empty payload may have no memory. A one-byte static array gives zlib a valid pointer for
    // zero input bytes.
    const Bytef* src = data.pMem ? static_cast<const Bytef*>(data.pMem) : kEmpty;
    TSRK_RETURN_IF_NOT(compress2(static_cast<Bytef*>(out->pMem), &outLen, src, inLen, Z_DEFAULT_COMPRESSION) == Z_OK,
                       ERR_COMPRESS);
    tsrkDebug(4, func, "Compressed %lu bytes into %lu", static_cast<unsigned long>(inLen),
              static_cast<unsigned long>(outLen));
    // When compression does not shrink the data, nothing is changed and the call still succeeds.
    // The status stays not compressed, so tencEncryptedData_encryptData then records the size
    // itself.
    if (nCompressOption == TENC_COMPRESS_SMALLER && outLen >= inLen) return ERR_OK;
    // The original size and MIME type are recorded before the MIME type becomes
    // TENC_MIME_TYPE_ZIP, so decompression can restore both.
    TSRK_RETURN_IF_ERR(setDecimal(pEncData, ENCPROP_ORIG_SIZE, data.nLen));
    if (pEncData->szMimeType) TSRK_RETURN_IF_ERR(enc::setProperty(pEncData, ENCPROP_ORIG_MIME, pEncData->szMimeType));
    TSRK_RETURN_IF_ERR(tsrkMemAssignString(&pEncData->szMimeType, TENC_MIME_TYPE_ZIP));
    out->nLen = static_cast<long>(outLen);
    static_cast<char*>(out->pMem)[outLen] = 0;
    // The uncompressed plain text is wiped before its buffer is dropped.
    if (data.pMem) OPENSSL_cleanse(data.pMem, static_cast<size_t>(data.nLen));
    replaceBuf(data, take(out));
    pEncData->nDataStatus = TENC_DATA_STATUS_UNENCRYPTED_AND_COMPRESSED;
    return ERR_OK;
}

int tencEncryptedData_decompressData(TEncEncryptedData* pEncData) {
    static const char* const func = "tencEncryptedData_decompressData";
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_NOT(pEncData->nDataStatus == TENC_DATA_STATUS_UNENCRYPTED_AND_COMPRESSED, ERR_ENC_DATA_STATUS);
    TessarkMemBuf& data = pEncData->mbufEncryptedData;
    const long orig = enc::originalSize(pEncData);
    // A compressed payload needs a recorded original size, because the output buffer is sized from
    // it.
    TSRK_RETURN_IF_NOT(orig >= 0, ERR_DECOMPRESS);
    // A recorded size that the compressed bytes cannot hold is a forgery:
    // nothing is allocated for it.
    const long cap = data.nLen > (LONG_MAX - kInflateSlack) / kMaxInflateRatio
                         ? LONG_MAX
                         : data.nLen * kMaxInflateRatio + kInflateSlack;
    TSRK_RETURN_IF_NOT(orig <= cap && data.pMem && data.nLen > 0, ERR_DECOMPRESS);
    MemBuf out;
    TSRK_RETURN_IF_ERR(tsrkMemSetLength(out.get(), orig));
    uLongf outLen = static_cast<uLongf>(orig);
    const int zrc = uncompress(static_cast<Bytef*>(out->pMem), &outLen, static_cast<const Bytef*>(data.pMem),
                               static_cast<uLong>(data.nLen));
    tsrkDebug(4, func, "Decompressed %ld bytes into %lu (zlib %d), original size %ld", data.nLen,
              static_cast<unsigned long>(outLen), zrc, orig);
    // zlib must fill the buffer exactly. A stream shorter or longer than the recorded size is
    // refused.
    TSRK_RETURN_IF_NOT(zrc == Z_OK && outLen == static_cast<uLongf>(orig), ERR_DECOMPRESS);
    replaceBuf(data, take(out));
    pEncData->nDataStatus = TENC_DATA_STATUS_UNENCRYPTED_AND_NOT_COMPRESSED;
    // The ZIP MIME type is dropped, and the original one comes back only if it was recorded and is
    // not empty.
    std::free(pEncData->szMimeType);
    pEncData->szMimeType = nullptr;
    const TEncEncryptionProperty* mime = tencEncryptedData_FindEncryptionPropertyByName(pEncData, ENCPROP_ORIG_MIME);
    if (mime && mime->szContent && mime->szContent[0])
        TSRK_RETURN_IF_ERR(tsrkMemAssignString(&pEncData->szMimeType, mime->szContent));
    return ERR_OK;
}

// ---------------------------------------------------------------- streaming file encryption

int tencEncryptFile(TEncEncryptedData* pEncData, const char* szInputFileName, const char* szOutputFileName,
                    const char* szMimeType) {
    static const char* const func = "tencEncryptFile";
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_NULL_PARAM(szInputFileName);
    TSRK_RETURN_IF_NULL_PARAM(szOutputFileName);
    // Only a fresh document can take a file, because its header and properties are built from this
    // call.
    TSRK_RETURN_IF_NOT(pEncData->nDataStatus == TENC_DATA_STATUS_UNINITIALIZED, ERR_ENC_DATA_STATUS);
    // Both the key status and the key bytes are checked, because the cipher below reads the
    // transport key directly.
    TSRK_RETURN_IF_NOT(pEncData->nKeyStatus == TENC_KEY_STATUS_INITIALIZED, ERR_TRANSPORT_KEY_NOT_READY);
    TSRK_RETURN_IF_NOT(hasKey(&pEncData->mbufTransportKey), ERR_TRANSPORT_KEY_NOT_READY);
    std::string inName;
    TSRK_RETURN_IF_ERR(convertFileName(szInputFileName, inName));
    FilePtr in = openFile(szInputFileName, "rb");
    TSRK_RETURN_IF_NOT(in, ERR_FILE_READ);
    enc::AtomicOutput out;
    // Everything is written to an output that becomes the named file only through commit at the
    // end. Any earlier return skips the commit.
    TSRK_RETURN_IF_ERR(out.open(szOutputFileName, inName.c_str()));
    FILE* f = out.file();
    tsrkDebug(3, func, "Encrypting %s into %s", szInputFileName, szOutputFileName);

    {
        MemBuf header;
        // The header goes out before the payload, and the properties set after streaming go into
        // the trailer.
        TSRK_RETURN_IF_ERR(tencGenEncryptedData_header_toXML(pEncData, header.get()));
        TSRK_RETURN_IF_NOT(writeAll(f, header->pMem, static_cast<size_t>(header->nLen)), ERR_FILE_WRITE);
    }

    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    EvpEncodeCtxPtr b64(EVP_ENCODE_CTX_new());
    TSRK_RETURN_IF_BAD_ALLOC(ctx);
    TSRK_RETURN_IF_BAD_ALLOC(b64);
    TSRK_RETURN_IF_NOT(EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                         static_cast<const unsigned char*>(pEncData->mbufTransportKey.pMem),
                                         pEncData->initVector, 1) == 1,
                       ERR_DECRYPT_DATA);
    // One Base64 context spans every run. It keeps partial lines between calls, and
    // EVP_EncodeFinal after the loop flushes them.
    EVP_EncodeInit(b64.get());

    // The input is read in runs of whole 4096-byte blocks. A full block gets
    // no fill; the last, short block gets the fill, and then the PKCS#7
    // block unless the filled block is 4096 bytes long. An input whose
    // length is a multiple of 4096 ends without either.
    constexpr size_t kRun = 16 * TENC_FILE_BLOCK;
    // The plain buffer leaves room for up to 16 bytes of fill. The cipher buffer adds room for the
    // IV and the PKCS#7 block. The text buffer holds 65 characters per 48-byte line, plus spare
    // lines for bytes the encoder held back.
    std::vector<unsigned char> plain(kRun + kBlock), cipher(kRun + 3 * kBlock),
        text((kRun + 4 * kBlock) / 48 * 65 + 2 * 66);
    // On every return, the plain text read from the file is wiped.
    struct Wipe {
        std::vector<unsigned char>& v;
        ~Wipe() { OPENSSL_cleanse(v.data(), v.size()); }
    } wipe{plain};
    long total = 0;
    bool first = true;
    for (;;) {
        bool failed = false;
        size_t n = readFull(in.get(), plain.data(), kRun, failed);
        TSRK_RETURN_IF_NOT(!failed, ERR_FILE_READ);
        // An empty file, or a length that is an exact multiple of kRun, ends here on a read of 0
        // bytes. An empty file writes no IV and no cipher text.
        if (n == 0) break;
        TSRK_RETURN_IF_NOT(total <= LONG_MAX - static_cast<long>(n), ERR_FILE_READ);
        total += static_cast<long>(n);
        // A full run is never the last one. A file of exactly kRun bytes ends on the next, empty
        // read, without fill.
        const bool last = n < kRun;
        int cipherLen = 0;
        // The IV is written once, in front of the first run's cipher text.
        if (first) {
            std::memcpy(cipher.data(), pEncData->initVector, TENC_IV_LEN);
            cipherLen = TENC_IV_LEN;
            first = false;
        }
        size_t plainLen = n;
        bool final = false;
        if (last) {
            const size_t tail = n % TENC_FILE_BLOCK;
            if (tail) {
                // Example: tail 20 gives d = 12, so the filled block is 32 bytes. 32 is not
                // TENC_FILE_BLOCK, so the PKCS#7 block follows.
                const int d = kBlock - static_cast<int>(tail % kBlock);
                std::memset(plain.data() + n, 0, static_cast<size_t>(d));
                plain[n + static_cast<size_t>(d) - 1] = static_cast<unsigned char>(d);
                plainLen += static_cast<size_t>(d);
                final = tail + static_cast<size_t>(d) != TENC_FILE_BLOCK;
                tsrkDebug(4, func, "Last block of %zu bytes, fill %d, padding block: %s", tail, d, final ? "yes" : "no");
            }
        }
        int outl = 0;
        // Every run given to the cipher is block-aligned, because full runs are whole file blocks
        // and the last one is filled. Encryption therefore emits all of it, and stopping without
        // Final loses nothing.
        TSRK_RETURN_IF_NOT(EVP_CipherUpdate(ctx.get(), cipher.data() + cipherLen, &outl, plain.data(),
                                            static_cast<int>(plainLen)) == 1,
                           ERR_DECRYPT_DATA);
        cipherLen += outl;
        if (final) {
            TSRK_RETURN_IF_NOT(EVP_CipherFinal_ex(ctx.get(), cipher.data() + cipherLen, &outl) == 1,
                               ERR_DECRYPT_DATA);
            cipherLen += outl;
        }
        int textLen = 0;
        TSRK_RETURN_IF_NOT(EVP_EncodeUpdate(b64.get(), text.data(), &textLen, cipher.data(), cipherLen) == 1,
                           ERR_DECRYPT_DATA);
        TSRK_RETURN_IF_NOT(writeAll(f, text.data(), static_cast<size_t>(textLen)), ERR_FILE_WRITE);
        if (last) break;
    }
    int textLen = 0;
    EVP_EncodeFinal(b64.get(), text.data(), &textLen);
    TSRK_RETURN_IF_NOT(writeAll(f, text.data(), static_cast<size_t>(textLen)), ERR_FILE_WRITE);
    tsrkDebug(3, func, "Encrypted %ld bytes", total);

    // The size is known only after the last read, so these properties are set now, before the
    // trailer is generated.
    if (szMimeType) TSRK_RETURN_IF_ERR(enc::setProperty(pEncData, ENCPROP_ORIG_MIME, szMimeType));
    TSRK_RETURN_IF_ERR(setDecimal(pEncData, ENCPROP_ORIG_SIZE, total));
    // Only the file's own name: not where it lay on the sender's disk.
    TSRK_RETURN_IF_ERR(enc::setProperty(pEncData, ENCPROP_FILENAME, getSimpleFileName(szInputFileName)));
    {
        MemBuf trailer;
        TSRK_RETURN_IF_ERR(tencGenEncryptedData_trailer_toXML(pEncData, trailer.get()));
        TSRK_RETURN_IF_NOT(writeAll(f, trailer->pMem, static_cast<size_t>(trailer->nLen)), ERR_FILE_WRITE);
    }
    // The output file appears only after the header, payload and trailer have all been written.
    return out.commit();
}
