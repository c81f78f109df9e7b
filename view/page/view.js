// Korvat live view: strips of min/max columns streamed by the server as
// Server-Sent Events. Read-only: the page only ever asks for data.
(function () {
    'use strict';

    const MARGIN = 76;        // CSS px left of each strip for its volt axis
    const RETRY_MS = 1000;    // reconnect delay after the stream fails
    const COLORS = ['#f5c542', '#4fc3f7', '#81c784', '#ff8a65',
                    '#ba68c8', '#e57373', '#4db6ac', '#aed581'];

    const state = {
        config: null,         // the server's "config" event
        offered: [],          // channels the server offers
        selected: [],
        windowS: 1,
        paused: false,
        es: null,
        retry: 0,
        connected: false,
        status: null,
        lastStatus: null,
        framesPerS: 0,
        updates: 0,           // frames drawn
        pending: null,
        frame: null,          // the last frame drawn (without its data)
        drawn: {},            // per channel: what was drawn
        requestedWidth: 0,
    };

    const $ = (id) => document.getElementById(id);
    const dpr = () => window.devicePixelRatio || 1;

    function plotWidth() {
        const css = $('strips').clientWidth - MARGIN;
        const lo = state.config ? state.config.min_width : 16;
        const hi = state.config ? state.config.max_width : 4000;
        return Math.max(lo, Math.min(hi, Math.floor(css * dpr())));
    }

    function stripHeight() {
        const n = Math.max(1, state.selected.length);
        const room = window.innerHeight - $('strips').getBoundingClientRect().top - 44;
        return Math.max(48, Math.min(160, Math.floor(room / n)));
    }

    // ---- the stream ----------------------------------------------------

    function connect() {
        clearTimeout(state.retry);
        if (state.es) state.es.close();
        state.requestedWidth = plotWidth();
        const url = 'api/stream?width=' + state.requestedWidth + '&window=' + state.windowS +
            '&channels=' + state.selected.join(',');
        const es = new EventSource(url);
        state.es = es;
        es.addEventListener('open', () => { state.connected = true; showStatus(); });
        es.addEventListener('config', (e) => onConfig(JSON.parse(e.data)));
        es.addEventListener('frame', (e) => onFrame(JSON.parse(e.data)));
        es.addEventListener('status', (e) => onStatus(JSON.parse(e.data)));
        es.addEventListener('error', () => {
            // Retried by the page itself, whatever the browser would do: a
            // 503 or a server gone ends an EventSource for good.
            es.close();
            if (state.es !== es) return;
            state.es = null;
            state.connected = false;
            showStatus();
            state.retry = setTimeout(start, RETRY_MS);
        });
    }

    // The channels offered come first, from the status resource.
    function start() {
        clearTimeout(state.retry);
        fetch('api/status', {cache: 'no-store'})
            .then((r) => r.ok ? r.json() : Promise.reject(new Error('status ' + r.status)))
            .then((s) => {
                state.status = s;
                if (!sameList(s.channels, state.offered)) {
                    const keep = state.selected.filter((c) => s.channels.includes(c));
                    state.offered = s.channels.slice();
                    state.selected = keep.length ? keep : s.channels.slice(0, 8);
                    buildPicker();
                    buildStrips();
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
        if (first) buildWindows();
        if (!sameList(cfg.channels, state.offered)) {
            state.offered = cfg.channels.slice();
            state.selected = state.selected.filter((c) => cfg.channels.includes(c));
            buildPicker();
            buildStrips();
            connect();
        }
        if (plotWidth() !== state.requestedWidth) connect();
    }

    function onStatus(s) {
        const prev = state.lastStatus;
        if (prev && s.uptime_s > prev.uptime_s)
            state.framesPerS = (s.frames_received - prev.frames_received) /
                (s.uptime_s - prev.uptime_s);
        state.lastStatus = s;
        state.status = s;
        showStatus();
    }

    function onFrame(f) {
        if (state.paused) return;
        const first = !state.pending;
        state.pending = f;
        if (first) requestAnimationFrame(drawPending);
    }

    // ---- the controls ----------------------------------------------------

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

    function buildPicker() {
        const box = $('channels');
        box.textContent = '';
        for (const c of state.offered) {
            const label = document.createElement('label');
            const cb = document.createElement('input');
            cb.type = 'checkbox';
            cb.value = String(c);
            cb.checked = state.selected.includes(c);
            cb.addEventListener('change', () => {
                state.selected = state.offered.filter((ch) =>
                    box.querySelector('input[value="' + ch + '"]').checked);
                buildStrips();
                connect();
            });
            label.appendChild(cb);
            label.appendChild(document.createTextNode(String(c)));
            box.appendChild(label);
        }
    }

    function setSelection(list) {
        state.selected = list.slice();
        for (const cb of $('channels').querySelectorAll('input'))
            cb.checked = state.selected.includes(Number(cb.value));
        buildStrips();
        connect();
    }

    function buildStrips() {
        const main = $('strips');
        main.textContent = '';
        state.drawn = {};
        for (const c of state.selected) {
            const cv = document.createElement('canvas');
            cv.className = 'strip';
            cv.dataset.channel = String(c);
            main.appendChild(cv);
        }
        sizeCanvases();
    }

    function sizeCanvases() {
        const h = stripHeight();
        for (const cv of $('strips').querySelectorAll('canvas')) {
            cv.style.height = h + 'px';
            cv.width = Math.round(cv.clientWidth * dpr());
            cv.height = Math.round(h * dpr());
        }
        const ta = $('timeaxis');
        ta.width = Math.round(ta.clientWidth * dpr());
        ta.height = Math.round(ta.clientHeight * dpr());
    }

    // ---- drawing ---------------------------------------------------------

    function decode(b64) {
        const bin = atob(b64);
        const bytes = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
        return new DataView(bytes.buffer);
    }

    function drawPending() {
        const f = state.pending;
        state.pending = null;
        if (!f || !state.config) return;
        const data = decode(f.mm);
        const cfg = state.config;
        const toVolts = (code) => code / 32768 * cfg.scale + cfg.offset;
        f.channels.forEach((ch, i) => {
            const cv = $('strips').querySelector('canvas[data-channel="' + ch + '"]');
            if (cv) drawStrip(cv, ch, data, i * f.width * 4, f.width, toVolts);
        });
        drawTimeAxis(f);
        state.frame = {seq: f.seq, end_s: f.end_s, window_s: f.window_s, width: f.width,
                       channels: f.channels.slice()};
        state.updates++;
    }

    // Colours as the little-endian RGBA words of ImageData.
    function rgba(hex, alpha) {
        const n = parseInt(hex.slice(1), 16);
        return (((alpha === undefined ? 255 : alpha) << 24) | ((n & 0xff) << 16) |
                (n & 0xff00) | (n >> 16)) >>> 0;
    }
    const BG = rgba('#101418'), GRID = rgba('#2a323a'), GAP = rgba('#4a2024');
    const TRACE = COLORS.map((c) => rgba(c));

    // The plot area is drawn as pixels: a frame of 32 strips of 4000
    // columns is too many shapes for a canvas path 20 times a second.
    function drawStrip(cv, ch, data, at, width, toVolts) {
        const ctx = cv.getContext('2d');
        const k = dpr();
        const W = cv.width, H = cv.height;
        const left = Math.round(MARGIN * k);
        const plotW = W - left;
        if (plotW <= 0 || H <= 0) return;
        const top = Math.round(4 * k), bottom = H - Math.round(4 * k);
        const span = bottom - top - 1;
        const lo = state.config.range_low, hi = state.config.range_high;
        const y = (v) => top + (hi - v) / (hi - lo) * span;
        const row = (v) => Math.min(bottom - 1, Math.max(top, Math.floor(y(v))));

        if (!cv.image || cv.image.width !== plotW || cv.image.height !== H) {
            cv.image = ctx.createImageData(plotW, H);
            cv.pixels = new Uint32Array(cv.image.data.buffer);
        }
        const px = cv.pixels;
        px.fill(BG);
        const ticks = [hi, (hi + lo) / 2, lo];
        for (const v of ticks) {
            const r = row(v);
            px.fill(GRID, r * plotW, (r + 1) * plotW);
        }

        const color = TRACE[(ch - 1) % TRACE.length];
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
            // Joined to the previous column, as a trace is drawn.
            if (prev0 >= 0) {
                if (y1 < prev0) y1 = prev0;
                if (y0 > prev1) y0 = prev1;
            }
            prev0 = own0;
            prev1 = own1;
            const x0 = Math.floor(i * step), x1 = Math.max(x0 + 1, Math.floor((i + 1) * step));
            for (let r = y0; r <= y1; r++) px.fill(color, r * plotW + x0, r * plotW + x1);
        }
        // Lost blocks: a band behind the missing columns.
        for (const [a, b] of gaps) {
            const x0 = Math.floor(a * step), x1 = Math.floor(b * step);
            for (let r = top; r < bottom; r++) px.fill(GAP, r * plotW + x0, r * plotW + x1);
        }
        ctx.putImageData(cv.image, left, 0);

        // Volt axis, in the margin.
        ctx.fillStyle = '#101418';
        ctx.fillRect(0, 0, left, H);
        ctx.fillStyle = '#8a96a3';
        ctx.font = Math.round(10 * k) + 'px "Liberation Mono", monospace';
        ctx.textAlign = 'right';
        ctx.textBaseline = 'middle';
        for (const v of ticks) {
            const yy = Math.min(Math.max(y(v), top + 5 * k), bottom - 5 * k);
            ctx.fillText(formatVolts(v), left - 4 * k, yy);
        }
        ctx.textAlign = 'left';
        ctx.fillStyle = COLORS[(ch - 1) % COLORS.length];
        ctx.fillText('ch ' + ch, 4 * k, (top + bottom) / 2 - 12 * k);

        state.drawn[ch] = {
            min: first < 0 ? null : mn,
            max: first < 0 ? null : mx,
            voltsPerPixel: (hi - lo) / span,
            columns: width,
            empty: empty,
            firstDrawn: first,
            lastDrawn: last,
            gaps: gaps,        // runs [from, to) of empty columns between drawn ones
        };
    }

    function formatVolts(v) {
        return (Math.abs(v) < 1e-9 ? '0' : v.toFixed(Math.abs(v) >= 10 ? 0 : 1)) + ' V';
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
        ctx.beginPath();
        for (let t = 0; t <= w + 1e-9; t += step) {
            const x = Math.round(W - (t / w) * (W - left)) - 0.5;
            ctx.moveTo(x, 0);
            ctx.lineTo(x, 5 * k);
            const label = t === 0 ? '0' : '-' + trim(t);
            ctx.fillText(label + (t === 0 ? ' s' : ''), Math.min(Math.max(x, left), W - 12 * k),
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
    }

    // ---- wiring ------------------------------------------------------------

    function init() {
        $('pause').addEventListener('click', () => {
            state.paused = !state.paused;
            $('pause').textContent = state.paused ? 'Resume' : 'Pause';
            $('pause').classList.toggle('on', state.paused);
            showStatus();
        });
        $('window').addEventListener('change', (e) => {
            state.windowS = Number(e.target.value);
            connect();
        });
        $('all').addEventListener('click', () => setSelection(state.offered));
        $('none').addEventListener('click', () => setSelection([]));
        let resizing = 0;
        window.addEventListener('resize', () => {
            clearTimeout(resizing);
            resizing = setTimeout(() => {
                sizeCanvases();
                if (plotWidth() !== state.requestedWidth) connect();
            }, 200);
        });
        start();
    }

    // The hook for tests: what the page drew.
    window.korvatView = {
        extremes: (channel) => state.drawn[channel] || null,
        updates: () => state.updates,
        status: () => state.status,
        connected: () => state.connected,
        frame: () => state.frame,
        config: () => state.config,
        paused: () => state.paused,
        selected: () => state.selected.slice(),
        setWindow: (seconds) => {
            state.windowS = seconds;
            $('window').value = String(seconds);
            connect();
        },
        select: (channels) => setSelection(channels),
    };

    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
    else init();
})();
