// Tests of the client library from C++: opening, the ordered stream of events, the newest events, the timecode at an
// instant (drop-frame boundaries hand-computed), formatting, and following the segment to its successor.
#include "events_test_support.h"
#include "ltc_client.h"

#include <sys/mman.h>

#include <atomic>
#include <climits>
#include <optional>
#include <random>
#include <vector>

namespace {

// A wall-clock stamp a few seconds ago, as a recent frame has.
int64_t recent_us()
{
    // Five seconds (5 000 000 us) before the wall clock's now: a stamp in the past yet after boot,
    // which ClientTimecodeAtRefusal shows is the kind of stamp the library accepts.
    return time_now_us() - 5000000;
}

// An event with frame facts, as the daemon publishes it: its raw-clock stamp the same instant as its wall-clock one.
ltc_event fact_event(uint32_t word, int64_t time_us, uint8_t rate, uint8_t flags = 0)
{
    // Value-initialised, so the push-number bytes reserved[2..3] start at zero.
    ltc_event e{};
    e.time_us = time_us;
    e.timecode = word;
    e.reserved[0] = rate;
    // LTC_FACTS_PRESENT is always set here; callers pass only the extra flags, such as drop-frame
    // or reverse.
    e.reserved[1] = static_cast<uint8_t>(flags | LTC_FACTS_PRESENT);
    // The raw stamp is the raw clock's now minus the event's age in nanoseconds: for a stamp 5 s
    // old, the age of 5 000 000 us times 1000 gives 5 000 000 000 ns taken off.
    e.mono_ns = time_mono_ns() - (time_now_us() - time_us) * 1000;
    return e;
}

// SetUp creates the segment as its publisher; each test opens the client itself, so events pushed
// before the open can be told apart from events pushed after it.
struct published : ::testing::Test {
    key_dir kd;
    ltc_events *pub = nullptr;
    ltc_client *client = nullptr;
    void SetUp() override { ASSERT_EQ(ltc_client_events_map_publisher(kd.key.c_str(), 0666, -1, &pub, nullptr, 0), 0); }
    void TearDown() override
    {
        // Close takes the client's address and accepts a null client (ClientOpen calls it that
        // way), so a test that never opened one tears down the same way.
        ltc_client_close(&client);
        if (pub != nullptr)
            ltc_client_events_unmap(pub);
    }
    // Pushes the words from to to, both included. An ASSERT failure here returns only from this
    // helper, not from the calling test.
    void push_counted(uint32_t from, uint32_t to)
    {
        for (uint32_t i = from; i <= to; ++i) {
            // Stamp 1 000 000 + i us is nonzero, so test_event keeps it instead of stamping now;
            // the raw stamp is still the raw clock's now.
            const ltc_event e = test_event(i, 1000000 + i);
            ASSERT_EQ(ltc_client_events_push(pub, &e), 0);
        }
    }
};

// A segment of its own with its publisher and one reader on it, for one case of a table; released at the end of the case.
struct channel {
    // Members are destroyed after the destructor body, in reverse order, so kd removes the segment
    // and its files only after the client is closed and the mapping is gone.
    key_dir kd;
    ltc_events *pub = nullptr;
    ltc_client *client = nullptr;
    bool open()
    {
        // Short-circuits: when the publisher mapping fails, no client is opened and open returns
        // false.
        return ltc_client_events_map_publisher(kd.key.c_str(), 0666, -1, &pub, nullptr, 0) == 0 &&
               ltc_client_open(kd.key.c_str(), &client) == 0;
    }
    // Pushes an event with this word, stamped now.
    bool push(uint32_t word)
    {
        // A time_us of 0 makes test_event stamp the event now.
        const ltc_event e = test_event(word);
        return ltc_client_events_push(pub, &e) == 0;
    }
    ~channel()
    {
        ltc_client_close(&client);
        if (pub != nullptr)
            ltc_client_events_unmap(pub);
    }
};

TEST(ClientOpen, FailsClearlyAndCreatesNothing)
{
    key_dir kd;
    // Preset to a non-null value, so the next check shows that a failed open writes nullptr.
    ltc_client *c = reinterpret_cast<ltc_client *>(0x1);
    // No file at that path, so no key can be made from it: -ENOENT.
    EXPECT_EQ(ltc_client_open((kd.dir + "/typo").c_str(), &c), -ENOENT);
    EXPECT_EQ(c, nullptr);
    // The key file exists but nothing has created a segment for it yet: -ENXIO.
    EXPECT_EQ(ltc_client_open(kd.key.c_str(), &c), -ENXIO);
    EXPECT_FALSE(test_segment_exists(kd.key)) << "a reader never creates the segment";
    EXPECT_EQ(ltc_client_open(nullptr, &c), -EINVAL);
    EXPECT_EQ(ltc_client_open(kd.key.c_str(), nullptr), -EINVAL);
    EXPECT_NE(std::string(ltc_client_strerror(-ENOENT)), ltc_client_strerror(-ENXIO));
    EXPECT_NE(std::string(ltc_client_strerror(-ENXIO)).find("ambreld"), std::string::npos);
    // An unknown code still gets a non-null message.
    EXPECT_NE(ltc_client_strerror(-9999), nullptr);
    // Close with a null address and with the address of a null client both return without effect.
    ltc_client_close(nullptr);
    ltc_client *empty = nullptr;
    ltc_client_close(&empty);
}

using ClientNext = published;

TEST_F(ClientNext, ReturnsEachEventOnceInOrderFromTheOpenOn)
{
    // Words 1 to 5 are pushed before the open, so the stream starts at 6 and the immediate next
    // call with a zero timeout finds nothing.
    push_counted(1, 5); // before the open: not returned
    ASSERT_EQ(ltc_client_open(kd.key.c_str(), &client), 0);
    ltc_event e{};
    EXPECT_EQ(ltc_client_next(client, &e, 0), -ETIMEDOUT);
    // Bursts that the ring holds whole, read between them.
    uint32_t expected = 6;
    // No burst is larger than 128, the number of newest events ClientBehind shows are held, so
    // reading between bursts loses nothing although 236 events pass in total.
    for (uint32_t burst : {1u, 7u, 100u, 128u}) {
        push_counted(expected, expected + burst - 1);
        for (uint32_t i = 0; i < burst; ++i) {
            ASSERT_EQ(ltc_client_next(client, &e, 0), 0) << "burst " << burst << " event " << i;
            ASSERT_EQ(e.timecode, expected) << "burst " << burst;
            ++expected;
        }
        // A zero timeout returns -ETIMEDOUT at once when every pushed event has already been
        // returned.
        EXPECT_EQ(ltc_client_next(client, &e, 0), -ETIMEDOUT) << "nothing doubled";
    }
    ltc_client_stats st{};
    ASSERT_EQ(ltc_client_stats_of(client, &st), 0);
    // 1 + 7 + 100 + 128 = 236; the five pushed before the open are not counted.
    EXPECT_EQ(st.delivered, 1u + 7 + 100 + 128);
    EXPECT_EQ(st.lost, 0u);
    EXPECT_EQ(st.reopened, 0u);
}

// A reader that took the first `taken` of `pushed` events and then fell behind.
struct behind_case {
    const char *name;
    uint32_t taken;
    uint32_t pushed;
};

TEST(ClientBehind, AReaderMoreThan128BehindGoesOnFromTheOldestHeld)
{
    // A second reader behind by 32768 + 5 pushes ends up, per the case name, with push numbers
    // that went round to just past its own; the reader must still see it as behind.
    const behind_case cases[] = {
        {"200 pushes unread", 0, 200},
        {"the push numbers went round to five past the reader's: 32768 + 5 pushes unread", 1, 1 + 32768 + 5},
    };
    for (const behind_case &c : cases) {
        SCOPED_TRACE(c.name);
        channel ch;
        ASSERT_TRUE(ch.open());
        ltc_event e{};
        // For i up to taken the event is read right after its push; past that, short-circuiting
        // skips the read and the reader falls behind.
        for (uint32_t i = 1; i <= c.pushed; ++i)
            ASSERT_TRUE(ch.push(i) && (i > c.taken || ltc_client_next(ch.client, &e, 0) == 0)) << i;
        // From the oldest held on, each once, in order; the events before it are counted as lost.
        for (uint32_t tc = c.pushed - 127; tc <= c.pushed; ++tc) {
            ASSERT_EQ(ltc_client_next(ch.client, &e, 0), 0);
            ASSERT_EQ(e.timecode, tc);
        }
        EXPECT_EQ(ltc_client_next(ch.client, &e, 0), -ETIMEDOUT);
        ltc_client_stats st{};
        ltc_client_stats_of(ch.client, &st);
        // Everything not taken and not among the 128 held is lost: 200 − 0 − 128 = 72, and 32774 −
        // 1 − 128 = 32645.
        EXPECT_EQ(st.lost, c.pushed - c.taken - 128);
    }
}

// A child that pushes events 1..count at about the rate asked for.
pid_t start_pacer(const std::string &key, uint32_t count, long period_us)
{
    // A fork failure returns -1 to the caller, which checks for a positive pid.
    pid_t pid = fork();
    if (pid == 0) {
        ltc_events *mine = nullptr;
        // The child accepts only the result 17, which the adopt test also gets when mapping the
        // publisher's existing segment; any other result exits with 1.
        if (ltc_client_events_map(key.c_str(), &mine) != 17)
            _exit(1);
        for (uint32_t i = 1; i <= count; ++i) {
            const ltc_event e = test_event(i);
            // _exit skips exit handlers and the flush of stdio buffers copied from the parent; the
            // status tells the parent which step failed (1 map, 2 push, 0 done).
            if (ltc_client_events_push(mine, &e) != 0)
                _exit(2);
            // With a period of 300 us, 1500 pushes take at least 0.45 s of sleeping.
            ts_sleep_us(period_us);
        }
        _exit(0);
    }
    return pid;
}

TEST_F(ClientNext, KeepsUpWithAnotherProcessNoneSkippedNoneDoubled)
{
    ASSERT_EQ(ltc_client_open(kd.key.c_str(), &client), 0);
    // 1500 events are far more than 128, so the reader must keep up across processes for none to
    // be lost.
    constexpr uint32_t count = 1500;
    const pid_t pacer = start_pacer(kd.key, count, 300);
    ASSERT_GT(pacer, 0);
    std::vector<uint32_t> got;
    ltc_event e{};
    while (got.size() < count) {
        // Waits up to 5 s for each event; any non-zero result ends the loop, and the size check
        // below then fails.
        const int rc = ltc_client_next(client, &e, 5000000);
        if (rc != 0)
            break;
        got.push_back(e.timecode);
    }
    EXPECT_EQ(ts_child_reap(pacer, 20000), 0);
    ASSERT_EQ(got.size(), count);
    for (uint32_t i = 0; i < count; ++i)
        ASSERT_EQ(got[i], i + 1) << "position " << i;
    ltc_client_stats st{};
    ltc_client_stats_of(client, &st);
    EXPECT_EQ(st.lost, 0u);
}

TEST_F(ClientNext, WaitsForThePushAndTimesOut)
{
    ASSERT_EQ(ltc_client_open(kd.key.c_str(), &client), 0);
    ltc_event e{};
    const int64_t start = ts_mono_ms();
    // 300 000 us is 300 ms; the elapsed time is checked in milliseconds, with 290 as the lower
    // bound and 3000 as a generous upper one.
    EXPECT_EQ(ltc_client_next(client, &e, 300000), -ETIMEDOUT);
    const int64_t took = ts_mono_ms() - start;
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 3000);
    // One event with no pause; the 10 s wait below ends as soon as it is pushed.
    const pid_t pacer = start_pacer(kd.key, 1, 0);
    EXPECT_EQ(ltc_client_next(client, &e, 10000000), 0);
    EXPECT_EQ(e.timecode, 1u);
    ts_child_reap(pacer, 10000);
}

TEST_F(ClientNext, FollowsTheSegmentToItsSuccessor)
{
    ASSERT_EQ(ltc_client_open(kd.key.c_str(), &client), 0);
    push_counted(1, 3);
    ltc_event e{};
    ASSERT_EQ(ltc_client_next(client, &e, 0), 0);
    EXPECT_EQ(e.timecode, 1u);
    // The publisher removes the segment with two events unread, and makes a fresh one a little later.
    ASSERT_EQ(ltc_client_events_remove(pub), 0);
    // Cleared so TearDown does not unmap a segment that removal already released.
    pub = nullptr;
    pid_t maker = fork();
    if (maker == 0) {
        // The fresh segment comes 200 ms later, so the client must first finish the old ring and
        // then wait for the successor.
        ts_sleep_us(200000);
        ltc_events *fresh = nullptr;
        if (ltc_client_events_map_publisher(kd.key.c_str(), 0666, -1, &fresh, nullptr, 0) != 0)
            _exit(1);
        for (uint32_t tc = 101; tc <= 102; ++tc) {
            const ltc_event n = test_event(tc);
            ltc_client_events_push(fresh, &n);
        }
        _exit(0);
    }
    ASSERT_GT(maker, 0);
    std::vector<uint32_t> got;
    // Stops at four events or at the first non-zero result, so a failure shows up as a short list
    // in the check below.
    while (got.size() < 4 && ltc_client_next(client, &e, 5000000) == 0)
        got.push_back(e.timecode);
    // The two unread events of the old segment come before the successor's 101 and 102, and none
    // is lost.
    EXPECT_EQ(got, (std::vector<uint32_t>{2, 3, 101, 102}));
    EXPECT_EQ(ts_child_reap(maker, 10000), 0);
    ltc_client_stats st{};
    ltc_client_stats_of(client, &st);
    EXPECT_EQ(st.reopened, 1u);
    EXPECT_EQ(st.lost, 0u);
    // Maps the successor so TearDown has a mapping to unmap.
    ASSERT_EQ(ltc_client_events_attach(kd.key.c_str(), &pub), 0);
}

TEST_F(ClientNext, AJammedSegmentIsReportedInTime)
{
    ASSERT_EQ(ltc_client_open(kd.key.c_str(), &client), 0);
    // Bit 0 of entry 0's reserved[2] marks a push under way; it stays set, so the reader cannot
    // finish a read.
    pub->ring[0].reserved[2] |= 1; // a push that never ends
    ltc_event e{};
    const int64_t start = ts_mono_ms();
    // Reported as -EBUSY; the 3 s bound checks that the reader does not hang on the jammed entry.
    EXPECT_EQ(ltc_client_next(client, &e, 100000), -EBUSY);
    EXPECT_LT(ts_mono_ms() - start, 3000);
    // Clears the bit again before TearDown.
    pub->ring[0].reserved[2] &= 0xFE;
}

// The next push after damage is returned, as the delivered'th event of the client, none lost.
void expect_next_push_comes(ltc_events *pub, ltc_client *client, uint64_t delivered)
{
    // A word that no case pushes, so the returned event is surely this push.
    const ltc_event pushed = test_event(0x0F000000);
    ASSERT_EQ(ltc_client_events_push(pub, &pushed), 0);
    ltc_event e{};
    ASSERT_EQ(ltc_client_next(client, &e, 0), 0);
    // test_same_event ignores the push number, which the ring writes itself.
    EXPECT_TRUE(test_same_event(e, pushed));
    ltc_client_stats st{};
    ltc_client_stats_of(client, &st);
    EXPECT_EQ(st.delivered, delivered);
    EXPECT_EQ(st.lost, 0u);
}

// A ring as a hostile or foreign writer leaves it, written straight into the segment; `before` is a copy of the ring taken
// after the first 130 of the 135 pushes that the reader has taken.
struct written_ring_case {
    const char *name;
    void (*write)(ltc_events *seg, const ltc_event *before);
};

const written_ring_case written_rings[] = {
    {"random bytes, entry 0's push number even",
     [](ltc_events *seg, const ltc_event *) {
         // Fixed seed 7, so every run writes the same bytes.
         std::mt19937 rng(7);
         auto *bytes = reinterpret_cast<uint8_t *>(seg->ring);
         for (size_t i = 0; i < sizeof seg->ring; ++i)
             bytes[i] = static_cast<uint8_t>(rng());
         // Bit 0 cleared so the noise is not read as a push under way, which the jammed test shows
         // is reported as -EBUSY, not as damage.
         seg->ring[0].reserved[2] &= 0xFE;
     }},
    {"sane events whose push numbers are all 0",
     [](ltc_events *seg, const ltc_event *) {
         // All 128 entries are overwritten with well-formed events, so only their zero push
         // numbers are wrong.
         for (int k = 0; k < 128; ++k) {
             seg->ring[k] = test_event(0x0E000000 + static_cast<uint32_t>(k));
             seg->ring[k].reserved[2] = seg->ring[k].reserved[3] = 0;
         }
     }},
    {"an earlier copy of the ring written back",
     [](ltc_events *seg, const ltc_event *before) { std::memcpy(static_cast<void *>(seg->ring), before, sizeof seg->ring); }},
    {"the reader's last event changed, the push numbers kept",
     [](ltc_events *seg, const ltc_event *) { seg->ring[0].timecode ^= 1; }},
};

TEST(ClientDamage, ADamagedRingIsToldOnceNothingIsRepeatedAndTheNextPushComes)
{
    for (const written_ring_case &c : written_rings) {
        SCOPED_TRACE(c.name);
        channel ch;
        ASSERT_TRUE(ch.open());
        ltc_events *pub = ch.pub;
        ltc_client *client = ch.client;
        ltc_event before[128], e{};
        // All 135 events are pushed and read one by one, so the reader is up to date and the ring,
        // larger than 128, has gone round at least once.
        for (uint32_t i = 1; i <= 135; ++i) {
            ASSERT_TRUE(ch.push(i));
            ASSERT_EQ(ltc_client_next(client, &e, 0), 0);
            ASSERT_EQ(e.timecode, i);
            if (i == 130) {
                // Copies the held events of the ring as they are after push 130, for the case that
                // writes them back.
                ASSERT_EQ(ltc_client_events_read(pub, before, 128), 0);
            }
        }
        c.write(pub, before);
        // The damage is reported once as -EBADMSG; the next calls neither report it again nor
        // return any damaged entry.
        EXPECT_EQ(ltc_client_next(client, &e, 0), -EBADMSG) << "told";
        EXPECT_EQ(ltc_client_next(client, &e, 0), -ETIMEDOUT) << "once";
        EXPECT_EQ(ltc_client_next(client, &e, 100000), -ETIMEDOUT) << "it sleeps until the next push";
        // The reader takes up again with the next real push, which is its 136th event.
        expect_next_push_comes(pub, client, 136);
    }
}

TEST_F(ClientNext, APushWhoseRawStampCannotBeIsRefusedAndTheNextComes)
{
    ASSERT_EQ(ltc_client_open(kd.key.c_str(), &client), 0);
    const ltc_event first = test_event(1);
    ASSERT_EQ(ltc_client_events_push(pub, &first), 0);
    ltc_event e{};
    ASSERT_EQ(ltc_client_next(client, &e, 0), 0);
    // Not later than the event returned before it, before boot, or ahead of the clock: none of them is returned.
    for (int64_t mono : {first.mono_ns, first.mono_ns - 1, int64_t{0}, int64_t{-1}, INT64_MIN, INT64_MAX,
                         time_mono_ns() + 3600000000000}) {
        ltc_event bad = test_event(2);
        bad.mono_ns = mono;
        ASSERT_EQ(ltc_client_events_push(pub, &bad), 0);
    }
    // One -EBADMSG for each of the seven refused pushes, in order.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(ltc_client_next(client, &e, 0), -EBADMSG) << "push " << i;
    EXPECT_EQ(ltc_client_next(client, &e, 0), -ETIMEDOUT);
    // Only the first event and this one count as delivered, so 2.
    expect_next_push_comes(pub, client, 2);
}

TEST_F(ClientNext, AdoptTakesOverAMapping)
{
    ltc_events *mine = nullptr;
    // 17 here, where mapped_fixture gets 0 for a key with no segment yet.
    ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &mine), 17);
    // A null mapping is refused with -EINVAL.
    EXPECT_EQ(ltc_client_adopt(kd.key.c_str(), nullptr, &client), -EINVAL);
    // The test never unmaps mine; after a successful adopt it is left to the client, which
    // TearDown closes.
    ASSERT_EQ(ltc_client_adopt(kd.key.c_str(), mine, &client), 0);
    push_counted(1, 1);
    ltc_event e{};
    ASSERT_EQ(ltc_client_next(client, &e, 0), 0);
    EXPECT_EQ(e.timecode, 1u);
}

using ClientNewest = published;

TEST_F(ClientNewest, CopiesTheNewestFirstAndOnlyWrittenOnes)
{
    ASSERT_EQ(ltc_client_open(kd.key.c_str(), &client), 0);
    ltc_event out[128];
    // Nothing pushed yet: 0 copied.
    EXPECT_EQ(ltc_client_newest(client, out, 128), 0);
    push_counted(1, 5);
    // Newest first: out[0] is word 5 and out[2] is word 3.
    ASSERT_EQ(ltc_client_newest(client, out, 3), 3);
    EXPECT_EQ(out[0].timecode, 5u);
    EXPECT_EQ(out[2].timecode, 3u);
    ASSERT_EQ(ltc_client_newest(client, out, 128), 5);
    EXPECT_EQ(out[4].timecode, 1u);
    // Counts of 0 and 129 are both refused, so a valid count is 1 to 128.
    EXPECT_EQ(ltc_client_newest(client, out, 0), -EINVAL);
    EXPECT_EQ(ltc_client_newest(client, out, 129), -EINVAL);
    // It does not move the place of next.
    ltc_event e{};
    // Newest copied events without taking them, so next still returns word 1.
    ASSERT_EQ(ltc_client_next(client, &e, 0), 0);
    EXPECT_EQ(e.timecode, 1u);
}

struct at_case {
    const char *name;
    uint32_t word;
    uint8_t rate;
    uint8_t flags;
    int64_t offset_us; // the instant, relative to the event's stamp
    uint32_t expected;
};

using ClientTimecodeAt = published;

TEST_F(ClientTimecodeAt, FromOneEventWithItsFacts)
{
    const int64_t stamp = recent_us();
    const uint8_t df = LTC_FACTS_DROP_FRAME;
    // At 25 fps a frame lasts 40 000 us; at its stamp an event's next label is running, so an
    // offset of 0 to 39 999 gives word + 1 and 40 000 gives word + 2. In drop-frame, labels 00 and
    // 01 are skipped at each minute not divisible by ten: 00:00:59;29 + 1 is 00:01:00;02. One
    // second on from 59;28 is 29.97 frames, so 30 labels: 59;29, then ;02 to ;29 of minute 1, then
    // 01:01;00. −40 000 us is more than one 29.97 frame (about 33 367 us) before the stamp, so one
    // label back.
    const at_case cases[] = {
        {"25: at the stamp the next frame runs", 0x10000000, LTC_RATE_25, 0, 0, 0x10000001},
        {"25: still that frame 1 us before its end", 0x10000000, LTC_RATE_25, 0, 39999, 0x10000001},
        {"25: the frame after", 0x10000000, LTC_RATE_25, 0, 40000, 0x10000002},
        {"25: into the next minute", 0x00005924, LTC_RATE_25, 0, 0, 0x00010000},
        {"25: before the stamp the word's own frame", 0x10000000, LTC_RATE_25, 0, -1, 0x10000000},
        {"24: one frame and a bit later", 0x01020323, LTC_RATE_24, 0, 41667, 0x01020401},
        {"30: round the day", 0x23595929, LTC_RATE_30, 0, 0, 0x00000000},
        {"29.97 DF: minute 1 starts at frame 02", 0x00005929, LTC_RATE_29_97, df, 0, 0x00010002},
        {"29.97 DF: minute 10 keeps frame 00", 0x00095929, LTC_RATE_29_97, df, 0, 0x00100000},
        {"29.97 DF: minute 20 keeps frame 00", 0x00195929, LTC_RATE_29_97, df, 0, 0x00200000},
        {"29.97 DF: minute 11 drops again", 0x00105929, LTC_RATE_29_97, df, 0, 0x00110002},
        {"29.97 DF: one second is 30 labels over a drop", 0x00005928, LTC_RATE_29_97, df, 1000000, 0x00010100},
        {"29.97 DF: back over a drop", 0x00110002, LTC_RATE_29_97, df, -40000, 0x00105929},
        {"29.97 DF: back over a tenth minute", 0x00100000, LTC_RATE_29_97, df, -40000, 0x00095929},
        {"29.97 DF: round the day", 0x23595929, LTC_RATE_29_97, df, 0, 0x00000000},
        {"25 reversed: labels count down", 0x10000000, LTC_RATE_25, LTC_FACTS_REVERSE, 0, 0x09595924},
        {"25 reversed, two frames on", 0x10000000, LTC_RATE_25, LTC_FACTS_REVERSE, 40000, 0x09595923},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        key_dir own;
        ltc_events *seg = nullptr;
        // Each case maps a segment of its own and pushes before the open; timecode_at still finds
        // the event, since it looks at the held events, not at the stream.
        ASSERT_EQ(ltc_client_events_map(own.key.c_str(), &seg), 0);
        const ltc_event e = fact_event(c.word, stamp, c.rate, c.flags);
        ASSERT_EQ(ltc_client_events_push(seg, &e), 0);
        ltc_client *cl = nullptr;
        ASSERT_EQ(ltc_client_open(own.key.c_str(), &cl), 0);
        ltc_client_time t{};
        ASSERT_EQ(ltc_client_timecode_at(cl, stamp + c.offset_us, &t), 0);
        EXPECT_EQ(t.timecode, c.expected) << std::hex << t.timecode << " instead of " << c.expected;
        EXPECT_EQ(t.rate_from_facts, 1);
        // age_us is the instant minus the event's stamp, here exactly the case's offset.
        EXPECT_EQ(t.age_us, c.offset_us);
        EXPECT_EQ(t.event_time_us, stamp);
        EXPECT_EQ(t.drop_frame, (c.flags & df) != 0);
        EXPECT_GE(t.frame_phase, 0.0);
        EXPECT_LT(t.frame_phase, 1.0);
        ltc_client_close(&cl);
        ltc_client_events_unmap(seg);
    }
}

TEST_F(ClientTimecodeAt, PicksTheNewestEventAtOrBeforeTheInstant)
{
    const int64_t t0 = recent_us();
    for (uint32_t i = 0; i < 3; ++i) {
        // Three events 40 ms apart: words 0x01000000 to 0x01000002 at t0, t0 + 40 000 and t0 + 60
        // 000... no: at t0, t0 + 40 000 and t0 + 80 000.
        const ltc_event e = fact_event(0x01000000 + i, t0 + 40000 * i, LTC_RATE_25);
        ASSERT_EQ(ltc_client_events_push(pub, &e), 0);
    }
    ASSERT_EQ(ltc_client_open(kd.key.c_str(), &client), 0);
    ltc_client_time t{};
    // t0 + 60 000 lies between the second event (t0 + 40 000) and the third, so the second is
    // used: word 0x01000001 one label on is 0x01000002, and 20 000 of its 40 000 us have passed,
    // phase 0.5.
    ASSERT_EQ(ltc_client_timecode_at(client, t0 + 60000, &t), 0);
    EXPECT_EQ(t.event_time_us, t0 + 40000);
    EXPECT_EQ(t.timecode, 0x01000002u);
    EXPECT_NEAR(t.frame_phase, 0.5, 1e-9);
    // An instant earlier than every held event falls back to the oldest one.
    ASSERT_EQ(ltc_client_timecode_at(client, t0 - 10000, &t), 0) << "before every event: from the oldest";
    EXPECT_EQ(t.event_time_us, t0);
    EXPECT_EQ(t.timecode, 0x01000000u);
}

TEST_F(ClientTimecodeAt, MeasuresTheRateWithoutFacts)
{
    const int64_t t0 = recent_us();
    ASSERT_EQ(ltc_client_open(kd.key.c_str(), &client), 0);
    ltc_client_time t{};
    EXPECT_EQ(ltc_client_timecode_at(client, t0, &t), -ENODATA) << "nothing pushed";
    ltc_event e = test_event(0x02000000, t0);
    e.reserved[1] = 0; // no facts
    // The raw stamp 5 000 000 000 ns is fixed, so the interval between pushes comes only from the
    // raw stamps set below.
    e.mono_ns = 5000000000;
    ASSERT_EQ(ltc_client_events_push(pub, &e), 0);
    // With no facts the rate comes from the interval between two events, and one event has none.
    EXPECT_EQ(ltc_client_timecode_at(client, t0, &t), -ENODATA) << "one event has no interval";
    for (uint32_t i = 1; i < 10; ++i) {
        e.timecode = 0x02000000 + i;
        e.time_us = t0 + 40000 * i;
        // Raw stamps 40 000 000 ns apart: 25 frames a second.
        e.mono_ns = 5000000000 + 40000000LL * i;
        ASSERT_EQ(ltc_client_events_push(pub, &e), 0);
    }
    // The newest event, word 09, is stamped t0 + 360 000; at its stamp the label is 10, and 100 ms
    // more is 2.5 frames, so two more labels: 12.
    ASSERT_EQ(ltc_client_timecode_at(client, t0 + 9 * 40000 + 100000, &t), 0);
    EXPECT_EQ(t.rate_from_facts, 0);
    EXPECT_NEAR(t.fps, 25.0, 1e-6);
    EXPECT_EQ(t.timecode, 0x02000012u) << "09, one frame on at the stamp, and two more in 100 ms";
}

TEST_F(ClientTimecodeAt, RefusesAWordThatIsNoTimecode)
{
    // Hour 25 is no time of day, so the word cannot be a timecode.
    const ltc_event e = fact_event(0x25000000, recent_us(), LTC_RATE_25);
    ASSERT_EQ(ltc_client_events_push(pub, &e), 0);
    ASSERT_EQ(ltc_client_open(kd.key.c_str(), &client), 0);
    ltc_client_time t{};
    EXPECT_EQ(ltc_client_timecode_at(client, e.time_us, &t), -EBADMSG);
    // A null result pointer is refused with -EINVAL before anything else.
    EXPECT_EQ(ltc_client_timecode_at(client, e.time_us, nullptr), -EINVAL);
}

// Stamps that no frame pushed since boot can carry: the event is refused rather than used.
struct stamp_case {
    const char *name;
    std::optional<int64_t> time_us; // none: a few seconds ago
    std::optional<int64_t> mono_ns; // none: the same instant on the raw clock
    std::optional<int64_t> instant; // none: half a second after a few seconds ago
    int expected;
};

// How long ago the machine started, suspended time included.
int64_t boot_age_us()
{
    return ts_clock_ns(CLOCK_BOOTTIME) / 1000;
}

TEST(ClientTimecodeAtRefusal, StampsThatCannotBeAndInstantsBeforeTheEpoch)
{
    const int64_t now_us = time_now_us();
    // The wall-clock time of boot: now minus the time since boot, which includes suspend.
    const int64_t booted_us = now_us - boot_age_us();
    const std::nullopt_t keep = std::nullopt;
    // A bad event stamp is -EBADMSG; only an instant before the epoch is -EINVAL. An instant at
    // INT64_MAX is accepted when the stamp is sound.
    const stamp_case cases[] = {
        {"a frame of a few seconds ago", keep, keep, keep, 0},
        {"an instant far in the future", keep, keep, INT64_MAX, 0},
        {"before the epoch", -1, keep, keep, -EBADMSG},
        {"the earliest stamp", INT64_MIN, keep, keep, -EBADMSG},
        {"the latest stamp", INT64_MAX, keep, INT64_MAX, -EBADMSG},
        {"a minute ahead of the clock", now_us + 60000000, keep, keep, -EBADMSG},
        {"a minute before the boot", booted_us - 60000000, keep, keep, -EBADMSG},
        {"a raw stamp of 0", keep, 0, keep, -EBADMSG},
        {"a negative raw stamp", keep, -1, keep, -EBADMSG},
        {"the earliest raw stamp", keep, INT64_MIN, keep, -EBADMSG},
        {"the latest raw stamp", keep, INT64_MAX, keep, -EBADMSG},
        {"a raw stamp a minute ahead", keep, time_mono_ns() + 60000000000, keep, -EBADMSG},
        {"an instant before the epoch", keep, keep, -1, -EINVAL},
        {"the earliest instant", keep, keep, INT64_MIN, -EINVAL},
    };
    for (const stamp_case &c : cases) {
        SCOPED_TRACE(c.name);
        channel ch;
        ASSERT_TRUE(ch.open());
        const int64_t stamp = recent_us();
        ltc_event e = fact_event(0x10000000, stamp, LTC_RATE_25);
        // value_or keeps fact_event's stamp when the case gives none.
        e.time_us = c.time_us.value_or(e.time_us);
        e.mono_ns = c.mono_ns.value_or(e.mono_ns);
        ASSERT_EQ(ltc_client_events_push(ch.pub, &e), 0);
        // By default half a second after the stamp.
        const int64_t instant = c.instant.value_or(stamp + 500000);
        ltc_client_time t{};
        EXPECT_EQ(ltc_client_timecode_at(ch.client, instant, &t), c.expected);
        if (c.expected == 0) {
            // With a recent positive stamp, even an instant of INT64_MAX minus the stamp fits in
            // int64_t.
            EXPECT_EQ(t.age_us, instant - e.time_us);
            EXPECT_GE(t.frame_phase, 0.0);
            EXPECT_LT(t.frame_phase, 1.0);
        }
    }
}

// Two consecutive pushes without facts, the rate measured from their raw stamps.
struct interval_case {
    const char *name;
    int64_t older_mono_ns; // relative to the newer event's raw stamp; or an absolute stamp when `absolute`
    bool absolute;
    int expected;
};

TEST(ClientTimecodeAtRefusal, AMeasuredRateThatLtcCannotHave)
{
    // 40 ms and 80 ms give 25 and 12.5 frames a second and are accepted; 1 ms and 1 s, a zero
    // interval and a reversed one are refused; an impossible older raw stamp leaves no usable
    // interval, so -ENODATA instead of -EBADMSG.
    const interval_case cases[] = {
        {"40 ms: 25 frames a second", -40000000, false, 0},
        {"80 ms: half of 25", -80000000, false, 0},
        {"1 ms: a thousand frames a second", -1000000, false, -EBADMSG},
        {"1 s: one frame a second", -1000000000, false, -EBADMSG},
        {"the same raw stamp", 0, false, -EBADMSG},
        {"the older stamped later", 40000000, false, -EBADMSG},
        {"an older raw stamp that cannot be: no interval", INT64_MIN, true, -ENODATA},
    };
    for (const interval_case &c : cases) {
        SCOPED_TRACE(c.name);
        channel ch;
        ASSERT_TRUE(ch.open());
        const int64_t t0 = recent_us();
        ltc_event newer = test_event(0x02000001, t0);
        newer.reserved[1] = 0; // no facts
        ltc_event older = newer;
        older.timecode = 0x02000000;
        older.time_us = t0 - 40000;
        // A relative value is added to the newer event's raw stamp, which is the raw clock's now.
        older.mono_ns = c.absolute ? c.older_mono_ns : newer.mono_ns + c.older_mono_ns;
        ASSERT_EQ(ltc_client_events_push(ch.pub, &older), 0);
        ASSERT_EQ(ltc_client_events_push(ch.pub, &newer), 0);
        ltc_client_time t{};
        EXPECT_EQ(ltc_client_timecode_at(ch.client, t0, &t), c.expected);
    }
}

struct add_case {
    uint32_t word;
    int64_t frames;
    int fps;
    int drop;
    int rc;
    uint32_t expected;
};

TEST(ClientTimecodeAdd, CountsLabelsAtEachRate)
{
    // 24 × 60 × 60 × 25 = 2 160 000 frames is one day at 25 fps and comes back to 00:00:00:00. Ten
    // drop-frame minutes are 18 000 − 9 × 2 = 17 982 frames, and 144 of them (6 × 24) make a day.
    // The 1800 frames of minute 0 lead to 00:01:00;02. Frames 25 at 25 fps, the non-decimal frame
    // digit 0x0A and hour 24 are -EBADMSG; rate 29 and drop-frame at 25 are -EINVAL.
    const add_case cases[] = {
        {0x00000000, 1, 25, 0, 0, 0x00000001},
        {0x00000000, -1, 25, 0, 0, 0x23595924},
        {0x00000000, 24 * 60 * 60 * 25, 25, 0, 0, 0x00000000},
        {0x00005923, 1, 24, 0, 0, 0x00010000},
        {0x00005929, 1, 30, 0, 0, 0x00010000},
        {0x00005929, 1, 30, 1, 0, 0x00010002},
        {0x00000000, 17982, 30, 1, 0, 0x00100000}, // ten drop-frame minutes
        {0x00000000, 1800, 30, 1, 0, 0x00010002},
        {0x00000000, 17982 * 6 * 24, 30, 1, 0, 0x00000000},
        {0x00010000, 0, 30, 1, -EBADMSG, 0}, // a label that drop-frame counting skips
        {0x00000025, 0, 25, 0, -EBADMSG, 0},
        {0x0000000A, 0, 30, 0, -EBADMSG, 0},
        {0x24000000, 0, 30, 0, -EBADMSG, 0},
        {0x00000000, 0, 29, 0, -EINVAL, 0},
        {0x00000000, 0, 25, 1, -EINVAL, 0},
    };
    for (const auto &c : cases) {
        // Preset so a successful call that left out unwritten would not match the expected word.
        uint32_t out = 0xDEAD;
        EXPECT_EQ(ltc_client_timecode_add(c.word, c.frames, c.fps, c.drop, &out), c.rc)
            << std::hex << c.word << " + " << std::dec << c.frames;
        if (c.rc == 0) {
            EXPECT_EQ(out, c.expected) << std::hex << c.word << " + " << std::dec << c.frames << " gave " << std::hex << out;
        }
    }
}

TEST(ClientFormat, WritesColonsOrASemicolonBeforeTheFrames)
{
    // Twelve bytes hold the eleven characters and the terminating NUL; eleven are refused.
    char buf[12];
    EXPECT_EQ(ltc_client_format(0x01020304, 0, buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "01:02:03:04");
    EXPECT_EQ(ltc_client_format(0x23595929, 1, buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "23:59:59;29");
    EXPECT_EQ(ltc_client_format(0x01020304, 0, buf, 11), -EINVAL);
    EXPECT_EQ(ltc_client_format(0x01020304, 0, nullptr, 12), -EINVAL);
}

TEST(ClientFacts, DecodesTheReservedBytes)
{
    ltc_client_facts f{};
    ltc_event e{};
    // A zeroed event has no facts: present and fps_num are 0.
    ltc_client_facts_of(&e, &f);
    EXPECT_EQ(f.present, 0);
    EXPECT_EQ(f.fps_num, 0);
    e.reserved[0] = LTC_RATE_29_97;
    e.reserved[1] = LTC_FACTS_PRESENT | LTC_FACTS_DROP_FRAME | LTC_FACTS_COLOR_FRAME;
    ltc_client_facts_of(&e, &f);
    EXPECT_EQ(f.present, 1);
    // 29.97 is given as the fraction 30000/1001.
    EXPECT_EQ(f.fps_num, 30000);
    EXPECT_EQ(f.fps_den, 1001);
    EXPECT_EQ(f.drop_frame, 1);
    EXPECT_EQ(f.color_frame, 1);
    EXPECT_EQ(f.reverse, 0);
    e.reserved[0] = 99; // a rate code this library does not know
    e.reserved[1] = LTC_FACTS_PRESENT | LTC_FACTS_REVERSE;
    ltc_client_facts_of(&e, &f);
    // An unknown rate code gives LTC_RATE_UNKNOWN and no rate, while the flag bits are still
    // decoded.
    EXPECT_EQ(f.rate_code, LTC_RATE_UNKNOWN);
    EXPECT_EQ(f.fps_num, 0);
    EXPECT_EQ(f.reverse, 1);
}

} // namespace
