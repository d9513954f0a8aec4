// The anomaly loop: for each platform operation that can fail, make its first call
// fail, then its second, and so on until a run completes without reaching the
// fault. Each faulty run is compared with the fault-free run of the same command
// line: only the name whose lookup met the fault may change, and only into the
// outcome that the tool gives for that failure. Every run that ends normally must
// leave nothing alive.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <tuple>

#include "kernel/BootForTesting.h"
#include "RunTool.h"

namespace {

const char *const kOps[] = {
    "IORegistryGetRootEntry",
    "IORegistryEntryCreateCFProperty",
    "CFDictionaryGetValue",
    "IORegistryCreateIterator",
    "IOIteratorNext",
    "IOObjectGetClass",
    "IOObjectRelease",
    "IOObjectCopyBundleIdentifierForClass",
    "IOObjectCopySuperclassForClass",
};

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

// The small machine: a media entry under a PCI device, and a service.
const std::string kTiny =
    std::string(kSmallClassTable) +
    "<key>Registry</key><dict><key>IOObjectClass</key><string>IORegistryEntry</string>"
    "<key>IORegistryEntryChildren</key><array>"
    "<dict><key>IOObjectClass</key><string>IOPCIDevice</string><key>IORegistryEntryChildren</key><array>"
    "<dict><key>IOObjectClass</key><string>IOMedia</string></dict></array></dict>"
    "<dict><key>IOObjectClass</key><string>IOService</string></dict>"
    "</array></dict>\n";

struct CommandLine {
  const char *label;
  bool sample;  // the built-in sample, or the tiny machine above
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
  if (!line.sample) return TempFile(PlistDocument(kTiny + faultXml));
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

// "Ancestrix.cpp:LINE: failed assertion `junk == 0'"
bool IsReleaseAssertion(const std::string &line) {
  const std::string head = "Ancestrix.cpp:", tail = ": failed assertion `junk == 0'";
  if (line.size() <= head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  std::string number = line.substr(head.size(), line.size() - head.size() - tail.size());
  return number.find_first_not_of("0123456789") == std::string::npos;
}

class AnomalyLoop : public ::testing::TestWithParam<std::tuple<const char *, CommandLine>> {
 protected:
  ToolRun Run(const CommandLine &line, const std::string &faults) {
    ToolOptions options{SnapshotFile(line, faults)};
    options.legacy = line.legacy;
    return RunTool(line.argv, options);
  }

  // Checks one faulty run against the fault-free one.
  void Check(const std::string &op, const CommandLine &line, const ToolRun &good, const ToolRun &bad) {
    EXPECT_EQ(bad.out, "");
    if (bad.signal != 0) {
      ASSERT_EQ(bad.signal, SIGABRT) << bad.err;
      EXPECT_EQ(op, "IOObjectRelease") << "only a failed release may end the run, through its assertion";
      std::vector<std::string> lines = Lines(bad.err);
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(IsReleaseAssertion(lines.back())) << lines.back();
      std::string before = bad.err.substr(0, bad.err.size() - lines.back().size() - 1);
      EXPECT_EQ(good.err.compare(0, before.size(), before), 0) << "what came before the assertion stands:\n" << before;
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
      EXPECT_EQ(bad.err, std::string("Failed with error ") + dictionaryFailure + ".\n");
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
      if (op == "IORegistryCreateIterator" || op == "IOObjectGetClass") {
        EXPECT_EQ(b, "Error 0xe00002bc finding superclasses of " + name + ".\n");
      } else if (op == "IOIteratorNext") {
        EXPECT_EQ(b, "No instances of '" + name + "', can't look for superclasses.\n");
      } else if (op == "IOObjectCopyBundleIdentifierForClass") {
        EXPECT_EQ(b, "Unknown class '" + name + "'.\n");
      } else if (op == "IOObjectCopySuperclassForClass") {
        EXPECT_EQ(goodBlocks[i].compare(0, b.size(), b), 0) << "a chain cut short:\n" << b;
      } else {
        ADD_FAILURE() << op << " changed the report of " << name << ":\n" << b;
      }
    }
    EXPECT_LE(changed, 1) << "one fault changes at most one name's report";
    if (op == "IORegistryCreateIterator" || op == "IOObjectGetClass") {
      EXPECT_EQ(changed, 1);
    }
  }
};

TEST_P(AnomalyLoop, EachCallFailsInTurn) {
  const std::string op = std::get<0>(GetParam());
  const CommandLine &line = std::get<1>(GetParam());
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
    Check(op, line, good, bad);
    if (HasFatalFailure() || nth > 5000) break;
  }
  RecordProperty("faults", faultsReached);
}

std::string Name(const ::testing::TestParamInfo<AnomalyLoop::ParamType> &info) {
  return std::string(std::get<1>(info.param).label) + "_" + std::get<0>(info.param);
}

INSTANTIATE_TEST_SUITE_P(Platform, AnomalyLoop,
                         ::testing::Combine(::testing::ValuesIn(kOps), ::testing::ValuesIn(kCommandLines)), Name);

}  // namespace
