// The scanning page (AV.htm) over the scanner data block.
(function () {
  var V = Vendrel, page = "56058monitor.isaSCANNER", host = document.getElementById("page");
  var actions = ["Pass", "Scan, holding the download", "Status window", "Block"];
  function actionSelect(id, value) {
    var s = V.el("select", { id: id });
    actions.forEach(function (label, i) { var o = new Option(i + " " + label, String(i)); if (String(value) == String(i)) o.selected = true; s.appendChild(o); });
    return s;
  }
  // Engine switches.
  var bd = V.first("bdav"), kav = V.first("bdavk"), traffic = V.first("scant");
  function box(id, label, on) {
    return V.el("label", { className: "switch" }, [V.el("input", { type: "checkbox", id: id }), document.createTextNode(" " + label)]);
  }
  var switches = V.el("div", { className: "card" }, [V.el("h3", { text: "Engines" }),
    V.el("p", { className: "note", text: "Traffic scanning holds back what the table below says; each engine scans what is held." }),
    box("scanTraffic", "Traffic scanning"), V.el("br"), box("scanKav", "Kaspersky engine"), V.el("br"), box("scanBd", "BitDefender engine"),
    V.el("div", { className: "buttons" }, [V.el("button", { type: "button", className: "Button_Text", id: "saveEngines", text: "Save", onclick: function () {
      var f = function (id) { return document.getElementById(id).checked ? "e" : "d"; };
      location.href = page + "?&&" + f("scanBd") + f("scanKav") + f("scanTraffic");
    } })])]);
  host.appendChild(switches);
  document.getElementById("scanTraffic").checked = !!traffic && traffic.e != "0";
  document.getElementById("scanKav").checked = !!kav && kav.e != "0";
  document.getElementById("scanBd").checked = !!bd && bd.e != "0";

  // The action table: real-type rows and content-type rules, saved together.
  var rows = V.items("sts").sort(function (a, b) { return Number(a.p) - Number(b.p); });
  var table = V.el("table", { className: "report", id: "actionTable" });
  table.appendChild(V.el("tr", { className: "reportHeader" }, [V.el("td", { text: "File type" }), V.el("td", { text: "Content types" }), V.el("td", { text: "Action" })]));
  rows.forEach(function (r, i) {
    table.appendChild(V.el("tr", { className: i % 2 ? "rs2" : "rs1" }, [
      V.el("td", { text: Number(r.p) == 0 ? "All other web traffic" : (r.n || "Type " + r.p) }),
      V.el("td", { text: r.ct || "" }), V.el("td", {}, [actionSelect("row" + r.p, r.a)])]));
  });
  var rules = V.el("table", { className: "report", id: "ruleTable" });
  rules.appendChild(V.el("tr", { className: "reportHeader" }, [V.el("td", { text: "Content type contains" }), V.el("td", { text: "Action" }), V.el("td", { text: "" })]));
  function addRule(type, action) {
    var id = "rule" + rules.rows.length;
    var row = V.el("tr", { className: "rs1" }, [V.el("td", { text: type, className: "ruleType" }), V.el("td", {}, [actionSelect(id, action)]),
      V.el("td", {}, [V.el("button", { type: "button", className: "Button_Text", text: "Remove", onclick: function () { row.parentNode.removeChild(row); } })])]);
    rules.appendChild(row);
  }
  V.items("stsct").forEach(function (r) { addRule(r.ct, r.a); });
  var newType = V.el("input", { type: "text", id: "newType", placeholder: "e.g. video/", size: "28" });
  var newAction = actionSelect("newAction", 1);
  host.appendChild(V.el("div", { className: "card" }, [V.el("h3", { text: "What happens to each file type" }),
    V.el("p", { className: "note", text: "The real type found from a file's first bytes decides; for files of no known type the first content-type rule that matches, else the last row." }),
    table, V.el("h3", { text: "Content-type rules", style: "margin-top:14px" }), rules,
    V.el("p", {}, [newType, document.createTextNode(" "), newAction, document.createTextNode(" "),
      V.el("button", { type: "button", className: "Button_Text", id: "addRule", text: "Add rule", onclick: function () {
        var t = newType.value.trim().replace(/[&#\s]/g, "");
        if (t) { addRule(t, newAction.value); newType.value = ""; }
      } })]),
    V.el("div", { className: "buttons" }, [V.el("button", { type: "button", className: "Button_Text", id: "saveActions", text: "Save the table", onclick: function () {
      var tokens = [];
      rows.forEach(function (r) { var a = document.getElementById("row" + r.p).value; tokens.push(Number(r.p) == 0 ? "0+" + a : r.p + "+" + a); });
      var list = rules.getElementsByClassName("ruleType");
      for (var i = 0; i < list.length; i++) {
        var sel = list[i].parentNode.getElementsByTagName("select")[0];
        tokens.push("0+" + sel.value + "+" + list[i].textContent);
      }
      location.href = page + "?&" + tokens.join("&");
    } })])]));

  var grid = V.el("div", { className: "grid2" });
  host.appendChild(grid);
  V.listEditor(grid, { id: "scanClients", page: page, which: "addexcludeduser", title: "Clients never scanned",
    note: "Client addresses whose downloads are not scanned.", entries: V.items("sexuip").map(function (x) { return x.n; }) });
  V.listEditor(grid, { id: "scanSites", page: page, which: "addexcludedURL", title: "Sites never scanned",
    note: "Host names, or *.domain for every host under a domain.", entries: V.items("scansex").map(function (x) { return x.n; }) });
})();
