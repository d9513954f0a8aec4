// Fuzzes the whole tool with argument vectors: the first byte picks the machine
// (the built-in sample or a small one with non-ASCII class names), the rest is
// split at NUL bytes into argv, argv[0] included. Every run must end with status
// 0 or 1 and leave nothing alive; with no faults in either machine, no assertion
// may fail.
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kernel/BootForTesting.h"
#include "values/SimInternal.h"

int AncestrixMain(int argc, char *argv[]);

namespace {

const char kSmallMachine[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>Classes</key><dict>"
    "<key>OSObject</key><dict/>"
    "<key>IORegistryEntry</key><dict><key>Superclass</key><string>OSObject</string></dict>"
    "<key>IOService</key><dict><key>Superclass</key><string>IORegistryEntry</string></dict>"
    "<key>CaféDevice</key><dict><key>Superclass</key><string>IOService</string></dict>"
    "<key>NaïveDriver</key><dict><key>Superclass</key><string>CaféDevice</string></dict>"
    "<key>-o</key><dict><key>Superclass</key><string>IOService</string></dict>"
    "<key></key><dict><key>Superclass</key><string>OSObject</string></dict>"
    "</dict>"
    "<key>Registry</key><dict><key>IOObjectClass</key><string>IORegistryEntry</string>"
    "<key>IORegistryEntryChildren</key><array>"
    "<dict><key>IOObjectClass</key><string>NaïveDriver</string></dict>"
    "<dict><key>IOObjectClass</key><string>-o</string></dict>"
    "<dict><key>IOObjectClass</key><string></string></dict>"
    "<dict><key>IOObjectClass</key><string>IOService</string></dict>"
    "</array></dict></dict></plist>\n";

constexpr size_t kMaxArgs = 64;

int booted = -1;

void Boot(int which) {
  if (which == booted) return;
  std::string snapshot = which == 0 ? sim::SampleSnapshot() : std::string(kSmallMachine);
  std::string error;
  if (!sim::BootFromMemory(snapshot.data(), snapshot.size(), &error)) {
    fprintf(stdout, "cannot boot machine %d: %s\n", which, error.c_str());
    __builtin_trap();
  }
  booted = which;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The tool reports on stderr; its lines would drown the fuzzer's own.
  stderr = fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  Boot(data[0] & 1);
  std::vector<std::string> args(1);
  for (size_t i = 1; i < size && args.size() <= kMaxArgs; i++) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  optind = 0;  // the C library's getopt starts afresh
  int status = AncestrixMain(static_cast<int>(args.size()), argv.data());
  if (status != 0 && status != 1) __builtin_trap();
  if (sim::LiveReferences() != 0) __builtin_trap();
  sim::ResetValuesForTesting();
  return 0;
}
