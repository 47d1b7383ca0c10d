// RateSite: the filter side of the rating slots.
#include "filter/pipeline/site_rating.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "filter/pipeline/interface_access.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/pipeline/text_helpers.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "platform/kobj/kobj.h"
#include "platform/time/systime.h"

namespace {

constexpr size_t kTextChars = 126;  // RatingText and the remembered text
constexpr size_t kInheritPlusBelow = 58;

// The last error a rating ended with: for 30 seconds every rating answers it instead of asking
// the service (which is then most likely not running).
struct RatingErrorMemory {
  std::mutex lock;
  bool set = false;
  BYTE code = 0;
  char text[kTextChars + 1] = {};
  ULONGLONG tick = 0;
};
RatingErrorMemory g_ratingError;

// Positions this process is rating now. A code of 1 that no thread of ours is working on was
// left by a proxy that stopped mid-rating (a saved cache): it is not waited for.
std::atomic<bool> g_ratingInFlight[SITE_POSITIONS + 2];

void SetRating(SiteRecord* site, BYTE code, const char* text) {
  if (text != nullptr) CopyText(site->RatingText, kTextChars + 1, text);
  site->RatingCode = code;
}

void Remember(BYTE code, const char* text) {
  std::lock_guard<std::mutex> hold(g_ratingError.lock);
  g_ratingError.set = true;
  g_ratingError.code = code;
  CopyText(g_ratingError.text, text);
  g_ratingError.tick = GetTickCount64();
}

// Step 9.2: the remembered error when it is younger than 30 seconds (an older one is forgotten).
bool Inherit(BYTE* code, char (&text)[kTextChars + 1]) {
  std::lock_guard<std::mutex> hold(g_ratingError.lock);
  if (!g_ratingError.set) return false;
  if (GetTickCount64() - g_ratingError.tick >= kRatingErrorMemoryMs) {
    g_ratingError.set = false;
    return false;
  }
  *code = g_ratingError.code;
  CopyText(text, g_ratingError.text);
  const size_t length = strlen(text);
  if (length < kInheritPlusBelow) CopyText(text + length, sizeof text - length, " +");
  return true;
}

// The answer's leading decimal number; 0 without one. Above 255 it is an "other" code.
BYTE LeadingCode(const char* answer) {
  unsigned value = 0;
  size_t i = 0;
  for (; answer[i] >= '0' && answer[i] <= '9' && value <= 255; ++i)
    value = value * 10 + static_cast<unsigned>(answer[i] - '0');
  if (i == 0) return 0;
  return value > 255 ? 254 : static_cast<BYTE>(value);
}

// The service has answered once the text moved past "0" and "1 ".
bool Answered(const char* result) {
  return (result[1] != ' ' && result[1] != '\0') || (result[0] != '0' && result[0] != '1');
}

// Step 3: the site on the category-excluded site list.
bool SiteExcluded(RequestObject* obj, SiteRecord* site) {
  const char* list = g_plugin.settings.categoryExcludedURLs;
  const size_t length = strlen(list);
  if (length <= 4 || obj->host[0] == '\0') return false;
  PLOG("%d Whitelist size:%d checking site:;%s;\r\n", RequestNumber(obj),
       static_cast<int>(length), obj->host);
  if (!InList(list, obj->host, TRUE)) return false;
  PLOG("URL IS WHITE LISTED From checking site checking category bypassing...\r\n");
  if (site->RatingCode < kRatingBlocked)
    SetRating(site, kRatingSiteExcluded, "255 Website is excluded from site checking.");
  return true;
}

// Step 4: the client's address or user name on the category-excluded client list.
bool ClientExcluded(RequestObject* obj, SiteRecord* site) {
  const char* list = g_plugin.settings.categoryExcludedIPs;
  const size_t length = strlen(list);
  if (length <= 4 || length >= 4098) return false;
  if (InList(list, obj->clientAddress, TRUE)) {
    PLOG("User's IP is whitelisted from site checking. Bypassed.\r\n");
    if (site->RatingCode == kRatingNone)
      SetRating(site, kRatingClientExcluded, "Source IP is excluded from site checking.");
    return true;
  }
  if (strlen(obj->userName) > 2 && InList(list, obj->userName, TRUE)) {
    PLOG("USER's logging name is whitelisted from Dadadu category checking. Bypassed.\r\n");
    if (site->RatingCode == kRatingNone)
      SetRating(site, kRatingClientExcluded, "User is excluded from site checking.");
    return true;
  }
  return false;
}

// Step 8: the first rating slot mutex that can be had without waiting, -1 when none.
int TakeSlot() {
  for (int k = 0; k < RATING_SLOTS; ++k) {
    HANDLE mutex = g_plugin.channel.ratingMutexes[k];
    if (mutex == nullptr) {
      PLOG("Site url retrieval Sync Mutex not initiazed Slot:%d\r\n", k);
      continue;
    }
    DWORD r = WaitForSingleObject(mutex, 0);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) return k;
  }
  return -1;
}

// The next question number of a slot; never 0, which no question has. The slot's mutex is held,
// so no other thread of any process posts into the slot meanwhile.
uint32_t NextQuestion(const RatingSlot& slot) {
  uint32_t next = ChannelLoad(*slot.Question) + 1;
  return next == 0 ? 1 : next;
}

// Step 9.3: posts the host into slot k and waits for the answer to this very question: an
// answer the service gives late, after an earlier asker gave up, carries that asker's number
// and is not this site's rating.
void AskService(RequestObject* obj, SiteRecord* site, int k) {
  const int n = RequestNumber(obj);
  ControlChannel* ch = g_plugin.channel.view;
  RatingSlot slot = RatingSlotOf(ch, k);
  const DWORD limit = g_plugin.settings.siteJudgeTimeOut + kRatingExtraWaitMs;
  const uint32_t question = NextQuestion(slot);
  CopyText(slot.Request, RATING_REQUEST_WIDTH, obj->host);
  CopyText(slot.Result, RATING_RESULT_WIDTH, "0");
  ChannelStore(*slot.Question, question);
  SetEvent(g_plugin.channel.ratingEvents[k]);
  const ULONGLONG start = GetTickCount64();
  char answer[RATING_RESULT_WIDTH];
  for (;;) {
    Sleep(kRatingLookMs);
    const DWORD elapsed = static_cast<DWORD>(GetTickCount64() - start);
    if (ChannelLoad(*slot.Answered) == question && Answered(slot.Result)) {
      CopyText(answer, slot.Result);
      const BYTE code = LeadingCode(answer);
      SetRating(site, code, answer);
      PLOG("%d Site checking retrieval done Slot:%d url:%s Category result:%d Found in %dms. "
           "Original result:%s\r\n",
           n, k, obj->host, code, static_cast<int>(elapsed), answer);
      CopyText(slot.Result, RATING_RESULT_WIDTH, "0 ");
      if (code == kRatingTimeout || code == kRatingFailed) Remember(code, site->RatingText);
      return;
    }
    if (elapsed >= limit) {
      PLOG("%d Site check timed out(%dms.) slot:%d for url: %.127s\r\n", n,
           static_cast<int>(elapsed), k, obj->host);
      char text[kTextChars + 1];
      snprintf(text, sizeof text, "2 Check timeout(%dms.).", static_cast<int>(elapsed));
      SetRating(site, kRatingTimeout, text);
      Remember(kRatingTimeout, text);
      return;
    }
  }
}

}  // namespace

bool SiteRatingSetUp() {
  return g_plugin.channel.view != nullptr && g_plugin.channel.ratingEvents[0] != nullptr;
}

void ForgetRatingError() {
  std::lock_guard<std::mutex> hold(g_ratingError.lock);
  g_ratingError.set = false;
}

BYTE RateSite(RequestObject* obj, DWORD /*tag*/) {
  // 1. Slots set up, a URL of 3 to 1,024 characters.
  if (!SiteRatingSetUp() || g_plugin.stores.site == nullptr) return kRatingNone;
  const size_t urlLength = strnlen(obj->url, sizeof obj->url);
  if (urlLength < 3 || urlLength > 1024) return kRatingNone;
  const int n = RequestNumber(obj);

  // 2. The site's record (the scratch record 0 when the site cannot be stored).
  ExtractHost(obj);
  PLOG("%d Checking & adding URL host part to SitesCache for URL:%s\r\n", n, obj->host);
  if (obj->host[0] == '\0') return kRatingNone;  // nothing to rate
  const DWORD position = AddSite(&g_plugin.stores, obj->host, n);
  SiteRecord* site = &g_plugin.stores.site->records[position];

  // 3., 4. Exclusions.
  // The answer of an excluded site or client is the exclusion, whatever the record holds, so
  // that the request is never refused for the site's rating.
  if (SiteExcluded(obj, site)) return kRatingSiteExcluded;
  if (ClientExcluded(obj, site)) return kRatingClientExcluded;

  // 5. Another request is rating the site: take over its result.
  int attempts = 0;
  if (site->RatingCode == kRatingInProgress) {
    if (!g_ratingInFlight[position].load()) {
      site->RatingCode = kRatingNone;  // left over: nobody is rating it
    } else {
      while (site->RatingCode == kRatingInProgress && attempts < kRatingAttempts) {
        Sleep(kRatingLookMs);
        ++attempts;
      }
      if (site->RatingCode > kRatingInProgress)
        PLOG("%d Site checking retrieval from different worker url:%s Category result:%d Found "
             "in %dms.\r\n",
             n, obj->host, site->RatingCode, attempts * static_cast<int>(kRatingLookMs));
      else if (attempts >= kRatingAttempts)
        PLOG("Site url retrieval from different worker timedout for url: %.127s\r\n", obj->host);
    }
  }

  // 6. Rating off.
  if (g_plugin.settings.activeSiteChecking == 0) {
    site->RatingCode = kRatingOff;
    return kRatingOff;
  }
  // 7. Final, or still in progress.
  const BYTE code = site->RatingCode;
  if (code == kRatingInProgress || code == kRatingAllowed || code >= kRatingBlocked) return code;

  // 8. A slot.
  int k = -1;
  for (; attempts < kRatingAttempts; ++attempts) {
    k = TakeSlot();
    if (k >= 0) break;
    Sleep(kRatingLookMs);
  }
  if (k < 0) {
    PLOG("%d Site url retrieval timedout on SlotCom Ownership. Checked slots:%d tried:%d for "
         "url: %.127s\r\n",
         n, RATING_SLOTS, attempts, obj->host);
    SetRating(site, kRatingTimeout, "2 Overload ... will retry later");
    return kRatingTimeout;
  }

  // 9. Rate through slot k.
  g_ratingInFlight[position].store(true);
  site->RatingCode = kRatingInProgress;
  BYTE inherited = 0;
  char text[kTextChars + 1];
  if (g_plugin.channel.ratingEvents[k] == nullptr) {
    SetRating(site, kRatingFailed, "4 Ranking worker doesn't respond.");
  } else if (Inherit(&inherited, text)) {
    SetRating(site, inherited, text);
    PLOG("%d Site checking retrieval done Inherited Error code within 30sec Slot:%d url:%s "
         "Category result:%d. Original result:%s\r\n",
         n, k, obj->host, inherited, text);
  } else {
    AskService(obj, site, k);
  }
  PLOG("%d Added Site information After SiteCheck for URL history. Url position:%d\r\n", n,
       static_cast<int>(position));
  g_ratingInFlight[position].store(false);
  ReleaseMutex(g_plugin.channel.ratingMutexes[k]);
  return site->RatingCode;
}

const char* RatingCategories(const char* text) {
  return text[0] != '\0' && text[1] == ' ' ? text + 2 : text;
}

HandlerResult RefuseRatedSite(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw,
                              RequestObject* obj) {
  const int n = RequestNumber(obj);
  char categories[kTextChars + 1] = "";
  if (g_plugin.stores.site != nullptr) {
    const DWORD position = AddSite(&g_plugin.stores, obj->host, n);
    const char* text = g_plugin.stores.site->records[position].RatingText;
    CopyText(categories, RatingCategories(text));
  }
  PLOG("%d BLOCKED by site rating: %s\r\n", n, categories);
  const char* user = obj->userName;
  if (RtDataRecord* r = RecordOf(obj)) {
    user = r->userName;
    r->refused = 1;
  }
  const BlockedRequest record{obj->decodedUrl, user, obj->clientAddress, categories};
  AppendBlockedRequest(&g_plugin.blockedLog, record);
  CountTrafficRefusal(&g_plugin.traffic);
  if (raw != nullptr) raw->cbInData = 0;
  if (obj->sent != 0) return BlockRequest(pfc, raw, obj);
  DisableNotifications(pfc, kAllNotifications);
  // The notice is the refusal (403): the access log ends it "refused" with the reference.
  pfc->ServerSupportFunction(pfc, SF_REQ_VENDREL_REFUSED_ON_PAGE, nullptr, 0, 0);
  ServeBlockNotice(pfc, obj, 0);
  ReleaseRequest(obj);
  return HandlerResult::kFinished;
}
