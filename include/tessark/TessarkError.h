/*
 * Declares the library's error reporting: named numeric codes, a table that gives each code a
 * message and an ErrorClass, and a ring of recorded errors kept for each thread. addError records
 * a code with its place and check text into a ring entry, and the other functions read, clear or
 * free those entries or look codes up in the table. The ring's indices and its size
 * (TSRK_ERROR_RING) decide how many recorded errors can be held at once.
 */
#ifndef TESSARK_ERROR_H
#define TESSARK_ERROR_H

#include <sys/types.h>
#include <tessark/TessarkExport.h>

TESSARK_BEGIN_DECLS

/* Error classes. */
typedef int ErrorClass;
/* The ErrorClass values stored in each table row and returned by getErrorClass. */
#define NO_ERRORS 0
#define TECHNICAL 1
#define USER 2
#define LIBRARY 3

/* Number of rows of the error table (codes 0 .. 157). */
#define TSRK_ERROR_COUNT 158
/* Entries of one error ring; one stays empty, so 19 can be read. */
#define TSRK_ERROR_RING 20

/* Named error codes; every code keeps its number. */
#define ERR_OK 0
/* The numbering has gaps (67-79, 83-88 and others). Rows still exist for unnamed codes, because
   the table has TSRK_ERROR_COUNT rows, so the named codes up to 144 and the unnamed ones up to 157
   all index it. */
#define ERR_UNSUPPORTED_DIGEST 1
#define ERR_FILE_READ 2
#define ERR_FILE_WRITE 3
#define ERR_DIGEST_LEN 4
#define ERR_BUF_LEN 5
#define ERR_SIGNATURE_LEN 6
#define ERR_PRIVKEY_READ 7
#define ERR_PUBKEY_READ 8
#define ERR_CERT_READ 9
#define ERR_SIGNEDINFO_CREATE 10
#define ERR_SIGNEDINFO_DATA 11
#define ERR_SIGNEDINFO_FINAL 12
#define ERR_UNSUPPORTED_FORMAT 13
#define ERR_BAD_INDEX 14
#define ERR_TIMESTAMP_DECODE 15
#define ERR_XML_PARSE 16
#define ERR_UNSUPPORTED_SIGNATURE 17
#define ERR_CERT_STORE_READ 18
#define ERR_SIGPROP_DIGEST 19
#define ERR_COMPARE 20
#define ERR_DOC_DIGEST 21
#define ERR_MIME_DIGEST 22
#define ERR_SIGNATURE 23
#define ERR_CERT_INVALID 24
#define ERR_OCSP_UNSUCCESSFUL 25
#define ERR_OCSP_RESP_TYPE 26
#define ERR_OCSP_NO_BASIC_RESP 27
#define ERR_OCSP_WRONG_VERSION 28
#define ERR_OCSP_WRONG_RESPID 29
#define ERR_OCSP_ONE_RESPONSE 30
#define ERR_OCSP_RESP_STATUS 31
#define ERR_OCSP_NO_SINGLE_EXT 32
#define ERR_OCSP_NO_NONCE 33
#define ERR_NOTARY_NO_SIGNATURE 34
#define ERR_NOTARY_SIG_MATCH 35
#define ERR_SIGNERS_CERT_NOT_TRUSTED 36
#define ERR_WRONG_CERT 37
#define ERR_NULL_POINTER 38
#define ERR_NULL_CERT_POINTER 39
#define ERR_NULL_SER_NUM_POINTER 40
#define ERR_NULL_KEY_POINTER 41
#define ERR_EMPTY_STRING 42
#define ERR_BAD_DATAFILE_INDEX 43
#define ERR_BAD_DATAFILE_COUNT 44
#define ERR_BAD_ATTR_COUNT 45
#define ERR_BAD_ATTR_INDEX 46
#define ERR_BAD_SIG_INDEX 47
#define ERR_BAD_SIG_COUNT 48
#define ERR_BAD_ROLE_INDEX 49
#define ERR_BAD_DOCINFO_COUNT 50
#define ERR_BAD_DOCINFO_INDEX 51
#define ERR_BAD_NOTARY_INDEX 52
#define ERR_BAD_NOTARY_ID 53
#define ERR_BAD_NOTARY_COUNT 54
#define ERR_X509_DIGEST 55
#define ERR_CERT_LENGTH 56
#define ERR_PKCS_LIB_LOAD 57
#define ERR_PKCS_SLOT_LIST 58
#define ERR_PKCS_WRONG_SLOT 59
#define ERR_PKCS_LOGIN 60
#define ERR_PKCS_PK 61
#define ERR_PKCS_CERT_LOC 62
#define ERR_PKCS_CERT_DECODE 63
#define ERR_PKCS_SIGN_DATA 64
#define ERR_PKCS_CARD_READ 65
#define ERR_NO_CARD 66
#define ERR_OCSP_SIGN 80
#define ERR_CERT_ISSUER 81
#define ERR_PKCS12_OPEN 82
#define ERR_XML_DECLARATION 89
#define ERR_UNSUPPORTED_CHARSET 91
#define ERR_PKCS12_EXPIRED 92
#define ERR_CONNECTION_FAILURE 95
#define ERR_WRONG_URL_OR_PROXY 96
#define ERR_NULL_PARAM 97
#define ERR_BAD_ALLOC 98
#define ERR_CONF_FILE 99
#define ERR_CONF_LINE 100
#define ERR_OCSP_CERT_REVOKED 101
#define ERR_OCSP_CERT_UNKNOWN 102
#define ERR_OCSP_PKCS12_NO_FILE 103
#define ERR_OCSP_PKCS12_NO_PASSWD 104
#define ERR_BAD_DATAFILE_CONTENT_TYPE 105
#define ERR_OCSP_WRONG_URL 106
#define ERR_OCSP_MALFORMED 107
#define ERR_OCSP_INTERNALERR 108
#define ERR_OCSP_TRYLATER 109
#define ERR_OCSP_SIGREQUIRED 110
#define ERR_OCSP_UNAUTHORIZED 111
#define ERR_OCSP_UNKNOWN_CA 112
/* This is the code the encrypted-document readers give when a transport key or cipher text does
   not decrypt or the fill does not fit. */
#define ERR_DECRYPT 119
#define ERR_CHARSET_CONVERT 120
#define ERR_OCSP_RESP_NOT_TRUSTED 123
#define ERR_OCSP_NOT_TRUSTED 126
#define ERR_OCSP_CERT_NOTFOUND 127
#define ERR_NO_OCSP 128
#define ERR_OCSP_WRONG_SIGNATURE 129
#define ERR_INVALID_PARAMETER 130
#define ERR_HTTP_ERR 138
#define ERR_INCOMPLETE_SIGNATURE 144

/* One recorded error. */
typedef struct ErrorInfo_st {
    /* The error number. It indexes g_tsrkErrorStrings, so only 0 to TSRK_ERROR_COUNT - 1 (157)
       falls inside the table. */
    int code;
    /* Where the error was recorded and the check that failed, as handed to addError. Only the
       pointer is stored, so the texts must outlive the entry. */
    const char* fileName;
    int line;
    const char* assertion;
} ErrorInfo;

/* One row of the error table. */
typedef struct ErrorMessage_st {
    const char* errorMessage;
    ErrorClass errorClass;
} ErrorMessage;

/* The ring of recorded errors of one caller (one thread). */
typedef struct ThreadErrors_st {
    /* Thread identifier that owns this ring, the same kind of value freeThreadErrorsByTid takes. */
    pid_t tid;
    /* Positions in tsrkLastErrors (0 to TSRK_ERROR_RING - 1): where the next error is written and
       where reading resumes. */
    int currentErrorIdx;
    int readErrorIdx;
    ErrorInfo tsrkLastErrors[TSRK_ERROR_RING];
} ThreadErrors;

/* The error table, indexed by code. */
TESSARK_API extern ErrorMessage g_tsrkErrorStrings[TSRK_ERROR_COUNT];

/* Stores fileName and assertion as pointers in the entry's ErrorInfo, not as copies. */
TESSARK_API void addError(int code, const char* fileName, int line, const char* assertion);
TESSARK_API ErrorInfo* getErrorInfo(void);
TESSARK_API int hasUnreadErrors(void);
TESSARK_API int getLastError(void);
TESSARK_API void clearErrors(void);
TESSARK_API void resetError(ErrorInfo* pErrInfo);
TESSARK_API const char* getErrorString(int code);
TESSARK_API ErrorClass getErrorClass(int code);
TESSARK_API int checkTessarkErrors(void);
TESSARK_API int checkErrors(void);
/* Frees the ring kept for the given thread identifier (as returned by
 * gettid(); equal to the process id in a single-threaded process). */
TESSARK_API void freeThreadErrorsByTid(pid_t threadID);

TESSARK_END_DECLS

#endif /* TESSARK_ERROR_H */
