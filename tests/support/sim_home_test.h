/* A GoogleTest fixture for tests that open the simulated LTC device through the real ALSA library: each case gets a fresh HOME,
 * so that ALSA reads the case's own .asoundrc, and ALSA's cached configuration is dropped at the end so the next case reads its
 * own (which also unloads the plugin, so each case starts a new source).
 *
 * Owns the case's HOME directory and the pcm it opens. Use it from the test's main thread.
 */
#ifndef AMBREL_SIM_HOME_TEST_H
#define AMBREL_SIM_HOME_TEST_H

#include "tempdir_test.h"
#include "test_support.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

/* Base is ::testing::Test or a ::testing::TestWithParam<...>. */
template <class Base = ::testing::Test> class ts_sim_home_test : public ts_tempdir_test<Base> {
protected:
    snd_pcm_t *pcm = nullptr; /* closed at the end of the case when still open; the case's HOME is its directory, dir */

    void SetUp() override
    {
        ts_tempdir_test<Base>::SetUp();
        if (this->HasFatalFailure())
            return;
        setenv("HOME", this->dir.c_str(), 1);
    }

    void TearDown() override
    {
        close_pcm();
        snd_config_update_free_global();
        ts_tempdir_test<Base>::TearDown();
    }

    /* Opens pcm "ltc" for capture with the daemon's parameters (interleaved S16 at 48000 Hz) and channels, and prepares it. A
     * non-zero period sets that period size exactly; a non-null period_near asks for a period near *period_near and stores the
     * one set; a non-zero buffer sets the buffer size; mode goes to snd_pcm_open. 0, or the failing call's result (pcm is then
     * closed). */
    int open_capture(unsigned channels, snd_pcm_uframes_t period = 0, int mode = 0, snd_pcm_uframes_t buffer = 0,
                     snd_pcm_uframes_t *period_near = nullptr)
    {
        int r = snd_pcm_open(&pcm, "ltc", SND_PCM_STREAM_CAPTURE, mode);
        if (r < 0)
            return r;
        snd_pcm_hw_params_t *hw;
        snd_pcm_hw_params_alloca(&hw);
        unsigned rate = 48000;
        if ((r = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
            (r = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
            (r = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
            (r = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0 ||
            (r = snd_pcm_hw_params_set_channels(pcm, hw, channels)) < 0 ||
            (period && (r = snd_pcm_hw_params_set_period_size(pcm, hw, period, 0)) < 0) ||
            (period_near && (r = snd_pcm_hw_params_set_period_size_near(pcm, hw, period_near, nullptr)) < 0) ||
            (buffer && (r = snd_pcm_hw_params_set_buffer_size(pcm, hw, buffer)) < 0) || (r = snd_pcm_hw_params(pcm, hw)) < 0 ||
            (r = snd_pcm_prepare(pcm)) < 0) {
            close_pcm();
            return r;
        }
        return 0;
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
