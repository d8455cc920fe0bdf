// SPDX-License-Identifier: LGPL-2.1-or-later
// A strict reader of JSON text (RFC 8259), for checking what storagectl
// writes: it accepts exactly one value with whitespace around it, and
// refuses raw control characters in strings, lone surrogates, leading
// zeros and anything after the value.
#pragma once

#include <glib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace json {

// Parses a text by recursive descent into a tree of values, where the type says which of the other
// fields hold data. One cursor moves forward through the text: each reading step starts at the
// first character of its construct and, on success, leaves the cursor just past it. A failure
// passes straight up and the partial tree is dropped, so nothing rewinds the cursor. The cursor is
// not reset either, so a reader serves for one read.
struct Value {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject } type = Type::kNull;
  bool boolean = false;
  std::string text;  // a string's value (UTF-8), or a number as written
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  // The member of an object, or nullptr.
  const Value *member(const std::string &name) const {
    // Members keep the order of the text and duplicate names are kept, so the first one wins: for
    // {"a":1,"a":2} this finds 1.
    for (const auto &[key, value] : members) {
      if (key == name) return &value;
    }
    return nullptr;
  }
};

class Reader {
 public:
  explicit Reader(const std::string &text) : text_(text) {}

  // The value, or nothing when the text is not exactly one JSON value.
  std::optional<Value> read() {
    Value value;
    skip_space();
    if (!read_value(value, 0)) return std::nullopt;
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  // Bounds the recursion, and so the stack. The outermost value has depth 0, so 65 nested arrays
  // are accepted and a 66th is refused.
  static constexpr int kMaxDepth = 64;

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool take(char c) {
    // The end test tells the '\0' that peek() gives at the end from a real NUL byte in the text.
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }
  bool take_word(const char *word) {
    const std::string w(word);
    if (text_.compare(pos_, w.size(), w) != 0) return false;
    pos_ += w.size();
    return true;
  }

  bool read_value(Value &value, int depth) {
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '{': return read_object(value, depth);
      case '[': return read_array(value, depth);
      case '"': value.type = Value::Type::kString; return read_string(value.text);
      case 't': value.type = Value::Type::kBool; value.boolean = true; return take_word("true");
      case 'f': value.type = Value::Type::kBool; return take_word("false");
      case 'n': value.type = Value::Type::kNull; return take_word("null");
      // Whatever starts no other value comes here, the end of the text included, and read_number()
      // refuses it for want of a digit.
      default: value.type = Value::Type::kNumber; return read_number(value.text);
    }
  }

  bool read_object(Value &value, int depth) {
    value.type = Value::Type::kObject;
    take('{');
    skip_space();
    if (take('}')) return true;
    // A comma commits the loop to another member, so {"a":1,} fails in read_string() at the brace.
    do {
      skip_space();
      std::string key;
      if (!read_string(key)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      Value member;
      if (!read_value(member, depth + 1)) return false;
      value.members.emplace_back(std::move(key), std::move(member));
      skip_space();
    } while (take(','));
    return take('}');
  }

  bool read_array(Value &value, int depth) {
    value.type = Value::Type::kArray;
    take('[');
    skip_space();
    if (take(']')) return true;
    do {
      skip_space();
      Value item;
      if (!read_value(item, depth + 1)) return false;
      value.items.push_back(std::move(item));
      skip_space();
    } while (take(','));
    return take(']');
  }

  bool read_digits() {
    const size_t start = pos_;
    while (!at_end() && g_ascii_isdigit(peek())) ++pos_;
    return pos_ > start;
  }

  bool read_number(std::string &out) {
    const size_t start = pos_;
    take('-');
    // A leading 0 must be the whole integer part: 0.5 and -0 pass, 01 does not.
    if (take('0')) {
      if (g_ascii_isdigit(peek())) return false;
    } else if (!read_digits()) {
      return false;
    }
    if (take('.') && !read_digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!read_digits()) return false;
    }
    out = text_.substr(start, pos_ - start);
    return true;
  }

  bool read_hex4(gunichar &unit) {
    // Checking all four places first lets the loop index the text directly.
    if (pos_ + 4 > text_.size()) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = g_ascii_xdigit_value(text_[pos_++]);
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<gunichar>(digit);
    }
    return true;
  }

  bool read_escape(std::string &out) {
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    gunichar unit = 0;
    if (!read_hex4(unit)) return false;
    if (unit >= 0xdc00 && unit <= 0xdfff) return false;  // a low surrogate first
    if (unit >= 0xd800 && unit <= 0xdbff) {
      gunichar low = 0;
      if (!take('\\') || !take('u') || !read_hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
      // Each half carries ten bits: d83d and de00 give 0x10000 + 0xf400 + 0x200 = 0x1f600.
      unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
    }
    char buf[6];
    out.append(buf, g_unichar_to_utf8(unit, buf));
    return true;
  }

  bool read_string(std::string &out) {
    if (!take('"')) return false;
    while (!at_end()) {
      const char c = peek();
      if (c == '"') {
        ++pos_;
        // Raw bytes were appended singly, so a multibyte character can only be judged once the
        // string is complete.
        return g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr);
      }
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        // read_escape() steps forward unconditionally, so the end must be ruled out first.
        if (at_end() || !read_escape(out)) return false;
      } else {
        out += c;
        ++pos_;
      }
    }
    return false;
  }

  // Held by reference: the text must outlive the reader and stay unchanged while it reads.
  const std::string &text_;
  size_t pos_ = 0;
};

}  // namespace json
