/*
 * Walks JSON text with nlohmann-json's SAX parser and turns its events into calls on a stack of
 * frames. Handler tracks the nesting, forwards keys and values to the top frame, and pops that
 * frame when its container closes; a frame answers an opening container by calling push or
 * skip_container on the Reader. A false result stops the parse, and the Reader keeps the first
 * error. The tracking iterator and the Reader share one pointer to the read position, which gives
 * frame errors their line and column.
 */
#include "core/strict_json.h"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

namespace tavren::strict_json {
namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// A pointer into the text that also tells the reader how far the parser has read, so that
// errors found by the frames carry a position.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* position, const char** consumed) : position_(position), consumed_(consumed) {}

  reference operator*() const { return *position_; }
  TrackingIterator& operator++() {
    ++position_;
    *consumed_ = position_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return position_ == other.position_; }

 private:
  const char* position_;
  const char** consumed_;
};

}  // namespace

// Turns the parser's events into frame calls.
class Handler final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Handler(Reader& reader) : reader_(reader) {}

  bool null() override { return scalar(Value{.kind = ValueKind::null}); }
  bool boolean(bool value) override { return scalar(Value{.kind = ValueKind::boolean, .boolean = value}); }
  bool number_integer(number_integer_t) override { return scalar(Value{.kind = ValueKind::other_number}); }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar(Value{.kind = ValueKind::unsigned_integer, .unsigned_integer = value});
  }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(Value{.kind = ValueKind::other_number});
  }
  bool string(string_t& text) override { return scalar(Value{.kind = ValueKind::string, .text = &text}); }
  bool binary(binary_t&) override { return reader_.fail("unexpected binary value"); }

  bool start_object(std::size_t) override { return open(ValueKind::object); }
  bool start_array(std::size_t) override { return open(ValueKind::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    if (reader_.skip_depth_ > 0) return true;
    return reader_.frames_.back()->on_key(reader_, key);
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (!reader_.error_) reader_.error_ = reader_.error_at(position, "syntax error");
    return false;
  }

 private:
  bool scalar(Value value) {
    if (reader_.skip_depth_ > 0) return true;
    return reader_.frames_.back()->on_value(reader_, value);
  }

  bool open(ValueKind kind) {
    // Counted before the skip test, so containers inside skipped values are bounded too: level 128
    // passes and level 129 fails.
    if (++reader_.depth_ > max_nesting_depth) {
      return reader_.fail("nesting deeper than " + std::to_string(max_nesting_depth) + " levels");
    }
    if (reader_.skip_depth_ > 0) {
      ++reader_.skip_depth_;
      return true;
    }
    // Cleared before the frame is asked, and set again by push or skip_container. If a frame
    // returned true without calling either, the closing event would pop the wrong frame, so that
    // case fails below.
    reader_.container_taken_ = false;
    Value value{.kind = kind};
    if (!reader_.frames_.back()->on_value(reader_, value)) return false;
    if (!reader_.container_taken_) return reader_.fail("unexpected " + std::string(kind_name(kind)));
    return true;
  }

  bool close() {
    --reader_.depth_;
    // No frame was pushed for a skipped container, so none is popped. For an unknown key holding
    // [[1]], skip_depth_ goes 1, 2, 1, 0, and the same top frame then gets the next event.
    if (reader_.skip_depth_ > 0) {
      --reader_.skip_depth_;
      return true;
    }
    if (!reader_.frames_.back()->on_end(reader_)) return false;
    reader_.frames_.pop_back();
    return true;
  }

  Reader& reader_;
};

std::string ReadError::message() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool Frame::on_key(Reader& reader, std::string&) { return reader.fail("unexpected key"); }

Reader::Reader(std::string_view text, const char* const* consumed) : text_(text), consumed_(consumed) {}

void Reader::push(std::unique_ptr<Frame> frame) {
  // This can run inside on_value of the current top frame. That frame stays valid when the vector
  // grows, because the vector holds pointers to frames and not the frames themselves.
  frames_.push_back(std::move(frame));
  container_taken_ = true;
}

void Reader::skip_container() {
  skip_depth_ = 1;
  container_taken_ = true;
}

bool Reader::fail(std::string description) {
  if (!error_) {
    error_ = error_at(static_cast<std::size_t>(*consumed_ - text_.data()), std::move(description));
  }
  return false;
}

ReadError Reader::error_at(std::size_t offset, std::string description) const {
  offset = std::min(offset, text_.size());
  const std::string_view before = text_.substr(0, offset);
  const std::size_t line_start = before.rfind('\n');
  ReadError error;
  error.description = std::move(description);
  error.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  error.column = line_start == std::string_view::npos ? offset : offset - line_start - 1;
  // Offset 0, or a newline as the last byte read, gives column 0, which is raised to 1.
  if (error.column == 0) error.column = 1;
  return error;
}

std::expected<void, ReadError> read_document(std::string_view text, std::unique_ptr<Frame> root) {
  // The parser would skip a byte-order mark; the documents read here must not begin with one.
  if (text.starts_with(byte_order_mark)) {
    return std::unexpected(ReadError{"expected value", 1, 1});
  }
  const char* consumed = text.data();
  Reader reader(text, &consumed);
  // The parser takes a NUL byte for the end of the input, which would let anything after it
  // pass; a raw NUL byte is never valid JSON.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    // Adding one counts the NUL itself as read, so the column points at it. The whole text is
    // searched before parsing, so a NUL is reported even when a syntax error comes earlier.
    return std::unexpected(reader.error_at(nul + 1, "unexpected NUL byte"));
  }
  // Put on the stack directly and not through push: the root stands for no container, so no
  // closing event pops it and the stack is never empty while parsing.
  reader.frames_.push_back(std::move(root));
  Handler handler(reader);
  // With strict on, anything but whitespace after the value fails; with ignore_comments off, a
  // comment is a syntax error.
  const bool parsed = nlohmann::json::sax_parse(TrackingIterator(text.data(), &consumed),
                                                TrackingIterator(text.data() + text.size(), &consumed),
                                                &handler, nlohmann::json::input_format_t::json,
                                                /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed) {
    if (reader.error_) return std::unexpected(std::move(*reader.error_));
    return std::unexpected(reader.error_at(text.size(), "syntax error"));
  }
  return {};
}

// Objects and arrays are called map and sequence, so an array where text is wanted reads "invalid
// type: sequence, expected a string".
std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::null: return "null";
    case ValueKind::boolean: return "boolean";
    case ValueKind::unsigned_integer: return "integer";
    case ValueKind::other_number: return "number";
    case ValueKind::string: return "string";
    case ValueKind::object: return "map";
    case ValueKind::array: return "sequence";
  }
  return "value";
}

std::string expected_struct(std::string_view name) { return "struct " + std::string(name); }

namespace {

bool type_error(Reader& reader, const Value& value, std::string_view expected) {
  return reader.fail("invalid type: " + std::string(kind_name(value.kind)) + ", expected " + std::string(expected));
}

}  // namespace

bool read_value(Reader& reader, std::string& out, Value& value) {
  // The kind is tested first because text is set only for strings. The SAX interface lets the
  // handler move from the string it is given, which spares a copy.
  if (value.kind != ValueKind::string) return type_error(reader, value, "a string");
  out = std::move(*value.text);
  return true;
}

bool read_value(Reader& reader, std::optional<std::string>& out, Value& value) {
  // A null clears the field, whereas a missing key never leads here and leaves the field as it
  // was.
  if (value.kind == ValueKind::null) {
    out.reset();
    return true;
  }
  if (value.kind != ValueKind::string) return type_error(reader, value, "a string or null");
  out = std::move(*value.text);
  return true;
}

bool read_value(Reader& reader, bool& out, Value& value) {
  // Nothing is converted: 0, 1 and "true" all fail here.
  if (value.kind != ValueKind::boolean) return type_error(reader, value, "a boolean");
  out = value.boolean;
  return true;
}

bool read_value(Reader& reader, std::uint64_t& out, Value& value) {
  // The parser reports a number written without sign, fraction or exponent that fits 64 bits
  // as unsigned; "-0", "3.0", "1e2" and numbers above 2^64-1 come as other numbers.
  if (value.kind != ValueKind::unsigned_integer) return type_error(reader, value, "an unsigned 64-bit count");
  out = value.unsigned_integer;
  return true;
}

}  // namespace tavren::strict_json
