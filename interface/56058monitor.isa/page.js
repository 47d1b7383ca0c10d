// The behaviour of the generated pages, bound here because their policy runs no inline event
// handlers: elements name what they do in data attributes.
//   data-reload          reloads the page
//   data-go="address"    opens the address, after data-confirm="question" when given
//   data-fold            shows or hides the element after it
//   data-frame="id"      replaces the element of that id with a frame loading data-src
// After a change the interface's redirect sets the cookie vendrelSaved: the page it leads to
// says "Saved" once.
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
  function saySaved() {
    if (!/(^|;\s*)vendrelSaved=1/.test(document.cookie)) return;
    document.cookie = "vendrelSaved=; Max-Age=0; Path=/; SameSite=Strict";
    var content = document.querySelector(".content") || document.body;
    var note = document.createElement("div");
    note.className = "saved";
    note.id = "saved";
    note.setAttribute("role", "status");
    note.textContent = "Saved";
    content.insertBefore(note, content.firstChild);
  }
  function ready() {
    markMenu();
    saySaved();
  }
  document.addEventListener("click", act);
  if (document.readyState == "loading") document.addEventListener("DOMContentLoaded", ready);
  else ready();
})();
