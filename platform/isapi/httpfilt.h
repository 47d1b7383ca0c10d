/* Web filter interface between vendrel-proxy and the filter libraries it loads.
 * C linkage and plain C records, so a filter may be written in C or C++.
 * A filter library exports GetFilterVersion, HttpFilterProc and TerminateFilter
 * (types PFN_GETFILTERVERSION, PFN_HTTPFILTERPROC, PFN_TERMINATEFILTER below). */
#ifndef VENDREL_PLATFORM_ISAPI_HTTPFILT_H
#define VENDREL_PLATFORM_ISAPI_HTTPFILT_H

#ifdef __cplusplus
#include <cstdint>
#include "platform/base/wintypes.h"
#else
#include <stdint.h>
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#define ERROR_ACCESS_DENIED 5
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INSUFFICIENT_BUFFER 122
#endif

typedef uintptr_t ULONG_PTR;

/* GetServerVariable for a variable the proxy does not have. */
#ifdef __cplusplus
constexpr DWORD ERROR_INVALID_INDEX = 1413;
#else
#define ERROR_INVALID_INDEX 1413
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Revision of the interface: the proxy passes it in dwServerFilterVersion, a filter writes
 * the revision it was built for into dwFilterVersion. */
#define HTTP_FILTER_REVISION 0x00040000

#define SF_MAX_FILTER_DESC_LEN 257

/* Notification flags: a filter returns the set it wants in HTTP_FILTER_VERSION.dwFlags;
 * the same values are the notificationType of HttpFilterProc. */
#define SF_NOTIFY_SECURE_PORT 0x00000001
#define SF_NOTIFY_NONSECURE_PORT 0x00000002
#define SF_NOTIFY_READ_RAW_DATA 0x00008000
#define SF_NOTIFY_PREPROC_HEADERS 0x00004000
#define SF_NOTIFY_AUTHENTICATION 0x00002000
#define SF_NOTIFY_URL_MAP 0x00001000
#define SF_NOTIFY_ACCESS_DENIED 0x00000800
#define SF_NOTIFY_SEND_RESPONSE 0x00000040
#define SF_NOTIFY_SEND_RAW_DATA 0x00000400
#define SF_NOTIFY_END_OF_REQUEST 0x00000080
#define SF_NOTIFY_LOG 0x00000200
#define SF_NOTIFY_END_OF_NET_SESSION 0x00000100
#define SF_NOTIFY_AUTH_COMPLETE 0x04000000

/* Priority of a filter among the loaded ones (a flag of dwFlags; high runs first). */
#define SF_NOTIFY_ORDER_HIGH 0x00080000
#define SF_NOTIFY_ORDER_MEDIUM 0x00040000
#define SF_NOTIFY_ORDER_LOW 0x00020000
#define SF_NOTIFY_ORDER_DEFAULT SF_NOTIFY_ORDER_LOW
#define SF_NOTIFY_ORDER_MASK (SF_NOTIFY_ORDER_HIGH | SF_NOTIFY_ORDER_MEDIUM | SF_NOTIFY_ORDER_LOW)

/* Results of HttpFilterProc. */
#define SF_STATUS_REQ_FINISHED 0x08000000
#define SF_STATUS_REQ_FINISHED_KEEP_CONN 0x08000001
#define SF_STATUS_REQ_NEXT_NOTIFICATION 0x08000002
#define SF_STATUS_REQ_HANDLED_NOTIFICATION 0x08000003
#define SF_STATUS_REQ_ERROR 0x08000004
#define SF_STATUS_REQ_READ_NEXT 0x08000005

/* Server variable of vendrel-proxy: the request's reference, the text that its access log line
 * and the proxy's answer pages carry ("6763A2F0-17"), so that a filter's records can name it. */
#define VENDREL_REFERENCE_VARIABLE "VENDREL_REFERENCE"
#define VENDREL_REFERENCE_MAX 32 /* buffer size that always holds it */

/* Server variable of vendrel-proxy: "basic" when the proxy authenticates every request, else
 * "". Known from the first READ_RAW_DATA on, before the request itself is authenticated. */
#define VENDREL_PROXY_AUTH_VARIABLE "VENDREL_PROXY_AUTH"

/* Server variable of vendrel-proxy: "1" when the request's client cannot be shown a page in
 * place of its download (it came through the ICAP service, whose client wants the file or a
 * refusal), else "". A filter then holds and scans where it would show a status window. */
#define VENDREL_NO_STATUS_WINDOW_VARIABLE "VENDREL_NO_STATUS_WINDOW"

/* Requests of ServerSupportFunction. */
typedef DWORD SF_REQ_TYPE;
#define SF_REQ_SEND_RESPONSE_HEADER 0
#define SF_REQ_ADD_HEADERS_ON_DENIAL 1
#define SF_REQ_SET_NEXT_READ_SIZE 2
#define SF_REQ_SET_PROXY_INFO 3
#define SF_REQ_GET_CONNID 4
#define SF_REQ_SET_CERTIFICATE_INFO 5
#define SF_REQ_GET_PROPERTY 6
#define SF_REQ_NORMALIZE_URL 7
#define SF_REQ_DISABLE_NOTIFICATIONS 8
/* vendrel-proxy: the current response goes to the client without the filter's scan; the
 * request's access log line ends "unscanned" (unless a weightier end applies). */
#define SF_REQ_VENDREL_PASSED_UNSCANNED 0x56050001
/* vendrel-proxy: the filter refused the current response in a page of its own that the client
 * gets instead (its status stands); the access log line ends "refused". */
#define SF_REQ_VENDREL_REFUSED_ON_PAGE 0x56050002
/* vendrel-proxy: the administrator stopped the current request (the filter's monitoring page);
 * the access log line ends "stopped", whether the filter ended its answer or cut it. */
#define SF_REQ_VENDREL_STOPPED 0x56050003

/* Filled in by GetFilterVersion. */
typedef struct _HTTP_FILTER_VERSION {
  DWORD dwServerFilterVersion; /* in: HTTP_FILTER_REVISION */
  DWORD dwFilterVersion;       /* out: the filter's revision */
  char lpszFilterDesc[SF_MAX_FILTER_DESC_LEN]; /* out: description, zero-terminated */
  DWORD dwFlags;               /* out: SF_NOTIFY_* the filter wants, with an order flag */
} HTTP_FILTER_VERSION, *PHTTP_FILTER_VERSION;

/* One per filter and connection; the same record (same address) on every notification of
 * the connection. */
typedef struct _HTTP_FILTER_CONTEXT {
  DWORD cbSize;        /* sizeof(HTTP_FILTER_CONTEXT) */
  DWORD Revision;      /* HTTP_FILTER_REVISION */
  void* ServerContext; /* the proxy's own; filters leave it alone */
  DWORD ulReserved;
  BOOL fIsSecurePort;  /* TRUE on a CONNECT tunnel */
  void* pFilterContext; /* the filter's context word: NULL at first, kept for the connection */

  /* Copies the zero-terminated value of a server variable (REMOTE_USER, REMOTE_ADDR, URL,
   * CONTENT_TYPE, HTTPS) into lpvBuffer and sets *lpdwSize to its length with the zero.
   * Fails (FALSE) with last error ERROR_INSUFFICIENT_BUFFER and *lpdwSize = size needed when
   * the buffer is too small, ERROR_INVALID_INDEX for an unknown variable. */
  BOOL (*GetServerVariable)(struct _HTTP_FILTER_CONTEXT* pfc, const char* lpszVariableName,
                            void* lpvBuffer, DWORD* lpdwSize);

  /* Adds header lines ("Name: value\r\n"...) to the response header the proxy writes next. */
  BOOL (*AddResponseHeaders)(struct _HTTP_FILTER_CONTEXT* pfc, const char* lpszHeaders,
                             DWORD dwReserved);

  /* Writes *lpdwBytes bytes to the client at once (filters with lower priority than the
   * caller see them in SEND_RAW_DATA first). FALSE once the client is gone. */
  BOOL (*WriteClient)(struct _HTTP_FILTER_CONTEXT* pfc, void* Buffer, DWORD* lpdwBytes,
                      DWORD dwReserved);

  /* Memory that lives until the connection ends; the proxy frees it then. */
  void* (*AllocMem)(struct _HTTP_FILTER_CONTEXT* pfc, DWORD cbSize, DWORD dwReserved);

  /* SF_REQ_DISABLE_NOTIFICATIONS: ul1 = mask of SF_NOTIFY_* to stop for this filter until the
   *   current request's response is complete.
   * SF_REQ_SEND_RESPONSE_HEADER: pData = status text such as "200 OK\r\nContent-Type: x",
   *   written as "HTTP/1.1 " + text + the line ends that end the header; ul1 = optional
   *   extra header lines (const char*, may be 0).
   * SF_REQ_GET_CONNID: *(DWORD*)pData = the connection's number. */
  BOOL (*ServerSupportFunction)(struct _HTTP_FILTER_CONTEXT* pfc, SF_REQ_TYPE sfReq, void* pData,
                                ULONG_PTR ul1, ULONG_PTR ul2);
} HTTP_FILTER_CONTEXT, *PHTTP_FILTER_CONTEXT;

/* READ_RAW_DATA and SEND_RAW_DATA. The filter may set cbInData to 0 (nothing of this chunk
 * goes on yet), or point pvInData at its own buffer (from AllocMem) with a new cbInData and
 * cbInBuffer: what the record holds on return is what goes on. */
typedef struct _HTTP_FILTER_RAW_DATA {
  void* pvInData;
  DWORD cbInData;
  DWORD cbInBuffer;
  DWORD dwReserved;
} HTTP_FILTER_RAW_DATA, *PHTTP_FILTER_RAW_DATA;

/* PREPROC_HEADERS (the request header, parsed, before it is forwarded) and AUTH_COMPLETE.
 * Header names end with ':' ("Host:"); the pseudo names "method", "url" and "version" give the
 * request line's parts. GetHeader follows the GetServerVariable size rules. */
typedef struct _HTTP_FILTER_PREPROC_HEADERS {
  BOOL (*GetHeader)(struct _HTTP_FILTER_CONTEXT* pfc, const char* lpszName, void* lpvBuffer,
                    DWORD* lpdwSize);
  BOOL (*SetHeader)(struct _HTTP_FILTER_CONTEXT* pfc, const char* lpszName,
                    const char* lpszValue);
  BOOL (*AddHeader)(struct _HTTP_FILTER_CONTEXT* pfc, const char* lpszName,
                    const char* lpszValue);
  DWORD HttpStatus;
  DWORD dwReserved;
} HTTP_FILTER_PREPROC_HEADERS, *PHTTP_FILTER_PREPROC_HEADERS;

typedef struct _HTTP_FILTER_AUTH_COMPLETE_INFO {
  BOOL (*GetHeader)(struct _HTTP_FILTER_CONTEXT* pfc, const char* lpszName, void* lpvBuffer,
                    DWORD* lpdwSize);
  BOOL (*SetHeader)(struct _HTTP_FILTER_CONTEXT* pfc, const char* lpszName,
                    const char* lpszValue);
  BOOL (*AddHeader)(struct _HTTP_FILTER_CONTEXT* pfc, const char* lpszName,
                    const char* lpszValue);
  BOOL (*GetUserToken)(struct _HTTP_FILTER_CONTEXT* pfc, void** phToken);
  DWORD HttpStatus;
  BOOL fResetAuth;
  DWORD dwReserved;
} HTTP_FILTER_AUTH_COMPLETE_INFO, *PHTTP_FILTER_AUTH_COMPLETE_INFO;

/* The exports of a filter library. */
typedef BOOL (*PFN_GETFILTERVERSION)(HTTP_FILTER_VERSION* pVer);
typedef DWORD (*PFN_HTTPFILTERPROC)(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType,
                                    void* pvNotification);
typedef BOOL (*PFN_TERMINATEFILTER)(DWORD dwFlags);
/* vendrel-proxy's own, optional: called when the proxy is asked to reopen its logs (SIGHUP, log
 * rotation), on a thread of its own while notifications run on others, between GetFilterVersion
 * and TerminateFilter. The filter opens every file it appends to again by its name. */
typedef void (*PFN_VENDRELREOPENLOGS)(void);
#define VENDREL_REOPEN_LOGS_EXPORT "VendrelReopenLogs"

BOOL GetFilterVersion(HTTP_FILTER_VERSION* pVer);
DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType, void* pvNotification);
BOOL TerminateFilter(DWORD dwFlags);

#ifdef __cplusplus
}
#endif

#endif
