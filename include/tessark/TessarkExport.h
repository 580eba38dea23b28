#ifndef TESSARK_EXPORT_H
#define TESSARK_EXPORT_H

/* Marks every function and datum that the shared library exports; all
 * other symbols are built with hidden visibility. */
#if defined(__GNUC__) || defined(__clang__)
#define TESSARK_API __attribute__((visibility("default")))
#else
#define TESSARK_API
#endif

#ifdef __cplusplus
#define TESSARK_BEGIN_DECLS extern "C" {
#define TESSARK_END_DECLS }
#else
#define TESSARK_BEGIN_DECLS
#define TESSARK_END_DECLS
#endif

#endif /* TESSARK_EXPORT_H */
