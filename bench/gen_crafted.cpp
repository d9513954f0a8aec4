// Writes a snapshot crafted against the platform's tables, or an ordinary one of
// the same size to time it against:
//
//   gen_crafted keys|classes|refusal|answers crafted|ordinary OUTPUT COUNT [DEPTH]
//
//   keys     the root entry has COUNT property keys;
//   classes  COUNT classes under OSObject, and one entry of each;
//   answers  COUNT classes under OSObject: crafted, with a wrong answer of the
//            superclass query (Faults.SuperclassAnswers) for each, which gives
//            the table's own answer; ordinary, the same names and answers as
//            properties of the root entry, the file padded to the same size;
//   refusal  COUNT entries without a class, each refused: crafted, at the foot
//            of a chain of DEPTH entries (default 250); ordinary, children of
//            the root, the file padded to the crafted one's size.
//
// Crafted names are 16 bytes whose hash under this C++ library's std::hash of
// strings (64-bit MurmurHash2, the same in every process, so that anyone can
// compute it offline) has the same low 32 bits: a table that takes its slot from that hash
// puts every one of them in one cluster. Ordinary names have the same length.
// Where std::hash is another function, the generator says so and exits with 3.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr uint64_t kSeed = 0xc70f6907ULL;

uint64_t ShiftMix(uint64_t v) { return v ^ (v >> 47); }  // its own inverse

uint64_t Inverse(uint64_t odd) {
  uint64_t x = odd;
  for (int i = 0; i < 6; i++) x *= 2 - odd * x;
  return x;
}

uint64_t Load(const char *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

bool Printable(uint64_t block) {
  char bytes[8];
  memcpy(bytes, &block, 8);
  for (char c : bytes) {
    if (c < 0x21 || c > 0x7e || c == '<' || c == '&' || c == '>' || c == ']') return false;
  }
  return true;
}

uint64_t state = 0x9e3779b97f4a7c15ULL;
uint64_t Random() {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// The Ith name: an 8-byte prefix of its own, then 8 bytes solved so that the
// whole name's std::hash ends in the 32 bits TARGET.
std::string CraftedName(uint32_t i, uint32_t target) {
  char prefix[16];
  snprintf(prefix, sizeof prefix, "Ax%06x", i & 0xffffffu);
  const uint64_t inverse = Inverse(kMul);
  uint64_t afterFirst = kSeed ^ (16 * kMul);
  afterFirst ^= ShiftMix(Load(prefix) * kMul) * kMul;
  afterFirst *= kMul;
  for (;;) {
    uint64_t h = (Random() << 32) | target;
    h = ShiftMix(ShiftMix(h) * inverse) * inverse;  // before the last multiplication of the loop
    uint64_t block = ShiftMix((h ^ afterFirst) * inverse) * inverse;
    if (Printable(block)) {
      std::string name(prefix, 8);
      name.append(reinterpret_cast<const char *>(&block), 8);
      return name;
    }
  }
}

std::string OrdinaryName(uint32_t i) {
  char name[24];
  snprintf(name, sizeof name, "Ax%06xProp%04x", i & 0xffffffu, i & 0xffffu);
  return name;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5 || (strcmp(argv[2], "crafted") != 0 && strcmp(argv[2], "ordinary") != 0)) {
    fprintf(stderr, "usage: gen_crafted keys|classes|refusal|answers crafted|ordinary OUTPUT COUNT [DEPTH]\n");
    return 2;
  }
  std::string kind = argv[1];
  bool crafted = strcmp(argv[2], "crafted") == 0;
  long count = atol(argv[4]);
  int depth = argc > 5 ? atoi(argv[5]) : 250;
  if (count < 1 || count > 0xffffff || depth < 1 || depth > 254) {
    fprintf(stderr, "gen_crafted: COUNT from 1 to 16777215, DEPTH from 1 to 254\n");
    return 2;
  }
  std::vector<std::string> names;
  if (kind == "keys" || kind == "classes") {
    uint32_t target = static_cast<uint32_t>(std::hash<std::string_view>{}("target"));
    for (long i = 0; i < count; i++) {
      names.push_back(crafted ? CraftedName(static_cast<uint32_t>(i), target) : OrdinaryName(static_cast<uint32_t>(i)));
      if (crafted && static_cast<uint32_t>(std::hash<std::string_view>{}(names.back())) != target) {
        fprintf(stderr, "gen_crafted: this C++ library's std::hash is not the function the names are made for\n");
        return 3;
      }
    }
  } else if (kind == "answers") {
    for (long i = 0; i < count; i++) names.push_back(OrdinaryName(static_cast<uint32_t>(i)));
  } else if (kind != "refusal") {
    fprintf(stderr, "gen_crafted: no kind '%s'\n", kind.c_str());
    return 2;
  }

  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n<key>Classes</key><dict>\n"
      "<key>OSObject</key><dict/>\n";
  if (kind == "classes" || kind == "answers") {
    for (const std::string &n : names)
      text += "<key>" + n + "</key><dict><key>Superclass</key><string>OSObject</string></dict>\n";
  }
  text += "</dict>\n<key>Registry</key><dict><key>IOObjectClass</key><string>OSObject</string>\n";
  if (kind == "answers") {
    std::string answers;
    for (const std::string &n : names) answers += "<key>" + n + "</key><string>OSObject</string>\n";
    const std::string faults = "<key>Faults</key><dict><key>SuperclassAnswers</key><dict>\n";
    const std::string faultsEnd = "</dict></dict>\n";
    if (crafted) {
      text += "</dict>\n" + faults + answers + faultsEnd;
    } else {
      text += answers + "</dict>\n" + std::string(faults.size() + faultsEnd.size(), '\n');
    }
    text += "</dict>\n</plist>\n";
  } else if (kind == "keys") {
    for (const std::string &n : names) text += "<key>" + n + "</key><true/>\n";
  } else if (kind == "classes") {
    text += "<key>IORegistryEntryChildren</key><array>\n";
    for (const std::string &n : names) text += "<dict><key>IOObjectClass</key><string>" + n + "</string></dict>\n";
    text += "</array>\n";
  } else {
    std::string open = "<key>IORegistryEntryChildren</key><array>\n";
    std::string chain;
    for (int d = 1; d < depth; d++) chain += "<dict>" + open;
    std::string leaves;
    for (long i = 0; i < count; i++) leaves += "<dict/>\n";
    std::string close;
    for (int d = 1; d < depth; d++) close += "</array></dict>\n";
    if (crafted) {
      text += open + chain + leaves + close + "</array>\n";
    } else {
      // The same bytes but for the chain, whose place blanks take.
      text += open + leaves + "</array>\n" + std::string(chain.size() + close.size(), '\n');
    }
  }
  if (kind != "answers") text += "</dict>\n</dict>\n</plist>\n";

  FILE *out = fopen(argv[3], "w");
  if (out == nullptr || fwrite(text.data(), 1, text.size(), out) != text.size() || fclose(out) != 0) {
    perror(argv[3]);
    return 1;
  }
  return 0;
}
