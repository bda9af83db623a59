#include "feeds/readable_text.h"

#include <algorithm>
#include <array>

#include "feeds/event_conversion.h"
#include "feeds/html_entities.h"
#include "feeds/tag_stripper.h"
#include "nostr/utf8.h"

namespace feeds {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// What an element does to the layout around it.
enum class Layout { kInline, kSpace, kLine, kParagraph, kBreak, kItem, kPre };

struct ElementLayout {
  std::string_view name;
  Layout layout;
};

constexpr std::array kLayouts = {
    ElementLayout{"br", Layout::kBreak},
    ElementLayout{"li", Layout::kItem},
    ElementLayout{"p", Layout::kParagraph},
    ElementLayout{"div", Layout::kLine},
    ElementLayout{"tr", Layout::kLine},
    ElementLayout{"td", Layout::kSpace},
    ElementLayout{"th", Layout::kSpace},
    ElementLayout{"img", Layout::kSpace},
    ElementLayout{"h1", Layout::kParagraph},
    ElementLayout{"h2", Layout::kParagraph},
    ElementLayout{"h3", Layout::kParagraph},
    ElementLayout{"h4", Layout::kParagraph},
    ElementLayout{"h5", Layout::kParagraph},
    ElementLayout{"h6", Layout::kParagraph},
    ElementLayout{"blockquote", Layout::kParagraph},
    ElementLayout{"ul", Layout::kParagraph},
    ElementLayout{"ol", Layout::kParagraph},
    ElementLayout{"dl", Layout::kParagraph},
    ElementLayout{"table", Layout::kParagraph},
    ElementLayout{"pre", Layout::kPre},
    ElementLayout{"hr", Layout::kParagraph},
    ElementLayout{"figure", Layout::kParagraph},
    ElementLayout{"section", Layout::kParagraph},
    ElementLayout{"article", Layout::kParagraph},
    ElementLayout{"header", Layout::kParagraph},
    ElementLayout{"footer", Layout::kParagraph},
    ElementLayout{"aside", Layout::kParagraph},
    ElementLayout{"nav", Layout::kParagraph},
    ElementLayout{"main", Layout::kParagraph},
    ElementLayout{"address", Layout::kParagraph},
    ElementLayout{"details", Layout::kParagraph},
    ElementLayout{"fieldset", Layout::kParagraph},
    ElementLayout{"form", Layout::kParagraph},
    ElementLayout{"center", Layout::kParagraph},
    ElementLayout{"dt", Layout::kLine},
    ElementLayout{"dd", Layout::kLine},
    ElementLayout{"figcaption", Layout::kLine},
    ElementLayout{"caption", Layout::kLine},
    ElementLayout{"summary", Layout::kLine},
    ElementLayout{"option", Layout::kLine},
    ElementLayout{"legend", Layout::kLine},
    ElementLayout{"tbody", Layout::kLine},
    ElementLayout{"thead", Layout::kLine},
    ElementLayout{"tfoot", Layout::kLine},
};

Layout layoutOf(std::string_view name) {
  for (const ElementLayout& element : kLayouts) {
    if (element.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      same = c == element.name[i];
    }
    if (same) return element.layout;
  }
  return Layout::kInline;
}

// Lays text out as it is met: white space and breaks are held back until the next visible
// character, so that neither end carries any and a break swallows the spaces around it.
class Layouter : public HtmlVisitor {
 public:
  explicit Layouter(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  bool Text(std::string_view raw) override {
    decoded_.clear();
    appendDecodedReferences(raw, decoded_);
    for (char c : decoded_) {
      if (pre_ > 0 && c == '\n') {
        breakLines(1, true);
      } else if (pre_ > 0 && isSpace(c)) {
        put(' ');
      } else if (isSpace(c)) {
        space_ = true;
      } else {
        put(c);
      }
    }
    return out_.size() <= maxBytes_;
  }

  bool Tag(const HtmlTag& tag) override {
    switch (layoutOf(tag.name)) {
      case Layout::kInline:
        break;
      case Layout::kSpace:
        space_ = true;
        break;
      case Layout::kLine:
        breakLines(1, false);
        break;
      case Layout::kParagraph:
        breakLines(2, false);
        break;
      case Layout::kBreak:
        breakLines(1, true);
        break;
      case Layout::kItem:
        breakLines(1, false);
        bullet_ = !tag.end;
        break;
      case Layout::kPre:
        breakLines(2, false);
        if (tag.end && pre_ > 0) --pre_;
        if (!tag.end) ++pre_;
        break;
    }
    return true;
  }

  std::string Take() { return std::move(out_); }

 private:
  // `added`: each break adds a line (<br>, a new line in <pre>); else the larger one counts.
  void breakLines(int lines, bool added) {
    breaks_ = added ? std::min(2, breaks_ + lines) : std::max(breaks_, lines);
    space_ = false;
  }

  void put(char c) {
    if (c == ' ' && out_.empty()) return;
    if (!isContinuation(c)) {
      if (!out_.empty() && breaks_ > 0) {
        out_.append(static_cast<std::size_t>(breaks_), '\n');
      } else if (!out_.empty() && space_ && out_.back() != '\n') {
        out_.push_back(' ');
      }
      if (bullet_) out_.append(kBullet);
      breaks_ = 0;
      space_ = false;
      bullet_ = false;
    }
    out_.push_back(c);
  }

  std::size_t maxBytes_;
  std::string out_;
  std::string decoded_;
  int breaks_ = 0;
  bool space_ = false;
  bool bullet_ = false;
  int pre_ = 0;  // open <pre> elements, whose line breaks are kept
};

}  // namespace

std::string readableText(std::string_view html, std::size_t maxBytes) {
  const std::string valid = nostr::toValidUtf8(html);
  Layouter layouter(maxBytes);
  scanHtml(valid, layouter);
  return layouter.Take();
}

std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !isContinuation(c); }));
}

std::string cutAtWord(std::string_view text, std::size_t maxCharacters) {
  if (characterCount(text) <= maxCharacters) return std::string(text);
  const std::size_t keep = maxCharacters > 0 ? maxCharacters - 1 : 0;
  // The byte offset just after the first `keep` characters.
  std::size_t cut = 0;
  for (std::size_t seen = 0; cut < text.size(); ++cut) {
    if (!isContinuation(text[cut]) && seen++ == keep) break;
  }
  if (!isSpace(text[cut])) {
    std::size_t space = cut;
    while (space > 0 && !isSpace(text[space - 1])) --space;
    if (space > 0 && space - 1 >= cut / 2) cut = space - 1;
  }
  while (cut > 0 && isSpace(text[cut - 1])) --cut;
  std::string out(text.substr(0, cut));
  out.append(kEllipsis);
  return out;
}

}  // namespace feeds
