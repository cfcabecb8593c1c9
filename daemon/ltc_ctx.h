/* The daemon context: every setting of ambreld and the run-time state of its capture loop, the command-line and option-file parser
 * that fills it, and the usage text.
 *
 * Owns the ltc_ctx record (created and destroyed through the caller's handle) and nothing else; the segment behind `events` belongs to
 * the capture loop and the counter behind `stop_flag` to main. Parsing uses getopt_long's process-wide variables and a file-local chain
 * of the option files being read, so only the main thread may parse, before any other thread exists. Every message of this module goes
 * straight to stderr: it runs before the log writer is started.
 */
#ifndef AMBREL_LTC_CTX_H
#define AMBREL_LTC_CTX_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

struct ltc_events;

/* Size of every text field; a stored text holds at most LTC_CTX_TEXT_MAX - 1 characters and is always terminated. */
#define LTC_CTX_TEXT_MAX 4096

/* Most elements one option file may yield (its argument list has one more entry, the file's path). */
#define LTC_OPTS_FILE_MAX_ELEMENTS 4095

struct ltc_ctx {
    char dev[LTC_CTX_TEXT_MAX];          /* ALSA capture device; required */
    int channel;                         /* channel taken out of each interleaved frame, 0 to channels - 1 */
    int channels;                        /* interleaved channels requested from the device, at least 1 */
    char share[LTC_CTX_TEXT_MAX];        /* path that names the shared event segment; required */
    int online;                          /* LTC presence as the capture loop last saw it: 0 offline, 1 online */
    int64_t last_event_us;               /* wall-clock microseconds of the newest decoded frame, 0 before the first */
    struct ltc_events *events;           /* the mapped segment while the capture loop holds it */
    pthread_mutex_t lock;                /* recursive, process-private; nothing locks it today */
    int cpu_affinity;                    /* CPU the capture thread is pinned to; -1 (the default): not pinned */
    int realtime_io;                     /* 1: lock the daemon's memory (mlockall) */
    int realtime_cpu;                    /* SCHED_FIFO priority 1 to 99 of the capture thread; 0: normal scheduling */
    /* The process-wide stop counter, raised by signal handlers that may run on any thread and read by the capture loop on the main
     * thread. A lock-free atomic int is safe for both: a handler may update it (no lock, no allocation) and the other thread sees the
     * update without a data race. The loop ends once *stop_flag is nonzero. */
    std::atomic<int> *stop_flag;
    int debug;                           /* count of --debug */
    int demonize;                        /* 1: detach as a daemon */
    int nodemonize;                      /* 1: never detach; wins over demonize */
    char opts_file[LTC_CTX_TEXT_MAX];    /* path, as written, of the option file whose read completed successfully last */
    char log_file_name[LTC_CTX_TEXT_MAX];
    int log_rotate_interval;             /* seconds */
    /* Settings beyond the original set; every one has a default that keeps the earlier behaviour where there was one. */
    int log_keep;                        /* rotated log files kept (the oldest removed after each rotation); 0 keeps all; 30 */
    int input_delay_us;                  /* converter and cable latency subtracted from every stamp, microseconds; 0 */
    int share_mode;                      /* permission bits of a segment the daemon creates; 0666 */
    char share_group[LTC_CTX_TEXT_MAX];  /* group (name or number) given to a segment the daemon creates; empty: the daemon's */
    char chrony_sock[LTC_CTX_TEXT_MAX];  /* chrony's SOCK reference-clock socket; empty: no samples are sent */
    char chrony_zone[LTC_CTX_TEXT_MAX];  /* time zone of the time of day the LTC carries: "UTC", "localtime" or a zone name */
    double chrony_offset_s;              /* fixed offset added to the LTC's time of day, seconds; 0 */
    unsigned chrony_rates;               /* frame rates trusted as real time: bit (1 << LTC_RATE_*) per rate; 24, 25 and 30 */
    char metrics_file[LTC_CTX_TEXT_MAX]; /* Prometheus text file replaced every few seconds with the health figures; empty: none */
};

/* Codes of the long options, as getopt_long returns them. */
enum ltc_opt_code {
    LTC_OPT_LOG_FILE_NAME = '6',
    LTC_OPT_LOG_ROTATE_INTERVAL = '7',
    LTC_OPT_DEMONIZE = 'd',
    LTC_OPT_HELP = 'h',
    LTC_OPT_NODEMONIZE = 'n',
    LTC_OPT_DEV = 137,
    LTC_OPT_CHANNEL = 138,
    LTC_OPT_SHARE = 139,
    LTC_OPT_CHANNELS = 140,
    LTC_OPT_METRICS_FILE = 230,
    LTC_OPT_CHRONY_RATES = 236,
    LTC_OPT_CHRONY_OFFSET = 237,
    LTC_OPT_CHRONY_ZONE = 238,
    LTC_OPT_CHRONY_SOCK = 239,
    LTC_OPT_SHARE_GROUP = 240,
    LTC_OPT_SHARE_MODE = 241,
    LTC_OPT_INPUT_DELAY_US = 242,
    LTC_OPT_LOG_KEEP = 243,
    LTC_OPT_VERSION = 246,
    LTC_OPT_REALTIME_CPU = 247,
    LTC_OPT_DEBUG = 248,
    LTC_OPT_CPU_AFFINITY = 249,
    LTC_OPT_REALTIME_IO = 250,
};

/* parse_options after --version: the banner is on stdout and the program ends with status 0. */
#define LTC_PARSE_VERSION 1

static_assert(std::atomic<int>::is_always_lock_free, "the stop counter must be usable from a signal handler");

/* The version banner, line 1 of the usage text without its newline: "ambreld-v1.2", the build suffix, ", " and the copyright notice. */
extern const char ambreld_banner[];

/* Creates a context holding the defaults and stores it through handle.
 * 0, or -22 for a null handle address, -12 when the record cannot be allocated, another negated errno when its mutex cannot be
 * initialised; the handle is untouched on failure. */
int ltc_ctx_create(ltc_ctx **handle);

/* Clears the handle, then destroys the context it held.
 * 0, or -22 for a null handle address, -12 when the handle held no context (so a second destroy is harmless). */
int ltc_ctx_destroy(ltc_ctx **handle);

/* Applies an argument list to ctx; element 0 is a name and is skipped. Options are applied first, then every non-option element is
 * read as an option file, in order. The list may be reordered.
 * 0 when parsing finished with dev and share non-empty and, in the outermost parse (one that no option file started), channels at
 * least 1 and channel within 0..channels-1; LTC_PARSE_VERSION after --version printed the banner on stdout; -1 after the usage
 * text was printed for -h, --help, an incorrect argument or a value that a newer option refuses (its own message first); -22
 * when a required setting is empty, when the outermost parse finds a channel setting out of range, or for a null context or
 * list. The original numeric options take any text as atoi or atol would, with a warning when the value is not a whole number.
 * Messages go to stderr. */
int parse_options(ltc_ctx *ctx, int argc, char **argv);

/* Reads the option file at path into an argument list (element 0 the path) and applies it through parse.
 * 1 when the file cannot be opened; 0 when it holds no element (parse is not called); otherwise parse's result, except that a file
 * that cannot be read as a whole is not applied at all and gives a negated errno: -21 for a directory and -19 for anything else
 * that is not a regular file (neither is opened for reading), -75 for a line longer than 4095 characters, -7 for more than 4095
 * elements, another read error, -12 when memory runs out; and a file that is being read already further up the chain of option
 * files naming each other (same device and inode) is not read again, and it and every file between give -40; -22 for a null path
 * or parse function. Each refusal is reported on stderr with the path (and the line number for a long line). */
int opts_from_file(const char *path, ltc_ctx *ctx, int (*parse)(int argc, char **argv, ltc_ctx *ctx));

/* Makes every relative path setting absolute against the current working directory, as the daemon must before it detaches
 * (its working directory becomes "/"): share, log_file_name, chrony_sock, metrics_file and opts_file; empty ones stay
 * empty. Paths are joined as written, without resolving links or ".." and without needing the file to exist.
 * 0; -22 for a null context or a path that would no longer fit its field (4095 characters), reported on stderr with the
 * option's name; the negated errno of getcwd when the working directory cannot be named. Nothing is changed on failure. */
int ltc_ctx_absolute_paths(ltc_ctx *ctx);

/* Writes the 14 lines of the usage text to stderr in one write. */
void print_usage(void);

#endif
