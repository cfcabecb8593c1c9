// Fuzzes the path sanitiser: whatever the input, the result is a clean rooted path, and cleaning it again changes nothing.
#include "utils.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

// True when the path has a segment "." or "..", an empty segment, or a character the sanitiser removes.
bool unclean(const std::string &p)
{
    if (p.find_first_of("\\\"<>&") != std::string::npos || p.find("//") != std::string::npos)
        return true;
    size_t start = 1;
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos)
            end = p.size();
        std::string segment = p.substr(start, end - start);
        if (segment == "." || segment == "..")
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string src(reinterpret_cast<const char *>(data), size);
    src = src.substr(0, strlen(src.c_str())); // a C string ends at its first zero byte
    char once[4096], twice[4096];
    check(utils_sanitize_path(src.c_str(), once) == once);
    const std::string clean = once;
    check(!clean.empty() && clean[0] == '/');
    check(clean.size() <= 4095);
    check(!unclean(clean));
    utils_sanitize_path(once, twice);
    check(clean == twice);
    return 0;
}
