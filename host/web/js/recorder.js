// Collects the publish packets of one endpoint (role) into a take.

import { base64ToFloat32 } from './pcm.js';

export class RoleRecorder {
  constructor(role) {
    this.role = role;
    this.reset();
    this.state = 'closed'; // 'opening' | 'recording' | 'closing' | 'closed'
    this.generation = null;
  }

  reset() {
    this.chunks = [];
    this.packets = 0;
    this.gaps = 0; // packets missing from the sequence (dropped before they reached the page)
    this.frames = 0;
    this.lastSequence = 0;
    this.revision = null;
    this.sampleRate = 48000;
    this.channels = 2;
    this.badPackets = 0;
  }

  get accepting() {
    return this.state === 'opening' || this.state === 'recording' || this.state === 'closing';
  }

  get seconds() {
    return this.frames / this.sampleRate;
  }

  // Returns the decoded samples when the packet joined the take, else null.
  accept(packet) {
    if (!this.accepting) return null;
    // Every open restarts the numbering at 1; while the open is on its way,
    // anything before a packet 1 belongs to an earlier open.
    if (this.state === 'opening' && packet.sequence === 1 && this.packets > 0) this.reset();
    let samples;
    try {
      samples = base64ToFloat32(packet.base64);
    } catch (e) {
      this.badPackets++;
      return null;
    }
    const channels = packet.channels > 0 ? packet.channels : 2;
    const frames = Math.min(packet.frames, Math.floor(samples.length / channels));
    if (frames <= 0) {
      this.badPackets++;
      return null;
    }
    if (samples.length !== frames * channels) samples = samples.subarray(0, frames * channels);
    const expected = this.lastSequence + 1;
    if (packet.sequence > expected) this.gaps += packet.sequence - expected;
    this.lastSequence = packet.sequence;
    this.revision = packet.revision;
    this.sampleRate = packet.sampleRate || 48000;
    this.channels = channels;
    this.chunks.push(samples);
    this.packets++;
    this.frames += frames;
    return samples;
  }
}
