#include "qv7/s3_portal/ticker.h"

namespace qv7::s3_portal {

// The value elements show "-" until the first successful poll; a failed
// poll (gateway gone, a reply that is no JSON) leaves them as they are.
const std::string_view TICKER_HTML = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>QV-7 savings ticker</title>
<style>
body{margin:0;background:#0d1117;color:#e8edf2;font:15px system-ui,-apple-system,"Segoe UI",sans-serif}
main{max-width:760px;margin:0 auto;padding:24px}
h1{color:#9aa7b4;font-size:18px;font-weight:600;margin:0 0 18px}
.grid{display:grid;grid-template-columns:1fr 1fr;gap:12px}
.card{background:#161b22;border:1px solid #30363d;border-radius:10px;padding:16px}
.v{color:#3fb950;font-size:32px;font-weight:700}
.l{color:#9aa7b4;font-size:12px;margin-top:4px}
</style>
</head>
<body>
<main>
<h1>QV-7 gateway — live (refreshes every 2s; every number measured, none estimated)</h1>
<div class="grid">
<div class="card"><div class="v" id="rest">-</div><div class="l">bytes at rest (compressed .qv7)</div></div>
<div class="card"><div class="v" id="served">-</div><div class="l">bytes served (objects)</div></div>
<div class="card"><div class="v" id="sel">-</div><div class="l">pushdown selects answered</div></div>
<div class="card"><div class="v" id="saved">-</div><div class="l">bytes NOT read thanks to pushdown</div></div>
<div class="card"><div class="v" id="rows">-</div><div class="l">rows returned by selects</div></div>
<div class="card"><div class="v" id="up">-</div><div class="l">uptime</div></div>
</div>
</main>
<script>
function fmtBytes(n){
  if(n>1e9)return (n/1e9).toFixed(2)+" GB";
  if(n>1e6)return (n/1e6).toFixed(1)+" MB";
  if(n>1e3)return (n/1e3).toFixed(1)+" KB";
  return n+" B";
}
function fmtCount(n){return Number(n).toLocaleString();}
function fmtUptime(s){return Math.floor(s/60)+"m "+(s%60)+"s";}
function show(id,text){document.getElementById(id).textContent=text;}
function poll(){
  fetch("/_qv7/stats").then(function(r){return r.json();}).then(function(s){
    show("rest",fmtBytes(s.at_rest_bytes));
    show("served",fmtBytes(s.bytes_served));
    show("sel",fmtCount(s.selects));
    show("saved",fmtBytes(Math.max(0,s.pushdown_bytes_saved)));
    show("rows",fmtCount(s.select_rows));
    show("up",fmtUptime(s.uptime_s));
  }).catch(function(){});
}
setInterval(poll,2000);
poll();
</script>
</body>
</html>
)HTML";

}  // namespace qv7::s3_portal
