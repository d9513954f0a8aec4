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
  std::string shown;  // the count as shown: "N", or "N, own M"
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
    size_t shownEnd = line.find(", bundle ", counted);
    if (shownEnd == std::string::npos) shownEnd = line.find('>', counted);
    lines.push_back({mark / 2, line.substr(mark + 4, counted - mark - 4), line.substr(counted + 9, end - counted - 9),
                     line.substr(counted + 9, shownEnd - counted - 9)});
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

// The classes of a DOT output and their edges, a box's rows included: each
// class with its count as the label shows it, each edge as "SUPER -> CLASS".
void ReadDot(const std::string &out, std::map<std::string, std::string> *classes, std::set<std::string> *edges) {
  const std::string row = "<tr><td align=\"left\">", cell = "</td><td align=\"right\">&#160;&#160;",
                    indent = "&#160;&#160;&#160;";
  std::map<std::string, std::string> boxParent;
  std::vector<std::pair<std::string, std::string>> boxes;  // a box's first class, its label
  for (const std::string &line : Lines(out)) {
    std::string trimmed = line.substr(line.find_first_not_of(' '));
    size_t label = trimmed.find("\" [label=");
    size_t arrow = trimmed.find("\" -> \"");
    if (arrow != std::string::npos) {
      std::string from = trimmed.substr(1, arrow - 1);
      std::string to = trimmed.substr(arrow + 6, trimmed.find('"', arrow + 6) - arrow - 6);
      boxParent[to] = from;
      edges->insert(from + " -> " + to);
    } else if (label != std::string::npos && trimmed.compare(label, 11, "\" [label=<<") == 0) {
      boxes.emplace_back(trimmed.substr(1, label - 1), trimmed.substr(label));
    } else if (label != std::string::npos) {
      std::string text = trimmed.substr(label + 10, trimmed.size() - label - 13);
      size_t open = text.rfind(" (");
      (*classes)[text.substr(0, open)] = text.substr(open + 2, text.size() - open - 3);
    }
  }
  for (const auto &[head, text] : boxes) {
    // Each row's superclass is the last row one level up, or the box's.
    std::vector<std::string> path{boxParent[head]};
    edges->erase(boxParent[head] + " -> " + head);
    for (size_t at = text.find(row); at != std::string::npos; at = text.find(row, at + 1)) {
      size_t nameAt = at + row.size(), depth = 0;
      while (text.compare(nameAt, indent.size(), indent) == 0) nameAt += indent.size(), depth++;
      size_t cellAt = text.find(cell, nameAt), end = text.find("</td></tr>", cellAt);
      std::string name = text.substr(nameAt, cellAt - nameAt);
      (*classes)[name] = text.substr(cellAt + cell.size(), end - cellAt - cell.size());
      path.resize(depth + 1);
      edges->insert(path.back() + " -> " + name);
      path.push_back(name);
    }
  }
}

// Every class of the DOT output is a class of the text tree with the same count,
// and every edge, a box's rows included, is one of its parent links.
TEST(TreeOfTheSample, TheGraphIsTheTree) {
  ToolRun text = RunTree({"-b"});
  ToolRun dot = RunTree({"-d", "-b"});
  ASSERT_EQ(dot.status, 0) << dot.err;
  std::map<std::string, std::string> classes;
  std::set<std::string> edges;
  std::vector<std::string> path;
  for (const TreeLine &line : TreeLines(text.out)) {
    path.resize(line.depth);
    classes[line.name] = line.shown;
    if (!path.empty()) edges.insert(path.back() + " -> " + line.name);
    path.push_back(line.name);
  }
  std::map<std::string, std::string> dotClasses;
  std::set<std::string> dotEdges;
  ReadDot(dot.out, &dotClasses, &dotEdges);
  EXPECT_EQ(dotClasses, classes);
  EXPECT_EQ(dotEdges, edges);
  EXPECT_NE(dot.out.find("[label=<<table"), std::string::npos) << "the sample's IOService is a wide fan";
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
  std::map<std::string, std::string> dotClasses;
  std::set<std::string> dotEdges;
  ReadDot(dot.out, &dotClasses, &dotEdges);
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
      EXPECT_EQ(dotClasses.count(name), 0u);
    } else {
      EXPECT_EQ(lookup.err.rfind("Superclasses of " + name + ":\n", 0), 0u) << lookup.err;
      EXPECT_EQ(tree.err, "");
      EXPECT_EQ(tree.status, 0);
      EXPECT_EQ(drawn[name], 1);
      ASSERT_EQ(dotClasses.count(name), 1u);
      EXPECT_EQ(dotClasses[name].substr(0, dotClasses[name].find(',')), count);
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
