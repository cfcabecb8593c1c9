// Every reader of the project against a segment that a hostile or foreign writer left damaged: the client library (through
// a reader program and the C++ example), the Python module (through its example) and ambrelmon in both modes stay quiet,
// deliver nothing twice and nothing that was not pushed, take up the stream again at the next push, and stop on SIGINT.
#include "events_test_support.h"
#include "ltc_client.h"
#include "test_support.h"

#include <climits>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <vector>

namespace {

// The stretch each reader spends on the damaged segment, and the CPU it may use meanwhile (a reader that sleeps uses a few
// milliseconds; one that spins uses most of the stretch).
constexpr int stretch_ms = 1500;
constexpr double cpu_bound_s = 0.3;
// Room for whatever the readers print; a reader that floods its output is stopped by SIGXFSZ and fails the case.
constexpr rlim_t output_limit = 16 << 20;

std::string read_text(const std::string &path)
{
    std::string text;
    ts_file_read(path, &text);
    return text;
}

// CPU seconds (user and system) the process has used so far, from /proc; -1 when it is gone.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return -1;
    // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;)
        fields.push_back(f);
    if (fields.size() < 13)
        return -1;
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string word_text(uint32_t word)
{
    char text[16];
    ltc_client_format(word, 0, text, sizeof text);
    return text;
}

std::string display_text(uint32_t word)
{
    char text[16];
    std::snprintf(text, sizeof text, "%.8X\r", word);
    return text;
}

// One reader process, how it shows an event it delivered, and how it counts its deliveries in a stretch of its output.
struct reader_kind {
    const char *name;
    std::function<std::vector<std::string>(const std::string &key)> argv;
    bool python;
    bool display; // ambrelmon's overwritten display on stderr, rather than lines on stdout
};

const char *const ambrel_library = AMBREL_LIBRARY_PATH;

std::vector<reader_kind> reader_kinds()
{
    std::vector<reader_kind> kinds = {
        {"client library", [](const std::string &key) { return std::vector<std::string>{NEXT_READER_PATH, key}; },
         false, false},
        {"C++ example", [](const std::string &key) { return std::vector<std::string>{EXAMPLE_PRINT_FRAMES_PATH, key}; },
         false, false},
        {"ambrelmon", [](const std::string &key) { return std::vector<std::string>{AMBRELMON_PATH, key}; }, false, true},
        {"ambrelmon --events",
         [](const std::string &key) { return std::vector<std::string>{AMBRELMON_PATH, "--events", key}; }, false, false},
    };
    if (RUN_PYTHON_READERS)
        kinds.push_back({"Python example",
                         [](const std::string &key) {
                             return std::vector<std::string>{"/usr/bin/python3", PRINT_FRAMES_PY, key};
                         },
                         true, false});
    return kinds;
}

struct running_reader {
    const reader_kind *kind;
    ts_proc proc;
    std::string out_path, err_path;
    size_t out_mark = 0, err_mark = 0; // output before the damage
    double cpu_before = 0;             // CPU used before the damage

    std::string out() const { return read_text(out_path); }
    std::string err() const { return read_text(err_path); }
    // Whether it has shown the event with this word (after its mark when `since_mark`).
    bool shows(uint32_t word, bool since_mark = false) const
    {
        if (kind->display)
            return err().find(display_text(word), since_mark ? err_mark : 0) != std::string::npos;
        const std::string o = out();
        const std::string needle = kind->name == std::string("client library") ? "event " + display_text(word).substr(0, 8)
                                                                                : word_text(word);
        return o.find(needle, since_mark ? out_mark : 0) != std::string::npos;
    }
    // The events it delivered after its mark: lines on stdout, or words on the display.
    std::vector<std::string> delivered_since_mark() const
    {
        std::vector<std::string> got;
        if (kind->display) {
            std::istringstream in(err().substr(err_mark));
            for (std::string item; std::getline(in, item, '\r');)
                if (item.size() == 8 && item.find_first_not_of("0123456789ABCDEF") == std::string::npos)
                    got.push_back(item);
            return got;
        }
        std::istringstream in(out().substr(out_mark));
        for (std::string line; std::getline(in, line);)
            if (line.compare(0, 3, "rc ") != 0 && line.compare(0, 16, "ltc_client_event") != 0 &&
                line.compare(0, 9, "Last ltc:") != 0)
                got.push_back(line);
        return got;
    }
};

// A segment with a publisher, the readers on it, and the steps of a case.
struct damage_bench {
    key_dir kd;
    std::string dir;
    ltc_events *pub = nullptr;
    std::vector<reader_kind> kinds = reader_kinds();
    std::vector<running_reader> readers;
    uint32_t next_marker = 0x01000000;
    int64_t mono_step = 0;

    bool start()
    {
        if (ts_tempdir_make(&dir) != 0 || ltc_client_events_map_publisher(kd.key.c_str(), 0666, -1, &pub, nullptr, 0) != 0)
            return false;
        readers.resize(kinds.size());
        for (size_t i = 0; i < kinds.size(); ++i) {
            running_reader &r = readers[i];
            r.kind = &kinds[i];
            r.out_path = dir + "/out" + std::to_string(i);
            r.err_path = dir + "/err" + std::to_string(i);
            ts_proc_limits lim;
            lim.rlimits = {{RLIMIT_FSIZE, output_limit}};
            const std::vector<std::string> env = {"AMBREL_LIBRARY=" + std::string(ambrel_library),
                                                  "PYTHONPATH=" AMBREL_PYTHONPATH, "PYTHONDONTWRITEBYTECODE=1",
                                                  "PYTHONUNBUFFERED=1"};
            if (ts_proc_start_limited(&r.proc, kinds[i].argv(kd.key), env, r.out_path, r.err_path, lim) != 0)
                return false;
        }
        return true;
    }

    // A genuine event as the daemon publishes it: 25 fps facts, stamped now.
    ltc_event marker(uint32_t word)
    {
        ltc_event e{};
        e.time_us = time_now_us();
        e.timecode = word;
        e.reserved[0] = LTC_RATE_25;
        e.reserved[1] = LTC_FACTS_PRESENT;
        e.mono_ns = time_mono_ns();
        return e;
    }

    // Pushes genuine events, one every 50 ms, until every reader shows the last one pushed.
    bool all_show_a_push(bool since_mark)
    {
        uint32_t last = 0;
        const int rc = ts_wait_until(
            [&] {
                last = next_marker;
                ltc_client_timecode_add(last, 1, 25, 0, &next_marker);
                const ltc_event e = marker(last);
                if (ltc_client_events_push(pub, &e) != 0)
                    return false;
                return ts_wait_until(
                           [&] {
                               for (const running_reader &r : readers)
                                   if (!r.shows(last, since_mark))
                                       return false;
                               return true;
                           },
                           50, 5) == 0;
            },
            30000, 1);
        if (rc != 0)
            for (const running_reader &r : readers)
                if (!r.shows(last, since_mark))
                    ADD_FAILURE() << r.kind->name << " did not show " << word_text(last) << "\nstdout:\n"
                                  << r.out().substr(0, 2000) << "\nstderr:\n" << r.err().substr(0, 2000);
        return rc == 0;
    }

    void mark()
    {
        for (running_reader &r : readers) {
            r.out_mark = r.out().size();
            r.err_mark = r.err().size();
            r.cpu_before = cpu_seconds(r.proc.pid);
        }
    }

    // SIGINT to every reader; each must end by itself, with status 0.
    void stop_all(const char *name)
    {
        for (running_reader &r : readers)
            ts_proc_kill(&r.proc, SIGINT);
        for (running_reader &r : readers) {
            const int rc = ts_proc_wait(&r.proc, 5000);
            EXPECT_EQ(rc, 0) << name << ": " << r.kind->name << " did not end on SIGINT";
            EXPECT_TRUE(rc != 0 || (WIFEXITED(r.proc.status) && WEXITSTATUS(r.proc.status) == 0))
                << name << ": " << r.kind->name << " ended with status " << r.proc.status << "\n"
                << r.err().substr(0, 2000);
            ts_proc_stop(&r.proc);
        }
    }

    ~damage_bench()
    {
        for (running_reader &r : readers)
            ts_proc_stop(&r.proc);
        if (pub != nullptr)
            ltc_client_events_unmap(pub);
        if (!dir.empty())
            ts_tempdir_remove(dir);
    }
};

// A ring as a hostile or foreign writer leaves it: `apply` does the damage and returns how many events a reader delivers
// from it (the overwritten display shows the newest of them at most).
struct damage_case {
    const char *name;
    std::function<int(ltc_events *seg, damage_bench &bench)> apply;
    bool stamps_have_no_date; // the events delivered carry wall-clock stamps that no date can show
};

void set_seq(ltc_event *e, uint16_t seq)
{
    e->reserved[2] = static_cast<uint8_t>(seq);
    e->reserved[3] = static_cast<uint8_t>(seq >> 8);
}

const damage_case damage_cases[] = {
    {"random bytes over the ring, entry 0's push number even",
     [](ltc_events *seg, damage_bench &) {
         std::mt19937_64 rng(12345);
         std::vector<uint8_t> bytes(sizeof seg->ring);
         for (uint8_t &b : bytes)
             b = static_cast<uint8_t>(rng());
         ltc_event *ring = reinterpret_cast<ltc_event *>(bytes.data());
         set_seq(&ring[0], static_cast<uint16_t>(LTC_EVENT_SEQ(&ring[0]) & ~1u));
         std::memcpy(static_cast<void *>(seg->ring), bytes.data(), bytes.size());
         return 0;
     },
     false},
    {"128 sane events whose push numbers are all 0",
     [](ltc_events *seg, damage_bench &bench) {
         ltc_event ring[128];
         for (int k = 0; k < 128; ++k) {
             ring[k] = bench.marker(0x02000000 + static_cast<uint32_t>(127 - k));
             ring[k].time_us -= 40000 * k;
             ring[k].mono_ns -= 40000000LL * k;
         }
         std::memcpy(static_cast<void *>(seg->ring), ring, sizeof ring);
         return 0;
     },
     false},
    {"entry 0's push number stuck odd",
     [](ltc_events *seg, damage_bench &) {
         seg->ring[0].reserved[2] |= 1;
         return 0;
     },
     false},
    {"pushes with extreme stamps",
     [](ltc_events *seg, damage_bench &bench) {
         // Wall-clock stamps that no date shows are delivered as they are; raw-clock stamps that cannot be are refused.
         const int64_t extremes[][2] = {
             {INT64_MIN, 0}, {0, INT64_MIN}, {INT64_MAX, 0}, {0, INT64_MAX}, {-1, 0}, {0, -1}, {INT64_MIN, INT64_MIN},
         };
         int deliverable = 0;
         uint32_t word = 0x03000000;
         for (const auto &x : extremes) {
             ltc_event e = bench.marker(word);
             ltc_client_timecode_add(word, 1, 25, 0, &word);
             if (x[0] != 0)
                 e.time_us = x[0];
             if (x[1] != 0)
                 e.mono_ns = x[1];
             EXPECT_EQ(ltc_client_events_push(seg, &e), 0);
             deliverable += x[1] == 0;
         }
         return deliverable;
     },
     true},
};

TEST(ReadersOnADamagedSegment, StayQuietRepeatNothingAndStopOnSigint)
{
    for (const damage_case &c : damage_cases) {
        SCOPED_TRACE(c.name);
        damage_bench bench;
        ASSERT_TRUE(bench.start());
        ASSERT_TRUE(bench.all_show_a_push(false)) << "the readers did not start";
        bench.mark();
        const int deliverable = c.apply(bench.pub, bench);
        ts_sleep_ms(stretch_ms);
        for (const running_reader &r : bench.readers) {
            const double cpu = cpu_seconds(r.proc.pid);
            EXPECT_GE(cpu, 0) << r.kind->name << " is gone:\n" << r.err().substr(0, 2000);
            EXPECT_LT(cpu - r.cpu_before, cpu_bound_s) << r.kind->name << " used CPU on a segment nobody changes";
            const std::vector<std::string> got = r.delivered_since_mark();
            std::string all;
            for (const std::string &item : got)
                all += item + "\n";
            if (r.kind->display)
                EXPECT_LE(static_cast<int>(got.size()), deliverable) << r.kind->name << " showed:\n" << all;
            else
                EXPECT_EQ(static_cast<int>(got.size()), deliverable) << r.kind->name << " delivered:\n" << all;
            EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size())
                << r.kind->name << " delivered an event twice";
            if (c.stamps_have_no_date && !r.kind->display && r.kind->argv("")[0] != std::string(NEXT_READER_PATH)) {
                for (const std::string &line : got)
                    EXPECT_NE(line.find("invalid stamp"), std::string::npos) << r.kind->name << ": " << line;
            }

        }
        // The next genuine push is shown by every reader, which is still running.
        bench.mark();
        EXPECT_TRUE(bench.all_show_a_push(true)) << "the readers did not take up the stream again";
        // Damaged again, and stopped while it is: SIGINT ends every reader.
        c.apply(bench.pub, bench);
        ts_sleep_ms(200);
        bench.stop_all(c.name);
    }
}

} // namespace
