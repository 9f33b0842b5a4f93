// Values one stage of the master chain measures and later stages read,
// gathered in one place so each stage stays a self-contained processor.
#pragma once

namespace korvex {

struct StageContext {
  // Per block (block preparation).
  float detector_ref = 1.0f;     // R: detector reference gain
  float gate_threshold = 0.0f;   // G: linear gate threshold
  float high_voice = 0.0f;       // hv: high-voice weight
  float low_voice = 0.0f;        // lv: low-voice weight
  float comp_attack = 0.0f;      // ca: tempo-timed compressor attack coefficient
  float comp_release_fast = 0.0f;  // r1
  float comp_release_slow = 0.0f;  // r2

  // Per sample, from input conditioning.
  float input_env = 0.0f;        // E: input envelope (raw)
  float voice_score = 0.0f;      // e
  float sibilance = 0.0f;        // s
  float weak_low = 0.0f;         // w
  float high_level = 0.0f;       // H
  float low_level = 0.0f;        // L
  float presence = 0.0f;         // p: this sample's presence before smoothing
  float floor_gain = 1.0f;       // F
  bool noise_like = false;       // z
  float blend = 0.0f;            // b
  float voice_presence = 0.0f;   // smoothed gate gain
  float dc1 = 0.0f;              // first DC-blocker output of this sample

  // Per sample, from the beat path (the previous sample's until it runs).
  float beat_level = 0.0f;       // mix level of the beat
  float beat_level_for_stage = 0.0f;  // level handed to the stage reverb
};

}  // namespace korvex
