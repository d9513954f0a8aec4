// The call log of the simulated platform (ANCESTRIX_TRACE), with its descriptions
// of values, and the two ways the platform ends a process: misuse and a failed
// boot.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "ValueStore.h"

namespace sim {

using values::KindName;
using values::S;
using values::State;
using values::Value;

namespace {

void WriteLastTraceLine() {
  State &s = S();
  if (s.trace != nullptr) {
    fprintf(s.trace, "live references: %ld\n", LiveReferences());
    fflush(s.trace);
  }
}

bool SameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens the call log on PATH, emptying it only once it is known not to be the
// snapshot that ANCESTRIX_REGISTRY names, by whatever path or link: the log must
// never destroy its own input.
void OpenTrace(const char *path) {
  State &s = S();
  s.traceChecked = true;
  const char *registry = getenv("ANCESTRIX_REGISTRY");
  struct stat registryStat;
  bool registryExists = registry != nullptr && registry[0] != '\0' && stat(registry, &registryStat) == 0;
  struct stat traceStat;
  bool traceExisted = stat(path, &traceStat) == 0;
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    BootFailure("simulated platform: cannot open call log '" + Printable(path, 4096) + "': " + strerror(errno));
  }
  if (fstat(fd, &traceStat) != 0) {
    int error = errno;
    close(fd);
    BootFailure("simulated platform: cannot open call log '" + Printable(path, 4096) + "': " + strerror(error));
  }
  bool same = false;
  if (registryExists) {
    same = SameFile(registryStat, traceStat);
  } else if (!traceExisted && registry != nullptr && registry[0] != '\0') {
    // The log may just have made the file that the snapshot's name leads to.
    same = stat(registry, &registryStat) == 0 && SameFile(registryStat, traceStat);
    if (same) unlink(path);
  }
  if (same) {
    close(fd);
    BootFailure("simulated platform: call log '" + Printable(path, 4096) + "' is the registry snapshot '" +
                Printable(registry, 4096) + "'");
  }
  // With the standard error closed, the log must not take its place and
  // receive the tool's output.
  if (fd <= STDERR_FILENO) {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    fd = high;
  }
  if (fd >= 0 && S_ISREG(traceStat.st_mode) && ftruncate(fd, 0) != 0) {
    close(fd);
    fd = -1;
  }
  if (fd >= 0) s.trace = fdopen(fd, "w");
  if (s.trace == nullptr) {
    int error = errno;
    if (fd >= 0) close(fd);
    BootFailure("simulated platform: cannot open call log '" + Printable(path, 4096) + "': " + strerror(error));
  }
  atexit(WriteLastTraceLine);
}

}  // namespace

void Misuse(const char *op, const char *format, ...) {
  char detail[512];
  va_list args;
  va_start(args, format);
  vsnprintf(detail, sizeof detail, format, args);
  va_end(args);
  Trace("# misuse in %s: %s", op, detail);
  fprintf(stderr, "simulated platform: %s: %s\n", op, detail);
  fflush(stderr);
  abort();
}

void BootFailure(const std::string &line) {
  Trace("# boot failed: %s", line.c_str());
  fprintf(stderr, "%s\n", line.c_str());
  fflush(stderr);
  if (S().trace != nullptr) fflush(S().trace);
  _exit(kBootFailureStatus);
}

bool TraceOn() {
  State &s = S();
  if (!s.traceChecked) {
    s.traceChecked = true;
    const char *path = getenv("ANCESTRIX_TRACE");
    if (path != nullptr && path[0] != '\0') OpenTrace(path);
  }
  return s.trace != nullptr;
}

void Trace(const char *format, ...) {
  if (!TraceOn()) return;
  FILE *trace = S().trace;
  va_list args;
  va_start(args, format);
  vfprintf(trace, format, args);
  va_end(args);
  fputc('\n', trace);
  fflush(trace);
}

void TraceOpenForTesting(const char *path) { OpenTrace(path); }

// The call log starts when the library is loaded, so that every normal exit
// ends it with the live count, even a run that never calls the platform.
__attribute__((constructor)) static void StartTrace() { (void)TraceOn(); }

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Printable(std::string_view text, size_t max) {
  std::string out;
  size_t cut = text.size();
  if (cut > max) {
    cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) cut--;
  }
  for (unsigned char c : text.substr(0, cut)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return cut < text.size() ? out + "..." : out;
}

std::string Quote(const char *text) { return text == nullptr ? "NULL" : Quote(std::string_view(text)); }

// A number's value as the snapshot would write it: decimal integers, and reals in
// the shortest form that reads back to the same double ("2.5", "1e+300", "nan").
static std::string NumberText(const Value &v) {
  if (!v.isReal) return v.flag ? std::to_string(static_cast<uint64_t>(v.integer)) : std::to_string(v.integer);
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, v.real);
  return std::string(buffer, result.ptr);
}

std::string Describe(CFTypeRef ref) {
  if (ref == nullptr) return "NULL";
  const Value *v = static_cast<const Value *>(ref);
  if (S().all.count(v) == 0) return "<not a value>";
  std::string out = KindName(v->kind);
  out += '#';
  out += std::to_string(v->serial);
  if (v->magic != values::kLiveMagic) return out + "(dead)";
  if (v->kind == values::Kind::String) out += Quote(v->text);
  if (v->kind == values::Kind::Number) out += '=' + NumberText(*v);
  if (v->kind == values::Kind::Dictionary || v->kind == values::Kind::Array) {
    out += '[' + std::to_string(v->kind == values::Kind::Dictionary ? v->items.size() / 2 : v->items.size()) + ']';
  }
  return out;
}

}  // namespace sim
