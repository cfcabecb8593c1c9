// Test of ltc_decoder_create when an allocation fails; this executable links with calloc wrapped so the test can refuse it.
#include "ltc_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>

extern "C" void *__real_calloc(size_t n, size_t size);

namespace {
int callocs_allowed = -1; // callocs that succeed before the next is refused; -1: all succeed
}

extern "C" void *__wrap_calloc(size_t n, size_t size)
{
    if (callocs_allowed == 0)
        return nullptr;
    if (callocs_allowed > 0)
        callocs_allowed--;
    return __real_calloc(n, size);
}

// The decoder itself, then (with the median filter) the filter's counts: whichever fails, create returns -12 with an empty
// handle, and frees what it had already allocated (the sanitizer build's leak check sees a leak otherwise).
TEST(LtcDecoderAlloc, FailedAllocationReturnsMinus12AndEmptyHandle)
{
    struct {
        int allowed, half_width;
    } cases[] = {{0, 0}, {0, 5}, {1, 5}};
    for (const auto &c : cases) {
        int token = 0;
        ltc_decoder *d = reinterpret_cast<ltc_decoder *>(&token); // stale value that the failure must clear
        callocs_allowed = c.allowed;
        int rc = ltc_decoder_create(&d, 48000, c.half_width, nullptr, nullptr);
        callocs_allowed = -1;
        EXPECT_EQ(rc, -12) << "allocation " << c.allowed << " refused, half-width " << c.half_width;
        EXPECT_EQ(d, nullptr);

        // The same call succeeds once memory is available again.
        ASSERT_EQ(ltc_decoder_create(&d, 48000, c.half_width, nullptr, nullptr), 0);
        EXPECT_NE(d, nullptr);
        EXPECT_EQ(ltc_decoder_destroy(&d), 0);
    }
}
