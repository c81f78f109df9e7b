// Korvat live view: strips of min/max columns streamed by the server as
// Server-Sent Events, an overview of every channel, per-channel scales,
// cursors, readouts and a spectrum. Read-only: the page only ever asks for
// data. Its settings live in the URL's fragment, so that a view can be
// shared by its address.
(function () {
    'use strict';

    const MARGIN = 56;        // CSS px left of each strip's plot for its volt axis
    const RETRY_MS = 1000;    // reconnect delay after the stream fails
    const POLL_MS = 500;      // the spectrum, while running; measurements every other time
    const NOTE_MS = 5000;     // how long a note stays after its cause
    const BEHIND_S = 1;       // events this late (beyond the best seen) mean behind
    const DIVS = 8;           // vertical divisions of a strip, as on a scope
    const VDIVS = [0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10];
    const TRIGGER_MODES = ['off', 'auto', 'normal', 'single'];
    const EDGES = ['rising', 'falling', 'either'];
    const COLORS = ['#f5c542', '#4fc3f7', '#81c784', '#ff8a65',
                    '#ba68c8', '#e57373', '#4db6ac', '#aed581'];

    const state = {
        config: null,         // the server's "config" event
        offered: [],          // channels the server offers
        selected: [],
        names: {},            // channel -> name from the source's metadata
        units: {},            // channel -> its physical unit's text, where it has one
        windowS: 1,
        paused: false,
        retry: 0,
        connected: false,
        status: null,
        lastStatus: null,
        framesPerS: 0,
        updates: 0,           // frames drawn
        detail: stream(),     // the selected channels' strips
        over: stream(),       // every offered channel, small
        frame: null,          // the last frame drawn (without its data)
        drawn: {},            // per channel: what was drawn
        overview: {},         // per channel: what the overview drew
        scales: {},           // per channel: {mode: 'full'|'auto'|'manual', vdiv, offset}
        auto: {},             // per channel: the fitted {vdiv, offset} in auto mode
        measures: {},         // per channel: the server's measurements of the window
        cursor: {channel: 0, t1: 0, t2: 0, v1: 0, v2: 0},
        spectrum: {channel: 0, maxHz: 0, data: null, drawn: null},
        trigger: noTrigger(),  // {mode, channel, edge, level (V), pre (share of the window)}
        triggerState: null,   // the server's last "trigger" event
        polling: 0,
        lag: {base: null},    // the best (smallest) lateness of status events seen
        dropped: null,        // the last view_dropped seen
        skipped: 0,           // updates the server skipped for this page's stream
        notes: {},            // text -> time it goes away
        behindSeen: 0,
        hash: '',
    };

    function noTrigger() {
        return {mode: 'off', channel: 0, edge: 'rising', level: 0, pre: 0.5};
    }

    // The trigger's level stays within the source's range, as the server
    // takes it (before the first status: the widest range).
    function keepLevel() {
        const s = state.status;
        const lo = s && isFinite(s.range_low) ? s.range_low : -10;
        const hi = s && isFinite(s.range_high) ? s.range_high : 10;
        const t = state.trigger;
        t.level = Math.min(hi, Math.max(lo, t.level));
    }

    // The trigger as the server is asked for it: on a channel it offers.
    function triggerOn() {
        const t = state.trigger;
        return t.mode !== 'off' && state.offered.includes(t.channel);
    }

    function stream() {
        return {es: null, pending: null, requestedWidth: 0, last: null, retry: 0};
    }

    const $ = (id) => document.getElementById(id);
    const dpr = () => window.devicePixelRatio || 1;

    // The page's own query (a token, for one) goes with every request.
    function api(path, params) {
        const q = new URLSearchParams();
        for (const k of Object.keys(params)) q.set(k, String(params[k]));
        const token = new URLSearchParams(location.search).get('token');
        if (token !== null) q.set('token', token);
        const s = q.toString();
        return 'api/' + path + (s ? '?' + s : '');
    }

    function nameOf(ch) {
        return state.names[ch] || 'ch' + ch;
    }

    function colorOf(ch) {
        return COLORS[(ch - 1) % COLORS.length];
    }

    // Names as the source's metadata carries them: a list beside
    // `channels`, or an object keyed by channel number. Kept short and
    // printable; only ever shown as text.
    function readNames(s) {
        const names = {};
        const src = s && s.names;
        if (!src || typeof src !== 'object') return names;
        const list = s.channels || [];
        const pick = (ch, v) => {
            if (typeof v !== 'string') return;
            const clean = v.replace(/[\u0000-\u001f\u007f]/g, '').trim().slice(0, 64);
            if (clean) names[ch] = clean;
        };
        if (Array.isArray(src)) src.forEach((v, i) => { if (i < list.length) pick(list[i], v); });
        else for (const k of Object.keys(src)) if (/^\d+$/.test(k)) pick(Number(k), src[k]);
        return names;
    }

    // Units beside `channels`: {unit, scale, offset} or null, shown as
    // "bar = 2.5 × V + 0.1" (the page draws volts).
    function readUnits(s) {
        const units = {};
        const src = s && s.units, list = (s && s.channels) || [];
        if (!Array.isArray(src)) return units;
        src.forEach((u, i) => {
            if (i >= list.length || !u || typeof u.unit !== 'string' ||
                typeof u.scale !== 'number' || typeof u.offset !== 'number') return;
            const unit = u.unit.replace(/[\u0000-\u001f\u007f]/g, '').trim().slice(0, 16);
            if (unit) units[list[i]] = unit + ' = ' + u.scale + ' \u00d7 V' +
                (u.offset ? (u.offset < 0 ? ' \u2212 ' : ' + ') + Math.abs(u.offset) : '');
        });
        return units;
    }

    function unitOf(ch) {
        return state.units[ch] ? ' (' + state.units[ch] + ')' : '';
    }

    function takeNames(s) {
        const names = readNames(s), units = readUnits(s);
        if (JSON.stringify(names) === JSON.stringify(state.names) &&
            JSON.stringify(units) === JSON.stringify(state.units)) return;
        state.names = names;
        state.units = units;
        buildOverview();
        buildStrips();
        buildChannelMenus();
    }

    // ---- the URL's state ---------------------------------------------------

    const num = (s) => (s === null || s === '' || !isFinite(Number(s))) ? null : Number(s);

    function readHash() {
        const p = new URLSearchParams(location.hash.slice(1));
        const w = num(p.get('w'));
        if (w !== null && w >= 0.1 && w <= 10) state.windowS = w;
        if (p.has('ch'))
            state.wanted = p.get('ch').split(',').filter((x) => /^\d+$/.test(x)).map(Number);
        state.paused = p.get('p') === '1';
        state.scales = {};
        for (const [k, v] of p) {
            const m = /^s(\d+)$/.exec(k);
            if (!m) continue;
            const ch = Number(m[1]);
            if (v === 'auto') state.scales[ch] = {mode: 'auto'};
            else {
                const [vd, off] = v.split(',').map(num);
                if (VDIVS.includes(vd) && off !== null && Math.abs(off) < 1e4)
                    state.scales[ch] = {mode: 'manual', vdiv: vd, offset: off};
            }
        }
        const cur = (p.get('cur') || '').split(',').map(num);
        if (cur.length === 5 && cur.every((x) => x !== null) && cur[0] >= 1)
            state.cursor = {channel: cur[0], t1: cur[1], t2: cur[2], v1: cur[3], v2: cur[4]};
        else state.cursor = {channel: 0, t1: 0, t2: 0, v1: 0, v2: 0};
        const tr = (p.get('trig') || '').split(',');
        const [tch, tlvl, tpre] = [num(tr[1]), num(tr[3]), num(tr[4])];
        state.trigger = noTrigger();
        if (tr.length === 5 && TRIGGER_MODES.includes(tr[0]) && EDGES.includes(tr[2]) &&
            tch !== null && tch >= 1 && tlvl !== null && Math.abs(tlvl) <= 1000 &&
            tpre !== null && tpre >= 0 && tpre <= 1)
            state.trigger = {mode: tr[0], channel: tch, edge: tr[2], level: tlvl, pre: tpre};
        const spec = num(p.get('spec'));
        state.spectrum.channel = spec !== null && spec >= 1 ? spec : 0;
        const span = num(p.get('span'));
        state.spectrum.maxHz = span !== null && span > 0 ? span : 0;
        state.spectrum.data = null;
    }

    const short = (v) => String(Math.round(v * 1e6) / 1e6);

    function writeHash() {
        if (!state.offered.length) return;  // not before the channels are known
        const p = new URLSearchParams();
        p.set('w', String(state.windowS));
        p.set('ch', state.selected.join(','));
        if (state.paused) p.set('p', '1');
        for (const ch of Object.keys(state.scales).map(Number).sort((a, b) => a - b)) {
            const s = state.scales[ch];
            if (s.mode === 'auto') p.set('s' + ch, 'auto');
            else if (s.mode === 'manual') p.set('s' + ch, short(s.vdiv) + ',' + short(s.offset));
        }
        const c = state.cursor;
        if (c.channel)
            p.set('cur', [c.channel, c.t1, c.t2, c.v1, c.v2].map(short).join(','));
        const t = state.trigger;
        if (t.mode !== 'off' && t.channel)
            p.set('trig', [t.mode, t.channel, t.edge, short(t.level), short(t.pre)].join(','));
        if (state.spectrum.channel) p.set('spec', String(state.spectrum.channel));
        if (state.spectrum.maxHz) p.set('span', short(state.spectrum.maxHz));
        const h = '#' + p.toString().replace(/%2C/g, ',');
        state.hash = h;
        if (location.hash !== h) history.replaceState(null, '', h);
    }

    // ---- geometry ------------------------------------------------------------

    function plotWidth() {
        const cv = $('timeaxis');
        const css = cv.clientWidth - MARGIN;
        const lo = state.config ? state.config.min_width : 16;
        const hi = state.config ? state.config.max_width : 4000;
        return Math.max(lo, Math.min(hi, Math.floor(css * dpr())));
    }

    function overviewWidth() {
        const cv = $('overview').querySelector('canvas');
        const css = cv ? cv.clientWidth : 160;
        const lo = state.config ? state.config.min_width : 16;
        return Math.max(lo, Math.min(1000, Math.floor(css * dpr())));
    }

    function stripHeight() {
        const n = Math.max(1, state.selected.length);
        const detail = document.querySelector('.detail');
        const spec = $('spectrum').hidden ? 0 : $('spectrum').offsetHeight;
        const room = detail.clientHeight - 28 - spec - 2 * n;  // the axis; the rows' borders
        return Math.max(48, Math.min(160, Math.floor(room / n)));
    }

    // ---- the streams ---------------------------------------------------------

    function closeStreams() {
        clearTimeout(state.over.retry);
        for (const s of [state.detail, state.over]) {
            if (s.es) s.es.close();
            s.es = null;
        }
    }

    function open(s, channels, width, onFrame) {
        if (s.es) s.es.close();
        s.requestedWidth = width;
        const params = {width: width, window: state.windowS, channels: channels.join(',')};
        // The strips follow the trigger; the overview rolls on.
        if (s === state.detail && triggerOn()) {
            const t = state.trigger;
            // Plain decimals, as the server takes them: String(5e-7) is "5e-7".
            Object.assign(params, {trigger: t.mode, tch: t.channel, edge: t.edge,
                                   level: short(t.level), pre: short(t.pre)});
        }
        if (s === state.detail) state.triggerState = null;
        const es = new EventSource(api('stream', params));
        s.es = es;
        es.addEventListener('open', () => {
            state.connected = !!state.detail.es;
            // The overview's stream after the strips': where the server has
            // room for one only, the strips have it.
            if (s === state.detail && !state.over.es) connectOverview();
            showStatus();
        });
        es.addEventListener('config', (e) => onConfig(JSON.parse(e.data)));
        es.addEventListener('frame', (e) => onFrame(JSON.parse(e.data)));
        if (s === state.detail) {
            es.addEventListener('status', (e) => onStatus(JSON.parse(e.data)));
            es.addEventListener('trigger', (e) => onTrigger(JSON.parse(e.data)));
        }
        es.addEventListener('error', () => {
            // Retried by the page itself, whatever the browser would do: a
            // 503 or a server gone ends an EventSource for good.
            es.close();
            if (s.es !== es) return;
            if (s === state.over && state.detail.es) {
                // The strips go on without the overview until it is had again.
                s.es = null;
                clearTimeout(s.retry);
                s.retry = setTimeout(() => { if (state.detail.es) connectOverview(); },
                                     5 * RETRY_MS);
                return;
            }
            closeStreams();
            state.connected = false;
            state.lag.base = null;
            showStatus();
            clearTimeout(state.retry);
            state.retry = setTimeout(start, RETRY_MS);
        });
    }

    function connect() {
        clearTimeout(state.retry);
        state.lag.base = null;
        state.skipped = 0;  // counted per stream
        const overview = state.over.es;
        open(state.detail, state.selected, plotWidth(), onDetailFrame);
        // Another window or other channels offered: the overview follows
        // (else it waits for the strips' stream to open).
        if (overview && state.over.key !== overviewKey()) connectOverview();
        writeHash();
    }

    function overviewKey() {
        return state.windowS + ':' + state.offered.join(',');
    }

    function connectOverview() {
        clearTimeout(state.over.retry);
        state.over.key = overviewKey();
        open(state.over, state.offered, overviewWidth(), onOverviewFrame);
    }

    // The channels offered come first, from the status resource.
    function start() {
        clearTimeout(state.retry);
        fetch(api('status', {}), {cache: 'no-store'})
            .then((r) => r.ok ? r.json() : Promise.reject(new Error('status ' + r.status)))
            .then((s) => {
                state.status = s;
                keepLevel();
                if (!sameList(s.channels, state.offered)) {
                    const want = state.wanted || state.selected;
                    state.wanted = null;
                    const keep = want.filter((c) => s.channels.includes(c));
                    state.offered = s.channels.slice();
                    state.selected = keep.length || want.length === 0 && state.hash ? keep
                        : s.channels.slice(0, 8);
                    state.names = readNames(s);
                    state.units = readUnits(s);
                    buildOverview();
                    buildStrips();
                    buildChannelMenus();
                } else {
                    takeNames(s);
                }
                connect();
            })
            .catch(() => {
                state.connected = false;
                showStatus();
                state.retry = setTimeout(start, RETRY_MS);
            });
    }

    function sameList(a, b) {
        return a.length === b.length && a.every((v, i) => v === b[i]);
    }

    function onConfig(cfg) {
        const first = !state.config;
        state.config = cfg;
        if (first) {
            // A window from the URL that the server does not offer: the nearest.
            if (!cfg.windows.includes(state.windowS)) {
                state.windowS = cfg.windows.reduce((a, b) =>
                    Math.abs(b - state.windowS) < Math.abs(a - state.windowS) ? b : a);
                connect();
            }
            buildWindows();
            buildSpans();
            buildStrips();
        }
        if (cfg.names) takeNames(cfg);
        if (!sameList(cfg.channels, state.offered)) {
            state.offered = cfg.channels.slice();
            state.selected = state.selected.filter((c) => cfg.channels.includes(c));
            buildOverview();
            buildStrips();
            buildChannelMenus();
            connect();
            return;
        }
        if (plotWidth() !== state.detail.requestedWidth) connect();
        else if (overviewWidth() !== state.over.requestedWidth) connectOverview();
    }

    function onStatus(s) {
        const prev = state.lastStatus;
        if (prev && s.uptime_s > prev.uptime_s)
            state.framesPerS = (s.frames_received - prev.frames_received) /
                (s.uptime_s - prev.uptime_s);
        state.lastStatus = s;
        state.status = s;
        trackLag(s);
        if (state.dropped !== null && s.view_dropped > state.dropped)
            note('the server dropped ' + (s.view_dropped - state.dropped) +
                 ' blocks for the view');
        state.dropped = s.view_dropped;
        // Updates the server had to leave out for this page, where it says.
        if (typeof s.updates_dropped === 'number') {
            if (s.updates_dropped > state.skipped)
                note('the server skipped ' + (s.updates_dropped - state.skipped) +
                     ' updates for this page');
            state.skipped = s.updates_dropped;
        }
        if (s.names) takeNames(s);
        showStatus();
    }

    function onTrigger(d) {
        state.triggerState = d;
        showTrigger();
    }

    // Status events carry the server's clock: one that arrives later than
    // the best seen, by more than BEHIND_S, waited in a queue the page did
    // not keep up with.
    function trackLag(s) {
        const late = performance.now() / 1000 - s.uptime_s;
        const L = state.lag;
        if (L.base === null || late < L.base) L.base = late;
        if (late - L.base > BEHIND_S) {
            state.behindSeen++;
            note('the page is behind by ' + (late - L.base).toFixed(1) + ' s');
        }
    }

    function note(text) {
        // One note per kind: a newer figure replaces the older.
        const kind = text.replace(/[\d.]+/g, '#');
        for (const t of Object.keys(state.notes))
            if (t.replace(/[\d.]+/g, '#') === kind) delete state.notes[t];
        state.notes[text] = performance.now() + NOTE_MS;
        showNotes();
    }

    function showNotes() {
        const now = performance.now();
        for (const t of Object.keys(state.notes)) if (state.notes[t] <= now) delete state.notes[t];
        const texts = Object.keys(state.notes);
        const el = $('note');
        el.textContent = texts.join(' \u00b7 ');
        el.hidden = texts.length === 0;
    }

    function onDetailFrame(f) {
        if (typeof f.skipped === 'number') {
            if (f.skipped > state.skipped)
                note('the server skipped ' + (f.skipped - state.skipped) +
                     ' updates for this page');
            state.skipped = f.skipped;
        }
        // Paused: the first picture is still drawn, then held.
        if (state.paused && state.frame) return;
        const first = !state.detail.pending;
        state.detail.pending = f;
        if (first) requestAnimationFrame(drawDetail);
    }

    function onOverviewFrame(f) {
        if (state.paused && state.over.last) return;
        const first = !state.over.pending;
        state.over.pending = f;
        if (first) requestAnimationFrame(drawOverview);
    }

    // ---- measurements and the spectrum, from the server's samples ----------

    function poll() {
        clearTimeout(state.polling);
        state.polling = setTimeout(poll, POLL_MS);
        if (state.paused || !state.connected) return;
        state.polls = (state.polls || 0) + 1;
        if (state.selected.length && (state.polls % 2 === 1 || !Object.keys(state.measures).length)) {
            fetch(api('measure', {window: state.windowS, channels: state.selected.join(',')}),
                  {cache: 'no-store'})
                .then((r) => r.ok ? r.json() : null)
                .then((m) => {
                    if (!m || state.paused) return;
                    state.measures = {};
                    for (const c of m.channels) state.measures[c.channel] = c;
                    for (const ch of state.selected) showReadout(ch);
                })
                .catch(() => {});
        }
        const sp = state.spectrum;
        if (sp.channel && state.offered.includes(sp.channel)) {
            const cv = $('spectrum-plot');
            const params = {channel: sp.channel, window: state.windowS,
                            width: Math.max(16, Math.min(4000, Math.floor(cv.clientWidth * dpr())))};
            if (sp.maxHz) params.max_hz = sp.maxHz;
            fetch(api('spectrum', params), {cache: 'no-store'})
                .then((r) => r.ok ? r.json() : null)
                .then((d) => {
                    if (!d || state.paused || d.channel !== sp.channel) return;
                    sp.data = d;
                    drawSpectrum();
                })
                .catch(() => {});
        }
    }

    // ---- the controls --------------------------------------------------------

    function buildWindows() {
        const sel = $('window');
        sel.textContent = '';
        for (const w of state.config.windows) {
            const o = document.createElement('option');
            o.value = String(w);
            o.textContent = w < 1 ? (w * 1000) + ' ms' : w + ' s';
            if (w === state.windowS) o.selected = true;
            sel.appendChild(o);
        }
    }

    function buildSpans() {
        const sel = $('spectrum-span');
        sel.textContent = '';
        const nyquist = state.config.rate_hz / 2;
        const add = (v, text) => {
            const o = document.createElement('option');
            o.value = String(v);
            o.textContent = text;
            sel.appendChild(o);
        };
        add(0, fmtHz(nyquist));
        for (let e = Math.floor(Math.log10(nyquist)); e >= 0; e--)
            for (const m of [5, 2, 1]) {
                const v = m * Math.pow(10, e);
                if (v < nyquist && v >= 10) add(v, fmtHz(v));
            }
        sel.value = String(state.spectrum.maxHz);
        if (sel.value !== String(state.spectrum.maxHz)) {
            state.spectrum.maxHz = 0;
            sel.value = '0';
        }
    }

    function buildChannelMenus() {
        for (const [id, value] of [['cursor-channel', state.cursor.channel],
                                   ['spectrum-channel', state.spectrum.channel]]) {
            const sel = $(id);
            sel.textContent = '';
            const off = document.createElement('option');
            off.value = '0';
            off.textContent = 'off';
            sel.appendChild(off);
            const list = id === 'cursor-channel' ? state.selected : state.offered;
            for (const c of list) {
                const o = document.createElement('option');
                o.value = String(c);
                o.textContent = nameOf(c);
                sel.appendChild(o);
            }
            sel.value = list.includes(value) ? String(value) : '0';
        }
        const tsel = $('trigger-channel');
        tsel.textContent = '';
        for (const c of state.offered) {
            const o = document.createElement('option');
            o.value = String(c);
            o.textContent = nameOf(c);
            tsel.appendChild(o);
        }
        showTrigger();
        showCursor();
        $('spectrum').hidden = !state.spectrum.channel;
        $('spectrum-span-label').hidden = !state.spectrum.channel;
    }

    function buildOverview() {
        const box = $('overview');
        box.textContent = '';
        state.overview = {};
        state.over.last = null;
        for (const c of state.offered) {
            const row = document.createElement('div');
            row.className = 'ov-row';
            row.dataset.channel = String(c);
            const label = document.createElement('label');
            const cb = document.createElement('input');
            cb.type = 'checkbox';
            cb.value = String(c);
            cb.checked = state.selected.includes(c);
            cb.title = 'show ' + nameOf(c) + ' as a strip';
            cb.addEventListener('change', () => {
                state.selected = state.offered.filter((ch) =>
                    box.querySelector('input[value="' + ch + '"]').checked);
                buildStrips();
                buildChannelMenus();
                connect();
            });
            label.appendChild(cb);
            const name = document.createElement('span');
            name.textContent = nameOf(c);
            name.style.color = colorOf(c);
            label.appendChild(name);
            label.title = nameOf(c) + unitOf(c);
            row.appendChild(label);
            const cv = document.createElement('canvas');
            cv.dataset.channel = String(c);
            row.appendChild(cv);
            box.appendChild(row);
        }
        sizeOverview();
    }

    function sizeOverview() {
        const box = $('overview');
        const rows = box.querySelectorAll('.ov-row');
        if (!rows.length) return;
        const h = Math.max(8, Math.min(40, Math.floor((box.clientHeight - 8) / rows.length)));
        for (const row of rows) {
            row.style.height = h + 'px';
            const cv = row.querySelector('canvas');
            cv.width = Math.max(1, Math.round(cv.clientWidth * dpr()));
            cv.height = Math.max(1, Math.round(h * dpr()));
        }
    }

    function setSelection(list) {
        state.selected = list.slice();
        for (const cb of $('overview').querySelectorAll('input'))
            cb.checked = state.selected.includes(Number(cb.value));
        buildStrips();
        buildChannelMenus();
        connect();
    }

    function scaleOf(ch) {
        return state.scales[ch] || {mode: 'full'};
    }

    // The volts at the strip's bottom and top edges.
    function limits(ch) {
        const s = scaleOf(ch);
        const cfg = state.config;
        if (s.mode === 'manual') return {lo: s.offset - DIVS / 2 * s.vdiv,
                                         hi: s.offset + DIVS / 2 * s.vdiv, vdiv: s.vdiv};
        if (s.mode === 'auto' && state.auto[ch]) {
            const a = state.auto[ch];
            return {lo: a.offset - DIVS / 2 * a.vdiv, hi: a.offset + DIVS / 2 * a.vdiv,
                    vdiv: a.vdiv};
        }
        const lo = cfg ? cfg.range_low : -10, hi = cfg ? cfg.range_high : 10;
        return {lo: lo, hi: hi, vdiv: (hi - lo) / DIVS};
    }

    // Auto: the smallest 1-2-5 step in which the visible signal fills at
    // most 80 % of the strip, centred on a multiple of half a division.
    // Kept while the signal stays inside and fills more than a quarter.
    function fitAuto(ch, mn, mx) {
        if (mn === null) return;
        const cur = state.auto[ch];
        if (cur) {
            const lo = cur.offset - DIVS / 2 * cur.vdiv, hi = cur.offset + DIVS / 2 * cur.vdiv;
            if (mn >= lo && mx <= hi && mx - mn >= 0.25 * (hi - lo)) return;
            if (cur.vdiv === VDIVS[0] && mn >= lo && mx <= hi) return;
        }
        const span = mx - mn;
        const cfg = state.config;
        const full = cfg ? cfg.range_high - cfg.range_low : 20;
        const vdiv = VDIVS.find((v) => v * DIVS * 0.8 >= span);
        // Never wider than the input range: then the full range is the fit.
        if (vdiv === undefined || vdiv * DIVS >= full) {
            state.auto[ch] = {vdiv: full / DIVS,
                              offset: cfg ? (cfg.range_high + cfg.range_low) / 2 : 0};
            return;
        }
        const half = vdiv / 2;
        state.auto[ch] = {vdiv: vdiv, offset: Math.round((mn + mx) / 2 / half) * half};
    }

    function setScale(ch, mode, vdiv, offset) {
        const was = limits(ch);
        if (mode === 'full') delete state.scales[ch];
        else if (mode === 'auto') {
            state.scales[ch] = {mode: 'auto'};
            delete state.auto[ch];
            const d = state.drawn[ch];
            if (d) fitAuto(ch, d.min, d.max);
        } else {
            state.scales[ch] = {
                mode: 'manual',
                vdiv: VDIVS.includes(vdiv) ? vdiv : 1,
                // A new step keeps the strip's centre.
                offset: offset === undefined ? (was.lo + was.hi) / 2 : offset,
            };
        }
        showScale(ch);
        redraw();
        writeHash();
    }

    function buildStrips() {
        const main = $('strips');
        main.textContent = '';
        state.drawn = {};
        for (const c of state.selected) {
            const row = document.createElement('div');
            row.className = 'strip-row';
            row.dataset.channel = String(c);

            const ctl = document.createElement('div');
            ctl.className = 'chanctl';
            const head = document.createElement('div');
            head.className = 'head';
            const name = document.createElement('span');
            name.className = 'name';
            name.textContent = nameOf(c) + unitOf(c);
            name.title = nameOf(c) + unitOf(c);
            name.style.color = colorOf(c);
            head.appendChild(name);
            const info = document.createElement('span');
            info.className = 'scale';
            head.appendChild(info);
            ctl.appendChild(head);
            const line = document.createElement('div');
            line.className = 'line';
            const sel = document.createElement('select');
            sel.className = 'vdiv';
            sel.setAttribute('aria-label', nameOf(c) + ' volts per division');
            const opt = (value, text) => {
                const o = document.createElement('option');
                o.value = value;
                o.textContent = text;
                sel.appendChild(o);
            };
            opt('full', 'full');
            opt('auto', 'auto');
            for (let i = VDIVS.length - 1; i >= 0; i--) opt(String(VDIVS[i]), fmtStep(VDIVS[i]) + '/div');
            sel.addEventListener('change', () => {
                const v = sel.value;
                if (v === 'full' || v === 'auto') setScale(c, v);
                else setScale(c, 'manual', Number(v));
            });
            line.appendChild(sel);
            const off = document.createElement('input');
            off.className = 'offset';
            off.type = 'number';
            off.step = 'any';
            off.title = 'offset: the volts at the strip\u2019s centre';
            off.setAttribute('aria-label', nameOf(c) + ' offset (V)');
            off.addEventListener('change', () => {
                const v = Number(off.value);
                if (off.value === '') return;  // being typed anew
                if (!isFinite(v)) return showScale(c);
                const s = scaleOf(c);
                setScale(c, 'manual', s.mode === 'manual' ? s.vdiv : limits(c).vdiv, v);
            });
            line.appendChild(off);
            ctl.appendChild(line);
            row.appendChild(ctl);

            const cv = document.createElement('canvas');
            cv.className = 'strip';
            cv.dataset.channel = String(c);
            row.appendChild(cv);

            const ro = document.createElement('div');
            ro.className = 'readout';
            ro.dataset.channel = String(c);
            row.appendChild(ro);
            main.appendChild(row);
            showScale(c);
            showReadout(c);
        }
        sizeCanvases();
        if (state.detail.last) redraw();
    }

    function showScale(ch) {
        const row = $('strips').querySelector('.strip-row[data-channel="' + ch + '"]');
        if (!row) return;
        const s = scaleOf(ch);
        const lim = limits(ch);
        const sel = row.querySelector('select.vdiv');
        sel.value = s.mode === 'manual' ? String(s.vdiv) : s.mode;
        const off = row.querySelector('input.offset');
        off.value = short((lim.lo + lim.hi) / 2);
        off.step = String(lim.vdiv / 5);
        row.querySelector('.scale').textContent = fmtStep(lim.vdiv) + '/div';
    }

    function sizeCanvases() {
        const h = stripHeight();
        for (const cv of $('strips').querySelectorAll('canvas')) {
            cv.style.height = h + 'px';
            cv.width = Math.max(1, Math.round(cv.clientWidth * dpr()));
            cv.height = Math.round(h * dpr());
        }
        const ta = $('timeaxis');
        ta.width = Math.round(ta.clientWidth * dpr());
        ta.height = Math.round(ta.clientHeight * dpr());
        const sp = $('spectrum-plot');
        sp.width = Math.max(1, Math.round(sp.clientWidth * dpr()));
        sp.height = Math.max(1, Math.round(sp.clientHeight * dpr()));
    }

    // ---- the trigger -----------------------------------------------------------

    // The server's detector decides where a window begins; the page only says
    // what to look for and shows what the stream reports.
    function setTrigger(t) {
        const was = JSON.stringify(state.trigger);
        const {arm, ...change} = t;
        Object.assign(state.trigger, change);
        keepLevel();
        const tr = state.trigger;
        if (tr.mode !== 'off' && !state.offered.includes(tr.channel))
            tr.channel = state.selected[0] || state.offered[0] || 0;
        showTrigger();
        redraw();
        writeHash();
        // A new arming (single's Arm) or another trigger: a new stream.
        if (arm || JSON.stringify(state.trigger) !== was) connect();
    }

    const STATE_TEXT = {
        waiting: 'waiting for a trigger', triggered: 'triggered', held: 'held: Arm for the next',
        rolling: 'no trigger: rolling',
    };

    function showTrigger() {
        const t = state.trigger;
        const on = t.mode !== 'off';
        $('trigger-mode').value = t.mode;
        $('trigger-inputs').hidden = !on;
        $('trigger-arm').hidden = t.mode !== 'single';
        if (!on) return;
        $('trigger-channel').value = String(t.channel);
        $('trigger-edge').value = t.edge;
        for (const [id, v] of [['trigger-level', t.level], ['trigger-pre', t.pre * 100]]) {
            const el = $(id);
            if (document.activeElement !== el) el.value = short(v);
        }
        const d = state.triggerState;
        $('trigger-state').textContent = d ? (STATE_TEXT[d.state] || d.state) +
            (d.captures ? ' \u00b7 ' + d.captures : '') : '';
    }

    // The seconds at a strip's right edge: 0 for the rolling window, else
    // from the trigger sample (the window's share after it).
    function rightEdge() {
        const f = state.frame;
        return f && f.trigger ? f.window_s - f.trigger.pre_s : 0;
    }

    // ---- cursors -------------------------------------------------------------

    function setCursor(c) {
        const was = state.cursor.channel;
        Object.assign(state.cursor, c);
        const cur = state.cursor;
        if (cur.channel && !state.selected.includes(cur.channel)) cur.channel = 0;
        if (cur.channel && cur.channel !== was && !('t1' in c)) {
            // New cursors: at a quarter and three quarters of the strip.
            const w = state.windowS, lim = limits(cur.channel), e = rightEdge();
            cur.t1 = e - 0.75 * w;
            cur.t2 = e - 0.25 * w;
            cur.v1 = lim.lo + 0.25 * (lim.hi - lim.lo);
            cur.v2 = lim.lo + 0.75 * (lim.hi - lim.lo);
        }
        showCursor();
        redraw();
        writeHash();
    }

    function showCursor() {
        const c = state.cursor;
        $('cursor-inputs').hidden = !c.channel;
        $('cursor-channel').value = String(c.channel);
        if (!c.channel) return;
        for (const k of ['t1', 't2', 'v1', 'v2']) {
            const el = $('cursor-' + k);
            if (document.activeElement !== el) el.value = short(c[k]);
        }
        const dt = c.t2 - c.t1, dv = c.v2 - c.v1;
        $('cursor-readout').textContent = '\u0394t ' + fmtT(dt) +
            (dt !== 0 ? ' (1/\u0394t ' + fmtHz(1 / Math.abs(dt)) + ')' : '') +
            ' \u00b7 \u0394V ' + fmtV(dv);
    }

    // Dragging the line nearest the pointer, within a few pixels.
    function onPointerDown(e) {
        const cv = e.target;
        const ch = Number(cv.dataset.channel);
        if (dragLevel(e, cv, ch)) return;
        if (!state.cursor.channel || ch !== state.cursor.channel || !state.frame) return;
        const g = geometry(cv, ch);
        // CSS to canvas pixels, as the canvas is laid out now.
        const kx = cv.width / cv.clientWidth, ky = cv.height / cv.clientHeight, k = kx;
        const x = e.offsetX * kx, y = e.offsetY * ky;
        const c = state.cursor;
        const cands = [['t1', Math.abs(g.x(c.t1) - x)], ['t2', Math.abs(g.x(c.t2) - x)],
                       ['v1', Math.abs(g.y(c.v1) - y)], ['v2', Math.abs(g.y(c.v2) - y)]];
        cands.sort((a, b) => a[1] - b[1]);
        if (cands[0][1] > 8 * k) return;
        const which = cands[0][0];
        drag(e, cv, (ev) => {
            const px = ev.offsetX * kx, py = ev.offsetY * ky;
            const upd = {};
            upd[which] = which[0] === 't' ? g.t(px) : g.v(py);
            Object.assign(state.cursor, upd);
            showCursor();
            redraw();
        }, writeHash);
    }

    // The pointer's moves go to move until it is let go, then done runs.
    function drag(e, cv, move, done) {
        cv.setPointerCapture(e.pointerId);
        const up = () => {
            cv.removeEventListener('pointermove', move);
            cv.removeEventListener('pointerup', up);
            cv.removeEventListener('pointercancel', up);
            done();
        };
        cv.addEventListener('pointermove', move);
        cv.addEventListener('pointerup', up);
        cv.addEventListener('pointercancel', up);
        e.preventDefault();
    }

    // The trigger's level line on its channel's strip, dragged to a new
    // level: the stream is asked anew when it is let go.
    function dragLevel(e, cv, ch) {
        const t = state.trigger;
        if (!triggerOn() || ch !== t.channel) return false;
        const g = geometry(cv, ch);
        const ky = cv.height / cv.clientHeight;
        if (Math.abs(g.y(t.level) - e.offsetY * ky) > 8 * ky) return false;
        drag(e, cv, (ev) => {
            // A strip scaled beyond the range still drags within it.
            t.level = Math.round(g.v(ev.offsetY * ky) * 1000) / 1000;
            keepLevel();
            showTrigger();
            redraw();
        }, () => {
            writeHash();
            connect();
        });
        return true;
    }

    // A strip's mapping between device pixels and seconds (0 at the right
    // edge, or at the trigger sample) or volts.
    function geometry(cv, ch) {
        const k = dpr();
        const left = Math.round(MARGIN * k);
        const W = cv.width, H = cv.height;
        const plotW = W - left;
        const top = Math.round(4 * k), bottom = H - Math.round(4 * k);
        const span = bottom - top - 1;
        const lim = limits(ch);
        const w = state.frame ? state.frame.window_s : state.windowS;
        const e = rightEdge();
        const clamp = (v, a, b) => Math.min(b, Math.max(a, v));
        return {
            left: left, plotW: plotW, top: top, bottom: bottom, span: span, lim: lim,
            x: (t) => left + (1 + (t - e) / w) * plotW,
            y: (v) => top + (lim.hi - v) / (lim.hi - lim.lo) * span,
            t: (x) => clamp(((x - left) / plotW - 1) * w + e, e - w, e),
            v: (y) => lim.hi - (clamp(y, top, bottom) - top) / span * (lim.hi - lim.lo),
        };
    }

    // ---- drawing -------------------------------------------------------------

    function decode(b64) {
        const bin = atob(b64);
        const bytes = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
        return new DataView(bytes.buffer);
    }

    function toVolts(code) {
        return code / 32768 * state.config.scale + state.config.offset;
    }

    function drawDetail() {
        const f = state.detail.pending;
        state.detail.pending = null;
        if (!f || !state.config) return;
        state.detail.last = {f: f, data: decode(f.mm)};
        state.frame = {seq: f.seq, end_s: f.end_s, window_s: f.window_s, width: f.width,
                       channels: f.channels.slice(), trigger: f.trigger || null};
        redraw(true);
        drawTimeAxis(f);
        state.updates++;
        showNotes();
    }

    // The last frame again, as the scales or cursors now have it.
    function redraw(fresh) {
        const last = state.detail.last;
        if (!last || !state.config) return;
        const f = last.f;
        f.channels.forEach((ch, i) => {
            const cv = $('strips').querySelector('canvas[data-channel="' + ch + '"]');
            if (!cv) return;
            if (fresh && scaleOf(ch).mode === 'auto') {
                // Fitted to what this frame holds, before it is drawn.
                const [mn, mx] = extent(last.data, i * f.width * 4, f.width);
                const before = state.auto[ch];
                fitAuto(ch, mn, mx);
                if (state.auto[ch] !== before) showScale(ch);
            }
            drawStrip(cv, ch, last.data, i * f.width * 4, f.width);
            showReadout(ch);
        });
    }

    function extent(data, at, width) {
        let mn = Infinity, mx = -Infinity;
        for (let i = 0; i < width; i++) {
            const cmin = data.getInt16(at + 4 * i, true);
            const cmax = data.getInt16(at + 4 * i + 2, true);
            if (cmin > cmax) continue;
            mn = Math.min(mn, cmin);
            mx = Math.max(mx, cmax);
        }
        return mn > mx ? [null, null] : [toVolts(mn), toVolts(mx)];
    }

    // Colours as the little-endian RGBA words of ImageData.
    function rgba(hex, alpha) {
        const n = parseInt(hex.slice(1), 16);
        return (((alpha === undefined ? 255 : alpha) << 24) | ((n & 0xff) << 16) |
                (n & 0xff00) | (n >> 16)) >>> 0;
    }
    const BG = rgba('#101418'), GRID = rgba('#2a323a'), FINE = rgba('#1c2329'),
        GAP = rgba('#4a2024');
    const TRACE = COLORS.map((c) => rgba(c));

    // Min/max columns as pixels, joined as a trace is drawn; lost blocks as
    // a band behind the missing columns. What was drawn, in volts.
    function paintColumns(px, plotW, top, bottom, data, at, width, lo, hi, color) {
        const span = bottom - top - 1;
        const row = (v) => Math.min(bottom - 1, Math.max(top,
            Math.floor(top + (hi - v) / (hi - lo) * span)));
        const step = plotW / width;
        let mn = Infinity, mx = -Infinity, empty = 0, first = -1, last = -1;
        const gaps = [];
        let gapFrom = -1;
        let prev0 = -1, prev1 = -1;  // the previous column's rows, -1: none
        for (let i = 0; i < width; i++) {
            const cmin = data.getInt16(at + 4 * i, true);
            const cmax = data.getInt16(at + 4 * i + 2, true);
            if (cmin > cmax) {
                empty++;
                prev0 = prev1 = -1;
                if (first >= 0 && gapFrom < 0) gapFrom = i;
                continue;
            }
            if (gapFrom >= 0) {
                gaps.push([gapFrom, i]);
                gapFrom = -1;
            }
            if (first < 0) first = i;
            last = i;
            const vmin = toVolts(cmin), vmax = toVolts(cmax);
            if (vmin < mn) mn = vmin;
            if (vmax > mx) mx = vmax;
            let y0 = row(vmax), y1 = row(vmin);
            const own0 = y0, own1 = y1;
            if (prev0 >= 0) {
                if (y1 < prev0) y1 = prev0;
                if (y0 > prev1) y0 = prev1;
            }
            prev0 = own0;
            prev1 = own1;
            const x0 = Math.floor(i * step), x1 = Math.max(x0 + 1, Math.floor((i + 1) * step));
            for (let r = y0; r <= y1; r++) px.fill(color, r * plotW + x0, r * plotW + x1);
        }
        for (const [a, b] of gaps) {
            const x0 = Math.floor(a * step), x1 = Math.floor(b * step);
            for (let r = top; r < bottom; r++) px.fill(GAP, r * plotW + x0, r * plotW + x1);
        }
        return {min: first < 0 ? null : mn, max: first < 0 ? null : mx, lo: lo, hi: hi,
                voltsPerPixel: (hi - lo) / span,
                columns: width, empty: empty, firstDrawn: first, lastDrawn: last, gaps: gaps};
    }

    function pixels(cv, ctx, w, h) {
        if (!cv.image || cv.image.width !== w || cv.image.height !== h) {
            cv.image = ctx.createImageData(w, h);
            cv.pixels = new Uint32Array(cv.image.data.buffer);
        }
        return cv.pixels;
    }

    // The plot area is drawn as pixels: a frame of 32 strips of 4000
    // columns is too many shapes for a canvas path 20 times a second.
    function drawStrip(cv, ch, data, at, width) {
        const ctx = cv.getContext('2d');
        const k = dpr();
        const H = cv.height;
        const g = geometry(cv, ch);
        if (g.plotW <= 0 || H <= 0) return;
        const {lo, hi, vdiv} = g.lim;
        const px = pixels(cv, ctx, g.plotW, H);
        px.fill(BG);
        // A line per division (when there is room), stronger at the edges and the centre.
        for (let d = 0; d <= DIVS; d++) {
            if (d % 4 && g.span / DIVS < 5 * k) continue;
            const r = Math.min(g.bottom - 1, Math.max(g.top, Math.floor(g.top + d / DIVS * g.span)));
            px.fill(d % 4 ? FINE : GRID, r * g.plotW, (r + 1) * g.plotW);
        }
        const drawn = paintColumns(px, g.plotW, g.top, g.bottom, data, at, width, lo, hi,
                                   TRACE[(ch - 1) % TRACE.length]);
        ctx.putImageData(cv.image, g.left, 0);

        // Volt axis, in the margin.
        ctx.fillStyle = '#101418';
        ctx.fillRect(0, 0, g.left, H);
        ctx.fillStyle = '#8a96a3';
        ctx.font = Math.round(10 * k) + 'px "Liberation Mono", monospace';
        ctx.textAlign = 'right';
        ctx.textBaseline = 'middle';
        for (const v of [hi, (hi + lo) / 2, lo]) {
            const yy = Math.min(Math.max(g.y(v), g.top + 5 * k), g.bottom - 5 * k);
            ctx.fillText(fmtAxis(v, vdiv), g.left - 4 * k, yy);
        }
        // Signal beyond the strip: an arrow at that edge.
        ctx.fillStyle = colorOf(ch);
        if (drawn.max !== null && drawn.max > hi) ctx.fillText('\u25b2', g.left + 12 * k, g.top + 6 * k);
        if (drawn.min !== null && drawn.min < lo) ctx.fillText('\u25bc', g.left + 12 * k, g.bottom - 6 * k);
        drawTriggerMarks(ctx, g, ch);
        if (ch === state.cursor.channel) drawCursors(ctx, g);
        state.drawn[ch] = drawn;
    }

    // The trigger sample's time on every strip of a triggered window, and
    // the level (with a handle to drag) on the trigger channel's.
    function drawTriggerMarks(ctx, g, ch) {
        const k = dpr();
        const f = state.frame;
        ctx.save();
        ctx.lineWidth = Math.max(1, Math.round(k));
        if (f && f.trigger) {
            const x = Math.round(g.x(0)) + 0.5;
            ctx.strokeStyle = '#ffb74d';
            ctx.setLineDash([2 * k, 2 * k]);
            ctx.beginPath();
            ctx.moveTo(x, g.top);
            ctx.lineTo(x, g.bottom);
            ctx.stroke();
        }
        const t = state.trigger;
        if (triggerOn() && ch === t.channel && t.level >= g.lim.lo && t.level <= g.lim.hi) {
            const y = Math.round(g.y(t.level)) + 0.5;
            ctx.strokeStyle = '#ffb74d';
            ctx.setLineDash([6 * k, 4 * k]);
            ctx.beginPath();
            ctx.moveTo(g.left, y);
            ctx.lineTo(g.left + g.plotW, y);
            ctx.stroke();
            ctx.setLineDash([]);
            ctx.fillStyle = '#ffb74d';
            ctx.beginPath();
            ctx.moveTo(g.left, y - 5 * k);
            ctx.lineTo(g.left + 8 * k, y);
            ctx.lineTo(g.left, y + 5 * k);
            ctx.fill();
        }
        ctx.restore();
    }

    function drawCursors(ctx, g) {
        const k = dpr();
        const c = state.cursor;
        ctx.save();
        ctx.lineWidth = Math.max(1, Math.round(k));
        ctx.setLineDash([4 * k, 3 * k]);
        ctx.strokeStyle = '#e8e8e8';
        ctx.beginPath();
        for (const t of [c.t1, c.t2]) {
            const x = Math.round(g.x(t)) + 0.5;
            ctx.moveTo(x, 0);
            ctx.lineTo(x, g.bottom + 4 * k);
        }
        ctx.stroke();
        ctx.strokeStyle = '#ff9de0';
        ctx.beginPath();
        for (const v of [c.v1, c.v2]) {
            const y = Math.round(g.y(v)) + 0.5;
            ctx.moveTo(g.left, y);
            ctx.lineTo(g.left + g.plotW, y);
        }
        ctx.stroke();
        ctx.restore();
    }

    function drawOverview() {
        const f = state.over.pending;
        state.over.pending = null;
        if (!f || !state.config) return;
        const data = decode(f.mm);
        state.over.last = {f: f, data: data};
        const lo = state.config.range_low, hi = state.config.range_high;
        f.channels.forEach((ch, i) => {
            const cv = $('overview').querySelector('canvas[data-channel="' + ch + '"]');
            if (!cv || cv.width < 2 || cv.height < 2) return;
            const ctx = cv.getContext('2d');
            const px = pixels(cv, ctx, cv.width, cv.height);
            px.fill(BG);
            const mid = Math.floor(cv.height / 2);
            px.fill(FINE, mid * cv.width, (mid + 1) * cv.width);
            state.overview[ch] = paintColumns(px, cv.width, 0, cv.height, data, i * f.width * 4,
                                              f.width, lo, hi, TRACE[(ch - 1) % TRACE.length]);
            ctx.putImageData(cv.image, 0, 0);
        });
    }

    function showReadout(ch) {
        const el = $('strips').querySelector('.readout[data-channel="' + ch + '"]');
        if (!el) return;
        const r = readout(ch);
        const v = (x) => x === null ? '\u2013' : fmtV(x);
        const lines = [
            ['min', v(r.min), 'max', v(r.max)],
            ['p-p', v(r.pp), 'mean', v(r.mean)],
            ['rms', v(r.rms), 'f', r.freq === null ? '\u2013' : fmtHz(r.freq)],
        ];
        el.textContent = '';
        for (const l of lines)
            for (let i = 0; i < l.length; i += 2) {
                const d = document.createElement('span');
                d.appendChild(document.createTextNode(l[i] + ' '));
                const b = document.createElement('b');
                b.textContent = l[i + 1];
                d.appendChild(b);
                el.appendChild(d);
            }
        const m = state.measures[ch];
        el.title = m ? 'mean, rms and f over the last ' + fmtT(m.seconds) + ' (' + m.samples +
            ' samples' + (m.runs > 1 ? ', ' + (m.runs - 1) + ' gaps' : '') + ')' : '';
    }

    // Min, max and peak-to-peak of what the strip drew (every sample of the
    // window); mean, RMS and frequency as the server measured the samples.
    function readout(ch) {
        const d = state.drawn[ch];
        const m = state.measures[ch];
        const has = (x) => typeof x === 'number' && isFinite(x);
        return {
            min: d && d.min !== null ? d.min : null,
            max: d && d.max !== null ? d.max : null,
            pp: d && d.min !== null ? d.max - d.min : null,
            mean: m && has(m.mean) ? m.mean : null,
            rms: m && has(m.rms) ? m.rms : null,
            freq: m && has(m.freq_hz) ? m.freq_hz : null,
            seconds: m ? m.seconds : null,
        };
    }

    function drawSpectrum() {
        const sp = state.spectrum;
        const d = sp.data;
        const cv = $('spectrum-plot');
        if (!d || cv.width < 2) return;
        const ctx = cv.getContext('2d');
        const k = dpr();
        const W = cv.width, H = cv.height;
        const left = Math.round(MARGIN * k), bottom = H - Math.round(18 * k), top = Math.round(6 * k);
        const plotW = W - left;
        ctx.fillStyle = '#101418';
        ctx.fillRect(0, 0, W, H);
        const pts = d.points;
        if (!pts.length) return;
        let peak = 0;
        for (let i = 1; i < pts.length; i++) if (pts[i] > pts[peak]) peak = i;
        const dbTop = Math.ceil((pts[peak] + 5) / 20) * 20, dbBottom = dbTop - 140;
        const y = (db) => top + (dbTop - Math.max(dbBottom, Math.min(dbTop, db))) /
            (dbTop - dbBottom) * (bottom - top);
        // Point i covers bins from i * point_hz on, each centred on its frequency.
        const x = (hz) => left + (hz + d.bin_hz / 2) / d.max_hz * plotW;
        ctx.strokeStyle = '#2a323a';
        ctx.fillStyle = '#8a96a3';
        ctx.font = Math.round(10 * k) + 'px "Liberation Mono", monospace';
        ctx.lineWidth = 1;
        ctx.textAlign = 'right';
        ctx.textBaseline = 'middle';
        ctx.beginPath();
        for (let db = dbTop; db >= dbBottom; db -= 20) {
            const yy = Math.round(y(db)) + 0.5;
            ctx.moveTo(left, yy);
            ctx.lineTo(W, yy);
            ctx.fillText(db + ' dB', left - 4 * k, Math.min(Math.max(yy, top + 5 * k), bottom - 5 * k));
        }
        const step = niceStep(d.max_hz / 8);
        ctx.textAlign = 'center';
        ctx.textBaseline = 'top';
        for (let hz = 0; hz <= d.max_hz + 1e-9; hz += step) {
            const xx = Math.round(x(hz)) + 0.5;
            ctx.moveTo(xx, top);
            ctx.lineTo(xx, bottom);
            ctx.fillText(fmtHz(hz), Math.min(Math.max(xx, left + 12 * k), W - 24 * k), bottom + 3 * k);
        }
        ctx.stroke();
        ctx.strokeStyle = colorOf(d.channel);
        ctx.beginPath();
        pts.forEach((db, i) => {
            const xx = left + (i + 0.5) / pts.length * plotW, yy = y(db);
            if (i) ctx.lineTo(xx, yy);
            else ctx.moveTo(xx, yy);
        });
        ctx.stroke();
        sp.drawn = {peakPoint: peak, peakHz: (peak + 0.5) * d.point_hz - d.bin_hz / 2,
                    peakDb: pts[peak],
                    dbTop: dbTop, dbBottom: dbBottom};
        $('spectrum-caption').textContent = nameOf(d.channel) + ' \u00b7 last ' + fmtT(d.seconds) +
            ' (' + d.samples + ' samples at ' + d.rate_hz + ' S/s) \u00b7 Hann \u00b7 ' +
            fmtHz(d.bin_hz) + '/bin \u00b7 dB re 1 V rms \u00b7 peak ' + fmtHz(d.peak_hz) + ' ' +
            d.peak_db.toFixed(1) + ' dB';
    }

    function drawTimeAxis(f) {
        const cv = $('timeaxis');
        const ctx = cv.getContext('2d');
        const k = dpr();
        const W = cv.width, H = cv.height;
        const left = Math.round(MARGIN * k);
        ctx.clearRect(0, 0, W, H);
        ctx.strokeStyle = '#5a6a7a';
        ctx.fillStyle = '#8a96a3';
        ctx.font = Math.round(10 * k) + 'px "Liberation Mono", monospace';
        ctx.textAlign = 'center';
        ctx.textBaseline = 'top';
        const w = f.window_s;
        const step = niceStep(w / 8);
        // Seconds at the right edge: 0 (now), or the time after a trigger.
        const e = f.trigger ? w - f.trigger.pre_s : 0;
        ctx.beginPath();
        for (let n = Math.floor(e / step + 1e-9); n * step >= e - w - 1e-9; n--) {
            const t = n * step;
            const x = Math.round(W - ((e - t) / w) * (W - left)) - 0.5;
            ctx.moveTo(x, 0);
            ctx.lineTo(x, 5 * k);
            const label = n === 0 ? '0' : (t < 0 ? '-' : '') + trim(Math.abs(t));
            ctx.fillText(label + (n === 0 ? ' s' : ''), Math.min(Math.max(x, left), W - 12 * k),
                         7 * k);
        }
        ctx.stroke();
    }

    function niceStep(raw) {
        const p = Math.pow(10, Math.floor(Math.log10(raw)));
        for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p;
        return 10 * p;
    }

    function trim(t) {
        return String(Math.round(t * 1000) / 1000);
    }

    function fmtV(v) {
        const a = Math.abs(v);
        if (a !== 0 && a < 1)
            return (v * 1000).toFixed(a < 0.01 ? 2 : 1).replace(/^-(0\.0+)$/, '$1') + ' mV';
        return v.toFixed(3) + ' V';
    }

    function fmtStep(v) {
        return v < 1 ? Math.round(v * 1000) + ' mV' : v + ' V';
    }

    function fmtAxis(v, vdiv) {
        if (Math.abs(v) < vdiv * 1e-6) return '0 V';
        if (vdiv < 0.1) return (v * 1000).toFixed(vdiv < 0.01 ? 1 : 0) + ' mV';
        return v.toFixed(vdiv < 1 ? 2 : 1) + ' V';
    }

    function fmtT(s) {
        const a = Math.abs(s);
        if (a !== 0 && a < 1) return (s * 1000).toFixed(a < 0.01 ? 3 : 1) + ' ms';
        return s.toFixed(3) + ' s';
    }

    function fmtHz(f) {
        if (f >= 1000) return (f / 1000).toFixed(f >= 10000 ? 1 : 2) + ' kHz';
        return (f < 10 ? f.toFixed(3) : f.toFixed(2)).replace(/\.?0+$/, '') + ' Hz';
    }

    function showStatus() {
        const el = $('status');
        const s = state.status;
        const parts = [];
        if (s) {
            parts.push('board ' + s.board + (s.simulated ? ' (simulated)' : ''));
            parts.push(s.rate_hz + ' S/s');
            const cfg = state.config;
            parts.push('range ' + s.range_code +
                (cfg ? ' (' + cfg.range_low + ' to ' + cfg.range_high + ' V)' : ''));
            parts.push(Math.round(state.framesPerS) + ' frames/s');
            parts.push(s.frames_received + ' frames');
            parts.push('lost ' + s.frames_lost);
            parts.push('stalls ' + s.stalls);
            if (state.frame) parts.push('t ' + state.frame.end_s.toFixed(2) + ' s');
            el.dataset.frames = String(s.frames_received);
        }
        if (state.paused) parts.push('paused');
        if (!state.connected) parts.push(s ? 'disconnected, reconnecting\u2026' : 'connecting\u2026');
        el.textContent = parts.join(' \u00b7 ');
        el.className = 'status ' + (state.connected ? 'live' : 'down');
        showNotes();
    }

    // ---- wiring ----------------------------------------------------------------

    function setPaused(p) {
        state.paused = p;
        $('pause').textContent = state.paused ? 'Resume' : 'Pause';
        $('pause').classList.toggle('on', state.paused);
        showStatus();
        writeHash();
    }

    function setWindow(seconds) {
        state.windowS = seconds;
        $('window').value = String(seconds);
        state.measures = {};
        connect();
    }

    // A URL edited or pasted by hand: the view it names.
    function applyHash() {
        if (location.hash === state.hash) return;
        const before = {w: state.windowS, sel: state.selected.join(','),
                        trig: JSON.stringify(state.trigger)};
        readHash();
        const want = state.wanted;
        state.wanted = null;
        if (want) state.selected = want.filter((c) => state.offered.includes(c));
        $('window').value = String(state.windowS);
        setPaused(state.paused);
        state.auto = {};
        for (const cb of $('overview').querySelectorAll('input'))
            cb.checked = state.selected.includes(Number(cb.value));
        buildStrips();
        buildChannelMenus();
        $('spectrum-span').value = String(state.spectrum.maxHz);
        showTrigger();
        if (before.w !== state.windowS || before.sel !== state.selected.join(',') ||
            before.trig !== JSON.stringify(state.trigger)) connect();
        else writeHash();
    }

    function init() {
        readHash();
        setPaused(state.paused);
        $('pause').addEventListener('click', () => setPaused(!state.paused));
        $('window').addEventListener('change', (e) => setWindow(Number(e.target.value)));
        $('all').addEventListener('click', () => setSelection(state.offered));
        $('none').addEventListener('click', () => setSelection([]));
        $('cursor-channel').addEventListener('change', (e) =>
            setCursor({channel: Number(e.target.value)}));
        for (const k of ['t1', 't2', 'v1', 'v2'])
            $('cursor-' + k).addEventListener('change', (e) => {
                const v = Number(e.target.value);
                if (e.target.value === '') return;  // being typed anew
                if (!isFinite(v)) return showCursor();
                const upd = {};
                const edge = rightEdge();
                upd[k] = k[0] === 't' ? Math.min(edge, Math.max(edge - state.windowS, v)) : v;
                setCursor(upd);
            });
        $('trigger-mode').addEventListener('change', (e) => setTrigger({mode: e.target.value}));
        $('trigger-channel').addEventListener('change', (e) =>
            setTrigger({channel: Number(e.target.value)}));
        $('trigger-edge').addEventListener('change', (e) => setTrigger({edge: e.target.value}));
        $('trigger-level').addEventListener('change', (e) => {
            const v = Number(e.target.value);
            if (e.target.value === '') return;  // being typed anew
            if (!isFinite(v)) return showTrigger();
            setTrigger({level: v});
        });
        $('trigger-pre').addEventListener('change', (e) => {
            const v = Number(e.target.value);
            if (e.target.value === '') return;
            if (!isFinite(v)) return showTrigger();
            setTrigger({pre: Math.min(100, Math.max(0, v)) / 100});
        });
        $('trigger-arm').addEventListener('click', () => setTrigger({arm: true}));
        $('spectrum-channel').addEventListener('change', (e) => {
            state.spectrum.channel = Number(e.target.value);
            state.spectrum.data = null;
            $('spectrum').hidden = !state.spectrum.channel;
            $('spectrum-span-label').hidden = !state.spectrum.channel;
            sizeCanvases();
            redraw();
            writeHash();
            poll();
        });
        $('spectrum-span').addEventListener('change', (e) => {
            state.spectrum.maxHz = Number(e.target.value);
            writeHash();
            poll();
        });
        $('strips').addEventListener('pointerdown', (e) => {
            if (e.target.classList.contains('strip')) onPointerDown(e);
        });
        window.addEventListener('hashchange', applyHash);
        // The window, a scroll bar or the spectrum's panel coming or going:
        // canvases follow their boxes, streams their widths.
        let resizing = 0;
        const resized = () => {
            clearTimeout(resizing);
            resizing = setTimeout(() => {
                sizeCanvases();
                sizeOverview();
                redraw();
                if (!state.offered.length) return;
                if (plotWidth() !== state.detail.requestedWidth) connect();
                else if (overviewWidth() !== state.over.requestedWidth) connectOverview();
            }, 200);
        };
        window.addEventListener('resize', resized);
        const watch = new ResizeObserver(resized);
        watch.observe($('timeaxis'));
        watch.observe($('overview'));
        $('spectrum').hidden = !state.spectrum.channel;
        start();
        poll();
        setInterval(showNotes, 1000);
    }

    // The hook for tests: what the page drew and measured.
    window.korvatView = {
        extremes: (channel) => state.drawn[channel] || null,
        overview: (channel) => state.overview[channel] || null,
        updates: () => state.updates,
        status: () => state.status,
        connected: () => state.connected,
        frame: () => state.frame,
        config: () => state.config,
        paused: () => state.paused,
        selected: () => state.selected.slice(),
        names: () => state.offered.map(nameOf),
        scale: (channel) => Object.assign({mode: scaleOf(channel).mode}, limits(channel)),
        readout: (channel) => readout(channel),
        cursor: () => Object.assign({}, state.cursor),
        spectrum: () => state.spectrum.data && Object.assign({}, state.spectrum.data,
                                                             {drawn: state.spectrum.drawn}),
        notes: () => Object.keys(state.notes),
        trigger: () => Object.assign({}, state.trigger,
                                     {state: state.triggerState && state.triggerState.state,
                                      captures: state.triggerState ? state.triggerState.captures : 0}),
        frameTrigger: () => state.frame && state.frame.trigger,
        // Column i of a channel in the last frame drawn, [min, max] in volts
        // (null: empty).
        column: (channel, i) => {
            const last = state.detail.last;
            const k = last ? last.f.channels.indexOf(channel) : -1;
            if (k < 0 || i < 0 || i >= last.f.width) return null;
            const at = (k * last.f.width + i) * 4;
            const lo = last.data.getInt16(at, true), hi = last.data.getInt16(at + 2, true);
            return lo > hi ? null : [toVolts(lo), toVolts(hi)];
        },
        behindSeen: () => state.behindSeen,
        setWindow: (seconds) => setWindow(seconds),
        select: (channels) => setSelection(channels),
    };

    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
    else init();
})();
