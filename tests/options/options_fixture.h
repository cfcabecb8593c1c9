// Helpers of the option tests: a temporary directory for option files, stderr capture and argument lists.
#ifndef AMBREL_TEST_OPTIONS_FIXTURE_H
#define AMBREL_TEST_OPTIONS_FIXTURE_H

#include "ltc_ctx.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The usage text as its 14 lines lay it out: options from column 5, descriptions from the column each line names.
inline std::string expected_usage()
{
    auto row = [](const char *option, size_t description_column, const char *description) {
        std::string r(4, ' ');
        r += option;
        r.append(description_column - 1 - r.size(), ' ');
        return r + description + "\n";
    };
    std::string s = std::string(ambreld_banner) + "\n";
    s += "Usage:\n";
    s += "    ambreld [args]\n";
    s += "Where args:\n";
    s += row("--share=<PATH>", 44, "Shared memory id");
    s += row("--dev=<STR>", 44, "Audio device name, hw:[0-2]");
    s += row("--channel=<INT>", 44, "Stereo channel id");
    s += row("--demonize", 40, "Become daemon on executing");
    s += "\n";
    s += std::string(39, ' ') + "Log file operation\n";
    s += "    --log-file-name=<STR>\n";
    s += "    --log-rotate-interval=<INT>\n";
    s += "\n";
    s += row("-h, --help", 40, "Show this help and usage");
    return s;
}

// Replaces every "$D" with dir and every "$U" with the usage text.
inline std::string expand(const std::string &text, const std::string &dir)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '$' && i + 1 < text.size() && (text[i + 1] == 'D' || text[i + 1] == 'U')) {
            out += text[i + 1] == 'D' ? dir : expected_usage();
            i++;
        } else {
            out += text[i];
        }
    }
    return out;
}

// An argument list that owns its strings; element 0 is the program name.
struct arg_list {
    std::vector<std::string> words;
    std::vector<char *> argv;

    explicit arg_list(std::vector<std::string> w) : words(std::move(w))
    {
        for (auto &s : words)
            argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
};

// Fixture: a fresh temporary directory per test, POSIXLY_CORRECT unset while the test runs.
class OptionsTest : public ::testing::Test {
protected:
    std::string root;
    std::string saved_posix;
    bool had_posix = false;

    void SetUp() override
    {
        ASSERT_EQ(ts_tempdir_make(&root), 0);
        if (const char *p = getenv("POSIXLY_CORRECT")) {
            had_posix = true;
            saved_posix = p;
        }
        unsetenv("POSIXLY_CORRECT");
    }

    void TearDown() override
    {
        ts_tempdir_remove(root);
        if (had_posix)
            setenv("POSIXLY_CORRECT", saved_posix.c_str(), 1);
    }

    // A new empty directory inside root.
    std::string fresh_dir()
    {
        std::string templ = root + "/case-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        return templ;
    }

    // Writes name (inside dir) with content; a name ending in "/" makes a directory instead.
    static void make_file(const std::string &dir, const std::string &name, const std::string &content)
    {
        std::string path = dir + "/" + name;
        if (!name.empty() && name.back() == '/') {
            std::filesystem::create_directories(path);
            return;
        }
        std::ofstream out(path, std::ios::binary);
        out << content;
        ASSERT_TRUE(out.good()) << path;
    }

    // Runs fn with file descriptor 2 on a temporary file and returns what was written there.
    std::string capture_stderr(const std::function<void()> &fn) { return capture_fd(STDERR_FILENO, fn); }

    // The same for any standard descriptor (stdio's buffers are flushed around fn).
    std::string capture_fd(int target, const std::function<void()> &fn)
    {
        fflush(stdout);
        fflush(stderr);
        std::string path = root + "/capture-" + std::to_string(target);
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        int saved = dup(target);
        dup2(fd, target);
        fn();
        fflush(stdout);
        fflush(stderr);
        dup2(saved, target);
        close(saved);
        std::string text;
        char buf[4096];
        lseek(fd, 0, SEEK_SET);
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        close(fd);
        unlink(path.c_str());
        return text;
    }
};

#endif
