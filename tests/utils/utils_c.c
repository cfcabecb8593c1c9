/* Compiles the utility library's and the platform module's headers as C11 and calls through them. */
#include "platform.h"
#include "utils.h"

size_t utils_c_strlcpy(char *dst, const char *src, size_t size);

size_t utils_c_strlcpy(char *dst, const char *src, size_t size)
{
    char path[] = "";
    if (utils_mkdir_p(path, 0755) != 0 || platform_mkdir_p(path, 0755) != 0 || platform_mono_ns() <= 0)
        return 0;
    return utils_strlcpy(dst, src, size);
}
