// The signed document model: containers, data files and digest values.
#include <tessark/TessarkObj.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>

#include "internal/FileName.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "internal/Sha1.h"
#include "model/ObjModel.h"

using namespace tessark;

// Replaces *dest with a fresh heap copy of value and frees the old string first. A valLen of -1
// means a C string: n is strlen plus one, so the terminator is copied as well. For example, "abc"
// gives n 4 and a 5-byte block. Any other negative length gives n 0, which leaves a one-byte empty
// string. A non-negative length copies exactly that many bytes, zeros included. Returns ERR_OK, or
// the macro's error.
int setString(char** dest, const char* value, int valLen) {
    TSRK_RETURN_IF_NULL_PARAM(dest);
    TSRK_RETURN_IF_NULL_PARAM(value);
    // The old value is released before the new block is allocated. If malloc fails, *dest is left
    // null rather than pointing at freed memory.
    std::free(*dest);
    *dest = nullptr;
    // Worked case: value "abcdef" with valLen 3 copies "abc" and then writes a zero at index 3. A
    // valLen of -5 copies nothing.
    size_t n = valLen == -1 ? std::strlen(value) + 1 : static_cast<size_t>(valLen < 0 ? 0 : valLen);
    // One spare byte keeps binary copies terminated for careless readers.
    *dest = static_cast<char*>(std::malloc(n + 1));
    TSRK_RETURN_IF_BAD_ALLOC(*dest);
    std::memcpy(*dest, value, n);
    (*dest)[n] = 0;
    return ERR_OK;
}

// ---------------------------------------------------------------- containers

int SignedDoc_new(SignedDoc** pSignedDoc, const char* format, const char* version) {
    // Creates an empty container, but only for the accepted format/version pairs: ZT-XML 1.0, or
    // TESSARK-XML 1.1, 1.2 or 1.3. Any other pair returns error 90 before anything is allocated.
    // The struct is zero-filled, so counts start at 0 and arrays start null, which DataFile_new
    // checks.
    TSRK_RETURN_IF_NULL_PARAM(pSignedDoc);
    TSRK_RETURN_IF_NULL_PARAM(format);
    TSRK_RETURN_IF_NULL_PARAM(version);
    bool ok = (!std::strcmp(format, "ZT-XML") && !std::strcmp(version, "1.0")) ||
              (!std::strcmp(format, "TESSARK-XML") &&
               (!std::strcmp(version, "1.1") || !std::strcmp(version, "1.2") || !std::strcmp(version, "1.3")));
    if (!ok) TSRK_RETURN_ERROR(90, "");
    SignedDoc* pSigDoc = static_cast<SignedDoc*>(std::calloc(1, sizeof(SignedDoc)));
    TSRK_RETURN_IF_BAD_ALLOC(pSigDoc);
    // The version is copied only if the format copy succeeded. On either failure SignedDoc_free
    // releases the partial container, so *pSignedDoc is written only on success.
    int err = setString(&pSigDoc->szFormat, format, -1);
    if (!err) err = setString(&pSigDoc->szFormatVer, version, -1);
    if (err) {
        SignedDoc_free(pSigDoc);
        return err;
    }
    *pSignedDoc = pSigDoc;
    return ERR_OK;
}

// Releases a container and everything it owns: each non-null data file and signature through its
// own free function, both pointer arrays, and the two format strings. A null argument is recorded
// as ERR_NULL_POINTER and nothing is freed. Every DataFile pointer previously obtained from the
// container is invalid afterwards.
void SignedDoc_free(SignedDoc* pSigDoc) {
    if (!TSRK_CHECK(pSigDoc, ERR_NULL_POINTER)) return;
    // Each loop checks the array pointer as well as the count, so a container with a positive
    // count but no array is still released without a dereference.
    for (int i = 0; pSigDoc->pDataFiles && i < pSigDoc->nDataFiles; ++i)
        if (pSigDoc->pDataFiles[i]) DataFile_free(pSigDoc->pDataFiles[i]);
    std::free(pSigDoc->pDataFiles);
    for (int i = 0; pSigDoc->pSignatures && i < pSigDoc->nSignatures; ++i)
        if (pSigDoc->pSignatures[i]) SignatureInfo_free(pSigDoc->pSignatures[i]);
    std::free(pSigDoc->pSignatures);
    std::free(pSigDoc->szFormat);
    std::free(pSigDoc->szFormatVer);
    std::free(pSigDoc);
}

// Returns 0 both for an empty container and for a null one, where ERR_NULL_POINTER is also
// recorded.
int getCountOfDataFiles(const SignedDoc* pSigDoc) {
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc, ERR_NULL_POINTER, 0);
    return pSigDoc->nDataFiles;
}

// Returns one more than the largest idNumber among existing ids, or 0 when there are none. For
// example, ids D0, D3 and D1 give 4, so an auto-named file becomes D4 even though D2 is unused. A
// null entry, a null id or an id shorter than two characters stops the scan; the error is recorded
// and 0 is returned.
int getNextDataFileId(const SignedDoc* pSigDoc) {
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc, ERR_NULL_POINTER, 0);
    int next = 0;
    for (int i = 0; i < pSigDoc->nDataFiles; ++i) {
        const DataFile* pDataFile = pSigDoc->pDataFiles ? pSigDoc->pDataFiles[i] : nullptr;
        TSRK_RETURN_VALUE_IF_NOT(pDataFile, ERR_NULL_POINTER, 0);
        TSRK_RETURN_VALUE_IF_NOT(pDataFile->szId, ERR_NULL_POINTER, 0);
        // At least two characters are required, enough for a one-character prefix and a digit, as
        // in D0.
        TSRK_RETURN_VALUE_IF_NOT(strlen(pDataFile->szId) > 1, ERR_EMPTY_STRING, 0);
        int n = idNumber(pDataFile->szId);
        if (n + 1 > next) next = n + 1;
    }
    return next;
}

// Returns a borrowed pointer; the container still owns and frees the file. An index outside
// 0..nDataFiles-1, or a missing array, records ERR_BAD_DATAFILE_INDEX and returns null. A null
// slot records ERR_NULL_POINTER.
DataFile* getDataFile(const SignedDoc* pSigDoc, int nIdx) {
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc, ERR_NULL_POINTER, nullptr);
    if (nIdx < 0 || nIdx >= pSigDoc->nDataFiles || !pSigDoc->pDataFiles) {
        TSRK_RECORD(ERR_BAD_DATAFILE_INDEX, "nIdx < pSigDoc->nDataFiles");
        return nullptr;
    }
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc->pDataFiles[nIdx], ERR_NULL_POINTER, nullptr);
    return pSigDoc->pDataFiles[nIdx];
}

// DataFile_new appends at the end, so this returns the most recently added file. With no files,
// the error is recorded here and null is returned rather than passing -1 on to getDataFile.
DataFile* tsrkGetLastDataFile(const SignedDoc* pSigDoc) {
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc, ERR_NULL_POINTER, nullptr);
    int nIdx = pSigDoc->nDataFiles - 1;
    if (nIdx < 0) {
        TSRK_RECORD(ERR_BAD_DATAFILE_INDEX, "nIdx >= 0");
        return nullptr;
    }
    return getDataFile(pSigDoc, nIdx);
}

// Exact, case-sensitive match on szId, and the first match wins if ids repeat. A null slot or null
// id stops the search with null, even if a later entry would have matched.
DataFile* getDataFileWithId(const SignedDoc* pSigDoc, const char* id) {
    TSRK_RETURN_VALUE_IF_NOT(id, ERR_NULL_POINTER, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc, ERR_NULL_POINTER, nullptr);
    tsrkDebug(4, "getDataFileWithId", "id: '%s', files: %d", id, pSigDoc->nDataFiles);
    for (int i = 0; pSigDoc->pDataFiles && i < pSigDoc->nDataFiles; ++i) {
        TSRK_RETURN_VALUE_IF_NOT(pSigDoc->pDataFiles[i], ERR_NULL_POINTER, nullptr);
        TSRK_RETURN_VALUE_IF_NOT(pSigDoc->pDataFiles[i]->szId, ERR_NULL_POINTER, nullptr);
        if (!std::strcmp(pSigDoc->pDataFiles[i]->szId, id)) return pSigDoc->pDataFiles[i];
    }
    return nullptr;
}

// ---------------------------------------------------------------- data files

namespace {

// True when the first line of the file starts an XML document.
bool firstLineIsXmlDeclaration(const char* fileName) {
    // A null or empty name, or a file that cannot be opened, counts as not XML, so DataFile_new
    // records nothing for it.
    if (!fileName || !fileName[0]) return false;
    FilePtr f = openFile(fileName, "r");
    if (!f) return false;
    // Only the first line is inspected, and at most 299 characters of it. The zero-fill keeps the
    // buffer terminated.
    char line[300] = {0};
    // An empty or unreadable file makes fgets fail and counts as not XML.
    if (!std::fgets(line, sizeof line, f.get())) return false;
    // The marker may appear anywhere in the line, so a declaration preceded by spaces also
    // matches.
    return std::strstr(line, "<?xml") != nullptr;
}

// Fills the fields of a new data file; returns the first error.
int fillDataFile(DataFile* pDataFile, const char* id, int nextId, const char* filename, const char* contentType,
                 const char* mime, long size, const unsigned char* digest, int digLen, const char* digType,
                 const char* szCharset) {
    // Each step runs only while err is still ERR_OK. The first failure is returned and later
    // fields stay null; the caller then frees the half-filled struct.
    int err = ERR_OK;
    if (id) {
        err = setString(&pDataFile->szId, id, -1);
    } else {
        char buf[30];
        std::snprintf(buf, sizeof buf, "D%d", nextId);
        err = setString(&pDataFile->szId, buf, -1);
    }
    // The charset defaults to ISO-8859-1, so szCharset is always set when this returns ERR_OK.
    if (!err) err = setString(&pDataFile->szCharset, szCharset ? szCharset : "ISO-8859-1", -1);
    if (!err && filename) err = setString(&pDataFile->szFileName, filename, -1);
    if (!err && mime) err = setString(&pDataFile->szMimeType, mime, -1);
    if (!err && contentType) err = setString(&pDataFile->szContentType, contentType, -1);
    // nSize needs no allocation, so it is stored even after an earlier step has failed.
    pDataFile->nSize = size;
    // An empty digest type is treated like null and leaves szDigestType unset.
    if (!err && digType && digType[0]) err = setString(&pDataFile->szDigestType, digType, -1);
    // Digest bytes are copied only for a positive digLen. Zero or a negative length leaves
    // mbufDigest empty.
    if (!err && digest && digLen > 0) err = tsrkMemAssignData(&pDataFile->mbufDigest, digest, digLen);
    return err;
}

}  // namespace

int DataFile_new(DataFile** newDataFile, SignedDoc* pSigDoc, const char* id, const char* filename,
                 const char* contentType, const char* mime, long size, const unsigned char* digest, int digLen,
                 const char* digType, const char* szCharset) {
    // Builds a data file and appends it to the container, which owns it from then on. *newDataFile
    // receives a borrowed pointer. When id is null, the id is taken from getNextDataFileId before
    // the new entry exists. On any error before the append succeeds, the new struct is freed and
    // the container is left as it was.
    TSRK_RETURN_IF_NULL_PARAM(newDataFile);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    tsrkDebug(4, "DataFile_new", "SigDoc ver: %s, file: %s, contentType: %s, mimeType: %s",
              orNull(pSigDoc->szFormatVer), orNull(filename), orNull(contentType), orNull(mime));
    // If getNextDataFileId fails it returns 0, and the new file is then named D0.
    int nextId = id ? 0 : getNextDataFileId(pSigDoc);
    // A zero count with a non-null array means the container is inconsistent. The call is refused
    // with ERR_BAD_DATAFILE_COUNT before anything is allocated.
    if (pSigDoc->nDataFiles == 0) TSRK_RETURN_IF_NOT(!pSigDoc->pDataFiles, ERR_BAD_DATAFILE_COUNT);
    DataFile* pDataFile = static_cast<DataFile*>(std::calloc(1, sizeof(DataFile)));
    TSRK_RETURN_IF_BAD_ALLOC(pDataFile);
    int err = fillDataFile(pDataFile, id, nextId, filename, contentType, mime, size, digest, digLen, digType,
                           szCharset);
    if (err) {
        DataFile_free(pDataFile);
        return err;
    }
    // The array is grown through local copies of pointer and count. The container fields are
    // written back only after appendPtr reports success, so a failed growth leaves them untouched.
    DataFile** pDataFiles = pSigDoc->pDataFiles;
    int n = pSigDoc->nDataFiles;
    if (!appendPtr(pDataFiles, n, pDataFile)) {
        DataFile_free(pDataFile);
        // Clearing the local pointer sends TSRK_RETURN_IF_BAD_ALLOC down the same failure path it
        // takes for a failed malloc.
        pDataFiles = nullptr;
        TSRK_RETURN_IF_BAD_ALLOC(pDataFiles);
    }
    pSigDoc->pDataFiles = pDataFiles;
    pSigDoc->nDataFiles = n;
    // An embedded XML document must come without its XML declaration; the
    // data file is still added.
    if (filename && contentType && !std::strcmp(contentType, CONTENT_EMBEDDED) && firstLineIsXmlDeclaration(filename))
        TSRK_SET_ERROR(ERR_XML_DECLARATION);
    *newDataFile = pDataFile;
    // ERR_OK is returned even when ERR_XML_DECLARATION was set just above. A caller sees that
    // warning only through the recorded error state.
    return ERR_OK;
}

// Removes and frees the first data file whose id matches. Once the container holds any signature,
// the call is refused with error 83. A null or unknown id gives ERR_BAD_DATAFILE_INDEX. Pointers
// previously obtained to the removed file are invalid afterwards.
int DataFile_delete(SignedDoc* pSigDoc, const char* id) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    if (pSigDoc->nSignatures > 0) TSRK_RETURN_ERROR(83, "");
    int idx = -1;
    for (int i = 0; id && pSigDoc->pDataFiles && i < pSigDoc->nDataFiles; ++i) {
        if (pSigDoc->pDataFiles[i] && pSigDoc->pDataFiles[i]->szId && !std::strcmp(pSigDoc->pDataFiles[i]->szId, id)) {
            idx = i;
            break;
        }
    }
    if (idx < 0) TSRK_RETURN_ERROR(ERR_BAD_DATAFILE_INDEX, "");
    DataFile* pDataFile = pSigDoc->pDataFiles[idx];
    // The entry leaves the array before it is freed, so the container never holds the freed
    // pointer.
    removePtr(pSigDoc->pDataFiles, pSigDoc->nDataFiles, idx);
    DataFile_free(pDataFile);
    return ERR_OK;
}

// Frees every string and buffer the data file owns, including the cached content and the attribute
// pairs. It does not unlink the file from its container; DataFile_delete does both.
void DataFile_free(DataFile* pDataFile) {
    if (!TSRK_CHECK(pDataFile, ERR_NULL_POINTER)) return;
    std::free(pDataFile->szId);
    std::free(pDataFile->szFileName);
    std::free(pDataFile->szMimeType);
    std::free(pDataFile->szContentType);
    std::free(pDataFile->szDigestType);
    std::free(pDataFile->szCharset);
    tsrkMemBuf_free(&pDataFile->mbufDigest);
    tsrkMemBuf_free(&pDataFile->mbufWrongDigest);
    tsrkMemBuf_free(&pDataFile->mbufDetachedDigest);
    // n is read again from nAttributes before the second call. Both the name and value arrays are
    // therefore freed with the original attribute count, whatever freeStrings does with its count
    // argument.
    int n = pDataFile->nAttributes;
    freeStrings(pDataFile->pAttNames, n);
    n = pDataFile->nAttributes;
    freeStrings(pDataFile->pAttValues, n);
    tsrkMemBuf_free(&pDataFile->mbufContent);
    std::free(pDataFile);
}

// Returns the buffer embedded in the data file, not a copy. It lives as long as the data file, and
// writes to it change the stored digest.
TessarkMemBuf* tsrkDataFile_GetDigestValue(DataFile* pDataFile) {
    TSRK_RETURN_VALUE_IF_NOT(pDataFile, ERR_NULL_POINTER, nullptr);
    return &pDataFile->mbufDigest;
}

// Replaces the stored digest with len bytes from value; any length checks happen in
// tsrkMemAssignData.
int tsrkDataFile_SetDigestValue(DataFile* pDataFile, const unsigned char* value, long len) {
    TSRK_RETURN_IF_NULL_PARAM(pDataFile);
    TSRK_RETURN_IF_NULL_PARAM(value);
    return tsrkMemAssignData(&pDataFile->mbufDigest, value, len);
}

// The detached digest has its own buffer, separate from mbufDigest, so setting one never changes
// the other.
TessarkMemBuf* tsrkDataFile_GetDetachedDigestValue(DataFile* pDataFile) {
    TSRK_RETURN_VALUE_IF_NOT(pDataFile, ERR_NULL_POINTER, nullptr);
    return &pDataFile->mbufDetachedDigest;
}

int tsrkDataFile_SetDetachedDigestValue(DataFile* pDataFile, const unsigned char* value, long len) {
    TSRK_RETURN_IF_NULL_PARAM(pDataFile);
    TSRK_RETURN_IF_NULL_PARAM(value);
    return tsrkMemAssignData(&pDataFile->mbufDetachedDigest, value, len);
}

// Returns -1 for a null data file, which keeps it distinct from a file with zero attributes.
int getCountOfDataFileAttributes(const DataFile* pDataFile) {
    TSRK_RETURN_VALUE_IF_NOT(pDataFile, ERR_NULL_POINTER, -1);
    return pDataFile->nAttributes;
}

// Appends a name/value pair with no duplicate check. The same name can therefore occur more than
// once, and getDataFileAttribute reaches the pairs by index in insertion order.
int addDataFileAttribute(DataFile* pDataFile, const char* name, const char* value) {
    TSRK_RETURN_IF_NULL_PARAM(pDataFile);
    TSRK_RETURN_IF_NULL_PARAM(name);
    TSRK_RETURN_IF_NULL_PARAM(value);
    // With a zero count, non-null arrays mean the struct is inconsistent, and the call is refused
    // with ERR_BAD_ATTR_COUNT.
    if (pDataFile->nAttributes == 0) {
        TSRK_RETURN_IF_NOT(!pDataFile->pAttNames, ERR_BAD_ATTR_COUNT);
        TSRK_RETURN_IF_NOT(!pDataFile->pAttValues, ERR_BAD_ATTR_COUNT);
    }
    char* pName = nullptr;
    char* pValue = nullptr;
    // Both strings are copied before the arrays are touched, so a failure here leaves the data
    // file unchanged.
    int err = setString(&pName, name, -1);
    if (!err) err = setString(&pValue, value, -1);
    if (err) {
        std::free(pName);
        std::free(pValue);
        return err;
    }
    // Both arrays grow together or not at all.
    int n = pDataFile->nAttributes;
    // Both arrays are allocated fresh, one slot larger, instead of being resized in place, so the
    // old arrays survive if either allocation fails. With 2 attributes, both new arrays get 3
    // slots and the new pair goes to index 2.
    char** pp = static_cast<char**>(std::malloc(sizeof(char*) * static_cast<size_t>(n + 1)));
    char** pv = pp ? static_cast<char**>(std::malloc(sizeof(char*) * static_cast<size_t>(n + 1))) : nullptr;
    if (!pp || !pv) {
        std::free(pp);
        std::free(pv);
        std::free(pName);
        std::free(pValue);
        // By this point everything allocated in this call has been released. Clearing pp makes the
        // bad-alloc macro take its failure path.
        pp = nullptr;
        TSRK_RETURN_IF_BAD_ALLOC(pp);
    }
    if (n > 0) {
        std::memcpy(pp, pDataFile->pAttNames, sizeof(char*) * static_cast<size_t>(n));
        std::memcpy(pv, pDataFile->pAttValues, sizeof(char*) * static_cast<size_t>(n));
    }
    pp[n] = pName;
    pv[n] = pValue;
    // Only the old pointer arrays are freed. The strings they pointed to now belong to the new
    // arrays.
    std::free(pDataFile->pAttNames);
    std::free(pDataFile->pAttValues);
    pDataFile->pAttNames = pp;
    pDataFile->pAttValues = pv;
    pDataFile->nAttributes = n + 1;
    return ERR_OK;
}

// Returns borrowed pointers to the data file's own strings. The caller must not free them, and
// they become invalid when the data file is freed. The index is checked before the output
// pointers.
int getDataFileAttribute(const DataFile* pDataFile, int idx, char** name, char** value) {
    TSRK_RETURN_IF_NULL_PARAM(pDataFile);
    if (idx < 0 || idx >= pDataFile->nAttributes || !pDataFile->pAttNames || !pDataFile->pAttValues) {
        TSRK_RETURN_ERROR(ERR_BAD_ATTR_INDEX, "(idx < pDataFile->nAttributes)");
    }
    TSRK_RETURN_IF_NULL_PARAM(name);
    TSRK_RETURN_IF_NULL_PARAM(value);
    *name = pDataFile->pAttNames[idx];
    *value = pDataFile->pAttValues[idx];
    return ERR_OK;
}

// ---------------------------------------------------------------- content cache

void tsrkAppendDataFileData(DataFile* pDf, long maxLen, const void* data, long len) {
    tsrkDebug(5, "tsrkAppendDataFileData", "append: %ld, max: %ld", len, maxLen);
    // Nothing is appended for a null file, null data, a non-positive len, or a file whose recorded
    // nSize has already reached maxLen. For example, with maxLen 1000, a file of nSize 5000 is
    // never cached, while one of nSize 400 is.
    if (!pDf || !data || len <= 0 || pDf->nSize >= maxLen) return;
    tsrkDebug(6, "tsrkAppendDataFileData", "DF: %s, size: %ld, max: %ld", orNull(pDf->szId), pDf->nSize, maxLen);
    tsrkMemAppendData(&pDf->mbufContent, data, len);
}

// Returns a fresh heap copy of a file's cached content, which the caller must free. In each of
// these cases *ppBuf stays null, *pLen stays 0 and ERR_OK is returned: no container, unknown id,
// nothing cached, no content type, or a content type other than the two embedded ones. A null
// buffer therefore means nothing was available, not an error.
int tsrkGetDataFileCachedData(SignedDoc* pSigDoc, const char* szDocId, void** ppBuf, long* pLen) {
    TSRK_RETURN_IF_NULL_PARAM(szDocId);
    TSRK_RETURN_IF_NULL_PARAM(ppBuf);
    TSRK_RETURN_IF_NULL_PARAM(pLen);
    *ppBuf = nullptr;
    *pLen = 0;
    if (!pSigDoc) return ERR_OK;
    DataFile* pDf = getDataFileWithId(pSigDoc, szDocId);
    if (!pDf || !pDf->mbufContent.pMem || pDf->mbufContent.nLen <= 0 || !pDf->szContentType) return ERR_OK;
    long cached = pDf->mbufContent.nLen;
    if (!std::strcmp(pDf->szContentType, CONTENT_EMBEDDED_BASE64)) {
        // Base64 text never decodes to more bytes than it has characters.
        *ppBuf = std::calloc(1, static_cast<size_t>(cached) + 1);
        TSRK_RETURN_IF_BAD_ALLOC(*ppBuf);
        // outLen enters as the capacity, the cached length, and decode sets it to the number of
        // bytes produced. The extra zeroed byte keeps the result terminated.
        int outLen = static_cast<int>(cached);
        decode(static_cast<const unsigned char*>(pDf->mbufContent.pMem), static_cast<int>(cached),
               static_cast<unsigned char*>(*ppBuf), &outLen);
        *pLen = outLen;
    } else if (!std::strcmp(pDf->szContentType, CONTENT_EMBEDDED)) {
        *ppBuf = std::malloc(static_cast<size_t>(cached) + 1);
        TSRK_RETURN_IF_BAD_ALLOC(*ppBuf);
        std::memcpy(*ppBuf, pDf->mbufContent.pMem, static_cast<size_t>(cached));
        static_cast<char*>(*ppBuf)[cached] = 0;
        *pLen = cached;
    }
    return ERR_OK;
}

// Returns a caller-owned copy of the stored file name. An unknown id or a missing name gives null
// and length 0, with ERR_OK.
int tsrkGetDataFileFilename(SignedDoc* pSigDoc, const char* szDocId, char** ppBuf, int* pLen) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(szDocId);
    TSRK_RETURN_IF_NULL_PARAM(ppBuf);
    TSRK_RETURN_IF_NULL_PARAM(pLen);
    *ppBuf = nullptr;
    *pLen = 0;
    DataFile* pDf = getDataFileWithId(pSigDoc, szDocId);
    if (!pDf || !pDf->szFileName) return ERR_OK;
    // *pLen reports this stored length even when the name is converted below.
    int len = static_cast<int>(std::strlen(pDf->szFileName));
    *ppBuf = static_cast<char*>(std::calloc(1, static_cast<size_t>(len) + 1));
    TSRK_RETURN_IF_BAD_ALLOC(*ppBuf);
    // When isVersion13 is false, the name goes through convWinToFName into a buffer of len+1
    // bytes. Otherwise the bytes are copied unchanged into the zeroed buffer.
    if (!isVersion13(pSigDoc))
        convWinToFName(pDf->szFileName, *ppBuf, len + 1);
    else
        std::memcpy(*ppBuf, pDf->szFileName, static_cast<size_t>(len));
    *pLen = len;
    return ERR_OK;
}

// ---------------------------------------------------------------- digest values

int tsrkDigestValue_new(DigestValue** ppDigestValue, const char* szDigestMethod, const unsigned char* szDigVal,
                        long lDigLen) {
    // Creates a digest holder. A null method defaults to DIGEST_METHOD_SHA1, so szDigestMethod is
    // always set on success. Digest bytes are stored only when given with a positive length;
    // otherwise the buffer stays empty until tsrkDigestValue_SetDigestValue fills it. On failure
    // the partial holder is freed and *ppDigestValue is not written.
    TSRK_RETURN_IF_NULL_PARAM(ppDigestValue);
    tsrkDebug(4, "tsrkDigestValue_new", "DigestMethod: %s, dig-len: %ld", orNull(szDigestMethod), lDigLen);
    DigestValue* pDigestValue = static_cast<DigestValue*>(std::calloc(1, sizeof(DigestValue)));
    TSRK_RETURN_IF_BAD_ALLOC(pDigestValue);
    int err = setString(&pDigestValue->szDigestMethod, szDigestMethod ? szDigestMethod : DIGEST_METHOD_SHA1, -1);
    if (!err && szDigVal && lDigLen > 0) err = tsrkMemAssignData(&pDigestValue->mbufDigestValue, szDigVal, lDigLen);
    if (err) {
        tsrkDigestValue_free(pDigestValue);
        return err;
    }
    *ppDigestValue = pDigestValue;
    return ERR_OK;
}

// Unlike DataFile_free, this reports a null argument through its return code.
int tsrkDigestValue_free(DigestValue* pDigestValue) {
    TSRK_RETURN_IF_NULL_PARAM(pDigestValue);
    std::free(pDigestValue->szDigestMethod);
    tsrkMemBuf_free(&pDigestValue->mbufDigestValue);
    std::free(pDigestValue);
    return ERR_OK;
}

// The string stays owned by the DigestValue and changes if the method is set again.
const char* tsrkDigestValue_GetDigestMethod(const DigestValue* pDigestValue) {
    TSRK_RETURN_VALUE_IF_NOT(pDigestValue, ERR_NULL_POINTER, nullptr);
    return pDigestValue->szDigestMethod;
}

int tsrkDigestValue_SetDigestMethod(DigestValue* pDigestValue, const char* value) {
    TSRK_RETURN_IF_NULL_PARAM(pDigestValue);
    TSRK_RETURN_IF_NULL_PARAM(value);
    return setString(&pDigestValue->szDigestMethod, value, -1);
}

// Returns the embedded buffer, not a copy, so writes to it change the stored digest.
TessarkMemBuf* tsrkDigestValue_GetDigestValue(DigestValue* pDigestValue) {
    TSRK_RETURN_VALUE_IF_NOT(pDigestValue, ERR_NULL_POINTER, nullptr);
    return &pDigestValue->mbufDigestValue;
}

int tsrkDigestValue_SetDigestValue(DigestValue* pDigestValue, const unsigned char* value, long len) {
    TSRK_RETURN_IF_NULL_PARAM(pDigestValue);
    TSRK_RETURN_IF_NULL_PARAM(value);
    return tsrkMemAssignData(&pDigestValue->mbufDigestValue, value, len);
}

int tsrkCompareDigestValues(const DigestValue* pDigest1, const DigestValue* pDigest2) {
    // Returns ERR_OK only when both digests have the same positive length and identical bytes.
    TSRK_RETURN_IF_NULL_PARAM(pDigest1);
    TSRK_RETURN_IF_NULL_PARAM(pDigest2);
    const unsigned char* dig1 = static_cast<const unsigned char*>(pDigest1->mbufDigestValue.pMem);
    const unsigned char* dig2 = static_cast<const unsigned char*>(pDigest2->mbufDigestValue.pMem);
    long len1 = pDigest1->mbufDigestValue.nLen;
    long len2 = pDigest2->mbufDigestValue.nLen;
    // An empty buffer becomes a null pointer here, so it fails the null-parameter check just
    // below. Two empty digests are therefore reported as an error, not as equal.
    if (len1 <= 0) dig1 = nullptr;
    if (len2 <= 0) dig2 = nullptr;
    TSRK_RETURN_IF_NULL_PARAM(dig1);
    TSRK_RETURN_IF_NULL_PARAM(dig2);
    // Lengths are compared before memcmp, so bytes are never read past the shorter buffer. A
    // 20-byte and a 32-byte digest give ERR_COMPARE without any byte comparison.
    TSRK_RETURN_IF_NOT(len1 == len2, ERR_COMPARE);
    if (std::memcmp(dig1, dig2, static_cast<size_t>(len1)) != 0) TSRK_RETURN_ERROR(ERR_COMPARE, "");
    return ERR_OK;
}

// Appends a DigestMethod element when a method is set, and a DigestValue element holding the
// encoded bytes when there are any. The container argument is not used. Output stops at the first
// append error, but text already written stays in pBuf.
int tsrkDigestValue_toXML(const SignedDoc*, const DigestValue* pDigestValue, TessarkMemBuf* pBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(pDigestValue);
    int err = ERR_OK;
    if (pDigestValue->szDigestMethod) {
        err = tsrkMemAppendData(pBuf, "<DigestMethod Algorithm=\"", -1);
        if (!err) err = tsrkMemAppendData(pBuf, pDigestValue->szDigestMethod, -1);
        if (!err) err = tsrkMemAppendData(pBuf, "\"/>\n", -1);
    }
    if (!err && pDigestValue->mbufDigestValue.pMem && pDigestValue->mbufDigestValue.nLen > 0) {
        // The encoded text lives only in this local holder and is copied into pBuf using its
        // explicit length b64->nLen.
        MemBuf b64;
        err = tsrkEncodeBase64(&pDigestValue->mbufDigestValue, b64.get());
        if (!err) err = tsrkMemAppendData(pBuf, "<DigestValue>", -1);
        if (!err) err = tsrkMemAppendData(pBuf, b64->pMem, b64->nLen);
        if (!err) err = tsrkMemAppendData(pBuf, "</DigestValue>\n", -1);
    }
    return err;
}
