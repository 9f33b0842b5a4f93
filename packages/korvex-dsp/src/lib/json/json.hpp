// The JSON layer every reply and record goes through.
//
// Reading keeps what a plain DOM loses: integers stay apart from numbers
// written with a fraction or exponent (with the literal text kept so a
// 32-bit float can be rounded once, from the decimal), the whole u64 and
// i64 ranges survive, and objects keep every member in order so a key
// given twice can be detected. Writing is compact, with floats in the
// shortest form that reads back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::json {

struct Member;

struct Value {
  enum class Type : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  std::int64_t i = 0;   // Int: a negative integer literal
  std::uint64_t u = 0;  // UInt: a non-negative integer literal
  double d = 0.0;       // Float: the value of a fractional/exponent literal
  std::string text;     // String: content; Float: the literal as written
  std::vector<Value> array;
  std::vector<Member> object;

  bool is_object() const { return type == Type::Object; }
  bool is_integer() const { return type == Type::Int || type == Type::UInt; }
  bool is_number() const { return is_integer() || type == Type::Float; }

  // Last member with this key (a generic reader's "last one wins"), or null.
  const Value* find(std::string_view key) const;

  static Value make_object();
};

struct Member {
  std::string key;
  Value value;
};

// Defined once Member is complete (clang's libstdc++ checks require it).
inline Value Value::make_object() {
  Value v;
  v.type = Type::Object;
  return v;
}

// Parses exactly one JSON value with optional surrounding white space.
// Invalid UTF-8, a byte-order mark, trailing text or nesting deeper than
// kMaxDepth fail (no legitimate record or command nests beyond 4).
// The tree holds at most one Value per two bytes of text and is built
// without spare room, so its memory stays within sizeof(Value) / 2 times
// the text's length (about 56 for a list of one-digit numbers); callers
// that read untrusted text bound its length before parsing.
inline constexpr int kMaxDepth = 128;
std::optional<Value> parse(std::string_view text);

// Argument reading rules of the command channel. Each returns nullopt when
// the value does not fit its rule.
std::optional<float> as_f32(const Value& v);          // any number
std::optional<std::uint64_t> as_u64(const Value& v);  // integer literal 0..2^64-1
std::optional<std::int64_t> as_i64(const Value& v);   // integer literal in i64
std::optional<bool> as_bool(const Value& v);
const std::string* as_text(const Value& v);

// Shortest decimal text that reads back to the same double, with ".0" on
// whole values and exponent form outside 1e-5 .. 1e16; "null" when not finite.
void append_f64(std::string& out, double d);
void append_string(std::string& out, std::string_view s);

// Compact writer. Object keys must be given in ascending byte order by the
// caller (records do so from sorted tables); write(Value) sorts them itself.
class Writer {
 public:
  explicit Writer(std::size_t reserve = 256) { out_.reserve(reserve); }

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& null();
  Writer& boolean(bool b);
  Writer& f32(float f) { return f64(static_cast<double>(f)); }
  Writer& f64(double d);
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  Writer& string(std::string_view s);
  Writer& optional_string(const std::optional<std::string>& s) {
    return s ? string(*s) : null();
  }
  Writer& value(const Value& v);
  // Inserts text that is already one complete JSON value.
  Writer& raw(std::string_view json_text);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool need_comma_ = false;
};

std::string to_text(const Value& v);

}  // namespace korvex::json
