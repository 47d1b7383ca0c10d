<script type="text/javascript"><!--
// Rows of the blocked-request list, newest first, from the XML island BLOCKED that stands in
// the open table above: one row per RQ element of ISAUP with an empty cell, then URL, computer,
// user, categories and time. Works on a browser's XML island (XMLDocument) and on the elements
// an HTML parser makes of it, where a character data section turns into a comment.
(function () {
  var island = document.getElementById("BLOCKED");
  if (!island) return;
  var root = island.XMLDocument ? island.XMLDocument : island;
  // An HTML parser shows the island's text above the table: only the rows are shown.
  if (island.style) island.style.display = "none";
  var list = root.getElementsByTagName("RQ");
  function field(rq, tag, oneLine) {
    var el = rq.getElementsByTagName(tag)[0], out = "";
    if (!el) return "";
    for (var n = el.firstChild; n; n = n.nextSibling) {
      var v = n.nodeValue;
      if (n.nodeType == 8) v = v.replace(/^\[CDATA\[/, "").replace(/\]\]$/, "");
      else if (n.nodeType != 3 && n.nodeType != 4) v = n.textContent || n.innerText;
      out += v || "";
    }
    return oneLine ? out.replace(/[\r\n]+/g, " ") : out;
  }
  function cell(s) {
    return "<td>" + s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;") +
           "</td>";
  }
  for (var i = list.length - 1; i >= 0; i--) {
    var rq = list[i], parent = rq.parentNode;
    if (!parent || String(parent.nodeName).toUpperCase() != "ISAUP") continue;
    var url = field(rq, "URL", true);
    if (url == "") continue;
    document.write("<tr><td></td>" + cell(url) + cell(field(rq, "CMP", false)) +
                   cell(field(rq, "USR", false)) + cell(field(rq, "CAT", true)) +
                   cell(field(rq, "TM", true)) + "</tr>");
  }
})();
//--></script>
