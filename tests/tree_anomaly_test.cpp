// The anomaly loop for ancestrix-tree: each platform operation that can fail
// fails at its first call, then its second, and so on until a run completes
// without reaching the fault. Each faulty run is compared with the fault-free
// run of the same command line: a failed superclass query makes one class a root
// (so nothing is drawn twice, nor dropped from the whole table), a failed bundle
// query makes one class one that the kernel does not know (not drawn, counted in
// the closing line, unknown when named), a class table that cannot be had gives
// the failure line alone, and only a failed release ends the run,
// through its assertion. Every run that ends normally must leave nothing alive.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>
#include <tuple>

#include <ostream>

#include "RunTool.h"
#include "kernel/BootForTesting.h"
#include "values/Countdowns.h"

namespace {

// Every operation of the platform's list (values/Countdowns.h): the tree never
// calls the iterator's or IOObjectGetClass, so their loops end at their first
// fault, which is never reached.

int gLoops = 0;
long gFaultyRuns = 0;

class CountReport : public ::testing::Environment {
 public:
  void TearDown() override {
    printf("tree_anomaly_test: %d loops, %ld faulty runs\n", gLoops, gFaultyRuns);
    fflush(stdout);
  }
};

::testing::Environment *const gCountReport = ::testing::AddGlobalTestEnvironment(new CountReport);


struct CommandLine {
  const char *label;
  bool sample;     // the built-in sample, or kTinyMachine
  bool whole;      // no names and no -l: every class of the table is drawn
  bool dot;
  std::vector<std::string> argv;
};

// The command line as CTest and the test's output name it.
void PrintTo(const CommandLine &line, std::ostream *os) { *os << line.label; }

const CommandLine kCommandLines[] = {
    {"SampleWhole", true, true, false, {"ancestrix-tree", "-b"}},
    {"SampleLive", true, false, false, {"ancestrix-tree", "-l", "IOService", "IOStorage"}},
    {"TinyNamed", false, false, false, {"ancestrix-tree", "-b", "IOService", "IOMedia", "NoSuchClass"}},
    {"TinyDot", false, true, true, {"ancestrix-tree", "-d", "-b"}},
};

std::string SnapshotFile(const CommandLine &line, const std::string &faults) {
  std::string faultXml = faults.empty() ? "" : "<key>Faults</key><dict>" + faults + "</dict>\n";
  if (!line.sample) return TempFile(PlistDocument(kTinyMachine + faultXml));
  std::string sample = sim::SampleSnapshot();
  sample.insert(sample.rfind("</dict>"), faultXml);
  return TempFile(sample);
}

// The part without the own objects (", own N"), which a class's superclass
// has one more of when the class is no longer below it, and which a class that
// the kernel does not know, with a count, leaves untold for others.
std::string WithoutOwn(std::string part) {
  size_t own = part.find(", own ");
  if (own != std::string::npos) part.erase(own, part.find_first_of(",)>", own + 1) - own);
  return part;
}

// What a line says of one class, wherever the tree puts it: from "+-o" on in
// text, the node's statement in DOT, without the own objects. Other lines
// (edges, clusters, the dashed nodes of superclasses that are not drawn) give "".
std::string ClassPart(const std::string &line, bool dot) {
  if (dot) {
    size_t start = line.find_first_not_of(' ');
    // A dashed node is a superclass that is no class of the tree.
    bool node = line.find(" [label=") != std::string::npos && line.find(", style=dashed];") == std::string::npos;
    return node ? WithoutOwn(line.substr(start)) : "";
  }
  size_t mark = line.find("+-o ");
  return mark == std::string::npos ? "" : WithoutOwn(line.substr(mark));
}

std::vector<std::string> ClassParts(const std::string &out, bool dot) {
  std::vector<std::string> parts;
  for (const std::string &line : Lines(out)) {
    std::string part = ClassPart(line, dot);
    if (!part.empty()) parts.push_back(part);
  }
  std::sort(parts.begin(), parts.end());
  return parts;
}

// "AncestrixTree.cpp:LINE: failed assertion `junk == 0'"
bool IsReleaseAssertion(const std::string &line) {
  const std::string head = "AncestrixTree.cpp:", tail = ": failed assertion `junk == 0'";
  if (line.size() <= head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  std::string number = line.substr(head.size(), line.size() - head.size() - tail.size());
  return number.find_first_not_of("0123456789") == std::string::npos;
}

class TreeAnomalyLoop : public ::testing::TestWithParam<std::tuple<std::string, CommandLine>> {
 protected:
  ToolRun Run(const CommandLine &line, const std::string &faults) {
    ToolOptions options{SnapshotFile(line, faults)};
    options.binary = ANCESTRIX_TREE_BINARY;
    return RunTool(line.argv, options);
  }

  void Check(const std::string &op, const CommandLine &line, const ToolRun &good, const ToolRun &bad) {
    if (bad.signal != 0) {
      ASSERT_EQ(bad.signal, SIGABRT) << bad.err;
      EXPECT_EQ(op, "IOObjectRelease") << "only a failed release may end the run, through its assertion";
      EXPECT_EQ(bad.out, "") << "the root is released before anything is drawn";
      EXPECT_TRUE(IsReleaseAssertion(bad.err.substr(0, bad.err.size() - 1))) << bad.err;
      return;
    }
    ASSERT_FALSE(Lines(bad.trace).empty());
    EXPECT_EQ(Lines(bad.trace).back(), "live references: 0");
    EXPECT_NE(op, "IOObjectRelease") << "a failed release is asserted";

    const char *dictionaryFailure = op == "IORegistryGetRootEntry"            ? "0xffffffff"
                                    : op == "IORegistryEntryCreateCFProperty" ? "0xfffffffe"
                                    : op == "CFDictionaryGetValue"            ? "0xfffffffd"
                                                                              : nullptr;
    if (dictionaryFailure != nullptr) {
      EXPECT_EQ(bad.out, "");
      EXPECT_EQ(bad.err, std::string("Failed with error ") + dictionaryFailure + ".\n");
      EXPECT_EQ(bad.status, 1);
      return;
    }
    std::vector<std::string> goodParts = ClassParts(good.out, line.dot), badParts = ClassParts(bad.out, line.dot);
    if (op == "IOObjectCopyBundleIdentifierForClass") {
      // The class is one that the kernel does not know, as the direct lookup
      // would say: never drawn, counted at the end, unknown when named; its
      // subclasses are still drawn, under a heading.
      const std::string closing = "1 class of the class dictionary is unknown to the kernel.";
      EXPECT_NE(bad.out.find(line.dot ? "  label=\"" + closing + "\";\n}\n" : "\n" + closing + "\n"),
                std::string::npos)
          << bad.out;
      EXPECT_EQ(good.out.find(closing), std::string::npos);
      EXPECT_TRUE(std::includes(goodParts.begin(), goodParts.end(), badParts.begin(), badParts.end())) << bad.out;
      if (line.whole) {
        EXPECT_EQ(badParts.size() + 1, goodParts.size()) << "one class less, every other one still drawn";
      }
      if (bad.err != good.err) {
        EXPECT_EQ(bad.status, 2);
        std::vector<std::string> goodErr = Lines(good.err), badErr = Lines(bad.err), added;
        std::sort(goodErr.begin(), goodErr.end());
        std::sort(badErr.begin(), badErr.end());
        std::set_difference(badErr.begin(), badErr.end(), goodErr.begin(), goodErr.end(), std::back_inserter(added));
        ASSERT_EQ(added.size(), 1u) << bad.err;
        EXPECT_EQ(added[0].rfind("Unknown class '", 0), 0u) << added[0];
        EXPECT_EQ(badErr.size(), goodErr.size() + 1);
      } else {
        EXPECT_EQ(bad.status, good.status);
      }
      return;
    }
    EXPECT_EQ(bad.status, good.status);
    EXPECT_EQ(bad.err, good.err);
    if (op == "IOObjectCopySuperclassForClass") {
      // The class becomes a root: the whole table still has every class once;
      // a named tree or -l may lose what hung below it, and gains nothing.
      if (line.whole) {
        EXPECT_EQ(badParts, goodParts);
      } else {
        EXPECT_TRUE(std::includes(goodParts.begin(), goodParts.end(), badParts.begin(), badParts.end()))
            << bad.out;
      }
    } else {
      ADD_FAILURE() << op << " was reached:\n" << bad.out << bad.err;
    }
  }
};

TEST_P(TreeAnomalyLoop, EachCallFailsInTurn) {
  const std::string op = std::get<0>(GetParam());
  const CommandLine &line = std::get<1>(GetParam());
  gLoops++;
  ToolRun good = Run(line, "");
  ASSERT_TRUE(good.status == 0 || good.status == 2) << good.err;
  ASSERT_EQ(Lines(good.trace).back(), "live references: 0");
  for (int nth = 1;; nth++) {
    SCOPED_TRACE(op + " call " + std::to_string(nth));
    ToolRun bad = Run(
        line, "<key>FailCall</key><dict><key>" + op + "</key><integer>" + std::to_string(nth) + "</integer></dict>");
    bool reached =
        bad.trace.find("# fault: call " + std::to_string(nth) + " of " + op + " fails") != std::string::npos ||
        bad.signal != 0;
    if (!reached) {
      EXPECT_EQ(bad.out, good.out) << "a fault that is never reached changes nothing";
      EXPECT_EQ(bad.err, good.err);
      EXPECT_EQ(bad.status, good.status);
      break;
    }
    gFaultyRuns++;
    Check(op, line, good, bad);
    if (HasFatalFailure() || nth > 5000) break;
  }
}

std::string Name(const ::testing::TestParamInfo<TreeAnomalyLoop::ParamType> &info) {
  return std::string(std::get<1>(info.param).label) + "_" + std::get<0>(info.param);
}

INSTANTIATE_TEST_SUITE_P(Platform, TreeAnomalyLoop,
                         ::testing::Combine(::testing::ValuesIn(std::vector<std::string>(std::begin(sim::kCountdownOps),
                                                                                         std::end(sim::kCountdownOps))),
                                            ::testing::ValuesIn(kCommandLines)), Name);

}  // namespace
