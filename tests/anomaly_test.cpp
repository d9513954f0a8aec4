// The anomaly loop: for each platform operation that can fail, make its first call
// fail, then its second, and so on until a run completes without reaching the
// fault. Each faulty run is compared with the fault-free run of the same command
// line: only the name whose lookup met the fault may change, and only into the
// outcome that the tool gives for that failure. Every run that ends normally must
// leave nothing alive.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <fstream>
#include <ostream>
#include <sstream>

#include "RunTool.h"
#include "kernel/BootForTesting.h"
#include "values/Countdowns.h"

namespace {

using sim::Op;

// What the tool makes of a failed call of each operation, in the order of the
// platform's list of them (values/Countdowns.h), as docs/snapshot-format.md's
// table says.
enum class Outcome {
  kTableFails,  // the class table cannot be read: this one report and status 1
  kNameReport,  // one name's report becomes this, NAME standing for the name
  kAborts,      // the tool's assertion on the release's result ends the run
  kChainCut,    // one name's chain of superclasses ends early
};
struct Expected {
  Op op;
  Outcome outcome;
  const char *text;
  bool changesAName;  // every fault that is reached changes one name's report
};
const Expected kExpected[] = {
    {Op::IORegistryGetRootEntry, Outcome::kTableFails, "Failed with error 0xffffffff.", false},
    {Op::IORegistryEntryCreateCFProperty, Outcome::kTableFails, "Failed with error 0xfffffffe.", false},
    {Op::CFDictionaryGetValue, Outcome::kTableFails, "Failed with error 0xfffffffd.", false},
    {Op::IORegistryCreateIterator, Outcome::kNameReport, "Error 0xe00002bc finding superclasses of NAME.", true},
    {Op::IOIteratorNext, Outcome::kNameReport, "No instances of 'NAME', can't look for superclasses.", false},
    {Op::IOObjectGetClass, Outcome::kNameReport, "Error 0xe00002bc finding superclasses of NAME.", true},
    {Op::IOObjectRelease, Outcome::kAborts, "junk == 0", false},
    {Op::IOObjectCopyBundleIdentifierForClass, Outcome::kNameReport, "Unknown class 'NAME'.", false},
    {Op::IOObjectCopySuperclassForClass, Outcome::kChainCut, nullptr, false},
};
static_assert(sizeof kExpected / sizeof kExpected[0] == sim::kCountdownOpCount, "an outcome for every operation");

std::string Replaced(std::string text, const std::string &name) {
  size_t at = text.find("NAME");
  if (at != std::string::npos) text.replace(at, 4, name);
  return text;
}

// Faulty runs made by the loops of this process, reported once at its end, so
// that the figure in docs/robustness.md can be reproduced by running the binary.
int gLoops = 0;
long gFaultyRuns = 0;

class CountReport : public ::testing::Environment {
 public:
  void TearDown() override {
    printf("anomaly_test: %d loops, %ld faulty runs\n", gLoops, gFaultyRuns);
    fflush(stdout);
  }
};

::testing::Environment *const gCountReport = ::testing::AddGlobalTestEnvironment(new CountReport);


struct CommandLine {
  const char *label;
  bool sample;  // the built-in sample, or kTinyMachine
  bool legacy;
  std::vector<std::string> argv;
};

const CommandLine kCommandLines[] = {
    {"SampleDirect", true, false, {"Ancestrix", "IOMedia", "NoSuchClass", "AxKeyboardEventDriver"}},
    {"SampleScan", true, false, {"Ancestrix", "-o", "IOMedia", "NoSuchClass", "IOPCIDevice"}},
    {"SampleLegacy", true, true, {"Ancestrix", "IOEthernetInterface", "IOStorage"}},
    {"TinyDirect", false, false, {"Ancestrix", "IOPCIDevice", "", "IOMedia"}},
    {"TinyScan", false, false, {"Ancestrix", "-o", "IOMedia", "IOService", "IOStorage", "IOPCIDevice"}},
};

// The snapshot of LINE with the top-level faults FAULTS.
std::string SnapshotFile(const CommandLine &line, const std::string &faults) {
  std::string faultXml = faults.empty() ? "" : "<key>Faults</key><dict>" + faults + "</dict>\n";
  if (!line.sample) return TempFile(PlistDocument(kTinyMachine + faultXml));
  std::string sample = sim::SampleSnapshot();
  sample.insert(sample.rfind("</dict>"), faultXml);
  return TempFile(sample);
}

// A report per name, as the separators split them.
std::vector<std::string> Blocks(const std::string &err) {
  std::vector<std::string> blocks;
  size_t start = 0;
  for (size_t at; (at = err.find("\n\n", start)) != std::string::npos; start = at + 2) {
    blocks.push_back(err.substr(start, at + 1 - start));
  }
  blocks.push_back(err.substr(start));
  return blocks;
}

// "Ancestrix.cpp:LINE: failed assertion `EXPRESSION'"
bool IsAssertion(const std::string &line, const std::string &expression) {
  const std::string head = "Ancestrix.cpp:", tail = ": failed assertion `" + expression + "'";
  if (line.size() <= head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  std::string number = line.substr(head.size(), line.size() - head.size() - tail.size());
  return number.find_first_not_of("0123456789") == std::string::npos;
}

struct AnomalyCase {
  const Expected *expected;
  const CommandLine *line;
};

// The case as CTest and the test's output name it.
void PrintTo(const AnomalyCase &c, std::ostream *os) { *os << c.line->label << ", " << sim::OpName(c.expected->op); }

std::vector<AnomalyCase> AllCases() {
  std::vector<AnomalyCase> cases;
  for (const Expected &expected : kExpected) {
    for (const CommandLine &line : kCommandLines) cases.push_back(AnomalyCase{&expected, &line});
  }
  return cases;
}

class AnomalyLoop : public ::testing::TestWithParam<AnomalyCase> {
 protected:
  ToolRun Run(const CommandLine &line, const std::string &faults) {
    ToolOptions options{SnapshotFile(line, faults)};
    options.legacy = line.legacy;
    return RunTool(line.argv, options);
  }

  // Checks one faulty run against the fault-free one.
  void Check(const Expected &expected, const CommandLine &line, const ToolRun &good, const ToolRun &bad) {
    EXPECT_EQ(bad.out, "");
    if (bad.signal != 0) {
      ASSERT_EQ(bad.signal, SIGABRT) << bad.err;
      EXPECT_EQ(expected.outcome, Outcome::kAborts) << "only a failed release may end the run, through its assertion";
      std::vector<std::string> lines = Lines(bad.err);
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(IsAssertion(lines.back(), expected.text)) << lines.back();
      std::string before = bad.err.substr(0, bad.err.size() - lines.back().size() - 1);
      EXPECT_EQ(good.err.compare(0, before.size(), before), 0) << "what came before the assertion stands:\n" << before;
      return;
    }
    ASSERT_FALSE(Lines(bad.trace).empty());
    EXPECT_EQ(Lines(bad.trace).back(), "live references: 0");
    EXPECT_NE(expected.outcome, Outcome::kAborts) << "a failed release is asserted";
    if (expected.outcome == Outcome::kTableFails) {
      EXPECT_EQ(bad.err, std::string(expected.text) + "\n");
      EXPECT_EQ(bad.status, 1);
      return;
    }
    EXPECT_EQ(bad.status, 0);
    std::vector<std::string> goodBlocks = Blocks(good.err), badBlocks = Blocks(bad.err);
    ASSERT_EQ(badBlocks.size(), goodBlocks.size()) << bad.err;
    size_t firstName = line.argv.size() - goodBlocks.size();
    int changed = 0;
    for (size_t i = 0; i < goodBlocks.size(); i++) {
      if (badBlocks[i] == goodBlocks[i]) continue;
      changed++;
      const std::string &name = line.argv[firstName + i];
      const std::string &b = badBlocks[i];
      if (expected.outcome == Outcome::kNameReport) {
        EXPECT_EQ(b, Replaced(expected.text, name) + "\n");
      } else {
        EXPECT_EQ(goodBlocks[i].compare(0, b.size(), b), 0) << "a chain cut short:\n" << b;
      }
    }
    EXPECT_LE(changed, 1) << "one fault changes at most one name's report";
    if (expected.changesAName) {
      EXPECT_EQ(changed, 1);
    }
  }
};

TEST_P(AnomalyLoop, EachCallFailsInTurn) {
  const Expected &expected = *GetParam().expected;
  const std::string op = sim::OpName(expected.op);
  const CommandLine &line = *GetParam().line;
  gLoops++;
  ToolRun good = Run(line, "");
  ASSERT_EQ(good.status, 0) << good.err;
  ASSERT_EQ(Lines(good.trace).back(), "live references: 0");
  int faultsReached = 0;
  for (int nth = 1;; nth++) {
    SCOPED_TRACE(op + " call " + std::to_string(nth));
    ToolRun bad = Run(
        line, "<key>FailCall</key><dict><key>" + op + "</key><integer>" + std::to_string(nth) + "</integer></dict>");
    bool reached =
        bad.trace.find("# fault: call " + std::to_string(nth) + " of " + op + " fails") != std::string::npos ||
        bad.signal != 0;
    if (!reached) {
      EXPECT_EQ(bad.err, good.err) << "a fault that is never reached changes nothing";
      EXPECT_EQ(bad.status, good.status);
      break;
    }
    faultsReached++;
    gFaultyRuns++;
    Check(expected, line, good, bad);
    if (HasFatalFailure() || nth > 5000) break;
  }
  RecordProperty("faults", faultsReached);
}

std::string Name(const ::testing::TestParamInfo<AnomalyLoop::ParamType> &info) {
  return std::string(info.param.line->label) + "_" + sim::OpName(info.param.expected->op);
}

INSTANTIATE_TEST_SUITE_P(Platform, AnomalyLoop, ::testing::ValuesIn(AllCases()), Name);

// The outcomes above follow the platform's list of operations, and the table of
// docs/snapshot-format.md lists the same operations in the same order, with the
// same reports.
TEST(AnomalyOutcomes, FollowThePlatformsListAndTheDocumentedTable) {
  for (size_t i = 0; i < sim::kCountdownOpCount; i++) EXPECT_EQ(kExpected[i].op, static_cast<Op>(i)) << i;
  std::ifstream doc(ANCESTRIX_FORMAT_DOC);
  ASSERT_TRUE(doc) << ANCESTRIX_FORMAT_DOC;
  std::string line;
  while (std::getline(doc, line) && line.rfind("| Operation | The failing call |", 0) != 0) {
  }
  ASSERT_TRUE(std::getline(doc, line)) << "the table of failing calls";  // its rule
  size_t row = 0;
  while (std::getline(doc, line) && line.rfind("| `", 0) == 0) {
    ASSERT_LT(row, sim::kCountdownOpCount) << line;
    const Expected &expected = kExpected[row];
    EXPECT_EQ(line.substr(0, line.find(" |", 3)), std::string("| `") + sim::OpName(expected.op) + "`") << line;
    if (expected.text != nullptr) {
      std::string last = line.substr(line.rfind(" | ") + 3);
      EXPECT_NE(last.find(std::string("`") + expected.text + "`"), std::string::npos)
          << "row " << row << " tells another outcome: " << last;
    }
    row++;
  }
  EXPECT_EQ(row, sim::kCountdownOpCount) << "a row for every operation";
}

}  // namespace
