// Shared by the configuration and scanning templates: reading the CONFIG data block through the
// DOM, list editors that send the list forms, and the page navigation of the query forms.
var Vendrel = (function () {
  function island() { return document.getElementById("CONFIG"); }
  // Every element of the block with that name, as plain objects of its attributes.
  function items(tag) {
    var root = island(), out = [];
    if (!root) return out;
    var list = root.getElementsByTagName(tag);
    for (var i = 0; i < list.length; i++) {
      var o = {}, a = list[i].attributes;
      for (var k = 0; k < a.length; k++) o[a[k].name] = a[k].value;
      out.push(o);
    }
    return out;
  }
  function first(tag) { return items(tag)[0] || null; }
  function el(name, props, children) {
    var e = document.createElement(name);
    for (var k in props || {}) {
      if (k == "text") e.textContent = props[k];
      else if (k == "className") e.className = props[k];
      else if (k.indexOf("on") == 0) e[k] = props[k];
      else e.setAttribute(k, props[k]);
    }
    (children || []).forEach(function (c) { if (c) e.appendChild(c); });
    return e;
  }
  // A list value of a list form: entries joined by "+", backslashes as %5C.
  function listValue(entries) {
    return entries.map(function (v) { return String(v).replace(/\\/g, "%5C").replace(/[&#+]/g, ""); }).join("+");
  }
  // page: "56058monitor.isaCONFIG"; which: "addip", "addexcludeduser" or "addexcludedURL".
  function sendList(page, which, entries) {
    if (entries.length) location.href = page + "?" + which + "=&allOptions=" + listValue(entries) + "&apply=Apply";
    else location.href = page + "?" + which + "=&allOptions=&apply=" + (which == "addip" ? "Apply" : "Appl");
  }
  // A card with a select list, an add field and Remove / Apply buttons.
  function listEditor(host, options) {
    var select = el("select", { size: "7", multiple: "multiple", className: "listBox", id: options.id });
    options.entries.forEach(function (v) { select.appendChild(new Option(v, v)); });
    var field = el("input", { type: "text", placeholder: options.placeholder || "", id: options.id + "Add" });
    var apply = el("button", { type: "button", className: "Button_Text", text: "Apply", disabled: "disabled", id: options.id + "Apply" });
    var remove = el("button", { type: "button", className: "Button_Text", text: "Remove", disabled: "disabled" });
    function changed() { apply.disabled = false; remove.disabled = false; }
    var add = el("button", { type: "button", className: "Button_Text", text: "Add", onclick: function () {
      var v = field.value.trim();
      if (!v) return;
      select.appendChild(new Option(v, v));
      field.value = "";
      changed();
    } });
    remove.onclick = function () {
      for (var i = select.options.length - 1; i >= 0; i--) if (select.options[i].selected) select.remove(i);
      changed();
    };
    apply.onclick = function () {
      var v = [];
      for (var i = 0; i < select.options.length; i++) v.push(select.options[i].value);
      sendList(options.page, options.which, v);
    };
    host.appendChild(el("div", { className: "card" }, [
      el("h3", { text: options.title }),
      options.note ? el("p", { className: "note", text: options.note }) : null,
      el("div", { className: "listRow" }, [select, el("div", { className: "listSide" }, [field, add])]),
      el("div", { className: "buttons" }, [remove, apply])
    ]));
  }
  // A card with an on/off state and a button that sends the query for the other state.
  function toggle(host, options) {
    var on = options.on;
    host.appendChild(el("div", { className: "card" }, [
      el("h3", { text: options.title }),
      el("p", { className: "note", text: options.note }),
      el("p", {}, [el("span", { className: on ? "state on" : "state off", text: on ? "On" : "Off", id: options.id + "State" }),
                   el("button", { type: "button", className: "Button_Text", id: options.id, text: on ? "Turn off" : "Turn on",
                                  onclick: function () { location.href = on ? options.offUrl : options.onUrl; } })])
    ]));
  }
  // An engine page: its state, update status and interval, "Update now".
  function enginePage(host, tag, page) {
    var e = first(tag);
    if (!e) {
      host.appendChild(el("div", { className: "card" }, [el("h3", { text: "No engine status" }),
        el("p", { className: "note", text: "The worker service is not running, so the engine's state is not known." })]));
      return;
    }
    var hours = el("input", { type: "number", min: "0", max: "31999", id: "updateHours", value: e.u || "0" });
    function send(value) { location.href = page + "?ue=" + Math.max(0, Math.min(31999, parseInt(value, 10) || 0)); }
    host.appendChild(el("div", { className: "card" }, [
      el("h3", { text: "State" }),
      el("table", { className: "form" }, [
        el("tr", {}, [el("td", { text: "Scanning" }), el("td", { text: e.e == "1" ? "On" : "Off", id: "engineOn" })]),
        el("tr", {}, [el("td", { text: "Engine" }), el("td", { text: e.s || "", id: "engineState" })]),
        el("tr", {}, [el("td", { text: "Updates" }), el("td", { text: e.su || "", id: "updateState" })]),
        el("tr", {}, [el("td", { text: "Signatures" }), el("td", { id: "signatureSource",
          text: e.src == "test signatures only" ? e.src + ": the EICAR text and a test string, no real protection (README, \"Engine updates\")" : (e.src || "") })])]),
      el("h3", { text: "Signature sets", style: "margin-top:12px" }),
      el("table", { className: "form", id: "signatureSets" }, items(tag + "set").map(function (set) {
        var count = set.n && set.n != "0" ? set.n + " signatures" : "not yet counted";
        return el("tr", {}, [el("td", { text: "Instance " + set.i + (set.a == "1" ? " (serving)" : "") }),
          el("td", { text: count + ", " + (set.src || "") + ", set of " + (set.d || "none") })]);
      })),
      el("h3", { text: "Signature updates", style: "margin-top:12px" }),
      el("p", { className: "note", text: "Hours between update checks; 0 turns automatic updates off." }),
      el("p", {}, [hours, document.createTextNode(" hours "),
        el("button", { type: "button", className: "Button_Text", id: "saveHours", text: "Save", onclick: function () { send(hours.value); } }),
        el("button", { type: "button", className: "Button_Text", id: "updateNow", text: "Update now", onclick: function () { send(Number(hours.value) > 0 ? hours.value : 24); } })])
    ]));
  }
  return { items: items, first: first, el: el, listEditor: listEditor, toggle: toggle, sendList: sendList,
           enginePage: enginePage };
})();
