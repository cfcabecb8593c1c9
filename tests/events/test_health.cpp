// Tests of the health record beside the event segment: the publisher's map, the sequence lock against torn copies, older
// and foreign records, and ltc_client_health's results.
#include "events_test_support.h"
#include "ltc_client.h"
#include "ltc_health.h"

#include <atomic>
#include <cmath>
#include <thread>

namespace {

int health_id(const std::string &path)
{
    key_t key = ftok(path.c_str(), LTC_HEALTH_PROJECT_ID);
    return key == -1 ? -1 : shmget(key, 0, 0);
}

// A record whose every figure follows from n, so that a copy mixing two records shows.
ltc_health record_of(uint64_t n)
{
    ltc_health r{};
    r.updated_mono_ns = time_mono_ns();
    r.timecode = (uint32_t)n;
    r.level_peak_dbfs = -(double)(n % 1000);
    r.frames_decoded = n;
    r.frames_missed = n * 3;
    r.chrony_samples = n * 7;
    r.user_bits_count = LTC_HEALTH_USER_BITS_MAX;
    for (int k = 0; k < LTC_HEALTH_USER_BITS_MAX; k++)
        r.user_bits_newest[k].user_bits = (uint32_t)(n + k);
    return r;
}

bool consistent(const ltc_health &r)
{
    const uint64_t n = r.frames_decoded;
    bool ok = r.timecode == (uint32_t)n && r.level_peak_dbfs == -(double)(n % 1000) && r.frames_missed == n * 3 &&
              r.chrony_samples == n * 7;
    for (int k = 0; k < LTC_HEALTH_USER_BITS_MAX; k++)
        ok = ok && r.user_bits_newest[k].user_bits == (uint32_t)(n + k);
    return ok;
}

struct HealthRecord : ::testing::Test {
    key_dir kd;
    ltc_health *pub = nullptr;
    void TearDown() override
    {
        if (pub != nullptr)
            ltc_health_detach(pub);
    }
};

TEST_F(HealthRecord, PublishedRecordsReachReadersWhole)
{
    const ltc_health *reader = nullptr;
    EXPECT_EQ(ltc_health_attach(kd.key.c_str(), &reader), -ENXIO) << "no publisher yet";
    EXPECT_EQ(ltc_health_attach((kd.dir + "/missing").c_str(), &reader), -ENOENT);
    ASSERT_EQ(ltc_health_map_publisher(kd.key.c_str(), 0640, -1, &pub), 0);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(health_id(kd.key), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0640u);
    EXPECT_EQ(ds.shm_segsz, (size_t)LTC_HEALTH_SEGMENT_SIZE);

    ASSERT_EQ(ltc_health_attach(kd.key.c_str(), &reader), 0);
    ltc_health got{};
    EXPECT_EQ(ltc_health_read(reader, &got), -ENODATA) << "nothing written yet";

    // A writer publishing many thousand times a second (the daemon does once a second); every copy the reader makes is one
    // whole record.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (uint64_t n = 1; !stop.load(); n++) {
            ltc_health r = record_of(n);
            ltc_health_publish(pub, &r);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    int copies = 0, torn = 0;
    const int64_t until = time_mono_ns() + 300000000;
    while (time_mono_ns() < until) {
        int rc = ltc_health_read(reader, &got);
        if (rc == -ENODATA)
            continue;
        EXPECT_EQ(rc, 0);
        if (rc != 0)
            break;
        copies++;
        torn += !consistent(got);
        EXPECT_EQ(got.magic, LTC_HEALTH_MAGIC);
        EXPECT_EQ(got.version, LTC_HEALTH_VERSION);
        EXPECT_EQ(got.size, sizeof(ltc_health));
        EXPECT_EQ(got.seq % 2, 0u);
    }
    stop.store(true);
    writer.join();
    EXPECT_GT(copies, 100);
    EXPECT_EQ(torn, 0) << "of " << copies << " copies";
    ltc_health_detach(reader);
}

TEST_F(HealthRecord, OlderRecordsReadWithTheirFieldsOnly)
{
    ASSERT_EQ(ltc_health_map_publisher(kd.key.c_str(), 0644, -1, &pub), 0);
    ltc_health r = record_of(5);
    ASSERT_EQ(ltc_health_publish(pub, &r), 0);
    // A publisher of an earlier version filled less: what lies beyond its size reads as zero.
    pub->size = (uint16_t)offsetof(ltc_health, user_bits_newest);
    const ltc_health *reader = nullptr;
    ASSERT_EQ(ltc_health_attach(kd.key.c_str(), &reader), 0);
    ltc_health got{};
    ASSERT_EQ(ltc_health_read(reader, &got), 0);
    EXPECT_EQ(got.frames_decoded, 5u);
    EXPECT_EQ(got.user_bits_newest[0].user_bits, 0u);
    // Not a health record at all.
    pub->magic = 0x12345678;
    EXPECT_EQ(ltc_health_read(reader, &got), -ENODATA);
    // A write that never ends.
    pub->magic = LTC_HEALTH_MAGIC;
    pub->seq |= 1;
    EXPECT_EQ(ltc_health_read(reader, &got), -EBUSY);
    ltc_health_detach(reader);
    EXPECT_EQ(ltc_health_read(nullptr, &got), -EINVAL);
    EXPECT_EQ(ltc_health_publish(pub, nullptr), -EINVAL);
    EXPECT_EQ(ltc_health_map_publisher(kd.key.c_str(), 01000, -1, &pub), -EINVAL);
}

TEST_F(HealthRecord, PublisherReplacesASegmentItCannotUse)
{
    // A small segment at the key, as a foreign program or an older layout left it.
    key_t key = ftok(kd.key.c_str(), LTC_HEALTH_PROJECT_ID);
    const int small = shmget(key, 64, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(small, 0);
    ASSERT_EQ(ltc_health_map_publisher(kd.key.c_str(), 0644, -1, &pub), 0);
    EXPECT_NE(health_id(kd.key), small);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(health_id(kd.key), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, (size_t)LTC_HEALTH_SEGMENT_SIZE);
}

// ltc_client_health: no record, a record not written yet, a fresh one, a stale one, and a publisher that made the record
// afresh after the client attached.
TEST_F(HealthRecord, ClientTellsMissingFreshAndStaleRecords)
{
    ltc_events *seg = nullptr;
    ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 0);
    ltc_client *c = nullptr;
    ASSERT_EQ(ltc_client_open(kd.key.c_str(), &c), 0);
    ltc_health got{};
    EXPECT_EQ(ltc_client_health(c, &got), -ENXIO);
    EXPECT_EQ(ltc_client_health(c, nullptr), -EINVAL);
    EXPECT_EQ(ltc_client_health(nullptr, &got), -EINVAL);

    ASSERT_EQ(ltc_health_map_publisher(kd.key.c_str(), 0644, -1, &pub), 0);
    EXPECT_EQ(ltc_client_health(c, &got), -ENODATA);
    ltc_health r = record_of(9);
    ASSERT_EQ(ltc_health_publish(pub, &r), 0);
    ASSERT_EQ(ltc_client_health(c, &got), 0);
    EXPECT_TRUE(consistent(got));

    r.updated_mono_ns = time_mono_ns() - 3500000000LL;
    ASSERT_EQ(ltc_health_publish(pub, &r), 0);
    EXPECT_EQ(ltc_client_health(c, &got), -ESTALE);
    EXPECT_TRUE(consistent(got)) << "a stale record is still given";

    // The publisher's segment removed and made afresh: the client follows at its next call.
    shmctl(health_id(kd.key), IPC_RMID, nullptr);
    ltc_health_detach(pub);
    pub = nullptr;
    ASSERT_EQ(ltc_health_map_publisher(kd.key.c_str(), 0644, -1, &pub), 0);
    r = record_of(11);
    ASSERT_EQ(ltc_health_publish(pub, &r), 0);
    ASSERT_EQ(ltc_client_health(c, &got), 0);
    EXPECT_EQ(got.frames_decoded, 11u);
    EXPECT_STRNE(ltc_client_strerror(-ESTALE), ltc_client_strerror(-EPERM));
    ltc_client_close(&c);
    ltc_client_events_unmap(seg);
}

} // namespace
