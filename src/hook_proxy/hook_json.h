#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavren::hook_proxy {

enum class JsonKind : std::uint8_t { null, boolean, number, string, array, object };

struct JsonParseOptions {
  // Containers deeper than this are checked but their content is not kept (depth 0 is the
  // top-level value, depth 1 its items or members).
  std::size_t kept_depth = std::numeric_limits<std::size_t>::max();
};

// One strictly parsed JSON text (RFC 8259: no comments, no trailing commas, strings of valid
// UTF-8 without lone surrogates, only white space around the value). Parsing and writing use no
// recursion, so nesting depth is bounded by the input size alone. Nodes sit in one flat table;
// strings and numbers refer to the kept source text, so a number keeps the text it was written as.
// Object members stay in input order, repeated keys included.
class JsonDocument {
 public:
  using NodeId = std::uint32_t;
  static constexpr NodeId no_node = std::numeric_limits<NodeId>::max();

  static std::optional<JsonDocument> parse(std::string_view text, JsonParseOptions options = {});

  NodeId root() const { return 0; }
  JsonKind kind(NodeId node) const { return nodes_[node].kind; }
  bool is(NodeId node, JsonKind kind) const { return nodes_[node].kind == kind; }
  bool boolean_value(NodeId node) const { return nodes_[node].boolean_value; }
  // The decoded text of a string node.
  std::string string_value(NodeId node) const;
  // The number exactly as written in the source.
  std::string_view number_text(NodeId node) const;

  // Items of an array or members of an object, in input order.
  NodeId first_child(NodeId node) const { return nodes_[node].first_child; }
  NodeId next_sibling(NodeId node) const { return nodes_[node].next_sibling; }
  // The decoded key of an object member.
  std::string member_key(NodeId member) const;
  std::size_t child_count(NodeId node) const;
  // The value of the last member with this key (the one that counts when keys repeat).
  std::optional<NodeId> member(NodeId object, std::string_view key) const;

  // The value as compact JSON: object members in ascending byte order of their keys, a repeated
  // key with its last value, strings escaped as `append_json_string` does, numbers as written.
  std::string write(NodeId node) const;

 private:
  struct Node {
    JsonKind kind = JsonKind::null;
    bool boolean_value = false;
    bool text_escaped = false;
    bool key_escaped = false;
    std::uint32_t text_begin = 0;
    std::uint32_t text_end = 0;
    std::uint32_t key_begin = 0;
    std::uint32_t key_end = 0;
    NodeId first_child = no_node;
    NodeId next_sibling = no_node;
  };
  friend class JsonParser;

  std::string source_;
  std::vector<Node> nodes_;
};

// Appends the text as a JSON string: quotation mark, backslash and the control characters below
// U+0020 escaped (short escapes for \b \f \n \r \t, else \u00xx), everything else as itself.
void append_json_string(std::string& out, std::string_view text);

// Builds one compact JSON object whose members are written in ascending byte order of their keys.
class JsonObjectBuilder {
 public:
  JsonObjectBuilder& add_string(std::string key, std::string_view value);
  JsonObjectBuilder& add_boolean(std::string key, bool value);
  // `json` is already compact JSON text (for example a nested builder's result).
  JsonObjectBuilder& add_json(std::string key, std::string json);
  std::string build() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

}  // namespace tavren::hook_proxy
