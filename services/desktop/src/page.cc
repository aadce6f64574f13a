// The desktop page: one self-contained document (style and script inline, no
// outside resource). Everything the server sends back is put into the page
// as text (textContent), never parsed as markup.
#include "qv7/desktop/desktop.h"

namespace qv7::desktop {

namespace {

// Holds the whole browser client as one raw string. Its script sends requests through call(),
// which yields null when no JSON reply arrives; handlers then stop and leave the area as it was.
// Compress posts the file and, if the box is ticked, posts it again to build the page. pane() is
// wired once for local paths and once for URLs, finding its elements by the "l" or "r" prefix, so
// ids in the markup and script must change together. The key field is kept in localStorage and
// read afresh for each compress, schema or query action.
constexpr const char* kPage = R"QV7PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>QV-7 Desktop</title>
<style>
body { background: #0D1117; color: #E8EDF2; margin: 0; padding: 24px 16px;
  font: 14px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, Ubuntu, Cantarell, sans-serif; }
main { max-width: 880px; margin: 0 auto; }
h1 { font-size: 1.3rem; margin: 0 0 16px 0; }
h1 .mode { color: #9AA7B4; font-weight: normal; }
.tabs { display: flex; align-items: flex-end; gap: 4px; }
.tab { background: #161B22; color: #E8EDF2; border: none; border-radius: 8px 8px 0 0; padding: 8px 16px;
  cursor: pointer; font: inherit; }
.tab.active { background: #1F6FEB; }
.keybox { margin-left: auto; padding-bottom: 6px; }
.pane { background: #161B22; border-radius: 0 8px 8px 8px; padding: 16px; min-height: 180px; }
.hidden { display: none; }
input, button { font: inherit; border-radius: 6px; border: 1px solid #30363D; }
input { background: #0D1117; color: #E8EDF2; padding: 4px 6px; }
button { background: #1F6FEB; color: #FFFFFF; border: none; padding: 5px 12px; cursor: pointer; }
.drop { border: 2px dashed #3B4754; border-radius: 8px; text-align: center; color: #9AA7B4; padding: 36px 12px;
  cursor: pointer; }
.drop.over { border-color: #1F6FEB; }
.row { margin: 12px 0; }
.out { margin-top: 12px; white-space: pre-wrap; word-break: break-all; }
.ok { color: #3FB950; }
.err { color: #F85149; }
.sub { color: #9AA7B4; }
table { border-collapse: collapse; font-size: 12px; margin-top: 8px; }
td { border: 1px solid #30363D; padding: 2px 6px; }
</style>
</head>
<body>
<main>
<h1>QV-7 Desktop <span class="mode" id="mode"></span></h1>
<div class="tabs">
  <button class="tab active" data-pane="p-compress">Compress</button>
  <button class="tab" data-pane="p-local">Query local</button>
  <button class="tab" data-pane="p-remote">Query remote</button>
  <span class="keybox"><label for="key">key</label> <input id="key" type="text" size="14" placeholder="dev mode"
    autocomplete="off" spellcheck="false"></span>
</div>

<section class="pane" id="p-compress">
  <div class="drop" id="drop">drop a file here (or click) &#x2192; auto codec, verified-lossless .qv7</div>
  <input type="file" id="file" class="hidden">
  <div class="row"><label><input type="checkbox" id="pocket"> also export a self-contained &#x201C;pocket archive&#x201D;
    .html (the archive + an in-browser query engine in one openable file)</label></div>
  <div class="out" id="c-out"></div>
</section>

<section class="pane hidden" id="p-local">
  <div class="row"><label for="l-path">.qv7 path</label> <input id="l-path" type="text" size="48">
    <button id="l-open">open</button></div>
  <div class="out" id="l-schema"></div>
  <div class="row hidden" id="l-q">column <input id="l-col" type="text" size="8">
    min <input id="l-min" type="text" size="10"> max <input id="l-max" type="text" size="10">
    <button id="l-run">query</button></div>
  <div class="out" id="l-out"></div>
</section>

<section class="pane hidden" id="p-remote">
  <div class="row"><label for="r-url">URL</label> <input id="r-url" type="text" size="56"
    placeholder="https://bucket.example.com/data/events.qv7"> <button id="r-open">open</button></div>
  <div class="out" id="r-schema"></div>
  <div class="row hidden" id="r-q">column <input id="r-col" type="text" size="8">
    min <input id="r-min" type="text" size="10"> max <input id="r-max" type="text" size="10">
    <button id="r-run">query</button></div>
  <div class="out" id="r-out"></div>
</section>
</main>

<script>
"use strict";
(function () {
  const $ = (id) => document.getElementById(id);
  const keyField = $("key");
  keyField.value = localStorage.getItem("k") || "";
  keyField.addEventListener("change", () => localStorage.setItem("k", keyField.value));

  const grouped = (n) => Number(n).toLocaleString();

  // One line of text in a result area; `cls` is "ok", "err", "sub" or "".
  function line(text, cls) {
    const d = document.createElement("div");
    if (cls) d.className = cls;
    d.textContent = text;
    return d;
  }
  function show(area, state, lines) {
    area.replaceChildren(...lines);
    area.dataset.state = state;
  }

  // A header value must be Latin-1 text without control characters; a name
  // outside printable ASCII travels percent-encoded instead.
  function headerName(name) {
    return /^[\x20-\x7E]*$/.test(name) ? name : encodeURIComponent(name);
  }

  // The JSON reply, or null when the request failed before a reply or the
  // reply is not JSON.
  async function call(path, init) {
    try {
      const r = await fetch(path, init);
      const body = await r.json();
      return { ok: r.status >= 200 && r.status < 300, body: body };
    } catch (e) {
      return null;
    }
  }
  const errorText = (body) => String(body && body.error !== undefined ? body.error : "");

  // Tabs
  for (const tab of document.querySelectorAll(".tab")) {
    tab.addEventListener("click", () => {
      for (const t of document.querySelectorAll(".tab")) {
        t.classList.toggle("active", t === tab);
        $(t.dataset.pane).classList.toggle("hidden", t !== tab);
      }
    });
  }

  // Mode line
  call("/api/mode").then((r) => {
    if (r && r.ok && r.body && r.body.mode !== undefined) $("mode").textContent = String(r.body.mode);
  });

  // Compress
  const out = $("c-out");
  async function compress(file) {
    if (!file) return;
    show(out, "busy", [line("compressing + verifying\u2026", "")]);
    const headers = { "X-QV7-Key": keyField.value, "X-Filename": headerName(file.name) };
    const c = await call("/api/compress", { method: "POST", headers: headers, body: file });
    if (!c) return;
    if (!c.ok) {
      show(out, "err", [line(errorText(c.body), "err")]);
      return;
    }
    const j = c.body;
    const head = [line("\u2713 verified lossless \u2014 " + grouped(j.in_bytes) + " \u2192 " + grouped(j.out_bytes) +
        " B (" + j.ratio + "x, codec " + j.codec + (j.queryable === true ? ", queryable" : "") + ")", "ok"),
      line(String(j.output), "ok")];
    if (!$("pocket").checked) {
      show(out, "ok", head);
      return;
    }
    const building = line("building pocket-archive .html\u2026", "");
    show(out, "busy", head.concat([building]));
    const p = await call("/api/page", { method: "POST", headers: headers, body: file });
    if (!p) return;
    if (!p.ok) {
      building.replaceWith(line("pocket-db: " + errorText(p.body), "err"));
      out.dataset.state = "err";
      return;
    }
    const q = p.body;
    building.replaceWith(line("\u2713 pocket archive \u2014 " + grouped(q.html_bytes) + " B self-contained (archive " +
        grouped(q.archive_bytes) + " B + in-browser engine)", "ok"), line(String(q.output), "ok"),
      line("open it in any browser; nothing is uploaded", "sub"));
    out.dataset.state = "ok";
  }
  const drop = $("drop"), fileField = $("file");
  drop.addEventListener("click", () => fileField.click());
  fileField.addEventListener("change", () => {
    const f = fileField.files && fileField.files[0];
    fileField.value = "";
    compress(f);
  });
  drop.addEventListener("dragover", (e) => { e.preventDefault(); drop.classList.add("over"); });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (e) => {
    e.preventDefault();
    drop.classList.remove("over");
    const files = e.dataTransfer && e.dataTransfer.files;
    if (files && files.length) compress(files[0]);
  });
  // A file dropped next to the zone must not make the browser leave the page.
  window.addEventListener("dragover", (e) => e.preventDefault());
  window.addEventListener("drop", (e) => e.preventDefault());

  // Query panes: "l" (a path on the server's disk) and "r" (a URL).
  function bound(text) {
    if (text.trim() === "") return null;
    const n = Number(text);
    return Number.isFinite(n) ? n : null;
  }
  function pane(p, member, field) {
    const schemaArea = $(p + "-schema"), outArea = $(p + "-out");
    $(p + "-open").addEventListener("click", async () => {
      const r = await call("/api/schema?" + member + "=" + encodeURIComponent($(field).value),
                           { headers: { "X-QV7-Key": keyField.value } });
      if (!r) return;
      if (!r.ok) {
        show(schemaArea, "err", [line(errorText(r.body), "err")]);
        return;
      }
      let text = JSON.stringify(r.body.schema);
      if (r.body.remote === true) text += " \u2014 header fetched: " + r.body.header_bytes_fetched + " B";
      show(schemaArea, "ok", [line(text, "ok")]);
      $(p + "-q").classList.remove("hidden");
    });
    $(p + "-run").addEventListener("click", async () => {
      const where = {};
      where[$(p + "-col").value] = [bound($(p + "-min").value), bound($(p + "-max").value)];
      const req = { where: where, limit: 200 };
      req[member] = $(field).value;
      const r = await call("/api/query", { method: "POST", body: JSON.stringify(req),
        headers: { "X-QV7-Key": keyField.value, "Content-Type": "application/json" } });
      if (!r) return;
      if (!r.ok) {
        show(outArea, "err", [line(errorText(r.body), "err")]);
        return;
      }
      const s = r.body.stats || {};
      let proof = "\u2713 matched " + s.matched + "; skipped " + (s.groups_skipped ?? 0) + "/" +
          (s.total_groups ?? "?") + " row-groups";
      if ("http_bytes_fetched" in s) {
        proof += "; fetched " + grouped(s.http_bytes_fetched) + " B of " + grouped(s.file_bytes ?? 0) + " B over " +
            s.http_requests + " range-GETs";
      } else if ("bytes_read" in s) {
        proof += "; read " + grouped(s.bytes_read) + " of " + grouped(s.total_block_bytes) + " block bytes";
      }
      const table = document.createElement("table");
      for (const row of (r.body.rows || []).slice(0, 50)) {
        const tr = table.insertRow();
        for (const v of row) tr.insertCell().textContent = v === null ? "" : String(v);
      }
      show(outArea, "ok", [line(proof, "ok"), table]);
    });
  }
  pane("l", "path", "l-path");
  pane("r", "url", "r-url");
})();
</script>
</body>
</html>
)QV7PAGE";

}  // namespace

std::string_view page_html() { return kPage; }

}  // namespace qv7::desktop
