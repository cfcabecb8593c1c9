// Time zones: zone names checked and loaded from the system's zone database through cctz.
#include "zone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "log.h"

struct zone_rules {
    cctz::time_zone rules;
};

namespace {

const char zoneinfo_dir[] = "/usr/share/zoneinfo/";
const char localtime_path[] = "/etc/localtime";
constexpr size_t zone_name_max = 255;

// A zone name is a relative path below the zoneinfo directory: no leading '/', no "." or ".." component, no empty one.
bool zone_name_safe(const char *name)
{
    const size_t length = std::strlen(name);
    if (length == 0 || length > zone_name_max || name[0] == '/' || name[length - 1] == '/')
        return false;
    const char *p = name;
    for (;;) {
        const size_t component = std::strcspn(p, "/");
        if (component == 0 || (component == 1 && p[0] == '.') || (component == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        p += component;
        if (*p == '\0')
            return true;
        p++;
    }
}

// 0 when path is a regular file this process may read, else the errno that tells why not (EISDIR for a directory, EINVAL for
// anything else that is not a regular file).
int zone_file_readable(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    const int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
    close(fd);
    return err;
}

int zone_make(zone_rules **out, const cctz::time_zone &rules)
{
    auto *zone = new (std::nothrow) zone_rules{rules};
    if (zone == nullptr)
        return -ENOMEM;
    *out = zone;
    return 0;
}

} // namespace

int zone_load(zone_rules **out, const char *name, const char *topic)
{
    const char *lead = topic ? topic : "", *colon = topic ? ": " : "";
    if (out == nullptr)
        return -EINVAL;
    *out = nullptr;
    if (name == nullptr) {
        log_print(1, "%s%sno time zone given", lead, colon);
        return -EINVAL;
    }
    if (std::strcmp(name, "UTC") == 0)
        return zone_make(out, cctz::utc_time_zone());

    // Absolute paths: cctz then neither looks at TZDIR nor takes the name for one of its own (such as "Fixed/...").
    const bool machine = std::strcmp(name, "localtime") == 0;
    if (!machine && !zone_name_safe(name)) {
        log_print(1, "%s%sunknown time zone \"%s\" (a zone is named like Europe/Berlin, or UTC or localtime)", lead, colon, name);
        return -EINVAL;
    }
    const std::string path = machine ? std::string(localtime_path) : zoneinfo_dir + std::string(name);
    const int err = zone_file_readable(path.c_str());
    if (machine && err == ENOENT) {
        // The C library reads a machine without /etc/localtime as UTC; so does this module.
        log_print(1, "%s%s%s is missing; the machine's time zone is UTC", lead, colon, localtime_path);
        return zone_make(out, cctz::utc_time_zone());
    }
    if (err == ENOMEM)
        return -ENOMEM;
    if (err != 0) {
        if (machine)
            log_print(1, "%s%scannot read the machine's time zone: open/read %s failed (%s)", lead, colon, path.c_str(),
                      std::strerror(err));
        else
            log_print(1, "%s%sunknown time zone \"%s\": open/read %s failed (%s)", lead, colon, name,
                      path.c_str(), std::strerror(err));
        return -EINVAL;
    }
    cctz::time_zone rules;
    if (!cctz::load_time_zone(path, &rules)) {
        log_print(1, "%s%stime zone \"%s\": %s is not a TZif zone file this module can use (a \"right/\" zone counting "
                     "leap seconds is refused)",
                  lead, colon, name, path.c_str());
        return -EINVAL;
    }
    return zone_make(out, rules);
}

int32_t zone_offset(const zone_rules *zone, int64_t utc_s)
{
    if (zone == nullptr)
        return 0;
    return zone->rules.lookup(cctz::time_point<cctz::seconds>(cctz::seconds(utc_s))).offset;
}

int zone_instants(const zone_rules *zone, int64_t local_s, int64_t utc_s[2])
{
    if (zone == nullptr) {
        utc_s[0] = local_s;
        return 1;
    }
    const cctz::time_zone::civil_lookup found = zone->rules.lookup(cctz::civil_second(1970, 1, 1, 0, 0, 0) + local_s);
    switch (found.kind) {
    case cctz::time_zone::civil_lookup::SKIPPED:
        return 0;
    case cctz::time_zone::civil_lookup::REPEATED:
        utc_s[0] = found.pre.time_since_epoch().count();
        utc_s[1] = found.post.time_since_epoch().count();
        return 2;
    default:
        utc_s[0] = found.pre.time_since_epoch().count();
        return 1;
    }
}

int zone_destroy(zone_rules **handle)
{
    if (handle == nullptr)
        return -EINVAL;
    zone_rules *zone = *handle;
    *handle = nullptr;
    delete zone;
    return 0;
}
