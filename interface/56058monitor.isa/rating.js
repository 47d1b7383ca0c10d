// The site rating page (SR.htm) over the CONFIG data block.
(function () {
  var V = Vendrel, page = "56058monitor.isaSITERATING", grid = V.el("div", { className: "grid2" });
  document.getElementById("page").appendChild(grid);
  var e = V.first("activesitechecking");
  V.toggle(grid, { id: "siteRating", title: "Site rating", on: e && e.n == "yes",
    note: "When on, the plug-in asks the service once per visited site for its rating.",
    onUrl: page + "?asc=ON.&", offUrl: page + "?asc=OFF.&" });
  V.listEditor(grid, { id: "ratingClients", page: page, which: "addexcludeduser", title: "Clients never rated",
    note: "Client addresses or user names.", entries: V.items("uip").map(function (x) { return x.n; }) });
  V.listEditor(grid, { id: "ratingSites", page: page, which: "addexcludedURL", title: "Sites never rated",
    note: "Host names, or *.domain for every host under a domain.", entries: V.items("siteex").map(function (x) { return x.n; }) });
})();
