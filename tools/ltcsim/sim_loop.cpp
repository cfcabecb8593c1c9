// The loopback file between the simulated playback and capture devices: a ring of played samples with their moments.
#include "sim_loop.h"
#include "sim_common.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t loop_magic = 0x4c5453494d4c4f4fULL; // "LTSIMLOO"
constexpr uint64_t loop_capacity = 1u << 20;
// The reader stays this far from the oldest slot, which the writer may be overwriting.
constexpr uint64_t loop_margin = 1u << 16;
constexpr double sample_ns = 1e9 / sim_rate;

struct loop_entry {
    int64_t raw_ns;
    int32_t value;
    int32_t pad;
};

struct loop_file {
    uint64_t magic;
    uint64_t capacity;
    std::atomic<uint64_t> published; // samples visible to readers, counted since the file was made
    uint64_t pad[5];
    loop_entry entries[loop_capacity];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the count is shared between processes");

} // namespace

struct sim_loop {
    loop_file *file;
    uint64_t next; // the writer's count of samples appended
};

int sim_loop_open(sim_loop **out, const char *path)
{
    *out = nullptr;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        int r = -errno;
        SNDERR("ltcsim: cannot open the loop file %s", path);
        return r;
    }
    // A new file is zero-filled: its magic is written once it has its size; a reader that maps it meanwhile sees no samples.
    struct stat st;
    if (fstat(fd, &st) < 0 || ((size_t)st.st_size < sizeof(loop_file) && ftruncate(fd, sizeof(loop_file)) < 0)) {
        int r = -errno;
        close(fd);
        SNDERR("ltcsim: cannot size the loop file %s", path);
        return r;
    }
    void *m = mmap(nullptr, sizeof(loop_file), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) {
        SNDERR("ltcsim: cannot map the loop file %s", path);
        return -errno;
    }
    sim_loop *l = new (std::nothrow) sim_loop{static_cast<loop_file *>(m), 0};
    if (!l) {
        munmap(m, sizeof(loop_file));
        return -ENOMEM;
    }
    if (l->file->magic != loop_magic) {
        l->file->capacity = loop_capacity;
        l->file->magic = loop_magic;
    }
    l->next = l->file->published.load(std::memory_order_acquire);
    *out = l;
    return 0;
}

void sim_loop_close(sim_loop **handle)
{
    if (!handle || !*handle)
        return;
    munmap((*handle)->file, sizeof(loop_file));
    delete *handle;
    *handle = nullptr;
}

void sim_loop_put(sim_loop *l, int64_t raw_ns, int16_t value)
{
    loop_entry &e = l->file->entries[l->next % loop_capacity];
    e.raw_ns = raw_ns;
    e.value = value;
    l->next++;
}

void sim_loop_commit(sim_loop *l)
{
    l->file->published.store(l->next, std::memory_order_release);
}

void sim_loop_cut(sim_loop *l, int64_t raw_ns)
{
    uint64_t oldest = l->next > loop_capacity ? l->next - loop_capacity : 0;
    while (l->next > oldest && l->file->entries[(l->next - 1) % loop_capacity].raw_ns > raw_ns)
        l->next--;
    sim_loop_commit(l);
}

double sim_loop_value_at(sim_loop *l, int64_t raw_ns)
{
    const loop_file *f = l->file;
    const uint64_t n = f->published.load(std::memory_order_acquire);
    const uint64_t lo = n > loop_capacity - loop_margin ? n - (loop_capacity - loop_margin) : 0;
    auto at = [f](uint64_t i) -> const loop_entry & { return f->entries[i % loop_capacity]; };
    if (n == lo || at(lo).raw_ns > raw_ns)
        return 0;
    // The newest sample at or before the moment.
    uint64_t a = lo, b = n - 1;
    while (a < b) {
        uint64_t mid = a + (b - a + 1) / 2;
        if (at(mid).raw_ns <= raw_ns)
            a = mid;
        else
            b = mid - 1;
    }
    const loop_entry &e = at(a);
    if (a + 1 < n) {
        const loop_entry &g = at(a + 1);
        const double gap = (double)(g.raw_ns - e.raw_ns);
        if (gap < 1.5 * sample_ns)
            return e.value + (g.value - e.value) * (double)(raw_ns - e.raw_ns) / gap;
    }
    // The last sample before a pause holds for half a sample either side of its moment.
    return (double)(raw_ns - e.raw_ns) < 0.5 * sample_ns ? e.value : 0;
}
