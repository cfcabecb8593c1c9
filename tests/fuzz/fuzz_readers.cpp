// Fuzzes the reader side of the event channel: any segment contents (ring, push numbers, stamps), written between the
// client library's calls or pushed as the publisher pushes; each call returns at once with a documented result, and
// ltc_client_next never returns an event twice, nor one the ring did not hold.
//
// Built with the events sources' wait for a push under way cut to 20 us (LTC_EVENTS_PUSH_WAIT_NS), so that rings whose
// push number stays odd cost microseconds rather than 20 ms a call.
#include "ltc_client.h"
#include "ltc_events.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

namespace {

std::string work_dir, key_path;
ltc_events *seg = nullptr; // the writer's mapping

void check(bool ok)
{
    if (!ok)
        abort();
}

void remove_segment()
{
    const key_t key = ftok(key_path.c_str(), 77);
    const int id = key == -1 ? -1 : shmget(key, 0, 0);
    if (id >= 0)
        shmctl(id, IPC_RMID, nullptr);
    unlink(key_path.c_str());
    rmdir(work_dir.c_str());
}

// The input, read from the front; past its end every read gives zeros.
struct reader {
    const uint8_t *p;
    size_t left;
    uint64_t take(int bytes)
    {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            v |= static_cast<uint64_t>(left > 0 ? *p : 0) << (8 * i);
            if (left > 0) {
                ++p;
                --left;
            }
        }
        return v;
    }
};

// A stamp: absolute (any value), or near a clock's now (a plausible one), chosen by the input.
int64_t stamp(reader &in, int64_t now, int64_t unit)
{
    const uint8_t mode = static_cast<uint8_t>(in.take(1));
    if (mode % 4 == 0)
        return static_cast<int64_t>(in.take(8));
    const auto delta = static_cast<int32_t>(in.take(4));
    return now + static_cast<int64_t>(delta) * unit / (mode % 4 == 1 ? 1 : 1000);
}

ltc_event event_from(reader &in)
{
    ltc_event e{};
    e.time_us = stamp(in, time_now_us(), 1);
    e.timecode = static_cast<uint32_t>(in.take(4));
    for (uint8_t &b : e.reserved)
        b = static_cast<uint8_t>(in.take(1));
    e.mono_ns = stamp(in, time_mono_ns(), 1000);
    return e;
}

std::string bytes_of(const ltc_event &e)
{
    return std::string(reinterpret_cast<const char *>(&e), sizeof e);
}

int64_t mono_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Runs one call of the library and checks that it returned at once: a timeout of 0 leaves only the bounded wait for a
// push under way (20 us here), and this bound is generous for a loaded machine.
template <typename Call>
int timed(Call call)
{
    const int64_t start = mono_ms();
    const int rc = call();
    check(mono_ms() - start < 5000);
    return rc;
}

bool bcd_label(uint32_t w)
{
    for (int i = 0; i < 8; ++i)
        if (((w >> (4 * i)) & 0xF) > 9)
            return false;
    return (w >> 24) < 0x24 && ((w >> 16) & 0xFF) < 0x60 && ((w >> 8) & 0xFF) < 0x60 && (w & 0xFF) < 0x30;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char templ[] = "/tmp/ambrel-fuzz-readers-XXXXXX";
    check(mkdtemp(templ) != nullptr);
    work_dir = templ;
    key_path = work_dir + "/key";
    const int fd = open(key_path.c_str(), O_CREAT | O_WRONLY, 0600);
    check(fd >= 0);
    close(fd);
    check(ltc_client_events_map(key_path.c_str(), &seg) == 0);
    atexit(remove_segment);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::memset(static_cast<void *>(seg->ring), 0, sizeof seg->ring);
    reader in{data, size};
    // What the ring holds when the reader opens it: the first bytes of the input, up to a whole ring.
    const size_t first = std::min<size_t>(in.take(2) % (sizeof seg->ring + 1), in.left);
    std::memcpy(static_cast<void *>(seg->ring), in.p, first);
    in.p += first;
    in.left -= first;

    ltc_client *client = nullptr;
    check(ltc_client_open(key_path.c_str(), &client) == 0);
    std::set<std::string> delivered;
    int64_t last_mono = INT64_MIN;
    ltc_event saved[128];
    std::memcpy(saved, seg->ring, sizeof saved);
    for (int op = 0; op < 256 && in.left > 0; ++op) {
        switch (in.take(1) % 10) {
        case 0: { // bytes written anywhere in the ring
            const size_t at = in.take(2) % sizeof seg->ring;
            const size_t n = std::min<size_t>({in.take(1), sizeof seg->ring - at, in.left});
            std::memcpy(reinterpret_cast<uint8_t *>(seg->ring) + at, in.p, n);
            in.p += n;
            in.left -= n;
            break;
        }
        case 1: // an entry written whole
            seg->ring[in.take(1) % 128] = event_from(in);
            break;
        case 2: { // push numbers that a consistent ring carries, over some entries
            const auto newest = static_cast<uint16_t>(in.take(2));
            const int count = static_cast<int>(in.take(1) % 129);
            for (int k = 0; k < count; ++k) {
                const auto seq = static_cast<uint16_t>(newest - 2 * k);
                seg->ring[k].reserved[2] = static_cast<uint8_t>(seq);
                seg->ring[k].reserved[3] = static_cast<uint8_t>(seq >> 8);
            }
            break;
        }
        case 3: { // a push, as the publisher makes it
            const ltc_event e = event_from(in);
            const int rc = ltc_client_events_push(seg, &e);
            check(rc == 0);
            break;
        }
        case 4: // a copy of the ring taken, or written back
            if (in.take(1) % 2 == 0)
                std::memcpy(saved, seg->ring, sizeof saved);
            else
                std::memcpy(static_cast<void *>(seg->ring), saved, sizeof saved);
            break;
        case 5:
        case 6: { // the next event
            ltc_event ring[128];
            std::memcpy(ring, seg->ring, sizeof ring);
            ltc_event e{};
            const int rc = timed([&] { return ltc_client_next(client, &e, 0); });
            check(rc == 0 || rc == -ETIMEDOUT || rc == -EBADMSG || rc == -EBUSY);
            if (rc != 0)
                break;
            bool held = false;
            for (const ltc_event &r : ring)
                held = held || std::memcmp(&r, &e, sizeof e) == 0;
            check(held);                                    // nothing the ring did not hold
            check(delivered.insert(bytes_of(e)).second);    // nothing twice
            check(e.mono_ns > last_mono && e.mono_ns > 0);  // in the order of the raw clock
            check(e.mono_ns <= time_mono_ns() + 1000000000); // not ahead of it
            last_mono = e.mono_ns;
            break;
        }
        case 7: { // the newest events
            const int n = static_cast<int>(in.take(1) % 128) + 1;
            ltc_event out[128];
            const int rc = timed([&] { return ltc_client_newest(client, out, n); });
            check((rc >= 0 && rc <= n) || rc == -EBUSY);
            for (int k = 0; k < rc; ++k)
                check(std::memcmp(&out[k], &seg->ring[k], sizeof out[k]) == 0);
            break;
        }
        case 8: { // the timecode at an instant
            const int64_t instant = stamp(in, time_now_us(), 1);
            ltc_client_time t{};
            const int rc = timed([&] { return ltc_client_timecode_at(client, instant, &t); });
            check(rc == 0 || rc == -ENODATA || rc == -EBADMSG || rc == -EBUSY || (rc == -EINVAL && instant < 0));
            if (rc != 0)
                break;
            check(bcd_label(t.timecode));
            check(t.frame_phase >= 0 && t.frame_phase < 1);
            check(t.fps >= 12 && t.fps <= 60);
            check(t.event_time_us > 0 && t.event_time_us <= time_now_us() + 1000000);
            check(t.age_us == instant - t.event_time_us);
            break;
        }
        case 9: { // a stamp formatted
            char text[32];
            const int rc = ltc_client_format_stamp(static_cast<int64_t>(in.take(8)), text, sizeof text);
            check(rc == 26 || (rc == -ERANGE && text[0] == '\0'));
            break;
        }
        }
    }
    ltc_client_close(&client);
    return 0;
}
