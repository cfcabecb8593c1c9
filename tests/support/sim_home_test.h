/* A GoogleTest fixture for tests that open the simulated LTC device through the real ALSA library: each case gets a fresh HOME,
 * so that ALSA reads the case's own .asoundrc, and ALSA's cached configuration is dropped at the end so the next case reads its
 * own (which also unloads the plugin, so each case starts a new source).
 *
 * Owns the case's HOME directory and the pcm it opens. Use it from the test's main thread.
 */
#ifndef AMBREL_SIM_HOME_TEST_H
#define AMBREL_SIM_HOME_TEST_H

#include "test_support.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

/* Base is ::testing::Test or a ::testing::TestWithParam<...>. */
template <class Base = ::testing::Test> class ts_sim_home_test : public Base {
protected:
    std::string dir;          /* the case's HOME */
    snd_pcm_t *pcm = nullptr; /* closed at the end of the case when still open */

    void SetUp() override
    {
        ASSERT_EQ(ts_tempdir_make(&dir), 0);
        setenv("HOME", dir.c_str(), 1);
    }

    void TearDown() override
    {
        close_pcm();
        snd_config_update_free_global();
        ts_tempdir_remove(dir);
    }

    /* Closes pcm when it is open. */
    void close_pcm()
    {
        if (pcm)
            snd_pcm_close(pcm);
        pcm = nullptr;
    }
};

#endif
