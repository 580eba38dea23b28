// Fuzz target: in-memory encryption and decryption of documents.
// Oracle: any payload, encrypted with any compression option, decrypts to
// exactly itself; a hostile cipher text with a hostile recorded size never
// makes decryption read or write out of bounds, succeed with more bytes than
// it deciphered, or allocate beyond what the compressed bytes can hold.
#include <tessark/tessark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEncEncryptedData* newDoc() {
    TEncEncryptedData* d = nullptr;
    if (tencEncryptedData_new(&d, TENC_XMLNS_XMLENC, TENC_ENC_METHOD_AES128, "ED0", nullptr, "text/plain") != ERR_OK)
        std::abort();
    tencMetaInfo_deleteVersionInfo(d);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int mode = data[0];
    const char* body = reinterpret_cast<const char*>(data + 1);
    const long len = static_cast<long>(size - 1);

    // Round trip.
    {
        TEncEncryptedData* d = newDoc();
        tsrkMemAssignData(&d->mbufTransportKey, kKey, 16);
        std::memcpy(d->initVector, data + (size > 16 ? size - 16 : 0), size >= 16 ? 16 : 0);
        d->nKeyStatus = TENC_KEY_STATUS_INITIALIZED;
        if (tencEncryptedData_AppendData(d, len ? body : "", len) != ERR_OK ||
            tencEncryptedData_encryptData(d, mode % 3) != ERR_OK ||
            tencEncryptedData_decrypt_withKey(d, kKey, 16) != ERR_OK || d->mbufEncryptedData.nLen != len ||
            (len && std::memcmp(d->mbufEncryptedData.pMem, body, static_cast<size_t>(len)) != 0))
            std::abort();
        tencEncryptedData_free(d);
    }

    // Hostile input: the bytes as cipher text, a size taken from them.
    {
        TEncEncryptedData* d = newDoc();
        tsrkMemAssignData(&d->mbufEncryptedData, len ? body : "", len);
        d->nDataStatus = (mode & 4) ? TENC_DATA_STATUS_ENCRYPTED_AND_COMPRESSED
                                    : TENC_DATA_STATUS_ENCRYPTED_AND_NOT_COMPRESSED;
        if (mode & 8) {
            std::string n = std::to_string((static_cast<unsigned long>(mode) << 20) % 100000001UL);
            if (mode & 16) n = std::to_string(len);
            TEncEncryptionProperty* p = nullptr;
            tencEncryptionProperty_new(d, &p, nullptr, nullptr, ENCPROP_ORIG_SIZE, n.c_str());
        }
        const int rc = tencEncryptedData_decrypt_withKey(d, kKey, 16);
        if (rc == ERR_OK && !(mode & 4) && d->mbufEncryptedData.nLen > len) std::abort();
        tencEncryptedData_free(d);
    }
    clearErrors();
    return 0;
}
