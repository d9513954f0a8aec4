// The property-list reader. Expat checks that the XML is well formed and its text
// is UTF-8; this file checks what XML cannot: only property-list elements, a key
// before every dictionary value and a value after every key, no duplicate keys,
// integers, reals, data and dates that are what they claim to be.
#include "Plist.h"

#include <errno.h>
#include <expat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <memory>
#include <unordered_set>

#include "SimInternal.h"

namespace sim::plist {
namespace {

constexpr size_t kChunk = size_t{64} * 1024;
// Dictionaries with more keys than this check duplicates through a hash set.
constexpr size_t kSmallDict = 8;

enum class Element : uint8_t { Plist, Dict, Array, Key, String, Integer, Real, True, False, Data, Date };

struct ElementName {
  const char *name;
  Element element;
};

constexpr ElementName kElements[] = {
    {"plist", Element::Plist},   {"dict", Element::Dict},       {"array", Element::Array}, {"key", Element::Key},
    {"string", Element::String}, {"integer", Element::Integer}, {"real", Element::Real},   {"true", Element::True},
    {"false", Element::False},   {"data", Element::Data},       {"date", Element::Date},
};

const char *NameOf(Element element) {
  for (const ElementName &e : kElements) {
    if (e.element == element) return e.name;
  }
  return "?";
}

// Recognises a property-list element by its name, or returns false.
bool ElementNamed(const char *name, Element *element) {
  auto is = [name](const char *known, Element e, Element *out) {
    if (strcmp(name, known) != 0) return false;
    *out = e;
    return true;
  };
  switch (name[0]) {
    case 'k':
      return is("key", Element::Key, element);
    case 's':
      return is("string", Element::String, element);
    case 'i':
      return is("integer", Element::Integer, element);
    case 'd':
      // Each letter is read only if the one before it matched, so a name as short as "d" is not
      // read past its NUL; a wrong guess such as "dog" still fails the full comparison.
      return name[1] == 'i'                                       ? is("dict", Element::Dict, element)
             : name[1] == 'a' && name[2] == 't' && name[3] == 'a' ? is("data", Element::Data, element)
                                                                  : is("date", Element::Date, element);
    case 'a':
      return is("array", Element::Array, element);
    case 't':
      return is("true", Element::True, element);
    case 'f':
      return is("false", Element::False, element);
    case 'r':
      return is("real", Element::Real, element);
    case 'p':
      return is("plist", Element::Plist, element);
    default:
      return false;
  }
}

bool IsLeaf(Element e) { return e != Element::Plist && e != Element::Dict && e != Element::Array; }

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsXmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsXmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Shorten(std::string_view s) { return Printable(s); }

struct Frame {
  Frame(Element e, size_t start) : element(e), pendingStart(start) {}

  Element element;
  size_t pendingStart;                                    // this container's children begin here in Reader::pending_
  bool haveKey = false;                                   // Dict: a key waits for its value
  std::unique_ptr<std::unordered_set<std::string>> keys;  // large Dict only
};

// Turns expat's events into nodes. An open element is a Frame on stack_; a finished value becomes
// a node whose index waits on pending_ until its container closes and moves its share of pending_
// into Document::kids. Nodes are therefore stored after their children, the root last. The first
// error stops the parser and is the one kept in error_.
class Reader {
 public:
  explicit Reader(Document *doc) : doc_(doc), parser_(XML_ParserCreate("UTF-8")) {
    doc_->nodes.clear();
    doc_->kids.clear();
    doc_->arena.clear();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Reader::OnStart, &Reader::OnEnd);
    XML_SetCharacterDataHandler(parser_, &Reader::OnText);
    XML_SetSkippedEntityHandler(parser_, &Reader::OnSkippedEntity);
    XML_SetEntityDeclHandler(parser_, &Reader::OnEntityDecl);
    XML_SetXmlDeclHandler(parser_, &Reader::OnXmlDecl);
  }
  ~Reader() { XML_ParserFree(parser_); }
  // Expat holds this object's address, and the destructor frees the parser, so a copy would break
  // both.
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  // Parses one piece of the document. LAST tells expat that no more follows, which lets it report
  // a document that breaks off.
  bool Feed(const char *data, size_t size, bool last) {
    if (parser_ == nullptr) return Fail("out of memory");
    void *buffer = XML_GetBuffer(parser_, static_cast<int>(size == 0 ? 1 : size));
    if (buffer == nullptr) return Report();
    if (size > 0) memcpy(buffer, data, size);
    if (XML_ParseBuffer(parser_, static_cast<int>(size), last ? 1 : 0) != XML_STATUS_OK) return Report();
    if (last && !haveRoot_) return Fail("the document holds no property list");
    return true;
  }

  // Reads straight into expat's buffer.
  // Room for a document of SIZE bytes, estimated from the shape of registry dumps.
  void Reserve(uint64_t size) {
    // These are estimates that save reallocations: 240,000 bytes of input get room for 10,000
    // nodes and 48,000 bytes of text, and the containers still grow if that is too little.
    doc_->nodes.reserve(size / 24);
    doc_->kids.reserve(size / 24);
    doc_->arena.reserve(size / 5);
  }

  // Like Feed(), but fread() fills expat's own buffer, which saves a copy. Errors of the file go
  // to *systemError and errors of the content to Error(); the caller tells them apart by whether
  // *systemError is empty.
  bool FeedFile(FILE *file, uint64_t limit, std::string *systemError) {
    uint64_t total = 0;
    for (;;) {
      void *buffer = XML_GetBuffer(parser_, static_cast<int>(kChunk));
      if (buffer == nullptr) return Report();
      size_t got = fread(buffer, 1, kChunk, file);
      if (got < kChunk && ferror(file)) {
        *systemError = strerror(errno);
        return false;
      }
      // The size was checked before reading; this holds for a file that grows.
      total += got;
      if (total > limit) {
        *systemError = "larger than the limit of " + std::to_string(limit) + " bytes";
        return false;
      }
      // A file of exactly 65536 bytes fills the first read without reaching its end, so a second
      // read of 0 bytes delivers the last piece.
      bool last = got < kChunk && feof(file);
      if (XML_ParseBuffer(parser_, static_cast<int>(got), last ? 1 : 0) != XML_STATUS_OK) return Report();
      if (last) break;
    }
    if (!haveRoot_) return Fail("the document holds no property list");
    return true;
  }

  const std::string &Error() const { return error_; }

 private:
  bool Report() {
    // When a handler stopped the parser, expat knows just that it was aborted; the handler's
    // message says more and is kept.
    if (error_.empty()) {
      XML_Error code = XML_GetErrorCode(parser_);
      SetError(XML_ErrorString(code));
    }
    return false;
  }

  void SetError(const std::string &what) {
    // The first error wins, as later ones may be its consequences. Expat counts columns from 0,
    // the message from 1.
    if (!error_.empty()) return;
    error_ = "line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
             std::to_string(XML_GetCurrentColumnNumber(parser_) + 1) + ": " + what;
  }

  bool Fail(const std::string &what) {
    if (error_.empty()) {
      if (parser_ != nullptr) {
        SetError(what);
        // XML_FALSE makes the stop final. Expat may still deliver a few events after it, hence the
        // Failed() checks in Start(), Text() and End().
        XML_StopParser(parser_, XML_FALSE);
      } else {
        error_ = what;
      }
    }
    return false;
  }

  bool Failed() const { return !error_.empty(); }

  // PAYLOAD depends on the kind: an offset into the arena for strings, data and dates, an offset
  // into kids for containers, the value's bits for numbers. COUNT is in bytes for the first group
  // and in entries for the second.
  uint32_t AddNode(Kind kind, bool flag, uint32_t count, uint64_t payload) {
    doc_->nodes.push_back(Node{kind, flag, count, payload});
    return static_cast<uint32_t>(doc_->nodes.size() - 1);
  }

  // A string node for the text that Text() put in the arena since the element began.
  uint32_t ArenaTextNode() {
    return AddNode(Kind::String, false, static_cast<uint32_t>(doc_->arena.size() - textStart_), textStart_);
  }

  uint32_t AddTextNode(Kind kind, std::string_view text) {
    uint64_t offset = doc_->arena.size();
    doc_->arena.append(text);
    return AddNode(kind, false, static_cast<uint32_t>(text.size()), offset);
  }

  static void XMLCALL OnStart(void *self, const XML_Char *name, const XML_Char ** /*attributes*/) {
    static_cast<Reader *>(self)->Start(name);
  }
  static void XMLCALL OnEnd(void *self, const XML_Char * /*name*/) { static_cast<Reader *>(self)->End(); }
  static void XMLCALL OnText(void *self, const XML_Char *text, int length) {
    static_cast<Reader *>(self)->Text(std::string_view(text, static_cast<size_t>(length)));
  }
  // Expat calls this instead of failing when the document has a DOCTYPE naming an external DTD, as
  // property lists usually do: the entity might be declared there. Unhandled, the reference would
  // silently vanish from the text.
  static void XMLCALL OnSkippedEntity(void *self, const XML_Char *name, int /*isParameter*/) {
    static_cast<Reader *>(self)->Fail("undefined entity &" + Shorten(name) + ";");
  }
  // The entities predefined by XML, such as amp and lt, need no declaration and still work. With
  // no declared ones, text cannot expand beyond what the document itself spells out.
  static void XMLCALL OnEntityDecl(void *self, const XML_Char *name, int, const XML_Char *, int, const XML_Char *,
                                   const XML_Char *, const XML_Char *, const XML_Char *) {
    static_cast<Reader *>(self)->Fail("entity declarations are not allowed (" + Shorten(name) + ")");
  }

  // The parser is made for UTF-8 and ignores the encoding a document declares, so
  // a document that declares another would otherwise fail at its first byte that
  // is not ASCII, with a message that hides the cause.
  static void XMLCALL OnXmlDecl(void *self, const XML_Char * /*version*/, const XML_Char *encoding,
                                int /*standalone*/) {
    if (encoding != nullptr && strcasecmp(encoding, "UTF-8") != 0) {
      static_cast<Reader *>(self)->Fail("the document declares the encoding \"" + Shorten(encoding) +
                                        "\"; a snapshot must be UTF-8");
    }
  }

  void Start(const char *name) {
    if (Failed()) return;
    Element element = Element::Plist;
    bool known = ElementNamed(name, &element);
    // An empty stack means the root element, since expat itself refuses a second root.
    if (stack_.empty()) {
      if (!known || element != Element::Plist) {
        Fail("not a property list: the root element is <" + Shorten(name) + ">");
        return;
      }
      stack_.emplace_back(Element::Plist, pending_.size());
      return;
    }
    if (!known) {
      Fail("unknown element <" + Shorten(name) + ">");
      return;
    }
    Frame &parent = stack_.back();
    if (IsLeaf(parent.element)) {
      Fail("element <" + Shorten(name) + "> inside <" + NameOf(parent.element) + ">");
      return;
    }
    if (element == Element::Plist) {
      Fail("<plist> inside a property list");
      return;
    }
    if (parent.element == Element::Dict) {
      // In a dictionary keys and values must alternate, and haveKey tells which is due. While it
      // is set, the waiting key is the newest node on pending_.
      if (element == Element::Key && parent.haveKey) {
        Fail("the key \"" + Shorten(doc_->Text(pending_.back())) + "\" has no value");
        return;
      }
      if (element != Element::Key && !parent.haveKey) {
        Fail(std::string("a <") + name + "> value without a key in a dictionary");
        return;
      }
    } else if (element == Element::Key) {
      Fail(std::string("a <key> inside <") + NameOf(parent.element) + ">");
      return;
    } else if (parent.element == Element::Plist && parent.pendingStart != pending_.size()) {
      Fail("the property list holds more than one value");
      return;
    }
    // stack_ holds the plist element and the open containers, so its size is the level a new
    // container would get: with kMaxDepth containers open the size is kMaxDepth + 1, and one more
    // is refused.
    if (!IsLeaf(element)) {
      // The plist element itself is one level; containers are the rest.
      if (stack_.size() > kMaxDepth) {
        Fail("containers nested deeper than " + std::to_string(kMaxDepth) + " levels");
        return;
      }
    }
    text_.clear();
    // The text of strings and keys goes straight to the arena, where it stays.
    textInArena_ = element == Element::String || element == Element::Key;
    // One start is enough, because leaves cannot nest; and since nothing else writes to the arena
    // while a string or key is open, its text lies in one piece.
    textStart_ = doc_->arena.size();
    stack_.emplace_back(element, pending_.size());
  }

  // Expat may split one run of text over several calls, for instance at an entity, a line break or
  // the end of a buffer, so the parts are collected here and converted in End().
  void Text(std::string_view text) {
    if (Failed() || stack_.empty()) return;
    Element element = stack_.back().element;
    if (IsLeaf(element)) {
      if (element == Element::True || element == Element::False) {
        if (!Trim(text).empty()) Fail(std::string("text inside <") + NameOf(element) + "/>");
        return;
      }
      if (textInArena_) {
        doc_->arena.append(text);
      } else {
        text_.append(text);
      }
      return;
    }
    if (!Trim(text).empty()) Fail("text \"" + Shorten(Trim(text)) + "\" outside any value");
  }

  void End() {
    if (Failed()) return;
    // The frame leaves the stack first, so that stack_.back() is the parent, both for AddKey() and
    // at the end of this function.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    uint32_t node = kNone;
    switch (frame.element) {
      case Element::Plist:
        if (pending_.size() == frame.pendingStart) {
          Fail("the property list holds no value");
          return;
        }
        doc_->root = pending_.back();
        pending_.pop_back();
        haveRoot_ = true;
        return;
      case Element::Key:
        AddKey();
        return;
      case Element::Dict:
        if (frame.haveKey) {
          Fail("the key \"" + Shorten(doc_->Text(pending_.back())) + "\" has no value");
          return;
        }
        node = CloseContainer(Kind::Dict, frame, 2);
        break;
      case Element::Array:
        node = CloseContainer(Kind::Array, frame, 1);
        break;
      case Element::String:
        node = ArenaTextNode();
        break;
      case Element::Integer:
        node = IntegerNode();
        break;
      case Element::Real:
        node = RealNode();
        break;
      case Element::True:
      case Element::False:
        node = AddNode(Kind::Boolean, frame.element == Element::True, 0, 0);
        break;
      case Element::Data:
        node = DataNode();
        break;
      case Element::Date:
        node = DateNode();
        break;
    }
    if (node == kNone) return;
    pending_.push_back(node);
    Frame &parent = stack_.back();
    if (parent.element == Element::Dict) parent.haveKey = false;
  }

  // The dictionary's part of pending_ alternates key and value, for a nested container has shrunk
  // to a single node by now; so keys stand at every second place. The first eight keys are
  // compared one by one; the ninth builds the set from those eight, and later ones are only added
  // to it, which keeps large dictionaries from taking quadratic time.
  void AddKey() {
    Frame &dict = stack_.back();
    size_t keysSoFar = (pending_.size() - dict.pendingStart) / 2;
    std::string_view key = std::string_view(doc_->arena).substr(textStart_);
    if (keysSoFar >= kSmallDict) {
      if (!dict.keys) {
        dict.keys = std::make_unique<std::unordered_set<std::string>>();
        for (size_t i = dict.pendingStart; i < pending_.size(); i += 2) dict.keys->emplace(doc_->Text(pending_[i]));
      }
      if (!dict.keys->emplace(key).second) {
        Fail("duplicate key \"" + Shorten(key) + "\"");
        return;
      }
    } else {
      for (size_t i = dict.pendingStart; i < pending_.size(); i += 2) {
        if (doc_->Text(pending_[i]) == key) {
          Fail("duplicate key \"" + Shorten(key) + "\"");
          return;
        }
      }
    }
    pending_.push_back(ArenaTextNode());
    dict.haveKey = true;
  }

  // Moves the container's children, the tail of pending_, to the end of kids, where they lie side
  // by side. A dictionary with 3 pairs has 6 children and, as perEntry is 2, a count of 3; an
  // empty container gets a count of 0.
  uint32_t CloseContainer(Kind kind, const Frame &frame, size_t perEntry) {
    size_t children = pending_.size() - frame.pendingStart;
    uint64_t offset = doc_->kids.size();
    doc_->kids.insert(doc_->kids.end(), pending_.begin() + static_cast<std::ptrdiff_t>(frame.pendingStart),
                      pending_.end());
    pending_.resize(frame.pendingStart);
    return AddNode(kind, false, static_cast<uint32_t>(children / perEntry), offset);
  }

  // Takes decimal digits with an optional minus: no plus sign, no hexadecimal. The range runs from
  // INT64_MIN to UINT64_MAX.
  uint32_t IntegerNode() {
    std::string_view s = Trim(text_);
    bool negative = !s.empty() && s.front() == '-';
    if (negative) s.remove_prefix(1);
    if (s.empty()) {
      Fail("integer \"" + Shorten(text_) + "\" is not a decimal integer");
      return kNone;
    }
    uint64_t magnitude = 0;
    for (char c : s) {
      if (c < '0' || c > '9') {
        Fail("integer \"" + Shorten(Trim(text_)) + "\" is not a decimal integer");
        return kNone;
      }
      unsigned digit = static_cast<unsigned>(c - '0');
      // Tests before multiplying, so nothing wraps. For a last digit of 5 the limit is
      // 1844674407370955161, which lets 18446744073709551615 through; for 6 it is one less, and
      // 18446744073709551616 is refused.
      if (magnitude > (UINT64_MAX - digit) / 10) {
        Fail("integer \"" + Shorten(Trim(text_)) + "\" is out of range");
        return kNone;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (negative) {
      if (magnitude > uint64_t{1} << 63) {
        Fail("integer \"" + Shorten(Trim(text_)) + "\" is out of range");
        return kNone;
      }
      // Two's complement in unsigned arithmetic, where even a magnitude of 2^63 can be negated: a
      // magnitude of 1 becomes all ones, which is -1.
      return AddNode(Kind::Integer, false, 0, ~magnitude + 1);
    }
    // The flag says that the value fits only uint64_t; users of the node must test it before
    // taking the payload as signed.
    return AddNode(Kind::Integer, magnitude > static_cast<uint64_t>(INT64_MAX), 0, magnitude);
  }

  uint32_t RealNode() {
    std::string s(Trim(text_));
    char *end = nullptr;
    double value = s.empty() ? 0 : strtod(s.c_str(), &end);
    // strtod() stops at the first character it cannot use, so 1.5x leaves end short of the
    // terminator and is refused. For empty text end is still null, which the first test covers.
    if (s.empty() || end != s.c_str() + s.size()) {
      Fail("real \"" + Shorten(s) + "\" is not a number");
      return kNone;
    }
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return AddNode(Kind::Real, false, 0, bits);
  }

  // Decodes base64 by shifting in 6 bits per character and taking a byte out whenever 8 have
  // gathered. TWFu gives the three bytes of "Man"; TWE= gives the two of "Ma" and drops the 2 bits
  // left over.
  uint32_t DataNode() {
    std::string bytes;
    uint32_t bitsBuffer = 0;
    int bitCount = 0;
    size_t significant = 0;
    size_t padding = 0;
    for (char c : text_) {
      if (IsXmlSpace(c)) continue;
      significant++;
      int sextet;
      if (c >= 'A' && c <= 'Z')
        sextet = c - 'A';
      else if (c >= 'a' && c <= 'z')
        sextet = c - 'a' + 26;
      else if (c >= '0' && c <= '9')
        sextet = c - '0' + 52;
      else if (c == '+')
        sextet = 62;
      else if (c == '/')
        sextet = 63;
      else if (c == '=') {
        padding++;
        continue;
      } else {
        Fail("<data> holds a character that is not base64");
        return kNone;
      }
      if (padding > 0) {
        Fail("<data> has base64 text after its padding");
        return kNone;
      }
      // Old bits may fall off the top: no more than 6 undelivered bits and these 6 are needed.
      bitsBuffer = (bitsBuffer << 6) | static_cast<uint32_t>(sextet);
      bitCount += 6;
      if (bitCount >= 8) {
        bitCount -= 8;
        bytes += static_cast<char>((bitsBuffer >> bitCount) & 0xff);
      }
    }
    // Characters and padding together must form groups of four, and a group can lack no more than
    // two characters: AA== is complete, AA alone and A=== are not.
    if (significant % 4 != 0 || padding > 2) {
      Fail("<data> is not complete base64");
      return kNone;
    }
    return AddTextNode(Kind::Data, bytes);
  }

  uint32_t DateNode() {
    std::string_view s = Trim(text_);
    static const char kPattern[] = "dddd-dd-ddTdd:dd:ddZ";
    // sizeof counts the NUL, so 20 characters are expected. In the pattern, d stands for a digit
    // and any other character for itself.
    bool good = s.size() == sizeof kPattern - 1;
    for (size_t i = 0; good && i < s.size(); i++) {
      good = kPattern[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == kPattern[i];
    }
    if (!good) {
      Fail("date \"" + Shorten(s) + "\" is not of the form YYYY-MM-DDTHH:MM:SSZ");
      return kNone;
    }
    auto number = [&s](size_t at, size_t digits) {
      int value = 0;
      for (size_t i = at; i < at + digits; i++) value = value * 10 + (s[i] - '0');
      return value;
    };
    int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes kDays. Century years are leap only when divisible by
    // 400, so February has 29 days in 2000 but 28 in 1900. A leap second, written as 60, is
    // refused.
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) ||
        number(11, 2) > 23 || number(14, 2) > 59 || number(17, 2) > 59) {
      Fail("date \"" + Shorten(s) + "\" is not a day and time of the calendar");
      return kNone;
    }
    return AddTextNode(Kind::Date, s);
  }

  Document *doc_;
  XML_Parser parser_;
  std::vector<Frame> stack_;
  std::vector<uint32_t> pending_;  // children of the open containers, innermost last
  std::string text_;               // the text of a leaf that is not a string or a key
  bool textInArena_ = false;
  uint64_t textStart_ = 0;  // where a string's or key's text begins in the arena
  std::string error_;
  bool haveRoot_ = false;
};

}  // namespace

double Document::Real(uint32_t node) const {
  double value;
  uint64_t bits = nodes[node].payload;
  memcpy(&value, &bits, sizeof value);
  return value;
}

uint32_t Document::Find(uint32_t dict, std::string_view key) const {
  uint32_t count = nodes[dict].count;
  for (uint32_t i = 0; i < count; i++) {
    if (Text(Key(dict, i)) == key) return Value(dict, i);
  }
  return kNone;
}

// Text is copied into the arena, so DATA need not outlive the call. On failure the document may be
// left partly filled.
bool ReadMemory(const char *data, size_t size, Document *doc, std::string *error) {
  if (size > kMaxBytes) {
    *error = "larger than the limit of " + std::to_string(kMaxBytes) + " bytes";
    return false;
  }
  Reader reader(doc);
  reader.Reserve(size);
  size_t offset = 0;
  // The body runs at least once, so that empty input reaches expat and is refused there rather
  // than accepted without a root.
  do {
    size_t chunk = size - offset < kChunk ? size - offset : kChunk;
    if (!reader.Feed(data + offset, chunk, offset + chunk == size)) {
      *error = reader.Error();
      return false;
    }
    offset += chunk;
  } while (offset < size);
  return true;
}

bool ReadFile(const char *path, Document *doc, std::string *error) {
  FILE *file = fopen(path, "rb");
  if (file == nullptr) {
    *error = strerror(errno);
    return false;
  }
  struct stat info {};
  bool ok = true;
  // fopen() can open a directory for reading, and only the read would fail, so directories get a
  // message of their own here. The size is tested before reading and again in FeedFile(), because
  // a pipe, for one, has no useful size to report.
  if (fstat(fileno(file), &info) != 0) {
    *error = strerror(errno);
    ok = false;
  } else if (S_ISDIR(info.st_mode)) {
    *error = "is a directory";
    ok = false;
  } else if (static_cast<uint64_t>(info.st_size) > kMaxBytes) {
    *error = "larger than the limit of " + std::to_string(kMaxBytes) + " bytes";
    ok = false;
  }
  if (ok) {
    Reader reader(doc);
    if (S_ISREG(info.st_mode)) reader.Reserve(static_cast<uint64_t>(info.st_size));
    std::string systemError;
    ok = reader.FeedFile(file, kMaxBytes, &systemError);
    if (!ok) *error = systemError.empty() ? reader.Error() : systemError;
  }
  fclose(file);
  return ok;
}

}  // namespace sim::plist
