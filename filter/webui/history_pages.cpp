// The pages on the site and user histories of the monitoring period: Users History, URL History,
// the details of one user or site with their timelines, the reset, the timeline picture.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/real_type.h"
#include "filter/pipeline/text_helpers.h"
#include "filter/state/plugin_state.h"
#include "filter/webui/pages.h"
#include "platform/base/text.h"

namespace {

constexpr size_t kUserSitesLimit = 126;
constexpr size_t kTypesLimit = 1022;
constexpr size_t kSiteUsersLimit = 199;
constexpr size_t kHostShownChars = 32;
constexpr char kUsersChunkFailed[] = "\r\nFailed to send MONITOR USERS HTML CHUNK!\r\n";
constexpr char kUrlsChunkFailed[] = "\r\nFailed to send MONITOR HTML CHUNK!\r\n";
// The hours under a timeline, every 3 hours: 12 slots of 5 minutes an hour.
constexpr int kLabelEveryHours = 3;
constexpr int kSlotsPerHour = 12;

// Short names of the answer counters, in counter order.
struct AnswerCounter {
  const char* name;
  DWORD SiteRecord::*field;
};
constexpr AnswerCounter kAnswerCounters[] = {
    {"partial.", &SiteRecord::partial},     {"redir.", &SiteRecord::redirects},
    // 401 to 403 are the origin's or the proxy's refusals (a deny rule among them), not only
    // requests for a log-on.
    {"cached", &SiteRecord::notModified},   {"denied", &SiteRecord::refused},
    {"proxy auth.", &SiteRecord::proxyAuth},   {"errors", &SiteRecord::serverErrors},
    {"https", &SiteRecord::tunnels},        {"upload", &SiteRecord::uploads},
    {"[404]", &SiteRecord::notFound},
};

// Appends to a fixed text buffer, cut at its end.
struct Text {
  char* buffer;
  size_t size;
  size_t length;
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (length + 1 >= size) return;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer + length, size - length, format, args);
    va_end(args);
    if (n > 0) length += static_cast<size_t>(n) < size - length ? static_cast<size_t>(n)
                                                                  : size - length - 1;
  }
};

// Positions 1..count in the order the list pages walk them: the largest key first, or in
// ascending order when there are fewer than 2.
DWORD SortedPositions(DWORD count, DWORD* keys, DWORD* values, DWORD (*key)(DWORD)) {
  for (DWORD i = 0; i < count; ++i) {
    keys[i] = key(i + 1);
    values[i] = i + 1;
  }
  if (count >= 2) SortPairs(keys, values, 0, static_cast<int>(count) - 1);
  return count;
}

// The walk index i (0 = first shown) to a position.
DWORD PositionAt(DWORD i, DWORD count, const DWORD* values, const char* wrongLog) {
  if (count < 2) return i + 1;
  const DWORD position = values[count - 1 - i];
  if (position > count || position == 0) {
    PLOG(wrongLog, static_cast<int>(i), static_cast<int>(position));
    return i + 1;
  }
  return position;
}

void Bytes(char* out, size_t size, DWORD received, DWORD sent) {
  char in[kCountTextSize], up[kCountTextSize];
  if (sent != 0)
    snprintf(out, size, "%s/%s", CountText(received, COUNTER_LIMIT, in),
             CountText(sent, COUNTER_LIMIT, up));
  else
    snprintf(out, size, "%s", CountText(received, COUNTER_LIMIT, in));
}

// A site's requests by one user.
const char* PerUserText(WORD count, char (&out)[kCountTextSize]) {
  return CountText(count, PER_USER_LIMIT, out);
}

// The timeline of 288 five-minute counts over the timeline picture; leftBase: the bars' left
// offset for slot 0.
void AppendTimeline(InterfaceRequest* r, const BYTE* slots, int leftBase) {
  Append(r,
         "<table class=\"TiLBg\" width=\"311\" height=\"12\" cellspacing=\"0\" cellpadding=\"0\">"
         "<tr><td><div class=\"TiLW\"><div class=\"TiLO\"></div>");
  int bottom = 0;
  for (int slot = 0; slot < static_cast<int>(TIMELINE_SLOTS); ++slot) {
    const int h = TimelineBarHeight(slots[slot]);
    if (h == 0) continue;
    bottom += h;
    AppendF(r,
            "<table class=\"TiL\" style=\"bottom:%dpx;left:%dpx;height:%dpx\"><tr><td></td></tr>"
            "</table>",
            bottom, slot + leftBase, h);
  }
  Append(r, "</div></td></tr></table><div class=\"TiLH\">");
  for (int hour = 0; hour <= 24; hour += kLabelEveryHours)
    AppendF(r, "<span style=\"left:%dpx\">%.2d</span>", hour * kSlotsPerHour + leftBase, hour);
  Append(r, "</div>");
}

DWORD UserRequests(DWORD position) { return g_plugin.stores.user->records[position].requests; }
DWORD SiteHits(DWORD position) { return g_plugin.stores.site->records[position].hits; }

const char* SiteCheck(const SiteRecord& s, char* out, size_t size) {
  char text[sizeof s.RatingText + 1];
  CopyText(text, sizeof text, s.RatingText);
  char shown[ShownSize(126)];
  auto after = [&](size_t skip) {
    ShownText(strlen(text) > skip ? text + skip : "", 126, shown, sizeof shown);
    return shown;
  };
  switch (s.RatingCode) {
    case 0: snprintf(out, size, "Content didn't trigger check."); break;
    case 1: snprintf(out, size, "Checking..."); break;
    case 2: snprintf(out, size, "Time out... %s", after(0)); break;
    case 3: snprintf(out, size, " Not checked (site checking was OFF)."); break;
    case 4: snprintf(out, size, "Checking failed. [%s]", after(1)); break;
    case 5: snprintf(out, size, "OK. [%s]", after(0)); break;
    case 6: snprintf(out, size, "%s", after(0)); break;
    case 7: snprintf(out, size, "<font color=#ff0000>%s</font>", after(1)); break;
    case 255: snprintf(out, size, "OK. [%s]", after(3)); break;
    default: out[0] = '\0';
  }
  return out;
}

}  // namespace

int TimelineBarHeight(int count) {
  if (count <= 0) return 0;
  int h = count > 1 ? count / 25 : count;
  if (h < 1) h = 1;
  return h > 10 ? 10 : h;
}

void UsersPage(InterfaceRequest* r) {
  PLOG("%d Monitoring request Users History\r\n", RequestNumber(r->obj));
  AppendTitle(r, "Users History",
              "The users (or the client addresses of clients that did not log on) of the "
              "monitoring period, the busiest first, with the sites each one visited.",
              true);
  AppendPeriodLine(r);
  static const char* const kColumns[] = {"User", "Hits", "Bytes", "#",
                                         "URL domains accessed (hits):", "", nullptr};
  AppendTableHeader(r, "2", kColumns);
  Append(r, "</tr>");
  const UserHistory* users = g_plugin.stores.user;
  const SiteHistory* sites = g_plugin.stores.site;
  const DWORD count = users != nullptr ? (users->userCount < USER_POSITIONS ? users->userCount
                                                                            : USER_POSITIONS)
                                       : 0;
  WorkArea* w = r->work;
  SortedPositions(count, w->userKeys, w->userValues, UserRequests);
  int row = 0;
  for (DWORD i = 0; i < count && !r->out.failed; ++i) {
    const DWORD p = PositionAt(i, count, w->userValues,
                               "\r\n Wrong USER position from sorting i:position:%d retuns "
                               "userposition:%d!\r\n");
    const UserRecord& u = users->records[p];
    if (u.name[0] == '\0') continue;
    Text list{w->list, kListAreaSize, 0};
    int siteCount = 0;
    bool cut = false;
    for (DWORD k = 1; sites != nullptr && k <= SITE_POSITIONS; ++k) {
      const SiteRecord& s = sites->records[k];
      if (s.active != 1 || s.perUser[p] == 0) continue;
      ++siteCount;
      if (cut) continue;
      if (list.length >= kUserSitesLimit) {
        list.Add("<a class=\"aUSERS\" href=\"8r8f898USER%d\">...</a>", static_cast<int>(p));
        cut = true;
        continue;
      }
      char host[ShownSize(HOST_CHARS)], count[kCountTextSize];
      ShownText(s.host, HOST_CHARS, host, sizeof host);
      list.Add(" %s(%s)", host, PerUserText(s.perUser[p], count));
    }
    char name[ShownSize(USER_NAME_CHARS)], bytes[2 * kCountTextSize], requests[kCountTextSize];
    ShownText(u.name, 120, name, sizeof name);
    Bytes(bytes, sizeof bytes, u.bytesReceived, u.bytesSent);
    Text line{w->text, kTextAreaSize, 0};
    line.Add("<td width=\"2\">&nbsp</td><td><a class=\"aUSERS\" href=\"8r8f898USER%d\">%s</a></td>"
             "<td>%s</td><td>%s</td><td><a class=\"aUSERS\" href=\"8r8f898USER%d\">%d</a></td>"
             "<td>%s</td><td nowrap></td></tr>",
             static_cast<int>(p), name, CountText(u.requests, COUNTER_LIMIT, requests), bytes,
             static_cast<int>(p),
             siteCount, list.buffer);
    AppendRowStart(r, &row);
    AppendBytes(r, line.buffer, line.length);
  }
  if (r->out.failed) {
    PLOG("%s", kUsersChunkFailed);
    return;
  }
  Append(r, "</table>");
  SendPage(r);
}

void UrlsPage(InterfaceRequest* r) {
  PLOG("%d Monitoring request URL History\r\n", RequestNumber(r->obj));
  AppendTitle(r, "URL History",
              "The sites visited in the monitoring period, the busiest first, with their file "
              "types, answers and users.",
              true);
  AppendPeriodLine(r);
  const bool rating = g_plugin.channel.view != nullptr && g_plugin.channel.ratingEvents[0] != nullptr;
  static const char* const kColumns[] = {"URL", "Hits", "Bytes", "Real filetypes:", "#",
                                         "Users or IP if not authen.(hits):", nullptr};
  AppendTableHeader(r, "7", kColumns);
  Append(r, rating ? "<td>Site Check:</td></tr>" : "</tr>");
  const SiteHistory* sites = g_plugin.stores.site;
  const UserHistory* users = g_plugin.stores.user;
  const DWORD count = sites != nullptr ? (sites->recordCount < SITE_POSITIONS ? sites->recordCount
                                                                              : SITE_POSITIONS)
                                       : 0;
  WorkArea* w = r->work;
  SortedPositions(count, w->siteKeys, w->siteValues, SiteHits);
  int row = 0;
  for (DWORD i = 0; i < count && !r->out.failed; ++i) {
    const DWORD p = PositionAt(i, count, w->siteValues,
                               "\r\n Wrong SITE position from sorting i:position:%d retuns "
                               "userposition:%d!\r\n");
    const SiteRecord& s = sites->records[p];
    if (s.active != 1 || s.host[0] == '\0') continue;
    char host[ShownSize(HOST_CHARS)], shown[ShownSize(HOST_CHARS) + 3], bytes[2 * kCountTextSize];
    char count[kCountTextSize], hits[kCountTextSize];
    ShownText(s.host, HOST_CHARS, host, sizeof host);
    const size_t hostLength = strnlen(s.host, HOST_CHARS);
    if (hostLength >= kHostShownChars + 1) {
      char tail[ShownSize(kHostShownChars)];
      ShownText(s.host + hostLength - kHostShownChars, kHostShownChars, tail, sizeof tail);
      snprintf(shown, sizeof shown, "...%s", tail);
    } else {
      CopyText(shown, sizeof shown, host);
    }
    Bytes(bytes, sizeof bytes, s.bytesReceived, s.bytesSent);

    Text types{w->data, kDataBlockSize, 0};
    for (DWORD t = 1; t < REAL_TYPE_SLOTS; ++t) {
      // The last element counts every type from 21 on (programs, scripts, archives, images).
      const char* name = t + 1 < REAL_TYPE_SLOTS ? RealTypeShortName(static_cast<int>(t)) : "other files";
      if (s.byType[t] != 0 && name[0] != '\0' && types.length < kTypesLimit)
        types.Add("%s:%s ", name, CountText(s.byType[t], COUNTER_LIMIT, count));
    }
    for (const AnswerCounter& c : kAnswerCounters)
      if (s.*c.field != 0 && types.length < kTypesLimit)
        types.Add("%s:%s ", c.name, CountText(s.*c.field, COUNTER_LIMIT, count));

    Text list{w->list, kListAreaSize, 0};
    int userCount = 0;
    bool cut = false;
    for (DWORD u = 1; users != nullptr && u <= USER_POSITIONS; ++u) {
      if (s.perUser[u] == 0) continue;
      ++userCount;
      if (cut) continue;
      if (list.length > kSiteUsersLimit) {
        list.Add("<a class=\"aUSERS\" href=\"8r8f898URLR%s\">...</a>", host);
        cut = true;
        continue;
      }
      char name[ShownSize(USER_NAME_CHARS)];
      ShownText(users->records[u].name, 120, name, sizeof name);
      list.Add("<a class=\"aUSERS\" href=\"8r8f898USER%d\">%s(%s)</a> ", static_cast<int>(u), name,
               PerUserText(s.perUser[u], count));
    }

    Text line{w->text, kTextAreaSize, 0};
    line.Add("<td width=\"7\">&nbsp</td><td nowrap><a class=\"aUSERS\" href=\"8r8f898URLR%s\">%s"
             "</a></td><td>%s</td><td>%s</td>\r\n<td nowrap>%s</td><td><a class=\"aUSERS\" "
             "href=\"8r8f898URLR%s\">%d</a></td><td>%s",
             host, shown, CountText(s.hits, COUNTER_LIMIT, hits), bytes, types.buffer, host, userCount,
             list.buffer);
    if (rating) {
      char check[ShownSize(126) + 64];
      line.Add("</td><td>%s", SiteCheck(s, check, sizeof check));
    }
    line.Add("</td>\r\n</tr>\r\n");
    AppendRowStart(r, &row, s.RatingCode == 7);
    AppendBytes(r, line.buffer, line.length);
  }
  if (r->out.failed) {
    PLOG("%s", kUrlsChunkFailed);
    return;
  }
  if (g_plugin.stores.overflowNote[0] != '\0') {
    AppendRowStart(r, &row);
    Append(r, "<td width=\"7\">&nbsp</td><td colspan=\"7\">");
    Append(r, g_plugin.stores.overflowNote);  // our own text, with its line break
    Append(r, "</td></tr>");
  }
  Append(r, "</table>");
  SendPage(r);
}

void UserDetailsPage(InterfaceRequest* r) {
  AppendMenuHead(r);
  Append(r, "<div class=\"back\"><a href=\"56058monitor.isaUSERS\">&larr; Users History</a></div>"
            "<div class=\"pageTitle\"><b>User details</b><hr>The user's requests over the day and "
            "the sites visited in the monitoring period.</div><div class=\"detailBody\">");
  const long position = strtol(r->path + strlen("/8r8f898USER"), nullptr, 10);
  const UserHistory* users = g_plugin.stores.user;
  const SiteHistory* sites = g_plugin.stores.site;
  if (position >= 1 && position <= static_cast<long>(USER_POSITIONS) && users != nullptr) {
    const UserRecord& u = users->records[position];
    Append(r, "<div class=\"detail\"><b>User(or IP): </b>");
    AppendShown(r, u.name, USER_NAME_CHARS);
    Append(r, "</div><br><div>Day-time web usage <br>(hits over time):</div>");
    AppendTimeline(r, u.timeline, 11);
    Append(r, "<br><div><b>Accessed URLs:</b></div><div>");
    for (DWORD k = 1; sites != nullptr && k <= SITE_POSITIONS; ++k) {
      const SiteRecord& s = sites->records[k];
      if (s.perUser[position] == 0) continue;
      char host[ShownSize(HOST_CHARS)];
      ShownText(s.host, HOST_CHARS, host, sizeof host);
      char item[ShownSize(HOST_CHARS) + 48], count[kCountTextSize];
      snprintf(item, sizeof item, " %s(%s)", host, PerUserText(s.perUser[position], count));
      Append(r, item);
    }
    Append(r, "</div>");
  } else {
    Append(r, "<div class=\"detail\"><b>User(or IP): UNKNOWN</b></div>");
  }
  Append(r, "</div></body></html>");
  SendPage(r);
}

void SiteDetailsPage(InterfaceRequest* r) {
  AppendMenuHead(r);
  Append(r, "<div class=\"back\"><a href=\"56058monitor.isaURLS\">&larr; URL History</a></div>"
            "<div class=\"pageTitle\"><b>Site details</b><hr>The site's requests over the day and "
            "its users in the monitoring period.</div><div class=\"detailBody\">");
  char wanted[130] = {};
  CopyText(wanted, sizeof wanted, r->path + strlen("/8r8f898URLR"));
  wanted[strcspn(wanted, " ")] = '\0';
  for (char* c = wanted; *c; ++c)
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
  const SiteHistory* sites = g_plugin.stores.site;
  const UserHistory* users = g_plugin.stores.user;
  const SiteRecord* found = nullptr;
  const DWORD count = sites != nullptr ? (sites->recordCount < SITE_POSITIONS ? sites->recordCount
                                                                              : SITE_POSITIONS)
                                       : 0;
  for (DWORD k = 0; sites != nullptr && k <= count && found == nullptr; ++k)
    if (wanted[0] != '\0' && strncmp(sites->records[k].host, wanted, sizeof sites->records[k].host) == 0)
      found = &sites->records[k];
  if (found != nullptr) {
    char host[ShownSize(HOST_CHARS)];
    ShownText(found->host, 512, host, sizeof host);
    AppendF(r, "<div class=\"detail\"><b>URL Domain part: </b>%s</div><br>", host);
    Append(r, "<div>Day-time web usage <br>(hits over time):</div>");
    AppendTimeline(r, found->timeline, 10);
    Append(r, "<br><div><b>Users:</b></div><div>");
    for (DWORD u = 1; users != nullptr && u <= USER_POSITIONS; ++u) {
      if (found->perUser[u] == 0) continue;
      char name[ShownSize(USER_NAME_CHARS)];
      ShownText(users->records[u].name, 120, name, sizeof name);
      char item[ShownSize(USER_NAME_CHARS) + 112], count[kCountTextSize];
      snprintf(item, sizeof item, "<a class=\"aUSERS\" href=\"8r8f898USER%d\">%s(%s)</a> ",
               static_cast<int>(u), name, PerUserText(found->perUser[u], count));
      Append(r, item);
    }
    // The frame's address is data for the interface's own script, which makes the frame: the
    // host is never part of a script, and the pages run no inline handlers.
    Append(r, "</div><br><div id=\"addtodsform\"><button type=\"button\" class=\"Button_Text\" "
              "data-frame=\"addtodsform\" data-src=\"");
    const std::string src = std::string(g_plugin.downloadPage.linkBackAddress) + "/8r8f898URLS." +
                            std::string(FieldText(found->host, HOST_CHARS));
    AppendShown(r, src.c_str(), src.size(), Markup::kUrlAttribute);
    Append(r, "\">Add site to a vendrel-proxy destination set...</button></div>");
  } else {
    Append(r, "<div class=\"detail\"><b>URL DNS DOMAIN: UNKNOWN</b></div>");
  }
  Append(r, "</div></body></html>");
  SendPage(r);
}

void ResetCommand(InterfaceRequest* r) {
  if (!ChangeAllowed(r)) return;
  {
    std::lock_guard<std::mutex> hold(g_plugin.stores.periodLock);
    ResetPeriod(&g_plugin.stores,
                "\r\nFLASH COMMAND CLEANING RTHistoryDATA and userdata memory Zeroed\r\n");
  }
  RestartAnswer(r);
  AppendAnswerHead(r);
  Append(r, "<html><body>");
  AppendScriptStart(r);
  Append(r, "window.addEventListener(\"load\",function(){window.history.back();});</script>Flash "
            "data OK. Redirecting to main page...</body></html>");
  SendPage(r);
}

void TimelinePicture(InterfaceRequest* r) {
  const InterfaceResources& res = g_plugin.resources;
  PLOG("PNG Bytes to send :%d\r\n", static_cast<int>(res.timelinePictureSize));
  AppendAnswerHead(r,
                   {.type = "image/png",
                    .cache = "public",
                    .fields = "Expires: Mon, 26 Jul 2052 05:00:00 GMT\r\nLast-Modified: Fri, 03 "
                              "Oct 2003 15:09:52 GMT\r\nConection: close\r\n",
                    .close = false},
                   PagePolicy::kNone);
  if (res.timelinePicture != nullptr)
    AppendBytes(r, reinterpret_cast<const char*>(res.timelinePicture), res.timelinePictureSize);
  SendAnswerAsIs(r);
}
