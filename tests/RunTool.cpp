/*
 * Starts a program as a child process with a chosen argument list and a filtered environment, and
 * gathers its two output streams, its call log and the way it ended into one ToolRun. Both pipes
 * are drained first, then the child is waited for, and the log file is read last, when the child
 * can no longer write to it. Around this stand builders for snapshot text and temporary files, and
 * small parsers that take a log apart into lines and operation names. Temporary files share one
 * process-wide list, which an exit handler walks to delete them.
 */
#include "RunTool.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ToolEmulator.h"

extern char **environ;

namespace {

// A run that takes longer than this has hung; it is killed and reported.
constexpr int kHangSeconds = 60;

// The first call creates the list and registers the handler, so it runs once. The list is
// deliberately never freed: the handler needs it at exit, when a static object with a destructor
// might already be gone.
std::vector<std::string> &TempFiles() {
  static std::vector<std::string> *files = [] {
    auto *list = new std::vector<std::string>;
    atexit([] {
      for (const std::string &f : TempFiles()) unlink(f.c_str());
    });
    return list;
  }();
  return *files;
}

// Under qemu-user the tool's argv[0] is passed with -0.
bool Emulated() { return kToolEmulator[0] != nullptr; }

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Only a complete last line is a candidate. For "a\nqemu: uncaught target signal 6\n" the search
// finds the newline at 1, start becomes 2, and "a\n" remains.
void DropEmulatorSignalLine(std::string &err) {
  static const char kLine[] = "qemu: uncaught target signal ";
  if (err.empty() || err.back() != '\n') return;
  // Starting at size() - 2 skips the final newline. For "\n" alone this wraps to npos, start
  // becomes 1, and the empty rest matches nothing.
  size_t start = err.rfind('\n', err.size() - 2);
  start = start == std::string::npos ? 0 : start + 1;
  if (err.compare(start, sizeof kLine - 1, kLine) == 0) err.erase(start);
}

std::string TempFile(const std::string &text, const char *suffix) {
  std::string path = std::string(P_tmpdir) + "/ancestrix-test-XXXXXX" + suffix;
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  // mkstemps overwrites the six X in place, hence the writable, null-terminated copy; the suffix
  // length tells it where they end.
  int fd = mkstemps(name.data(), static_cast<int>(strlen(suffix)));
  if (fd < 0) throw std::runtime_error("mkstemps: " + std::string(strerror(errno)));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) throw std::runtime_error("write: " + std::string(strerror(errno)));
    done += static_cast<size_t>(n);
  }
  close(fd);
  TempFiles().push_back(name.data());
  return name.data();
}

// A fragment for PlistDocument to wrap. As a constant array it is ready before dynamic
// initialisation, so string globals in other files can be built from it.
const char kSmallClassTable[] =
    "<key>Classes</key><dict>"
    "<key>OSObject</key><dict/>"
    "<key>IORegistryEntry</key><dict><key>Superclass</key><string>OSObject</string></dict>"
    "<key>IOService</key><dict><key>Superclass</key><string>IORegistryEntry</string></dict>"
    "<key>IOStorage</key><dict><key>Superclass</key><string>IOService</string></dict>"
    "<key>IOMedia</key><dict><key>Superclass</key><string>IOStorage</string></dict>"
    "<key>IOPCIDevice</key><dict><key>Superclass</key><string>IOService</string></dict>"
    "</dict>\n";

const std::string kTinyMachine =
    std::string(kSmallClassTable) +
    "<key>Registry</key><dict><key>IOObjectClass</key><string>IORegistryEntry</string>"
    "<key>IORegistryEntryChildren</key><array>"
    "<dict><key>IOObjectClass</key><string>IOPCIDevice</string><key>IORegistryEntryChildren</key><array>"
    "<dict><key>IOObjectClass</key><string>IOMedia</string></dict></array></dict>"
    "<dict><key>IOObjectClass</key><string>IOService</string></dict>"
    "</array></dict>\n";

// The operation of a call-log line, or "" for a comment or the last line.
std::string Op(const std::string &line) {
  size_t paren = line.find('(');
  // The '#' test is needed because a comment can contain a parenthesis too, as "# applier(" does;
  // "live references: 0" has none.
  if (line.empty() || line[0] == '#' || paren == std::string::npos) return "";
  return line.substr(0, paren);
}

std::vector<std::string> Ops(const ToolRun &run) {
  std::vector<std::string> ops;
  for (const std::string &line : Lines(run.trace)) {
    if (!Op(line).empty()) ops.push_back(Op(line));
  }
  return ops;
}

long Count(const std::vector<std::string> &ops, const std::string &op) {
  return std::count(ops.begin(), ops.end(), op);
}

std::string PlistDocument(const std::string &topLevel) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + topLevel +
         "</dict>\n</plist>\n";
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline ends a line and does not start another: "a\n\nb\n" gives "a", "" and "b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

ToolRun RunTool(const std::vector<std::string> &argv, const ToolOptions &options) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; e++) {
    // The caller's own settings must not leak into a run. The lengths cover each whole prefix,
    // including the '=' of the two complete names.
    if (strncmp(*e, "ANCESTRIX_", 10) != 0 && strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0 &&
        strncmp(*e, "POSIXLY_CORRECT=", 16) != 0) {
      env.push_back(*e);
    }
  }
  if (!options.registry.empty()) env.push_back("ANCESTRIX_REGISTRY=" + options.registry);
  if (options.legacy) env.push_back("LD_LIBRARY_PATH=" ANCESTRIX_LEGACY_DIR);
  // Duplicates are not removed, so a test that passes its own ANCESTRIX_TRACE here turns
  // options.trace off.
  env.insert(env.end(), options.extraEnv.begin(), options.extraEnv.end());
  std::string tracePath;
  if (options.traceToStderr) {
    env.push_back("ANCESTRIX_TRACE=/dev/stderr");
  } else if (options.trace) {
    tracePath = TempFile("", ".log");
    env.push_back("ANCESTRIX_TRACE=" + tracePath);
  }

  const char *program = options.binary != nullptr ? options.binary : ANCESTRIX_BINARY;
  std::vector<char *> args;
  if (Emulated()) {
    for (const char *const *e = kToolEmulator; *e != nullptr; e++) args.push_back(const_cast<char *>(*e));
    args.push_back(const_cast<char *>("-0"));
    args.push_back(const_cast<char *>(argv.at(0).c_str()));
    args.push_back(const_cast<char *>(program));
    for (size_t i = 1; i < argv.size(); i++) args.push_back(const_cast<char *>(argv[i].c_str()));
  } else {
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char *> envp;
  // These pointers refer into env's strings, so env must not change from here until the spawn.
  for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdoutPath.empty()) {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  } else {
    // Without O_CREAT the file must already exist, or the spawn fails.
    posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(), O_WRONLY, 0);
  }
  if (options.errFile == nullptr) {
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  } else if (options.errFile[0] == '\0') {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, options.errFile, O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int spawned =
      posix_spawn(&pid, Emulated() ? kToolEmulator[0] : program, &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, read never reports end of file. With a redirected stream,
  // this leaves that pipe without a writer and its string empty.
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) throw std::runtime_error("posix_spawn: " + std::string(strerror(spawned)));

  ToolRun run;
  // Both pipes are polled together, because a child blocked on one full pipe would never finish
  // the other. The one-second timeout lets the deadline be checked even when the child is silent.
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&run.out, &run.err};
  int open = 2;
  time_t deadline = time(nullptr) + kHangSeconds;
  while (open > 0) {
    int ready = poll(fds, 2, 1000);
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll");
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      run.err += "\n[killed: the run hung]\n";
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, and the cleanup below skips them.
        fds[i].fd = -1;
        open--;
      }
    }
  }
  for (auto &fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Only one of these applies; the other field keeps its default, -1 or 0.
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
  if (Emulated() && run.signal != 0) DropEmulatorSignalLine(run.err);
  if (!tracePath.empty()) run.trace = ReadFile(tracePath);
  return run;
}
