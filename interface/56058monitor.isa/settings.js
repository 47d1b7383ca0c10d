// The general settings page (GC.htm) over the CONFIG data block.
(function () {
  var V = Vendrel, host = document.getElementById("page"), page = "56058monitor.isaCONFIG";
  var grid = V.el("div", { className: "grid2" });
  host.appendChild(grid);
  var yes = function (tag) { var e = V.first(tag); return e && e.n == "yes"; };
  V.toggle(grid, { id: "siteRating", title: "Site rating", on: yes("activesitechecking"),
    note: "Rates every visited site into a category through the administrator's script.",
    onUrl: page + "?asc=ON.&", offUrl: page + "?asc=OFF.&" });
  V.toggle(grid, { id: "dailyReset", title: "Daily reset", on: yes("resetdaily"),
    note: "Starts a new monitoring period every day at midnight.",
    onUrl: page + "?cdd=REM.&", offUrl: page + "?cdd=KC.&" });
  var mail = V.first("notifications");
  if (mail) {
    var f = function (id, label, value) {
      return V.el("tr", {}, [V.el("td", { text: label }), V.el("td", {}, [V.el("input", { type: "text", id: id, value: value || "", size: "40" })])]);
    };
    grid.appendChild(V.el("div", { className: "card" }, [
      V.el("h3", { text: "Notification e-mail" }),
      V.el("p", { className: "note", text: "Where the service sends its mail about engine updates." }),
      V.el("table", { className: "form" }, [f("alertTo", "To", mail.to), f("alertFrom", "From", mail.from),
        f("alertServer", "SMTP server", mail.server), f("alertPort", "Port", mail.port)]),
      V.el("button", { type: "button", className: "Button_Text", id: "alertSave", text: "Save", onclick: function () {
        var v = function (id) { return document.getElementById(id).value.replace(/[&#]/g, ""); };
        location.href = page + "?alertto=" + v("alertTo") + "&alertfrom=" + v("alertFrom") +
          "&alertServer=" + v("alertServer") + "&alertPort=" + v("alertPort") + "&";
      } })
    ]));
  }
  V.listEditor(grid, { id: "ratingClients", page: page, which: "addexcludeduser", title: "Clients never rated",
    note: "Client addresses or user names whose requests are not rated.", entries: V.items("uip").map(function (e) { return e.n; }) });
  V.listEditor(grid, { id: "ratingSites", page: page, which: "addexcludedURL", title: "Sites never rated",
    note: "Host names, or *.domain for every host under a domain.", entries: V.items("siteex").map(function (e) { return e.n; }) });
  grid.appendChild(V.el("div", { className: "card" }, [V.el("h3", { text: "Access to these pages" }),
    V.el("p", { className: "note", text: "Who may open the web interface is set on the Access page." }),
    V.el("a", { href: "56058monitor.isaALLOWED", text: "Open the Access page" })]));
})();
