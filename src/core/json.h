#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kestrova::json {

// Objects keep their keys in ascending byte order, so a compact dump is a sorted-key body.
using Value = nlohmann::json;
// Objects keep insertion order: for files whose keys are written in a fixed declaration order.
using Ordered = nlohmann::ordered_json;

// How deep arrays and objects may nest in what parse() takes. Every format the agent reads (its
// files, the service's answers, the page's arguments) stays within a few levels; a value copies,
// compares and writes itself recursively, so deeper input could exhaust the stack.
inline constexpr int kMaxDepth = 64;

// Reads one JSON value strictly: a key given twice, nesting deeper than kMaxDepth or anything but
// white space after the value is an error. Invalid UTF-8 is an error too.
Result<Value> parse(std::string_view text);

// Compact form, keys as the value holds them; invalid UTF-8 in strings becomes U+FFFD.
std::string compact(const Value& v);
std::string compact(const Ordered& v);
// Indented form: two-space steps, "key": value, non-ASCII as UTF-8, no line break at the end.
std::string indented(const Ordered& v);

// A JSON value written out in compact form. Made from an Ordered object it keeps that object's
// key order, from a Value its sorted order: what travels on keeps the order it was built in.
class Serialized {
 public:
  Serialized(const Value& v) : text_(compact(v)) {}
  Serialized(const Ordered& v) : text_(compact(v)) {}
  const std::string& text() const { return text_; }
  // The value read back.
  Value parse() const { return Value::parse(text_); }
  bool operator==(const Serialized&) const = default;

 private:
  std::string text_;
};

// "a string", "null", "an object", ... for error texts.
std::string describe_type(const Value& v);

// Reads one record that comes either as a JSON object (keys in any order, unknown keys ignored) or
// as a JSON array of its values in declaration order, of which the trailing ones past
// `min_array_len` may be left off. The first problem found is kept; the getters then return empty
// values and `status()` reports it, so a record reads as a flat list of fields.
class RecordReader {
 public:
  RecordReader(const Value& v, std::vector<std::string_view> keys, std::size_t min_array_len);

  // Required text: missing or not a string is an error.
  std::string text(std::string_view key);
  // Text whose missing key takes `fallback`; null is still a wrong type.
  std::string text_or(std::string_view key, std::string fallback);
  // Null or missing means absent.
  std::optional<std::string> optional_text(std::string_view key);
  bool flag(std::string_view key);
  bool flag_or(std::string_view key, bool fallback);
  std::optional<std::uint64_t> optional_u64(std::string_view key);
  std::optional<std::int32_t> optional_i32(std::string_view key);
  std::optional<std::int64_t> optional_i64(std::string_view key);
  std::optional<double> optional_number(std::string_view key);
  // The raw value, or nullptr when the key is missing (or the record is already in error).
  const Value* find(std::string_view key);

  // Records a problem of the caller's own (the first one wins).
  void fail(std::string text);
  bool ok() const { return !error_; }
  Status status() const;

 private:
  const Value* lookup(std::string_view key, bool required);
  void wrong_type(std::string_view key, const Value& v, std::string_view expected);

  const Value& v_;
  std::vector<std::string_view> keys_;
  std::optional<std::string> error_;
};

}  // namespace kestrova::json
