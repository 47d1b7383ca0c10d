// The behaviour of the generated pages, bound here because their policy runs no inline event
// handlers: elements name what they do in data attributes.
//   data-reload          reloads the page
//   data-go="address"    opens the address, after data-confirm="question" when given
//   data-fold            shows or hides the element after it
//   data-frame="id"      replaces the element of that id with a frame loading data-src
(function () {
  function markMenu() {
    var menu = document.getElementById("menu");
    if (!menu) return;
    var here = location.pathname.toLowerCase(), links = menu.getElementsByTagName("a");
    for (var i = 0; i < links.length; i++)
      if (here.indexOf("/" + links[i].getAttribute("href").toLowerCase()) == 0) links[i].className = "on";
  }
  function act(e) {
    var t = e.target && e.target.closest ? e.target.closest("[data-reload],[data-go],[data-fold],[data-frame]") : null;
    if (!t) return;
    if (t.hasAttribute("data-reload")) {
      window.location.reload();
    } else if (t.hasAttribute("data-go")) {
      var question = t.getAttribute("data-confirm");
      if (!question || confirm(question)) window.location.href = t.getAttribute("data-go");
    } else if (t.hasAttribute("data-fold")) {
      var b = t.nextElementSibling;
      if (b) b.style.display = b.style.display == "none" ? "" : "none";
    } else {
      var f = document.createElement("iframe");
      f.width = "100%";
      f.height = "160";
      f.frameBorder = "0";
      f.src = t.getAttribute("data-src");
      var d = document.getElementById(t.getAttribute("data-frame"));
      d.textContent = "";
      d.appendChild(f);
    }
  }
  document.addEventListener("click", act);
  if (document.readyState == "loading") document.addEventListener("DOMContentLoaded", markMenu);
  else markMenu();
})();
