// The version page (VI.htm) over the CONFIG data block.
(function () {
  var root = document.getElementById("CONFIG");
  function value(tag) { var e = root && root.getElementsByTagName(tag)[0]; return e ? e.getAttribute("n") : ""; }
  document.getElementById("version").textContent = value("version");
  document.getElementById("build").textContent = value("build");
})();
