// What the tool asks of the platform, read from the call log: how often, in
// which order, and what it releases when.
#include <gtest/gtest.h>
#include <string.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "kernel/BootForTesting.h"
#include "Registry.h"
#include "RunTool.h"
#include "values/SimInternal.h"

namespace {

// The index of the first line at or after FROM that starts with PREFIX, or -1.
long Find(const std::vector<std::string> &lines, const std::string &prefix, long from = 0) {
  for (size_t i = static_cast<size_t>(from); i < lines.size(); i++) {
    if (lines[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
  }
  return -1;
}

long FindLast(const std::vector<std::string> &lines, const std::string &prefix) {
  for (size_t i = lines.size(); i-- > 0;) {
    if (lines[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
  }
  return -1;
}

const std::string kClasses = kSmallClassTable;

std::string Machine(const std::string &children, const std::string &faults = "") {
  std::string top = kClasses +
                    "<key>Registry</key><dict><key>IOObjectClass</key><string>IORegistryEntry</string>"
                    "<key>IORegistryEntryChildren</key><array>" +
                    children + "</array></dict>\n";
  if (!faults.empty()) top += "<key>Faults</key><dict>" + faults + "</dict>\n";
  return TempFile(PlistDocument(top));
}

std::string Entry(const std::string &cls, const std::string &more = "") {
  return "<dict><key>IOObjectClass</key><string>" + cls + "</string>" + more + "</dict>";
}

TEST(CommandLine, OptionsEndAtTheFirstClassNameWhetherOrNotPosixlyCorrectIsSet) {
  const std::string expected =
      "Superclasses of IOStorage:\n  IOService\n  IORegistryEntry\n  OSObject\n\nUnknown class '-o'.\n";
  for (bool posixlyCorrect : {false, true}) {
    SCOPED_TRACE(posixlyCorrect ? "POSIXLY_CORRECT set" : "POSIXLY_CORRECT unset");
    ToolOptions options;
    if (posixlyCorrect) options.extraEnv.push_back("POSIXLY_CORRECT=1");
    ToolRun run = RunTool({"Ancestrix", "IOStorage", "-o"}, options);
    EXPECT_EQ(run.err, expected);
    EXPECT_EQ(run.status, 0);
    ToolRun bad = RunTool({"Ancestrix", "-x", "IOStorage", "-y"}, options);
    EXPECT_EQ(bad.err,
              "Ancestrix: invalid option -- 'x'\nusage: [options] Ancestrix className...\n"
              "       -o  Always use old algorithm\n")
        << "only the option before the first name is parsed";
    EXPECT_EQ(bad.status, 1);
  }
}

// Which check decides the status when several would fail: the call log is opened
// first, then the command line is checked, then the snapshot is booted at the
// first registry operation.
TEST(CommandLine, TheFirstCheckThatFailsDecidesTheStatus) {
  const std::string usage = "usage: [options] Ancestrix className...\n       -o  Always use old algorithm\n";
  const std::string noLog =
      "simulated platform: cannot open call log '/nonexistent/x.log': No such file or directory\n";
  const std::string noSnapshot =
      "simulated kernel: cannot boot registry snapshot '/nonexistent/r.plist': No such file or directory\n";
  const struct {
    const char *what;
    std::vector<std::string> env;
    std::vector<std::string> argv;
    std::string err;
    int status;
    const char *logEnd;  // the call log's last line starts so; nullptr: no call log of ours
  } cases[] = {
      {"a call log that cannot be opened, before the usage", {"ANCESTRIX_TRACE=/nonexistent/x.log"}, {"Ancestrix"},
       noLog, 65, nullptr},
      {"a call log that cannot be opened, before a bad snapshot",
       {"ANCESTRIX_TRACE=/nonexistent/x.log", "ANCESTRIX_REGISTRY=/nonexistent/r.plist"}, {"Ancestrix", "IOMedia"},
       noLog, 65, nullptr},
      {"a usage error, before a bad snapshot", {"ANCESTRIX_REGISTRY=/nonexistent/r.plist"},
       {"Ancestrix", "-x", "IOMedia"}, "Ancestrix: invalid option -- 'x'\n" + usage, 1, "live references: 0"},
      {"no class name, before a bad snapshot", {"ANCESTRIX_REGISTRY=/nonexistent/r.plist"}, {"Ancestrix", "-o"},
       usage, 1, "live references: 0"},
      {"a bad snapshot, before any output of the scan", {"ANCESTRIX_REGISTRY=/nonexistent/r.plist"},
       {"Ancestrix", "-o", "\xff", "IOMedia"}, noSnapshot, 65, "# boot failed: simulated kernel: cannot boot"},
      {"names that are not UTF-8 need no boot", {"ANCESTRIX_REGISTRY=/nonexistent/r.plist"},
       {"Ancestrix", "\xff", "IOMedia"}, "Unknown class '\xff'.\n\n" + noSnapshot, 65,
       "# boot failed: simulated kernel: cannot boot"},
      {"an empty snapshot name is refused", {"ANCESTRIX_REGISTRY="}, {"Ancestrix", "IOMedia"},
       "simulated kernel: cannot boot registry snapshot '': No such file or directory\n", 65,
       "# boot failed: simulated kernel: cannot boot"},
      {"an empty call log name counts as unset", {"ANCESTRIX_TRACE="}, {"Ancestrix", "OSObject"},
       "Superclasses of OSObject:\n", 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ToolOptions options;
    options.extraEnv = c.env;
    options.trace = c.logEnd != nullptr;
    ToolRun run = RunTool(c.argv, options);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
    if (c.logEnd != nullptr) {
      ASSERT_FALSE(Lines(run.trace).empty());
      EXPECT_EQ(Lines(run.trace).back().rfind(c.logEnd, 0), 0u) << Lines(run.trace).back();
      EXPECT_EQ(c.status == 65, run.trace.find("live references:") == std::string::npos)
          << "a refused boot writes no count";
    }
  }
}

// A report that cannot be written ends the run with 74 (EX_IOERR), whatever
// would have been its status; written to a file, the same run ends with 0 or 1.
TEST(CommandLine, AReportThatCannotBeWrittenEndsWith74) {
  const struct {
    const char *what;
    std::vector<std::string> argv;
    int statusWritten;
    std::string report;
  } cases[] = {
      {"the direct lookup", {"Ancestrix", "OSObject"}, 0, "Superclasses of OSObject:\n"},
      {"the registry scan", {"Ancestrix", "-o", "IOPCIDevice"}, 0,
       "Looking for superclasses of IOPCIDevice:\n  OSObject\n  IORegistryEntry\n  IOService\n"},
      {"a usage error", {"Ancestrix"}, 1,
       "usage: [options] Ancestrix className...\n       -o  Always use old algorithm\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string written = TempFile("", ".err");
    ToolOptions options;
    options.errFile = written.c_str();
    ToolRun run = RunTool(c.argv, options);
    EXPECT_EQ(run.status, c.statusWritten);
    std::ifstream in(written, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.report);
    for (const char *failing : {"/dev/full", ""}) {
      SCOPED_TRACE(failing[0] == '\0' ? "stderr closed" : failing);
      options.errFile = failing;
      run = RunTool(c.argv, options);
      EXPECT_EQ(run.status, 74);
      ASSERT_FALSE(Lines(run.trace).empty());
      EXPECT_EQ(Lines(run.trace).back(), "live references: 0");
      // With stderr closed, the call log must not take its descriptor.
      EXPECT_EQ(run.trace.find(c.report.substr(0, c.report.find('\n'))), std::string::npos);
    }
  }
}

// The call log never writes over the snapshot it would log the boot of, whatever
// path or link names it: one line, status 65, the snapshot unchanged, and no
// file left behind when the log itself made the one the snapshot names.
TEST(CommandLine, TheCallLogIsRefusedWhenItIsTheSnapshot) {
  const std::string snapshot = Machine(Entry("IOMedia"));
  std::ifstream in(snapshot, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  const std::string symlinked = snapshot + ".symlink";
  const std::string hardLinked = snapshot + ".link";
  ASSERT_EQ(symlink(snapshot.c_str(), symlinked.c_str()), 0);
  ASSERT_EQ(link(snapshot.c_str(), hardLinked.c_str()), 0);
  const std::string dir = snapshot.substr(0, snapshot.rfind('/'));
  const std::string base = snapshot.substr(snapshot.rfind('/') + 1);
  const std::string copy = TempFile(bytes);
  for (const std::string &log : {snapshot, symlinked, hardLinked,
                                 dir + "/../" + dir.substr(dir.rfind('/') + 1) + "/" + base, dir + "/./" + base}) {
    SCOPED_TRACE(log);
    ToolOptions options;
    options.trace = false;
    options.registry = snapshot;
    options.extraEnv = {"ANCESTRIX_TRACE=" + log};
    ToolRun run = RunTool({"Ancestrix", "IOMedia"}, options);
    EXPECT_EQ(run.err, "simulated platform: call log '" + log + "' is the registry snapshot '" + snapshot + "'\n");
    EXPECT_EQ(run.status, 65);
    std::ifstream after(snapshot, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), bytes);
  }
  {
    SCOPED_TRACE("a copy of the snapshot is another file");
    ToolOptions options;
    options.trace = false;
    options.registry = snapshot;
    options.extraEnv = {"ANCESTRIX_TRACE=" + copy};
    ToolRun run = RunTool({"Ancestrix", "OSObject"}, options);
    EXPECT_EQ(run.err, "Superclasses of OSObject:\n");
    EXPECT_EQ(run.status, 0);
    std::ifstream log(copy, std::ios::binary);
    EXPECT_EQ(Lines(std::string(std::istreambuf_iterator<char>(log), {})).back(), "live references: 0");
  }
  {
    SCOPED_TRACE("neither exists");
    const std::string missing = snapshot + ".missing";
    ToolOptions options;
    options.trace = false;
    options.registry = missing;
    options.extraEnv = {"ANCESTRIX_TRACE=" + missing};
    ToolRun run = RunTool({"Ancestrix", "IOMedia"}, options);
    EXPECT_EQ(run.err, "simulated platform: call log '" + missing + "' is the registry snapshot '" + missing + "'\n");
    EXPECT_EQ(run.status, 65);
    EXPECT_NE(access(missing.c_str(), F_OK), 0) << "the refused log left its file";
  }
  unlink(symlinked.c_str());
  unlink(hardLinked.c_str());
}

// The call log's name is escaped in its message as a snapshot's is.
TEST(CommandLine, TheCallLogsNameIsEscapedInItsMessage) {
  ToolOptions options;
  options.trace = false;
  options.extraEnv = {"ANCESTRIX_TRACE=/nonexistent/a\nb\\"};
  ToolRun run = RunTool({"Ancestrix", "IOMedia"}, options);
  EXPECT_EQ(run.err,
            "simulated platform: cannot open call log '/nonexistent/a\\x0ab\\\\': No such file or directory\n");
  EXPECT_EQ(run.status, 65);
}

TEST(DirectLookup, QueriesPerName) {
  struct {
    const char *name;
    long bundleQueries, superQueries, releases;
  } cases[] = {
      {"IOMedia", 1, 5, 6},           // four ancestors: n + 1 queries, n + 2 releases
      {"OSObject", 1, 1, 2},          // a root class
      {"NoSuchClass", 1, 0, 1},       // unknown: no superclass query at all
      {"", 1, 0, 1},                  // an empty name is asked about like any other
      {"\xf0\x9f\x98\x80", 1, 0, 1},  // well-formed non-ASCII: asked about
      {"\xff", 0, 0, 0},              // not UTF-8: no string, no query
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun run = RunTool({"Ancestrix", c.name});
    std::vector<std::string> ops = Ops(run);
    EXPECT_EQ(Count(ops, "CFStringCreateWithCString"), 1);
    EXPECT_EQ(Count(ops, "IOObjectCopyBundleIdentifierForClass"), c.bundleQueries);
    EXPECT_EQ(Count(ops, "IOObjectCopySuperclassForClass"), c.superQueries);
    EXPECT_EQ(Count(ops, "CFRelease"), c.releases);
    EXPECT_EQ(Count(ops, "IORegistryGetRootEntry") + Count(ops, "IORegistryCreateIterator"), 0);
    EXPECT_EQ(Lines(run.trace).back(), "live references: 0");
  }
}

// Every kind of ill-formed UTF-8 is an unknown class: the run goes on and no
// assertion is reached, whatever the bytes.
TEST(DirectLookup, NamesThatAreNotUtf8AreUnknownClasses) {
  const char *const names[] = {
      "\x80",                  // a stray continuation byte
      "a\xc3",                 // a two-byte form cut short at the end
      "\xe2\x82x",             // a three-byte form cut short
      "\xf0\x9f\x98",          // a four-byte form cut short
      "\xc3\xc3",              // a lead byte where a continuation byte belongs
      "\xc1\xbf",              // an overlong two-byte form
      "\xe0\x80\xaf",          // an overlong three-byte form
      "\xe0\x9f\xbf",          // an overlong three-byte form at its top, U+07FF
      "\xf0\x80\x80\xaf",      // an overlong four-byte form
      "\xf0\x8f\xbf\xbf",      // an overlong four-byte form at its top, U+FFFF
      "\xed\xa0\x80",          // an encoded surrogate
      "\xed\xbf\xbf",          // the last encoded surrogate
      "\xf4\x90\x80\x80",      // past U+10FFFF
      "\xf8\x88\x80\x80\x80",  // a five-byte form
      "IO\xc0\xafMedia",       // an overlong slash inside a name
  };
  for (const char *name : names) {
    SCOPED_TRACE(::testing::PrintToString(std::string(name)));
    ToolRun run = RunTool({"Ancestrix", name, "OSObject"});
    EXPECT_EQ(run.err, "Unknown class '" + std::string(name) + "'.\n\nSuperclasses of OSObject:\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Count(Ops(run), "IOObjectCopyBundleIdentifierForClass"), 1) << "only OSObject is asked about";
  }
}

TEST(DirectLookup, TheExistenceQueryComesFirstAndTheBundleIsReleasedBeforeTheClass) {
  ToolRun run = RunTool({"Ancestrix", "IOStorage"});
  std::vector<std::string> expected{"CFStringCreateWithCString", "IOObjectCopyBundleIdentifierForClass"};
  // IOService, IORegistryEntry, OSObject: a query, the buffer's size, the
  // conversion, then the release of the class just answered for.
  for (int ancestor = 0; ancestor < 3; ancestor++) {
    expected.insert(expected.end(), {"IOObjectCopySuperclassForClass", "CFStringGetLength",
                                     "CFStringGetMaximumSizeForEncoding", "CFStringGetCString", "CFRelease"});
  }
  expected.insert(expected.end(), {"IOObjectCopySuperclassForClass", "CFRelease", "CFRelease"});
  EXPECT_EQ(Ops(run), expected);
  std::vector<std::string> lines = Lines(run.trace);
  // The last two releases: the bundle identifier, then the root class's string.
  EXPECT_NE(lines[lines.size() - 3].find("CFRelease(CFString#2\"sim.iokit.IOStorageFamily\")"), std::string::npos)
      << lines[lines.size() - 3];
  EXPECT_NE(lines[lines.size() - 2].find("\"OSObject\""), std::string::npos) << lines[lines.size() - 2];
}

TEST(RegistryScan, TheClassDictionaryIsFetchedOncePerRunAndReleasedLast) {
  ToolRun run = RunTool({"Ancestrix", "-o", "IOMedia", "NoSuchClass", "IOResources"});
  std::vector<std::string> ops = Ops(run);
  EXPECT_EQ(Count(ops, "IORegistryGetRootEntry"), 1);
  EXPECT_EQ(Count(ops, "IORegistryEntryCreateCFProperty"), 1);
  EXPECT_EQ(Count(ops, "CFDictionaryGetValue"), 1);
  EXPECT_EQ(Count(ops, "CFRetain"), 1);
  EXPECT_EQ(Count(ops, "IORegistryCreateIterator"), 3);
  EXPECT_EQ(Count(ops, "CFDictionaryApplyFunction"), 2);
  EXPECT_EQ(Count(ops, "IOObjectCopySuperclassForClass"), 0);

  std::vector<std::string> lines = Lines(run.trace);
  long root = Find(lines, "IORegistryGetRootEntry(");
  long property = Find(lines, "IORegistryEntryCreateCFProperty(");
  long get = Find(lines, "CFDictionaryGetValue(");
  long retain = Find(lines, "CFRetain(");
  long rootRelease = Find(lines, "IOObjectRelease(", root);
  long diagRelease = Find(lines, "CFRelease(", root);
  long firstWalk = Find(lines, "IORegistryCreateIterator(");
  ASSERT_TRUE(root >= 0 && property > root && get > property && retain > get);
  EXPECT_GT(rootRelease, retain) << "the class dictionary is retained before its container goes";
  EXPECT_GT(diagRelease, rootRelease) << "the root entry is released before the diagnostics dictionary";
  EXPECT_LT(diagRelease, firstWalk) << "all before the first name";
  EXPECT_EQ(Op(lines[lines.size() - 2]), "CFRelease") << "the class dictionary is released after the last name";
  EXPECT_NE(lines[lines.size() - 2].find("CFDictionary#"), std::string::npos);
  EXPECT_EQ(lines.back(), "live references: 0");
}

TEST(RegistryScan, OneConformanceQueryPerClassButTheNamedOne) {
  ToolRun run = RunTool({"Ancestrix", "-o", "IOMedia"});
  std::vector<std::string> ops = Ops(run);
  long classes = Count(ops, "CFGetTypeID") - 2;  // two type checks of the dictionaries
  EXPECT_GE(classes, 100);
  EXPECT_EQ(Count(ops, "CFStringGetCString"), classes);
  EXPECT_EQ(Count(ops, "IOObjectConformsTo"), classes - 1);
}

// What the registry scan is handed for each class of the published class
// dictionary, as the call log notes it: "# applier(CFString#3"IOMedia", CFNumber#4=2)".
std::vector<std::pair<std::string, std::string>> Handed(const ToolRun &run) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string &line : Lines(run.trace)) {
    if (line.rfind("# applier(CFString#", 0) != 0) continue;
    size_t open = line.find('"'), close = line.find("\", CFNumber#"), equals = line.rfind('=');
    if (open == std::string::npos || close == std::string::npos || equals < close || line.back() != ')') {
      ADD_FAILURE() << "not a class and its count: " << line;
      continue;
    }
    pairs.emplace_back(line.substr(open + 1, close - open - 1), line.substr(equals + 1, line.size() - equals - 2));
  }
  return pairs;
}

TEST(RegistryScan, ThePublishedCountsAreTheKernelsOwnEntriesAndSubclassesThatCount) {
  // root (IORegistryEntry) -> IOPCIDevice (-> IOMedia), IOMedia, IOService. As a
  // real kernel counts: each class's own entries, and one for each direct
  // subclass whose count is not 0 (IOStorage has none of its own).
  std::string snapshot = Machine(Entry("IOPCIDevice", "<key>IORegistryEntryChildren</key><array>" +
                                                          Entry("IOMedia") + "</array>") +
                                 Entry("IOMedia") + Entry("IOService"));
  ToolRun run = RunTool({"Ancestrix", "-o", "IOMedia"}, ToolOptions{snapshot});
  EXPECT_EQ(Handed(run), (std::vector<std::pair<std::string, std::string>>{{"OSObject", "1"},
                                                                          {"IORegistryEntry", "2"},
                                                                          {"IOService", "3"},
                                                                          {"IOStorage", "1"},
                                                                          {"IOMedia", "2"},
                                                                          {"IOPCIDevice", "1"}}));
  // The sample machine: every class, and own entries (the count less the
  // subclasses that count, as ancestrix-tree shows them) that add up to its
  // entries with the root, as the kernel's boot line gives them.
  ToolRun sampleRun = RunTool({"Ancestrix", "-o", "IOMedia"});
  std::vector<std::pair<std::string, std::string>> sample = Handed(sampleRun);
  ToolOptions treeOptions;
  treeOptions.binary = ANCESTRIX_TREE_BINARY;
  ToolRun tree = RunTool({"ancestrix-tree"}, treeOptions);
  ASSERT_EQ(tree.status, 0) << tree.err;
  long entries = 0, classes = 0;
  for (const std::string &line : Lines(tree.out)) {
    size_t own = line.find(", own ");
    ASSERT_NE(own, std::string::npos) << line;
    entries += std::stol(line.substr(own + 6));
    classes++;
  }
  EXPECT_EQ(classes, static_cast<long>(sample.size()));
  std::vector<std::string> lines = Lines(sampleRun.trace);
  long booted = Find(lines, "# booted ");
  ASSERT_GE(booted, 0);
  EXPECT_EQ(lines[static_cast<size_t>(booted)], "# booted \"built-in sample\": " + std::to_string(sample.size()) +
                                                    " classes, " + std::to_string(entries) + " entries");
}

TEST(RegistryScan, EntriesAfterTheFirstMatchAreNeverFetched) {
  std::string snapshot = Machine(Entry("IOService") + Entry("IOMedia", "<key>Order</key><string>first</string>") +
                                 Entry("IOMedia", "<key>Order</key><string>second</string>") + Entry("IOPCIDevice"));
  ToolRun run = RunTool({"Ancestrix", "-o", "IOMedia"}, ToolOptions{snapshot});
  std::vector<std::string> ops = Ops(run);
  EXPECT_EQ(Count(ops, "IOIteratorNext"), 2);
  EXPECT_EQ(Count(ops, "IOObjectGetClass"), 2);
  // The non-matching entry, the found one, then the iterator.
  EXPECT_EQ(Count(ops, "IOObjectRelease"), 4);
  EXPECT_EQ(run.err, "Looking for superclasses of IOMedia:\n  OSObject\n  IORegistryEntry\n  IOService\n  IOStorage\n");
}

TEST(RegistryScan, EachEntryIsReleasedBeforeTheNextIsFetched) {
  std::string snapshot = Machine(Entry("IOService") + Entry("IOPCIDevice") + Entry("IOService"));
  ToolRun run = RunTool({"Ancestrix", "-o", "IOMedia"}, ToolOptions{snapshot});
  std::vector<std::string> ops = Ops(run);
  std::vector<std::string> walk(std::find(ops.begin(), ops.end(), "IORegistryCreateIterator"), ops.end());
  EXPECT_EQ(walk, (std::vector<std::string>{"IORegistryCreateIterator", "IOIteratorNext", "IOObjectGetClass",
                                            "IOObjectRelease", "IOIteratorNext", "IOObjectGetClass", "IOObjectRelease",
                                            "IOIteratorNext", "IOObjectGetClass", "IOObjectRelease", "IOIteratorNext",
                                            "IOObjectRelease", "CFRelease"}));
  EXPECT_EQ(run.err, "No instances of 'IOMedia', can't look for superclasses.\n");
}

TEST(RegistryScan, TheFoundObjectIsReleasedAfterItsListingAndBeforeTheNextName) {
  ToolOptions options{Machine(Entry("IOMedia") + Entry("IOPCIDevice"))};
  options.traceToStderr = true;
  ToolRun run = RunTool({"Ancestrix", "-o", "IOMedia", "IOPCIDevice"}, options);
  std::vector<std::string> lines = Lines(run.err);
  // The separator: the tool's empty line, the only line with no text at all.
  auto empty = std::find(lines.begin(), lines.end(), "");
  ASSERT_NE(empty, lines.end());
  long separator = empty - lines.begin();
  std::vector<std::string> first(lines.begin(), empty);
  long lastListing = FindLast(first, "  IOStorage");
  long lastQuery = FindLast(first, "IOObjectConformsTo(");
  long release = FindLast(first, "IOObjectRelease(");
  ASSERT_GE(lastListing, 0);
  ASSERT_GE(lastQuery, 0);
  ASSERT_GE(release, 0);
  EXPECT_NE(first[static_cast<size_t>(release)].find("(IOMedia)"), std::string::npos)
      << first[static_cast<size_t>(release)];
  EXPECT_GT(release, lastListing) << "released after the last listing line";
  EXPECT_GT(release, lastQuery) << "released after the walk";
  for (long i = release + 1; i < separator; i++) {
    EXPECT_EQ(Op(first[static_cast<size_t>(i)]), "")
        << "nothing between the release and the separator: " << first[static_cast<size_t>(i)];
  }
  EXPECT_GT(FindLast(lines, "IOObjectConformsTo("), separator) << "the second name has a walk of its own";
  EXPECT_GT(Find(lines, "IORegistryCreateIterator(", separator), separator);
}

TEST(RegistryScan, TheIteratorIsReleasedBeforeTheErrorLine) {
  ToolOptions options{Machine(Entry("IOService") +
                              Entry("IOMedia",
                                    "<key>Faults</key><dict><key>IOObjectGetClass</key>"
                                    "<integer>3758097090</integer></dict>") +
                              Entry("IOMedia"))};
  options.traceToStderr = true;
  ToolRun run = RunTool({"Ancestrix", "-o", "IOMedia"}, options);
  std::vector<std::string> lines = Lines(run.err);
  long failing = Find(lines, "IOObjectGetClass(", Find(lines, "IOObjectGetClass(") + 1);
  long error = Find(lines, "Error 0xe00002c2 finding superclasses of IOMedia.");
  ASSERT_GE(failing, 0);
  ASSERT_GE(error, 0);
  EXPECT_EQ(Op(lines[static_cast<size_t>(failing + 1)]), "IOObjectRelease") << "the failing entry is released";
  EXPECT_NE(lines[static_cast<size_t>(failing + 2)].find("(iterator)"), std::string::npos)
      << lines[static_cast<size_t>(failing + 2)];
  EXPECT_EQ(error, failing + 3);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return Op(l) == "IOIteratorNext"; }),
            2)
      << "the later IOMedia is never fetched";
}

TEST(RegistryScan, TheLegacyLibraryTakesTheScanWithoutAsking) {
  ToolOptions options;
  options.legacy = true;
  ToolRun run = RunTool({"Ancestrix", "IOMedia"}, options);
  std::vector<std::string> ops = Ops(run);
  EXPECT_EQ(Count(ops, "IOObjectCopySuperclassForClass"), 0);
  EXPECT_EQ(Count(ops, "IOObjectCopyBundleIdentifierForClass"), 0);
  EXPECT_EQ(Count(ops, "IORegistryCreateIterator"), 1);
  EXPECT_EQ(run.err.rfind("Looking for superclasses of IOMedia:\n", 0), 0u);
}

// The superclasses a report lists, without its header.
std::set<std::string> Listed(const ToolRun &run) {
  std::set<std::string> names;
  for (const std::string &line : Lines(run.err)) {
    if (line.rfind("  ", 0) == 0) names.insert(line.substr(2));
  }
  return names;
}

TEST(Sample, EveryLiveClassGetsTheSameSuperclassesByAllThreeRoutes) {
  std::string sample = sim::SampleSnapshot();
  std::string error;
  ASSERT_TRUE(sim::BootFromMemory(sample.data(), sample.size(), &error)) << error;
  std::set<std::string> live;
  io_iterator_t iter = MACH_PORT_NULL;
  ASSERT_EQ(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, kIORegistryIterateRecursively, &iter), 0);
  for (io_object_t e = IOIteratorNext(iter); e != MACH_PORT_NULL; e = IOIteratorNext(iter)) {
    io_name_t name;
    ASSERT_EQ(IOObjectGetClass(e, name), 0);
    live.insert(name);
    IOObjectRelease(e);
  }
  IOObjectRelease(iter);
  sim::ShutdownKernelForTesting();
  ASSERT_GE(live.size(), 60u);

  ToolOptions legacy;
  legacy.legacy = true;
  legacy.trace = false;
  ToolOptions plain;
  plain.trace = false;
  for (const std::string &cls : live) {
    SCOPED_TRACE(cls);
    ToolRun direct = RunTool({"Ancestrix", cls}, plain);
    ToolRun scan = RunTool({"Ancestrix", "-o", cls}, plain);
    ToolRun fallback = RunTool({"Ancestrix", cls}, legacy);
    ASSERT_EQ(Lines(direct.err).front(), "Superclasses of " + cls + ":");
    ASSERT_EQ(Lines(scan.err).front(), "Looking for superclasses of " + cls + ":");
    EXPECT_EQ(fallback.err, scan.err);
    EXPECT_EQ(Listed(direct), Listed(scan));
    EXPECT_FALSE(Listed(direct).empty()) << "every live class descends from OSObject";
  }
}

}  // namespace
