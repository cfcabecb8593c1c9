// Test of ltc_decoder_create when its allocation fails; this executable links with calloc wrapped so the test can refuse it.
#include "ltc_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>

extern "C" void *__real_calloc(size_t n, size_t size);

namespace {
bool refuse_calloc = false;
}

extern "C" void *__wrap_calloc(size_t n, size_t size)
{
    if (refuse_calloc)
        return nullptr;
    return __real_calloc(n, size);
}

TEST(LtcDecoderAlloc, FailedAllocationReturnsMinus12AndEmptyHandle)
{
    int token = 0;
    ltc_decoder *d = reinterpret_cast<ltc_decoder *>(&token); // stale value that the failure must clear
    refuse_calloc = true;
    int rc = ltc_decoder_create(&d, 48000, 5, nullptr, nullptr);
    refuse_calloc = false;
    EXPECT_EQ(rc, -12);
    EXPECT_EQ(d, nullptr);

    // The same call succeeds once memory is available again.
    ASSERT_EQ(ltc_decoder_create(&d, 48000, 5, nullptr, nullptr), 0);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(ltc_decoder_destroy(&d), 0);
}
