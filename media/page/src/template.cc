// The page around the embedded container. "@@NAME@@" markers are replaced
// by the builder; every value it puts there is HTML-escaped text, and the
// archive is base64, so nothing from the source reaches the page as markup.
// The script inserts every cell as text (textContent), never as HTML.
#include "template.h"

namespace qv7::page {

// Supplies the fixed text of a self-contained search page as two constants that enclose the
// decoder script. The first carries the styles, the empty table, the base64 container and the
// decoders marker; the second carries the script that decodes, draws and filters. At load the
// script turns the base64 into bytes, splits them into streams, rebuilds the rows, draws the
// header and then filters on each change of the search box or URL fragment. The halves share
// element ids and the decoders' global names, so a rename in one must be made in the other.
const char* const kPageHead = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="generator" content="qv7 @@VERSION@@">
<title>@@TITLE@@</title>
<style>
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222}
h1{font-size:1.4em;margin:0}
#sub{color:#555;margin:.2em 0 1em}
#q{font-size:1.1em;width:min(40em,90%);padding:.3em}
#status{margin:.6em 0;color:#333}
table{border-collapse:collapse;margin-top:.5em}
th,td{border:1px solid #ccc;padding:.2em .5em;text-align:left;vertical-align:top;white-space:pre-wrap}
th{background:#f2f2f2}
a#dl{margin-left:1em}
</style>
</head>
<body>
<h1 id="title">@@TITLE@@</h1>
<div id="sub">@@SUBTITLE@@</div>
<input id="q" type="search" placeholder="Search the archive" autofocus>
<a id="dl" download="@@NAME@@" href="#">download @@NAME@@</a>
<div id="status">loading…</div>
<table id="results"><thead></thead><tbody></tbody></table>
<script type="application/octet-stream" id="qv7-archive" data-name="@@NAME@@">@@ARCHIVE@@</script>
<script>
@@DECODERS@@
)PAGE";

// Container layout as parse() reads it: five leading bytes ("QV7", 2, codec 7), a varint count of
// streams, then per stream a name, a backend byte and a length-prefixed payload. The last 36 bytes
// are cut off first, hence the minimum of 5 + 36 = 41. Varints carry seven bits per byte, lowest
// first, so AC 02 gives 44 + 2 * 128 = 300; it multiplies because JavaScript shifts work on 32
// bits. Stream backends are 2 raw, 1 zstd, otherwise xz, whereas a block's own first byte means 1
// zstd and 0 xz.
const char* const kPageTail = R"PAGE(</script>
<script>
"use strict";
(function () {
  var SHOWN = 500;
  var statusEl = document.getElementById("status");
  function say(t) { statusEl.textContent = t; }
  function fail(t) { say("error: " + t); document.body.setAttribute("data-state", "error"); }

  function b64(text) {
    var s = atob(text.replace(/\s+/g, "")), a = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) a[i] = s.charCodeAt(i);
    return a;
  }
  function Reader(a, p) { this.a = a; this.p = p || 0; }
  Reader.prototype.varint = function () {
    var v = 0, mul = 1, b;
    for (var n = 0; n < 10; n++) {
      if (this.p >= this.a.length) throw new Error("truncated varint");
      b = this.a[this.p++];
      v += (b & 127) * mul; mul *= 128;
      if (!(b & 128)) return v;
    }
    throw new Error("varint too long");
  };
  Reader.prototype.bytes = function (n) {
    if (n > this.a.length - this.p) throw new Error("truncated container");
    var s = this.a.subarray(this.p, this.p + n); this.p += n; return s;
  };
  var utf8 = new TextDecoder("utf-8");
  async function unxz(payload) {
    var xz = window["xz-decompress"];
    var s = new xz.XzReadableStream(new Blob([payload]).stream());
    return new Uint8Array(await new Response(s).arrayBuffer());
  }
  async function unpack(backend, payload) {
    if (backend === 2) return payload;
    if (backend === 1) return fzstd.decompress(payload);
    if (payload.length === 0) return payload;
    return unxz(payload);
  }
  async function parse(a) {
    var magic = String.fromCharCode(a[0], a[1], a[2]);
    if (a.length < 41 || magic !== "QV7" || a[3] !== 2) throw new Error("not a structured container");
    if (a[4] !== 7) throw new Error("this page reads qcolumnar containers only (codec " + a[4] + ")");
    var r = new Reader(a.subarray(0, a.length - 36), 5), n = r.varint(), st = {};
    for (var i = 0; i < n; i++) {
      var name = utf8.decode(r.bytes(r.varint())), backend = r.bytes(1)[0];
      st[name] = { backend: backend, payload: r.bytes(r.varint()) };
    }
    function s(k) { if (!st[k]) throw new Error("missing stream " + k); return st[k]; }
    var meta = new Reader(await unpack(s("meta").backend, s("meta").payload));
    var m = { nlines: meta.varint(), trailing: meta.bytes(1)[0] };
    m.delim = utf8.decode(meta.bytes(meta.varint()));
    m.ncols = meta.varint(); m.rg = meta.varint(); m.nstruct = meta.varint(); m.nrg = meta.varint();
    m.types = meta.bytes(m.ncols);
    // Cells holding line feeds, per block: [row, line feeds] in row order.
    var breaks = {};
    if (st["cell_breaks"]) {
      var br = new Reader(await unpack(st["cell_breaks"].backend, st["cell_breaks"].payload)), nb = 0;
      while (br.p < br.a.length) {
        var bn = nb + br.varint(), nc = br.varint(), list = [], nr = 0;
        if (nc < 1) throw new Error("bad cell list");
        for (var j = 0; j < nc; j++) { var row = nr + br.varint(), k = br.varint(); list.push([row, k]); nr = row + 1; }
        breaks[bn] = list; nb = bn + 1;
      }
    }
    function cellsOf(pieces, list) {
      if (!list) return pieces;
      var out = [], p = 0, j = 0;
      for (var r = 0; p < pieces.length; r++) {
        if (j < list.length && list[j][0] === r) {
          var k = list[j++][1];
          if (k < 1 || p + k >= pieces.length) throw new Error("cell list does not fit its block");
          out.push(pieces.slice(p, p + k + 1).join("\n")); p += k + 1;
        } else out.push(pieces[p++]);
      }
      if (j < list.length) throw new Error("cell list does not fit its block");
      return out;
    }
    var idx = new Reader(await unpack(s("index").backend, s("index").payload));
    var blocks = await unpack(s("blocks").backend, s("blocks").payload), off = 0, cols = [];
    for (var g = 0; g < m.nrg; g++) {
      for (var c = 0; c < m.ncols; c++) {
        var clen = idx.varint();
        if (m.types[c] === 1) { idx.varint(); idx.varint(); } else if (m.types[c] === 2) idx.bytes(16);
        if (clen > blocks.length - off || clen < 1) throw new Error("block outside the blocks stream");
        var blk = blocks.subarray(off, off + clen); off += clen;
        var body = blk.subarray(1), raw;
        if (blk[0] === 1) raw = fzstd.decompress(body);
        else if (blk[0] === 0) raw = await unxz(body);
        else throw new Error("unknown block codec " + blk[0]);
        (cols[c] = cols[c] || []).push.apply(cols[c], cellsOf(utf8.decode(raw).split("\n"), breaks[g * m.ncols + c]));
      }
    }
    var modes = await unpack(s("row_modes").backend, s("row_modes").payload);
    var verb = utf8.decode(await unpack(s("verbatim").backend, s("verbatim").payload)).split("\n");
    var rows = [], k = 0, v = 0;
    for (var i2 = 0; i2 < modes.length; i2++) {
      if (modes[i2] === 1) {
        var row = [];
        for (var c2 = 0; c2 < m.ncols; c2++) row.push(cols[c2][k]);
        k++; rows.push(row);
      } else rows.push(verb[v++].split(m.delim));
    }
    return { meta: m, rows: rows, bytes: a };
  }

  function cell(tag, text) { var e = document.createElement(tag); e.textContent = text; return e; }
  var data, header = null, body = [], qEl = document.getElementById("q");
  function show(q) {
    var tb = document.querySelector("#results tbody");
    tb.textContent = "";
    var needle = q.toLowerCase(), hits = 0;
    for (var i = 0; i < body.length; i++) {
      var line = body[i].line;
      if (needle && line.toLowerCase().indexOf(needle) < 0) continue;
      hits++;
      if (hits > SHOWN) continue;
      var tr = document.createElement("tr");
      tr.setAttribute("data-line", String(body[i].n));
      body[i].cells.forEach(function (t) { tr.appendChild(cell("td", t)); });
      tb.appendChild(tr);
    }
    statusEl.setAttribute("data-hits", String(hits));
    say((needle ? hits + " of " + body.length + " rows match" : body.length + " rows") +
        (hits > SHOWN ? " (first " + SHOWN + " shown)" : ""));
  }
  function fromHash() {
    var h = location.hash.replace(/^#/, "");
    var m = /(?:^|&)q=([^&]*)/.exec(h);
    return m ? decodeURIComponent(m[1].replace(/\+/g, " ")) : "";
  }
  (async function () {
    var arch = document.getElementById("qv7-archive");
    data = await parse(b64(arch.textContent));
    var d = data.meta.delim, first = 0;
    if (data.rows.length) {  // the first line names the columns
      header = data.rows[0]; first = 1;
      var hr = document.createElement("tr");
      header.forEach(function (t) { hr.appendChild(cell("th", t)); });
      document.querySelector("#results thead").appendChild(hr);
    }
    for (var i = first; i < data.rows.length; i++)
      body.push({ n: i + 1, cells: data.rows[i], line: data.rows[i].join(d) });
    var url = URL.createObjectURL(new Blob([data.bytes], { type: "application/octet-stream" }));
    document.getElementById("dl").href = url;
    qEl.value = fromHash();
    qEl.addEventListener("input", function () { show(qEl.value); });
    window.addEventListener("hashchange", function () { qEl.value = fromHash(); show(qEl.value); });
    show(qEl.value);
    document.body.setAttribute("data-state", "ready");
  })().catch(function (e) { fail(e.message); });
})();
</script>
</body>
</html>
)PAGE";

}  // namespace qv7::page
