// Files on POSIX systems: names are bytes, taken as they are.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "system/files.h"

namespace sys {

int last_error()
{
    return errno;
}

std::string error_text(int code)
{
    return std::strerror(code);
}

std::FILE *open_stdio(const std::string &path, const char *mode)
{
    return std::fopen(path.c_str(), mode);
}

bool make_directory(const std::string &path, bool &existed)
{
    const bool made = ::mkdir(path.c_str(), 0777) == 0;
    existed = !made && errno == EEXIST;
    return made;
}

bool replace_file(const std::string &from, const std::string &to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool remove_file(const std::string &path)
{
    return std::remove(path.c_str()) == 0;
}

std::tm utc_time(std::time_t t)
{
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    return utc;
}

} // namespace sys
