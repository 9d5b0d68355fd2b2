/* The little of <stdio.h> that examples/trace_host.c and abi_check.c use, for
   building them with clang-cl where no Windows SDK exists: msvcrt.dll, which
   every Windows has, provides it (import library from msvcrt.def). */
#ifndef PB_MSVC_STDIO_H
#define PB_MSVC_STDIO_H

#include <stddef.h> /* clang's own: NULL, size_t */

/* msvcrt's FILE, whose size indexes the table of standard streams. */
typedef struct _iobuf {
    char *_ptr;
    int _cnt;
    char *_base;
    int _flag;
    int _file;
    int _charbuf;
    int _bufsiz;
    char *_tmpfname;
} FILE;

__declspec(dllimport) FILE *__cdecl __iob_func(void);
#define stdout (&__iob_func()[1])
#define stderr (&__iob_func()[2])

__declspec(dllimport) int __cdecl printf(const char *format, ...);
__declspec(dllimport) int __cdecl fputs(const char *text, FILE *stream);

#endif
