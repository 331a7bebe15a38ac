#pragma once

// A strict reader of JSON documents into typed records, built on nlohmann-json's SAX interface.
//
// A record is read from an object (members matched to its fields by exact key; unknown keys
// skipped whatever they hold; a known key given twice fails) or, where the record allows it, from
// an array holding its field values in declared order. Fields are typed: text (a string),
// optional text (a string or null), boolean, count (an unsigned 64-bit integer written without
// sign, fraction or exponent), enumeration (one of its wire words, or an object with exactly one
// such key whose value is null), nested record, and list of records. Missing fields keep the
// record's default or fail the read when required. Strings must be valid UTF-8; a byte-order mark,
// trailing characters and nesting deeper than the limit fail the read. Whatever fails, the reader
// gives a description with the line and column, never a partial record.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tavren::strict_json {

// Containers nested deeper than this fail the read.
inline constexpr std::size_t max_nesting_depth = 128;

struct ReadError {
  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;

  // "description at line L column C"
  std::string message() const;
};

// What a field gives when its key is missing (object form) or the array ends before it.
enum class Absent {
  required,   // the read fails
  defaulted,  // the field keeps the record's default value
  nullable,   // a text-or-null field: absent when its key is missing, but an element of the
              // array form that must be there (possibly null)
};

enum class ValueKind { null, boolean, unsigned_integer, other_number, string, object, array };

// The start of one JSON value as the reader meets it.
struct Value {
  ValueKind kind = ValueKind::null;
  bool boolean = false;
  std::uint64_t unsigned_integer = 0;
  std::string* text = nullptr;  // for a string: its decoded text, which a reader may move from
};

class Reader;

// Reads the content of one open container (or, for the root, the document's one value).
class Frame {
 public:
  virtual ~Frame() = default;
  // A value starts inside this frame's container. A frame given an object or an array either
  // pushes a frame for it or skips it.
  virtual bool on_value(Reader& reader, Value& value) = 0;
  // A member key of this frame's object.
  virtual bool on_key(Reader& reader, std::string& key);
  // This frame's container closes; the frame is dropped afterwards.
  virtual bool on_end(Reader& reader) = 0;
};

class Reader {
 public:
  // Reads the container that was just opened with the frame.
  void push(std::unique_ptr<Frame> frame);
  // Skips the container that was just opened, with everything inside it.
  void skip_container();
  // Records the failure at the current position; returns false so that callers can return it.
  bool fail(std::string description);

 private:
  friend class Handler;
  friend std::expected<void, ReadError> read_document(std::string_view, std::unique_ptr<Frame>);

  Reader(std::string_view text, const char* const* consumed);
  ReadError error_at(std::size_t offset, std::string description) const;

  std::string_view text_;
  const char* const* consumed_;
  std::vector<std::unique_ptr<Frame>> frames_;
  std::size_t depth_ = 0;
  std::size_t skip_depth_ = 0;
  bool container_taken_ = false;
  std::optional<ReadError> error_;
};

// Reads the whole text as one JSON value into the root frame.
std::expected<void, ReadError> read_document(std::string_view text, std::unique_ptr<Frame> root);

// The name of a value's kind in read errors.
std::string_view kind_name(ValueKind kind);

// ---------------------------------------------------------------------------------------------
// Typed records.

template <class R>
using FieldRead = bool (*)(Reader&, R&, Value&);

template <class R>
struct Field {
  std::string_view key;
  Absent absent;
  FieldRead<R> read;
};

// Specialised for each record type: static constexpr std::string_view name; static constexpr
// bool accepts_array_form; static std::span<const Field<R>> fields().
template <class R>
struct RecordTraits;

// Specialised for each enumeration: static constexpr std::string_view name; static
// std::span<const std::string_view> wire_values() (in code order: the value with code 0 first).
template <class E>
struct EnumTraits;

template <class R>
concept Record = requires { RecordTraits<R>::name; };

template <class E>
concept Enumeration = std::is_enum_v<E> && requires { EnumTraits<E>::name; };

bool read_value(Reader& reader, std::string& out, Value& value);
bool read_value(Reader& reader, std::optional<std::string>& out, Value& value);
bool read_value(Reader& reader, bool& out, Value& value);
bool read_value(Reader& reader, std::uint64_t& out, Value& value);
template <Enumeration E>
bool read_value(Reader& reader, E& out, Value& value);
template <Record R>
bool read_value(Reader& reader, R& out, Value& value);
template <Record R>
bool read_value(Reader& reader, std::vector<R>& out, Value& value);

std::string expected_struct(std::string_view name);

template <class E>
std::optional<E> enum_from_wire(std::string_view text) {
  const auto wire = EnumTraits<E>::wire_values();
  for (std::size_t code = 0; code < wire.size(); ++code) {
    if (wire[code] == text) return static_cast<E>(code);
  }
  return std::nullopt;
}

template <class E>
std::string unknown_variant(std::string_view text) {
  return "unknown variant `" + std::string(text) + "`, expected variant identifier of " +
         std::string(EnumTraits<E>::name);
}

// An enumeration written as an object with one member: {"ready": null}.
template <class E>
class EnumObjectFrame final : public Frame {
 public:
  explicit EnumObjectFrame(E& out) : out_(out) {}

  bool on_key(Reader& reader, std::string& key) override {
    if (state_ != State::key) return reader.fail("expected variant identifier with one member");
    const auto value = enum_from_wire<E>(key);
    if (!value) return reader.fail(unknown_variant<E>(key));
    out_ = *value;
    state_ = State::null;
    return true;
  }
  bool on_value(Reader& reader, Value& value) override {
    if (value.kind != ValueKind::null) {
      return reader.fail("invalid type: " + std::string(kind_name(value.kind)) + ", expected unit variant");
    }
    state_ = State::end;
    return true;
  }
  bool on_end(Reader& reader) override {
    if (state_ != State::end) return reader.fail("expected variant identifier");
    return true;
  }

 private:
  enum class State { key, null, end };
  E& out_;
  State state_ = State::key;
};

template <Enumeration E>
bool read_value(Reader& reader, E& out, Value& value) {
  if (value.kind == ValueKind::string) {
    const auto parsed = enum_from_wire<E>(*value.text);
    if (!parsed) return reader.fail(unknown_variant<E>(*value.text));
    out = *parsed;
    return true;
  }
  if (value.kind == ValueKind::object) {
    reader.push(std::make_unique<EnumObjectFrame<E>>(out));
    return true;
  }
  return reader.fail("invalid type: " + std::string(kind_name(value.kind)) + ", expected variant identifier");
}

template <class R>
class RecordFrame final : public Frame {
 public:
  RecordFrame(R& record, bool array_form) : record_(record), array_form_(array_form) {}

  bool on_key(Reader& reader, std::string& key) override {
    const auto fields = RecordTraits<R>::fields();
    pending_ = fields.size();
    for (std::size_t index = 0; index < fields.size(); ++index) {
      if (fields[index].key == key) pending_ = index;
    }
    if (pending_ == fields.size()) return true;  // unknown: its value is skipped
    if (seen_ & bit(pending_)) return reader.fail("duplicate field `" + key + "`");
    seen_ |= bit(pending_);
    return true;
  }

  bool on_value(Reader& reader, Value& value) override {
    const auto fields = RecordTraits<R>::fields();
    if (!array_form_) {
      if (pending_ == fields.size()) {
        if (value.kind == ValueKind::object || value.kind == ValueKind::array) reader.skip_container();
        return true;
      }
      return fields[pending_].read(reader, record_, value);
    }
    if (next_ == fields.size()) return reader.fail(length_error(next_ + 1));
    seen_ |= bit(next_);
    return fields[next_++].read(reader, record_, value);
  }

  bool on_end(Reader& reader) override {
    const auto fields = RecordTraits<R>::fields();
    for (std::size_t index = 0; index < fields.size(); ++index) {
      if (seen_ & bit(index)) continue;
      const Absent absent = fields[index].absent;
      if (array_form_ && absent != Absent::defaulted) return reader.fail(length_error(next_));
      if (absent == Absent::required) {
        return reader.fail("missing field `" + std::string(fields[index].key) + "`");
      }
    }
    return true;
  }

 private:
  static std::uint32_t bit(std::size_t index) { return std::uint32_t{1} << index; }
  static std::string length_error(std::size_t length) {
    return "invalid length " + std::to_string(length) + ", expected " +
           expected_struct(RecordTraits<R>::name) + " with " +
           std::to_string(RecordTraits<R>::fields().size()) + " elements";
  }

  R& record_;
  bool array_form_;
  std::size_t pending_ = 0;  // object form: the field whose value comes next (size: unknown key)
  std::size_t next_ = 0;     // array form: the field of the next element
  std::uint32_t seen_ = 0;
};

template <Record R>
bool open_record(Reader& reader, R& out, Value& value) {
  const bool array_form = value.kind == ValueKind::array && RecordTraits<R>::accepts_array_form;
  if (value.kind != ValueKind::object && !array_form) {
    return reader.fail("invalid type: " + std::string(kind_name(value.kind)) + ", expected " +
                       expected_struct(RecordTraits<R>::name));
  }
  // Value-initialised (R(), not R{}): the record starts from zeroed storage, which also keeps
  // g++ 12's optimiser from a false "may be used uninitialized" on its strings.
  out = R();
  reader.push(std::make_unique<RecordFrame<R>>(out, array_form));
  return true;
}

template <Record R>
bool read_value(Reader& reader, R& out, Value& value) {
  return open_record(reader, out, value);
}

template <class R>
class ListFrame final : public Frame {
 public:
  explicit ListFrame(std::vector<R>& items) : items_(items) {}

  bool on_value(Reader& reader, Value& value) override {
    // The element frame holds a reference to the new element; the next element is only added
    // after that frame has been dropped.
    items_.emplace_back();
    return open_record(reader, items_.back(), value);
  }
  bool on_end(Reader&) override { return true; }

 private:
  std::vector<R>& items_;
};

template <Record R>
bool read_value(Reader& reader, std::vector<R>& out, Value& value) {
  if (value.kind != ValueKind::array) {
    return reader.fail("invalid type: " + std::string(kind_name(value.kind)) + ", expected a sequence");
  }
  out.clear();
  reader.push(std::make_unique<ListFrame<R>>(out));
  return true;
}

// The reading function of one member: `field<&CoreDaemon::running>("running", Absent::defaulted)`.
template <class Member>
struct MemberOwner;
template <class Owner, class Type>
struct MemberOwner<Type Owner::*> {
  using type = Owner;
};

template <auto Member>
bool read_member(Reader& reader, typename MemberOwner<decltype(Member)>::type& record, Value& value) {
  return read_value(reader, record.*Member, value);
}

template <auto Member>
constexpr Field<typename MemberOwner<decltype(Member)>::type> field(std::string_view key, Absent absent) {
  return {key, absent, &read_member<Member>};
}

// The document's one value, read as the record.
template <Record R>
class RootFrame final : public Frame {
 public:
  explicit RootFrame(R& record) : record_(record) {}
  bool on_value(Reader& reader, Value& value) override { return open_record(reader, record_, value); }
  bool on_end(Reader&) override { return true; }

 private:
  R& record_;
};

// Reads the whole text as one record.
template <Record R>
std::expected<R, ReadError> read_record_document(std::string_view text) {
  R record = R();  // value-initialised, as in open_record
  auto result = read_document(text, std::make_unique<RootFrame<R>>(record));
  if (!result) return std::unexpected(std::move(result.error()));
  return record;
}

}  // namespace tavren::strict_json
