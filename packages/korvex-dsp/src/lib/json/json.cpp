#include "json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <nlohmann/json.hpp>

namespace korvex::json {

const Value* Value::find(std::string_view key) const {
  if (type != Type::Object) return nullptr;
  for (auto it = object.rbegin(); it != object.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

namespace {

// First pass: checks the text and the nesting depth, and counts the
// children of every container in the order the containers open, so the
// second pass can give each one exactly the room it needs. Growing the
// vectors element by element instead would hold up to three times the
// final tree at once (old and new buffers while the largest one grows).
class ChildCounter : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::uint32_t> counts;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value() {
    if (!open_.empty()) ++counts[open_.back()];
    return true;
  }
  bool open() {
    if (static_cast<int>(open_.size()) >= kMaxDepth) return false;
    value();
    open_.push_back(counts.size());
    counts.push_back(0);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  std::vector<std::size_t> open_;
};

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(const std::vector<std::uint32_t>& counts) : counts_(counts) {
    stack_.reserve(kMaxDepth);
  }

  Value root;
  bool have_root = false;

  bool null() override { return put(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.type = Value::Type::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t n) override {
    Value v;
    if (n >= 0) {
      v.type = Value::Type::UInt;
      v.u = static_cast<std::uint64_t>(n);
    } else {
      v.type = Value::Type::Int;
      v.i = n;
    }
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    Value v;
    v.type = Value::Type::UInt;
    v.u = n;
    return put(std::move(v));
  }
  bool number_float(number_float_t d, const string_t& s) override {
    Value v;
    v.type = Value::Type::Float;
    v.d = d;
    v.text = s;
    return put(std::move(v));
  }
  bool string(string_t& s) override {
    Value v;
    v.type = Value::Type::String;
    v.text = std::move(s);
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::Type::Object); }
  bool key(string_t& k) override {
    pending_keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Type::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool open(Value::Type t) {
    // The counting pass saw the same text, so the containers open in the
    // same order and within the depth bound.
    if (static_cast<int>(stack_.size()) >= kMaxDepth || next_count_ >= counts_.size()) return false;
    const std::size_t n = counts_[next_count_++];
    Value v;
    v.type = t;
    if (t == Value::Type::Array) {
      v.array.reserve(n);
    } else {
      v.object.reserve(n);
    }
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(v));
  }
  bool put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      have_root = true;
      return true;
    }
    Value& top = stack_.back();
    if (top.type == Value::Type::Array) {
      top.array.push_back(std::move(v));
    } else {
      top.object.push_back(Member{std::move(pending_keys_.back()), std::move(v)});
      pending_keys_.pop_back();
    }
    return true;
  }
  const std::vector<std::uint32_t>& counts_;
  std::size_t next_count_ = 0;
  std::vector<Value> stack_;
  std::vector<std::string> pending_keys_;
};

}  // namespace

std::optional<Value> parse(std::string_view text) {
  // nlohmann skips a UTF-8 byte-order mark; JSON text does not allow one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::nullopt;
  }
  // The reader takes a NUL byte for the end of input; JSON text has none
  // outside escapes, so any NUL makes the text invalid.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The reader itself keeps one bit per open container and never recurses,
  // so text nested far beyond the bound is refused at depth kMaxDepth + 1
  // without building anything deeper.
  try {
    ChildCounter counter;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &counter,
                                   nlohmann::json::input_format_t::json, true, false)) {
      return std::nullopt;
    }
    TreeBuilder builder(counter.counts);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, true, false) ||
        !builder.have_root) {
      return std::nullopt;
    }
    return std::move(builder.root);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<float> as_f32(const Value& v) {
  switch (v.type) {
    case Value::Type::UInt:
      return static_cast<float>(v.u);
    case Value::Type::Int:
      return static_cast<float>(v.i);
    case Value::Type::Float: {
      // Round once from the decimal text, not through a double.
      float f = 0.0f;
      const char* first = v.text.data();
      const char* last = first + v.text.size();
#if defined(__cpp_lib_to_chars)
      auto res = std::from_chars(first, last, f);
      if (res.ec == std::errc() && res.ptr == last) return f;
#else
      // No floating-point from_chars (libc++ before 20): strtof in the C
      // locale rounds once from the text too.
      static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
      char* end = nullptr;
      errno = 0;
      f = strtof_l(first, &end, c_locale);
      if (errno == 0 && end == last) return f;
#endif
      // Out of float range: underflow rounds to zero or a subnormal; an
      // overflow would store infinity, which the record could never write
      // back, so it is refused.
      if (std::fabs(v.d) < 1.0) return static_cast<float>(v.d);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::uint64_t> as_u64(const Value& v) {
  if (v.type == Value::Type::UInt) return v.u;
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Value& v) {
  if (v.type == Value::Type::Int) return v.i;
  if (v.type == Value::Type::UInt && v.u <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.u);
  }
  return std::nullopt;
}

std::optional<bool> as_bool(const Value& v) {
  if (v.type == Value::Type::Bool) return v.boolean;
  return std::nullopt;
}

const std::string* as_text(const Value& v) {
  return v.type == Value::Type::String ? &v.text : nullptr;
}

void append_f64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0.0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // sci is "D[.DDD]e[+-]XX": gather the digits and the decimal exponent.
  const std::size_t epos = sci.find('e');
  char digits[32];
  int n = 0;
  for (std::size_t k = 0; k < epos; ++k) {
    if (sci[k] != '.') digits[n++] = sci[k];
  }
  int exp10 = 0;
  std::string_view e = sci.substr(epos + 1);
  if (e.front() == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp10);
  const int kk = exp10 + 1;  // digits before the decimal point
  const int k = kk - n;      // exponent of the last digit
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits + kk, static_cast<std::size_t>(n - kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void Writer::separate() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

Writer& Writer::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
  return *this;
}
Writer& Writer::end_object() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}
Writer& Writer::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}
Writer& Writer::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}
Writer& Writer::key(std::string_view k) {
  separate();
  append_string(out_, k);
  out_ += ':';
  need_comma_ = false;
  return *this;
}
Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}
Writer& Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::f64(double d) {
  separate();
  append_f64(out_, d);
  return *this;
}
Writer& Writer::u64(std::uint64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}
Writer& Writer::i64(std::int64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}
Writer& Writer::string(std::string_view s) {
  separate();
  append_string(out_, s);
  return *this;
}
Writer& Writer::raw(std::string_view json_text) {
  separate();
  out_ += json_text;
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return null();
    case Value::Type::Bool: return boolean(v.boolean);
    case Value::Type::Int: return i64(v.i);
    case Value::Type::UInt: return u64(v.u);
    case Value::Type::Float: return f64(v.d);
    case Value::Type::String: return string(v.text);
    case Value::Type::Array:
      begin_array();
      for (const Value& e : v.array) value(e);
      return end_array();
    case Value::Type::Object: {
      // Sorted by key; of repeated keys the last one is kept.
      std::vector<const Member*> members;
      members.reserve(v.object.size());
      for (const Member& m : v.object) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const Member* a, const Member* b) { return a->key < b->key; });
      begin_object();
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (k + 1 < members.size() && members[k + 1]->key == members[k]->key) continue;
        key(members[k]->key);
        value(members[k]->value);
      }
      return end_object();
    }
  }
  return *this;
}

std::string to_text(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

}  // namespace korvex::json
