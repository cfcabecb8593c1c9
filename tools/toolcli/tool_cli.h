/* Command-line and message helpers shared by the file tools (ambrel-ltcdump, ambrel-ltcgen).
 *
 * Owns nothing; free functions without state, callable from any thread (tool_usage_error writes to stderr).
 */
#ifndef AMBREL_TOOL_CLI_H
#define AMBREL_TOOL_CLI_H

#include <stddef.h>

/* Writes "<program>: <message>" and a pointer to --help on stderr; returns status, the exit status to end with. */
int tool_usage_error(const char *program, int status, const char *format, ...) __attribute__((format(printf, 3, 4)));

/* A whole decimal number within [lo, hi], nothing before or after it: true with *out set; false (and *out untouched)
 * otherwise, also for a null or empty text. */
bool tool_parse_int(const char *text, long lo, long hi, int *out);

/* True when path is longer than ending and ends with it, letters compared without case (".raw" matches "take1.RAW"). */
bool tool_has_ending(const char *path, const char *ending);

/* Formats a reason into why (why_size bytes, always terminated); does nothing when why is null or why_size is 0. */
void tool_say(char *why, size_t why_size, const char *format, ...) __attribute__((format(printf, 3, 4)));

#endif
