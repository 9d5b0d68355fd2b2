/* The little of <string.h> that abi_check.c uses, from msvcrt.dll (see stdio.h). */
#ifndef PB_MSVC_STRING_H
#define PB_MSVC_STRING_H

#include <stddef.h>

__declspec(dllimport) int __cdecl memcmp(const void *a, const void *b, size_t size);
__declspec(dllimport) int __cdecl strcmp(const char *a, const char *b);
__declspec(dllimport) int __cdecl strncmp(const char *a, const char *b, size_t size);
__declspec(dllimport) size_t __cdecl strlen(const char *text);

#endif
