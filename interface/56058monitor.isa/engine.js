// The two engine pages (BD.htm, KA.htm): the element "page" names the engine's element of the
// scanner data block and the page's own address.
(function () {
  var host = document.getElementById("page");
  Vendrel.enginePage(host, host.getAttribute("data-engine"), host.getAttribute("data-page"));
})();
