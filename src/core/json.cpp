/*
 * Reads and writes JSON strictly on top of nlohmann. parse() drives a SAX handler that forwards
 * every event to nlohmann's DOM builder while it tracks nesting depth and one key set per open
 * object. The first duplicate key, excess nesting or syntax error stops the parse with a readable
 * message. The dump helpers replace invalid UTF-8 instead of throwing. RecordReader reads one
 * record from an object or a positional array and keeps only its first error, so callers read
 * fields in sequence and check status once.
 */
#include "core/json.h"

#include <limits>
#include <set>
#include <utility>

namespace kestrova::json {
namespace {

// Builds the DOM like nlohmann's own parser, but refuses a key given twice within one object.
class StrictSax {
 public:
  // The false turns off exceptions in the DOM builder, so every failure comes back as a false
  // return that ends the SAX parse.
  explicit StrictSax(Value& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool b) { return dom_.boolean(b); }
  bool number_integer(Value::number_integer_t n) { return dom_.number_integer(n); }
  bool number_unsigned(Value::number_unsigned_t n) { return dom_.number_unsigned(n); }
  bool number_float(Value::number_float_t n, const Value::string_t& s) {
    return dom_.number_float(n, s);
  }
  bool string(Value::string_t& s) { return dom_.string(s); }
  bool binary(Value::binary_t& b) { return dom_.binary(b); }
  bool start_object(std::size_t n) {
    if (!enter()) return false;
    // Each open object gets its own key set, so the same key in a sibling or nested object is not
    // a duplicate.
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(Value::string_t& k) {
    // insert's second member is false when the key is already in this object's set.
    if (!keys_.back().insert(k).second) {
      error_ = "duplicate key \"" + k + "\"";
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    // This undoes start_object: the closed object's key set is dropped and the depth falls back.
    keys_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  // enter() short-circuits, so the DOM builder never sees an array past the limit. Arrays count
  // toward depth but have no key set.
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag: the rest reads on its own.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != what.npos) {
      what.erase(0, close + 2);
    }
    error_ = std::move(what);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    // Every opening bracket raises the depth by one: 64 nested arrays reach depth 64 and pass,
    // while the 65th is refused.
    if (++depth_ <= kMaxDepth) return true;
    error_ = "arrays and objects nested deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  std::vector<std::set<std::string>> keys_;
  int depth_ = 0;
  std::string error_;
};

template <class J>
std::string dump(const J& v, int indent) {
  // ensure_ascii false writes non-ASCII as UTF-8, and replace turns invalid UTF-8 into U+FFFD
  // instead of throwing.
  return v.dump(indent, ' ', false, J::error_handler_t::replace);
}

}  // namespace

Result<Value> parse(std::string_view text) {
  Value root;
  StrictSax sax(root);
  // The final true makes anything but white space after the value an error.
  if (!Value::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true)) {
    // If the parse failed without any handler setting a message, a generic one is used.
    return error(sax.error().empty() ? "invalid JSON" : sax.error());
  }
  return root;
}

std::string compact(const Value& v) { return dump(v, -1); }
std::string compact(const Ordered& v) { return dump(v, -1); }
std::string indented(const Ordered& v) { return dump(v, 2); }

std::string describe_type(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "a boolean";
    case Value::value_t::string:
      return "a string";
    case Value::value_t::array:
      return "an array";
    case Value::value_t::object:
      return "an object";
    case Value::value_t::number_float:
      return "a number with a fraction";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "an integer";
    default:
      return "an unsupported value";
  }
}

RecordReader::RecordReader(const Value& v, std::vector<std::string_view> keys,
                           std::size_t min_array_len)
    : v_(v), keys_(std::move(keys)) {
  if (v_.is_array()) {
    // With 4 keys and min_array_len 3, an array of 3 or 4 values is accepted, while 1 or 5 is
    // refused.
    if (v_.size() < min_array_len || v_.size() > keys_.size()) {
      fail("invalid length " + std::to_string(v_.size()) + " for a record written as an array, " +
           "expected " +
           (min_array_len == keys_.size()
                ? std::to_string(keys_.size())
                : std::to_string(min_array_len) + " to " + std::to_string(keys_.size())) +
           " values");
    }
  } else if (!v_.is_object()) {
    fail("expected an object or an array, found " + describe_type(v_));
  }
}

const Value* RecordReader::lookup(std::string_view key, bool required) {
  // Once in error, every lookup returns nullptr, so later getters yield their empty defaults.
  if (error_) return nullptr;
  const Value* found = nullptr;
  if (v_.is_object()) {
    auto it = v_.find(key);
    if (it != v_.end()) found = &*it;
  } else {
    // Element i stands for keys_[i]; keys past the array's length count as missing.
    for (std::size_t i = 0; i < keys_.size() && i < v_.size(); ++i) {
      if (keys_[i] == key) found = &v_[i];
    }
  }
  if (!found && required) fail("missing field \"" + std::string(key) + "\"");
  return found;
}

void RecordReader::wrong_type(std::string_view key, const Value& v, std::string_view expected) {
  fail("invalid type for \"" + std::string(key) + "\": expected " + std::string(expected) +
       ", found " + describe_type(v));
}

std::string RecordReader::text(std::string_view key) {
  const Value* v = lookup(key, true);
  if (!v) return {};
  if (!v->is_string()) {
    wrong_type(key, *v, "a string");
    return {};
  }
  return v->get<std::string>();
}

std::string RecordReader::text_or(std::string_view key, std::string fallback) {
  // Returning empty here keeps the fallback from appearing after an earlier failure.
  if (error_) return {};
  if (!lookup(key, false)) return fallback;
  // The key is present, so text() can only fail on its type; a null value is a wrong type here.
  return text(key);
}

std::optional<std::string> RecordReader::optional_text(std::string_view key) {
  const Value* v = lookup(key, false);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    wrong_type(key, *v, "a string or null");
    return std::nullopt;
  }
  return v->get<std::string>();
}

bool RecordReader::flag(std::string_view key) {
  const Value* v = lookup(key, true);
  if (!v) return false;
  if (!v->is_boolean()) {
    wrong_type(key, *v, "a boolean");
    return false;
  }
  return v->get<bool>();
}

bool RecordReader::flag_or(std::string_view key, bool fallback) {
  if (error_) return false;
  if (!lookup(key, false)) return fallback;
  return flag(key);
}

std::optional<std::uint64_t> RecordReader::optional_u64(std::string_view key) {
  const Value* v = lookup(key, false);
  if (!v || v->is_null()) return std::nullopt;
  // nlohmann stores a non-negative whole number as unsigned, so -1, 1.5 and anything above the
  // 64-bit range fail here.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  wrong_type(key, *v, "an unsigned 64-bit integer or null");
  return std::nullopt;
}

std::optional<std::int64_t> RecordReader::optional_i64(std::string_view key) {
  const Value* v = lookup(key, false);
  if (!v || v->is_null()) return std::nullopt;
  // Signed values pass, and unsigned ones pass only up to INT64_MAX.
  if (v->is_number_integer() &&
      !(v->is_number_unsigned() &&
        v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
    return v->get<std::int64_t>();
  }
  wrong_type(key, *v, "a signed 64-bit integer or null");
  return std::nullopt;
}

std::optional<std::int32_t> RecordReader::optional_i32(std::string_view key) {
  const Value* v = lookup(key, false);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number_integer()) {
    // The range check depends on how the number is stored: 2147483648 is unsigned and above
    // INT32_MAX, so it fails, while -2147483648 is signed and fits.
    bool fits = v->is_number_unsigned()
                    ? v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<int32_t>::max())
                    : v->get<std::int64_t>() >= std::numeric_limits<int32_t>::min() &&
                          v->get<std::int64_t>() <= std::numeric_limits<int32_t>::max();
    if (fits) return static_cast<std::int32_t>(v->get<std::int64_t>());
  }
  wrong_type(key, *v, "a signed 32-bit integer or null");
  return std::nullopt;
}

std::optional<double> RecordReader::optional_number(std::string_view key) {
  const Value* v = lookup(key, false);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  wrong_type(key, *v, "a number or null");
  return std::nullopt;
}

const Value* RecordReader::find(std::string_view key) { return lookup(key, false); }

void RecordReader::fail(std::string text) {
  // A later problem never replaces the first one.
  if (!error_) error_ = std::move(text);
}

Status RecordReader::status() const {
  if (error_) return error(*error_);
  return kestrova::ok();
}

}  // namespace kestrova::json
