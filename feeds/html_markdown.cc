#include "feeds/html_markdown.h"

#include <gumbo.h>

#include <algorithm>
#include <charconv>
#include <csetjmp>
#include <memory>
#include <span>
#include <vector>

#include "feeds/plain_text.h"
#include "nostr/utf8.h"

namespace feeds {
namespace {

// Elements nested deeper than this give only their text; lists and quotes nested deeper than
// kMaxContainers are written flat. Both keep the walk's stack and the copies of nested blocks
// small on any input.
constexpr int kMaxDepth = 200;
constexpr int kMaxContainers = 16;
constexpr std::size_t kMaxTableColumns = 32;
constexpr int kMaxListStart = 99'999'999;  // a list number has at most nine digits
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr std::size_t kParseBytesPerByte = 48;
constexpr int kMaxParsedDepth = 1000;
constexpr std::size_t kMarkdownBytesPerHtmlByte = 2;
constexpr std::size_t kMarkdownSlackBytes = 1024;
constexpr std::size_t kParseBaseBytes = 1024 * 1024;

// Gumbo frees its tree recursively, which a deep enough document overflows, and some
// documents make it build a tree quadratic in their size (formatting elements reopened in every
// paragraph). Its allocations go to an arena instead, freed at once and never walked, within a
// budget: past it, the parse is abandoned (a jump out of gumbo's C frames, which hold nothing
// but the arena's memory) and the text is written without its markup.
class Arena {
 public:
  explicit Arena(std::size_t budget) : budget_(budget) {}
  static void* Allocate(void* self, std::size_t size) {
    return static_cast<Arena*>(self)->allocate(size);
  }
  static void Free(void*, void*) {}

  std::jmp_buf overBudget;

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  void* allocate(std::size_t size) {
    size = (size + 15) & ~std::size_t{15};
    if (size > budget_ - std::min(budget_, allocated_)) std::longjmp(overBudget, 1);
    allocated_ += size;
    if (size > kChunk / 4) {
      return blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(size)).get();
    }
    if (chunk_ == nullptr || used_ + size > kChunk) {
      chunk_ = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(kChunk)).get();
      used_ = 0;
    }
    void* at = chunk_ + used_;
    used_ += size;
    return at;
  }

  const std::size_t budget_;
  std::size_t allocated_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* chunk_ = nullptr;
  std::size_t used_ = 0;
};

bool isAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Elements that never hold others open: void elements, and those a sibling closes.
bool leavesNothingOpen(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "area", "base", "br",    "col",    "embed", "hr",     "img",  "input",
      "link", "meta", "param", "source", "track", "wbr",    "p",    "li",
      "dt",   "dd",   "tr",    "td",     "th",    "option", "image"};
  return std::ranges::any_of(kNames, [name](std::string_view known) {
    return std::ranges::equal(
        name, known, [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
  });
}

// Whether the elements of `html` nest deeper than kMaxParsedDepth, counted as start tags less
// end tags. Gumbo checks the open elements at each tag, so its time grows with their depth
// times their number; a document this deep is written as text without it.
bool nestsTooDeep(std::string_view html) {
  int depth = 0;
  for (std::size_t i = 0; i + 1 < html.size(); ++i) {
    if (html[i] != '<') continue;
    const bool end = html[i + 1] == '/';
    const std::size_t nameAt = i + 1 + (end ? 1 : 0);
    std::size_t nameEnd = nameAt;
    while (nameEnd < html.size() && isAlphanumeric(html[nameEnd])) ++nameEnd;
    if (nameEnd == nameAt) continue;
    const std::size_t close = html.find('>', nameEnd);
    if (close == std::string_view::npos) break;
    i = close;
    if (leavesNothingOpen(html.substr(nameAt, nameEnd - nameAt)) || html[close - 1] == '/') {
      continue;
    }
    depth = end ? std::max(0, depth - 1) : depth + 1;
    if (depth > kMaxParsedDepth) return true;
  }
  return false;
}

// Gumbo's tree of `html`, or null when its arena ran out. Nothing here but the arena may own
// memory: a jump out of the parse comes back to the setjmp below.
GumboOutput* parseWithin(Arena& arena, std::string_view html) {
  GumboOptions parse = kGumboDefaultOptions;
  parse.max_errors = 0;
  parse.allocator = &Arena::Allocate;
  parse.deallocator = &Arena::Free;
  parse.userdata = &arena;
  if (setjmp(arena.overBudget) != 0) return nullptr;
  return gumbo_parse_with_options(&parse, html.data(), html.size());
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters that are markup anywhere in a line.
bool isMarkupCharacter(char c) {
  switch (c) {
    case '\\':
    case '`':
    case '*':
    case '_':
    case '[':
    case ']':
    case '<':
    case '>':
    case '#':
    case '|':
    case '~':
    case '&':
      return true;
    default:
      return false;
  }
}

bool endsWithWord(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  const std::string_view tail = text.substr(text.size() - word.size());
  const bool same = std::ranges::equal(
      tail, word, [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
  const bool wordStart =
      text.size() == word.size() || !isAlphanumeric(text[text.size() - word.size() - 1]);
  return same && wordStart;
}

// Whether `c` after `out` would let a renderer with GitHub's autolinks make a link of text: the
// ":" of a URL's scheme, the "." after "www", any "@" (of an address).
bool startsAutolink(std::string_view out, char c) {
  if (c == '@') return true;
  if (c == '.') return endsWithWord(out, "www");
  if (c != ':') return false;
  for (std::string_view scheme : {"http", "https", "ftp", "mailto", "xmpp"}) {
    if (endsWithWord(out, scheme)) return true;
  }
  return false;
}

// Escapes text character by character, knowing what only a line's start makes markup.
class TextEscaper {
 public:
  void Put(std::string& out, char c) {
    if (lineStart_ && (c == '-' || c == '+' || c == '=')) out.push_back('\\');
    if (digitsOnly_ && (c == '.' || c == ')')) out.push_back('\\');
    if (isMarkupCharacter(c) || startsAutolink(out, c)) out.push_back('\\');
    digitsOnly_ = (lineStart_ || digitsOnly_) && isDigit(c);
    lineStart_ = false;
    out.push_back(c);
  }
  void LineStart() {
    lineStart_ = true;
    digitsOnly_ = false;
  }
  void MidLine() {
    lineStart_ = false;
    digitsOnly_ = false;
  }

 private:
  bool lineStart_ = true;
  bool digitsOnly_ = false;
};

// Inline content being written: text folded and escaped, markup as given, a space between
// words kept once and never at the ends.
class Inline {
 public:
  // `singleLine`: line breaks become spaces (headings, table cells, link texts stay one line).
  // `inTable`: a "|" in code is escaped too, since a table's cells are split before its code.
  Inline(bool singleLine, bool inTable) : singleLine_(singleLine), inTable_(inTable) {}

  void Text(std::string_view text) {
    for (char c : text) {
      if (isSpace(c)) {
        Space();
        continue;
      }
      flushSpace();
      escaper_.Put(out_, c);
    }
  }
  void Markup(std::string_view markup) {
    flushSpace();
    out_ += markup;
    escaper_.MidLine();
  }
  void Space() {
    if (out_.empty()) leadingSpace_ = true;
    pendingSpace_ = !out_.empty() && !afterBreak_;
  }
  void Break() {
    if (singleLine_) return Space();
    if (out_.empty() || afterBreak_) return;
    pendingSpace_ = false;
    out_ += "\\\n";
    afterBreak_ = true;
    escaper_.LineStart();
  }
  // Another inline's content, already escaped, with its outer spaces kept as spaces.
  void Append(const Inline& inner) {
    if (inner.LeadingSpace()) Space();
    if (inner.out_.empty()) return;
    flushSpace();
    out_ += inner.out_;
    afterBreak_ = inner.afterBreak_;
    escaper_.MidLine();
    if (inner.pendingSpace_) Space();
  }
  // The content, without a trailing line break.
  std::string Take() {
    if (afterBreak_) out_.resize(out_.size() - 2);
    afterBreak_ = false;
    return std::move(out_);
  }

  // A nested inline (emphasis, a link's text) of the same kind.
  Inline Nested() const { return Inline(singleLine_, inTable_); }
  bool empty() const { return out_.empty(); }
  bool inTable() const { return inTable_; }
  // Whether white space came before its content, or after it: the outer inline keeps it.
  bool LeadingSpace() const { return leadingSpace_; }
  bool TrailingSpace() const { return pendingSpace_; }

 private:
  void flushSpace() {
    if (pendingSpace_) out_.push_back(' ');
    pendingSpace_ = false;
    afterBreak_ = false;
  }

  bool singleLine_;
  bool inTable_;
  std::string out_;
  bool pendingSpace_ = false;
  bool leadingSpace_ = false;
  bool afterBreak_ = false;
  TextEscaper escaper_;
};

enum class Kind {
  kInline,     // its children join the text around it
  kSkipped,    // nothing of it is written
  kContainer,  // a block whose children are blocks and text
  kHeading,
  kQuote,
  kList,
  kListItem,
  kPre,
  kTable,
  kRule,
  kBreak,
  kImage,
  kLink,
  kEmphasis,
  kStrong,
  kStrike,
  kCode,
};

Kind kindOf(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_BUTTON:
    case GUMBO_TAG_AUDIO:
    case GUMBO_TAG_VIDEO:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_MAP:
      return Kind::kSkipped;
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_HTML:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_FORM:
      return Kind::kContainer;
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
      return Kind::kHeading;
    case GUMBO_TAG_BLOCKQUOTE:
      return Kind::kQuote;
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_DIR:
      return Kind::kList;
    case GUMBO_TAG_LI:
      return Kind::kListItem;
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_LISTING:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_PLAINTEXT:
      return Kind::kPre;
    case GUMBO_TAG_TABLE:
      return Kind::kTable;
    case GUMBO_TAG_HR:
      return Kind::kRule;
    case GUMBO_TAG_BR:
      return Kind::kBreak;
    case GUMBO_TAG_IMG:
      return Kind::kImage;
    case GUMBO_TAG_A:
      return Kind::kLink;
    case GUMBO_TAG_EM:
    case GUMBO_TAG_I:
    case GUMBO_TAG_CITE:
    case GUMBO_TAG_DFN:
    case GUMBO_TAG_VAR:
      return Kind::kEmphasis;
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_B:
      return Kind::kStrong;
    case GUMBO_TAG_DEL:
    case GUMBO_TAG_S:
    case GUMBO_TAG_STRIKE:
      return Kind::kStrike;
    case GUMBO_TAG_CODE:
    case GUMBO_TAG_KBD:
    case GUMBO_TAG_SAMP:
    case GUMBO_TAG_TT:
      return Kind::kCode;
    default:
      return Kind::kInline;
  }
}

bool isBlock(Kind kind) {
  switch (kind) {
    case Kind::kContainer:
    case Kind::kHeading:
    case Kind::kQuote:
    case Kind::kList:
    case Kind::kListItem:
    case Kind::kPre:
    case Kind::kTable:
    case Kind::kRule:
      return true;
    default:
      return false;
  }
}

const GumboElement* elementOf(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE ? &node->v.element
                                                                               : nullptr;
}

std::string_view attribute(const GumboElement& element, const char* name) {
  const GumboAttribute* found = gumbo_get_attribute(&element.attributes, name);
  return found != nullptr ? std::string_view(found->value) : std::string_view();
}

std::span<GumboNode* const> childrenOf(const GumboElement& element) {
  return {reinterpret_cast<GumboNode* const*>(element.children.data), element.children.length};
}

// Every text of a subtree in document order, without recursion; `pre` keeps line breaks.
template <typename Visit>
void eachText(const GumboNode* root, Visit visit) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (const GumboElement* element = elementOf(node)) {
      const Kind kind = kindOf(element->tag);
      if (kind == Kind::kSkipped) continue;
      if (kind == Kind::kBreak) visit(std::string_view("\n"));
      if (kind == Kind::kImage) visit(attribute(*element, "alt"));
      const auto children = childrenOf(*element);
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
      if (isBlock(kind)) visit(std::string_view("\n"));
    } else if (node->type != GUMBO_NODE_COMMENT && node->type != GUMBO_NODE_DOCUMENT) {
      visit(std::string_view(node->v.text.text));
    }
  }
}

std::size_t longestRun(std::string_view text, char c) {
  std::size_t longest = 0, run = 0;
  for (char d : text) {
    run = d == c ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Each line of `text` after `first` (the first line) or `rest`; empty lines stay empty.
std::string prefixLines(std::string_view text, std::string_view first, std::string_view rest,
                        std::string_view emptyLine) {
  std::string out;
  bool firstLine = true;
  while (true) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.empty()) {
      out += firstLine ? first.substr(0, first.find_last_not_of(' ') + 1) : emptyLine;
    } else {
      out.append(firstLine ? first : rest).append(line);
    }
    firstLine = false;
    if (end == std::string_view::npos) return out;
    out.push_back('\n');
    text.remove_prefix(end + 1);
  }
}

bool hasScheme(std::string_view url, std::string_view& scheme) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (url.find_first_of("/?#") < colon) return false;
  scheme = url.substr(0, colon);
  return true;
}

bool sameLetters(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](char x, char y) { return (x >= 'A' && x <= 'Z' ? x + 32 : x) == y; });
}

class Converter {
 public:
  explicit Converter(const MarkdownOptions& options) : options_(options) {}

  std::string Blocks(const GumboNode* parent, int depth, int containers) {
    std::vector<std::string> blocks;
    Inline paragraph(false, false);
    const auto flush = [&] {
      if (std::string text = paragraph.Take(); !text.empty()) blocks.push_back(std::move(text));
      paragraph = Inline(false, false);
    };
    const GumboElement* element = elementOf(parent);
    if (element == nullptr) return {};
    for (const GumboNode* child : childrenOf(*element)) {
      const GumboElement* childElement = elementOf(child);
      if (childElement == nullptr || !isBlock(kindOf(childElement->tag))) {
        InlineNode(child, paragraph, depth + 1);
        continue;
      }
      flush();
      if (std::string block = Block(child, depth + 1, containers); !block.empty()) {
        blocks.push_back(std::move(block));
      }
    }
    flush();
    std::string out;
    for (const std::string& block : blocks) {
      if (!out.empty()) out += "\n\n";
      out += block;
    }
    return out;
  }

 private:
  std::string Block(const GumboNode* node, int depth, int containers) {
    const GumboElement& element = *elementOf(node);
    if (depth > kMaxDepth) return flatText(node);
    switch (kindOf(element.tag)) {
      case Kind::kHeading:
        return heading(element, depth);
      case Kind::kQuote:
        if (containers >= kMaxContainers) return Blocks(node, depth, containers);
        return prefixLines(Blocks(node, depth, containers + 1), "> ", "> ", ">");
      case Kind::kList:
        if (containers >= kMaxContainers) return Blocks(node, depth, containers);
        return list(element, depth, containers + 1);
      case Kind::kListItem:
        if (containers >= kMaxContainers) return Blocks(node, depth, containers);
        return item(Blocks(node, depth, containers + 1), "- ");
      case Kind::kPre:
        return codeBlock(node, element);
      case Kind::kTable:
        return table(element, depth, containers);
      case Kind::kRule:
        return "---";
      default:
        return Blocks(node, depth, containers);
    }
  }

  void InlineNode(const GumboNode* node, Inline& out, int depth) {
    const GumboElement* element = elementOf(node);
    if (element == nullptr) {
      if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
          node->type == GUMBO_NODE_CDATA) {
        out.Text(node->v.text.text);
      }
      return;
    }
    if (depth > kMaxDepth) {
      eachText(node, [&out](std::string_view text) { out.Text(text); });
      return;
    }
    switch (const Kind kind = kindOf(element->tag)) {
      case Kind::kSkipped:
        return;
      case Kind::kBreak:
        return out.Break();
      case Kind::kImage:
        return image(*element, out);
      case Kind::kLink:
        return link(*element, out, depth);
      case Kind::kEmphasis:
        return delimited(*element, out, depth, "*");
      case Kind::kStrong:
        return delimited(*element, out, depth, "**");
      case Kind::kStrike:
        return delimited(*element, out, depth, "~~");
      case Kind::kCode:
        return codeSpan(node, out);
      default:
        // A block met inside inline content (a paragraph in a link) joins it with spaces.
        if (isBlock(kind)) out.Space();
        for (const GumboNode* child : childrenOf(*element)) InlineNode(child, out, depth + 1);
        if (isBlock(kind)) out.Space();
    }
  }

  Inline children(const GumboElement& element, const Inline& like, int depth) {
    Inline inner = like.Nested();
    for (const GumboNode* child : childrenOf(element)) InlineNode(child, inner, depth + 1);
    return inner;
  }

  void delimited(const GumboElement& element, Inline& out, int depth, std::string_view mark) {
    Inline inner = children(element, out, depth);
    if (inner.empty()) return out.Append(inner);
    // The marks sit against the text, its spaces outside them, so that they read as marks.
    const bool trailing = inner.TrailingSpace();
    if (inner.LeadingSpace()) out.Space();
    out.Markup(mark);
    out.Markup(inner.Take());
    out.Markup(mark);
    if (trailing) out.Space();
  }

  void link(const GumboElement& element, Inline& out, int depth) {
    Inline inner = children(element, Inline(true, out.inTable()), depth);
    const std::string target = linkTarget(attribute(element, "href"));
    if (target.empty() || inner.empty()) return out.Append(inner);
    const bool trailing = inner.TrailingSpace();
    if (inner.LeadingSpace()) out.Space();
    out.Markup("[");
    out.Markup(inner.Take());
    out.Markup("](" + target + ")");
    if (trailing) out.Space();
  }

  void image(const GumboElement& element, Inline& out) {
    const std::string target = linkTarget(attribute(element, "src"));
    if (target.empty()) return;
    Inline alt(true, out.inTable());
    alt.Text(attribute(element, "alt"));
    out.Markup("![");
    out.Markup(alt.Take());
    out.Markup("](" + target + ")");
  }

  void codeSpan(const GumboNode* node, Inline& out) {
    std::string code;
    bool space = false;
    eachText(node, [&](std::string_view text) {
      for (char c : text) {
        if (isSpace(c)) {
          space = !code.empty();
          continue;
        }
        if (space) code.push_back(' ');
        space = false;
        if (c == '|' && out.inTable()) code.push_back('\\');
        code.push_back(c);
      }
    });
    if (code.empty()) return;
    const std::string fence(longestRun(code, '`') + 1, '`');
    const bool pad = code.front() == '`' || code.back() == '`';
    out.Markup(fence + (pad ? " " : "") + code + (pad ? " " : "") + fence);
    if (space) out.Space();
  }

  std::string heading(const GumboElement& element, int depth) {
    Inline text(true, false);
    for (const GumboNode* child : childrenOf(element)) InlineNode(child, text, depth + 1);
    std::string body = text.Take();
    if (body.empty()) return {};
    const int level = 1 + static_cast<int>(element.tag) - static_cast<int>(GUMBO_TAG_H1);
    return std::string(static_cast<std::size_t>(level), '#') + ' ' + body;
  }

  std::string item(const std::string& body, std::string_view marker) {
    if (body.empty()) return {};
    return prefixLines(body, marker, std::string(marker.size(), ' '), "");
  }

  std::string list(const GumboElement& element, int depth, int containers) {
    const bool ordered = element.tag == GUMBO_TAG_OL;
    int number = 1;
    if (ordered) {
      const std::string_view start = attribute(element, "start");
      int parsed = 0;
      auto [end, error] = std::from_chars(start.data(), start.data() + start.size(), parsed);
      if (error == std::errc() && end == start.data() + start.size() && parsed >= 0) {
        number = std::min(parsed, kMaxListStart);
      }
    }
    std::string out;
    for (const GumboNode* child : childrenOf(element)) {
      const GumboElement* childElement = elementOf(child);
      std::string body;
      if (childElement != nullptr && childElement->tag == GUMBO_TAG_LI) {
        body = Blocks(child, depth + 1, containers);
      } else if (childElement != nullptr && isBlock(kindOf(childElement->tag))) {
        body = Block(child, depth + 1, containers);
      } else {
        Inline text(false, false);
        InlineNode(child, text, depth + 1);
        body = text.Take();
      }
      const std::string marker =
          ordered ? std::to_string(std::min(number, kMaxListStart)) + ". " : std::string("- ");
      std::string written = item(body, marker);
      if (written.empty()) continue;
      ++number;
      if (!out.empty()) out += '\n';
      out += written;
    }
    return out;
  }

  std::string codeBlock(const GumboNode* node, const GumboElement& element) {
    std::string code;
    eachText(node, [&code](std::string_view text) { code += text; });
    while (!code.empty() && (code.back() == '\n' || code.back() == ' ')) code.pop_back();
    while (!code.empty() && code.front() == '\n') code.erase(0, 1);
    if (code.empty()) return {};
    const std::string fence(std::max<std::size_t>(3, longestRun(code, '`') + 1), '`');
    return fence + language(element) + '\n' + code + '\n' + fence;
  }

  // "language-x" or "lang-x" in the class of the pre or of its one code element.
  static std::string language(const GumboElement& pre) {
    std::string_view classes = attribute(pre, "class");
    const auto kids = childrenOf(pre);
    if (classes.empty() && kids.size() == 1) {
      if (const GumboElement* code = elementOf(kids[0]); code && code->tag == GUMBO_TAG_CODE) {
        classes = attribute(*code, "class");
      }
    }
    for (std::string_view prefix : {"language-", "lang-"}) {
      const std::size_t at = classes.find(prefix);
      if (at == std::string_view::npos || (at > 0 && !isSpace(classes[at - 1]))) continue;
      std::string name;
      for (char c : classes.substr(at + prefix.size())) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
                          c == '-' || c == '_' || c == '+';
        if (!word || name.size() >= 32) break;
        name.push_back(c);
      }
      return name;
    }
    return {};
  }

  // The rows of a table, its header (thead's or the first row) first.
  static std::vector<const GumboElement*> rowsOf(const GumboElement& table) {
    std::vector<const GumboElement*> rows;
    for (const GumboNode* part : childrenOf(table)) {
      const GumboElement* section = elementOf(part);
      if (section == nullptr) continue;
      if (section->tag == GUMBO_TAG_TR) {
        rows.push_back(section);
        continue;
      }
      if (section->tag != GUMBO_TAG_THEAD && section->tag != GUMBO_TAG_TBODY &&
          section->tag != GUMBO_TAG_TFOOT) {
        continue;
      }
      for (const GumboNode* row : childrenOf(*section)) {
        const GumboElement* tr = elementOf(row);
        if (tr != nullptr && tr->tag == GUMBO_TAG_TR) rows.push_back(tr);
      }
    }
    return rows;
  }

  static std::vector<const GumboNode*> cellsOf(const GumboElement& row) {
    std::vector<const GumboNode*> cells;
    for (const GumboNode* cell : childrenOf(row)) {
      const GumboElement* td = elementOf(cell);
      if (td != nullptr && (td->tag == GUMBO_TAG_TD || td->tag == GUMBO_TAG_TH)) {
        cells.push_back(cell);
      }
    }
    return cells;
  }

  // A table Markdown can write: rows of one width, no spans, no lists, quotes, code blocks or
  // tables in its cells.
  static bool isSimple(const std::vector<const GumboElement*>& rows) {
    if (rows.empty()) return false;
    const std::size_t width = cellsOf(*rows.front()).size();
    if (width == 0 || width > kMaxTableColumns) return false;
    for (const GumboElement* row : rows) {
      const std::vector<const GumboNode*> cells = cellsOf(*row);
      if (cells.size() != width) return false;
      for (const GumboNode* cell : cells) {
        for (const char* span : {"colspan", "rowspan"}) {
          const std::string_view value = attribute(*elementOf(cell), span);
          if (!value.empty() && value != "1") return false;
        }
        if (holdsStructure(cell)) return false;
      }
    }
    return true;
  }

  static bool holdsStructure(const GumboNode* cell) {
    const auto cellChildren = childrenOf(*elementOf(cell));
    std::vector<const GumboNode*> stack(cellChildren.begin(), cellChildren.end());
    while (!stack.empty()) {
      const GumboElement* element = elementOf(stack.back());
      stack.pop_back();
      if (element == nullptr) continue;
      const Kind kind = kindOf(element->tag);
      if (kind == Kind::kList || kind == Kind::kQuote || kind == Kind::kPre ||
          kind == Kind::kTable || kind == Kind::kHeading || kind == Kind::kRule) {
        return true;
      }
      for (const GumboNode* child : childrenOf(*element)) stack.push_back(child);
    }
    return false;
  }

  std::string table(const GumboElement& element, int depth, int containers) {
    std::string caption;
    for (const GumboNode* part : childrenOf(element)) {
      const GumboElement* child = elementOf(part);
      if (child != nullptr && child->tag == GUMBO_TAG_CAPTION) {
        caption = Blocks(part, depth + 1, containers);
      }
    }
    const std::vector<const GumboElement*> rows = rowsOf(element);
    std::string out = caption;
    if (!isSimple(rows)) {
      for (const GumboElement* row : rows) {
        for (const GumboNode* cell : cellsOf(*row)) {
          std::string text = Blocks(cell, depth + 2, containers);
          if (text.empty()) continue;
          if (!out.empty()) out += "\n\n";
          out += text;
        }
      }
      return out;
    }
    if (!out.empty()) out += "\n\n";
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::string line = "|";
      for (const GumboNode* cell : cellsOf(*rows[r])) {
        Inline text(true, true);
        for (const GumboNode* child : childrenOf(*elementOf(cell))) {
          InlineNode(child, text, depth + 3);
        }
        line += ' ' + text.Take() + " |";
      }
      out += line;
      if (r == 0) {
        out += "\n|";
        for (std::size_t c = 0; c < cellsOf(*rows[0]).size(); ++c) out += " --- |";
      }
      if (r + 1 < rows.size()) out += '\n';
    }
    return out;
  }

  static std::string flatText(const GumboNode* node) {
    Inline text(false, false);
    eachText(node, [&text](std::string_view part) { text.Text(part); });
    return text.Take();
  }

  // The target as the Markdown link writes it: absolute (when the options resolve), only of
  // the schemes a reader can follow, with what would end or break the link percent-encoded.
  std::string linkTarget(std::string_view raw) const {
    while (!raw.empty() && isSpace(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && isSpace(raw.back())) raw.remove_suffix(1);
    if (raw.empty()) return {};
    const std::string resolved = options_.resolve ? options_.resolve(raw) : std::string(raw);
    std::string_view scheme;
    if (hasScheme(resolved, scheme) && !sameLetters(scheme, "http") &&
        !sameLetters(scheme, "https") && !sameLetters(scheme, "mailto")) {
      return {};
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : resolved) {
      const auto b = static_cast<unsigned char>(c);
      if (b <= 0x20 || b == 0x7F || c == '(' || c == ')' || c == '<' || c == '>' || c == '\\' ||
          c == '|' || c == '`') {
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      } else {
        out.push_back(c);
      }
    }
    return out;
  }

  const MarkdownOptions& options_;
};

// `markdown` cut before `maxBytes`, then "…": at its last block boundary, else (one block
// longer than half of it) at a space, else at a character.
std::string bounded(std::string markdown, std::size_t maxBytes) {
  if (markdown.size() <= maxBytes) return markdown;
  const std::size_t room = maxBytes - kEllipsis.size() - 2;
  std::size_t cut = markdown.rfind("\n\n", room);
  if (cut == std::string::npos || cut < room / 2) {
    cut = markdown.find_last_of(" \n", room);
    if (cut == std::string::npos || cut < room / 2) {
      cut = room;
      while (cut > 0 && (static_cast<unsigned char>(markdown[cut]) & 0xC0) == 0x80) --cut;
    }
  }
  markdown.resize(cut);
  // A backslash left at the end would escape nothing.
  while (!markdown.empty() && (markdown.back() == '\\' || isSpace(markdown.back()))) {
    markdown.pop_back();
  }
  if (!markdown.empty()) markdown += "\n\n";
  markdown += kEllipsis;
  return markdown;
}

}  // namespace

std::string escapeMarkdown(std::string_view text, bool lineStart) {
  std::string out;
  out.reserve(text.size());
  TextEscaper escaper;
  if (!lineStart) escaper.MidLine();
  for (char c : text) escaper.Put(out, c);
  return out;
}

std::string htmlToMarkdown(std::string_view html, const MarkdownOptions& options) {
  if (html.size() > kMarkdownMaxHtmlBytes) html = html.substr(0, kMarkdownMaxHtmlBytes);
  const std::string valid = nostr::toValidUtf8(html);
  // A real article's tree takes about 20 bytes per byte of HTML.
  Arena arena(kParseBytesPerByte * valid.size() + kParseBaseBytes);
  const GumboOutput* output = nestsTooDeep(valid) ? nullptr : parseWithin(arena, valid);
  // Escapes at most double the text, and real markup is longer in HTML than in Markdown: more
  // than that comes from prefixes of deep quotes and lists, which may not multiply what a feed
  // costs to hold.
  const std::size_t maxBytes =
      std::min(kMarkdownMaxBytes, kMarkdownBytesPerHtmlByte * valid.size() + kMarkdownSlackBytes);
  if (output == nullptr) {
    return bounded(escapeMarkdown(plainText(valid, kMarkdownMaxBytes), true), maxBytes);
  }
  Converter converter(options);
  std::string markdown;
  for (const GumboNode* child : childrenOf(output->root->v.element)) {
    const GumboElement* element = elementOf(child);
    if (element != nullptr && element->tag == GUMBO_TAG_BODY) {
      markdown = converter.Blocks(child, 0, 0);
    }
  }
  return bounded(std::move(markdown), maxBytes);
}

}  // namespace feeds
