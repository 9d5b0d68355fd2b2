/* The entry point of the MSVC-ABI test hosts, which have no C runtime of their
   own (no Windows SDK here): msvcrt.dll's exit runs main's result out, after
   flushing its streams. */
__declspec(dllimport) __declspec(noreturn) void __cdecl exit(int status);

int main(void);

/* Set by the compiler's runtime when floating point is used; the linker wants it. */
int _fltused = 0;

void mainCRTStartup(void)
{
    exit(main());
}
