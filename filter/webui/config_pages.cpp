// The configuration pages: general configuration (CONFIG), access permissions (ALLOWED), site
// rating (SITERATING) and the version page, with the CONFIG data block and the list forms.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/text_helpers.h"
#include "filter/state/plugin_state.h"
#include "filter/webui/config_forms.h"
#include "filter/webui/interface_files.h"
#include "filter/webui/pages.h"
#include "platform/base/text.h"
#include "platform/profile/profile.h"

namespace {

constexpr size_t kAlertValueMax = 128;
constexpr char kVersion[] = "3.41";

// The three lists a form may edit on the configuration pages.
ListTarget AccessList() {
  return {g_plugin.settings.allowedIPs, sizeof g_plugin.settings.allowedIPs, "Allowed", "IPs",
          "changed accesslist:%s\r\n"};
}
ListTarget CategoryClients() {
  return {g_plugin.settings.categoryExcludedIPs, sizeof g_plugin.settings.categoryExcludedIPs,
          "Category", "ExcludedIPs", "changed Category excluded accesslist:%s\r\n"};
}
ListTarget CategorySites() {
  return {g_plugin.settings.categoryExcludedURLs, sizeof g_plugin.settings.categoryExcludedURLs,
          "Category", "ExcludedURLs", "changed Category excluded URL list:%s\r\n"};
}

// The access list emptied: everybody may use the interface (the start-up report warns of it).
void AllowEveryone() {
  StoreListText(AccessList(), "");
  PLOG("changed accesslist to empty ALL allowed:%s\r\n", g_plugin.settings.allowedIPs);
}

// Site rating or the daily reset on or off: 1 in memory, 2 in the registry.
void SetSiteChecking(bool on) {
  SetActiveSiteChecking(&g_plugin.settings, &g_plugin.log, on ? 2 : 0);
  g_plugin.settings.activeSiteChecking = on ? 1 : 0;
}

// "?alertto=...&alertfrom=...&alertServer=...&alertPort=...&": each value up to the next "&",
// taken when 1 to 128 characters long.
void ApplyNotifications(InterfaceRequest* r) {
  ControlChannel* c = g_plugin.channel.view;
  const int n = RequestNumber(r->obj);
  auto value = [&](const char* name, char* out, size_t size) {
    const char* at = strstr(r->url, name);
    if (at == nullptr) return false;
    at += strlen(name);
    const char* end = strchr(at, '&');
    const size_t length = end != nullptr ? static_cast<size_t>(end - at) : 0;
    if (end == nullptr || length < 1 || length > kAlertValueMax) return false;
    CopyText(out, size < length + 1 ? size : length + 1, at);
    return true;
  };
  char text[kAlertValueMax + 1];
  if (value("?alertto=", text, sizeof text)) {
    CopyText(c->MailTo, sizeof c->MailTo, text);
    PLOG("%d Set notification email address to:%s\r\n", n, c->MailTo);
  }
  if (value("&alertfrom=", text, sizeof text)) {
    CopyText(c->MailFrom, sizeof c->MailFrom, text);
    PLOG("%d Set notification email address from:%s\r\n", n, c->MailFrom);
  }
  if (value("&alertServer=", text, sizeof text)) {
    CopyText(c->MailServer, sizeof c->MailServer, text);
    PLOG("%d Set notification server address:%s\r\n", n, c->MailServer);
  }
  if (value("&alertPort=", text, sizeof text)) {
    c->MailPort = static_cast<uint32_t>(strtoul(text, nullptr, 10));
    PLOG("%d Set notification server port:%d\r\n", n, static_cast<int>(c->MailPort));
  }
  const char* file = g_plugin.settings.configFile;
  char port[16];
  snprintf(port, sizeof port, "%d", static_cast<int>(c->MailPort));
  WritePrivateProfileString("Notifications", "AdminEmailAddress", c->MailTo, file);
  WritePrivateProfileString("Notifications", "MailFromAddress", c->MailFrom, file);
  WritePrivateProfileString("Notifications", "SMTPServer", c->MailServer, file);
  WritePrivateProfileString("Notifications", "SMTPPort", port, file);
}

void ShowConfigPage(InterfaceRequest* r, const char* templateName) {
  ServeWithTemplate(r, templateName, AppendConfigXml);
}

// The access list as a generated page.
void AccessPage(InterfaceRequest* r) {
  AppendTitle(r, "Access Permissions",
              "The computers and proxy users that may open these pages.", false);
  Append(r,
         "<div class=\"section\"><div class=\"sectionBar\" data-fold=\"\">Access to the web "
         "interface</div><div class=\"sectionBody\"><p>Specify who will be able to access the web "
         "interface.</p><form method=\"get\" action=\"56058monitor.isaALLOWED\" id=\"allowedForm\">"
         "<table><tr><td>Authorized computers/users:<br>"
         "<select name=\"list1\" id=\"list1\" size=\"7\" multiple style=\"min-width:260px\">");
  int entries = 0;
  ForEachEntry(g_plugin.settings.allowedIPs, [&](const char* entry, size_t length) {
    std::string e(entry, length);
    Append(r, "<option value=\"");
    AppendShown(r, e.c_str());
    Append(r, "\">");
    AppendShown(r, e.c_str());
    Append(r, "</option>");
    ++entries;
    return true;
  });
  if (entries == 0) Append(r, "<option value=\"ALL\">ALL</option>");
  Append(r,
         "</select></td><td valign=\"top\">Add allowed IP or User:<br><input type=\"text\" "
         "name=\"addip\" id=\"addip\"> <button type=\"button\" class=\"Button_Text\" "
         "id=\"add\">Add</button></td></tr><tr><td><button type=\"button\" "
         "class=\"Button_Text\" id=\"remove\" disabled>Remove</button> "
         "<input type=\"submit\" class=\"Button_Text\" id=\"apply\" name=\"apply\" value=\"Apply\" "
         "disabled></td></tr></table><input type=\"hidden\" name=\"allOptions\"></form>"
         "<p class=\"note\">NOTE: Specify computers with their fixed IPs and/or user name(s) "
         "according to the way vendrel-proxy authenticates the user (usually in the form "
         "DOMAIN\\username).</p></div></div>\r\n");
  AppendScriptStart(r);
  Append(r,
         "\r\n"
         "function changed(){document.getElementById('remove').disabled=false;"
         "document.getElementById('apply').disabled=false;}\r\n"
         "function addEntry(){var f=document.getElementById('addip'),v=f.value.trim();if(!v)"
         "return;var l=document.getElementById('list1');for(var i=l.options.length-1;i>=0;i--)"
         "if(l.options[i].value=='ALL')l.remove(i);l.add(new Option(v,v));f.value='';changed();}\r\n"
         "function removeEntries(){var l=document.getElementById('list1');for(var i=l.options."
         "length-1;i>=0;i--)if(l.options[i].selected)l.remove(i);changed();}\r\n"
         "function setHidden(form,hidden){var l=document.getElementById('list1'),v=[];for(var i=0;"
         "i<l.options.length;i++)v.push(l.options[i].value.replace(/\\\\/g,'%5C'));"
         "location.href='56058monitor.isaALLOWED?addip=&allOptions='+v.join('+')+'&apply=Apply';"
         "return false;}\r\n"
         "document.getElementById('add').addEventListener('click',addEntry);\r\n"
         "document.getElementById('remove').addEventListener('click',removeEntries);\r\n"
         "document.getElementById('allowedForm').addEventListener('submit',function(e){"
         "e.preventDefault();setHidden(this,this.allOptions);});\r\n</script>");
  SendPage(r);
}

}  // namespace

void ConfigPage(InterfaceRequest* r) {
  constexpr char kPage[] = "/56058monitor.isaCONFIG";
  const char* query = r->path + strlen(kPage);
  const int n = RequestNumber(r->obj);
  Settings& s = g_plugin.settings;
  if (*query != '?') return ShowConfigPage(r, "GC.htm");
  if (!ChangeAllowed(r)) return;
  if (BeginsNoCase(r->path, "/56058monitor.isaCONFIG?asc=OFF.&") ||
      BeginsNoCase(r->path, "/56058monitor.isaCONFIG?asc=ON.&")) {
    const bool on = BeginsNoCase(r->path, "/56058monitor.isaCONFIG?asc=ON.&");
    PLOG("Changing dailyreset of data to:%d\r\n", on ? 2 : 0);
    SetSiteChecking(on);
    PLOG("Active Site Checking changed:%d\r\n", on ? 2 : 0);
    return SendRedirect(r, kPage);
  }
  if (BeginsNoCase(r->path, "/56058monitor.isaCONFIG?cdd=REM.&") ||
      BeginsNoCase(r->path, "/56058monitor.isaCONFIG?cdd=KC.&")) {
    const bool on = BeginsNoCase(r->path, "/56058monitor.isaCONFIG?cdd=REM.&");
    PLOG("Setting dailyreset of data to:%d\r\n", on ? 2 : 0);
    SetResetDailyData(&s, &g_plugin.log, on ? 2 : 0);
    s.resetDailyData = on ? 1 : 0;
    PLOG("Changed dailyreset of data to:%d\r\n", on ? 2 : 0);
    return SendRedirect(r, kPage);
  }
  if (g_plugin.channel.view != nullptr && BeginsNoCase(r->path, "/56058monitor.isaCONFIG?alertto=")) {
    ApplyNotifications(r);
    // Shown at once, not redirected: the page says its "Saved" itself.
    Append(r, "<div class=\"saved\" id=\"saved\" role=\"status\">Saved</div>");
    return ShowConfigPage(r, "GC.htm");
  }
  const ListTarget target = ListFormTarget(r->path) == ListKind::kClients ? CategoryClients()
                            : ListFormTarget(r->path) == ListKind::kSites ? CategorySites()
                                                                          : AccessList();
  // The "ALL" forms empty the access list before any list form could take "ALL" as an entry,
  // which would let nobody in.
  if (BeginsNoCase(r->path, "/56058monitor.isaCONFIG?addip=ALL&allOptions=ALL&apply=Appl") ||
      BeginsNoCase(r->path, "/56058monitor.isaCONFIG?addip=&allOptions=&apply=Apply")) {
    AllowEveryone();
  } else if (!ApplyListForm(r->url, target, n)) {
    if (BeginsNoCase(r->path, "/56058monitor.isaCONFIG?addexcludeduser=&allOptions=&apply=Appl")) {
      StoreListText(CategoryClients(), ";;");
    } else if (BeginsNoCase(r->path, "/56058monitor.isaCONFIG?addexcludedURL=&allOptions=&apply=Appl")) {
      StoreListText(CategorySites(), ";;");
    }
  }
  PLOG("%d Sending VedraConfig redirection page...length:%d\r\n", n, 0);
  SendRedirect(r, kPage);
}

void AllowedPage(InterfaceRequest* r) {
  constexpr char kPage[] = "/56058monitor.isaALLOWED";
  if (r->path[strlen(kPage)] != '?') return AccessPage(r);
  if (!ChangeAllowed(r)) return;
  const int n = RequestNumber(r->obj);
  // The page lists "ALL" while the list is empty; applying it as it stands keeps it so.
  const char* value = strstr(r->url, "&allOptions=");
  if (value != nullptr && BeginsNoCase(value, "&allOptions=ALL&apply=Appl"))
    AllowEveryone();
  else
    ApplyListForm(r->url, AccessList(), n);
  PLOG("%d Sending VedraConfig redirection page to ALLOWED config page...length:%d\r\n", n, 0);
  SendRedirect(r, kPage);
}

void SiteRatingPage(InterfaceRequest* r) {
  constexpr char kPage[] = "/56058monitor.isaSITERATING";
  const int n = RequestNumber(r->obj);
  if (r->path[strlen(kPage)] != '?') return ShowConfigPage(r, "SR.htm");
  if (!ChangeAllowed(r)) return;
  if (BeginsNoCase(r->path, "/56058monitor.isaSITERATING?asc=OFF.&") ||
      BeginsNoCase(r->path, "/56058monitor.isaSITERATING?asc=ON.&")) {
    const bool on = BeginsNoCase(r->path, "/56058monitor.isaSITERATING?asc=ON.&");
    PLOG("%d Changing SITERATING enabled:%d\r\n", n, on ? 2 : 0);
    SetSiteChecking(on);
  } else {
    const ListKind kind = ListFormTarget(r->path);
    if (kind == ListKind::kClients) ApplyListForm(r->url, CategoryClients(), n);
    if (kind == ListKind::kSites) ApplyListForm(r->url, CategorySites(), n);
  }
  PLOG("%d Sending VedraConfig redirection page to SITERATING config page...length:%d\r\n", n, 0);
  SendRedirect(r, kPage);
}

// Under the page head like every page of the menu (the head's answer head replaces the page's own
// "Conection: close" line, which no client read).
void VersionPage(InterfaceRequest* r) {
  Append(r, "  ");
  AppendF(r, "\r\n<XML id=CONFIG>\r\n<Data><build n=\"%u\"/><version n=\"%s\"/></Data></XML>\r\n",
          static_cast<unsigned>(g_plugin.settings.build), kVersion);
  Append(r, "\r\n");
  ServeWithTemplate(r, "VI.htm");
}

void AppendConfigXml(InterfaceRequest* r) {
  const Settings& s = g_plugin.settings;
  XmlBlock x{&r->out};
  x.Raw("\r\n<XML id=CONFIG>\r\n<Data>");
  ForEachEntry(s.categoryExcludedIPs, [&](const char* entry, size_t length) {
    x.Element("<uip  n=\"", entry, length, "\"/>");
    return true;
  });
  ForEachEntry(s.categoryExcludedURLs, [&](const char* entry, size_t length) {
    if (length >= 255) return false;
    if (length >= 3) x.Element("<siteEx  n=\"", entry, length, "\"/>");
    return true;
  });
  x.Raw(s.resetDailyData ? "<resetdaily n=\"yes\"/>" : "<resetdaily n=\"no\"/>");
  x.Raw(s.activeSiteChecking ? "<activesitechecking n=\"yes\"/>" : "<activesitechecking n=\"no\"/>");
  x.Raw(s.malSitesUpdating ? "<malsitesupdating n=\"yes\"/>" : "<malsitesupdating n=\"no\"/>");
  if (const ControlChannel* c = g_plugin.channel.view) {
    x.Raw("<notifications to=\"");
    x.Text(c->MailTo, strnlen(c->MailTo, sizeof c->MailTo));
    x.Raw("\" from=\"");
    x.Text(c->MailFrom, strnlen(c->MailFrom, sizeof c->MailFrom));
    x.Raw("\" server=\"");
    x.Text(c->MailServer, strnlen(c->MailServer, sizeof c->MailServer));
    char port[32];
    snprintf(port, sizeof port, "\" port=\"%u\"/>", static_cast<unsigned>(c->MailPort));
    x.Raw(port);
  }
  x.Raw("</Data></XML>\r\n");
}
