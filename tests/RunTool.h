// Runs build/Ancestrix (or build/ancestrix-tree) as a user would, with a chosen
// argv[0] and environment, and collects what it wrote and how it ended.
#ifndef ANCESTRIX_TESTS_RUNTOOL_H
#define ANCESTRIX_TESTS_RUNTOOL_H

#include <string>
#include <vector>

struct ToolRun {
  std::string out;
  std::string err;
  std::string trace;  // the call log, when one was asked for
  int status = -1;    // the exit status, when the process exited
  int signal = 0;     // the signal that ended it, if any
};

struct ToolOptions {
  std::string registry;  // ANCESTRIX_REGISTRY; empty: the built-in sample
  bool legacy = false;   // load the registry library without the superclass query
  bool trace = true;     // collect the call log
  // Write the call log to the tool's stderr, so that its lines interleave with the
  // tool's own output in the order they happened.
  bool traceToStderr = false;
  std::vector<std::string> extraEnv{};  // NAME=VALUE, added to the environment
  const char *binary = nullptr;          // the program run; NULL: build/Ancestrix
  std::string stdoutPath{};              // a file opened for the tool's stdout instead of a pipe
  // The tool's stderr: a pipe that RunTool reads (nullptr), this file instead
  // (run.err stays empty), or closed ("").
  const char *errFile = nullptr;
};

// ARGV[0] is passed as given; the program run is the built tool that OPTIONS name
// (in a cross build through the emulator the build names, see tests/CMakeLists.txt).
ToolRun RunTool(const std::vector<std::string> &argv, const ToolOptions &options = {});

// Under qemu-user, a tool that a signal ends gets one more line on its stderr, the
// emulator's own: "qemu: uncaught target signal 6 (Aborted) - core dumped".
// RunTool drops that one last line, and nothing else, from such a run under an
// emulator; natively nothing is dropped.
void DropEmulatorSignalLine(std::string &err);

// The lines of TEXT without their newlines.
std::vector<std::string> Lines(const std::string &text);

// Writes TEXT to a new temporary file and returns its path; removed at exit.
std::string TempFile(const std::string &text, const char *suffix = ".plist");

// The top-level Classes of a small machine: OSObject, IORegistryEntry, IOService,
// IOStorage, IOMedia (under IOStorage) and IOPCIDevice (under IOService).
extern const char kSmallClassTable[];
// The small class table and a registry of a media entry under a PCI device, and a
// service.
extern const std::string kTinyMachine;

// The operation of a call-log line, or "" for a comment or the last line.
std::string Op(const std::string &line);
// The operations that RUN's call log shows, in order.
std::vector<std::string> Ops(const ToolRun &run);
// How many of OPS are OP.
long Count(const std::vector<std::string> &ops, const std::string &op);

// A snapshot from the XML that goes inside its top-level dictionary.
std::string PlistDocument(const std::string &topLevel);

#endif  // ANCESTRIX_TESTS_RUNTOOL_H
