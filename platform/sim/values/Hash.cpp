// The platform's hash of names: SipHash-1-3 under a key drawn at random once per
// process, so that no snapshot can choose names that collide in its tables.
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "SimInternal.h"

namespace sim {
namespace {

struct HashKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// Sixteen random bytes from the kernel; should both of its sources fail, the
// clock and the process still make a key that no file can know beforehand.
HashKey DrawKey() {
#ifdef ANCESTRIX_FUZZ_FIXED_HASH_KEY
  // The fuzz build only: one key in every process, so that a run of a given
  // length from the same random numbers takes the same paths each time, and what it finds is found
  // again. No library that is installed or tested is built so.
  return HashKey{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
#else
  unsigned char bytes[16];
  bool drawn = getrandom(bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes);
  if (!drawn) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    drawn = fd >= 0 && read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    if (fd >= 0) close(fd);
  }
  HashKey key;
  if (drawn) {
    for (int i = 0; i < 8; i++) {
      key.k0 = (key.k0 << 8) | bytes[i];
      key.k1 = (key.k1 << 8) | bytes[8 + i];
    }
  } else {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    key.k0 = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30);
    key.k1 = static_cast<uint64_t>(getpid()) ^ reinterpret_cast<uintptr_t>(&now);
  }
  return key;
#endif
}

inline uint64_t Rotate(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

struct Sip {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = Rotate(v1, 13);
    v1 ^= v0;
    v0 = Rotate(v0, 32);
    v2 += v3;
    v3 = Rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotate(v1, 17);
    v1 ^= v2;
    v2 = Rotate(v2, 32);
  }
  void Word(uint64_t m) {
    v3 ^= m;
    Round();
    v0 ^= m;
  }
};

}  // namespace

uint32_t KeyedHash(std::string_view text) {
  static const HashKey key = DrawKey();
  Sip s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
        key.k1 ^ 0x7465646279746573ULL};
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  size_t size = text.size();
  size_t whole = size & ~size_t{7};
  // Words are read a byte at a time, little-endian on every target.
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    for (int b = 7; b >= 0; b--) m = (m << 8) | p[i + static_cast<size_t>(b)];
    s.Word(m);
  }
  uint64_t last = static_cast<uint64_t>(size) << 56;
  for (size_t b = 0; whole + b < size; b++) last |= static_cast<uint64_t>(p[whole + b]) << (8 * b);
  s.Word(last);
  s.v2 ^= 0xff;
  s.Round();
  s.Round();
  s.Round();
  uint64_t h = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

}  // namespace sim
