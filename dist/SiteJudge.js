// SiteJudge.js: rates each visited site for Vendrel.
//
// The service calls SiteJudge(site, unused1, unused2) with the site's host name and shows the
// answer in the URL History. The answer begins with a code and a blank:
//   "7 [Category] ..."  the site is in a blocking category: the service adds it to the proxy's
//                       destination set named Category (see zivadiextension.vbs);
//   "5 ..."             the site is allowed (listed in another category, or in none).
// A site keeps its rating until the history is reset.
//
// The categories are plain text files in the "categories" folder of the product folder, one
// file per category ("Malware.txt" is the category Malware), one entry a line:
//   www.example.com     that host only
//   *.example.com       every host under example.com (not example.com itself)
// Blank lines and lines beginning with "#" are ignored. Changed lists are read again within a
// minute; a site already rated keeps its rating.

// Categories whose sites are blocked; every other listed category only labels its sites.
var BlockedCategories = ["Malware", "Phishing", "Adult", "Gambling"];

// How often the lists are read again, in milliseconds.
var ListLifetime = 60000;

var lists = null;    // host -> category, and "*.domain" suffix -> category
var listsRead = 0;

function ReadLists() {
  var folder = CreateObject("Vendrel.Categories");
  var hosts = {};
  var domains = {};
  var names = folder.Names().split("\n");
  for (var i = 0; i < names.length; i++) {
    var category = names[i];
    if (category === "") continue;
    var entries = folder.Read(category).split("\n");
    for (var j = 0; j < entries.length; j++) {
      var entry = entries[j].replace(/^\s+|\s+$/g, "").toLowerCase();
      if (entry === "" || entry.charAt(0) === "#") continue;
      if (entry.substring(0, 2) === "*.") {
        if (!(entry.substring(1) in domains)) domains[entry.substring(1)] = category;
      } else if (!(entry in hosts)) {
        hosts[entry] = category;
      }
    }
  }
  return { hosts: hosts, domains: domains };
}

// The category of host: its own entry, else the nearest "*.domain" entry above it.
function CategoryOf(host) {
  if (host in lists.hosts) return lists.hosts[host];
  for (var dot = host.indexOf("."); dot >= 0; dot = host.indexOf(".", dot + 1)) {
    var suffix = host.substring(dot);
    if (suffix in lists.domains) return lists.domains[suffix];
  }
  return "";
}

function IsBlocked(category) {
  for (var i = 0; i < BlockedCategories.length; i++)
    if (BlockedCategories[i].toLowerCase() === category.toLowerCase()) return true;
  return false;
}

function SiteJudge(site, unused1, unused2) {
  var now = Date.now();
  if (lists === null || now - listsRead >= ListLifetime) {
    lists = ReadLists();
    listsRead = now;
  }
  var host = String(site).toLowerCase();
  var category = CategoryOf(host);
  if (category === "") return "5 Not listed";
  if (IsBlocked(category)) return "7 [" + category + "] blocked category";
  return "5 [" + category + "]";
}
