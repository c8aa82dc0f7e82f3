// The merged timeline of a run. The report's data scripts hand Z() the pieces
// of one raw deflate stream in base 64; a Worker inflates it while the page
// still parses, each chunk of entries decoded into columns as it comes out.
// The first chunk draws the first screen; done() says the data has ended, the
// page is complete (<body data-ready>) once the Worker has decoded the rest.
// Only what is on screen is drawn: the timeline and histogram are canvases,
// the entry list is a pool of rows refilled on scroll.
"use strict";
(function () {

const SRC = "KMSREB";
const SRC_NAME = ["kernel", "main", "system", "radio", "events", "bluetooth"];
const SRC_COLOR = ["#8250df", "#0969da", "#1a7f37", "#bc4c00", "#bf3989", "#0a7ea4"];
const PRIO_LETTER = "XAFEWNIDV";  // 0 emerg .. 8 verbose, one scale for kernel and Android
const PRIO_NAME = ["emerg", "alert", "fatal/crit", "error", "warning", "notice", "info", "debug", "verbose"];
// Histogram classes, worst first: error and worse, warning, notice/info, debug, verbose, none.
const CLS_COLOR = ["#d32f2f", "#f59e0b", "#2e9d57", "#4a8fd8", "#a0a8b0", "#c9b8e8"];
const CLS_NAME = ["error+", "warning", "info", "debug", "verbose", "no priority"];
const cls = p => p < 0 ? 5 : p <= 3 ? 0 : p === 4 ? 1 : p <= 6 ? 2 : p === 7 ? 3 : 4;
const $ = id => document.getElementById(id);

// ---- data ----------------------------------------------------------------
// The decoder: the base-64 pieces of one raw deflate stream in, each chunk of
// entries out as columns (typed arrays) and its messages as one text. A chunk
// is a line "N TAGS FILES BOOTS BYTES", then BYTES of UTF-8: the numbers as
// base-64 VLQ values, a line feed, the new names one per line, the messages
// separated by line feeds. It runs in a Worker built from its own source, so
// that inflating and decoding run beside the parsing page; EMIT(batch,
// buffers) hands a chunk on, then {end, error}.
function decoder(emit) {
    const DIGIT = new Int8Array(256).fill(-1);
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/".split("").forEach((c, i) => {
        DIGIT[c.charCodeAt(0)] = i;
    });
    const utf8 = new TextDecoder();
    const dec = { us: [0, 0], file: [0, 0, 0, 0, 0, 0], off: [0, 0, 0, 0, 0, 0], boot: -1, tz: 0 };
    const fileIndex = new Map(), boots = [];  // boots: {boot, name, first, last, n}

    // One chunk: N entries' numbers in BODY[0, colsEnd), then the names, then
    // the messages, which go on as UTF-8 (handed over, not copied; the page
    // makes one text of them).
    function chunk(n, nTags, nFiles, nBoots, body) {
        const colsEnd = body.indexOf(10);
        if (colsEnd < 0) throw new Error("a chunk's numbers are damaged");
        const names = [];
        let q = colsEnd + 1;
        for (let k = nTags + nFiles + nBoots; k > 0; k--) {
            const nl = body.indexOf(10, q);
            if (nl < 0) throw new Error("a chunk's names are damaged");
            names.push(utf8.decode(body.subarray(q, nl))); q = nl + 1;
        }
        const msgs = body.subarray(q), newFiles = [];
        const TM = new Float64Array(n), SK = new Uint8Array(n), PR = new Int8Array(n), PID = new Int32Array(n),
            TID = new Int32Array(n), TAG = new Int32Array(n), FIL = new Int32Array(n), OFF = new Float64Array(n),
            BOOT = new Int16Array(n), TZ = new Int32Array(n), MO = new Int32Array(n);
        let p = 0, fi = nTags, bi = nTags + nFiles, mo = 0;
        const v = () => {
            let r = 0, m = 1, d;
            do {
                if (p >= colsEnd) throw new Error("a chunk's numbers are damaged");
                d = DIGIT[body[p++]]; r += (d & 31) * m; m *= 32;
            } while (d & 32);
            return r;
        };
        const zz = u => (u % 2 ? -(u + 1) / 2 : u / 2);
        for (let e = 0; e < n; e++) {
            const h = v();
            const x = h & 1 ? v() : 0;
            // Bit 7: no time at all (Bluetooth bytes, a marker before any timed line).
            const src = (h >> 1) & 7, rel = (x >> 3) & 1, none = x >> 7;
            const t = none ? 0 : dec.us[rel] + zz(v());
            if (!none) dec.us[rel] = t;
            const pid = v() - 1;
            TM[e] = t; SK[e] = src | rel << 3 | (x & 7) << 4 | none << 7; PR[e] = (h >> 4) - 1;
            PID[e] = pid; TID[e] = pid + zz(v()); TAG[e] = v();
            if (x & 16) {
                const f = names[fi++];
                let id = fileIndex.get(f);
                if (id === undefined) { id = fileIndex.size; fileIndex.set(f, id); newFiles.push(f); }
                dec.file[src] = id; dec.off[src] = 0;
            }
            FIL[e] = dec.file[src];
            OFF[e] = dec.off[src] = dec.off[src] + zz(v());
            if (x & 32) {
                const b = zz(v()), name = names[bi++];
                dec.boot = boots.findIndex(o => o.boot === b && o.name === name);
                if (dec.boot < 0) { dec.boot = boots.length; boots.push({ boot: b, name, first: Infinity, last: -Infinity, n: 0 }); }
            }
            if (x & 64) dec.tz = zz(v());
            if (dec.boot < 0) { dec.boot = 0; boots.push({ boot: 0, name: "", first: Infinity, last: -Infinity, n: 0 }); }
            BOOT[e] = dec.boot; TZ[e] = dec.tz;
            const bo = boots[dec.boot];
            bo.n++;
            if (!rel && !none) { if (t < bo.first) bo.first = t; if (t > bo.last) bo.last = t; }
            MO[e] = mo;  // in bytes
            if (e < n - 1) mo = msgs.indexOf(10, mo) + 1;
        }
        const cols = { TM, SK, PR, PID, TID, TAG, FIL, OFF, BOOT, TZ, MO };
        emit({ n, cols, msgs, tags: names.slice(0, nTags), files: newFiles, boots },
             Object.values(cols).map(a => a.buffer).concat(body.buffer));
    }

    // The stream: pieces in, chunks out. What the inflater gave and no chunk
    // took yet stays in its own pieces; each chunk is copied out once.
    const inflater = new DecompressionStream("deflate-raw");
    const pieces = inflater.writable.getWriter();
    const parts = [];
    let have = 0;
    const bytes = k => {
        const out = new Uint8Array(k);
        for (let o = 0; o < k;) {
            const p = parts[0], m = Math.min(k - o, p.length);
            out.set(m === p.length ? p : p.subarray(0, m), o); o += m;
            if (m === p.length) parts.shift(); else parts[0] = p.subarray(m);
        }
        have -= k;
        return out;
    };
    const lineEnd = () => {  // bytes up to the first line feed, or -1
        let o = 0;
        for (const p of parts) { const nl = p.indexOf(10); if (nl >= 0) return o + nl; o += p.length; }
        return -1;
    };
    const read = (async () => {
        const reader = inflater.readable.getReader(), ascii = new TextDecoder("latin1");
        let head = null;
        for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            parts.push(value); have += value.length;
            for (;;) {
                if (!head) {
                    const nl = lineEnd();
                    if (nl < 0) break;
                    head = ascii.decode(bytes(nl + 1)).trim().split(" ").map(Number);
                    if (head.length !== 5 || !(head[4] >= 0)) throw new Error("a chunk's header is damaged");
                }
                if (have < head[4]) break;
                chunk(head[0], head[1], head[2], head[3], bytes(head[4]));
                head = null;
            }
        }
        if (have || head) throw new Error("the data ends inside a chunk");
    })();
    return {
        piece(b) { pieces.write(b).catch(() => {}); },  // a broken stream shows where it is read
        broken(why) { pieces.abort(new Error(why)).catch(() => {}); },
        end() {
            pieces.close().catch(() => {});
            read.then(() => emit({ end: true }), err => emit({ end: true, error: err.message }));
        },
    };
}

// The page's side: pieces to the decoder, chunks into the columns.
let N = 0, cap = 0;
let TM, SK, PR, PID, TID, TAG, FIL, OFF, BOOT, TZ, MO, CH;  // columns, one value per entry
// Each chunk's messages as UTF-8, entries separated by "\n"; made text only
// when a search needs it (or the page is idle): a million messages as text
// cost the load more than the rest of the page.
const chunks = [], texts = [], textAt = [];  // textAt: where each entry starts in the text, when not in MO
const chunkFirst = [];
const tags = [], files = [];
let boots = [];      // {boot, name, first, last, n}
let firstWall = -1, lastWall = -1, firstRel = -1, lastRel = -1;  // entries at the ends of each time domain
const utf8 = new TextDecoder();

function grow(need) {
    if (need <= cap) return;
    let c = Math.max(need, cap * 2, 4096);
    const g = (T, old) => { const a = new T(c); if (old) a.set(old.subarray(0, N)); return a; };
    TM = g(Float64Array, TM); SK = g(Uint8Array, SK); PR = g(Int8Array, PR); PID = g(Int32Array, PID);
    TID = g(Int32Array, TID); TAG = g(Int32Array, TAG); FIL = g(Int32Array, FIL); OFF = g(Float64Array, OFF);
    BOOT = g(Int16Array, BOOT); TZ = g(Int32Array, TZ); MO = g(Int32Array, MO); CH = g(Int32Array, CH);
    cap = c;
}

// Where the load's time goes, for the benchmark (ms since navigation start).
let firstDataMs = -1, firstScreenMs = -1, parsedMs = -1, takeMs = 0, total = -1, ended = null;
function take(b) {
    if (b.end) { ended = b; finish(); return; }
    const t0 = performance.now(), c = b.cols, n = b.n;
    grow(N + n);
    TM.set(c.TM, N); SK.set(c.SK, N); PR.set(c.PR, N); PID.set(c.PID, N); TID.set(c.TID, N); TAG.set(c.TAG, N);
    FIL.set(c.FIL, N); OFF.set(c.OFF, N); BOOT.set(c.BOOT, N); TZ.set(c.TZ, N); MO.set(c.MO, N);
    CH.fill(chunks.length, N, N + n);
    chunks.push(b.msgs); chunkFirst.push(N);
    for (const t of b.tags) tags.push(t);
    for (const f of b.files) files.push(f);
    boots = b.boots;
    for (let e = N; e < N + n; e++) {
        if (SK[e] >> 7) continue;
        if ((SK[e] >> 3) & 1) { if (firstRel < 0) firstRel = e; lastRel = e; } else { if (firstWall < 0) firstWall = e; lastWall = e; }
    }
    N += n;
    takeMs += performance.now() - t0;
    loading();
}

let decode = null;
if (typeof DecompressionStream !== "function") {
    $("warn").textContent = "this browser cannot inflate the report (no DecompressionStream)";
} else {
    try {
        const src = "\"use strict\";\nconst d = (" + decoder + ")((m, t) => postMessage(m, t));\n" +
            "onmessage = e => { if (e.data === null) d.end(); else if (typeof e.data === \"string\") d.broken(e.data);" +
            " else d.piece(e.data); };";
        const w = new Worker(URL.createObjectURL(new Blob([src], { type: "text/javascript" })));
        w.onmessage = e => take(e.data);
        w.onerror = e => { e.preventDefault(); take({ end: true, error: e.message || "the decoder stopped" }); };
        decode = { piece: b => w.postMessage(b, [b.buffer]), broken: why => w.postMessage(why), end: () => w.postMessage(null) };
    } catch (err) {
        decode = decoder(m => take(m));  // no Worker here: the page decodes itself
    }
}
// A data script: the inert script before it holds the next base-64 piece,
// decoded here and handed over (not copied) to the decoder.
const fromBase64 = Uint8Array.fromBase64 ? s => Uint8Array.fromBase64(s) : s => {
    const b = atob(s), a = new Uint8Array(b.length);
    for (let i = 0; i < b.length; i++) a[i] = b.charCodeAt(i);
    return a;
};
function Z() {
    if (firstDataMs < 0) firstDataMs = performance.now();
    const me = document.currentScript, data = me && me.previousElementSibling;
    if (data && data.type === "application/octet-stream") {
        if (decode) {
            let b = null;
            try { b = fromBase64(data.textContent); } catch (err) { decode.broken("a piece of the data is not base 64"); }
            if (b) decode.piece(b);
        }
        data.remove();  // its text is taken: let it go
    }
    if (me) me.remove();
}
$("count").textContent = "loading\u2026";

function message(e) {
    const c = CH[e], end = e + 1 < N && CH[e + 1] === c ? MO[e + 1] - 1 : chunks[c].length;
    return utf8.decode(chunks[c].subarray(MO[e], end));
}
// Chunk C's messages as one text. Only a text all ASCII has one character per
// byte; else the entries' places are found again in characters.
function chunkText(c) {
    if (texts[c] !== undefined) return texts[c];
    const t = texts[c] = utf8.decode(chunks[c]);
    if (t.length !== chunks[c].length) {
        const n = (c + 1 < chunks.length ? chunkFirst[c + 1] : N) - chunkFirst[c], at = textAt[c] = new Int32Array(n);
        for (let k = 1; k < n; k++) at[k] = t.indexOf("\n", at[k - 1]) + 1;
    }
    return t;
}
// Once the page is complete, the texts are made while it is idle, so that the
// first search does not wait for them.
function textsWhenIdle() {
    const idle = window.requestIdleCallback || (f => setTimeout(() => f({ timeRemaining: () => 10 }), 50));
    let c = 0;
    const step = deadline => {
        while (c < chunks.length && deadline.timeRemaining() > 2) chunkText(c++);
        if (c < chunks.length) idle(step);
    };
    idle(step);
}
const src = e => SK[e] & 7, isRel = e => (SK[e] >> 3) & 1, kind = e => (SK[e] >> 4) & 7, untimed = e => SK[e] >> 7;

// ---- filters ---------------------------------------------------------------
let sel = new Int32Array(0);   // shown entries, in the order of the run
let selW = sel, selR = sel;    // the shown ones with a wall-clock instant / with boot-relative time
const shownBySrc = new Int32Array(6);
const F = { q: "", re: false, src: SRC, p: 8, tags: [], pids: [], boot: "" };

// Entries from FROM on whose message the search finds: one pass of a global
// regex over each chunk's text, every match mapped back to its entry by
// binary search.
function searchMarks(re, from) {
    const mark = new Uint8Array(N);
    const one = new RegExp(re.source, re.flags.replace("g", ""));
    chunks.forEach((_, c) => {
        const lo = chunkFirst[c], hi = c + 1 < chunks.length ? chunkFirst[c + 1] : N;
        if (hi <= from) return;
        const s = chunkText(c), at = textAt[c];
        const start = at ? k => at[k - lo] : k => MO[k];
        const entryAt = pos => { let a = lo, b = hi - 1; while (a < b) { const m = (a + b + 1) >> 1; if (start(m) <= pos) a = m; else b = m - 1; } return a; };
        re.lastIndex = 0;
        let m;
        while ((m = re.exec(s)) !== null) {
            const e = entryAt(m.index);
            // A pattern such as [^x] may run on into the next entry: test this one alone.
            if (m[0].indexOf("\n") < 0 || one.test(message(e))) mark[e] = 1;
            if (e + 1 >= hi) break;
            re.lastIndex = start(e + 1);
        }
    });
    return mark;
}

// The shown entries: all of them again (FROM 0), or those from FROM on added
// to the ones already shown, while the data still comes in.
let filtered = 0;  // entries the filters have seen
function applyFilters(from) {
    let re = null;
    $("q").classList.remove("bad");
    if (F.q) {
        try {
            re = F.re ? new RegExp(F.q, "gm") : new RegExp(F.q.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), "gi");
        } catch (err) { $("q").classList.add("bad"); }
    }
    if (!from) { sel = selW = selR = new Int32Array(0); shownBySrc.fill(0); }
    const mark = re ? searchMarks(re, from) : null;
    const srcOn = SRC.split("").map(c => F.src.indexOf(c) >= 0);
    const tagOk = F.tags.length ? new Uint8Array(tags.length) : null;
    if (tagOk) tags.forEach((t, i) => { if (F.tags.indexOf(t) >= 0) tagOk[i] = 1; });
    const pidSet = F.pids.length ? new Set(F.pids) : null;
    let bootOk = -1;
    if (F.boot !== "") bootOk = boots.findIndex(b => String(b.boot) === F.boot || (b.name && b.name === F.boot));
    const out = new Int32Array(sel.length + N - from), W = new Int32Array(out.length), R = new Int32Array(out.length);
    out.set(sel); W.set(selW); R.set(selR);
    let n = sel.length, w = selW.length, r = selR.length;
    for (let e = from; e < N; e++) {
        if (!srcOn[SK[e] & 7]) continue;
        if (F.p < 8 && (PR[e] < 0 || PR[e] > F.p)) continue;  // "at least as severe"; no priority is no match
        if (mark && !mark[e]) continue;
        if (tagOk && !tagOk[TAG[e]]) continue;
        if (pidSet && !pidSet.has(PID[e])) continue;
        if (F.boot !== "" && BOOT[e] !== bootOk) continue;
        out[n++] = e;
        shownBySrc[SK[e] & 7]++;
        if (untimed(e)) continue;
        if (isRel(e)) R[r++] = e; else W[w++] = e;
    }
    sel = out.subarray(0, n); selW = W.subarray(0, w); selR = R.subarray(0, r);
    filtered = N;
}

// ---- formatting ------------------------------------------------------------
const pad = (n, w) => String(n).padStart(w, "0");
const fmtNum = n => n.toLocaleString("en-US");
function fmtZone(tz) {
    const a = Math.abs(tz);
    return "UTC" + (tz < 0 ? "\u2212" : "+") + pad(Math.floor(a / 3600), 2) + ":" + pad(Math.floor(a / 60) % 60, 2);
}
// A wall-clock instant (microseconds) in the phone's local time of zone offset TZ.
function fmtWall(us, tz, withYear, digits) {
    const ms = Math.floor(us / 1000), d = new Date(ms + tz * 1000);
    const frac = digits === 6 ? pad(((us % 1e6) + 1e6) % 1e6, 6) : pad(((ms % 1000) + 1000) % 1000, 3);
    return (withYear ? d.getUTCFullYear() + "-" : "") + pad(d.getUTCMonth() + 1, 2) + "-" + pad(d.getUTCDate(), 2) +
        " " + pad(d.getUTCHours(), 2) + ":" + pad(d.getUTCMinutes(), 2) + ":" + pad(d.getUTCSeconds(), 2) + "." + frac;
}
const fmtRel = us => "[" + (us / 1e6).toFixed(6).padStart(12) + "]";
const fmtTime = e => (untimed(e) ? "" : isRel(e) ? fmtRel(TM[e]) : fmtWall(TM[e], TZ[e], false, 3));
const bootLabel = b => (b.boot === 0 ? "run" : "boot " + b.boot + (b.name ? " \u00b7 " + b.name : ""));

// ---- the entry list ----------------------------------------------------------
const ROW_H = 18, MAX_SCROLL_H = 1.6e7, MIN_ROWS = 40;
const list = $("list"), rowsBox = $("rows"), spacer = $("spacer");
let pool = [], topRow = 0, selected = -1;

function listRows() { return Math.max(1, Math.ceil(list.clientHeight / ROW_H)); }
// A million rows do not fit in one element's height: past MAX_SCROLL_H the
// scroll position maps onto the rows in proportion.
function scrollSpan() { return Math.max(0, Math.min(sel.length * ROW_H, MAX_SCROLL_H) - list.clientHeight); }
function rowSpan() { return Math.max(0, sel.length - Math.floor(list.clientHeight / ROW_H)); }
function topFromScroll() {
    const span = scrollSpan();
    if (sel.length * ROW_H <= MAX_SCROLL_H) return Math.floor(list.scrollTop / ROW_H);
    return span ? Math.round(list.scrollTop / span * rowSpan()) : 0;
}
function scrollToRow(i) {
    i = Math.max(0, Math.min(i, rowSpan()));
    list.scrollTop = sel.length * ROW_H <= MAX_SCROLL_H ? i * ROW_H : (rowSpan() ? i / rowSpan() * scrollSpan() : 0);
    drawList();
}
function selIndexOf(e) {  // the first shown row at or after entry E
    let a = 0, b = sel.length;
    while (a < b) { const m = (a + b) >> 1; if (sel[m] < e) a = m + 1; else b = m; }
    return a;
}

function drawList() {
    spacer.style.height = Math.min(sel.length * ROW_H, MAX_SCROLL_H) + "px";
    // Rows past the bottom cost little and keep the first page whole while the
    // window is still being sized (a headless load reads it early).
    const want = Math.max(listRows() + 1, MIN_ROWS);
    while (pool.length < want) {
        const r = document.createElement("div");
        r.className = "row";
        for (const c of ["c-t", "c-s", "c-p", "c-pid", "c-tid", "c-tag", "c-m"]) {
            const s = document.createElement("span"); s.className = c; r.appendChild(s);
        }
        r.onclick = () => { if (r.entry >= 0) select(r.entry); };
        rowsBox.appendChild(r); pool.push(r);
    }
    topRow = topFromScroll();
    const shift = sel.length * ROW_H <= MAX_SCROLL_H ? -(list.scrollTop % ROW_H) : 0;
    pool.forEach((r, k) => {
        const i = topRow + k;
        if (k >= want || i >= sel.length) {
            if (r.entry !== -1) { r.style.display = "none"; r.entry = -1; for (const c of r.children) c.textContent = ""; }
            return;
        }
        const e = sel[i], c = r.children, p = PR[e], m = message(e);
        r.entry = e;
        r.style.display = "";
        r.style.top = (k * ROW_H + shift) + "px";
        r.className = "row k" + kind(e) + (p >= 0 ? " p" + p : "") + (i & 1 ? " odd" : "") + (e === selected ? " sel" : "");
        c[0].textContent = fmtTime(e);
        c[1].textContent = SRC[src(e)];
        c[1].style.color = SRC_COLOR[src(e)];
        c[2].textContent = p >= 0 ? PRIO_LETTER[p] : "";
        c[3].textContent = PID[e] >= 0 ? PID[e] : "";
        c[4].textContent = TID[e] >= 0 ? TID[e] : "";
        c[5].textContent = tags[TAG[e]];
        c[6].textContent = m;
        r.title = m.length > 120 ? m.slice(0, 2000) : "";
    });
    $("empty") && $("empty").remove();
    if (!sel.length) {
        const d = document.createElement("div");
        d.id = "empty";
        d.textContent = N ? "No entry matches the filters." : "The run has no entries.";
        list.appendChild(d);
    }
    redraw();
}

function select(e) {
    selected = e;
    const d = $("detail");
    d.textContent = "";
    if (e < 0) { drawList(); return; }
    const b = boots[BOOT[e]], p = PR[e];
    const meta = document.createElement("div");
    meta.className = "meta";
    meta.textContent = [
        untimed(e) ? "no time of its own" :
        isRel(e) ? (TM[e] / 1e6).toFixed(6) + " s since boot (no wall-clock time for this boot)"
                 : fmtWall(TM[e], TZ[e], true, 6) + " " + fmtZone(TZ[e]),
        SRC_NAME[src(e)], p >= 0 ? PRIO_NAME[p] + " (" + p + ")" : "no priority",
        "pid " + (PID[e] >= 0 ? PID[e] : "-") + " tid " + (TID[e] >= 0 ? TID[e] : "-"),
        "tag " + JSON.stringify(tags[TAG[e]]), files[FIL[e]] + " @ " + OFF[e], bootLabel(b),
        ["", "marker", "boot note", "bytes", "malformed line"][kind(e)],
    ].filter(Boolean).join("  \u00b7  ");
    const pre = document.createElement("pre");
    pre.textContent = message(e);
    d.append(meta, pre);
    drawList();
}

// ---- timeline and histogram --------------------------------------------------
const tl = $("tlc"), hg = $("hgc");
const LANE_H = 16, BAND_H = 16, AXIS_H = 18, HIST_H = 64;
const view = { w: [0, 1], r: [0, 1] };   // visible range, wall (us since epoch) and boot-relative (us)
const full = { w: [0, 1], r: [0, 1] };
let axisTz = 0;

// The view of a time domain whose first and last entries are A and B (-1: none).
function rangeOf(ea, eb, into) {
    if (ea < 0) { into[0] = 0; into[1] = 1e6; return; }
    let a = TM[ea], b = TM[eb];
    if (b - a < 1000) { a -= 500; b += 500; }
    const m = (b - a) * 0.01;
    into[0] = a - m; into[1] = b + m;
}
function layout() {
    const hasRel = selR.length > 0 || fullR;
    return { rel: hasRel, h: BAND_H + 6 * LANE_H + AXIS_H + (hasRel ? LANE_H + AXIS_H : 0) };
}
let fullR = false;  // the run has boot-relative entries: their lane stays while filtered empty

function sizeCanvas(c, h) {
    const dpr = window.devicePixelRatio || 1, w = c.clientWidth || 600;
    if (c.width !== Math.round(w * dpr) || c.height !== Math.round(h * dpr)) {
        c.width = Math.round(w * dpr); c.height = Math.round(h * dpr); c.style.height = h + "px";
    }
    const g = c.getContext("2d");
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    return { g, w };
}
function lowerBound(idx, t) {
    let a = 0, b = idx.length;
    while (a < b) { const m = (a + b) >> 1; if (TM[idx[m]] < t) a = m + 1; else b = m; }
    return a;
}
const STEPS = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1e3, 2e3, 5e3, 1e4, 2e4, 5e4, 1e5, 2e5, 5e5,
    1e6, 2e6, 5e6, 1e7, 15e6, 3e7, 6e7, 12e7, 3e8, 6e8, 9e8, 18e8, 36e8, 72e8, 108e8, 216e8, 432e8, 864e8];
const niceStep = (span, px, minPx) => STEPS.find(s => s / span * px >= minPx) || STEPS[STEPS.length - 1];

// Per pixel column and lane: the entry count and the worst priority class.
function columns(idx, v, w, lanes) {
    const cnt = new Uint32Array(lanes * w), worst = new Uint8Array(lanes * w).fill(255);
    const k = w / (v[1] - v[0]);
    for (let i = lowerBound(idx, v[0]); i < idx.length; i++) {
        const e = idx[i], t = TM[e];
        if (t > v[1]) break;
        const x = Math.min(w - 1, ((t - v[0]) * k) | 0), j = (lanes > 1 ? SK[e] & 7 : 0) * w + x, c = cls(PR[e]);
        cnt[j]++;
        if (c < worst[j]) worst[j] = c;
    }
    return { cnt, worst };
}
function drawLanes(g, w, y0, lanes, col) {
    let max = 1;
    for (let j = 0; j < col.cnt.length; j++) if (col.cnt[j] > max) max = col.cnt[j];
    const lm = Math.log(max + 1);
    for (let l = 0; l < lanes; l++) {
        const y = y0 + l * LANE_H;
        g.fillStyle = l % 2 ? "#f6f8fa" : "#ffffff";
        g.fillRect(0, y, w, LANE_H);
        for (let x = 0; x < w; x++) {
            const n = col.cnt[l * w + x];
            if (!n) continue;
            g.globalAlpha = 0.35 + 0.65 * Math.log(n + 1) / lm;
            g.fillStyle = CLS_COLOR[col.worst[l * w + x]];
            g.fillRect(x, y + 3, 2, LANE_H - 6);  // 2 px: a lone entry stays visible
        }
        g.globalAlpha = 1;
    }
}
// Ticks fall on round values of the shown clock: SHIFT is the zone offset in us.
function drawAxis(g, w, y, v, fmt, minPx, shift) {
    const step = niceStep(v[1] - v[0], w, minPx);
    g.fillStyle = "#57606a"; g.font = "11px system-ui, 'DejaVu Sans', sans-serif"; g.textBaseline = "middle";
    g.strokeStyle = "#d0d7de"; g.beginPath();
    for (let t = Math.ceil((v[0] + shift) / step) * step - shift; t <= v[1]; t += step) {
        const x = Math.round((t - v[0]) / (v[1] - v[0]) * w) + 0.5;
        const label = fmt(t, step);
        g.moveTo(x, y); g.lineTo(x, y + 4);
        if (x + 3 + g.measureText(label).width <= w) g.fillText(label, x + 3, y + AXIS_H / 2 + 1);
    }
    g.stroke();
}
function wallTick(t, step) {
    const s = fmtWall(t, axisTz, false, 6);  // "MM-DD hh:mm:ss.uuuuuu"
    if (step >= 864e8 || s.slice(6, 14) === "00:00:00") return s.slice(0, 5);
    if (step >= 6e7) return s.slice(6, 11);
    if (step >= 1e6) return s.slice(6, 14);
    if (step >= 1e3) return s.slice(9, 18);
    return s.slice(12);
}
const relTick = (t, step) => (t / 1e6).toFixed(Math.max(0, Math.ceil(6 - Math.log10(step) - 1e-9))) + " s";
function marker(g, v, w, t, y0, y1, color) {
    if (t < v[0] || t > v[1]) return;
    const x = Math.round((t - v[0]) / (v[1] - v[0]) * w) + 0.5;
    g.strokeStyle = color; g.lineWidth = 1.5; g.beginPath(); g.moveTo(x, y0); g.lineTo(x, y1); g.stroke(); g.lineWidth = 1;
}
// The entry at the top of the list and the selected one, in their time domain.
function markers(g, w, y0, y1, rel) {
    const at = sel.length ? sel[Math.min(topRow, sel.length - 1)] : -1;
    for (const [e, c] of [[at, "#0969da"], [selected, "#d4a72c"]]) {
        if (e >= 0 && !untimed(e) && isRel(e) === rel) marker(g, rel ? view.r : view.w, w, TM[e], y0, y1, c);
    }
}

function drawCharts() {
    const L = layout();
    let { g, w } = sizeCanvas(tl, L.h);
    g.clearRect(0, 0, w, L.h);
    const v = view.w, k = w / (v[1] - v[0]);
    // Boots as bands behind the lanes, named in the band row.
    boots.forEach((b, i) => {
        if (!(b.last >= b.first)) return;
        const x0 = Math.max(0, (b.first - v[0]) * k), x1 = Math.min(w, (b.last - v[0]) * k + 1);
        if (x1 < 0 || x0 > w) return;
        g.fillStyle = b.boot === 0 ? "#ddf4ff" : i % 2 ? "#fbefff" : "#fff8c5";
        g.fillRect(x0, 0, x1 - x0, BAND_H + 6 * LANE_H);
        g.fillStyle = "#57606a"; g.font = "11px system-ui, 'DejaVu Sans', sans-serif"; g.textBaseline = "middle";
        // A short boot's name runs on over the gap up to the next boot.
        const next = boots.slice(i + 1).find(o => o.last >= o.first);
        const room = next ? Math.max(x1, (next.first - v[0]) * k) : w;
        g.save(); g.beginPath(); g.rect(x0, 0, room - x0, BAND_H); g.clip();
        g.fillText(bootLabel(b), x0 + 4, BAND_H / 2 + 1); g.restore();
    });
    const col = columns(selW, v, Math.max(1, Math.floor(w)), 6);
    g.globalCompositeOperation = "multiply";
    drawLanes(g, Math.floor(w), BAND_H, 6, col);
    g.globalCompositeOperation = "source-over";
    drawAxis(g, w, BAND_H + 6 * LANE_H, v, wallTick, 90, axisTz * 1e6);
    markers(g, w, 0, BAND_H + 6 * LANE_H, 0);
    if (L.rel) {
        const y = BAND_H + 6 * LANE_H + AXIS_H;
        drawLanes(g, Math.floor(w), y, 1, columns(selR, view.r, Math.max(1, Math.floor(w)), 1));
        drawAxis(g, w, y + LANE_H, view.r, relTick, 70, 0);
        markers(g, w, y, y + LANE_H, 1);
    }
    drawHistogram();
    drawLaneLabels(L);
}

function drawHistogram() {
    const { g, w } = sizeCanvas(hg, HIST_H);
    g.clearRect(0, 0, w, HIST_H);
    const v = view.w, span = v[1] - v[0];
    const bin = niceStep(span, w, 4), b0 = Math.floor(v[0] / bin), nb = Math.ceil(v[1] / bin) - b0 + 1;
    const cnt = new Float64Array(nb * 6);
    for (let i = lowerBound(selW, b0 * bin); i < selW.length; i++) {
        const e = selW[i];
        if (TM[e] > v[1]) break;
        cnt[(Math.floor(TM[e] / bin) - b0) * 6 + cls(PR[e])]++;
    }
    let max = 0;
    for (let b = 0; b < nb; b++) {
        let s = 0;
        for (let c = 0; c < 6; c++) s += cnt[b * 6 + c];
        if (s > max) max = s;
    }
    const perSec = max / (bin / 1e6), H = HIST_H - 4;
    for (let b = 0; b < nb; b++) {
        const x0 = ((b0 + b) * bin - v[0]) / span * w, x1 = ((b0 + b + 1) * bin - v[0]) / span * w;
        let y = HIST_H;
        for (let c = 0; c < 6; c++) {
            const n = cnt[b * 6 + c];
            if (!n) continue;
            const h = n / max * H;
            g.fillStyle = CLS_COLOR[c];
            g.fillRect(x0, y - h, Math.max(1, x1 - x0 - (x1 - x0 > 3 ? 1 : 0)), h);
            y -= h;
        }
    }
    markers(g, w, 0, HIST_H, 0);
    $("hgl").firstChild.textContent = "max " + (perSec >= 100 ? fmtNum(Math.round(perSec)) : perSec.toPrecision(2)) + "/s";
}

function drawLaneLabels(L) {
    const box = $("lanes");
    const want = 7 + (L.rel ? 2 : 0) + 1;
    if (box.children.length !== want) {
        box.textContent = "";
        const add = cls => { const d = document.createElement("div"); d.className = cls; box.appendChild(d); return d; };
        add("band").textContent = "boots";
        for (let s = 0; s < 6; s++) {
            const d = add("lane");
            d.dataset.src = SRC[s];
            d.append(document.createElement("b"), document.createTextNode(SRC_NAME[s]), document.createElement("span"));
            d.firstChild.textContent = SRC[s];
            d.firstChild.style.color = SRC_COLOR[s];
        }
        add("axis");
        if (L.rel) {
            const d = add("lane rel");
            d.dataset.src = "K0";
            d.title = "kernel lines of a boot without its wall-clock time, in seconds since boot";
            d.append(document.createElement("b"), document.createTextNode("since boot"), document.createElement("span"));
            d.firstChild.textContent = "K";
            d.firstChild.style.color = SRC_COLOR[0];
            add("axis");
        }
        [...box.children].forEach(d => { if (d.className === "axis") d.style.height = AXIS_H + "px"; });
    }
    [...box.querySelectorAll(".lane")].forEach(d => {
        const n = d.dataset.src === "K0" ? selR.length : shownBySrc[SRC.indexOf(d.dataset.src)] -
            (d.dataset.src === "K" ? selR.length : 0);
        d.lastChild.textContent = fmtNum(n);
        d.classList.toggle("empty", n === 0);
    });
}

// ---- interaction -------------------------------------------------------------
// Which time domain the canvas row at Y shows.
function domainAt(y) { return y >= BAND_H + 6 * LANE_H + AXIS_H ? "r" : "w"; }
function zoom(d, x, w, f) {
    const v = view[d], fr = full[d], t = v[0] + (v[1] - v[0]) * x / w;
    let span = Math.min(fr[1] - fr[0], Math.max(20, (v[1] - v[0]) * f));
    v[0] = t - (t - v[0]) / (v[1] - v[0]) * span; v[1] = v[0] + span;
    clampView(d);
}
function clampView(d) {
    const v = view[d], fr = full[d], span = v[1] - v[0];
    if (v[0] < fr[0]) { v[0] = fr[0]; v[1] = fr[0] + span; }
    if (v[1] > fr[1]) { v[1] = fr[1]; v[0] = fr[1] - span; }
}
let frame = 0;
const redraw = () => { if (!frame) frame = requestAnimationFrame(() => { frame = 0; drawCharts(); }); };

// The list jumps to the first shown entry at or after T; a click also selects it.
function jumpTo(d, t, pick) {
    const idx = d === "r" ? selR : selW;
    if (!idx.length) return;
    const e = idx[Math.min(idx.length - 1, lowerBound(idx, t))];
    scrollToRow(selIndexOf(e));
    if (pick) select(e);
}
// The timeline follows the list: the entry at the top of the list stays in view.
function follow() {
    if (!sel.length || untimed(sel[Math.min(topRow, sel.length - 1)])) return;
    const e = sel[Math.min(topRow, sel.length - 1)], d = isRel(e) ? "r" : "w", v = view[d], t = TM[e];
    if (t >= v[0] && t <= v[1]) return;
    const span = v[1] - v[0];
    v[0] = t - span / 2; v[1] = t + span / 2;
    clampView(d);
}
const centre = d => (view[d][0] + view[d][1]) / 2;

for (const [c, only] of [[tl, null], [hg, "w"]]) {
    c.addEventListener("wheel", ev => {
        ev.preventDefault();
        const r = c.getBoundingClientRect(), d = only || domainAt(ev.clientY - r.top);
        if (Math.abs(ev.deltaX) > Math.abs(ev.deltaY) || ev.shiftKey) {
            const v = view[d], dx = (ev.deltaX || ev.deltaY) / r.width * (v[1] - v[0]);
            v[0] += dx; v[1] += dx; clampView(d);
            jumpTo(d, centre(d), false);
        } else {
            zoom(d, ev.clientX - r.left, r.width, Math.pow(1.0015, ev.deltaY));
        }
        redraw();
    }, { passive: false });
    let drag = null;
    c.addEventListener("pointerdown", ev => {
        const r = c.getBoundingClientRect();
        drag = { x: ev.clientX, d: only || domainAt(ev.clientY - r.top), v: view[only || domainAt(ev.clientY - r.top)].slice(), moved: false };
        c.setPointerCapture(ev.pointerId);
    });
    c.addEventListener("pointermove", ev => {
        if (!drag) return;
        const r = c.getBoundingClientRect(), dx = ev.clientX - drag.x;
        if (Math.abs(dx) > 3) drag.moved = true;
        if (!drag.moved) return;
        const v = view[drag.d], span = drag.v[1] - drag.v[0];
        v[0] = drag.v[0] - dx / r.width * span; v[1] = v[0] + span;
        clampView(drag.d); redraw();
    });
    c.addEventListener("pointerup", ev => {
        if (drag && !drag.moved) {
            const r = c.getBoundingClientRect(), v = view[drag.d];
            const y = ev.clientY - r.top;
            if (c === tl && y < BAND_H && drag.d === "w") {  // a click on a boot's band shows that boot
                const t = v[0] + (v[1] - v[0]) * (ev.clientX - r.left) / r.width;
                const b = boots.find(o => o.first <= t && t <= o.last);
                if (b) { const m = (b.last - b.first) * 0.02 + 500; v[0] = b.first - m; v[1] = b.last + m; clampView("w"); redraw(); }
            } else {
                jumpTo(drag.d, v[0] + (v[1] - v[0]) * (ev.clientX - r.left) / r.width, true);
            }
        } else if (drag) {
            jumpTo(drag.d, centre(drag.d), false);  // a pan moves the list to the middle of the view
        }
        drag = null;
    });
}

list.addEventListener("scroll", () => { drawList(); follow(); });
list.addEventListener("keydown", ev => {
    if (ev.key !== "ArrowDown" && ev.key !== "ArrowUp") return;
    ev.preventDefault();
    let i = selected >= 0 ? selIndexOf(selected) : topRow;
    i = Math.max(0, Math.min(sel.length - 1, i + (ev.key === "ArrowDown" ? 1 : -1)));
    if (i < topRow) scrollToRow(i); else if (i >= topRow + listRows() - 1) scrollToRow(i - listRows() + 2);
    if (sel.length) select(sel[i]);
});
document.addEventListener("keydown", ev => {
    if (ev.key === "/" && document.activeElement.tagName !== "INPUT") { ev.preventDefault(); $("q").focus(); }
});
window.addEventListener("resize", () => { if (setUp) drawList(); });

// ---- filter controls and the URL fragment --------------------------------------
// The fragment holds the filters (#q=...&re=1&src=KM&p=W&tag=a,b&pid=1&boot=-1), so a
// view can be passed on as a link and a test can open the report already filtered.
function readFragment() {
    const h = new URLSearchParams(location.hash.slice(1));
    F.q = h.get("q") || "";
    F.re = h.get("re") === "1";
    F.src = h.has("src") ? h.get("src").toUpperCase() : SRC;
    const p = (h.get("p") || "").toUpperCase();
    F.p = p === "" ? 8 : /^[0-8]$/.test(p) ? +p : PRIO_LETTER.indexOf(p) >= 0 ? PRIO_LETTER.indexOf(p) : 8;
    F.tags = (h.get("tag") || "").split(",").map(s => s.trim()).filter(Boolean);
    F.pids = (h.get("pid") || "").split(",").map(s => parseInt(s, 10)).filter(n => !isNaN(n));
    F.boot = h.get("boot") || "";
}
function writeFragment() {
    const h = new URLSearchParams();
    if (F.q) h.set("q", F.q);
    if (F.re) h.set("re", "1");
    if (F.src !== SRC) h.set("src", F.src);
    if (F.p < 8) h.set("p", PRIO_LETTER[F.p]);
    if (F.tags.length) h.set("tag", F.tags.join(","));
    if (F.pids.length) h.set("pid", F.pids.join(","));
    if (F.boot) h.set("boot", F.boot);
    try { history.replaceState(null, "", "#" + h.toString()); } catch (err) { /* a file: page may refuse */ }
}
function showControls() {
    $("q").value = F.q; $("re").checked = F.re; $("prio").value = String(F.p);
    $("tag").value = F.tags.join(", "); $("pid").value = F.pids.join(", "); $("boot").value = F.boot;
    [...$("srcs").children].forEach((b, s) => b.classList.toggle("off", F.src.indexOf(SRC[s]) < 0));
}
function refilter(keepPlace, from = 0) {
    const at = keepPlace && sel.length ? sel[Math.min(topRow, sel.length - 1)] : 0;
    applyFilters(from);
    const n = $("count");
    n.textContent = fmtNum(sel.length) + " of " + fmtNum(N) + " entries" + (ended ? "" : ", loading\u2026");
    n.dataset.shown = sel.length; n.dataset.total = N;
    scrollToRow(selIndexOf(at));
}
let typing = 0;
function controlsChanged(now) {
    F.q = $("q").value; F.re = $("re").checked; F.p = +$("prio").value;
    F.tags = $("tag").value.split(",").map(s => s.trim()).filter(Boolean);
    F.pids = $("pid").value.split(",").map(s => parseInt(s, 10)).filter(n => !isNaN(n));
    F.boot = $("boot").value;
    clearTimeout(typing);
    const go = () => { writeFragment(); refilter(true); };
    if (now) go(); else typing = setTimeout(go, 200);
}
function buildControls() {
    const pr = $("prio");
    pr.appendChild(new Option("all priorities", "8"));
    for (let p = 7; p >= 0; p--) pr.appendChild(new Option(PRIO_LETTER[p] + " " + PRIO_NAME[p] + " and worse", String(p)));
    SRC.split("").forEach((c, s) => {
        const b = document.createElement("button");
        b.textContent = c; b.title = SRC_NAME[s]; b.style.background = SRC_COLOR[s];
        b.onclick = () => {
            F.src = F.src.indexOf(c) >= 0 ? F.src.replace(c, "") : F.src + c;
            showControls(); writeFragment(); refilter(true);
        };
        $("srcs").appendChild(b);
    });
    for (const id of ["q", "tag", "pid"]) {
        $(id).addEventListener("input", () => controlsChanged(false));
        $(id).addEventListener("keydown", ev => { if (ev.key === "Enter") controlsChanged(true); });
    }
    for (const id of ["re", "prio", "boot"]) $(id).addEventListener("change", () => controlsChanged(true));
    $("fit").onclick = () => { view.w = full.w.slice(); view.r = full.r.slice(); redraw(); };
    const key = $("hgl");
    key.appendChild(document.createElement("b"));
    CLS_NAME.forEach((n, c) => {
        const s = document.createElement("span"), i = document.createElement("i");
        s.className = "key"; i.style.background = CLS_COLOR[c]; s.append(i, n); key.appendChild(s);
    });
}

// The first chunk draws the first screen; while the rest comes in, the screen
// follows the data every few seconds (the list keeps its place, a timeline
// not zoomed shows the whole run so far).
let setUp = false, shownAt = 0, showMs = 0, bootsShown = 0;
function show() {
    const t0 = performance.now();
    if (!setUp) {
        setUp = true;
        $("title").textContent = document.title || "tavlolog report";
        buildControls();
        readFragment();
        showControls();
    }
    const fitted = view.w[0] === full.w[0] && view.w[1] === full.w[1] && view.r[0] === full.r[0] &&
        view.r[1] === full.r[1];
    rangeOf(firstWall, lastWall, full.w); rangeOf(firstRel, lastRel, full.r);
    fullR = firstRel >= 0;
    if (fitted) { view.w = full.w.slice(); view.r = full.r.slice(); }
    if (firstWall >= 0) {
        axisTz = TZ[firstWall];
        $("range").textContent = fmtWall(TM[firstWall], axisTz, true, 3).slice(0, 19) + " \u2013 " +
            fmtWall(TM[lastWall], TZ[lastWall], true, 3).slice(0, 19);
        $("zone").textContent = "phone time " + fmtZone(axisTz);
    }
    if (boots.length !== bootsShown) {
        const bs = $("boot");
        bs.textContent = "";
        bs.appendChild(new Option("all boots", ""));
        boots.forEach(b => bs.appendChild(new Option(bootLabel(b), String(b.boot))));
        bs.value = F.boot;
        bootsShown = boots.length;
    }
    refilter(firstScreenMs >= 0, filtered);
    drawCharts();  // now, not at the next frame: the screen is complete when this returns
    const now = performance.now();
    showMs = now - t0;
    shownAt = now;
    if (firstScreenMs < 0) firstScreenMs = now;
}
// At most a twentieth of the loading time goes to showing it.
function loading() {
    if (firstScreenMs < 0 || performance.now() - shownAt >= Math.max(2000, 20 * showMs)) show();
}

// The last data script has run: TOTAL entries were written. The page is
// complete once the decoder has ended (or broke: then with what came before).
function done(n) {
    parsedMs = performance.now();
    total = n;
    if (decode && !ended) decode.end();
    else { ended = ended || { end: true }; finish(); }
}
function finish() {
    if (!ended || total < 0 || document.body.dataset.ready) return;
    const dataMs = performance.now();
    if (ended.error) $("warn").textContent = "report damaged: " + ended.error + " \u00b7 ";
    if (total !== N) $("warn").textContent += "report incomplete: " + fmtNum(N) + " of " + fmtNum(total) + " entries";
    filtered = 0;  // the complete page filters every entry again, whatever was shown while loading
    show();
    document.body.dataset.ready = "1";
    textsWhenIdle();
    // Where the load's time went, for the benchmark: page parsed up to the
    // data, first screen drawn, the whole page parsed, the last chunk in, the
    // page's time taking the chunks in, the whole run drawn.
    const d = document.body.dataset;
    d.firstDataMs = Math.round(firstDataMs);
    d.firstScreenMs = Math.round(firstScreenMs);
    d.parsedMs = Math.round(parsedMs);
    d.dataMs = Math.round(dataMs);
    d.takeMs = Math.round(takeMs);
    d.readyMs = Math.round(performance.now());
}
window.addEventListener("hashchange", () => { readFragment(); showControls(); refilter(true); });
window.Z = Z;
window.done = done;
})();
