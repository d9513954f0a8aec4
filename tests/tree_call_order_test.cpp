// What ancestrix-tree asks of the platform, read from the call log, and whether
// the tree it draws is the kernel's: every class once, with its count, under the
// superclasses that Ancestrix reports for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "RunTool.h"

namespace {

ToolRun RunTree(const std::vector<std::string> &args, ToolOptions options = {}) {
  std::vector<std::string> argv{"ancestrix-tree"};
  argv.insert(argv.end(), args.begin(), args.end());
  options.binary = ANCESTRIX_TREE_BINARY;
  return RunTool(argv, options);
}

// The classes the published class dictionary hands the tool, with their counts,
// as the call log notes them: "# applier(CFString#3"IOMedia", CFNumber#4=2)".
std::map<std::string, std::string> Published(const ToolRun &run) {
  std::map<std::string, std::string> classes;
  for (const std::string &line : Lines(run.trace)) {
    if (line.rfind("# applier(CFString#", 0) != 0) continue;
    size_t open = line.find('"'), close = line.find("\", CFNumber#"), equals = line.rfind('=');
    if (open == std::string::npos || close == std::string::npos || equals < close) {
      ADD_FAILURE() << "not a class and its count: " << line;
      continue;
    }
    classes[line.substr(open + 1, close - open - 1)] = line.substr(equals + 1, line.size() - equals - 2);
  }
  return classes;
}

// One line of the drawn tree: its depth (two columns a level), class and count.
struct TreeLine {
  size_t depth;
  std::string name;
  std::string count;
};

std::vector<TreeLine> TreeLines(const std::string &out) {
  std::vector<TreeLine> lines;
  for (const std::string &line : Lines(out)) {
    size_t mark = line.find("+-o ");
    if (mark == std::string::npos) continue;
    size_t counted = line.find("  <count ", mark);
    EXPECT_NE(counted, std::string::npos) << line;
    EXPECT_EQ(mark % 2, 0u) << line;
    if (counted == std::string::npos) continue;
    size_t end = line.find_first_of(",>", counted);
    lines.push_back({mark / 2, line.substr(mark + 4, counted - mark - 4), line.substr(counted + 9, end - counted - 9)});
  }
  return lines;
}

TEST(TreeCalls, TheClassDictionaryIsFetchedOnceAndReleasedLast) {
  ToolRun run = RunTree({"IOService", "IOMedia"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> ops = Ops(run);
  EXPECT_EQ(Count(ops, "IORegistryGetRootEntry"), 1);
  EXPECT_EQ(Count(ops, "IORegistryEntryCreateCFProperty"), 1);
  EXPECT_EQ(Count(ops, "CFDictionaryGetValue"), 1);
  EXPECT_EQ(Count(ops, "CFRetain"), 1);
  EXPECT_EQ(Count(ops, "CFDictionaryGetCount"), 1);
  EXPECT_EQ(Count(ops, "CFDictionaryApplyFunction"), 1);
  EXPECT_EQ(Count(ops, "IOObjectRelease"), 1) << "the registry root, and no other handle";
  EXPECT_EQ(Count(ops, "IORegistryCreateIterator") + Count(ops, "IOObjectConformsTo"), 0) << "no walk of the plane";
  std::vector<std::string> lines = Lines(run.trace);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Op(lines[lines.size() - 2]), "CFRelease");
  EXPECT_NE(lines[lines.size() - 2].find("CFDictionary#"), std::string::npos) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "live references: 0");
}

// Each answer of a query is released before the next query: the tool never holds
// more than one string of the kernel's at a time, whatever the table's size. The
// bundle query, the direct lookup's existence test, comes first for each class.
TEST(TreeCalls, OneQueryPerClassEachAnswerReleasedBeforeTheNext) {
  for (bool bundles : {false, true}) {
    SCOPED_TRACE(bundles ? "-b" : "no -b");
    ToolRun run = RunTree(bundles ? std::vector<std::string>{"-b"} : std::vector<std::string>{});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> ops = Ops(run);
    long classes = static_cast<long>(Published(run).size());
    EXPECT_GE(classes, 100);
    EXPECT_EQ(Count(ops, "IOObjectCopySuperclassForClass"), classes);
    EXPECT_EQ(Count(ops, "IOObjectCopyBundleIdentifierForClass"), classes) << "the existence test, with -b or not";
    std::set<std::string> held;
    size_t most = 0;
    for (const std::string &line : Lines(run.trace)) {
      std::string op = Op(line);
      size_t serial = line.find("= CFString#");
      if ((op == "IOObjectCopySuperclassForClass" || op == "IOObjectCopyBundleIdentifierForClass") &&
          serial != std::string::npos) {
        held.insert(line.substr(serial + 2, line.find('"', serial) - serial - 2));
      } else if (op == "CFRelease") {
        held.erase(line.substr(10, line.find('"') - 10));
      }
      most = std::max(most, held.size());
    }
    EXPECT_TRUE(held.empty()) << *held.begin();
    EXPECT_EQ(most, 1u);
    EXPECT_EQ(Lines(run.trace).back(), "live references: 0");
  }
}

// A name is looked up in the tool's own copy of the table: the names given, known
// or not, UTF-8 or not, change nothing of what the platform is asked.
TEST(TreeCalls, NamesAreLookedUpWithoutAPlatformCall) {
  ToolRun whole = RunTree({});
  ToolRun named = RunTree({"IOMedia", "NoSuchClass", "\xff", "", "IOService"});
  EXPECT_EQ(named.status, 2);
  EXPECT_EQ(Ops(named), Ops(whole));
}

TEST(TreeCalls, AUsageErrorOrAMissingSuperclassQueryCallsNothing) {
  ToolOptions legacy;
  legacy.legacy = true;
  const struct {
    const char *what;
    std::vector<std::string> args;
    ToolOptions options;
  } cases[] = {
      {"an unknown option", {"-x", "IOService"}, {}},
      {"no superclass query", {"IOService"}, legacy},
      {"no superclass query, no names", {}, legacy},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ToolRun run = RunTree(c.args, c.options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Ops(run), std::vector<std::string>{});
    EXPECT_EQ(run.trace.find("# booted"), std::string::npos) << "no snapshot is read";
    ASSERT_FALSE(Lines(run.trace).empty());
    EXPECT_EQ(Lines(run.trace).back(), "live references: 0");
  }
}

// The sample's whole tree has every class of the published table exactly once,
// with its count, and each class sits under the chain of superclasses that
// Ancestrix's direct lookup prints for it.
TEST(TreeOfTheSample, EveryClassOnceUnderTheSuperclassesAncestrixReports) {
  ToolRun run = RunTree({});
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<std::string, std::string> published = Published(run);
  std::vector<TreeLine> lines = TreeLines(run.out);
  ASSERT_EQ(lines.size(), published.size());
  std::map<std::string, std::vector<std::string>> drawnChain;
  std::vector<std::string> path;
  for (const TreeLine &line : lines) {
    SCOPED_TRACE(line.name);
    EXPECT_EQ(published.count(line.name), 1u);
    EXPECT_EQ(line.count, published[line.name]);
    ASSERT_LE(line.depth, path.size()) << "a level deeper than its parent";
    path.resize(line.depth);
    drawnChain[line.name] = std::vector<std::string>(path.rbegin(), path.rend());
    path.push_back(line.name);
  }
  ASSERT_EQ(drawnChain.size(), published.size()) << "a class drawn twice";

  std::vector<std::string> argv{"Ancestrix", "--"};
  for (const auto &[name, count] : published) argv.push_back(name);
  ToolOptions plain;
  plain.trace = false;
  ToolRun direct = RunTool(argv, plain);
  ASSERT_EQ(direct.status, 0);
  std::map<std::string, std::vector<std::string>> reported;
  std::string current;
  for (const std::string &line : Lines(direct.err)) {
    if (line.rfind("Superclasses of ", 0) == 0) {
      current = line.substr(16, line.size() - 17);
      reported[current];
    } else if (line.rfind("  ", 0) == 0) {
      reported[current].push_back(line.substr(2));
    }
  }
  EXPECT_EQ(drawnChain, reported);
}

// -l draws exactly the classes with live objects and their superclasses.
TEST(TreeOfTheSample, LiveOnlyIsTheLiveClassesAndTheirSuperclasses) {
  ToolRun whole = RunTree({});
  ToolRun live = RunTree({"-l"});
  ASSERT_EQ(live.status, 0) << live.err;
  std::set<std::string> expected;
  std::vector<std::string> path;
  for (const TreeLine &line : TreeLines(whole.out)) {
    path.resize(line.depth);
    path.push_back(line.name);
    if (line.count != "0") expected.insert(path.begin(), path.end());
  }
  std::set<std::string> drawn;
  for (const TreeLine &line : TreeLines(live.out)) drawn.insert(line.name);
  EXPECT_EQ(drawn, expected);
  EXPECT_LT(drawn.size(), TreeLines(whole.out).size());
}

// Every node of the DOT output is a class of the text tree with the same count,
// and every edge is one of its parent links.
TEST(TreeOfTheSample, TheGraphIsTheTree) {
  ToolRun text = RunTree({"-b"});
  ToolRun dot = RunTree({"-d", "-b"});
  ASSERT_EQ(dot.status, 0) << dot.err;
  std::set<std::string> nodes, edges;
  std::vector<std::string> path;
  for (const TreeLine &line : TreeLines(text.out)) {
    path.resize(line.depth);
    nodes.insert("\"" + line.name + "\" [label=\"" + line.name + "\\n" + line.count + "\"];");
    if (!path.empty()) edges.insert("\"" + line.name + "\" -> \"" + path.back() + "\";");
    path.push_back(line.name);
  }
  std::set<std::string> dotNodes, dotEdges;
  for (const std::string &line : Lines(dot.out)) {
    std::string trimmed = line.substr(line.find_first_not_of(' '));
    if (trimmed.find(" [label=") != std::string::npos) dotNodes.insert(trimmed);
    if (trimmed.find(" -> ") != std::string::npos) dotEdges.insert(trimmed);
  }
  EXPECT_EQ(dotNodes, nodes);
  EXPECT_EQ(dotEdges, edges);
}

// A machine where the dump does not tell everything: AHCIRequest is Unknown,
// with Orphan below it; the published table names OSData and IOWorkLoop, which
// the kernel does not know; IOPowerConnection's bundle is not told.
const char kUnknownMachine[] =
    "<key>Classes</key><dict>"
    "<key>OSObject</key><dict/>"
    "<key>IORegistryEntry</key><dict><key>Superclass</key><string>OSObject</string></dict>"
    "<key>IOService</key><dict><key>Superclass</key><string>IORegistryEntry</string></dict>"
    "<key>AHCIRequest</key><dict><key>Unknown</key><true/></dict>"
    "<key>Orphan</key><dict><key>Superclass</key><string>AHCIRequest</string></dict>"
    "<key>IOPowerConnection</key><dict><key>Superclass</key><string>IOService</string>"
    "<key>BundleIdentifier</key><string></string></dict>"
    "</dict><key>Registry</key><dict><key>IOObjectClass</key><string>IORegistryEntry</string>"
    "<key>IOKitDiagnostics</key><dict><key>Classes</key><dict>"
    "<key>OSObject</key><integer>0</integer><key>IORegistryEntry</key><integer>1</integer>"
    "<key>IOService</key><integer>0</integer><key>AHCIRequest</key><integer>33</integer>"
    "<key>Orphan</key><integer>1</integer><key>IOPowerConnection</key><integer>2</integer>"
    "<key>OSData</key><integer>40</integer><key>IOWorkLoop</key><integer>2</integer>"
    "</dict></dict>"
    "<key>IORegistryEntryChildren</key><array><dict><key>IOObjectClass</key><string>AHCIRequest</string></dict>"
    "</array></dict>";

// Every name of the published table gets one answer from both programs: a
// class that Ancestrix's direct lookup calls unknown is unknown to the tree
// (status 2, the same line) and drawn nowhere in its whole table, in any mode;
// every other one is drawn exactly once.
TEST(TreeAndAncestrix, OneAnswerForEveryNameOfTheClassDictionary) {
  ToolOptions options;
  options.registry = TempFile(PlistDocument(kUnknownMachine));
  options.binary = ANCESTRIX_TREE_BINARY;
  ToolRun whole = RunTool({"ancestrix-tree"}, options);
  ToolRun live = RunTool({"ancestrix-tree", "-l", "-b"}, options);
  ToolRun dot = RunTool({"ancestrix-tree", "-d"}, options);
  ASSERT_EQ(whole.status, 0) << whole.err;
  std::map<std::string, std::string> published = Published(whole);
  ASSERT_EQ(published.size(), 8u);
  std::map<std::string, int> drawn;
  for (const TreeLine &line : TreeLines(whole.out)) drawn[line.name]++;
  std::set<std::string> drawnLive;
  for (const TreeLine &line : TreeLines(live.out)) drawnLive.insert(line.name);
  int unknown = 0;
  for (const auto &[name, count] : published) {
    SCOPED_TRACE(name);
    ToolOptions direct = options;
    direct.binary = nullptr;
    ToolRun lookup = RunTool({"Ancestrix", name}, direct);
    ToolRun tree = RunTool({"ancestrix-tree", name}, options);
    ASSERT_EQ(lookup.status, 0) << lookup.err;
    if (lookup.err == "Unknown class '" + name + "'.\n") {
      unknown++;
      EXPECT_EQ(tree.err, lookup.err);
      EXPECT_EQ(tree.status, 2);
      EXPECT_EQ(drawn.count(name), 0u);
      EXPECT_EQ(drawnLive.count(name), 0u);
      EXPECT_EQ(dot.out.find("\"" + name + "\" [label=\"" + name + "\\n" + count + "\"]"), std::string::npos);
    } else {
      EXPECT_EQ(lookup.err.rfind("Superclasses of " + name + ":\n", 0), 0u) << lookup.err;
      EXPECT_EQ(tree.err, "");
      EXPECT_EQ(tree.status, 0);
      EXPECT_EQ(drawn[name], 1);
      EXPECT_NE(dot.out.find("\"" + name + "\" [label=\"" + name + "\\n" + count + "\"]"), std::string::npos);
    }
  }
  EXPECT_EQ(unknown, 3) << "AHCIRequest, OSData, IOWorkLoop";
  for (const ToolRun *run : {&whole, &live}) {
    EXPECT_NE(run->out.find("\n\n3 classes of the class dictionary are unknown to the kernel.\n"), std::string::npos)
        << run->out;
  }
  EXPECT_NE(dot.out.find("  label=\"3 classes of the class dictionary are unknown to the kernel.\";\n}\n"),
            std::string::npos)
      << dot.out;
}

// Names that differ only in a backslash, a newline against nothing, a carriage
// return, or an escape that spells a control character, and names with a
// double quote: each is a node of its own when Graphviz reads the graph, with
// bundles or without. Needs Graphviz's dot (scripts/test installs it).
TEST(TreeGraph, EveryDistinctNameIsADistinctGraphvizNode) {
  if (std::system("command -v dot >/dev/null 2>&1") != 0) GTEST_SKIP() << "no dot (Graphviz) on the PATH";
  const char *const names[] = {"a\\&#10;b", "a&#10;b",  "ab",       "a&#13;&#10;b", "a\\x0ab", "a\\\\x0ab",
                               "a&#13;b",   "q\"",      "q\\\"",    "q\\",          "q\\\\",   "Evil&#10;}",
                               "x&#133;y",  "x\\xc2\\x85y", "中文"};
  std::string classes = "<key>OSObject</key><dict/>";
  for (const char *name : names) {
    classes += std::string("<key>") + name +
               "</key><dict><key>Superclass</key><string>OSObject</string><key>BundleIdentifier</key><string>" +
               name + "</string></dict>";
  }
  ToolOptions options;
  options.registry = TempFile(PlistDocument("<key>Classes</key><dict>" + classes +
                                            "</dict><key>Registry</key><dict><key>IOObjectClass</key>"
                                            "<string>OSObject</string></dict>"));
  options.binary = ANCESTRIX_TREE_BINARY;
  for (const char *option : {"-d", "-b"}) {
    SCOPED_TRACE(option);
    std::vector<std::string> argv{"ancestrix-tree", "-d"};
    if (std::string(option) == "-b") argv.push_back("-b");
    ToolRun run = RunTool(argv, options);
    ASSERT_EQ(run.status, 0) << run.err;
    for (char c : run.out) {
      unsigned char byte = static_cast<unsigned char>(c);
      EXPECT_FALSE((byte < 0x20 && byte != '\n') || byte == 0x7f) << "a control character in the graph";
    }
    std::string graph = TempFile(run.out, ".dot"), plain = TempFile("", ".txt");
    ASSERT_EQ(std::system(("dot -Tplain " + graph + " > " + plain).c_str()), 0) << run.out;
    std::ifstream read(plain);
    std::string line;
    int nodes = 0, edges = 0;
    while (std::getline(read, line)) {
      if (line.rfind("node ", 0) == 0) nodes++;
      if (line.rfind("edge ", 0) == 0) edges++;
    }
    EXPECT_EQ(nodes, static_cast<int>(std::size(names)) + 1) << run.out;
    EXPECT_EQ(edges, static_cast<int>(std::size(names)));
  }
}

}  // namespace
