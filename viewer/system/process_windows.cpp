// The process on Windows: the console's control events (Ctrl-C, Ctrl-Break,
// the console closed, logoff, shutdown) wake wait_for_end instead of ending
// the process; the browser is the shell's default.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "system/files.h"
#include "system/priority.h"
#include "system/process.h"
#include "system/text_windows.h"

namespace sys {
namespace {

HANDLE end_event = nullptr;     // set by the control handler
HANDLE finished = nullptr;      // set once every file is written
bool double_clicked = false;    // started with no arguments
UINT console_code_page = 0;     // the console's own, given back at the end

BOOL WINAPI on_control(DWORD event)
{
    ::SetEvent(end_event);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The process ends as this returns: hold it until the files are
        // written (the system allows a few seconds).
        ::WaitForSingleObject(finished, 10000);
    }
    return TRUE;
}

} // namespace

std::vector<std::string> arguments(int argc, char **argv)
{
    std::vector<std::string> out;
    int count = 0;
    wchar_t **wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        out.assign(argv, argv + argc); // the code page's, as a last resort
    } else {
        for (int i = 0; i < count; ++i) {
            out.push_back(narrow(wide[i]));
        }
        ::LocalFree(wide);
    }
    double_clicked = out.size() == 1;
    return out;
}

void prepare_process()
{
    end_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(on_control, TRUE);
    // The start line and messages are read by programs: "\n", never
    // "\r\n". Texts are
    // UTF-8, which the console then shows as such.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    console_code_page = ::GetConsoleOutputCP();
    ::SetConsoleOutputCP(CP_UTF8);
}

void wait_for_end()
{
    ::WaitForSingleObject(end_event, INFINITE);
}

bool end_requested()
{
    return end_event != nullptr && ::WaitForSingleObject(end_event, 0) == WAIT_OBJECT_0;
}

int finish(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    if (console_code_page != 0) {
        ::SetConsoleOutputCP(console_code_page); // the console outlives pbview
    }
    ::SetEvent(finished);
    // A double click gave pbview a console of its own, which would close
    // with the process before its message could be read.
    DWORD processes[2];
    if (code != 0 && double_clicked && ::GetConsoleProcessList(processes, 2) == 1) {
        std::fprintf(stderr, "pbview: press Enter to close this window\n");
        (void)std::getchar();
    }
    return code;
}

bool browser_by_default(int argc)
{
    return argc == 1;
}

bool open_browser(const std::string &url, std::string &error)
{
    SHELLEXECUTEINFOW run{};
    run.cbSize = sizeof run;
    run.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    run.lpVerb = L"open";
    const std::wstring target = widen(url);
    run.lpFile = target.c_str();
    run.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&run)) {
        error = error_text(last_error());
        return false;
    }
    return true;
}

} // namespace sys

namespace server {

void yield_to_receivers()
{
    (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

} // namespace server
