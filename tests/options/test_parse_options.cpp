// Tests of parse_options: command lines and option files run against a fresh context, with stderr compared byte for byte.
#include "options_fixture.h"
#include "ltc_events.h"

#include <string.h>

namespace {

using check_fn = std::function<void(const ltc_ctx &c, const std::string &dir)>;

// One parse. In args, files, err and the checks "$D" stands for the case's directory; in err "$U" stands for the usage text.
struct parse_case {
    // Label for SCOPED_TRACE, so that a failed expectation names the case it came from.
    const char *name;
    // Each word goes through expand with the case's directory and becomes one argv element after
    // "ambreld", so a blank inside a word is never split.
    std::vector<std::string> args;                                  // after the program name
    // The files are made in the case's own fresh directory before the parse, and their content is
    // expanded too, so one file can name another by "$D/...".
    std::vector<std::pair<std::string, std::string>> files = {};   // name in the case's directory, content
    // A case that names no rc expects the parse to succeed with 0.
    int rc = 0;
    // A case that names no err expects nothing at all on stderr.
    std::string err = "";
    // Left null, only rc and stderr are checked for the case.
    check_fn check = nullptr;
    // When true, run sets POSIXLY_CORRECT around this case's parse alone, so the first non-option
    // ends the options instead of the list being permuted.
    bool posixly_correct = false;
};

// Printed once for each parse that ends with an empty device, so a case can expect it twice when a
// nested file's parse and the outer parse both lack --dev.
const std::string dev_required = "ERROR: argument '--dev' required\n";
const std::string share_required = "ERROR: argument '--share' required\n";

// Builds count lines, each ending in a newline; for example ("--debug", 2) gives
// "--debug\n--debug\n". Used to reach the limit of 4095 elements in an option file.
std::string repeat_lines(const std::string &line, int count)
{
    std::string s;
    for (int i = 0; i < count; i++)
        s += line + "\n";
    return s;
}

// Runs a table of parse_case entries, each against its own directory and a fresh context,
// comparing rc and stderr byte for byte.
class ParseOptions : public OptionsTest {
protected:
    // A fresh directory per case keeps the files of one case from being read by another.
    void run(const std::vector<parse_case> &cases)
    {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            std::string dir = fresh_dir();
            for (const auto &[name, content] : c.files)
                make_file(dir, name, expand(content, dir));
            // The program name takes argv[0]; a single-dash long name in first place gets this
            // element named in the error.
            std::vector<std::string> words = {"ambreld"};
            for (const auto &a : c.args)
                words.push_back(expand(a, dir));
            // args.argv.data() must stay valid through the whole parse, so the list lives until
            // the end of the iteration.
            arg_list args(words);

            ltc_ctx *ctx = nullptr;
            ASSERT_EQ(ltc_ctx_create(&ctx), 0);
            if (c.posixly_correct)
                setenv("POSIXLY_CORRECT", "1", 1);
            // 12345 is a value no case expects, so a parse that never assigns rc shows up as a
            // failure.
            int rc = 12345;
            std::string err = capture_stderr([&] { rc = parse_options(ctx, args.argc(), args.argv.data()); });
            // Unset whatever the parse returned, so the next case sees the permuting default.
            unsetenv("POSIXLY_CORRECT");
            EXPECT_EQ(rc, c.rc);
            // expand puts the case's directory for "$D" and the usage text for "$U".
            EXPECT_EQ(err, expand(c.err, dir));
            // The check runs before destroy, while the context still holds the parse's settings.
            if (c.check)
                c.check(*ctx, dir);
            EXPECT_EQ(ltc_ctx_destroy(&ctx), 0);
        }
    }
};

// Returns seen here: 0 on success, -22 when a required or range check fails, -1 for an incorrect
// argument or help.
TEST_F(ParseOptions, CommandLine)
{
    // Followed by the offending element in brackets, a newline and the usage text.
    const std::string incorrect = "ERROR: Incorrect argument! ";
    run({
        {.name = "no arguments", .args = {}, .rc = -22, .err = dev_required,
         .check = [](const ltc_ctx &c, const std::string &) { EXPECT_STREQ(c.share, "/Ambrel/runtime/ltc"); }},
        {.name = "device only", .args = {"--dev=hw:0"},
         .check = [](const ltc_ctx &c, const std::string &) {
             EXPECT_STREQ(c.dev, "hw:0");
             // No file was named, so opts_file keeps its empty default.
             EXPECT_STREQ(c.opts_file, "");
         }},
        {.name = "empty share", .args = {"--dev=hw:0", "--share="}, .rc = -22, .err = share_required},
        {.name = "share swallows the next element", .args = {"--share", "--dev=hw:0"}, .rc = -22, .err = dev_required,
         .check = [](const ltc_ctx &c, const std::string &) {
             // --share takes the next element as its value even when it starts with "--", so --dev
             // is never seen and the required check fails.
             EXPECT_STREQ(c.share, "--dev=hw:0");
             EXPECT_STREQ(c.dev, "");
         }},
        {.name = "values as separate elements", .args = {"--dev", "hw:1", "--share", "/s", "--log-file-name", "/l"},
         .check = [](const ltc_ctx &c, const std::string &) {
             EXPECT_STREQ(c.dev, "hw:1");
             EXPECT_STREQ(c.share, "/s");
             EXPECT_STREQ(c.log_file_name, "/l");
         }},
        {.name = "value missing at the end", .args = {"--dev"}, .rc = -1, .err = incorrect + "[--dev]\n$U"},
        {.name = "value given to a flag", .args = {"--dev=hw:0", "--demonize=1"}, .rc = -1,
         .err = incorrect + "[--demonize=1]\n$U",
         .check = [](const ltc_ctx &c, const std::string &) { EXPECT_EQ(c.demonize, 0); }},
        {.name = "unambiguous prefixes", .args = {"--dev=hw:0", "--dem", "--nod", "--realtime-i", "--deb"},
         .check = [](const ltc_ctx &c, const std::string &) {
             // Each of --dem, --nod, --realtime-i and --deb is the start of exactly one option
             // name, so each is taken as that option.
             EXPECT_EQ(c.demonize, 1);
             EXPECT_EQ(c.nodemonize, 1);
             EXPECT_EQ(c.realtime_io, 1);
             EXPECT_EQ(c.debug, 1);
         }},
        {.name = "exact names beat longer ones", .args = {"--dev=hw:0", "--channels=4", "--channel=3"},
         .check = [](const ltc_ctx &c, const std::string &) {
             // --channel matches one name exactly, though it is also the start of --channels; the
             // exact match wins, while --chan below is ambiguous.
             EXPECT_EQ(c.channels, 4);
             EXPECT_EQ(c.channel, 3);
         }},
        {.name = "ambiguous --chan", .args = {"--dev=hw:0", "--chan=1"}, .rc = -1, .err = incorrect + "[--chan=1]\n$U"},
        {.name = "ambiguous --log", .args = {"--dev=hw:0", "--log", "x"}, .rc = -1, .err = incorrect + "[--log]\n$U"},
        {.name = "unknown long option", .args = {"--dev=hw:0", "--devices=x"}, .rc = -1, .err = incorrect + "[--devices=x]\n$U"},
        {.name = "single-dash long name first", .args = {"-dev=hw:0"}, .rc = -1, .err = incorrect + "[ambreld]\n$U"},
        {.name = "single-dash long name later", .args = {"--debug", "-share=/s"}, .rc = -1, .err = incorrect + "[--debug]\n$U"},
        {.name = "-d is no short option", .args = {"--dev=hw:0", "-d"}, .rc = -1, .err = incorrect + "[-d]\n$U"},
        {.name = "-n is no short option", .args = {"--dev=hw:0", "-n"}, .rc = -1, .err = incorrect + "[-n]\n$U"},
        {.name = "-6 is no short option", .args = {"--dev=hw:0", "-6", "x"}, .rc = -1, .err = incorrect + "[-6]\n$U"},
        {.name = "-7 is no short option", .args = {"--dev=hw:0", "-7"}, .rc = -1, .err = incorrect + "[-7]\n$U"},
        {.name = "-h alone", .args = {"-h"}, .rc = -1, .err = "$U"},
        {.name = "--help", .args = {"--dev=hw:0", "--help"}, .rc = -1, .err = "$U"},
        {.name = "--he prefix", .args = {"--he"}, .rc = -1, .err = "$U"},
        {.name = "-h before an incorrect argument", .args = {"-h", "--bogus"}, .rc = -1, .err = "$U"},
        {.name = "-h before a missing option file", .args = {"$D/none", "-h"}, .rc = -1, .err = "$U"},
        {.name = "incorrect argument before -h", .args = {"--bogus", "-h"}, .rc = -1, .err = incorrect + "[--bogus]\n$U"},
        {.name = "nothing after an incorrect argument is applied", .args = {"--dev=hw:0", "--bogus", "--debug", "$D/f"},
         .files = {{"f", "--share=/f\n"}}, .rc = -1, .err = incorrect + "[--bogus]\n$U",
         .check = [](const ltc_ctx &c, const std::string &) {
             // The parse stops at --bogus: --dev before it is applied, but neither --debug nor the
             // option file after it is.
             EXPECT_STREQ(c.dev, "hw:0");
             EXPECT_EQ(c.debug, 0);
             EXPECT_STREQ(c.share, "/Ambrel/runtime/ltc");
         }},
        {.name = "debug counted", .args = {"--debug", "--dev=hw:0", "--debug", "--debug"},
         .check = [](const ltc_ctx &c, const std::string &) { EXPECT_EQ(c.debug, 3); }},
        {.name = "a later value overwrites", .args = {"--dev=a", "--dev=b", "--channels=3", "--channels=5"},
         .check = [](const ltc_ctx &c, const std::string &) {
             // Each repeat replaces the earlier value; only --debug counts up.
             EXPECT_STREQ(c.dev, "b");
             EXPECT_EQ(c.channels, 5);
         }},
        {.name = "numbers", .args = {"--dev=x", "--channels=  +8xyz", "--channel=4294967298", "--log-rotate-interval=-12s",
                                     "--cpu-affinity=abc", "--realtime-cpu= \t5", "--realtime-io"},
         .err = "WARNING: argument '--channels' value '  +8xyz' is not a whole number; taken as 8\n"
                "WARNING: argument '--log-rotate-interval' value '-12s' is not a whole number; taken as -12\n"
                "WARNING: argument '--cpu-affinity' value 'abc' is not a whole number; taken as 0\n",
         .check = [](const ltc_ctx &c, const std::string &) {
             // Leading blanks and a plus sign are accepted, and the digits up to "xyz" give 8,
             // with a warning that names the value taken.
             EXPECT_EQ(c.channels, 8);
             EXPECT_EQ(c.channel, 2);   // low 32 bits of 2^32 + 2
             EXPECT_EQ(c.log_rotate_interval, -12);
             // "abc" has no digits at all, so the warning reports 0.
             EXPECT_EQ(c.cpu_affinity, 0);
             // " \t5" draws no warning: leading blanks alone are not counted as stray text.
             EXPECT_EQ(c.realtime_cpu, 5);
             EXPECT_EQ(c.realtime_io, 1);
         }},
        {.name = "channel numbers keep their low 32 bits", .args = {"--dev=x", "--channels=4294967299", "--channel=-4294967295"},
         .check = [](const ltc_ctx &c, const std::string &) {
             // 4294967299 is 2^32 + 3, leaving 3; -4294967295 is -(2^32 - 1), whose low 32 bits
             // are 1.
             EXPECT_EQ(c.channels, 3);
             EXPECT_EQ(c.channel, 1);
         }},
        {.name = "channel without digits", .args = {"--dev=x", "--channel=one"},
         .err = "WARNING: argument '--channel' value 'one' is not a whole number; taken as 0\n",
         .check = [](const ltc_ctx &c, const std::string &) { EXPECT_EQ(c.channel, 0); }},
        {.name = "-- ends the options", .args = {"--dev=x", "--", "--debug"}, .err = "opts_from_file: failed to open [--debug]\n",
         .check = [](const ltc_ctx &c, const std::string &) {
             // After "--", "--debug" is no option but the path of an option file; the open fails
             // and is reported, yet rc stays 0, so a missing file does not fail the parse.
             EXPECT_EQ(c.debug, 0);
             EXPECT_STREQ(c.opts_file, "");
         }},
        {.name = "options after a non-option are applied first", .args = {"$D/f", "--debug", "--dev=cmd"},
         .files = {{"f", "--dev=file\n"}},
         .check = [](const ltc_ctx &c, const std::string &) {
             // The scanner permutes: the command-line options after the file name are applied
             // first, then f is read, so the file's --dev=file replaces --dev=cmd.
             EXPECT_EQ(c.debug, 1);
             EXPECT_STREQ(c.dev, "file");
         }},
        {.name = "POSIXLY_CORRECT: the first non-option ends the options", .args = {"--dev=x", "$D/f", "--debug"},
         .files = {{"f", "--share=/f\n"}}, .err = "opts_from_file: failed to open [--debug]\n",
         .check = [](const ltc_ctx &c, const std::string &d) {
             // With POSIXLY_CORRECT, f ends the options and --debug becomes one more file path,
             // which fails to open; f itself was read, so it is opts_file.
             EXPECT_EQ(c.debug, 0);
             EXPECT_STREQ(c.share, "/f");
             EXPECT_EQ(c.opts_file, d + "/f");
         },
         .posixly_correct = true},
        {.name = "without POSIXLY_CORRECT the same list is permuted", .args = {"--dev=x", "$D/f", "--debug"},
         .files = {{"f", "--share=/f\n"}},
         .check = [](const ltc_ctx &c, const std::string &d) {
             // The same list with the variable unset applies --debug as an option.
             EXPECT_EQ(c.debug, 1);
             EXPECT_EQ(c.opts_file, d + "/f");
         }},
    });
}

// A value longer than its field is cut silently to 4095 characters; no warning and no error.
TEST_F(ParseOptions, LongValuesAreCutTo4095Characters)
{
    const std::string v4095(4095, 'a'), v4096(4096, 'b'), v5000(5000, 'c');
    auto cut_to = [](std::string want) {
        return [want](const ltc_ctx &c, const std::string &) {
            // Length and content are both compared, so a cut in the wrong place or a missing
            // terminator shows.
            EXPECT_EQ(strlen(c.dev), want.size());
            EXPECT_EQ(std::string(c.dev), want);
        };
    };
    run({
        {.name = "4095 kept", .args = {"--dev=" + v4095}, .check = cut_to(v4095)},
        {.name = "4096 cut", .args = {"--dev=" + v4096}, .check = cut_to(v4096.substr(0, 4095))},
        {.name = "5000 cut", .args = {"--dev", v5000}, .check = cut_to(v5000.substr(0, 4095))},
        {.name = "share and log file name", .args = {"--dev=x", "--share=" + v5000, "--log-file-name=" + v4096},
         .check = [&](const ltc_ctx &c, const std::string &) {
             // Each text field is cut on its own, whatever its value's length.
             EXPECT_EQ(std::string(c.share), v5000.substr(0, 4095));
             EXPECT_EQ(std::string(c.log_file_name), v4096.substr(0, 4095));
         }},
    });
}

TEST_F(ParseOptions, OptionFiles)
{
    const std::string incorrect = "ERROR: Incorrect argument! ";
    // An empty name expects that no file counts as read; any other name expects that file's path
    // in the case's directory.
    auto opts_file_is = [](const char *name) {
        return [name](const ltc_ctx &c, const std::string &d) { EXPECT_EQ(std::string(c.opts_file), name[0] ? d + "/" + name : ""); };
    };
    run({
        {.name = "comments, blank lines, carriage returns and a # inside a value", .args = {"$D/f"},
         .files = {{"f", "# comment\n\n   \t\r\n--dev=hw:1 # not a comment\r\n\t--share\r\n  /tmp/x y \r\n  # indented\n"}},
         .check = [](const ltc_ctx &c, const std::string &d) {
             // "#" starts a comment only as the first non-blank of a line; inside a value it is
             // kept with the text after it.
             EXPECT_STREQ(c.dev, "hw:1 # not a comment");
             // Blanks and carriage returns are trimmed at both ends of each line, but a blank
             // inside the value stays.
             EXPECT_STREQ(c.share, "/tmp/x y");
             EXPECT_EQ(c.opts_file, d + "/f");
         }},
        {.name = "= and two-line forms, no newline at the end", .args = {"$D/f"},
         .files = {{"f", "--dev\nhw:2\n--log-rotate-interval=60\n--channels\n4"}},
         .check = [](const ltc_ctx &c, const std::string &) {
             EXPECT_STREQ(c.dev, "hw:2");
             EXPECT_EQ(c.log_rotate_interval, 60);
             EXPECT_EQ(c.channels, 4);
         }},
        {.name = "option and value on one line split by a blank", .args = {"--dev=x", "$D/f"},
         .files = {{"f", "--debug\n--dev hw:0\n"}}, .err = incorrect + "[--dev hw:0]\n$U",
         .check = [](const ltc_ctx &c, const std::string &) {
             // A line is one element, so "--dev hw:0" is an unknown option; the file's parse
             // fails, --dev keeps the command-line value and the file does not count as read.
             EXPECT_STREQ(c.dev, "x");
             EXPECT_STREQ(c.opts_file, "");
         }},
        {.name = "single-dash long name first in a file names the file", .args = {"--dev=x", "$D/f"},
         .files = {{"f", "-dev=hw:0\n"}}, .err = incorrect + "[$D/f]\n$U", .check = opts_file_is("")},
        {.name = "-h in a file", .args = {"--dev=x", "$D/f", "$D/g"}, .files = {{"f", "--debug\n-h\n--dev=y\n"}, {"g", "# read\n"}},
         .err = "$U",
         .check = [](const ltc_ctx &c, const std::string &d) {
             // -h inside f prints the usage and ends f's parse after --debug, so --dev=y is not
             // applied; g is still read afterwards and the overall rc stays 0.
             EXPECT_EQ(c.debug, 1);
             EXPECT_STREQ(c.dev, "x");
             EXPECT_EQ(c.opts_file, d + "/g");
         }},
        {.name = "only comments and blank lines counts as read", .args = {"--dev=x", "$D/f"}, .files = {{"f", "# one\n\n#two\n"}},
         .check = opts_file_is("f")},
        {.name = "empty file counts as read", .args = {"--dev=x", "$D/f"}, .files = {{"f", ""}}, .check = opts_file_is("f")},
        {.name = "missing file", .args = {"--dev=x", "$D/none"}, .err = "opts_from_file: failed to open [$D/none]\n",
         .check = opts_file_is("")},
        {.name = "opts_file holds the path as written", .args = {"--dev=x", "$D/./f"}, .files = {{"f", "--debug\n"}},
         .check = [](const ltc_ctx &c, const std::string &d) { EXPECT_EQ(c.opts_file, d + "/./f"); }},
        {.name = "overrides: command line, then each file's options, then the files it names, in order",
         .args = {"$D/f1", "--dev=cmd", "--debug", "$D/f2"},
         .files = {{"f1", "--dev=one\n--channels=4\n$D/f3\n--share=/one\n"},
                   {"f3", "--dev=three\n--channels=6\n--debug\n"},
                   {"f2", "--dev=two\n"}},
         .check = [](const ltc_ctx &c, const std::string &d) {
             // Trace: --dev=cmd and --debug first; then f1 sets one, 4 and /one; then f3, named by
             // f1, sets three, 6 and the second --debug; finally f2 sets two. f2, read last,
             // becomes opts_file.
             EXPECT_STREQ(c.dev, "two");
             EXPECT_EQ(c.channels, 6);
             EXPECT_STREQ(c.share, "/one");
             EXPECT_EQ(c.debug, 2);
             EXPECT_EQ(c.opts_file, d + "/f2");
         }},
        {.name = "a file's options apply before the files it names, whatever the line order", .args = {"$D/f1"},
         .files = {{"f1", "$D/f3\n--dev=one\n"}, {"f3", "--dev=three\n"}},
         .check = [](const ltc_ctx &c, const std::string &d) {
             // f1's own --dev=one applies first and f3 then replaces it; f3 finishes before f1, so
             // f1 is the last to complete and becomes opts_file.
             EXPECT_STREQ(c.dev, "three");
             EXPECT_EQ(c.opts_file, d + "/f1");   // the nested file completes first
         }},
        {.name = "success then failure", .args = {"--dev=x", "$D/good", "$D/bad"}, .files = {{"good", "--debug\n"}, {"bad", "--bogus\n"}},
         .err = incorrect + "[--bogus]\n$U", .check = opts_file_is("good")},
        {.name = "failure then success", .args = {"--dev=x", "$D/bad", "$D/good"}, .files = {{"good", "--debug\n"}, {"bad", "--bogus\n"}},
         .err = incorrect + "[--bogus]\n$U", .check = opts_file_is("good")},
        {.name = "success then a missing file", .args = {"--dev=x", "$D/good", "$D/none"}, .files = {{"good", "--debug\n"}},
         .err = "opts_from_file: failed to open [$D/none]\n", .check = opts_file_is("good")},
        {.name = "a file without --dev fails its own required check", .args = {"$D/nodev", "$D/dev"},
         .files = {{"nodev", "--debug\n"}, {"dev", "--dev=hw:3\n"}}, .err = dev_required,
         .check = [](const ltc_ctx &c, const std::string &d) {
             // Each file runs its own parse with its own required check, so nodev prints
             // dev_required; dev then sets the device and the outer check passes with rc 0.
             EXPECT_STREQ(c.dev, "hw:3");
             EXPECT_EQ(c.opts_file, d + "/dev");
         }},
        {.name = "required check fails inside and outside", .args = {"$D/nodev"}, .files = {{"nodev", "--debug\n"}}, .rc = -22,
         .err = dev_required + dev_required, .check = opts_file_is("")},
        {.name = "a failing nested file leaves the file that names it read", .args = {"$D/outer"},
         .files = {{"outer", "$D/bad\n--dev=x\n"}, {"bad", "--bogus\n"}}, .err = incorrect + "[--bogus]\n$U",
         .check = opts_file_is("outer")},
        {.name = "a nested file fails the required check, the file naming it then passes", .args = {"$D/outer"},
         .files = {{"outer", "$D/nodev\n$D/dev\n"}, {"nodev", "--debug\n"}, {"dev", "--dev=hw:4\n"}}, .err = dev_required,
         .check = opts_file_is("outer")},
        {.name = "a line longer than 4095 characters refuses its file", .args = {"--dev=x", "$D/f"},
         .files = {{"f", "--debug\n--share=" + std::string(4087, 's') + "$D/g\n"}, {"g", "--debug\n"}},
         .err = "opts_from_file: line 2 of [$D/f] is longer than 4095 characters\n",
         .check = [](const ltc_ctx &c, const std::string &) {
             // "--share=" is 8 characters, so 4087 s's make 4095 and the "$D/g" tail goes past the
             // limit; the whole file is refused before any element is applied.
             EXPECT_STREQ(c.share, "/Ambrel/runtime/ltc");
             EXPECT_EQ(c.debug, 0); // neither its own lines nor the tail that names g
             EXPECT_STREQ(c.opts_file, "");
         }},
        {.name = "a line of 4095 characters and its break", .args = {"--dev=x", "$D/f"},
         .files = {{"f", "--share=" + std::string(4087, 's') + "\n"}},
         .check = [](const ltc_ctx &c, const std::string &d) {
             // 8 + 4087 is exactly 4095, accepted; the line break is not counted against the
             // limit.
             EXPECT_EQ(std::string(c.share), std::string(4087, 's'));
             EXPECT_EQ(c.opts_file, d + "/f");
         }},
        {.name = "a value of 4095 characters in a file", .args = {"$D/f"}, .files = {{"f", "--dev\n" + std::string(4095, 'v') + "\r\n"}},
         .check = [](const ltc_ctx &c, const std::string &) { EXPECT_EQ(std::string(c.dev), std::string(4095, 'v')); }},
        {.name = "debug counted across files", .args = {"--debug", "$D/f", "$D/f"}, .files = {{"f", "--debug\n--dev=x\n"}},
         .check = [](const ltc_ctx &c, const std::string &) { EXPECT_EQ(c.debug, 3); }},
    });
}

// The newer settings take only values of their own form; anything else is refused with a message that says what was expected.
TEST_F(ParseOptions, NewerSettings)
{
    // Each refusal names the option, states the accepted form and echoes the value, then prints
    // the usage text; rc is -1.
    auto refused = [](const std::string &option, const std::string &expected, const std::string &value) {
        return "ERROR: argument '--" + option + "' needs " + expected + ", not '" + value + "'\n$U";
    };
    const std::string mode = "an octal mode from 0 to 0777, such as 0660";
    const std::string rates = "a comma-separated list of the rates 24, 25, 29.97 and 30";
    // chrony_rates holds one bit per rate, so a set is compared as an OR of these masks.
    const unsigned r24 = 1u << LTC_RATE_24, r25 = 1u << LTC_RATE_25, r2997 = 1u << LTC_RATE_29_97, r30 = 1u << LTC_RATE_30;
    run({
        {.name = "every one set", .args = {"--dev=x", "--log-keep=0", "--input-delay-us=1500", "--share-mode=0640",
                                           "--share-group=audio", "--chrony-sock=/run/chrony/ltc.sock",
                                           "--chrony-zone=Europe/Berlin", "--chrony-offset=-0.25", "--chrony-rates=30,29.97"},
         .check = [=](const ltc_ctx &c, const std::string &) {
             EXPECT_EQ(c.log_keep, 0);
             EXPECT_EQ(c.input_delay_us, 1500);
             // "0640" is read as octal, not decimal.
             EXPECT_EQ(c.share_mode, 0640);
             EXPECT_STREQ(c.share_group, "audio");
             EXPECT_STREQ(c.chrony_sock, "/run/chrony/ltc.sock");
             EXPECT_STREQ(c.chrony_zone, "Europe/Berlin");
             EXPECT_EQ(c.chrony_offset_s, -0.25);
             // The list order does not matter; the result is the OR of the named rates.
             EXPECT_EQ(c.chrony_rates, r30 | r2997);
         }},
        {.name = "a mode without its leading zero is still octal", .args = {"--dev=x", "--share-mode=660"},
         .check = [](const ltc_ctx &c, const std::string &) { EXPECT_EQ(c.share_mode, 0660); }},
        {.name = "from an option file", .args = {"$D/f"}, .files = {{"f", "--dev=x\n--chrony-rates\n24,25\n--log-keep=7\n"}},
         .check = [=](const ltc_ctx &c, const std::string &) {
             // In a file, --chrony-rates takes its value from the next line, like any other option
             // with a value.
             EXPECT_EQ(c.chrony_rates, r24 | r25);
             EXPECT_EQ(c.log_keep, 7);
         }},
        {.name = "mode not octal", .args = {"--dev=x", "--share-mode=0800"}, .rc = -1, .err = refused("share-mode", mode, "0800")},
        {.name = "mode too wide", .args = {"--dev=x", "--share-mode=01777"}, .rc = -1, .err = refused("share-mode", mode, "01777")},
        {.name = "mode with text", .args = {"--dev=x", "--share-mode=rw"}, .rc = -1, .err = refused("share-mode", mode, "rw")},
        {.name = "negative count", .args = {"--dev=x", "--log-keep=-1"}, .rc = -1,
         .err = refused("log-keep", "a count from 0 (keep all) to 100000", "-1")},
        {.name = "delay with a unit", .args = {"--dev=x", "--input-delay-us=5ms"}, .rc = -1,
         .err = refused("input-delay-us", "microseconds from 0 to 1000000", "5ms")},
        {.name = "offset beyond a day", .args = {"--dev=x", "--chrony-offset=90000"}, .rc = -1,
         .err = refused("chrony-offset", "seconds from -86400 to 86400", "90000")},
        {.name = "offset not a number", .args = {"--dev=x", "--chrony-offset=nan"}, .rc = -1,
         .err = refused("chrony-offset", "seconds from -86400 to 86400", "nan")},
        {.name = "unknown rate", .args = {"--dev=x", "--chrony-rates=25,50"}, .rc = -1, .err = refused("chrony-rates", rates, "25,50")},
        {.name = "empty rate", .args = {"--dev=x", "--chrony-rates=25,"}, .rc = -1, .err = refused("chrony-rates", rates, "25,")},
        {.name = "empty zone", .args = {"--dev=x", "--chrony-zone="}, .rc = -1,
         .err = refused("chrony-zone", "UTC, localtime or a time zone name", "")},
        {.name = "a refused value in an option file leaves the file unread", .args = {"--dev=x", "$D/f"},
         .files = {{"f", "--debug\n--share-mode=9\n"}}, .err = refused("share-mode", mode, "9"),
         .check = [](const ltc_ctx &c, const std::string &) {
             // The refused line fails the file's parse: share_mode keeps the default 0666 and the
             // file does not count as read.
             EXPECT_EQ(c.share_mode, 0666);
             EXPECT_STREQ(c.opts_file, "");
         }},
        // --share is still itself; only its shorter prefixes now name several options.
        {.name = "share is exact", .args = {"--dev=x", "--share=/s"},
         .check = [](const ltc_ctx &c, const std::string &) { EXPECT_STREQ(c.share, "/s"); }},
        {.name = "sha is ambiguous", .args = {"--dev=x", "--sha=/s"}, .rc = -1, .err = "ERROR: Incorrect argument! [--sha=/s]\n$U"},
    });
}

// --version prints the banner on stdout and ends the parse before anything else is applied or checked.
TEST_F(ParseOptions, VersionPrintsTheBanner)
{
    // Each case gives the words after the program name, the expected rc and the exact stdout.
    struct {
        std::vector<std::string> args;
        int rc;
        std::string out;
    } cases[] = {
        {{"--version"}, LTC_PARSE_VERSION, std::string(ambreld_banner) + "\n"},
        {{"--ver", "--debug"}, LTC_PARSE_VERSION, std::string(ambreld_banner) + "\n"},
        {{"--debug", "--version", "--bogus"}, LTC_PARSE_VERSION, std::string(ambreld_banner) + "\n"},
        {{"--bogus", "--version"}, -1, ""},
        {{"-h", "--version"}, -1, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> words = {"ambreld"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(words[1]);
        arg_list args(words);
        ltc_ctx *ctx = nullptr;
        ASSERT_EQ(ltc_ctx_create(&ctx), 0);
        int rc = 0;
        // stderr is captured inside the stdout capture, so only the banner lands in out and usage
        // or error text is kept out of it.
        std::string out = capture_fd(STDOUT_FILENO, [&] { capture_stderr([&] { rc = parse_options(ctx, args.argc(), args.argv.data()); }); });
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(out, c.out);
        ltc_ctx_destroy(&ctx);
    }
}

// channel and channels are checked once, on the final settings, after the required settings.
TEST_F(ParseOptions, ChannelRange)
{
    // Followed by the highest channel, the channel count and the value refused.
    const std::string channel_range = "ERROR: argument '--channel' must be between 0 and ";
    run({
        {.name = "channel 2 of 2", .args = {"--dev=x", "--channel=2"}, .rc = -22, .err = channel_range + "1 for 2 channels, not 2\n"},
        {.name = "negative channel", .args = {"--dev=x", "--channel=-1"}, .rc = -22, .err = channel_range + "1 for 2 channels, not -1\n"},
        {.name = "no channels", .args = {"--dev=x", "--channels=0"}, .rc = -22,
         .err = "ERROR: argument '--channels' must be at least 1, not 0\n"},
        {.name = "channels reported before channel", .args = {"--dev=x", "--channels=-3", "--channel=-1"}, .rc = -22,
         .err = "ERROR: argument '--channels' must be at least 1, not -3\n"},
        {.name = "one channel", .args = {"--dev=x", "--channels=1"}},
        {.name = "last of eight", .args = {"--dev=x", "--channels=8", "--channel=7"}},
        {.name = "missing device reported instead", .args = {"--channel=5"}, .rc = -22, .err = dev_required},
        {.name = "empty share reported instead", .args = {"--dev=x", "--share=", "--channel=5"}, .rc = -22, .err = share_required},
        {.name = "help reported instead", .args = {"-h", "--channel=5"}, .rc = -1, .err = "$U"},
        {.name = "a later file brings it in range", .args = {"--dev=x", "$D/a", "$D/b"},
         .files = {{"a", "--channel=3\n"}, {"b", "--channels=4\n"}},
         .check = [](const ltc_ctx &c, const std::string &d) { EXPECT_EQ(c.opts_file, d + "/b"); }},
        {.name = "out of range from a file that was read", .args = {"--dev=x", "$D/a"}, .files = {{"a", "--channel=3\n"}}, .rc = -22,
         .err = channel_range + "1 for 2 channels, not 3\n",
         .check = [](const ltc_ctx &c, const std::string &d) {
             // The file counts as read even though the range check on the final settings then
             // fails.
             EXPECT_EQ(c.channel, 3);
             EXPECT_EQ(c.opts_file, d + "/a");
         }},
    });
}

TEST_F(ParseOptions, OptionFileLimits)
{
    // Printed with the path as written when the file it names is already being read further up the
    // chain.
    const std::string loop = " names itself through the option files being read\n";
    run({
        {.name = "a file naming itself", .args = {"--dev=x", "$D/a"}, .files = {{"a", "--debug\n$D/a\n"}}, .err = "opts_from_file: [$D/a]" + loop,
         .check = [](const ltc_ctx &c, const std::string &) {
             // The file's own --debug is applied before the loop is found, yet a file on the loop
             // does not count as read.
             EXPECT_EQ(c.debug, 1);
             EXPECT_STREQ(c.opts_file, "");
         }},
        {.name = "a file naming itself by another path", .args = {"--dev=x", "$D/a"}, .files = {{"a", "$D/./a\n"}},
         .err = "opts_from_file: [$D/./a]" + loop,
         .check = [](const ltc_ctx &c, const std::string &) { EXPECT_STREQ(c.opts_file, ""); }},
        {.name = "a loop through another file; the file leading into it is read", .args = {"--dev=x", "$D/c"},
         .files = {{"c", "$D/a\n"}, {"a", "$D/b\n"}, {"b", "--debug\n$D/a\n"}}, .err = "opts_from_file: [$D/a]" + loop,
         .check = [](const ltc_ctx &c, const std::string &d) {
             // b's --debug is applied, a and b are on the loop, and c, which only leads into it,
             // counts as read.
             EXPECT_EQ(c.debug, 1);
             EXPECT_EQ(c.opts_file, d + "/c");
         }},
        {.name = "a file named twice in a row is no loop", .args = {"--dev=x", "$D/c"}, .files = {{"c", "$D/a\n$D/a\n"}, {"a", "--debug\n"}},
         .check = [](const ltc_ctx &c, const std::string &d) {
             // The first read of a ends before the second begins, so a is never open twice at once
             // and both --debug lines count.
             EXPECT_EQ(c.debug, 2);
             EXPECT_EQ(c.opts_file, d + "/c");
         }},
        {.name = "4095 elements", .args = {"--dev=x", "$D/f"}, .files = {{"f", repeat_lines("--debug", 4095) + "# more\n\n"}},
         .check = [](const ltc_ctx &c, const std::string &d) {
             // The comment and the blank line at the end are not elements, so 4095 lines of
             // --debug stay within the limit.
             EXPECT_EQ(c.debug, 4095);
             EXPECT_EQ(c.opts_file, d + "/f");
         }},
        {.name = "4096 elements", .args = {"--dev=x", "$D/f"}, .files = {{"f", repeat_lines("--debug", 4096)}},
         .err = "opts_from_file: more than 4095 elements in [$D/f]\n",
         .check = [](const ltc_ctx &c, const std::string &) {
             // The 4096th element refuses the file before any of its elements is applied.
             EXPECT_EQ(c.debug, 0);
             EXPECT_STREQ(c.opts_file, "");
         }},
        {.name = "a directory", .args = {"--dev=x", "$D/f", "$D/dir"}, .files = {{"f", "--debug\n"}, {"dir/", ""}},
         .err = "opts_from_file: failed to read [$D/dir]: Is a directory\n",
         .check = [](const ltc_ctx &c, const std::string &d) { EXPECT_EQ(c.opts_file, d + "/f"); }},
    });
}

// Each parse starts the scanner afresh, even when the previous one stopped inside an element of a list that is gone.
TEST_F(ParseOptions, EachParseResetsTheScanner)
{
    // One context serves both parses, so anything the first leaves in the scanner would show in
    // the second.
    ltc_ctx *ctx = nullptr;
    ASSERT_EQ(ltc_ctx_create(&ctx), 0);
    {
        // The first list lives in an inner scope, so its strings are gone before the second parse
        // runs; a scanner resuming inside "-dq" would read freed memory.
        arg_list first({"ambreld", "-dq"});
        std::string err = capture_stderr([&] { EXPECT_EQ(parse_options(ctx, first.argc(), first.argv.data()), -1); });
        // "-dq" is a single-dash word in first place, so the error names argv[0], as with
        // "-dev=hw:0".
        EXPECT_EQ(err, "ERROR: Incorrect argument! [ambreld]\n" + expected_usage());
    }
    arg_list second({"ambreld", "--dev=y", "--debug"});
    // The second parse must start at its own first element and succeed cleanly.
    std::string err = capture_stderr([&] { EXPECT_EQ(parse_options(ctx, second.argc(), second.argv.data()), 0); });
    EXPECT_EQ(err, "");
    EXPECT_STREQ(ctx->dev, "y");
    EXPECT_EQ(ctx->debug, 1);
    ltc_ctx_destroy(&ctx);
}

} // namespace
