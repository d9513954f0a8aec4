// The golden command-line cases of a table such as tests/cli/cases.txt, one test
// each: the tool is run as a user would run it, and its stderr, stdout and exit
// status or signal must match exactly. Every run that ends normally must also
// leave nothing alive, as its call log's last line tells. The build makes one
// runner per table: cli_cases for Ancestrix (whose stdout is always empty), and
// tree_cases for ancestrix-tree (tests/cli/tree-cases.txt).
//
// Run with --regenerate to rewrite the expected output in the table from what
// the tool now prints; review the diff before committing it.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "RunTool.h"

namespace {

struct Case {
  std::string title;
  int line = 0;  // of its title, for messages
  std::vector<std::string> argv;
  std::string snapshot;  // a named snapshot of the file, or empty
  std::string faults;
  std::string registry;  // a path given as is
  bool legacy = false;
  std::string stdoutPath;  // a file for the tool's stdout, or empty
  std::string stderrPath;  // a file for the tool's stderr, or empty (a pipe)
  std::string expectedOut;
  std::string expectedErr;
  std::string expectedEnd;                    // "0", "1", ... or a signal name such as "SIGABRT"
  size_t firstExpected = 0, endExpected = 0;  // its first ':' or '>' line and its '?' line in the file
  size_t bodyEnd = 0;                         // one past its last '$' or '@' line
};

struct CaseFile {
  std::vector<std::string> lines;
  std::map<std::string, std::string> snapshots;
  std::vector<Case> cases;
};

std::string Unescape(const std::string &text, int line) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) throw std::runtime_error("line " + std::to_string(line) + ": a lone backslash");
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'x':
        if (i + 2 >= text.size()) throw std::runtime_error("line " + std::to_string(line) + ": a short \\x escape");
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default:
        throw std::runtime_error("line " + std::to_string(line) + ": unknown escape \\" + text[i]);
    }
  }
  return out;
}

// The length of the well-formed UTF-8 sequence at P, or 0.
size_t Utf8Sequence(const unsigned char *p, const unsigned char *end) {
  size_t n = *p >= 0xc2 && *p <= 0xdf ? 2 : *p >= 0xe0 && *p <= 0xef ? 3 : *p >= 0xf0 && *p <= 0xf4 ? 4 : 0;
  if (n == 0 || static_cast<size_t>(end - p) < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((p[i] & 0xc0) != 0x80) return 0;
  }
  if ((p[0] == 0xe0 && p[1] < 0xa0) || (p[0] == 0xed && p[1] >= 0xa0) || (p[0] == 0xf0 && p[1] < 0x90) ||
      (p[0] == 0xf4 && p[1] >= 0x90)) {
    return 0;
  }
  return n;
}

// Keeps printable ASCII and well-formed UTF-8; writes every other byte as \xHH.
std::string Escape(const std::string &text) {
  std::string out;
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const unsigned char *end = p + text.size();
  while (p < end) {
    size_t n = *p >= 0x80 ? Utf8Sequence(p, end) : 1;
    if (*p == '\\') {
      out += "\\\\";
    } else if (n == 0 || *p < 0x20 || *p == 0x7f) {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", *p);
      out += hex;
      n = 1;
    } else {
      out.append(reinterpret_cast<const char *>(p), n);
    }
    p += n;
  }
  return out;
}

// Words separated by spaces; "double quotes" keep spaces; \ escapes in both.
std::vector<std::string> Words(const std::string &text, int line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') i++;
    if (i == text.size()) break;
    std::string raw;
    if (text[i] == '"') {
      size_t end = ++i;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) throw std::runtime_error("line " + std::to_string(line) + ": unclosed quote");
      raw = text.substr(i, end - i);
      i = end + 1;
    } else {
      size_t end = text.find(' ', i);
      if (end == std::string::npos) end = text.size();
      raw = text.substr(i, end - i);
      i = end;
    }
    words.push_back(Unescape(raw, line));
  }
  return words;
}

CaseFile Load(const std::string &path) {
  CaseFile file;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  for (std::string line; std::getline(in, line);) file.lines.push_back(line);
  Case *current = nullptr;
  for (size_t i = 0; i < file.lines.size(); i++) {
    const std::string &l = file.lines[i];
    int n = static_cast<int>(i + 1);
    if (l.rfind("=== ", 0) == 0) {
      std::string name = l.substr(4), xml;
      for (i++; i < file.lines.size() && file.lines[i] != "==="; i++) xml += file.lines[i] + "\n";
      file.snapshots[name] = xml;
      current = nullptr;
    } else if (l.rfind("--- ", 0) == 0) {
      file.cases.emplace_back();
      current = &file.cases.back();
      current->title = l.substr(4);
      current->line = n;
    } else if (l.empty() || l[0] == '#') {
      continue;
    } else if (current == nullptr) {
      throw std::runtime_error(path + ":" + std::to_string(n) + ": outside any case");
    } else if (l.rfind("$ ", 0) == 0) {
      current->argv = Words(l.substr(2), n);
      current->bodyEnd = i + 1;
    } else if (l.rfind("@ snapshot ", 0) == 0) {
      current->snapshot = l.substr(11);
      current->bodyEnd = i + 1;
    } else if (l.rfind("@ faults ", 0) == 0) {
      current->faults = l.substr(9);
      current->bodyEnd = i + 1;
    } else if (l.rfind("@ registry ", 0) == 0) {
      current->registry = l.substr(11);
      current->bodyEnd = i + 1;
    } else if (l == "@ legacy") {
      current->legacy = true;
      current->bodyEnd = i + 1;
    } else if (l.rfind("@ stdout ", 0) == 0) {
      current->stdoutPath = l.substr(9);
      current->bodyEnd = i + 1;
    } else if (l.rfind("@ stderr ", 0) == 0) {
      current->stderrPath = l.substr(9);
      current->bodyEnd = i + 1;
    } else if (l == ":" || l.rfind(": ", 0) == 0) {
      if (current->firstExpected == 0) current->firstExpected = i;
      current->expectedOut += Unescape(l.size() > 2 ? l.substr(2) : "", n) + "\n";
    } else if (l == ">" || l.rfind("> ", 0) == 0) {
      if (current->firstExpected == 0) current->firstExpected = i;
      current->expectedErr += Unescape(l.size() > 2 ? l.substr(2) : "", n) + "\n";
    } else if (l.rfind("? ", 0) == 0) {
      if (current->firstExpected == 0) current->firstExpected = i;
      current->endExpected = i + 1;
      current->expectedEnd = l.substr(2);
    } else {
      throw std::runtime_error(path + ":" + std::to_string(n) + ": cannot read \"" + l + "\"");
    }
  }
  return file;
}

std::string EndOf(const ToolRun &run) {
  if (run.signal != 0) return std::string("SIG") + sigabbrev_np(run.signal);
  return std::to_string(run.status);
}

struct Outcome {
  ToolRun run;
  std::string err;  // with the snapshot's temporary path replaced
};

Outcome RunCase(const CaseFile &file, const Case &c) {
  ToolOptions options;
  options.legacy = c.legacy;
  options.binary = ANCESTRIX_CASES_BINARY;
  options.stdoutPath = c.stdoutPath;
  if (!c.stderrPath.empty()) options.errFile = c.stderrPath.c_str();
  std::string tempPath;
  if (!c.snapshot.empty()) {
    auto found = file.snapshots.find(c.snapshot);
    if (found == file.snapshots.end()) throw std::runtime_error("no snapshot named " + c.snapshot);
    std::string top = found->second;
    if (!c.faults.empty()) top += "<key>Faults</key><dict>" + c.faults + "</dict>\n";
    tempPath = TempFile(PlistDocument(top));
    options.registry = tempPath;
  } else if (!c.registry.empty()) {
    options.registry = c.registry;
  }
  Outcome outcome{RunTool(c.argv, options), ""};
  outcome.err = outcome.run.err;
  if (!tempPath.empty()) {
    for (size_t at; (at = outcome.err.find(tempPath)) != std::string::npos;) {
      outcome.err.replace(at, tempPath.size(), "<snapshot>");
    }
  }
  return outcome;
}

class CliCase : public ::testing::Test {
 public:
  CliCase(const CaseFile *file, const Case *c) : file_(file), c_(c) {}
  void TestBody() override {
    SCOPED_TRACE(std::string(ANCESTRIX_CASES) + ":" + std::to_string(c_->line) + ": " + c_->title);
    ASSERT_FALSE(c_->argv.empty()) << "a case needs a $ line";
    ASSERT_FALSE(c_->expectedEnd.empty()) << "a case needs a ? line";
    Outcome o = RunCase(*file_, *c_);
    EXPECT_EQ(o.err, c_->expectedErr);
    EXPECT_EQ(o.run.out, c_->expectedOut);
    EXPECT_EQ(EndOf(o.run), c_->expectedEnd);
    // Only the platform's own refusals (65) end a run without the count.
    if (o.run.signal == 0 && o.run.status != 65) {
      std::vector<std::string> trace = Lines(o.run.trace);
      ASSERT_FALSE(trace.empty());
      EXPECT_EQ(trace.back(), "live references: 0");
    }
  }

 private:
  const CaseFile *file_;
  const Case *c_;
};

std::string TestName(const Case &c) {
  std::string name;
  for (char ch : c.title) name += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

int Regenerate(CaseFile &file) {
  std::vector<std::string> out;
  size_t next = 0;
  for (const Case &c : file.cases) {
    size_t first = c.firstExpected != 0 ? c.firstExpected : c.bodyEnd;
    size_t end = c.firstExpected != 0 ? c.endExpected : c.bodyEnd;
    out.insert(out.end(), file.lines.begin() + static_cast<std::ptrdiff_t>(next),
               file.lines.begin() + static_cast<std::ptrdiff_t>(first));
    Outcome o = RunCase(file, c);
    for (const std::string &line : Lines(o.run.out)) out.push_back(line.empty() ? ":" : ": " + Escape(line));
    for (const std::string &line : Lines(o.err)) out.push_back(line.empty() ? ">" : "> " + Escape(line));
    out.push_back("? " + EndOf(o.run));
    next = end;
  }
  out.insert(out.end(), file.lines.begin() + static_cast<std::ptrdiff_t>(next), file.lines.end());
  std::ofstream write(ANCESTRIX_CASES);
  for (const std::string &line : out) write << line << "\n";
  printf("rewrote %s from %zu cases; review the diff\n", ANCESTRIX_CASES, file.cases.size());
  return 0;
}

// Under an emulator, only the emulator's own last line goes from a signalled run's
// stderr: never a line of the tool's, never more than one.
TEST(EmulatorSignalLine, OnlyTheLastLineOfTheEmulatorIsDropped) {
  const std::string qemu = "qemu: uncaught target signal 6 (Aborted) - core dumped\n";
  const struct {
    std::string err, expected;
  } cases[] = {
      {"Assertion failed\n" + qemu, "Assertion failed\n"},
      {qemu, ""},
      {"x\n" + qemu + qemu, "x\n" + qemu},
      {qemu + "the tool's last line\n", qemu + "the tool's last line\n"},
      {"Assertion failed\n", "Assertion failed\n"},
      {"x\n" + qemu.substr(0, qemu.size() - 1), "x\n" + qemu.substr(0, qemu.size() - 1)},
      {"x\nqemu: something else\n", "x\nqemu: something else\n"},
      {"", ""},
  };
  for (const auto &c : cases) {
    std::string err = c.err;
    DropEmulatorSignalLine(err);
    EXPECT_EQ(err, c.expected) << "from: " << c.err;
  }
}

}  // namespace

int main(int argc, char **argv) {
  static CaseFile file = Load(ANCESTRIX_CASES);
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--regenerate") == 0) return Regenerate(file);
  }
  ::testing::InitGoogleTest(&argc, argv);
  std::map<std::string, int> seen;
  for (const Case &c : file.cases) {
    std::string name = TestName(c);
    if (seen[name]++ > 0) name += "_" + std::to_string(seen[name]);
    ::testing::RegisterTest("Cli", name.c_str(), nullptr, nullptr, ANCESTRIX_CASES, c.line,
                            [&c]() -> ::testing::Test * { return new CliCase(&file, &c); });
  }
  return RUN_ALL_TESTS();
}
