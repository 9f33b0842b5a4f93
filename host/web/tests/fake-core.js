// A stand-in for the native host and its studio core, injected before the page
// loads. It answers the command channel like the core does (reply shapes,
// clamping, the all-or-nothing parameter update, load errors) and records
// every message the page posts. Tests steer it through window.__fake.
(() => {
  const opts = Object.assign({
    replyAsObject: false,     // hand the reply over as an object instead of JSON text
    drop: [],                 // operations that never get an answer
    hold: [],                 // operations answered only at __fake.release(), as they stood when asked
    refuse: [],               // parameter keys whose updates the record refuses
    hostExtras: false,        // register the optional "zantaroHost" handler too
    chosenPath: '/music/chosen-beat.flac',
    savedDir: '/home/singer/Music',
    extra: {},                // operation → members added to its replies
    lyrics: {},               // lyrics file path → its text (host commands)
    lyricsOffsets: {},        // beat path → the singer's stored lyrics offset (ms)
    chosenLyricsPath: '/music/picked.lrc', // null: the singer cancels the chooser
    advance: false,           // the playing position moves with the clock
    chosenFolder: '/music',   // null: the singer cancels the folder chooser
    libraryFiles: null,       // song path → what the library reads from it (null: the songs below)
    libraryNotice: null,      // library.status's notice (a rebuilt library file…)
    takes: [],                // takes the host already knows
    settings: {},             // stored settings by name
    presets: [],              // the singer's stored presets
    exportFails: false,       // exporting to opus fails (no encoder)
    hostFails: {},            // host operation → the error it answers, storing nothing
  }, window.__fakeOptions || {});

  // What the library reads from the files in each folder; a song with an
  // error could not be read.
  const song = (path, title, artist, durationMs, key_name, bpm, more = {}) => Object.assign({
    path, title, artist, durationMs, key_name, bpm, key_source: key_name ? 'title' : null,
    bpm_source: bpm ? 'audio' : null, analysed: true, error: null, lastSungMs: null, timesSung: 0,
    favourite: false, lyricsOffsetMs: 0, addedMs: 0,
  }, more);
  const libraryFiles = opts.libraryFiles || Object.fromEntries([
    song('/music/beat.mp3', 'Beat One', 'Zed Artist', 30000, 'Am', 100, { addedMs: 1 }),
    song('/music/chosen-beat.flac', 'Chosen', 'Alpha Band', 12000, 'C', 92, { addedMs: 2 }),
    song('/music/broken.mp3', 'broken', '', 0, null, null, { error: 'Cannot decode: invalid data', analysed: false, addedMs: 3 }),
    song('/music/new-song.m4a', 'Mùa thu', 'Bảo Anh', 200000, null, null, { analysed: false, addedMs: 4 }),
  ].map((x) => [x.path, x]));

  const tracks = {
    '/music/beat.mp3': 30000,
    '/music/chosen-beat.flac': 12000,
  };
  // What the core's analysis finds in each track (null: nothing).
  const analyses = {
    '/music/beat.mp3': { bpm: 100, bpm_source: 'audio', is_minor: true, key_name: 'Am', key_source: 'title', scale_id: 'A_Minor' },
    '/music/chosen-beat.flac': null,
  };
  const NOTES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];

  const params = {
    beat_volume: 0.7799999713897705, reverb_volume: 0.6499999761581421, vocal_gain: 1.0,
    autotune_enabled: true, autotune_style: 'natural', retune_speed: 0.5199999809265137, humanize_pct: 0.20000000298023224,
    flex_tune_pct: 0.3799999952316284, root_key: 2, scale_is_minor: true, scale_chromatic: false,
    send_key_to_autotune: true, pitch_432hz_mode: false, chong_be_harmony: false,
    harmony_gains: [0.4000000059604645, 0.3199999928474426, 0.25999999046325684, 0.18000000715255737],
    harmony_semitones: [4, 7, -5, 12], doubler_mix: 0.0, reverb_enabled: true,
    tc_vang_dai_level: 0.5799999833106995, tc_vang_ngan_level: 0.5, reverb_room_size: 0.6600000262260437,
    delay_enabled: false, tc_delay_level: 0.0, delay_note_div: '1/8', delay_feedback: 0.10000000149011612,
    eq_enabled: true, eq_low_db: 0.0, eq_mid_db: 0.0, eq_high_db: 0.0, comp_enabled: true,
    comp_thresh_db: -18.0, comp_ratio: 4.0, comp_makeup_db: 1.5, deesser_enabled: true,
    deesser_amount: 0.41999998688697815, dj_fx_vocal: false, dj_fx_mode: '08 - Up-Down Delay',
    dj_fx_stop: false, autodj_tapestop_speed: 0.5, autodj_filter_cutoff_hz: 16000.0,
    tc_remix_flanger: false, tc_lofi_radio: false, beat_gate_enabled: false, beat_gate_mix: 1.0,
    beat_gate_steps: [1, 0, 1, 0, 1, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1], vocal_remover_karaoke: false,
    vocal_cancel_pct: 0.0, bpm: 70.0, master_limiter_ceiling_db: -0.5, beat_semitone_shift: 0,
    hardware_input_profile: 1, audio_chain_mode: 2,
  };
  const intKeys = new Set(['root_key', 'beat_semitone_shift', 'hardware_input_profile', 'audio_chain_mode']);

  const core = {
    params,
    player: { durationMs: 0, gain: 0.8500000238418579, positionMs: 0, source: null, state: 'idle' },
    monitor_enabled: true, monitor_gain: 0.8500000238418579, input_muted: false, publish_muted: false,
    preset: 'Sân khấu 3D (Nổi Giọng, Vang Nhung)', reverb_mode: '6-Stage 3D', revision: 0,
    routing: {
      bluetooth_a2dp_mic_fallback: false, hardware_input_profile: 1, input_route: 'headset_mic48k',
      output_route: 'wired_headset', warning_message: null,
    },
    telemetry: {
      active_beatgate_step: 0, beat_rms_db: -60.0, comp_reduction_db: 0.0, corrected_vocal_hz: 0.0,
      crackle_index_pct: 0.20000000298023224, deesser_reduction_db: 0.0, detected_bpm: 70.0,
      detected_key_name: 'Dm', detected_vocal_hz: 0.0, gate_open: false, latency_ms: 5.329999923706055,
      master_peak_db: -60.0, reverb_active_gain: 0.6800000071525574, signal_purity_db: 52.0,
      vocal_rms_db: -60.0, warmth_blend_pct: 95.0,
    },
    endpoints: { primary: { generation: 0, active: false, sent: 0 }, backing: { generation: 0, active: false, sent: 0 } },
    analysis: null,
    followLive: false,
    tracker: { bpm: null, key_name: null, mode: 'following' },
  };

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const isInt = (v) => typeof v === 'number' && Number.isInteger(v);
  const f32 = (v) => Math.fround(v);

  // With `advance`, a playing track's position follows the clock.
  function advance() {
    const p = core.player;
    const now = performance.now();
    if (opts.advance && p.playing && p.since !== undefined) {
      p.positionMs = Math.min(p.durationMs, p.positionMs + Math.round(now - p.since));
    }
    p.since = now;
  }

  function status() {
    advance();
    const p = core.player;
    let state = 'stopped';
    if (p.durationMs === 0) state = 'idle';
    else if (p.playing) state = 'playing';
    else if (p.positionMs > 0 && p.positionMs < p.durationMs) state = 'paused';
    return { analysis: core.analysis, durationMs: p.durationMs, gain: p.gain, positionMs: p.positionMs, source: p.source, state };
  }

  // Like the core's key reading: a letter, an optional # or b, then nothing
  // (major) or "m" (minor); answers the sharp name or null.
  function keyName(text) {
    const m = /^\s*([A-G])([#b]?)(m?)\s*$/.exec(text);
    if (!m) return null;
    const pc = ({ C: 0, D: 2, E: 4, F: 5, G: 7, A: 9, B: 11 }[m[1]] + (m[2] === '#' ? 1 : m[2] === 'b' ? -1 : 0) + 12) % 12;
    return NOTES[pc] + m[3];
  }

  function lockTracker(key, bpm) {
    core.tracker = { bpm: f32(clamp(bpm, 40, 200)), key_name: key, mode: 'locked' };
  }

  function trackerReply() {
    return { ok: true, tracker: Object.assign({}, core.tracker) };
  }

  // Like the core's overlay: every member must fit its field, or nothing changes.
  function overlay(patch) {
    if (!patch || typeof patch !== 'object' || Array.isArray(patch)) return;
    for (const [k, v] of Object.entries(patch)) {
      if (!(k in params)) continue;
      if (opts.refuse.includes(k)) return;
      const cur = params[k];
      if (Array.isArray(cur)) {
        if (!Array.isArray(v) || v.length !== cur.length || !v.every((x) => typeof x === 'number')) return;
      } else if (typeof cur === 'boolean' && typeof v !== 'boolean') return;
      else if (typeof cur === 'string' && typeof v !== 'string') return;
      else if (typeof cur === 'number' && (typeof v !== 'number' || (intKeys.has(k) && !isInt(v)))) return;
    }
    for (const [k, v] of Object.entries(patch)) {
      if (!(k in params)) continue;
      if (typeof v === 'number' && !intKeys.has(k)) params[k] = f32(v);
      else if (k === 'harmony_gains') params[k] = v.map(f32);
      else params[k] = v;
    }
    core.revision++;
  }

  function endpoint(role) {
    return role === 'backing' ? core.endpoints.backing : core.endpoints.primary;
  }

  function handle(operation, args) {
    const a = args && typeof args === 'object' && !Array.isArray(args) ? args : {};
    switch (operation) {
      case 'player.load': case 'player.loadTrack': {
        const path = typeof a.source === 'string' ? a.source : typeof a.path === 'string' ? a.path : '';
        const take = lib.takes.find((t) => t.path === path); // a saved take plays like a beat
        if (!(path in tracks) && !take) return { error: 'Không mở được file nhạc: No such file or directory', ok: false };
        Object.assign(core.player, { durationMs: take ? take.durationMs : tracks[path], positionMs: 0, source: path, playing: false });
        core.analysis = analyses[path] ? Object.assign({}, analyses[path]) : null;
        if (core.analysis && !core.followLive) lockTracker(core.analysis.key_name, core.analysis.bpm);
        else core.tracker = { bpm: null, key_name: null, mode: 'following' };
        return status();
      }
      case 'player.play':
        if (core.player.durationMs > 0) {
          if (core.player.positionMs >= core.player.durationMs) core.player.positionMs = 0;
          core.player.playing = true;
        }
        return status();
      case 'player.pause': core.player.playing = false; return status();
      case 'player.stop': core.player.playing = false; core.player.positionMs = 0; return status();
      case 'player.seek':
        core.player.positionMs = Math.min(isInt(a.positionMs) && a.positionMs >= 0 ? a.positionMs : 0, core.player.durationMs);
        return status();
      case 'player.status': case 'player.getState': return status();
      case 'player.setGain':
        core.player.gain = f32(clamp(typeof a.gain === 'number' ? a.gain : 0.85, 0, 2));
        return status();
      case 'player.setPitch':
        if (isInt(a.semitones)) {
          params.beat_semitone_shift = clamp(a.semitones, -12, 12);
          core.revision++;
        }
        return status();
      case 'audio.setMute': case 'audio.setMuted':
        if (typeof a.muted === 'boolean') core.publish_muted = a.muted;
        return { muted: core.publish_muted, ok: true };
      case 'audio.setInputMuted':
        if (typeof a.muted === 'boolean') core.input_muted = a.muted;
        return { inputMuted: core.input_muted, ok: true };
      case 'audio.setMonitor':
        if (typeof a.enabled === 'boolean') core.monitor_enabled = a.enabled;
        if (typeof a.gain === 'number') core.monitor_gain = f32(clamp(a.gain, 0, 2));
        return { monitorEnabled: core.monitor_enabled, monitorGain: core.monitor_gain, ok: true };
      case 'audio.getState': case 'korvex.dsp.get': case 'korvex.dsp.telemetry': case 'audio.korvex.getSnapshot':
        return {
          input_muted: core.input_muted, monitor_enabled: core.monitor_enabled, monitor_gain: core.monitor_gain,
          ok: true, params: JSON.parse(JSON.stringify(params)), preset: core.preset,
          publish_muted: core.publish_muted, reverb_mode: core.reverb_mode, routing: Object.assign({}, core.routing),
          telemetry: Object.assign({}, core.telemetry), tracker: Object.assign({}, core.tracker), voice_profile: 'My Vocal',
        };
      case 'korvex.dsp.update': case 'audio.korvex.setParams':
        overlay('params' in a ? a.params : a);
        return { ok: true, params: JSON.parse(JSON.stringify(params)) };
      case 'korvex.dsp.preset': case 'audio.korvex.applyPreset': {
        const name = typeof a.preset === 'string' ? a.preset : 'Sân khấu 3D';
        core.preset = name;
        if (name.includes('PK') || name.includes('Nói')) {
          params.autotune_enabled = false;
          params.reverb_enabled = false;
          params.delay_enabled = false;
        }
        core.revision++;
        return { ok: true, params: JSON.parse(JSON.stringify(params)), preset: name };
      }
      case 'korvex.dsp.reverb-mode': case 'audio.korvex.applyReverbMode': {
        const mode = typeof a.mode === 'string' ? a.mode : '6-Stage 3D';
        core.reverb_mode = mode;
        params.reverb_enabled = !(mode.startsWith('1-Tắt Vang') || mode === 'off' || mode === 'dry');
        core.revision++;
        return { ok: true, params: JSON.parse(JSON.stringify(params)), reverb_mode: mode };
      }
      case 'audio.setRoute': case 'mobile.route.configure':
        return { ok: true, routing: Object.assign({}, core.routing) };
      case 'publishOutput.open': {
        const role = typeof a.role === 'string' ? a.role : 'primary';
        const e = endpoint(role);
        e.active = true;
        e.generation = e.generation === 0 ? 1 : e.generation + 1;
        e.sent = 0;
        return {
          channels: 2, framesPerPacket: 960, generation: e.generation, ok: true, role,
          sampleRate: 48000, sourceMode: typeof a.sourceMode === 'string' ? a.sourceMode : 'microphone',
          state: 'active', transport: 'native-mobile-ringbuffer',
        };
      }
      case 'publishOutput.status': {
        const role = typeof a.role === 'string' ? a.role : 'primary';
        const e = endpoint(role);
        return { channels: 2, frameSamples: 960, generation: e.generation, ok: true, role, sampleRate: 48000,
          sentPackets: e.sent, state: e.active ? 'active' : 'closed' };
      }
      case 'publishOutput.close': {
        const role = typeof a.role === 'string' ? a.role : 'primary';
        const e = endpoint(role);
        if (!(isInt(a.generation) && a.generation >= 0 && a.generation !== e.generation)) e.active = false;
        return { ok: true, role, state: 'closed' };
      }
      case 'korvex.tracker.lock': {
        // Unnamed values come from the song's analysis, else from the record.
        let key = core.analysis ? core.analysis.key_name : NOTES[params.root_key % 12] + (params.scale_is_minor ? 'm' : '');
        let bpm = core.analysis ? core.analysis.bpm : params.bpm;
        if (a.key !== undefined && a.key !== null) {
          key = typeof a.key === 'string' ? keyName(a.key) : null;
          if (!key) return { error: 'Không đọc được tên tông nhạc', ok: false };
        }
        if (a.bpm !== undefined && a.bpm !== null) {
          if (typeof a.bpm !== 'number' || !(a.bpm > 0)) return { error: 'Nhịp độ (bpm) không hợp lệ', ok: false };
          bpm = a.bpm;
        }
        core.followLive = false;
        lockTracker(key, bpm);
        return trackerReply();
      }
      case 'korvex.tracker.follow':
        core.followLive = true;
        core.tracker = { bpm: null, key_name: null, mode: 'following' };
        return trackerReply();
      default:
        return { error: `Unknown mobile IPC channel: ${operation}`, ok: false };
    }
  }

  // Like the host, ids for what the singer chose or the studio wrote; the
  // page may name other files only inside a library folder.
  const granted = {};
  const grant = (path) => {
    const id = `zid:fake-${Object.keys(granted).length + 1}`;
    granted[id] = path;
    return id;
  };
  const reach = (v) => (typeof v === 'string' && v in granted ? granted[v]
    : typeof v === 'string' && lib.folders.some((d) => v.startsWith(`${d}/`)) ? v : null);
  const forbidden = (v) => ({ ok: false, error: { code: 'forbidden', message: `The studio page may not name ${v}` } });

  // The host's own commands: lyrics files beside the beats, the stored offsets.
  function hostCommand(operation, a) {
    const lyricsReply = (path, beatPath) => ({
      ok: true, path, text: path === null ? '' : fake.lyricsFiles[path],
      offsetMs: beatPath in fake.lyricsOffsets ? fake.lyricsOffsets[beatPath] : 0,
    });
    switch (operation) {
      case 'lyrics.find': {
        if (typeof a.beatPath !== 'string') return { ok: false, error: { code: 'bad_args', message: 'beatPath expected' } };
        const beside = a.beatPath.replace(/\.[^./]*$/, '') + '.lrc';
        return lyricsReply(beside in fake.lyricsFiles ? beside : null, a.beatPath);
      }
      case 'lyrics.read': {
        const path = reach(a.path);
        if (path === null) return forbidden(a.path);
        if (!(path in fake.lyricsFiles)) return { ok: false, error: { code: 'not_found', message: `Cannot read ${path}` } };
        return lyricsReply(path, a.beatPath);
      }
      case 'library.setLyricsOffset':
        if (typeof a.path !== 'string' || typeof a.offsetMs !== 'number') return { ok: false, error: 'path and offsetMs expected' };
        fake.offsetWrites.push({ path: a.path, offsetMs: a.offsetMs });
        fake.lyricsOffsets[a.path] = a.offsetMs;
        return { ok: true };
      default:
        return libraryCommand(operation, a);
    }
  }

  // The song library, the takes, settings and presets, kept in memory.
  const lib = { folders: [], songs: {}, takes: JSON.parse(JSON.stringify(opts.takes)), nextTake: 100,
    settings: JSON.parse(JSON.stringify(opts.settings)), presets: JSON.parse(JSON.stringify(opts.presets)) };
  const bad = (code, message) => ({ ok: false, error: { code, message } });
  function scanFolders() {
    const found = Object.values(libraryFiles).filter((f) => lib.folders.some((d) => f.path.startsWith(`${d}/`)));
    const scan = { added: 0, changed: 0, removed: 0, unreadable: 0, errors: [] };
    for (const f of found) {
      if (!(f.path in lib.songs)) {
        lib.songs[f.path] = JSON.parse(JSON.stringify(f));
        scan.added++;
      }
      if (f.error) scan.unreadable++;
    }
    for (const p of Object.keys(lib.songs)) {
      if (!found.some((f) => f.path === p)) {
        delete lib.songs[p];
        scan.removed++;
      }
    }
    for (const d of lib.folders) {
      if (!Object.keys(libraryFiles).some((p) => p.startsWith(`${d}/`))) scan.errors.push(`${d}: cannot open the folder`);
    }
    return scan;
  }
  const SORT_KEYS = { title: 'title', artist: 'artist', key: 'key_name', bpm: 'bpm', lastSung: 'lastSungMs',
    timesSung: 'timesSung', added: 'addedMs' };
  function libraryCommand(operation, a) {
    switch (operation) {
      case 'library.status':
        return { ok: true, available: true, notice: opts.libraryNotice, error: null };
      case 'library.addFolder': {
        if (typeof a.path !== 'string') return bad('bad_args', 'path expected');
        const folder = granted[a.path];
        if (folder === undefined) return forbidden(a.path);
        if (!lib.folders.includes(folder)) lib.folders.push(folder);
        return { ok: true, folders: lib.folders.slice(), scan: scanFolders() };
      }
      case 'library.removeFolder':
        lib.folders = lib.folders.filter((d) => d !== a.path);
        scanFolders();
        return { ok: true, folders: lib.folders.slice() };
      case 'library.folders':
        return { ok: true, folders: lib.folders.slice() };
      case 'library.scan':
        return Object.assign({ ok: true }, scanFolders());
      case 'library.search': {
        const q = typeof a.query === 'string' ? a.query.trim().toLowerCase() : '';
        let songs = Object.values(lib.songs).filter((x) => !q ||
          [x.title, x.artist, x.key_name].some((v) => typeof v === 'string' && v.toLowerCase().includes(q)));
        if (a.favourites) songs = songs.filter((x) => x.favourite);
        if (a.recent) songs = songs.filter((x) => x.lastSungMs !== null);
        const key = SORT_KEYS[a.sort] || 'title';
        const cmp = (x, y) => {
          const u = x[key];
          const v = y[key];
          if (u === v) return x.path < y.path ? -1 : 1;
          if (u === null) return 1;
          if (v === null) return -1;
          return (typeof u === 'string' ? u.localeCompare(v) : u - v) * (a.descending ? -1 : 1);
        };
        songs.sort(cmp);
        if (typeof a.limit === 'number') songs = songs.slice(0, a.limit);
        return { ok: true, songs: JSON.parse(JSON.stringify(songs)) };
      }
      case 'library.setFavourite':
        if (!(a.path in lib.songs)) return bad('not_found', `Not in the library: ${a.path}`);
        lib.songs[a.path].favourite = !!a.favourite;
        return { ok: true };
      case 'library.markSung':
        if (!(a.path in lib.songs)) return bad('not_found', `Not in the library: ${a.path}`);
        lib.songs[a.path].timesSung++;
        lib.songs[a.path].lastSungMs = Date.now();
        return { ok: true };
      case 'take.add': {
        if (typeof a.path !== 'string') return bad('bad_args', 'path expected');
        const path = reach(a.path);
        if (path === null) return forbidden(a.path);
        const id = lib.nextTake++;
        lib.takes.push({ id, path, songPath: a.songPath, name: a.name, recordedMs: Date.now(),
          durationMs: a.durationMs, preset: a.preset, keyShift: a.keyShift });
        return { ok: true, id };
      }
      case 'takes.list':
        return { ok: true, takes: JSON.parse(JSON.stringify(lib.takes)) };
      case 'take.rename': {
        const t = lib.takes.find((x) => x.id === a.id);
        if (!t) return bad('not_found', 'No such take');
        t.name = a.name;
        return { ok: true };
      }
      case 'take.delete': {
        const before = lib.takes.length;
        lib.takes = lib.takes.filter((x) => x.id !== a.id);
        return lib.takes.length < before ? { ok: true } : bad('not_found', 'No such take');
      }
      case 'take.export':
        if (a.format === 'opus' && opts.exportFails) return bad('encoder_missing', 'No opus encoder');
      {
        const take = lib.takes.find((x) => x.id === a.id);
        if (!take) return bad('not_found', 'No such take');
        if (typeof a.output !== 'string' || a.output.includes('/')) return bad('invalid_request', 'a file name expected');
        const output = `${take.path.slice(0, take.path.lastIndexOf('/'))}/${a.output}`;
        return { ok: true, output, id: grant(output) };
      }
      case 'settings.get':
        return { ok: true, name: a.name, value: a.name in lib.settings ? lib.settings[a.name] : null };
      case 'settings.set':
        lib.settings[a.name] = a.value;
        return { ok: true };
      case 'presets.list':
        return { ok: true, presets: JSON.parse(JSON.stringify(lib.presets)) };
      case 'presets.save':
        if (typeof a.name !== 'string' || !a.name) return bad('bad_args', 'name expected');
        lib.presets = lib.presets.filter((x) => x.name !== a.name).concat([{ name: a.name, settings: a.settings }]);
        return { ok: true };
      case 'presets.delete':
        lib.presets = lib.presets.filter((x) => x.name !== a.name);
        return { ok: true };
      default:
        return bad('unknown_command', `Unknown host command: ${operation}`);
    }
  }

  const fake = {
    core, opts, messages: [], hostMessages: [], extra: Object.assign({}, opts.extra),
    lyricsFiles: Object.assign({}, opts.lyrics), lyricsOffsets: Object.assign({}, opts.lyricsOffsets),
    offsetWrites: [], lib, held: [],
    // Answers the held requests now, in the order they came; `released` counts
    // the rounds whose answers the page has been handed.
    released: 0,
    release() {
      const round = this.held.splice(0);
      for (const [id, reply] of round) answer('__zantaroMobileOnResponse', id, reply);
      answer(() => { this.released++; });
      return round.length;
    },
    // Host commands the page sent for one operation.
    hostSent(operation) { return this.hostMessages.filter((m) => m.type === 'command' && m.operation === operation); },
    // Messages the page posted for one operation.
    sent(operation) { return this.messages.filter((m) => m.operation === operation); },
    clear() { this.messages.length = 0; this.hostMessages.length = 0; },
  };
  window.__fake = fake;

  // The host answers later, on its main queue, with the reply as text, one
  // task a reply and in the order the requests came. (A timer a reply would
  // not keep that order on a busy page: timers set from nested ones wait
  // longer, so a poll's reply could overtake a seek's.)
  const outbox = [];
  let delivering = false;
  function deliver() {
    const [callbackName, requestId, reply] = outbox.shift();
    if (typeof callbackName === 'function') {
      callbackName();
    } else {
      const fn = window[callbackName];
      if (fn) fn(requestId, opts.replyAsObject ? reply : JSON.stringify(reply));
    }
    if (outbox.length) setTimeout(deliver, 0);
    else delivering = false;
  }
  function answer(callbackName, requestId, reply) {
    outbox.push([callbackName, requestId, reply]);
    if (!delivering) {
      delivering = true;
      setTimeout(deliver, 0);
    }
  }

  const handlers = {
    zantaroMobile: {
      postMessage(message) {
        const m = JSON.parse(JSON.stringify(message)); // what the host's serialiser sees
        fake.messages.push(m);
        if (m.type !== 'invoke' || typeof m.requestId !== 'string' || typeof m.operation !== 'string') return;
        if (opts.drop.includes(m.operation)) return;
        const args = m.args && typeof m.args === 'object' && !Array.isArray(m.args) ? m.args : {};
        advance();
        // a stubbed failure changes nothing, like the core's error replies
        const stub = fake.extra[m.operation];
        const reply = stub && stub.ok === false ? {} : handle(m.operation, args);
        if (stub) Object.assign(reply, JSON.parse(JSON.stringify(stub)));
        if (opts.hold.includes(m.operation)) fake.held.push([m.requestId, JSON.parse(JSON.stringify(reply))]);
        else answer('__zantaroMobileOnResponse', m.requestId, reply);
      },
    },
  };
  if (opts.hostExtras) {
    handlers.zantaroHost = {
      postMessage(message) {
        const m = JSON.parse(JSON.stringify(message));
        fake.hostMessages.push(m);
        if (m.type === 'chooseFolder') {
          answer('__zantaroHostOnResponse', m.requestId, opts.chosenFolder
            ? { ok: true, path: opts.chosenFolder, id: grant(opts.chosenFolder) } : { ok: false, cancelled: true });
        } else if (m.type === 'chooseFile') {
          const chosen = m.purpose === 'lyrics' ? opts.chosenLyricsPath : opts.chosenPath;
          answer('__zantaroHostOnResponse', m.requestId, chosen ? { ok: true, path: chosen, id: grant(chosen) } : { ok: false, cancelled: true });
        } else if (m.type === 'command') {
          const args = m.args && typeof m.args === 'object' && !Array.isArray(m.args) ? m.args : {};
          const fails = fake.opts.hostFails[m.operation];
          answer('__zantaroHostOnResponse', m.requestId, fails ? { ok: false, error: fails } : hostCommand(m.operation, args));
        } else if (m.type === 'saveFile') {
          const path = `${opts.savedDir}/${m.suggestedName}`;
          answer('__zantaroHostOnResponse', m.requestId, { ok: true, path, id: grant(path) });
        }
      },
    };
  }
  window.webkit = { messageHandlers: handlers };
})();
