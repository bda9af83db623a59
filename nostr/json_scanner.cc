/*
 * Checks JSON text in one pass, then cuts it into views or builds values from it. Validator is a
 * small state machine over an offset and a stack of open brackets; validate runs it over a whole
 * text, validPrefixLength over the value at its start. The other functions check very little:
 * typeOf looks at one character and valueEnd counts brackets, so their answers mean something only
 * for text that passed validation first. readGenericValue joins these walks with the generic
 * unescaping rule to build a value tree.
 */
#include "nostr/json_scanner.h"

#include <fmt/format.h>
#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "nostr/text.h"
#include "nostr/utf8.h"

namespace nostr::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The four hex digits at `pos`, or -1.
int hex4(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const int digit = hexValue(text[i]);
    if (digit < 0) return -1;
    value = value << 4 | digit;
  }
  return value;
}

bool isSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Each half carries ten bits above its base. For 0xD83D and 0xDE00 the parts are 0x3D << 10 =
// 0xF400 and 0x200, and with 0x10000 the result is 0x1F600. The arguments must already be a
// matching high and low half, or the unsigned subtraction wraps.
char32_t combineSurrogates(int high, int low) {
  return 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) +
         (static_cast<char32_t>(low) - 0xDC00);
}

// The escape \<c> other than \u; false when there is none.
bool appendSimpleEscape(std::string& out, char c) {
  switch (c) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    default:
      return false;
  }
}

// The hex value of a \u escape at `pos`, or -1.
int unicodeEscapeAt(std::string_view text, std::size_t pos) {
  if (pos + 1 >= text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  return hex4(text, pos + 2);
}

// Validates one JSON text without recursion, keeping the open containers on a stack.
class Validator {
 public:
  // `wholeText`: white space alone may follow the value; else reading ends right after it.
  Validator(std::string_view text, std::size_t maxDepth, bool wholeText)
      : text_(text), maxDepth_(maxDepth), wholeText_(wholeText) {}

  // Where reading stopped: after a successful Run of a prefix, the end of its value.
  std::size_t end() const { return pos_; }

  // Each step consumes input at pos_ and names the step that must come next, so nesting costs an
  // entry in stack_ and no call depth. The first failing step ends the run, with pos_ left at the
  // place its message reports. For [1] the steps are Value at the bracket, Value at the digit,
  // then AfterValue, which closes the array and finishes.
  Status Run() {
    Next next = Next::kValue;
    while (next != Next::kDone) {
      Status st = next == Next::kValue ? Value(next)
                  : next == Next::kKey ? Key(next)
                                       : AfterValue(next);
      if (!st) return st;
    }
    return {};
  }

 private:
  enum class Next { kValue, kKey, kAfterValue, kDone };

  std::unexpected<Error> Unexpected() const {
    if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
    return Fail(
        fmt::format("invalid character {} at offset {}", quoteText(text_.substr(pos_, 1)), pos_));
  }

  // One value at pos_. A container is only opened here; its contents come in later steps.
  Status Value(Next& next) {
    // The value about to be read sits one level below the containers still open. With maxDepth_ 1
    // a scalar or an empty array passes, while [1] fails at its element, since one bracket is on
    // the stack and 1 + 1 > 1.
    if (stack_.size() + 1 > maxDepth_) {
      return Fail(fmt::format("nesting deeper than {} levels at offset {}", maxDepth_, pos_));
    }
    pos_ = skipSpace(text_, pos_);
    if (pos_ >= text_.size()) return Unexpected();
    next = Next::kAfterValue;
    switch (text_[pos_]) {
      case '{':
      case '[': {
        const char open = text_[pos_];
        const char close = open == '{' ? '}' : ']';
        pos_ = skipSpace(text_, pos_ + 1);
        // An empty container is closed on the spot and is not pushed. Only here may a closing
        // bracket directly follow the opening one; where a later step expects a value or a key, a
        // bracket is an error, which is how [1,] and {"a":1,} are rejected.
        if (pos_ < text_.size() && text_[pos_] == close) {
          ++pos_;
          return {};
        }
        stack_.push_back(open);
        next = open == '{' ? Next::kKey : Next::kValue;
        return {};
      }
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  // What follows a complete value: a separator, the end of containers, or the end of the text.
  Status AfterValue(Next& next) {
    // Loops so that a run of closing brackets, as in [[1]], is consumed in one step.
    for (;;) {
      // In prefix mode reading stops before any white space is skipped, so end() is the exact end
      // of the value.
      if (stack_.empty() && !wholeText_) {
        next = Next::kDone;
        return {};
      }
      pos_ = skipSpace(text_, pos_);
      if (stack_.empty()) {
        if (pos_ != text_.size()) return Unexpected();
        next = Next::kDone;
        return {};
      }
      if (pos_ >= text_.size()) return Unexpected();
      const char open = stack_.back();
      const char c = text_[pos_];
      if (c == ',') {
        ++pos_;
        next = open == '{' ? Next::kKey : Next::kValue;
        return {};
      }
      if (c != (open == '{' ? '}' : ']')) return Unexpected();
      ++pos_;
      stack_.pop_back();
    }
  }

  // A member name and its colon; the value follows.
  Status Key(Next& next) {
    pos_ = skipSpace(text_, pos_);
    if (pos_ >= text_.size() || text_[pos_] != '"') return Unexpected();
    if (auto st = String(); !st) return st;
    pos_ = skipSpace(text_, pos_);
    if (pos_ >= text_.size() || text_[pos_] != ':') return Unexpected();
    ++pos_;
    next = Next::kValue;
    return {};
  }

  Status String() {
    ++pos_;  // opening quote
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      // Raw control characters are not allowed inside a JSON string. Bytes from 0x80 up pass
      // unchecked, so a successful validation says nothing about UTF-8.
      if (c < 0x20) return Unexpected();
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) {
          pos_ = text_.size();
          return Unexpected();
        }
        const char e = text_[pos_ + 1];
        if (e == 'u') {
          if (hex4(text_, pos_ + 2) < 0) {
            pos_ += 2;
            while (pos_ < text_.size() && hexValue(text_[pos_]) >= 0) ++pos_;
            return Unexpected();
          }
          pos_ += 6;
          continue;
        }
        std::string ignored;
        if (!appendSimpleEscape(ignored, e)) {
          ++pos_;
          return Unexpected();
        }
        pos_ += 2;
        continue;
      }
      ++pos_;
    }
    return Unexpected();
  }

  Status Literal(std::string_view word) {
    for (char expected : word) {
      if (pos_ >= text_.size() || text_[pos_] != expected) return Unexpected();
      ++pos_;
    }
    return {};
  }

  // Leading zeros need no check of their own: for 01 the number ends after the 0, and AfterValue
  // then meets the 1 where a separator or the end should be. In prefix mode the same text counts
  // as a value of length 1.
  Status Number() {
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (pos_ >= text_.size() || !isDigit(text_[pos_])) return Unexpected();
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return Unexpected();
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!Digits()) return Unexpected();
    }
    return {};
  }

  bool Digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    return pos_ > start;
  }

  std::string_view text_;
  std::size_t maxDepth_;
  bool wholeText_;
  std::size_t pos_ = 0;
  std::vector<char> stack_;
};

std::size_t stringEnd(std::string_view text, std::size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return text.size();
}

// \u escapes of the generic rule, starting at the backslash; returns the offset after them.
std::size_t appendGenericUnicodeEscape(std::string& out, std::string_view body, std::size_t i) {
  const int unit = hex4(body, i + 2);
  i += 6;
  if (!isSurrogate(unit)) {
    appendUtf8(out, static_cast<char32_t>(unit));
    return i;
  }
  const int next = unicodeEscapeAt(body, i);
  if (isHighSurrogate(unit) && isLowSurrogate(next)) {
    appendUtf8(out, combineSurrogates(unit, next));
    return i + 6;
  }
  appendUtf8(out, 0xFFFD);
  return i;
}

// \u escapes of the event rule, starting at the backslash; returns the offset after them.
std::size_t appendEventUnicodeEscape(std::string& out, std::string_view body, std::size_t i) {
  const int unit = hex4(body, i + 2);
  if (!isSurrogate(unit)) {
    appendUtf8(out, static_cast<char32_t>(unit));
    return i + 6;
  }
  const int next = unicodeEscapeAt(body, i + 6);
  if (next < 0) {
    out.append(body.substr(i, 6));
    return i + 6;
  }
  const bool paired = isHighSurrogate(unit) && isLowSurrogate(next);
  appendUtf8(out, paired ? combineSurrogates(unit, next) : 0xFFFD);
  return i + 12;
}

template <bool kGeneric>
std::string unescape(std::string_view raw) {
  const std::string_view body = raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : "";
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (c == '\\' && i + 1 < body.size()) {
      if (body[i + 1] == 'u' && hex4(body, i + 2) >= 0) {
        i = kGeneric ? appendGenericUnicodeEscape(out, body, i)
                     : appendEventUnicodeEscape(out, body, i);
        continue;
      }
      if (appendSimpleEscape(out, body[i + 1])) {
        i += 2;
        continue;
      }
    }
    // Multi-byte characters are decoded only under the generic rule; under the event rule each
    // byte falls through to the plain copy below, valid or not.
    if (kGeneric && static_cast<unsigned char>(c) >= 0x80) {
      const Utf8Char ch = decodeUtf8(body.substr(i));
      if (ch.valid) {
        out.append(body.substr(i, ch.size));
      } else {
        appendUtf8(out, 0xFFFD);
      }
      i += ch.size;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Only overflow is an error: 1e400 becomes infinity and fails, while 1e-400 underflows to zero and
// is accepted.
Result<double> readDouble(std::string_view raw) {
  // strtod with the "C" locale, so the decimal point never depends on the process locale.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod_l needs a terminating zero, which a view into a larger text lacks.
  const std::string text(raw);
  const double value = strtod_l(text.c_str(), nullptr, cLocale);
  if (std::isinf(value)) {
    return Fail(fmt::format("number {} is beyond the double-precision range", text));
  }
  return value;
}

}  // namespace

std::string_view typeName(Type type) {
  switch (type) {
    case Type::kNull:
      return "null";
    case Type::kTrue:
      return "true";
    case Type::kFalse:
      return "false";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "null";
}

Type typeOf(std::string_view raw) {
  raw = trimSpace(raw);
  if (raw.empty()) return Type::kNull;
  switch (raw[0]) {
    case 'n':
      return Type::kNull;
    case 't':
      return Type::kTrue;
    case 'f':
      return Type::kFalse;
    case '"':
      return Type::kString;
    case '[':
      return Type::kArray;
    case '{':
      return Type::kObject;
    default:
      return Type::kNumber;
  }
}

Status validate(std::string_view text, std::size_t maxDepth) {
  return Validator(text, maxDepth, true).Run();
}

std::optional<std::size_t> validPrefixLength(std::string_view text, std::size_t maxDepth) {
  // The validator would skip leading white space and count it in end(), so such text is refused
  // here.
  if (text.empty() || isSpace(text[0])) return std::nullopt;
  Validator validator(text, maxDepth, false);
  if (!validator.Run()) return std::nullopt;
  return validator.end();
}

std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  return pos;
}

std::string_view trimSpace(std::string_view text) {
  const std::size_t start = skipSpace(text, 0);
  std::size_t end = text.size();
  while (end > start && isSpace(text[end - 1])) --end;
  return text.substr(start, end - start);
}

// Finds the end without checking the grammar. Strings are jumped over whole, so the bracket inside
// the string of ["]",1] does not count, and both kinds of bracket share one counter, since
// validated text closes them in matching order. Text that breaks off early gives its own size.
std::size_t valueEnd(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return pos;
  const char first = text[pos];
  if (first == '"') return stringEnd(text, pos);
  if (first == '[' || first == '{') {
    std::size_t depth = 0;
    while (pos < text.size()) {
      const char c = text[pos];
      if (c == '"') {
        pos = stringEnd(text, pos);
        continue;
      }
      ++pos;
      if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        return pos;
      }
    }
    return pos;
  }
  while (pos < text.size() && !isSpace(text[pos]) && text[pos] != ',' && text[pos] != ']' &&
         text[pos] != '}') {
    ++pos;
  }
  return pos;
}

std::string unescapeEventString(std::string_view raw) { return unescape<false>(raw); }

std::string unescapeGenericString(std::string_view raw) { return unescape<true>(raw); }

// Calls itself once per nesting level, so the stack it uses follows the depth that validate
// allowed for the text.
Result<JsonValue> readGenericValue(std::string_view raw) {
  raw = trimSpace(raw);
  JsonValue result;
  // The walks cannot be stopped from their callback, so the first failure is kept here, later
  // elements are passed over, and the partly filled result is discarded at the end.
  std::optional<Error> failure;
  switch (typeOf(raw)) {
    case Type::kNull:
      break;
    case Type::kTrue:
      result.value = true;
      break;
    case Type::kFalse:
      result.value = false;
      break;
    case Type::kString:
      result.value = unescapeGenericString(raw);
      break;
    case Type::kNumber: {
      auto number = readDouble(raw);
      if (number) {
        result.value = *number;
      } else {
        failure = number.error();
      }
      break;
    }
    case Type::kArray: {
      JsonArray& array = result.value.emplace<JsonArray>();
      forEachElement(raw, [&](std::string_view element) {
        if (failure) return;
        auto value = readGenericValue(element);
        if (!value) {
          failure = value.error();
        } else {
          array.push_back(std::move(*value));
        }
      });
      break;
    }
    case Type::kObject: {
      JsonObject& object = result.value.emplace<JsonObject>();
      forEachMember(raw, [&](std::string_view name, std::string_view member) {
        if (failure) return;
        auto value = readGenericValue(member);
        if (!value) {
          failure = value.error();
        } else {
          // A repeated name keeps its last value.
          object.insert_or_assign(unescapeGenericString(name), std::move(*value));
        }
      });
      break;
    }
  }
  if (failure) return std::unexpected(*failure);
  return result;
}

}  // namespace nostr::json
