/* A GoogleTest fixture that gives each case a fresh temporary directory of its own and removes it, with everything in it, at
 * the end of the case.
 *
 * Owns the case's directory. Use it from the test's main thread.
 */
#ifndef AMBREL_TEMPDIR_TEST_H
#define AMBREL_TEMPDIR_TEST_H

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

/* Base is ::testing::Test or a ::testing::TestWithParam<...>. */
template <class Base = ::testing::Test> class ts_tempdir_test : public Base {
protected:
    std::string dir; /* the case's directory */

    void SetUp() override { ASSERT_EQ(ts_tempdir_make(&dir), 0); }
    void TearDown() override { ts_tempdir_remove(dir); }

    /* The path of name inside the case's directory. */
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

#endif
