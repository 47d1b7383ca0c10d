// Rows of the blocked-request list, newest first, from the island BLOCKED that stands before the
// open table of the page: one row per RQ element of ISAUP with an empty cell, then URL, computer,
// user, categories and time. Every value is set as text, never as markup. The page wraps this in
// a script element of its own.
(function () {
  var island = document.getElementById("BLOCKED");
  if (!island) return;
  var root = island.XMLDocument ? island.XMLDocument : island;
  // An HTML parser shows the island's text above the table: only the rows are shown.
  if (island.style) island.style.display = "none";
  var here = document.currentScript, table = here;
  while (table && String(table.nodeName).toUpperCase() != "TABLE") table = table.parentNode;
  var body = table ? (table.tBodies && table.tBodies[0]) || table : null;
  if (!body) return;
  var list = root.getElementsByTagName("RQ");
  function field(rq, tag, oneLine) {
    var el = rq.getElementsByTagName(tag)[0];
    var out = el ? String(el.textContent || "") : "";
    return oneLine ? out.replace(/[\r\n]+/g, " ") : out;
  }
  function cell(row, text) {
    var td = document.createElement("td");
    td.textContent = text;
    row.appendChild(td);
  }
  for (var i = list.length - 1; i >= 0; i--) {
    var rq = list[i], parent = rq.parentNode;
    if (!parent || String(parent.nodeName).toUpperCase() != "ISAUP") continue;
    var url = field(rq, "URL", true);
    if (url == "") continue;
    var row = document.createElement("tr");
    cell(row, "");
    cell(row, url);
    cell(row, field(rq, "CMP", false));
    cell(row, field(rq, "USR", false));
    cell(row, field(rq, "CAT", true));
    cell(row, field(rq, "TM", true));
    body.appendChild(row);
  }
})();
