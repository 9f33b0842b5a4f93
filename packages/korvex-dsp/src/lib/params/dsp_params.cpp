/*
 * Reads and writes a DspParams record as JSON through a table of field descriptors built from the
 * KORVEX_DSP_PARAMS list, each pairing a key with a reader, a writer and a refusal message. The
 * read_into overloads check JSON type and range per C++ type, and the write_value overloads mirror
 * them. from_json fills a default record from an object or, when allowed, from a positional array;
 * overlay_json and overlay_refusals apply an object patch to a copy of an existing record. One
 * sorted index both orders written keys and serves binary-search lookup of incoming keys.
 */
#include "params/dsp_params.hpp"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvex {
namespace {

using json::Value;

bool read_into(const Value& v, bool& out) {
  if (auto b = json::as_bool(v)) {
    out = *b;
    return true;
  }
  return false;
}

bool read_into(const Value& v, float& out) {
  if (auto f = json::as_f32(v)) {
    out = *f;
    return true;
  }
  return false;
}

template <typename Int>
bool read_int(const Value& v, Int& out) {
  if (v.type == Value::Type::UInt) {
    // A UInt value is never negative, so only the upper bound matters here; for a uint8_t target,
    // 300 is refused because it exceeds 255.
    if (v.u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return false;
    out = static_cast<Int>(v.u);
    return true;
  }
  if (v.type == Value::Type::Int) {
    // For a signed target only the minimum is checked here; an unsigned target refuses any
    // Int-typed value by falling through to false.
    if constexpr (std::numeric_limits<Int>::is_signed) {
      if (v.i < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) return false;
      out = static_cast<Int>(v.i);
      return true;
    }
  }
  return false;
}

bool read_into(const Value& v, std::uint8_t& out) { return read_int(v, out); }
bool read_into(const Value& v, std::int32_t& out) { return read_int(v, out); }
bool read_into(const Value& v, std::uint64_t& out) { return read_int(v, out); }

bool read_into(const Value& v, std::string& out) {
  if (const std::string* s = json::as_text(v); s && s->size() <= DspParams::kMaxTextBytes) {
    out = *s;
    return true;
  }
  return false;
}

// Only one of the style names; anything else is refused like a wrong type.
bool read_into(const Value& v, AutotuneStyle& out) {
  const std::string* s = json::as_text(v);
  if (!s || s->size() > DspParams::kMaxTextBytes) return false;
  for (std::size_t k = 0; k < kAutotuneStyleNames.size(); ++k) {
    if (*s == kAutotuneStyleNames[k]) {
      // The position of the name in kAutotuneStyleNames becomes the enum value, so the name
      // table's order must match the enumerators' order.
      out = static_cast<AutotuneStyle>(k);
      return true;
    }
  }
  return false;
}

template <typename T, std::size_t N>
bool read_into(const Value& v, std::array<T, N>& out) {
  // The length must match exactly. A refused element stops the loop, but earlier elements have
  // already been written into out.
  if (v.type != Value::Type::Array || v.array.size() != N) return false;
  for (std::size_t k = 0; k < N; ++k) {
    if (!read_into(v.array[k], out[k])) return false;
  }
  return true;
}

void write_value(json::Writer& w, bool b) { w.boolean(b); }
void write_value(json::Writer& w, float f) { w.f32(f); }
// Written as an integer rather than a character, so it reads back through read_int.
void write_value(json::Writer& w, std::uint8_t v) { w.u64(v); }
void write_value(json::Writer& w, std::int32_t v) { w.i64(v); }
void write_value(json::Writer& w, std::uint64_t v) { w.u64(v); }
void write_value(json::Writer& w, const std::string& s) { w.string(s); }
void write_value(json::Writer& w, AutotuneStyle s) {
  // Indexes the same name table that reading searches, so every written style reads back.
  w.string(kAutotuneStyleNames[static_cast<std::size_t>(s)]);
}
template <typename T, std::size_t N>
void write_value(json::Writer& w, const std::array<T, N>& a) {
  w.begin_array();
  for (const T& e : a) write_value(w, e);
  w.end_array();
}

// What a field accepts, for telling a caller why a value was refused.
constexpr std::string_view expected(const bool*) { return "expected true or false"; }
constexpr std::string_view expected(const float*) { return "expected a finite number"; }
constexpr std::string_view expected(const std::uint8_t*) { return "expected an integer from 0 to 255"; }
constexpr std::string_view expected(const std::int32_t*) { return "expected a 32-bit integer"; }
constexpr std::string_view expected(const std::uint64_t*) { return "expected an integer from 0"; }
constexpr std::string_view expected(const std::string*) { return "expected a text of at most 256 bytes"; }
constexpr std::string_view expected(const AutotuneStyle*) { return "expected \"natural\", \"exact\" or \"hard\""; }
template <typename T, std::size_t N>
constexpr std::string_view expected(const std::array<T, N>*) {
  // The message is chosen by length and element type; any array that is not 4 or 6 long gets the
  // 16-integer message.
  if constexpr (N == 4 && std::is_same_v<T, float>) return "expected an array of 4 finite numbers";
  else if constexpr (N == 4) return "expected an array of 4 integers";
  else if constexpr (N == 6) return "expected an array of 6 finite numbers";
  else return "expected an array of 16 integers from 0 to 255";
}

struct FieldDesc {
  std::string_view name;
  bool (*read)(DspParams&, const Value&);
  void (*write)(json::Writer&, const DspParams&);
  std::string_view expects;
};

// Each lambda captures nothing, so it converts to the plain function pointer FieldDesc holds. The
// cast null pointer selects the expected overload by the field's declared type.
#define KORVEX_FIELD_DESC(fname, type, ...)                                        \
  FieldDesc{#fname, [](DspParams& p, const Value& v) { return read_into(v, p.fname); }, \
            [](json::Writer& w, const DspParams& p) { write_value(w, p.fname); },               \
            expected(static_cast<const decltype(DspParams::fname)*>(nullptr))},

const FieldDesc kFields[] = {KORVEX_DSP_PARAMS(KORVEX_FIELD_DESC)};
#undef KORVEX_FIELD_DESC

// The bitset in apply_members and positional reading in from_json both index by these counts, so
// they must agree.
static_assert(std::size(kFields) == DspParams::kFieldCount);

// Field indices sorted by key, for writing and for lookup.
const std::vector<std::uint8_t>& sorted_fields() {
  static const std::vector<std::uint8_t> order = [] {
    // Indices are stored as uint8_t, which holds at most 256 distinct fields.
    std::vector<std::uint8_t> o(std::size(kFields));
    for (std::size_t k = 0; k < o.size(); ++k) o[k] = static_cast<std::uint8_t>(k);
    std::sort(o.begin(), o.end(),
              [](std::uint8_t a, std::uint8_t b) { return kFields[a].name < kFields[b].name; });
    return o;
  }();
  return order;
}

int find_field(std::string_view key) {
  const auto& order = sorted_fields();
  // The search compares names exactly as the sort did, so `order` is valid for lower_bound; an
  // exact match is still checked afterwards.
  auto it = std::lower_bound(order.begin(), order.end(), key,
                             [](std::uint8_t idx, std::string_view k) { return kFields[idx].name < k; });
  if (it != order.end() && kFields[*it].name == key) return *it;
  return -1;
}

// Lays the members of an object over `rec`; false on any refusal. With
// `why`, every refused member is named ("field: reason") instead of
// stopping at the first.
bool apply_members(DspParams& rec, const Value& obj, std::vector<std::string>* why = nullptr) {
  std::bitset<DspParams::kFieldCount> seen;
  bool ok = true;
  for (const json::Member& m : obj.object) {
    const int idx = find_field(m.key);
    // Keys that name no field are ignored rather than refused.
    if (idx < 0) continue;
    std::string_view reason;
    // A repeated key is refused even if its value is valid, and the first occurrence's value stays
    // applied to rec.
    if (seen.test(static_cast<std::size_t>(idx))) {
      reason = "given more than once";
    } else {
      seen.set(static_cast<std::size_t>(idx));
      if (!kFields[idx].read(rec, m.value)) reason = kFields[idx].expects;
    }
    if (reason.empty()) continue;
    ok = false;
    // Without `why`, the first refusal ends the walk.
    if (!why) return false;
    why->push_back(std::string(kFields[idx].name).append(": ").append(reason));
  }
  return ok;
}

}  // namespace

void DspParams::write_json(json::Writer& w) const {
  w.begin_object();
  for (std::uint8_t idx : sorted_fields()) {
    w.key(kFields[idx].name);
    kFields[idx].write(w, *this);
  }
  w.end_object();
}

std::string DspParams::to_json() const {
  json::Writer w(4096);
  write_json(w);
  return w.take();
}

std::optional<DspParams> DspParams::from_json(const Value& v, bool allow_array) {
  // Fields not supplied keep their default values.
  DspParams rec;
  if (v.type == Value::Type::Object) {
    if (!apply_members(rec, v)) return std::nullopt;
    return rec;
  }
  if (allow_array && v.type == Value::Type::Array) {
    // A shorter array fills the leading fields in table order, not sorted key order. A longer
    // array is refused. Example: with 3 elements, fields 0 to 2 are read and the rest keep their
    // defaults.
    if (v.array.size() > kFieldCount) return std::nullopt;
    for (std::size_t k = 0; k < v.array.size(); ++k) {
      if (!kFields[k].read(rec, v.array[k])) return std::nullopt;
    }
    return rec;
  }
  return std::nullopt;
}

std::optional<DspParams> DspParams::overlay_json(const Value& patch) const {
  if (patch.type != Value::Type::Object) return std::nullopt;
  // Equivalent to writing this record, setting the patch's members and
  // reading the whole object back: the record holds no value that would
  // not read back (non-finite floats are refused on reading).
  DspParams rec = *this;
  // rec is a copy, so this record is never changed, even when the patch is refused.
  if (!apply_members(rec, patch)) return std::nullopt;
  return rec;
}

std::vector<std::string> DspParams::overlay_refusals(const Value& patch) const {
  // A non-object patch yields a single refusal, not an empty list.
  if (patch.type != Value::Type::Object) return {"params: expected an object"};
  DspParams rec = *this;
  std::vector<std::string> why;
  // The boolean is not needed: an empty `why` means overlay_json would accept the same patch.
  apply_members(rec, patch, &why);
  return why;
}

}  // namespace korvex
