/*
 * Parses JSON text strictly into a flat node table and writes JSON back in a compact form with
 * sorted keys. The parser goes through the text once, driven by a small state machine with its own
 * stack of open containers, and records strings, numbers and keys as offsets into the document's
 * copy of the source. Escapes are checked during parsing but decoded only when a value or key is
 * asked for, so the decoder relies on the parser having run first. Document writing and the object
 * builder share one string escaper.
 */
#include "hook_proxy/hook_json.h"

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"

namespace tavren::hook_proxy {
namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes both letter cases and gives -1 for other characters, which read_hex4 passes on as its own
// failure.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at `position`, or -1.
int read_hex4(std::string_view text, std::size_t position) {
  if (position + 4 > text.size()) return -1;
  int value = 0;
  for (std::size_t index = 0; index < 4; ++index) {
    const int digit = hex_value(text[position + index]);
    if (digit < 0) return -1;
    // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 14 and then 14 * 16 +
    // 9 = 233.
    value = value * 16 + digit;
  }
  return value;
}

// Encodes as UTF-8 in one to four bytes; U+00E9 becomes C3 A9. Surrogates are not checked here, as
// check_escape has already refused lone ones and decode_string joins the pairs.
void append_code_point(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Decodes the inside of a string whose escapes were already checked by the parser.
std::string decode_string(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t position = 0;
  while (position < raw.size()) {
    const char c = raw[position];
    if (c != '\\') {
      out.push_back(c);
      ++position;
      continue;
    }
    // No bounds check is needed, because the parser accepts a string only if each backslash is
    // followed by a complete escape.
    const char escape = raw[position + 1];
    position += 2;
    switch (escape) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t code_point = static_cast<char32_t>(read_hex4(raw, position));
        position += 4;
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          const auto low = static_cast<char32_t>(read_hex4(raw, position + 2));
          position += 6;
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
        }
        append_code_point(out, code_point);
        break;
      }
      default: out.push_back(escape); break;  // the quotation mark, backslash or solidus
    }
  }
  return out;
}

}  // namespace

// The iterative parser behind JsonDocument::parse.
class JsonParser {
 public:
  JsonParser(std::string_view text, JsonParseOptions options) : text_(text), options_(options) {}

  std::optional<JsonDocument> run() {
    // Offsets and node ids are 32 bits wide, and the largest value is reserved as no_node. A node
    // takes at least one character, so this one limit covers both.
    if (text_.size() >= JsonDocument::no_node) return std::nullopt;
    // Parsing reads the caller's text, but the offsets it records are later applied to this copy,
    // so the two must stay identical byte for byte.
    document_.source_ = std::string(text_);
    skip_white_space();
    if (!parse_all()) return std::nullopt;
    skip_white_space();
    // Refuses anything after the value, such as the second number in "1 2".
    if (position_ != text_.size()) return std::nullopt;
    // Moves the document out, so a parser object serves for one run.
    return std::move(document_);
  }

 private:
  // Bookkeeping for one open container; `last_child` lets add_node link a new child without
  // walking the sibling list.
  struct Frame {
    JsonDocument::NodeId node;  // no_node when the content is not kept
    JsonDocument::NodeId last_child;
  };

  using Node = JsonDocument::Node;
  enum class Step { value, after_value, key };

  bool at_end() const { return position_ >= text_.size(); }
  // The '\0' returned at the end matches no JSON token, so callers can test for a character
  // without checking for the end first.
  char peek() const { return at_end() ? '\0' : text_[position_]; }
  void skip_white_space() {
    while (!at_end() && is_json_white_space(text_[position_])) ++position_;
  }
  // The top-level value has no parent and is therefore kept in any case, which makes it node 0, as
  // root() expects.
  bool keeping() const { return frames_.empty() || frames_.back().node != JsonDocument::no_node; }
  std::size_t depth() const { return container_is_object_.size(); }

  // Adds a node for a value at the current depth when its parent's content is kept.
  JsonDocument::NodeId add_node(JsonKind kind) {
    if (!keeping()) return JsonDocument::no_node;
    const auto id = static_cast<JsonDocument::NodeId>(document_.nodes_.size());
    Node node;
    node.kind = kind;
    // Copies the key read last. Array items get whatever key came before them, so these fields
    // mean something only for members of an object.
    node.key_begin = pending_key_begin_;
    node.key_end = pending_key_end_;
    node.key_escaped = pending_key_escaped_;
    document_.nodes_.push_back(node);
    if (!frames_.empty()) {
      Frame& parent = frames_.back();
      // Children form a linked list: the first hangs on the parent, later ones on the sibling
      // before them, which preserves input order.
      if (parent.last_child == JsonDocument::no_node) {
        document_.nodes_[parent.node].first_child = id;
      } else {
        document_.nodes_[parent.last_child].next_sibling = id;
      }
      parent.last_child = id;
    }
    return id;
  }

  // Runs until the outermost value is complete. Each step expects white space to have been skipped
  // already, except after_value, which skips it itself.
  bool parse_all() {
    Step step = Step::value;
    while (true) {
      switch (step) {
        case Step::value:
          if (!parse_value(step)) return false;
          break;
        case Step::key:
          if (!parse_key()) return false;
          step = Step::value;
          break;
        case Step::after_value: {
          if (container_is_object_.empty()) return true;
          skip_white_space();
          const char c = peek();
          const bool object = container_is_object_.back();
          if (c == ',') {
            ++position_;
            skip_white_space();
            // After a comma a key or value has to follow, so a trailing comma fails: in "[1,]" the
            // value step meets the bracket and refuses it.
            step = object ? Step::key : Step::value;
          } else if (c == (object ? '}' : ']')) {
            ++position_;
            // The step stays after_value, because a closed container is itself a finished value;
            // this is how "]]" closes two levels.
            close_container();
          } else {
            // Also reached when the text ends with a container still open.
            return false;
          }
          break;
        }
      }
    }
  }

  // Parses a scalar completely, but only opens a container; its content is left to the loop in
  // parse_all through `step`.
  bool parse_value(Step& step) {
    const char c = peek();
    if (c == '{' || c == '[') {
      const bool object = c == '{';
      ++position_;
      const JsonDocument::NodeId node = add_node(object ? JsonKind::object : JsonKind::array);
      // depth() does not count this container yet. With kept_depth 1 the top-level object (depth
      // 0) keeps its members, while an array among them (depth 1) gets a node but no children.
      const bool keep_content = node != JsonDocument::no_node && depth() < options_.kept_depth;
      container_is_object_.push_back(object);
      // A frame is pushed even when the content is dropped, so that both stacks keep the same
      // height and nested values see that they are not kept.
      frames_.push_back({keep_content ? node : JsonDocument::no_node, JsonDocument::no_node});
      skip_white_space();
      // An empty container is closed here, because the value and key steps do not accept a closing
      // bracket.
      if (peek() == (object ? '}' : ']')) {
        ++position_;
        close_container();
        step = Step::after_value;
      } else {
        step = object ? Step::key : Step::value;
      }
      return true;
    }
    step = Step::after_value;
    if (c == '"') {
      bool escaped = false;
      std::uint32_t begin = 0;
      std::uint32_t end = 0;
      if (!parse_string(begin, end, escaped)) return false;
      const JsonDocument::NodeId node = add_node(JsonKind::string);
      if (node != JsonDocument::no_node) {
        document_.nodes_[node].text_begin = begin;
        document_.nodes_[node].text_end = end;
        document_.nodes_[node].text_escaped = escaped;
      }
      return true;
    }
    if (c == '-' || is_digit(c)) {
      const auto begin = static_cast<std::uint32_t>(position_);
      if (!parse_number()) return false;
      // Added only after the number has been checked, so `position_` now marks its end.
      const JsonDocument::NodeId node = add_node(JsonKind::number);
      if (node != JsonDocument::no_node) {
        document_.nodes_[node].text_begin = begin;
        document_.nodes_[node].text_end = static_cast<std::uint32_t>(position_);
      }
      return true;
    }
    if (consume_literal("true")) return add_boolean(true);
    if (consume_literal("false")) return add_boolean(false);
    if (consume_literal("null")) {
      add_node(JsonKind::null);
      return true;
    }
    return false;
  }

  bool add_boolean(bool value) {
    const JsonDocument::NodeId node = add_node(JsonKind::boolean);
    if (node != JsonDocument::no_node) document_.nodes_[node].boolean_value = value;
    return true;
  }

  // Does not look at what follows the literal. In "truex" the leftover letter is refused by
  // after_value or by the final check in run.
  bool consume_literal(std::string_view literal) {
    if (text_.substr(position_, literal.size()) != literal) return false;
    position_ += literal.size();
    return true;
  }

  void close_container() {
    container_is_object_.pop_back();
    frames_.pop_back();
  }

  // Leaves the position at the member's value and the key in the pending fields, where the
  // add_node call for that value picks it up before a nested key can replace it.
  bool parse_key() {
    if (peek() != '"') return false;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    bool escaped = false;
    if (!parse_string(begin, end, escaped)) return false;
    skip_white_space();
    if (peek() != ':') return false;
    ++position_;
    skip_white_space();
    pending_key_begin_ = begin;
    pending_key_end_ = end;
    pending_key_escaped_ = escaped;
    return true;
  }

  // At the opening quotation mark; leaves the position after the closing one.
  bool parse_string(std::uint32_t& begin, std::uint32_t& end, bool& escaped) {
    ++position_;
    begin = static_cast<std::uint32_t>(position_);
    escaped = false;
    // `begin` and `end` enclose the raw text without its quotation marks. `escaped` records
    // whether decoding will be needed at all, so plain strings can be copied directly.
    while (true) {
      if (at_end()) return false;
      const auto c = static_cast<unsigned char>(text_[position_]);
      if (c == '"') break;
      // Control characters may appear in a JSON string only as escapes.
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (!check_escape()) return false;
      } else if (c < 0x80) {
        ++position_;
      } else {
        // Steps over a whole UTF-8 sequence; a length of 0 marks an invalid one and fails the
        // parse.
        const std::size_t length = utf8_sequence_length(text_, position_);
        if (length == 0) return false;
        position_ += length;
      }
    }
    end = static_cast<std::uint32_t>(position_);
    ++position_;
    return true;
  }

  // At a backslash; checks one escape (a surrogate pair counts as one) and steps over it.
  bool check_escape() {
    if (position_ + 1 >= text_.size()) return false;
    const char escape = text_[position_ + 1];
    if (escape != 'u') {
      static constexpr std::string_view simple = "\"\\/bfnrt";
      if (simple.find(escape) == std::string_view::npos) return false;
      position_ += 2;
      return true;
    }
    const int unit = read_hex4(text_, position_ + 2);
    if (unit < 0) return false;
    position_ += 6;
    // A low half without a high one before it is refused; below, a high half must be followed
    // directly by an escaped low half.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    if (text_.substr(position_, 2) != "\\u") return false;
    const int low = read_hex4(text_, position_ + 2);
    // Also catches bad or missing digits, for which read_hex4 gives -1.
    if (low < 0xDC00 || low > 0xDFFF) return false;
    position_ += 6;
    return true;
  }

  bool parse_number() {
    if (peek() == '-') ++position_;
    // A leading zero stands alone. For "01" this method stops after the 0, and the 1 left over
    // then fails the parse in the caller.
    if (peek() == '0') {
      ++position_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++position_;
    } else {
      return false;
    }
    if (peek() == '.') {
      ++position_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++position_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++position_;
      if (peek() == '+' || peek() == '-') ++position_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++position_;
    }
    return true;
  }

  std::string_view text_;
  JsonParseOptions options_;
  std::size_t position_ = 0;
  JsonDocument document_;
  // Pushed and popped together with frames_; its size is the current depth.
  std::vector<bool> container_is_object_;  // every open container
  std::vector<Frame> frames_;              // one per open container (content kept or not)
  std::uint32_t pending_key_begin_ = 0;
  std::uint32_t pending_key_end_ = 0;
  bool pending_key_escaped_ = false;
};

std::optional<JsonDocument> JsonDocument::parse(std::string_view text, JsonParseOptions options) {
  return JsonParser(text, options).run();
}

std::string JsonDocument::string_value(NodeId node) const {
  const Node& entry = nodes_[node];
  const std::string_view raw(source_.data() + entry.text_begin, entry.text_end - entry.text_begin);
  return entry.text_escaped ? decode_string(raw) : std::string(raw);
}

std::string_view JsonDocument::number_text(NodeId node) const {
  const Node& entry = nodes_[node];
  return std::string_view(source_.data() + entry.text_begin, entry.text_end - entry.text_begin);
}

std::string JsonDocument::member_key(NodeId member) const {
  const Node& entry = nodes_[member];
  const std::string_view raw(source_.data() + entry.key_begin, entry.key_end - entry.key_begin);
  return entry.key_escaped ? decode_string(raw) : std::string(raw);
}

// Walks the sibling list, so the cost grows with the number of children.
std::size_t JsonDocument::child_count(NodeId node) const {
  std::size_t count = 0;
  for (NodeId child = first_child(node); child != no_node; child = next_sibling(child)) ++count;
  return count;
}

std::optional<JsonDocument::NodeId> JsonDocument::member(NodeId object, std::string_view key) const {
  if (!is(object, JsonKind::object)) return std::nullopt;
  std::optional<NodeId> found;
  for (NodeId child = first_child(object); child != no_node; child = next_sibling(child)) {
    const Node& entry = nodes_[child];
    const std::string_view raw(source_.data() + entry.key_begin, entry.key_end - entry.key_begin);
    if (entry.key_escaped ? decode_string(raw) == key : raw == key) found = child;
  }
  return found;
}

// A container whose content was dropped by kept_depth has no children and is written as {} or [].
std::string JsonDocument::write(NodeId node) const {
  // An explicit stack of open containers, each with the children still to write.
  struct Frame {
    bool object;
    std::vector<std::pair<std::string, NodeId>> children;  // keys empty for arrays
    std::size_t next = 0;
  };
  std::string out;
  std::vector<Frame> stack;

  auto open = [&](NodeId container) {
    Frame frame{is(container, JsonKind::object), {}, 0};
    for (NodeId child = first_child(container); child != no_node; child = next_sibling(child)) {
      frame.children.emplace_back(frame.object ? member_key(child) : std::string(), child);
    }
    if (frame.object) {
      // The sort must be stable: equal keys then stay in input order and the last of them can be
      // kept. {"b":1,"a":2,"b":3} is written as {"a":2,"b":3}.
      std::stable_sort(frame.children.begin(), frame.children.end(),
                       [](const auto& left, const auto& right) { return left.first < right.first; });
      // Of equal keys, the last in input order stays.
      std::vector<std::pair<std::string, NodeId>> unique;
      for (auto& child : frame.children) {
        if (!unique.empty() && unique.back().first == child.first) {
          unique.back() = std::move(child);
        } else {
          unique.push_back(std::move(child));
        }
      }
      frame.children = std::move(unique);
    }
    out.push_back(frame.object ? '{' : '[');
    stack.push_back(std::move(frame));
  };

  auto write_value = [&](NodeId value) {
    switch (kind(value)) {
      case JsonKind::null: out.append("null"); break;
      case JsonKind::boolean: out.append(boolean_value(value) ? "true" : "false"); break;
      case JsonKind::number: out.append(number_text(value)); break;
      case JsonKind::string: append_json_string(out, string_value(value)); break;
      case JsonKind::array:
      case JsonKind::object: open(value); break;
    }
  };

  // A scalar is complete after this call and leaves the stack empty; a container pushes the first
  // frame for the loop to work through.
  write_value(node);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.children.size()) {
      out.push_back(frame.object ? '}' : ']');
      stack.pop_back();
      continue;
    }
    // Advanced before the child is written, because opening a nested container may move the frames
    // in memory.
    const std::size_t index = frame.next++;
    if (index > 0) out.push_back(',');
    if (frame.object) {
      append_json_string(out, frame.children[index].first);
      out.push_back(':');
    }
    write_value(frame.children[index].second);  // may grow the stack: `frame` is not used after
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    // Plain char may be signed; without the conversion, bytes of 0x80 and above could be negative
    // and be taken for control characters.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(hex_digits[byte >> 4]);
          out.push_back(hex_digits[byte & 0x0F]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

JsonObjectBuilder& JsonObjectBuilder::add_string(std::string key, std::string_view value) {
  std::string json;
  append_json_string(json, value);
  return add_json(std::move(key), std::move(json));
}

JsonObjectBuilder& JsonObjectBuilder::add_boolean(std::string key, bool value) {
  return add_json(std::move(key), value ? "true" : "false");
}

// The text is stored without being checked, so invalid JSON passed in here would appear unchanged
// in the result.
JsonObjectBuilder& JsonObjectBuilder::add_json(std::string key, std::string json) {
  members_.emplace_back(std::move(key), std::move(json));
  return *this;
}

std::string JsonObjectBuilder::build() const {
  // Sorts pointers rather than the members, so nothing is copied and the builder stays unchanged
  // and can be built again.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(members_.size());
  for (const auto& member : members_) sorted.push_back(&member);
  // Unlike JsonDocument::write, repeated keys are all written, in the order in which they were
  // added.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* left, const auto* right) { return left->first < right->first; });
  std::string out = "{";
  for (std::size_t index = 0; index < sorted.size(); ++index) {
    if (index > 0) out.push_back(',');
    append_json_string(out, sorted[index]->first);
    out.push_back(':');
    out.append(sorted[index]->second);
  }
  out.push_back('}');
  return out;
}

}  // namespace tavren::hook_proxy
