// systemd's notification protocol: datagrams to $NOTIFY_SOCKET.
#include "notify.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

bool notify_wanted(void)
{
    const char *name = getenv("NOTIFY_SOCKET");
    // An empty value counts as no socket.
    return name != nullptr && name[0] != '\0';
}

int notify_send(const char *text)
{
    if (text == nullptr)
        return -EINVAL;
    const char *name = getenv("NOTIFY_SOCKET");
    // Unset gives 1, while set but empty falls to -EINVAL below, unlike notify_wanted, which
    // treats both alike.
    if (name == nullptr)
        return 1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t length = strlen(name);
    if (length == 0 || length >= sizeof addr.sun_path || (name[0] != '/' && name[0] != '@'))
        return -EINVAL;
    memcpy(addr.sun_path, name, length);
    if (name[0] == '@')
        addr.sun_path[0] = '\0'; // an abstract name: its length, not a terminator, ends it
    // A path name counts its terminator and an abstract name does not; "/run/x" gives the sun_path
    // offset plus 7.
    const socklen_t addr_len = (socklen_t)(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    // MSG_DONTWAIT returns EAGAIN instead of waiting on a full receiver, and MSG_NOSIGNAL keeps
    // SIGPIPE from being raised.
    const ssize_t n = sendto(fd, text, strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL, (const sockaddr *)&addr, addr_len);
    const int result = n < 0 ? -errno : 0;
    close(fd);
    return result;
}
