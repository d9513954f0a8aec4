// The property list's scalars read from their text.
#include "PlistScalars.h"

#include <stdlib.h>
#include <string.h>

#include "../values/SimInternal.h"

namespace sim::plist {

// The result is a view into the caller's characters, so it lives only as long as they do. Blank
// input gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsXmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsXmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Plain digits take the short path. A sign, surrounding blanks or more than 18 characters take the
// second, which trims and checks the range.
bool ReadInteger(std::string_view text, Scalar *out, std::string *error) {
  // Most integers are a few digits and nothing else.
  if (!text.empty() && text.size() <= 18) {
    // Eighteen digits stay below INT64_MAX, so this loop needs no overflow check and the flag is
    // false.
    uint64_t value = 0;
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
      value = value * 10 + static_cast<unsigned>(text[i++] - '0');
    if (i == text.size()) {
      *out = Scalar{Kind::Integer, false, value, {}};
      return true;
    }
  }
  std::string_view s = Trim(text);
  bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty()) {
    *error = "integer \"" + Printable(text) + "\" is not a decimal integer";
    return false;
  }
  uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      *error = "integer \"" + Printable(Trim(text)) + "\" is not a decimal integer";
      return false;
    }
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, because the product could wrap. With magnitude
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6 is
    // refused.
    if (magnitude > (UINT64_MAX - digit) / 10) {
      *error = "integer \"" + Printable(Trim(text)) + "\" is out of range";
      return false;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // A negative value may reach 2^63, one more than a positive int64_t, so -9223372036854775808
    // is accepted. Its bits are the two's complement of the magnitude.
    if (magnitude > uint64_t{1} << 63) {
      *error = "integer \"" + Printable(Trim(text)) + "\" is out of range";
      return false;
    }
    *out = Scalar{Kind::Integer, false, ~magnitude + 1, {}};
    return true;
  }
  *out = Scalar{Kind::Integer, magnitude > static_cast<uint64_t>(INT64_MAX), magnitude, {}};
  return true;
}

bool ReadReal(std::string_view text, Scalar *out, std::string *error) {
  // strtod needs a terminated string, which a view does not promise, hence the copy.
  std::string s(Trim(text));
  char *end = nullptr;
  double value = s.empty() ? 0 : strtod(s.c_str(), &end);
  // The number must use up the whole text: "1.5x" stops at the x and is refused.
  if (s.empty() || end != s.c_str() + s.size()) {
    *error = "real \"" + Printable(s) + "\" is not a number";
    return false;
  }
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  *out = Scalar{Kind::Real, false, bits, {}};
  return true;
}

namespace {

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Each character adds six bits, and a byte is taken off the top once eight are waiting. "TQ=="
// gives 19 and 16, twelve bits: the byte 0x4D goes out and the four bits left over are dropped.
bool ReadData(std::string_view text, std::string *bytes, Scalar *out, std::string *error) {
  bytes->clear();
  uint32_t bitsBuffer = 0;
  int bitCount = 0;
  size_t significant = 0;
  size_t padding = 0;
  for (char c : text) {
    if (IsXmlSpace(c)) continue;
    significant++;
    if (c == '=') {
      padding++;
      continue;
    }
    int sextet = Sextet(c);
    if (sextet < 0) {
      *error = "<data> holds a character that is not base64";
      return false;
    }
    if (padding > 0) {
      *error = "<data> has base64 text after its padding";
      return false;
    }
    bitsBuffer = (bitsBuffer << 6) | static_cast<uint32_t>(sextet);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      *bytes += static_cast<char>((bitsBuffer >> bitCount) & 0xff);
    }
  }
  // Padding counts as significant, so "TQ" is refused and "TQ==" passes. Empty text passes too, as
  // zero bytes.
  if (significant % 4 != 0 || padding > 2) {
    *error = "<data> is not complete base64";
    return false;
  }
  *out = Scalar{Kind::Data, false, 0, *bytes};
  return true;
}

bool ReadDate(std::string_view text, Scalar *out, std::string *error) {
  std::string_view s = Trim(text);
  static const char kPattern[] = "dddd-dd-ddTdd:dd:ddZ";
  // The length is settled first, so the loop and the fixed offsets below stay inside the text.
  bool good = s.size() == sizeof kPattern - 1;
  for (size_t i = 0; good && i < s.size(); i++) {
    good = kPattern[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == kPattern[i];
  }
  if (!good) {
    *error = "date \"" + Printable(s) + "\" is not of the form YYYY-MM-DDTHH:MM:SSZ";
    return false;
  }
  auto number = [&s](size_t at, size_t digits) {
    int value = 0;
    for (size_t i = at; i < at + digits; i++) value = value * 10 + (s[i] - '0');
    return value;
  };
  int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  // 2000 is a leap year and 1900 is not, so 1900-02-29 is refused.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays; keep that order.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) ||
      number(11, 2) > 23 || number(14, 2) > 59 || number(17, 2) > 59) {
    *error = "date \"" + Printable(s) + "\" is not a day and time of the calendar";
    return false;
  }
  *out = Scalar{Kind::Date, false, 0, s};
  return true;
}

}  // namespace sim::plist
