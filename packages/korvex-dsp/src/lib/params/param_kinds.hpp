// The kind of each parameter-record field's type, for code that walks the
// fields through KORVEX_DSP_PARAMS and needs to know what values to make
// (the soak's and the fuzzers' random records).
#pragma once

#include <cstdint>
#include <string>

#include "params/dsp_params.hpp"

namespace korvex {

// Choice: a text that must be one of a fixed set of names
// (kAutotuneStyleNames for the one such field).
enum class ParamKind { Bool, F32, U8, I32, U64, Text, Choice, F32x4, I32x4, U8x16, F32x6 };

constexpr ParamKind kind_of(const bool*) { return ParamKind::Bool; }
constexpr ParamKind kind_of(const float*) { return ParamKind::F32; }
constexpr ParamKind kind_of(const std::uint8_t*) { return ParamKind::U8; }
constexpr ParamKind kind_of(const std::int32_t*) { return ParamKind::I32; }
constexpr ParamKind kind_of(const std::uint64_t*) { return ParamKind::U64; }
constexpr ParamKind kind_of(const std::string*) { return ParamKind::Text; }
constexpr ParamKind kind_of(const AutotuneStyle*) { return ParamKind::Choice; }
constexpr ParamKind kind_of(const F32x4*) { return ParamKind::F32x4; }
constexpr ParamKind kind_of(const I32x4*) { return ParamKind::I32x4; }
constexpr ParamKind kind_of(const U8x16*) { return ParamKind::U8x16; }
constexpr ParamKind kind_of(const F32x6*) { return ParamKind::F32x6; }

}  // namespace korvex
