// Debug log.
#include <tessark/TessarkDebug.h>

// Placeholder until the configuration store decides the level: nothing is written.
void tsrkDebug(int, const char*, const char*, ...) {}
void tsrkDebugVaArgs(int, const char*, const char*, va_list) {}
