// What the simulated platform's two libraries share with each other and with their
// tests: misuse reports, the call log, live-reference accounting and the
// constructors that build values for the registry. Nothing here is for the tool.
#ifndef ANCESTRIX_SIM_INTERNAL_H
#define ANCESTRIX_SIM_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../Values.h"
#include "Countdowns.h"

namespace sim {

// The exit status of a process whose platform could not start: a snapshot that
// cannot be used, or a call log that cannot be opened. No run of the tool itself
// ends with it.
constexpr int kBootFailureStatus = 65;

// Ends the process at once: the caller broke a rule of the platform.
[[noreturn]] void Misuse(const char *op, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Ends the process with kBootFailureStatus after one line on stderr.
[[noreturn]] void BootFailure(const std::string &line);

// The call log. Trace() writes one line (no newline needed) when it is on.
bool TraceOn();
void Trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Builds the arguments of a log line only when the log is on.
#define SIM_TRACE(...)                               \
  do {                                               \
    if (::sim::TraceOn()) ::sim::Trace(__VA_ARGS__); \
  } while (0)
// Opens the call log on PATH now (tests); the ANCESTRIX_TRACE variable is read
// lazily otherwise.
void TraceOpenForTesting(const char *path);

// A readable form of a value or of a C string for the call log.
std::string Describe(CFTypeRef value);
std::string Quote(const char *text);
std::string Quote(std::string_view text);
// TEXT for a one-line message: control characters, quotes and backslashes
// escaped, cut to about MAX bytes on a character boundary.
std::string Printable(std::string_view text, size_t max = 40);

// The hash of the platform's tables of names, under a key drawn at random once
// per process: a snapshot cannot choose names that collide, since no one knows
// the key beforehand. It orders nothing that any output shows.
uint32_t KeyedHash(std::string_view text);
struct KeyedHasher {
  size_t operator()(std::string_view text) const { return KeyedHash(text); }
};

// Registry handles held by the caller count as live references too.
void AdjustLiveHandles(long delta);
// Values and handles obtained for the caller and not yet released; constant
// strings do not count.
long LiveReferences();
// Values that still exist, whether held by the caller or only by a container.
long LiveValues();

// Strict UTF-8: false for stray or truncated bytes, overlong forms, encoded
// surrogates and values past U+10FFFF. On success *utf16Units is the length in
// UTF-16 code units.
bool MeasureUtf8(std::string_view bytes, int64_t *utf16Units);

// Tells the static analyzer that a constructor's result is owned by the caller,
// as the Create and Copy names of the public operations tell it.
#if defined(__clang__)
#define SIM_RETURNS_RETAINED __attribute__((cf_returns_retained))
#else
#define SIM_RETURNS_RETAINED
#endif

// Constructors for the registry. Each returns one reference that the caller owns;
// the container constructors take over the references of their items.
SIM_RETURNS_RETAINED CFStringRef MakeString(std::string_view utf8);  // NULL when ill-formed
SIM_RETURNS_RETAINED CFNumberRef MakeInteger(int64_t value, bool isUnsigned);
SIM_RETURNS_RETAINED CFNumberRef MakeReal(double value);
SIM_RETURNS_RETAINED CFBooleanRef MakeBoolean(bool value);
SIM_RETURNS_RETAINED CFDataRef MakeData(std::string bytes);
SIM_RETURNS_RETAINED CFDateRef MakeDate(std::string isoText);
SIM_RETURNS_RETAINED CFArrayRef MakeArray(const std::vector<CFTypeRef> &items);
SIM_RETURNS_RETAINED CFDictionaryRef MakeDictionary(const std::vector<std::pair<CFTypeRef, CFTypeRef>> &entries);

// The text of a live string, for the registry's own use: no log line, no
// reference taken. Ends the process if STR is not a live string.
std::string_view StringText(CFStringRef str, const char *op);
// The value of a live integer number, for tests that read back what the kernel
// publishes; *IS_UNSIGNED tells a value past INT64_MAX. Ends the process if
// NUMBER is not a live integer.
int64_t IntegerValue(CFNumberRef number, bool *isUnsigned, const char *op);


// Frees every value, constant strings included, and zeroes the counts. Only for
// tests and fuzzers that run many cases in one process.
void ResetValuesForTesting();

}  // namespace sim

#endif  // ANCESTRIX_SIM_INTERNAL_H
